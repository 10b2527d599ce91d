// The settings dialog in the real receiver: worked at the console, and drawn on an X
// display (Xvfb) and clicked there with xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog/templates.h"
#include "host_runner.h"
#include "udp_probe.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::HostRunner;

// A file that is missing or cannot be opened reads as an empty string, without an error. The
// polling checks below rely on that, because they may look before the receiver has written the
// file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UDP receiver on an even port, as the broadcast needs one.
std::unique_ptr<testsupport::UdpReceiver> evenReceiver() {
    // An odd port or a receiver that is not ok is dropped at the end of its pass and a new one is
    // made, up to 50 times. Null tells the caller that no pass gave an even port.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto rx = std::make_unique<testsupport::UdpReceiver>();
        if (rx->ok() && rx->port() % 2 == 0) return rx;
    }
    return nullptr;
}

TEST(SettingsAtTheConsole, ScriptedSessionChangesThePortAndSaves) {
    HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    const int httpPort = testsupport::freeTcpPort();
    host.writeSettings({{"AlwaysBroadcast", "0"}, {"HTTP_PORT", std::to_string(httpPort)}});
    // Taken before the receiver starts, to compare with the file after the rejected OK.
    const std::string before = readFile(host.dir() + "/Settings.ini");
    host.start({"--console"});
    ASSERT_TRUE(host.waitForLog("windows at the console")) << host.log();
    host.command("settings");
    ASSERT_TRUE(host.waitForLog("== Orbicast 0.2 ==")) << host.log();
    EXPECT_TRUE(host.waitForLog("  11  edit      UDP/RTP Port                   5000")) << host.log();
    // A bad port first: the box is printed and answered, and the dialog stays open.
    host.command("set 11 5001");
    host.command("click 1");
    ASSERT_TRUE(host.waitForLog("[Error] Invalid UDP/RTP port.")) << host.log();
    host.command("ok");
    host.command("show");
    ASSERT_TRUE(host.waitForLog("  11  edit      UDP/RTP Port                   5000\n", 5s)) << host.log();
    // A rejected OK must leave the file byte for byte as it was. Only the accepted OK further down
    // may change it.
    EXPECT_EQ(readFile(host.dir() + "/Settings.ini"), before);
    host.command("set 11 5002");
    // The edit has to show 5002 before control 1 is clicked, so that a failure here points to the
    // edit and not to the saving.
    ASSERT_TRUE(host.waitForLog("UDP/RTP Port                   5002")) << host.log();
    host.command("click 1");
    ASSERT_TRUE(host.waitForLog("'Orbicast 0.2' closed")) << host.log();
    const std::string after = readFile(host.dir() + "/Settings.ini");
    // The line end is part of the search, so a longer number such as 50021 would not pass, and
    // neither would a bare line feed.
    EXPECT_NE(after.find("UDPPort=5002\r\n"), std::string::npos) << after;
    // Position 0 means that the [Host] section opens the file, so the plug-in's own settings must
    // come after it.
    EXPECT_EQ(after.find("[Host]\r\nLanguage=0\r\n\r\n"), 0u) << after;
    EXPECT_EQ(host.stop(), 0) << host.log();
}

// The warning box comes while the "settings" command still runs: its answer, and the
// commands after it, must still be read.
TEST(SettingsAtTheConsole, ABoxShownAsTheDialogOpensIsAnsweredAndTheDialogWorked) {
    HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"AlwaysBroadcast", "0"},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())},
                        {"AllowedClients", "127.0.0.1, 10.0.0.300"}});
    host.start({"--console"});
    ASSERT_TRUE(host.waitForLog("windows at the console")) << host.log();
    host.command("settings");
    ASSERT_TRUE(host.waitForLog("are ignored: \"10.0.0.300\".")) << host.log();
    host.command("ok");
    host.command("show");
    // The pattern runs on into the line of control 20, so the edit's text must end right after
    // 10.0.0.300. The ignored entry therefore stays in the field as it was written.
    ASSERT_TRUE(host.waitForLog("  15  edit      Allowed clients                127.0.0.1, 10.0.0.300\n  20", 5s))
        << host.log();
    host.command("click 2");
    ASSERT_TRUE(host.waitForLog("'Orbicast 0.2' closed", 5s)) << host.log();
    host.command("quit");
    EXPECT_EQ(host.stop(), 0) << host.log();
}

