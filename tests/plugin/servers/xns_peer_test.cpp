// XNS of the real plug-in in the real receiver program, browsed and read with xns-client
// as an Xbox player would, the saved stream checked with ffprobe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_runner.h"
#include "pack_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCommandSeconds = 90;

// One sample file stands for the whole set: it is looked up in the built host's own Channels
// directory.
bool haveSamples() { return fs::exists(fs::path(testsupport::builtHostDir()) / "Channels" / "test-card-one.mpg"); }

// In double quotes: the test support runs commands inside single ones.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Each test starts a receiver of its own through startHost, after writing its settings, and talks
// to it only over TCP. TearDown also requires a clean exit, so a crash on shutdown fails the test
// that caused it.
class XnsPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveSamples()) GTEST_SKIP() << "no sample channels (ffmpeg missing at build time)";
    }
    // With the broadcast, the intake runs all the time, as it does out of the box.
    void startHost(bool withSubplugin, bool broadcast = false) {
        // A free port is picked for each start, so a receiver on this machine that already uses
        // the usual port does not get in the way.
        port_ = testsupport::freeTcpPort();
        host_ = std::make_unique<testsupport::HostRunner>();
        host_->writeSettings({{"EnableXNS", "1"},
                              {"XNS_PORT", std::to_string(port_)},
                              {"EnableHTTP", "0"},
                              {"HTTP_PORT", std::to_string(testsupport::freeTcpPort())},
                              {"AlwaysBroadcast", broadcast ? "1" : "0"}});
        // This has to come before start(), so that the host comes up without the subplugin and
        // lists its own channels.
        if (!withSubplugin) fs::remove_all(fs::path(host_->dir()) / "Plugins" / "Zelvan");
        host_->start();
        ASSERT_TRUE(host_->waitForTcpPort(port_, 15s)) << host_->log();
        // The host has tuned its first channel once the root names it.
        std::string out;
        // An open port does not mean a tuned channel, so the root is listed every 100 ms until the
        // name shows up. After 10 seconds the last output goes into the failure message.
        auto end = Clock::now() + 10s;
        while (Clock::now() < end && (xns("ls", &out) != 0 || out.find("Test Card One") == std::string::npos))
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(out.find("Test Card One"), std::string::npos) << out << host_->log();
    }
    void TearDown() override {
        // There is no host when SetUp skipped the test, or when the test stopped it itself and
        // reset the pointer.
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << host_->log();
        }
    }

    // The command line is built apart from running it, because some tests run the client in the
    // background and others wait for its output.
    std::string client(const std::string& arguments) const {
        return std::string(ORBICAST_XNS_CLIENT) + " 127.0.0.1 " + std::to_string(port_) + " " + arguments;
    }
    // Runs xns-client; its exit status, with standard output and error in `out`.
    int xns(const std::string& arguments, std::string* out) const {
        return testsupport::runCommand(client(arguments), out, kCommandSeconds);
    }
    // An empty folder adds no argument, which makes the client list the root.
    std::string ls(const std::string& folder = "") const {
        std::string out;
        int rc = xns("ls" + (folder.empty() ? "" : " " + quoted(folder)), &out);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }
    // Saved streams go into the host's own directory, so different tests do not share files.
    std::string path(const std::string& name) const { return host_->dir() + "/" + name; }
    // Saves `seconds` of the file's stream; xns-client's exit status.
    int get(const std::string& name, int seconds, const std::string& file, std::string* out) const {
        return xns("get " + quoted(name) + " --seconds " + std::to_string(seconds) + " -o " + quoted(path(file)), out);
    }
    // ffprobe prints one key=value per line, and the tests search for such pairs as plain text.
    std::string probe(const std::string& file) const {
        std::string out;
        int rc = testsupport::runCommand(
            "ffprobe -v error -show_entries format=format_name:stream=codec_type,codec_name,width,height,"
            "sample_rate -of default=nw=1 " +
                quoted(path(file)),
            &out, kCommandSeconds);
        EXPECT_EQ(rc, 0) << out;
        return out;
    }

    int port_ = 0;
    std::unique_ptr<testsupport::HostRunner> host_;
};

