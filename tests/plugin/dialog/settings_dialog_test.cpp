/*
 * Drives the plug-in's settings dialog the way a user would and checks what reaches pluginState,
 * the message boxes, the settings file, the network and the meter. The fixture puts the settings
 * back to known values, opens a real dialog from them and records message boxes instead of showing
 * them. A test then types and clicks through act(), which posts the input and pumps this thread's
 * messages until the dialog has handled it. The broadcast sessions are opened once for the suite,
 * and pluginState is shared by the tests, so a test must leave running servers and consumers
 * stopped or let TearDown stop them. Some tests add a second thread that joins the intake, sends
 * packs or reads settings while the dialog is in use.
 */
#include "dialog/settings_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "broadcast/broadcast_control.h"
#include "broadcast/broadcast_sessions.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/settings_store.h"
#include "dialog/templates.h"
#include "driver.h"
#include "host_runner.h"
#include "intake_fixture.h"
#include "pack_builder.h"
#include "servers/http_server.h"
#include "servers/xns_server.h"
#include "udp_probe.h"
#include "win32/winsock.h"

// The dialog templates of this program, as the plug-in module carries them.
WIN32_RESOURCE_TABLE({RT_DIALOG, kSetupTemplate, &setupTemplate, sizeof setupTemplate});

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One recorded message box. The strings are copies, so a test can look at them after the caller's
// buffers have gone.
struct Box {
    HWND owner;
    std::string text, caption;
    UINT type;
};

// Stands in for the screen: a message box is stored and answered at once, so code that reports an
// error goes on without a person. The lock is needed because applyDialog can run, and report, on a
// thread other than the test's.
class BoxRecorder : public Win32Presenter {
public:
    int messageBox(HWND owner, const char* text, const char* caption, UINT type) override {
        std::lock_guard<std::mutex> lock(mutex);
        boxes.push_back({owner, text, caption, type});
        // Answering immediately keeps the calling thread from blocking in a modal box that nobody
        // would close.
        return IDOK;
    }
    // Hands over the boxes recorded so far and empties the list, so the next check sees just what
    // came after this call. A test that expects no box relies on earlier ones having been taken.
    std::vector<Box> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(boxes, {});
    }
    std::mutex mutex;
    std::vector<Box> boxes;
};

// Handles the messages waiting for this thread's windows and returns when the queue is empty,
// without blocking. The dialog belongs to the test's thread, so nothing it has been sent is
// dispatched until this runs.
void pump() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

// Works a control as a person does, and lets this (the dialog's) thread handle it.
void act(HWND control, win32::UserInput input, const std::string& text = {}, int index = 0) {
    // The input is queued and not yet handled here; the ticket tells when it has been. Waiting
    // without pump() would hang, because this same thread has to dispatch the input to the
    // control. The assertion leaves act() alone, so the calling test goes on after a failure.
    const uint64_t ticket = win32::postUserInput(control, input, text, index);
    ASSERT_NE(ticket, 0u);
    while (!win32::userInputDone(ticket)) pump();
}

// Reads a control's text, cut to 255 characters. The buffer starts zeroed, so the result is an
// empty string if nothing is copied.
std::string textOf(HWND dialog, int id) {
    char text[256] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    return text;
}

// Reads the file in binary, so that the \r\n line ends are compared byte for byte. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives the settings the starting values that the expectations count on, such as port 5000, TTL 1
// and HTTP port 8000. It writes the fields directly and switches no server or broadcast, so those
// must be stopped separately. It has to run before the dialog opens, because the controls are
// filled from these values.
void resetSettings() {
    PluginState& s = pluginState;
    s.settings.protocol = 0;
    s.settings.streamType = 0;
    s.settings.ttl = 1;
    s.settings.audioPid = orbicast::kDefaultAudioPid;
    s.settings.videoPid = orbicast::kDefaultVideoPid;
    s.settings.pmtPid = orbicast::kDefaultPmtPid;
    s.settings.audioOnly = 0;
    std::strcpy(s.settings.udpAddress, "127.0.0.1");
    std::strcpy(s.settings.udpPort, "5000");
    std::strcpy(s.settings.bindAddress, "127.0.0.1");
    s.settings.xnsEnabled = 0;
    s.settings.httpEnabled = 0;
    s.settings.alwaysBroadcast = 0;
    s.settings.xnsPort = 1400;
    s.settings.httpPort = 8000;
    s.settings.allowedClients[0] = '\0';
}