TEST(SettingsAtTheConsole, HelpSaysHowToWorkTheDialog) {
    std::string out;
    ASSERT_EQ(testsupport::runCommand(testsupport::builtHostDir() + "/vistrel-host --help", &out, 30), 0);
    // Each text is searched for by itself, so the help may be reordered or reworded around them.
    // The failure message names the one that is missing.
    for (const char* text : {"--console", "DISPLAY", "set ID TEXT", "click ID", "check ID", "select ID N", "show"})
        EXPECT_NE(out.find(text), std::string::npos) << text << " in\n" << out;
}

// --- Under Xvfb ----------------------------------------------------------------------------

bool onPath(const std::string& program) {
    std::string out;
    return testsupport::runCommand("command -v " + program, &out, 10) == 0;
}

// An X server of its own on a display number nobody uses.
class Xvfb {
public:
    bool start() {
        for (int display = 90; display < 200; ++display) {
            // A display counts as taken when either its socket or its lock file exists: for 90
            // these are /tmp/.X11-unix/X90 and /tmp/.X90-lock.
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(display)) ||
                fs::exists("/tmp/.X" + std::to_string(display) + "-lock"))
                continue;
            const std::string name = ":" + std::to_string(display);
            pid_ = ::fork();
            // The child sends its output to /dev/null and becomes Xvfb. If that cannot be
            // executed, _exit ends the child at once without running the exit handlers or flushing
            // the stdio buffers it copied from the test process.
            if (pid_ == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // Each display number gets up to 10 seconds to come up before the next one is tried.
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                int status;
                // WNOHANG makes this a look and not a wait: it returns the pid only if the child
                // has already ended, and 0 while it runs.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // taken meanwhile: the next one
                std::string out;
                // A running process does not yet mean a server that takes connections. The display
                // counts as started only once a real client has reached it, and name_ is set only
                // then.
                if (testsupport::runCommand("DISPLAY=" + name + " xdotool getdisplaygeometry", &out, 5) == 0) {
                    name_ = name;
                    return true;
                }
                std::this_thread::sleep_for(100ms);
            }
            stop();
        }
        return false;
    }
    // Waiting after the signal reaps the child, so no zombie remains and the server is gone on
    // return. Resetting pid_ makes a second call, such as the destructor's, do nothing.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    ~Xvfb() { stop(); }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// One line of the layout file as key and value texts. Numbers stay text until get() is called,
// because some values, such as base, hold more than one number.
struct Drawn {
    std::map<std::string, std::string> fields;
    int get(const std::string& key) const {
        auto it = fields.find(key);
        // A missing key gives -1, while a value that does not start with a number gives 0. atoi
        // stops at the first character that is no digit, so "8x16" gives 8.
        return it == fields.end() ? -1 : std::atoi(it->second.c_str());
    }
    std::string label() const {
        auto it = fields.find("label");
        return it == fields.end() ? "" : it->second;
    }
};

struct Layout {
    Drawn window;
    std::vector<Drawn> controls;  // in the order the template made them
};

// The presenter's record of what it drew for the window with that title.
bool readLayout(const std::string& path, const std::string& title, Layout* layout) {
    std::istringstream in(readFile(path));
    std::string line, handle;
    Layout found;
    bool seen = false;
    while (std::getline(in, line)) {
        Drawn d;
        std::istringstream words(line);
        std::string kind, word;
        words >> kind;
        // label= and title= run to the end of the line.
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            if (key == "label" || key == "title") {
                // The stream stops at a space, so "label=START BROADCAST" first gives the value
                // "START"; the rest of the line, " BROADCAST", is added with its space. A field
                // written after label= or title= would be swallowed, so the handle must stand
                // before the title.
                std::string rest;
                std::getline(words, rest);
                value += rest;
                d.fields[key] = value;
                break;
            }
            d.fields[key] = value;
        }
        // Controls are taken only after their window's line and only with its handle. This keeps
        // the controls of other windows, such as a message box, out of the result.
        if (kind == "window" && d.fields["title"] == title) {
            found.window = d;
            handle = d.fields["handle"];
            seen = true;
        } else if (kind == "control" && seen && d.fields["window"] == handle) {
            found.controls.push_back(d);
        }
    }
    if (!seen) return false;
    *layout = found;
    return true;
}