// The current channel ends the root as a file with id 0. The Video Only folder lists 101, 103 and
// 104; the radio channel, 102, is not in it.
TEST_F(XnsPeerTest, TheRootAndAFavouriteFolderListTheSubpluginsListsAndChannels) {
    startHost(true);
    EXPECT_EQ(ls(),
              "folder\tAll Channels.(1)\n"
              "folder\tVideo Only.(2)\n"
              "file\tTest Card One.(0).mpg\n");
    EXPECT_EQ(ls("Video Only.(2)"),
              "file\tTest Card One.(101).mpg\n"
              "file\tBars AC3.(103).mpg\n"
              "file\tNews 24 7 + Sport.(104).mpg\n");
    // BACK is not a folder of its own but leads to the root, so both listings must be identical.
    EXPECT_EQ(ls("BACK"), ls());
}

TEST_F(XnsPeerTest, WithoutASubpluginTheRootListsTheHostsChannels) {
    startHost(false);
    EXPECT_EQ(ls(),
              "file\tTest Card One.(0).mpg\n"
              "file\t(Radio Sine).(0).mpg\n"
              "file\t(Bars AC3).(0).mpg\n"
              "file\t(News 24 7 + Sport).(0).mpg\n");
    // A channel in parentheses plays the current one and switches nothing.
    std::string out;
    ASSERT_EQ(get("(Bars AC3).(0).mpg", 3, "current.mpg", &out), 0) << out;
    // The sound tells which channel was played: Bars AC3 carries AC-3, so MP2 in the file means
    // the current channel was read instead of the one named.
    std::string found = probe("current.mpg");
    EXPECT_NE(found.find("codec_name=mp2"), std::string::npos) << found;
    EXPECT_EQ(host_->log().find("channel 103"), std::string::npos) << host_->log();
}

// A case names what ffprobe must find and what it must not. "format_name=mpeg" is searched with
// its line end, since "mpegts" would match without it.
struct ChannelCase {
    const char* file;
    const char* tuned;  // what the host says it plays then
    std::vector<std::string> streams;
    std::vector<std::string> absent;
};

TEST_F(XnsPeerTest, OpeningAChannelSwitchesToItAndReadsItsProgramStream) {
    startHost(true);
    const ChannelCase cases[] = {
        {"Bars AC3.(103).mpg",
         "channel 103 'Bars AC3' playing",
         {"format_name=mpeg\n", "codec_name=mpeg2video", "width=720", "height=576", "codec_name=ac3",
          "sample_rate=48000"},
         {"codec_name=mp2"}},
        {"Radio Sine.(102).mpg",
         "channel 102 'Radio Sine' playing",
         {"format_name=mpeg\n", "codec_name=mp2", "sample_rate=48000"},
         {"codec_type=video"}},
        // Its own name holds a slash, which the listing gives as a space.
        {"News 24 7 + Sport.(104).mpg",
         "channel 104 'News 24/7 & Sport' playing",
         {"format_name=mpeg\n", "codec_name=mpeg2video", "width=720", "codec_name=mp2"},
         {}},
    };
    // All cases run against one host, so each open is a real switch away from the channel of the
    // case before.
    for (const ChannelCase& c : cases) {
        std::string out;
        auto start = Clock::now();
        ASSERT_EQ(get(c.file, 4, "saved.mpg", &out), 0) << out;
        // Timed around the whole client run: 4 seconds of stream plus at least 1.25 seconds more,
        // so 5.25 seconds is the least a read after a switch may take.
        EXPECT_GE(Clock::now() - start, 4s + 1250ms) << c.file;
        // The log keeps growing over the cases, but each expected line names a different channel,
        // so an earlier case cannot satisfy a later one.
        EXPECT_NE(host_->log().find(c.tuned), std::string::npos) << host_->log();
        EXPECT_GT(fs::file_size(path("saved.mpg")), 50000u) << out;
        std::string found = probe("saved.mpg");
        for (const auto& s : c.streams) EXPECT_NE(found.find(s), std::string::npos) << c.file << ": " << found;
        for (const auto& s : c.absent) EXPECT_EQ(found.find(s), std::string::npos) << c.file << ": " << found;
    }
}