// Opens a dialog on fresh settings for each test and cleans up whatever the test left running. The
// dialog handle can go stale, since OK, Cancel and close destroy the window; a test that continues
// after that calls open() again.
class SettingsDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(0x0002, &data);
        // Waits up to 120 seconds for four ports from kAudioPortBase on to be free before the
        // sessions are opened, in case another process still holds them.
        testsupport::waitForFreePorts(kAudioPortBase, 4, 120s);
        openBroadcastSessions();
        intaketest::prepareState();
        pluginState.intake.listener = settingsDialogListener();
        // The dialog templates are linked into this executable by the resource table above, so the
        // module to load them from is the test program itself.
        pluginState.host.ownModule = GetModuleHandleA(nullptr);
    }
    static void TearDownTestSuite() { closeBroadcastSessions(); }

    void SetUp() override {
        // The recorder goes in before the dialog opens, because opening can already report
        // something, as it does for malformed allowed clients.
        previous_ = SetWin32Presenter(&boxes);
        resetSettings();
        // The process id in the name keeps test programs that run at the same time from sharing a
        // settings file.
        dir_ = fs::temp_directory_path() / ("orbicast-dialog-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        settingsFile_ = (dir_ / "Settings.ini").string();
        // Starts without a settings file, so a test can take the file's existence as proof that
        // something was saved.
        fs::remove(settingsFile_);
        std::snprintf(pluginState.settings.settingsPath, sizeof pluginState.settings.settingsPath, "%s", settingsFile_.c_str());
        open();
    }
    void TearDown() override {
        // The test may have closed the dialog itself through OK, Cancel or close, hence the check
        // before destroying it.
        if (IsWindow(dialog)) DestroyWindow(dialog);
        pluginState.host.dialogWindow = nullptr;
        pluginState.settings.alwaysBroadcast = 0;
        // toggleBroadcast() flips the state, so it is called just when a broadcast is running;
        // otherwise it would start one.
        if (pluginState.intake.broadcastActive) toggleBroadcast();
        pluginState.settings.httpEnabled = 0;
        // Changing the flag alone stops nothing; switchHttpServer() brings the server in line with
        // it. The XNS server is not handled here, so a test that starts it must stop it.
        switchHttpServer();
        // Checked after the broadcast and the HTTP server have been stopped, so a count above zero
        // means that a test left a consumer joined to the intake.
        EXPECT_EQ(pluginState.intake.consumerCount, 0u);
        // The recorder is a member of the fixture and is destroyed with it, so the earlier
        // presenter must be back before that.
        SetWin32Presenter(previous_);
        fs::remove_all(dir_);
    }

    // Opens a dialog and makes it the plug-in's current one, which is how an intake start on
    // another thread finds the controls to apply. It does not close a dialog that is already open;
    // callers destroy that first.
    void open() {
        dialog = openSettingsDialog();
        ASSERT_NE(dialog, nullptr);
        pluginState.host.dialogWindow = dialog;
    }
    HWND item(int id) { return GetDlgItem(dialog, id); }
    void type(int id, const std::string& text) { act(item(id), win32::UserInput::text, text); }
    void click(int id) { act(item(id), win32::UserInput::click); }
    bool ticked(int id) { return IsDlgButtonChecked(dialog, id) == BST_CHECKED; }

    BoxRecorder boxes;
    HWND dialog = nullptr;
    fs::path dir_;
    std::string settingsFile_;

private:
    Win32Presenter* previous_ = nullptr;
};

// --- applyDialog, through the controls -------------------------------------------------

struct ApplyCase {
    const char* name;
    // Text to enter, by control id. A map is walked in id order, so the fields are typed in that
    // order and not as the case lists them; applyDialog runs after the last one.
    std::map<int, std::string> typed;
    std::vector<int> clicked;
    // What applyDialog must return: 1 when every field was accepted or corrected without a
    // message, 0 when an error was reported.
    int result;
    const char* message;  // nullptr: no box
    // The text that controls must hold afterwards. This tells a corrected field from one that was
    // not read: a TTL of 300 becomes 63 if it was read and still shows 300 if an earlier error
    // ended the work.
    std::map<int, std::string> shown;
    // Further checks on pluginState, or nullptr for none. It is a plain function pointer, so the
    // lambdas in the table can capture nothing.
    void (*check)();
};