// Turns dialog units into pixels, with per 4 across and 8 down, rounding halves up for sizes that
// are not negative. For example, 7 units at base 6 across give (42 + 2) / 4 = 11, where the exact
// value is 10.5.
int toPixels(int units, int base, int per) { return (units * base + per / 2) / per; }

// The pointer leads into layout.controls and is good only while that layout is neither changed nor
// destroyed. Null means that no control has the id.
const Drawn* control(const Layout& layout, int id) {
    for (const Drawn& d : layout.controls)
        if (d.get("id") == id) return &d;
    return nullptr;
}

// Looks every 50 ms and once more after the limit, so a condition that comes true during the last
// sleep still counts. done may run many times and may fill variables of the caller.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

void screenshot(const std::string& display, const std::string& file) {
    // ffmpeg does not create the directory of its output file, so it has to exist first. The
    // grabbed size is that of the screen Xvfb is started with.
    fs::create_directories(ORBICAST_ARTEFACT_DIR);
    std::string out;
    const std::string path = std::string(ORBICAST_ARTEFACT_DIR) + "/" + file;
    EXPECT_EQ(testsupport::runCommand("ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1024x768 -i " +
                                          display + " -frames:v 1 " + path,
                                      &out, 30),
              0)
        << out;
    EXPECT_TRUE(fs::exists(path));
    std::printf("screenshot: %s\n", path.c_str());
}