// The intake runs for the broadcast between the reads: the radio channel's file holds
// nothing of the channel read before it.
TEST_F(XnsPeerTest, WithTheBroadcastOnAFileBeginsWithItsOwnChannel) {
    startHost(true, true);
    std::string out;
    // Channel 103 has video and AC-3, neither of which the radio channel has, so anything left
    // over from it would stand out in the second file.
    ASSERT_EQ(get("Bars AC3.(103).mpg", 2, "before.mpg", &out), 0) << out;
    ASSERT_EQ(get("Radio Sine.(102).mpg", 3, "radio.mpg", &out), 0) << out;
    std::ifstream in(path("radio.mpg"), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<packs::Pes> pes = packs::mediaPes(saved);
    // Demands some packets first, as the loop below would pass on an empty file.
    ASSERT_GE(pes.size(), 5u) << saved.size();
    // 0xC0 is the stream id of the first MPEG audio stream. A single packet with another id would
    // be video or AC-3 from the channel before.
    for (size_t i = 0; i < pes.size(); ++i) EXPECT_EQ(pes[i].id, 0xC0) << "PES " << i;
    std::string found;
    ASSERT_EQ(testsupport::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name:format=duration "
                                      "-of default=nw=1 " +
                                          quoted(path("radio.mpg")),
                                      &found, kCommandSeconds),
              0)
        << found;
    // Everything ahead of the duration has to be exactly one audio stream, so a second stream of
    // any kind fails the comparison.
    EXPECT_EQ(found.substr(0, found.find("duration=")), "codec_name=mp2\ncodec_type=audio\n");
    const size_t at = found.find("duration=");
    ASSERT_NE(at, std::string::npos) << found;
    // About 3 seconds were saved. Timestamps carried over from the earlier channel would stretch
    // the duration, and the limit of 10 leaves room for normal variation. The 9 skips the text
    // "duration=".
    EXPECT_LT(std::stod(found.substr(at + 9)), 10.0) << found;
}

// xns-client runs in the background; it can be waited for or killed.
class Background {
public:
    explicit Background(const std::string& command) {
        pid_ = fork();
        if (pid_ == 0) {
            // The child leads a process group of its own, so a signal to the group reaches both
            // the shell and the client it runs, and not the test program.
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1").c_str(), static_cast<char*>(nullptr));
            // Reached only if the shell could not be started. _exit keeps the child from running
            // the test program's exit handlers.
            _exit(127);
        }
    }
    // A child that was already waited for has pid_ at -1 and is left alone. Any other is killed
    // and then reaped, so no test leaves a client running or a zombie behind.
    ~Background() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            wait();
        }
    }
    // The negative pid addresses the whole group. pid_ is kept, so the child must still be reaped
    // by wait() or the destructor; call this only before wait(), which clears pid_.
    void killNow() { kill(-pid_, SIGKILL); }
    // Gives the client's exit status, or -1 if a signal ended it. Clearing pid_ after a successful
    // wait keeps the destructor from signalling a pid the system may have given to another
    // process.
    int wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(XnsPeerTest, TheSixthOpenIsRefusedButStillSwitchesAndDroppedReadersMakeRoom) {
    startHost(true);
    std::vector<std::unique_ptr<Background>> readers;
    // 60 seconds is much longer than the steps below need, so the five are still reading when the
    // sixth open comes.
    for (int i = 0; i < 5; ++i)
        readers.push_back(std::make_unique<Background>(client(
            "get " + quoted("Test_Card_One.(0).mpg") + " --seconds 60 -o " + quoted(path("r" + std::to_string(i))))));
    // Each of the five has its file open once data arrives in it.
    for (int i = 0; i < 5; ++i) {
        std::string file = path("r" + std::to_string(i));
        auto end = Clock::now() + 15s;
        while (Clock::now() < end && (!fs::exists(file) || fs::file_size(file) == 0)) std::this_thread::sleep_for(50ms);
        // Without five confirmed readers the next open would not be the sixth, so the test stops
        // here if a file stays empty.
        ASSERT_GT(fs::exists(file) ? fs::file_size(file) : 0u, 0u) << file;
    }

    std::string out;
    EXPECT_EQ(get("Radio Sine.(102).mpg", 2, "sixth.mpg", &out), 1) << out;
    EXPECT_NE(out.find("-1 ERROR PERMISSION DENIED"), std::string::npos) << out;
    // The refused player still switched the channel. The log may lag behind the client's exit,
    // hence the wait.
    EXPECT_TRUE(host_->waitForLog("channel 102 'Radio Sine' playing", 5s)) << host_->log();

    // Killed with their files open, the five give their places back.
    for (auto& r : readers) r->killNow();
    // Destroying the objects reaps the five clients; all of them were killed first, so their
    // connections drop at about the same time.
    readers.clear();
    // The server sees the drops as soon as their connections close.
    auto end = Clock::now() + 10s;
    while (Clock::now() < end && get("Radio_Sine.(0).mpg", 1, "probe.mpg", &out) != 0)
        std::this_thread::sleep_for(100ms);
    // A fresh attempt after the loop gives the assertion its own exit status and output, whether
    // the loop ended by success or by time.
    EXPECT_EQ(get("Radio_Sine.(0).mpg", 1, "probe.mpg", &out), 0) << out;
    std::vector<std::unique_ptr<Background>> next;
    for (int i = 0; i < 5; ++i)
        next.push_back(std::make_unique<Background>(client("get " + quoted("Radio_Sine.(0).mpg") + " --seconds 3 -o " +
                                                           quoted(path("n" + std::to_string(i))))));
    // The probe above needs only one free place. Five readers at once succeed only if each of the
    // killed ones gave its place back.
    for (auto& n : next) EXPECT_EQ(n->wait(), 0);
}