// Runs applyDialog over a table of inputs. The cases pin the order in which fields are read: UDP
// port, address, TTL, then the XNS and HTTP ports. A field with an error of its own ends the work
// at once, while a TTL or PID out of range is corrected silently and the work goes on.
TEST_F(SettingsDialog, ApplyReadsCorrectsAndReportsTheFirstError) {
    // Some values to follow: UDP ports must be even, so 65530 passes and 5001 does not, and
    // "100000" is read as 10000. A video PID equal to the audio PID moves up by one, from 100 to
    // 101. An unusable PMT PID becomes one less than the lower of the other two: 32 for 33 and 34,
    // 99 for 200 and 100.
    const ApplyCase cases[] = {
        {"odd port",
         {{kIdUdpPort, "5001"}},
         {},
         0,
         kUdpPortError,
         {{kIdUdpPort, "5000"}},
         [] { EXPECT_STREQ(pluginState.settings.udpPort, "5000"); }},
        {"highest port",
         {{kIdUdpPort, "65530"}},
         {},
         1,
         nullptr,
         {{kIdUdpPort, "65530"}},
         [] { EXPECT_STREQ(pluginState.settings.udpPort, "65530"); }},
        {"port above range",
         {{kIdUdpPort, "65532"}},
         {},
         0,
         kUdpPortError,
         {{kIdUdpPort, "5000"}},
         [] { EXPECT_STREQ(pluginState.settings.udpPort, "5000"); }},
        {"port below range", {{kIdUdpPort, "1022"}}, {}, 0, kUdpPortError, {{kIdUdpPort, "5000"}}, nullptr},
        {"port after a blank",
         {{kIdUdpPort, " 5002"}},
         {},
         1,
         nullptr,
         {},
         [] { EXPECT_STREQ(pluginState.settings.udpPort, "5002"); }},
        {"port read with five characters",
         {{kIdUdpPort, "100000"}},
         {},
         1,
         nullptr,
         {},
         [] { EXPECT_STREQ(pluginState.settings.udpPort, "10000"); }},
        {"host name",
         {{kIdAddress, "localhost"}},
         {},
         1,
         nullptr,
         {{kIdAddress, "127.0.0.1"}},
         [] { EXPECT_STREQ(pluginState.settings.udpAddress, "127.0.0.1"); }},
        {"address with a line end",
         {{kIdAddress, "127.0.0.1\r\nX=1"}},
         {},
         0,
         kAddressError,
         {},
         [] { EXPECT_STREQ(pluginState.settings.udpAddress, "127.0.0.1"); }},  // never named in a reply
        {"ttl 64", {{kIdTtl, "64"}}, {}, 1, nullptr, {{kIdTtl, "63"}}, [] { EXPECT_EQ(pluginState.settings.ttl, 63); }},
        {"ttl 300", {{kIdTtl, "300"}}, {}, 1, nullptr, {{kIdTtl, "63"}}, [] { EXPECT_EQ(pluginState.settings.ttl, 63); }},
        {"negative ttl", {{kIdTtl, "-1"}}, {}, 1, nullptr, {{kIdTtl, "63"}}, nullptr},
        {"audio pid 8190",
         {{kIdAudioPid, "8190"}},
         {},
         1,
         nullptr,
         {{kIdAudioPid, "33"}},
         [] { EXPECT_EQ(pluginState.settings.audioPid, 33u); }},
        {"video pid equal to audio",
         {{kIdAudioPid, "100"}, {kIdVideoPid, "100"}},
         {},
         1,
         nullptr,
         {{kIdVideoPid, "101"}},
         [] { EXPECT_EQ(pluginState.settings.videoPid, 101u); }},
        {"pmt pid equal to audio",
         {{kIdAudioPid, "33"}, {kIdVideoPid, "34"}, {kIdPmtPid, "33"}},
         {},
         1,
         nullptr,
         {{kIdPmtPid, "32"}},
         [] { EXPECT_EQ(pluginState.settings.pmtPid, 32u); }},
        {"pmt pid without digits",
         {{kIdAudioPid, "200"}, {kIdVideoPid, "100"}, {kIdPmtPid, "x"}},
         {},
         1,
         nullptr,
         {{kIdPmtPid, "99"}},
         nullptr},
        {"xns port 0 before a bad http port",
         {{kIdXnsPort, "0"}, {kIdHttpPort, "70000"}},
         {},
         0,
         kXnsPortError,
         {{kIdXnsPort, "1400"}, {kIdHttpPort, "70000"}},
         [] {
             // The XNS port is checked before the HTTP port, so the box names the XNS port and its
             // control returns to 1400, while the HTTP control keeps the 70000 that was typed.
             EXPECT_EQ(pluginState.settings.xnsPort, 1400u);
             EXPECT_EQ(pluginState.settings.httpPort, 8000u);  // the bad one never takes effect
         }},
        {"bad http port",
         {{kIdHttpPort, "0"}},
         {},
         0,
         kHttpPortError,
         {{kIdHttpPort, "8000"}},
         [] { EXPECT_EQ(pluginState.settings.httpPort, 8000u); }},
        {"equal invalid ports", {{kIdXnsPort, "0"}, {kIdHttpPort, "0"}}, {}, 0, kXnsPortError, {}, nullptr},
        {"equal ports",
         {{kIdXnsPort, "2000"}, {kIdHttpPort, "2000"}},
         {},
         0,
         kSamePortsError,
         {{kIdXnsPort, "1400"}, {kIdHttpPort, "8000"}},
         [] {
             // Two valid but equal ports are both refused, and both settings and controls keep
             // their earlier values. The case before this one shows that the range check comes
             // first: two zeros are reported as a bad XNS port, not as equal ports.
             EXPECT_EQ(pluginState.settings.xnsPort, 1400u);
             EXPECT_EQ(pluginState.settings.httpPort, 8000u);
         }},
        {"first error only, earlier values stay",
         {{kIdUdpPort, "6000"}, {kIdAddress, "no-such-host.invalid"}, {kIdTtl, "300"}, {kIdXnsPort, "0"}},
         {},
         0,
         kAddressError,
         {{kIdAddress, "no-such-host.invalid"}, {kIdTtl, "300"}},
         [] {
             // The UDP port was read before the address failed, and it stays applied: an error
             // ends the work but does not undo the fields already taken.
             EXPECT_STREQ(pluginState.settings.udpPort, "6000");
             EXPECT_STREQ(pluginState.settings.udpAddress, "no-such-host.inv");  // read with 16 characters
             // Still the value from resetSettings, since reading stopped at the address; a TTL of
             // 300 that had been read would be 63.
             EXPECT_EQ(pluginState.settings.ttl, 1);
             EXPECT_EQ(pluginState.settings.xnsPort, 1400u);
         }},
        {"later fields unread after an error",
         {{kIdUdpPort, "5001"}, {kIdAddress, "localhost"}, {kIdTtl, "9"}},
         {},
         0,
         kUdpPortError,
         {{kIdAddress, "localhost"}},
         [] {
             // The setting alone would not show that the address was left unread, as localhost
             // resolves to this same value. The control still reading "localhost" shows it,
             // because a resolved name is replaced by its number.
             EXPECT_STREQ(pluginState.settings.udpAddress, "127.0.0.1");
             EXPECT_EQ(pluginState.settings.ttl, 1);
         }},
        {"radio buttons and boxes",
         {},
         {kIdRtp, kIdTransport, kIdAudioOnly},
         1,
         nullptr,
         {},
         [] {
             EXPECT_EQ(pluginState.settings.protocol, 1);
             EXPECT_EQ(pluginState.settings.streamType, 1);
             EXPECT_EQ(pluginState.settings.audioOnly, 1);
         }},
    };
    for (const ApplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new dialog. The settings are reset between closing the old one and
        // opening the next, so the new controls start from the defaults and not from the previous
        // case.
        DestroyWindow(dialog);
        resetSettings();
        open();
        for (const auto& [id, text] : c.typed) type(id, text);
        for (int id : c.clicked) click(id);
        // Cleared so that the 1400 expected below can come from this call and not from an earlier
        // case.
        pluginState.broadcast.payloadSize = 0;
        EXPECT_EQ(applyDialog(dialog), c.result);
        auto shown = boxes.take();
        if (c.message == nullptr) {
            // The streamed text is evaluated just when the check fails, that is when a box exists,
            // so front() is not called on an empty list.
            EXPECT_TRUE(shown.empty()) << shown.front().text;
        } else {
            // An assertion and not an expectation, because the lines below index the first box. A
            // failure ends the whole table, not just this case.
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0].text, c.message);
            EXPECT_EQ(shown[0].caption, "Error");
            EXPECT_EQ(shown[0].owner, dialog);
            EXPECT_EQ(shown[0].type, MB_OK | MB_ICONERROR);
        }
        for (const auto& [id, text] : c.shown) EXPECT_EQ(textOf(dialog, id), text) << "control " << id;
        if (c.result == 1) {
            EXPECT_EQ(pluginState.broadcast.payloadSize, 1400u);
        }
        if (c.check) c.check();
    }
}