TEST(SettingsOnADisplay, DrawnAsTheTemplateSaysAndClickedWithXdotool) {
    if (!onPath("Xvfb") || !onPath("xdotool"))
        GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/setup-deps installs both)";
    if (!fs::exists(testsupport::builtHostDir() + "/libwin32_gtk.so"))
        GTEST_SKIP() << "built without GTK 3 (libgtk-3-dev): no display presenter";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    // The receiver's port goes into the settings as UDPPort, so a datagram arriving here shows
    // that the broadcast really runs.
    auto rx = evenReceiver();
    ASSERT_TRUE(rx);

    HostRunner host;
    host.keepOnlyPlugins({"Orbicast.so"});
    host.writeSettings({{"AlwaysBroadcast", "0"},
                        {"UDPPort", std::to_string(rx->port())},
                        {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())}});
    const std::string layoutFile = host.dir() + "/layout.txt";
    ::setenv("DISPLAY", x.name().c_str(), 1);
    ::setenv("WIN32_GTK_LAYOUT_FILE", layoutFile.c_str(), 1);
    // The receiver inherits both variables as it starts. They are taken back right after, so that
    // later child processes do not pick them up, and each xdotool command names its display
    // itself.
    host.start();
    ::unsetenv("DISPLAY");
    ::unsetenv("WIN32_GTK_LAYOUT_FILE");
    ASSERT_TRUE(host.waitForLog("windows on display " + x.name())) << host.log();
    host.command("settings");

    Layout layout;
    // The window may be recorded before all its controls are. Waiting for the template's full
    // count also keeps the index in the comparison loop below in range.
    ASSERT_TRUE(waitFor(
        [&] {
            return readLayout(layoutFile, "Orbicast 0.2", &layout) &&
                   layout.controls.size() == static_cast<size_t>(setupTemplate.itemCount);
        },
        10s))
        << readFile(layoutFile) << host.log();
    std::string windowId;
    ASSERT_EQ(testsupport::runCommand(
                  "DISPLAY=" + x.name() + " xdotool search --sync --onlyvisible --name '^Orbicast 0.2$' | head -1",
                  &windowId, 15),
              0);
    while (!windowId.empty() && (windowId.back() == '\n' || windowId.back() == '\r')) windowId.pop_back();
    // The status of a pipe is that of its last command, here head, which succeeds even when the
    // search printed nothing. The empty id therefore needs a check of its own.
    ASSERT_FALSE(windowId.empty());
    std::this_thread::sleep_for(300ms);  // let it paint
    screenshot(x.name(), "settings-dialog.png");

    // Every control where the template puts it, in the template font's base units.
    const int baseX = std::atoi(layout.window.fields["base"].c_str());
    // base holds width and height as one text: from "8x16" the line above reads 8, and the part
    // after the x gives 16.
    const int baseY =
        std::atoi(layout.window.fields["base"].substr(layout.window.fields["base"].find('x') + 1).c_str());
    // A missing base would read as 0 and make every expected size 0, so the comparisons stop here
    // in that case.
    ASSERT_GT(baseX, 2);
    ASSERT_GT(baseY, 6);
    EXPECT_EQ(layout.window.get("w"), toPixels(setupTemplate.cx, baseX, 4));
    EXPECT_EQ(layout.window.get("h"), toPixels(setupTemplate.cy, baseY, 8));
    // The controls are matched with the template by position, which holds because they are
    // recorded in the order they were made. One pixel of difference is allowed for rounding.
    for (int i = 0; i < setupTemplate.itemCount; ++i) {
        const DialogItemTemplate& item = setupTemplate.items[i];
        const Drawn& drawn = layout.controls[static_cast<size_t>(i)];
        SCOPED_TRACE(std::string("control ") + std::to_string(item.id) + " '" + item.text + "'");
        EXPECT_EQ(drawn.get("id"), item.id);
        EXPECT_NEAR(drawn.get("x"), toPixels(item.x, baseX, 4), 1);
        EXPECT_NEAR(drawn.get("y"), toPixels(item.y, baseY, 8), 1);
        EXPECT_NEAR(drawn.get("w"), toPixels(item.cx, baseX, 4), 1);
        if (item.id != 70) {  // a closed list is lower than the template's open one
            EXPECT_NEAR(drawn.get("h"), toPixels(item.cy, baseY, 8), 1);
        }
        if (item.id == 0 && std::string(item.className) == "STATIC") {
            EXPECT_EQ(drawn.label(), item.text);
        }
    }
    const Drawn* button = control(layout, 3);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->label(), "START BROADCAST");
    EXPECT_EQ(button->fields.at("kind"), "button");
    EXPECT_EQ(control(layout, 61)->fields.at("kind"), "checkbox");
    EXPECT_EQ(control(layout, 20)->fields.at("active"), "1");

    // A click in the middle of START BROADCAST (control places are in the client area).
    const int clientX = layout.window.get("clientx"), clientY = layout.window.get("clienty");
    // xdotool places the mouse relative to the window, so the offset of the client area comes
    // first. With clientx 10, x 100 and w 80, the click lands at 10 + 100 + 40 = 150.
    const int clickX = clientX + button->get("x") + button->get("w") / 2;
    const int clickY = clientY + button->get("y") + button->get("h") / 2;
    std::string out;
    ASSERT_EQ(testsupport::runCommand("DISPLAY=" + x.name() + " xdotool mousemove --window " + windowId + " " +
                                          std::to_string(clickX) + " " + std::to_string(clickY) + " click 1",
                                      &out, 15),
              0)
        << out;
    EXPECT_TRUE(rx->next(10s).has_value()) << "no broadcast datagram\n" << host.log();
    EXPECT_TRUE(waitFor(
        [&] {
            // A separate layout for polling: button, and later port and ok, point into the first
            // one, and refilling that would leave them dangling.
            Layout now;
            return readLayout(layoutFile, "Orbicast 0.2", &now) && control(now, 3) &&
                   control(now, 3)->label() == "STOP BROADCAST";
        },
        10s))
        << readFile(layoutFile);
    host.command("show");
    EXPECT_TRUE(host.waitForLog("STOP BROADCAST")) << host.log();
    std::this_thread::sleep_for(300ms);
    screenshot(x.name(), "settings-dialog-broadcasting.png");

    // Typing into the port edit and pressing OK saves what was typed.
    const Drawn* port = control(layout, 11);
    const Drawn* ok = control(layout, 1);
    ASSERT_TRUE(port && ok);
    // Adding 2 keeps the port even, as the dialog demands, and makes it differ from the one
    // already saved.
    const std::string next = std::to_string(rx->port() + 2);
    ASSERT_EQ(testsupport::runCommand("DISPLAY=" + x.name() + " xdotool mousemove --window " + windowId + " " +
                                          std::to_string(clientX + port->get("x") + port->get("w") / 2) + " " +
                                          std::to_string(clientY + port->get("y") + port->get("h") / 2) +
                                          " click --repeat 3 1 key --clearmodifiers ctrl+a type " + next,
                                      &out, 15),
              0)
        << out;
    EXPECT_TRUE(waitFor(
        [&] {
            Layout now;
            return readLayout(layoutFile, "Orbicast 0.2", &now) && control(now, 11)->label() == next;
        },
        10s))
        << readFile(layoutFile);
    // An odd port first: OK shows the error as a modal box on the display, and the dialog
    // stays open once it is answered with Enter.
    auto xdotool = [&](const std::string& args, std::string* output = nullptr) {
        // Takes the output when the caller does not ask for it, since runCommand is handed a place
        // to put it.
        std::string ignored;
        return testsupport::runCommand("DISPLAY=" + x.name() + " xdotool " + args, output ? output : &ignored, 15);
    };
    auto clickAt = [&](const Drawn* d) {
        return xdotool("mousemove --window " + windowId + " " +
                       std::to_string(clientX + d->get("x") + d->get("w") / 2) + " " +
                       std::to_string(clientY + d->get("y") + d->get("h") / 2) + " click 1");
    };
    ASSERT_EQ(
        xdotool("mousemove --window " + windowId + " " + std::to_string(clientX + port->get("x") + port->get("w") / 2) +
                " " + std::to_string(clientY + port->get("y") + port->get("h") / 2) +
                " click --repeat 3 1 key --clearmodifiers ctrl+a type 5001"),
        0);
    ASSERT_EQ(clickAt(ok), 0);
    std::string box;
    ASSERT_EQ(xdotool("search --sync --onlyvisible --name '^Error$' | head -1", &box), 0);
    while (!box.empty() && (box.back() == '\n' || box.back() == '\r')) box.pop_back();
    ASSERT_FALSE(box.empty());
    std::this_thread::sleep_for(300ms);
    screenshot(x.name(), "settings-error-box.png");
    // The test starts no window manager on this display, so it gives the box the focus itself;
    // otherwise Return might not reach it.
    ASSERT_EQ(xdotool("windowfocus --sync " + box + " key Return"), 0);
    // The rejected 5001 gives way to 5000, and not to the port the settings file held at the
    // start.
    EXPECT_TRUE(waitFor(
        [&] {
            Layout now;
            return readLayout(layoutFile, "Orbicast 0.2", &now) && control(now, 11)->label() == "5000";
        },
        10s))
        << readFile(layoutFile);
    // The port has to be typed again because the rejection replaced it; without this, OK would
    // save 5000.
    ASSERT_EQ(
        xdotool("mousemove --window " + windowId + " " + std::to_string(clientX + port->get("x") + port->get("w") / 2) +
                " " + std::to_string(clientY + port->get("y") + port->get("h") / 2) +
                " click --repeat 3 1 key --clearmodifiers ctrl+a type " + next),
        0);
    EXPECT_TRUE(waitFor(
        [&] {
            Layout now;
            return readLayout(layoutFile, "Orbicast 0.2", &now) && control(now, 11)->label() == next;
        },
        10s))
        << readFile(layoutFile);
    ASSERT_EQ(testsupport::runCommand("DISPLAY=" + x.name() + " xdotool mousemove --window " + windowId + " " +
                                          std::to_string(clientX + ok->get("x") + ok->get("w") / 2) + " " +
                                          std::to_string(clientY + ok->get("y") + ok->get("h") / 2) + " click 1",
                                      &out, 15),
              0)
        << out;
    // xdotool returns once the click is sent, not once the receiver has acted on it, so the file
    // is polled until the new port appears.
    EXPECT_TRUE(waitFor(
        [&] { return readFile(host.dir() + "/Settings.ini").find("UDPPort=" + next) != std::string::npos; }, 10s))
        << readFile(host.dir() + "/Settings.ini");
    // The closed dialog must vanish from the record. layout could be refilled here because port
    // and ok are no longer used.
    EXPECT_TRUE(waitFor([&] { return !readLayout(layoutFile, "Orbicast 0.2", &layout); }, 10s)) << "still drawn";
    EXPECT_EQ(host.stop(), 0) << host.log();
}

}  // namespace
