// vistrel-host end to end: a copy of the host folder with the recording plug-in, driven
// through its command line, standard input and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ps_fixture.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs the host as a child process with its three standard streams on pipes. A test writes
// commands, waits for output, and then calls finish for the exit status; out and err gather
// everything read so far.
class Child {
public:
    Child(const std::string& exe, const std::vector<std::string>& args, const std::string& report) {
        int in[2], outPipe[2], errPipe[2];
        if (pipe(in) || pipe(outPipe) || pipe(errPipe)) throw std::runtime_error("pipe");
        started_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            // The originals go once they are duplicated. If the child kept its own write end of
            // the input pipe, it would never see the end of its input.
            for (int fd : {in[0], in[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
            std::vector<std::string> env;
            for (char** e = environ; *e; ++e) {
                // Variables with this prefix are left out, so settings in the tester's shell
                // cannot change what the host does; the report path is the one put back.
                if (std::string(*e).rfind("VISTREL_", 0) != 0) env.push_back(*e);
            }
            env.push_back("VISTREL_TEST_PLUGIN_REPORT=" + report);
            // The pointer arrays borrow the strings of exe, args and env, which therefore have to
            // stay alive and unchanged until execve.
            std::vector<char*> argv{const_cast<char*>(exe.c_str())}, envp;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            execve(exe.c_str(), argv.data(), envp.data());
            // Reached only when execve failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process, and finish then returns 127.
            _exit(127);
        }
        // The parent has to drop the child's ends, or its reads would never come to an end of file
        // and finish would sit out its whole limit.
        close(in[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        in_ = in[1];
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    // A test that stopped early leaves the child running; it is killed and reaped here. After
    // finish has reaped it, the pid may belong to another process and must not be signalled.
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_}) {
            if (fd >= 0) close(fd);
        }
    }

    void write(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
    // Ends the child's input. Setting -1 keeps the destructor from closing the same number again;
    // write must not be called afterwards.
    void closeInput() {
        close(in_);
        in_ = -1;
    }
    // Reads until the text appears on standard output or the time is up.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = 10s) {
        auto end = Clock::now() + limit;
        // Searches all output since the start, so text that has been printed before is found at
        // once. Each wait needs words that only the awaited step prints.
        while (out.find(text) == std::string::npos) {
            if (Clock::now() >= end || !pump(end)) return out.find(text) != std::string::npos;
        }
        return true;
    }
    // Waits for the exit (killing the child after the limit); the exit status, or -1.
    int finish(std::chrono::milliseconds limit = 15s) {
        auto end = Clock::now() + limit;
        // Reads on until both outputs are closed, so the child cannot block on a full pipe while
        // it is being waited for.
        while (pump(end)) {
        }
        int status = 0;
        while (true) {
            // Does not block, as a child may close its outputs and still hang; the limit then
            // applies here as well.
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (Clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                done_ = true;
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        done_ = true;
        // Measured from just before the fork, so it includes the host's start and shutdown.
        seconds = std::chrono::duration<double>(Clock::now() - started_).count();
        // Death by a signal also gives -1, so a status of 0 proves that the host ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }

    std::string out, err;
    double seconds = 0;

private:
    // One round of reading; false when both outputs are closed or the time is up.
    bool pump(Clock::time_point end) {
        // poll skips negative descriptors, so an output that is already closed can stay in the
        // array.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = (out_ >= 0) + (err_ >= 0);
        if (open == 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        // Waits at most 100 ms a round. A round without data still counts as success, and the
        // caller's loop comes back until the time is up.
        if (poll(fds, 2, int(std::min<long long>(left, 100))) < 0) return false;
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            // A hang-up has to be read as well: it may come with output still in the pipe, and
            // only the read that returns 0 closes this side.
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fd);
                fd = -1;
            } else {
                (i == 0 ? out : err).append(buffer, size_t(n));
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool done_ = false;
    Clock::time_point started_;
};

// Splits each line at its first '=', so values may contain more of them, and a later line replaces
// an earlier one with the same key. A missing file gives an empty map.
std::map<std::string, std::string> readReport(const std::string& path) {
    std::map<std::string, std::string> r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// Gives -1 for a missing key, so a check for 0 fails when the plug-in wrote no report instead of
// passing unnoticed. A value that is not a number throws.
long number(const std::map<std::string, std::string>& r, const std::string& key) {
    auto it = r.find(key);
    return it == r.end() ? -1 : std::stol(it->second);
}

// A copy of the host folder (Settings.ini would be written beside Vistrel.so), with the
// recording plug-in alone in Plugins/ and a channel file of generated streams.
class HostProgram : public testing::Test {
protected:
    void SetUp() override {
        dir = fixture::tempDir("app");
        // The host folder is also the build's folder for host/: its files and Plugins/ only.
        for (const auto& e : fs::directory_iterator(HOST_DIR)) {
            std::string name = e.path().filename().string();
            // Settings.ini stays behind so that no earlier run's settings come along.
            if (e.is_regular_file() && name != "Settings.ini" && name.find("cmake") == std::string::npos) {
                fs::copy_file(e.path(), dir + "/" + name);
            }
        }
        fs::copy(std::string(HOST_DIR) + "/Plugins", dir + "/Plugins", fs::copy_options::recursive);
        for (const auto& e : fs::directory_iterator(dir + "/Plugins")) {
            // Clears out the built plug-ins before the recording one is copied in, which leaves
            // that as the only one to load.
            if (e.path().extension() == ".so") fs::remove(e.path());  // whatever plug-ins the build made
        }
        fs::copy_file(TEST_PLUGIN_PATH, dir + "/Plugins/TestPlugin.so");
        fs::create_directories(dir + "/Channels");
        // 40 packs at 10 ms make a loop of 0.4 seconds, so a run of two seconds passes the loop
        // point several times.
        fixture::writeFile(dir + "/Channels/one.mpg", fixture::stream(40, 0, 900));  // 100 packs/s
        fixture::writeFile(dir + "/Channels/two.mpg", fixture::stream(10, 50000, 1800));
        // Channel 3 names a stream that is not created, which gives the tests a channel that is
        // listed but cannot play.
        fixture::writeText(dir + "/Channels/channels.ini",
                           "[Channel 1]\nName=First One\nStream=one.mpg\nVideo=1\nAudio=1\n"
                           "[Channel 2]\nName=Second\nStream=two.mpg\nVideo=1\nAudio=1\n"
                           "[Channel 3]\nName=Gone\nStream=missing.mpg\nVideo=1\n");
        report = dir + "/report.txt";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::unique_ptr<Child> run(std::vector<std::string> args) {
        return std::make_unique<Child>(dir + "/vistrel-host", args, report);
    }
    std::string dir, report;
};

TEST_F(HostProgram, PlaysToThePluginInRealTimeOrFastUntilExitAfter) {
    auto realTime = run({"--exit-after", "2"});
    realTime->closeInput();  // end of input: it runs on all the same
    ASSERT_EQ(realTime->finish(), 0) << realTime->err;
    // Slightly under the two seconds asked for, as a margin for timing.
    EXPECT_GE(realTime->seconds, 1.8);
    const auto& out = realTime->out;
    EXPECT_NE(out.find("plug-in Test Plug-in 1.0: Recording plug-in for host tests, version 1.2"), std::string::npos)
        << out;
    EXPECT_NE(out.find("channel 1 'First One' playing"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;
    EXPECT_NE(realTime->err.find(dir + "/Channels/missing.mpg"), std::string::npos) << realTime->err;
    auto r = readReport(report);
    EXPECT_EQ(number(r, "init"), 1);
    EXPECT_EQ(number(r, "close"), 1);
    EXPECT_EQ(number(r, "offWindowThread"), 0);
    // No pack's clock may lie before the one ahead of it, even where the stream starts over.
    EXPECT_EQ(number(r, "scrBackSteps"), 0);
    EXPECT_GE(number(r, "channelData"), 1) << "told the channel data at start";
    EXPECT_EQ(number(r, "closesWindows"), 1);
    EXPECT_EQ(r["lastChannelName"], "First One");
    EXPECT_EQ(r["coreVersion"], "05010000");
    long realTimePacks = number(r, "packs");
    // Two seconds at 100 packs a second should give about 200; the bounds leave half of that
    // either way for a busy machine.
    EXPECT_GT(realTimePacks, 100) << "about 100 packs a second";
    EXPECT_LT(realTimePacks, 300);

    // Removed so that the figures below cannot be those of the first run.
    fs::remove(report);
    auto fast = run({"--exit-after", "2", "--fast", "--core-version", "4"});
    fast->closeInput();
    ASSERT_EQ(fast->finish(), 0) << fast->err;
    auto f = readReport(report);
    // The run lasts the same two seconds, so only faster delivery can give this many: after 200
    // packs in real time, more than 1000.
    EXPECT_GT(number(f, "packs"), 5 * realTimePacks);
    EXPECT_EQ(number(f, "scrBackSteps"), 0) << "the loops keep the clock running on";
    EXPECT_EQ(f["coreVersion"], "04000000");
}

TEST_F(HostProgram, ConsoleCommands) {
    // The 30 seconds are only a backstop; quit is meant to end the run long before.
    auto host = run({"--exit-after", "30", "--tuning-pause", "50"});
    // Commands are sent once the host reports that it is running, and each answer is awaited
    // before the next write, so the order of the output is settled.
    ASSERT_TRUE(host->waitForOutput("running")) << host->out << host->err;
    host->write("channels\n");
    ASSERT_TRUE(host->waitForOutput("  3  Gone  (cannot play")) << host->out;
    EXPECT_NE(host->out.find("* 1  First One"), std::string::npos) << host->out;
    host->write("channel 2\n");
    ASSERT_TRUE(host->waitForOutput("channel 2 'Second' playing")) << host->out;
    host->write("channel 99\n");
    ASSERT_TRUE(host->waitForOutput("no channel 99")) << host->out;
    host->write("channel 3\n");
    ASSERT_TRUE(host->waitForOutput("channel 3 'Gone': nothing to play")) << host->out;
    // Two commands in one write: the host has to split its input by lines and not by reads.
    host->write("settings\nnosignal on\n");
    ASSERT_TRUE(host->waitForOutput("signal off")) << host->out;
    host->write("bogus\n");
    ASSERT_TRUE(host->waitForOutput("unknown command 'bogus'")) << host->out;
    host->write("quit\n");
    ASSERT_EQ(host->finish(), 0) << host->err;
    // Below the 30 seconds of the timer, so it was quit that ended the host.
    EXPECT_LT(host->seconds, 20);
    auto r = readReport(report);
    EXPECT_EQ(number(r, "call"), 1);
    // The host starts on channel 1 and is then asked for 2, 99 and 3; that must come to exactly
    // two.
    EXPECT_EQ(number(r, "channelChangeBegins"), 2);
    EXPECT_EQ(number(r, "close"), 1);
    EXPECT_EQ(number(r, "offWindowThread"), 0);
    // A channel without a playable stream still becomes the current one, and the plug-in is told
    // its name.
    EXPECT_EQ(r["lastChannelName"], "Gone");
}

TEST_F(HostProgram, SignalsEndItCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        fs::remove(report);
        auto host = run({"--exit-after", "30", "--channel", "2"});
        ASSERT_TRUE(host->waitForOutput("running")) << host->out << host->err;
        // Checked without waiting, so the channel's line has to be printed before the host says
        // that it is running.
        EXPECT_NE(host->out.find("channel 2 'Second' playing"), std::string::npos) << host->out;
        kill(host->pid(), sig);
        // Five seconds is well short of the timer's 30, so a signal that was ignored would fail
        // here. An unhandled one would end the child by signal and give -1.
        ASSERT_EQ(host->finish(5s), 0) << host->err;
        // The plug-in must still be closed, once, on this way out.
        EXPECT_EQ(number(readReport(report), "close"), 1);
    }
}

TEST_F(HostProgram, RunsOnWithoutAPlugin) {
    // The folder stays and is merely empty of plug-ins, which is a notice on standard output and
    // not an error.
    fs::remove(dir + "/Plugins/TestPlugin.so");
    auto host = run({"--exit-after", "0.5"});
    ASSERT_EQ(host->finish(), 0) << host->err;
    EXPECT_NE(host->out.find("no plug-in in " + dir + "/Plugins"), std::string::npos) << host->out;
}

TEST_F(HostProgram, RefusesBadArgumentsAndAMissingChannelFile) {
    auto bogus = run({"--bogus"});
    // Status 2 stands for a command line the host cannot use, whether the option or its value is
    // wrong; 1, further down, is for a channel file that cannot be loaded.
    EXPECT_EQ(bogus->finish(), 2);
    EXPECT_NE(bogus->err.find("unknown option '--bogus'"), std::string::npos) << bogus->err;
    EXPECT_NE(bogus->err.find("usage:"), std::string::npos);
    auto value = run({"--exit-after", "soon"});
    EXPECT_EQ(value->finish(), 2);
    auto missing = run({"--channels", dir + "/none.ini", "--exit-after", "5"});
    EXPECT_EQ(missing->finish(), 1);
    EXPECT_NE(missing->err.find(dir + "/none.ini"), std::string::npos) << missing->err;
}

}  // namespace