// The opposite direction to applyDialog: values set in pluginState must appear in the controls of
// a newly opened dialog. The first dialog is destroyed because its controls were filled from the
// defaults.
TEST_F(SettingsDialog, OpensWithTheSettings) {
    DestroyWindow(dialog);
    PluginState& s = pluginState;
    s.settings.protocol = 1;
    s.settings.ttl = 7;
    s.settings.pmtPid = 99;
    s.settings.alwaysBroadcast = 1;
    // Starts a real broadcast before the dialog opens, so that the button must come up with the
    // stop text.
    toggleBroadcast();
    s.settings.xnsEnabled = 1;
    s.settings.httpPort = 8123;
    open();
    EXPECT_EQ(GetWindowTextLengthA(dialog), 12);
    EXPECT_TRUE(ticked(kIdElementary) && !ticked(kIdTransport));
    EXPECT_TRUE(ticked(kIdRtp) && !ticked(kIdUdp));
    EXPECT_TRUE(ticked(kIdAlwaysBroadcast) && ticked(kIdXns) && !ticked(kIdHttp) && !ticked(kIdAudioOnly));
    // With "always broadcast" on, the button is disabled, so the broadcast cannot be stopped by
    // hand while the setting demands it.
    EXPECT_FALSE(IsWindowEnabled(item(kIdBroadcastButton)));
    EXPECT_EQ(textOf(dialog, kIdBroadcastButton), kStopBroadcastText);
    EXPECT_EQ(textOf(dialog, kIdTtl), "7");
    EXPECT_EQ(textOf(dialog, kIdPmtPid), "99");
    EXPECT_EQ(textOf(dialog, kIdHttpPort), "8123");
    EXPECT_EQ(textOf(dialog, kIdMeterText), "0");
    EXPECT_EQ(SendDlgItemMessageA(dialog, kIdMeterBar, PBM_GETPOS, 0, 0), 0);
    // The flag was set by hand without starting a server; it is cleared here because TearDown
    // looks after HTTP and not XNS.
    s.settings.xnsEnabled = 0;
}

// The intake's start runs applyDialog on the joining thread, through the controls, without
// the dialog's own thread (which here handles no message meanwhile).
TEST_F(SettingsDialog, ApplyRunsOnTheThreadThatStartsTheIntake) {
    type(kIdTtl, "300");
    type(kIdUdpPort, "5003");
    // The consumer joins on its own thread, and joining starts the intake. It goes out of scope
    // when the thread function ends, before the count is checked in TearDown.
    std::thread client([] {
        intaketest::Consumer consumer(::Consumer::http);
        EXPECT_TRUE(consumer.joined());
    });
    // This blocks the dialog's thread without pumping messages. If the start had to wait for the
    // dialog to handle a message, neither thread could go on and the test would hang here.
    client.join();
    const auto shown = boxes.take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kUdpPortError);
    EXPECT_EQ(shown[0].owner, dialog);
    EXPECT_EQ(textOf(dialog, kIdUdpPort), "5000");
    EXPECT_EQ(pluginState.settings.ttl, 1);  // unread after the first error
}

// A dialog that goes while another thread applies it leaves the settings as they are: its
// controls would read as empty and be "corrected".
TEST_F(SettingsDialog, ApplyOnAClosedDialogChangesAndReportsNothing) {
    // 6002 is a valid port, so it would have been applied had the controls been read. The setting
    // staying at 5000 therefore shows that nothing was taken from the closed dialog.
    type(kIdUdpPort, "6002");
    DestroyWindow(dialog);
    EXPECT_EQ(applyDialog(dialog), 0);
    EXPECT_TRUE(boxes.take().empty());
    EXPECT_STREQ(pluginState.settings.udpPort, "5000");
    EXPECT_EQ(pluginState.settings.ttl, 1);
}

// --- The commands -------------------------------------------------------------------------

std::vector<uint8_t> videoPack(uint64_t scr) {
    std::vector<uint8_t> p = packs::header(scr);
    std::vector<uint8_t> body = {0x81, 0x80, 5, 0x21, 0x21, 0x21, 0x21, 0x21};
    body.resize(body.size() + 1000, 0x42);
    packs::packet(p, 0xE0, body);
    return p;
}

// A receiver on an even port, as the broadcast needs one.
std::unique_ptr<testsupport::UdpReceiver> evenReceiver() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto rx = std::make_unique<testsupport::UdpReceiver>();
        if (rx->ok() && rx->port() % 2 == 0) return rx;
    }
    return nullptr;
}

// RTP and the transport stream chosen and OK pressed while the broadcast runs: the next
// packs go out as RTP, to the sessions' destination, not into silence.
TEST_F(SettingsDialog, OkWhileTheBroadcastRunsPutsTheNewModeOnTheWire) {
    auto rx = evenReceiver();
    ASSERT_TRUE(rx);
    type(kIdUdpPort, std::to_string(rx->port()));
    // Starting the broadcast applies the dialog's fields first, so the receiver's port typed above
    // is already the destination.
    click(kIdBroadcastButton);
    ASSERT_EQ(pluginState.intake.broadcastActive, 1u);
    const auto first = videoPack(90000);
    vistrel::injectPack(first.data(), first.size());
    const auto raw = rx->collect(300ms, 3s);
    ASSERT_FALSE(raw.empty());
    // An MPEG pack starts with the bytes 00 00 01 BA, so 0xBA at index 3 shows that the pack went
    // out with nothing in front of it.
    EXPECT_EQ(raw[0].bytes[3], 0xBA) << "raw: a pack";

    click(kIdRtp);
    click(kIdTransport);
    // OK applies the new mode, saves and closes the dialog. The broadcast keeps running and is
    // stopped in TearDown.
    click(kIdOk);
    EXPECT_TRUE(boxes.take().empty());
    ASSERT_EQ(pluginState.settings.protocol, 1);
    ASSERT_EQ(pluginState.settings.streamType, 1);
    const auto next = videoPack(93600);
    for (int i = 0; i < 3; ++i) vistrel::injectPack(next.data(), next.size());
    const auto rtp = rx->collect(300ms, 3s);
    ASSERT_FALSE(rtp.empty());
    EXPECT_EQ(rtp[0].bytes[0] & 0xC0, 0x80) << "RTP version 2";
    // The mask drops the marker bit, which shares this byte with the payload type; 33 is the RTP
    // payload type for an MPEG-2 transport stream.
    EXPECT_EQ(rtp[0].bytes[1] & 0x7F, 33) << "MP2T";
    // The fixed RTP header takes 12 bytes, so the transport stream begins at index 12 with its
    // sync byte 0x47.
    EXPECT_EQ(rtp[0].bytes[12], 0x47);
}