// A player's connection, held open by the test.
class PlayerConnection {
public:
    explicit PlayerConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A server that stays silent for 10 seconds ends the read with a short reply instead of
        // hanging the test.
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~PlayerConnection() { ::close(fd_); }
    // Sends the command and reads `count` bytes of reply, less when the server closes.
    std::string ask(const std::string& command, size_t count) {
        // An empty command sends nothing and only reads on. MSG_NOSIGNAL turns a send to a closed
        // connection into an error, where SIGPIPE would otherwise kill the test program.
        if (!command.empty()) ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        while (reply.size() < count) {
            // Never asks for more than is still wanted, so bytes beyond count stay in the socket
            // for the next call. A reply may also arrive in several pieces, which is why this
            // loops.
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - reply.size()), 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply;
    }

private:
    int fd_ = -1;
};

TEST_F(XnsPeerTest, TheHostClosesPromptlyWhileConnectionsStayOpen) {
    startHost(true);
    // One connection only says hello, the other has its file open and has read from it, so the
    // host has to close both kinds.
    PlayerConnection idle(port_), reading(port_);
    EXPECT_EQ(idle.ask("HELLO XSTREAM 6.0", 11), "HELLO XBOX!");
    // The record is read in full, all 32 bytes, though only its first 13 are compared; leftover
    // padding would otherwise be taken for the start of the next reply.
    EXPECT_EQ(reading.ask("OPEN,Test_Card_One.(0).mpg", 32).substr(0, 13), "2147483647 OK");
    std::string head = reading.ask("READ,0,93440", 32);
    ASSERT_EQ(head.size(), 32u);
    // stoul stops at the blank after the number, so "93440 OK" gives 93440. Exactly that many
    // bytes of data must then follow the record.
    size_t length = std::stoul(head);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(reading.ask("", length).size(), length);

    auto start = Clock::now();
    EXPECT_EQ(host_->stop(10s), 0) << host_->log();
    // stop() is allowed 10 seconds, but open connections must not hold the host up for even half
    // of that.
    EXPECT_LT(Clock::now() - start, 5s);
    // The host has been stopped and its status checked, so TearDown must not stop it a second
    // time.
    host_.reset();
    // The plug-in closed both on its way out.
    EXPECT_EQ(idle.ask("", 1), "");
    EXPECT_EQ(reading.ask("", 1), "");
}

TEST_F(XnsPeerTest, ClearErrors) {
    startHost(true);
    std::string out;
    // Nothing should listen on a port that was just found free, so the connection fails. That is
    // exit status 1, a failure while running; wrong usage, tested below, gives 2.
    EXPECT_EQ(testsupport::runCommand(
                  std::string(ORBICAST_XNS_CLIENT) + " 127.0.0.1 " + std::to_string(testsupport::freeTcpPort()) + " ls",
                  &out),
              1);
    EXPECT_NE(out.find("cannot connect to 127.0.0.1:"), std::string::npos) << out;
    EXPECT_EQ(xns("get x.mpg -o f", &out), 2);
    EXPECT_NE(out.find("get needs --seconds N"), std::string::npos) << out;
    EXPECT_EQ(xns("frobnicate", &out), 2);
    EXPECT_NE(out.find("unknown command 'frobnicate'"), std::string::npos) << out;
}

}  // namespace