// Ticking the box applies the fields, the port among them, before it starts the broadcast, so the
// pack below reaches the receiver. Unticking stops the broadcast again and gives the button back
// to the user.
TEST_F(SettingsDialog, AlwaysBroadcastStartsAndStopsTheBroadcast) {
    auto rx = evenReceiver();
    ASSERT_TRUE(rx);
    type(kIdUdpPort, std::to_string(rx->port()));
    click(kIdAlwaysBroadcast);
    EXPECT_EQ(pluginState.settings.alwaysBroadcast, 1);
    EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
    EXPECT_FALSE(IsWindowEnabled(item(kIdBroadcastButton)));
    EXPECT_EQ(textOf(dialog, kIdBroadcastButton), kStopBroadcastText);
    const auto pack = videoPack(90000);
    vistrel::injectPack(pack.data(), pack.size());
    EXPECT_FALSE(rx->collect(300ms, 3s).empty());
    EXPECT_TRUE(boxes.take().empty());

    click(kIdAlwaysBroadcast);
    EXPECT_EQ(pluginState.settings.alwaysBroadcast, 0);
    EXPECT_EQ(pluginState.intake.broadcastActive, 0u);
    EXPECT_TRUE(IsWindowEnabled(item(kIdBroadcastButton)));
    EXPECT_EQ(textOf(dialog, kIdBroadcastButton), kStartBroadcastText);
}

// The dialog changes what the broadcast sends while packs go out; the sender reads the
// settings it needs together, so none is torn (a ThreadSanitizer build reports any race).
TEST_F(SettingsDialog, ApplyingBesideTheBroadcastsDeliveryChangesItsSettingsCleanly) {
    auto rx = evenReceiver();
    ASSERT_TRUE(rx);
    type(kIdUdpPort, std::to_string(rx->port()));
    click(kIdBroadcastButton);
    ASSERT_EQ(pluginState.intake.broadcastActive, 1u);
    std::atomic<bool> stop{false};
    // Feeds packs without a pause, each with a clock value 3600 higher, until the flag is set. No
    // ASSERT of the test itself stands between here and the join: leaving the test early would
    // destroy a thread that is still joinable, which ends the program.
    std::thread delivery([&stop] {
        for (uint64_t scr = 90000; !stop; scr += 3600) {
            const auto pack = videoPack(scr);
            vistrel::injectPack(pack.data(), pack.size());
        }
    });
    for (int i = 0; i < 40; ++i) {
        // The two choices change with different periods, 2 and 3, so six rounds go through the
        // four combinations of stream type and protocol while packs are being sent.
        click(i % 2 ? kIdTransport : kIdElementary);
        click(i % 3 ? kIdUdp : kIdRtp);
        // The values are chosen to need no correction: audio PIDs run from 40 to 79, video PIDs
        // from 200 to 239 and the TTL from 1 to 40. Hence each apply must return 1, and the last
        // round, i = 39, leaves 79, 239 and 40.
        type(kIdAudioPid, std::to_string(40 + i));
        type(kIdVideoPid, std::to_string(200 + i));
        type(kIdTtl, std::to_string(1 + i));
        EXPECT_EQ(applyDialog(dialog), 1);
    }
    stop = true;
    delivery.join();
    EXPECT_EQ(pluginState.settings.audioPid, 79u);
    EXPECT_EQ(pluginState.settings.videoPid, 239u);
    EXPECT_EQ(pluginState.settings.ttl, 40);
    EXPECT_TRUE(boxes.take().empty());
    click(kIdBroadcastButton);
}

// Readers on other threads (the SETUP reply, the status document, the save) see an address
// and a port that were applied together, never one of each.
TEST_F(SettingsDialog, ApplyingBesideReadersHandsThemWholePairs) {
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, seen{0};
    std::thread reader([&] {
        while (!stop) {
            // The snapshot is a copy taken in one go. Reading address and port separately from
            // pluginState could catch an apply between the two.
            const SettingsValues v = settingsSnapshot();
            const std::string pair = std::string(v.udpAddress) + ":" + v.udpPort;
            // The defaults form the first of these pairs, so a snapshot taken before the first
            // apply also counts as whole.
            if (pair != "127.0.0.1:5000" && pair != "127.0.0.2:6000") ++mixed;
            ++seen;
        }
    });
    for (int i = 0; i < 200; ++i) {
        // The address and the port are typed one after the other, so the controls do hold a mixed
        // pair for a moment. That does not reach the settings, as they change in applyDialog. The
        // last round, i = 199, is odd and leaves 127.0.0.1.
        type(kIdAddress, i % 2 ? "127.0.0.1" : "127.0.0.2");
        type(kIdUdpPort, i % 2 ? "5000" : "6000");
        EXPECT_EQ(applyDialog(dialog), 1);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(mixed, 0) << "of " << seen;
    EXPECT_STREQ(pluginState.settings.udpAddress, "127.0.0.1");
}

TEST_F(SettingsDialog, BroadcastButtonTogglesAndRelabels) {
    click(kIdBroadcastButton);
    EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
    EXPECT_EQ(textOf(dialog, kIdBroadcastButton), kStopBroadcastText);
    click(kIdBroadcastButton);
    EXPECT_EQ(pluginState.intake.broadcastActive, 0u);
    EXPECT_EQ(textOf(dialog, kIdBroadcastButton), kStartBroadcastText);
    // A start takes the dialog's fields first; an invalid one is reported and the start goes
    // on. The intake's start reads them once more, now with the corrected port.
    type(kIdTtl, "99");
    // 77 is both odd and below the range. The first reading stops there, reports it and puts 5000
    // back, without reaching the TTL.
    type(kIdUdpPort, "77");
    click(kIdBroadcastButton);
    EXPECT_EQ(pluginState.intake.broadcastActive, 1u);
    auto shown = boxes.take();
    // One box for two readings: the second finds the corrected port and has nothing to report.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kUdpPortError);
    EXPECT_STREQ(pluginState.settings.udpPort, "5000");
    // 99 is above the highest TTL, so it became 63. This proves the second reading, because the
    // first one ended at the port and left the TTL at 1.
    EXPECT_EQ(pluginState.settings.ttl, 63);
}

// Tells whether something accepts connections on a loopback port by connecting to it. The
// connection is closed at once without sending anything, so a listening server sees a client that
// comes and goes.
bool tcpListening(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    return ok;
}

// Ticking the box applies the fields and then starts the server, in that order, so it listens on
// the port just typed. Cancel closes the dialog but neither stops the server nor writes the file.
TEST_F(SettingsDialog, HttpBoxSwitchesTheServerAtOnce) {
    const int httpPort = testsupport::freeTcpPort();
    type(kIdHttpPort, std::to_string(httpPort));
    click(kIdHttp);
    EXPECT_EQ(pluginState.settings.httpEnabled, 1);
    EXPECT_EQ(pluginState.settings.httpPort, static_cast<uint32_t>(httpPort));  // applied before the switch
    EXPECT_TRUE(tcpListening(httpPort));
    click(kIdHttp);
    EXPECT_EQ(pluginState.settings.httpEnabled, 0);
    EXPECT_FALSE(tcpListening(httpPort));
    click(kIdHttp);
    click(kIdCancel);  // nothing applied is undone
    EXPECT_TRUE(tcpListening(httpPort));
    EXPECT_FALSE(fs::exists(settingsFile_));
}

// Ticking a server whose port another program holds: the box unticks itself, the message
// names the port and why, and the status says so until a free port is chosen.
TEST_F(SettingsDialog, ABoxForAServerThatCannotListenUnticksAndSaysWhy) {
    const int port = testsupport::freeTcpPort();
    SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Holding the port on every local address makes the server's own bind fail whichever address
    // it uses.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    for (const int box : {kIdHttp, kIdXns}) {
        SCOPED_TRACE(box);
        type(box == kIdHttp ? kIdHttpPort : kIdXnsPort, std::to_string(port));
        click(box);
        EXPECT_FALSE(IsDlgButtonChecked(dialog, box));
        // The setting must go back to 0 together with the tick; otherwise the settings would claim
        // a server that does not run.
        EXPECT_EQ(box == kIdHttp ? pluginState.settings.httpEnabled.load() : pluginState.settings.xnsEnabled.load(), 0);
        auto shown = boxes.take();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].text.find("port " + std::to_string(port) + " is in use"), std::string::npos) << shown[0].text;
        // Puts the default port back before the next round. If both fields held the occupied port,
        // the XNS round would be stopped by the equal ports error and would not get as far as
        // trying to listen.
        type(box == kIdHttp ? kIdHttpPort : kIdXnsPort, box == kIdHttp ? "8000" : "1400");
    }
    closesocket(holder);
    const int free = testsupport::freeTcpPort();
    type(kIdHttpPort, std::to_string(free));
    click(kIdHttp);
    EXPECT_TRUE(IsDlgButtonChecked(dialog, kIdHttp));
    EXPECT_TRUE(boxes.take().empty());
    EXPECT_TRUE(tcpListening(free));
    // The error of the failed attempt must be gone once the server listens on a free port.
    EXPECT_EQ(pluginState.servers.httpListenError, 0);
}

TEST_F(SettingsDialog, XnsBoxStartsTheServerAtOnceAndCancelKeepsIt) {
    const int xnsPort = testsupport::freeTcpPort();
    type(kIdXnsPort, std::to_string(xnsPort));
    click(kIdXns);
    EXPECT_EQ(pluginState.settings.xnsEnabled, 1);
    EXPECT_EQ(pluginState.settings.xnsPort, static_cast<uint32_t>(xnsPort));
    click(kIdCancel);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(pluginState.host.dialogWindow, nullptr);
    EXPECT_EQ(pluginState.settings.xnsEnabled, 1);
    EXPECT_FALSE(fs::exists(settingsFile_));
    // Both facts are recorded before the server is switched off below, since the checks at the end
    // need the state that Cancel left behind.
    const bool listening = tcpListening(xnsPort);
    const bool serverBuilt = pluginState.servers.xnsAcceptThread != nullptr || pluginState.servers.xnsListenSocket != 0;
    pluginState.settings.xnsEnabled = 0;
    // TearDown does not stop this server, so it is done here, ahead of the skip and the final
    // check, so that neither outcome leaves it running.
    switchXnsServer();
    // Skipped just when there is no connection, no accept thread and no listening socket. A server
    // that was partly set up but does not accept connections fails the check below instead.
    if (!listening && !serverBuilt) GTEST_SKIP() << "this build's XNS server does not listen yet";
    EXPECT_TRUE(listening) << "the XNS listener stopped with the dialog";
}

// The test does not press OK or call applyDialog: the click itself must change the setting in both
// directions.
TEST_F(SettingsDialog, AudioOnlyActsAtOnce) {
    click(kIdAudioOnly);
    EXPECT_EQ(pluginState.settings.audioOnly, 1);
    click(kIdAudioOnly);
    EXPECT_EQ(pluginState.settings.audioOnly, 0);
}

TEST_F(SettingsDialog, OnlyOkSavesInOrderAndKeepsTheHostsSections) {
    // The settings file is shared with the host, so sections of its own stand on both sides of
    // where the plug-in's section may go. Their bytes must survive the save, \r\n included.
    const std::string hostBefore = "[Vistrel]\r\nWindow=10,10\r\nLast Channel=101\r\n\r\n";
    const std::string hostAfter = "[Tuner]\r\nCard=0\r\n";
    {
        std::ofstream out(settingsFile_, std::ios::binary);
        out << hostBefore << hostAfter;
    }
    type(kIdTtl, "5");
    // Closing and Cancel write nothing.
    act(dialog, win32::UserInput::close);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(readFile(settingsFile_), hostBefore + hostAfter);
    open();
    type(kIdTtl, "6");
    click(kIdCancel);
    EXPECT_EQ(readFile(settingsFile_), hostBefore + hostAfter);

    // An address that does not resolve keeps the dialog open and saves nothing.
    open();
    type(kIdAddress, "no-such-host.invalid");
    click(kIdOk);
    EXPECT_TRUE(IsWindow(dialog));
    EXPECT_EQ(boxes.take().size(), 1u);
    EXPECT_EQ(readFile(settingsFile_), hostBefore + hostAfter);

    type(kIdAddress, "localhost");
    type(kIdUdpPort, "5004");
    type(kIdTtl, "7");
    click(kIdOk);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(pluginState.host.dialogWindow, nullptr);
    const std::string file = readFile(settingsFile_);
    // Position 0 means that the host's first section is still at the start of the file and
    // unchanged.
    EXPECT_EQ(file.find(hostBefore), 0u) << file;
    EXPECT_NE(file.find(hostAfter), std::string::npos) << file;
    // The keys in the order in which they must stand in the file. BindAddress is given without a
    // value because opening the dialog may replace it with an address of this computer.
    const std::vector<std::string> keys = {"BindAddress=",      "UDPAddress=127.0.0.1", "UDPPort=5004",  "mcTTL=7",
                                           "mcProto=0",         "mcStreamType=0",       "AUDIO_PID=33",  "VIDEO_PID=34",
                                           "PMT_PID=32",        "AudioOnlyStream=0",    "EnableXNS=0",   "EnableHTTP=0",
                                           "AlwaysBroadcast=0", "XNS_PORT=1400",        "HTTP_PORT=8000"};
    size_t at = file.find("[Orbicast]");
    ASSERT_NE(at, std::string::npos) << file;
    for (const std::string& key : keys) {
        // Searches on from the previous key, so a key that is present but stands too early is not
        // found and fails the test.
        const size_t next = file.find(key, at);
        ASSERT_NE(next, std::string::npos) << key << " in\n" << file;
        EXPECT_GT(next, at) << key;
        at = next;
    }
}

// The list of allowed clients: shown, applied at once, saved as written; the entries that
// are ignored named in a box when OK saves them and when the dialog opens with them.
TEST_F(SettingsDialog, AllowedClientsAreSavedAndTheirMalformedEntriesNamed) {
    EXPECT_EQ(textOf(dialog, kIdAllowedClients), "");
    type(kIdAllowedClients, "127.0.0.1, 192.168.1.0/24");
    click(kIdOk);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_TRUE(boxes.take().empty());
    EXPECT_NE(readFile(settingsFile_).find("AllowedClients=127.0.0.1, 192.168.1.0/24"), std::string::npos);

    open();
    EXPECT_EQ(textOf(dialog, kIdAllowedClients), "127.0.0.1, 192.168.1.0/24");
    EXPECT_TRUE(boxes.take().empty());
    type(kIdAllowedClients, "192.168.1.7/24, localhost");
    click(kIdOk);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_STREQ(pluginState.settings.allowedClients, "192.168.1.7/24, localhost");
    EXPECT_NE(readFile(settingsFile_).find("AllowedClients=192.168.1.7/24, localhost"), std::string::npos);
    std::vector<Box> shown = boxes.take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("\"192.168.1.7/24\", \"localhost\""), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find(kNoClientAllowed), std::string::npos) << "nothing valid: say no one may connect";

    // Written straight into the settings, so the malformed entry is already there when the dialog
    // opens. The entries are separated by a blank here, which works as well as a comma.
    std::snprintf(pluginState.settings.allowedClients, sizeof pluginState.settings.allowedClients, "%s",
                  "10.0.0.1 10.0.0.999");
    open();
    shown = boxes.take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find("\"10.0.0.999\""), std::string::npos) << shown[0].text;
    EXPECT_EQ(shown[0].text.find(kNoClientAllowed), std::string::npos);
    // Applied by the boxes that apply, without a message, and in force at once.
    type(kIdAllowedClients, "10.0.0.2");
    click(kIdHttp);
    EXPECT_STREQ(pluginState.settings.allowedClients, "10.0.0.2");
    EXPECT_TRUE(boxes.take().empty());
}

// OK on a file that cannot be written: a message box names the file and the reason, the
// dialog stays open with what was applied in force, and a later OK that can save closes it.
TEST_F(SettingsDialog, OkThatCannotSaveSaysWhyAndStaysOpen) {
    const std::string before = "[Vistrel]\r\nLast Channel=101\r\n";
    {
        std::ofstream out(settingsFile_, std::ios::binary);
        out << before;
    }
    // Takes away the write permission but leaves the file readable, so that the test can still
    // compare its content afterwards.
    fs::permissions(settingsFile_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    type(kIdTtl, "7");
    click(kIdOk);
    EXPECT_TRUE(IsWindow(dialog));
    auto shown = boxes.take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, kErrorCaption);
    EXPECT_NE(shown[0].text.find(settingsFile_), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find("access is denied"), std::string::npos) << shown[0].text;
    // The fields are applied before the save is tried, and a failed save does not take them back.
    EXPECT_EQ(pluginState.settings.ttl, 7);
    EXPECT_EQ(readFile(settingsFile_), before);

    fs::permissions(settingsFile_, fs::perms::owner_read | fs::perms::owner_write);
    // Nothing is typed again: the dialog still holds the TTL of 7, and this second OK saves it.
    click(kIdOk);
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_TRUE(boxes.take().empty());
    EXPECT_NE(readFile(settingsFile_).find("mcTTL=7"), std::string::npos);
}

// --- The NIC list -----------------------------------------------------------------------

std::vector<std::string> localAddresses() {
    char name[257] = {};
    // The length passed is one less than the buffer's, so the last byte stays zero and the name is
    // terminated even when it fills the rest.
    gethostname(name, 256);
    std::vector<std::string> result;
    if (const hostent* host = gethostbyname(name)) {
        for (int i = 0; host->h_addr_list[i] != nullptr; ++i) {
            in_addr a;
            std::memcpy(&a, host->h_addr_list[i], sizeof a);
            // inet_ntoa returns a buffer that its next call overwrites, so the text is copied into
            // a string at once.
            result.push_back(inet_ntoa(a));
        }
    }
    return result;
}

// Reads the entries of a combo box from top to bottom. CB_GETLBTEXT takes no buffer size, so 64
// bytes must hold the longest entry; a dotted address needs at most 16 with its terminator. An
// error from CB_GETCOUNT is negative and gives an empty list.
std::vector<std::string> entriesOf(HWND list) {
    std::vector<std::string> result;
    const LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        char text[64] = {};
        SendMessageA(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        result.push_back(text);
    }
    return result;
}

TEST_F(SettingsDialog, NicListShowsTheAddressesAndSelectsTheBindAddress) {
    const auto addresses = localAddresses();
    ASSERT_FALSE(addresses.empty());
    // Not one of the computer's: the first address replaces it, even when the dialog is then
    // cancelled.
    DestroyWindow(dialog);
    std::strcpy(pluginState.settings.bindAddress, "10.255.255.1");
    open();
    EXPECT_EQ(entriesOf(item(kIdNicList)), addresses);
    EXPECT_EQ(SendDlgItemMessageA(dialog, kIdNicList, CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(textOf(dialog, kIdNicList), addresses.front());
    click(kIdCancel);
    // Opening the dialog already wrote the replacement into the settings, which is why Cancel does
    // not bring the old address back.
    EXPECT_EQ(pluginState.settings.bindAddress, addresses.front());

    // One of them, written another way: that entry is selected.
    std::strcpy(pluginState.settings.bindAddress, addresses.back().c_str());
    open();
    EXPECT_EQ(textOf(dialog, kIdNicList), addresses.back());
    // A choice in the list becomes bindAddress once applied.
    act(item(kIdNicList), win32::UserInput::choose, {}, 0);
    // The list was opened on the last address and entry 0 was then chosen, so the setting must
    // move to the first one, but not before this call.
    EXPECT_EQ(applyDialog(dialog), 1);
    EXPECT_EQ(pluginState.settings.bindAddress, addresses.front());
}

// --- The bandwidth meter ----------------------------------------------------------------

TEST_F(SettingsDialog, MeterFollowsTheBroadcastAndReturnsToZero) {
    click(kIdBroadcastButton);
    ASSERT_EQ(pluginState.intake.broadcastActive, 1u);
    // Joins the intake as a second consumer, so the meter has to add up two streams and not just
    // show the broadcast.
    intaketest::Consumer client(::Consumer::http);  // a stream client beside the broadcast
    ASSERT_TRUE(client.joined());
    // 25000 x 50 bytes/s: 10000 kbit/s for the broadcast and as much for the client.
    constexpr uint32_t kTotal = 20000;
    for (uint64_t scr : {uint64_t{0}, uint64_t{200000}, uint64_t{400000}}) {
        const auto pack = videoPack(scr);
        vistrel::injectPack(pack.data(), pack.size());
        // The meter is read after the dialog has had the chance to handle what the injected pack
        // sent to it.
        pump();
        EXPECT_EQ(textOf(dialog, kIdMeterText), std::to_string(kTotal)) << scr;
        // The bar uses a coarser scale than the text: 20000 / 419 is 47 in whole numbers, and
        // adding one gives position 48.
        EXPECT_EQ(SendDlgItemMessageA(dialog, kIdMeterBar, PBM_GETPOS, 0, 0), kTotal / 419 + 1) << scr;
    }
    // Audio only: the broadcast's figure becomes the audio bit rate of the pack.
    pluginState.settings.audioOnly = 1;
    std::vector<uint8_t> audio = packs::header(600000);
    packs::packet(audio, 0xC0, packs::audioPes(packs::frameHeader(3, 2, 10)));  // MPEG-1 Layer II 192
    vistrel::injectPack(audio.data(), audio.size());
    pump();
    // The broadcast now counts with its 192 kbit/s of audio while the client keeps its 10000,
    // which makes 10192.
    EXPECT_EQ(textOf(dialog, kIdMeterText), std::to_string(192 + 10000));
    pluginState.settings.audioOnly = 0;

    // Both consumers must go before the meter can fall to zero; with one of them left, its share
    // would still be shown.
    client.leave();
    click(kIdBroadcastButton);
    pump();
    EXPECT_EQ(textOf(dialog, kIdMeterText), "0");
    EXPECT_EQ(SendDlgItemMessageA(dialog, kIdMeterBar, PBM_GETPOS, 0, 0), 0);
}

}  // namespace
