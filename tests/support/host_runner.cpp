/*
 * Copies the built host folder into a temporary directory, runs the host program there as a child
 * process and drives it through a pipe on its standard input. The child's output goes to a log
 * file in that directory, which the log wait polls. start() sets the process id and the pipe's
 * write end, which command(), running() and stop() then use; stop() clears both. The destructor
 * stops a program that still runs before it removes the directory.
 */
#include "host_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

bool tcpAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::string builtHostDir() { return ORBICAST_HOST_DIR; }

HostRunner::HostRunner() {
    char pattern[] = "/tmp/orbicast-host-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array.
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // Stream files are large: link them rather than copy.
    for (const auto& e : fs::recursive_directory_iterator(builtHostDir())) {
        fs::path rel = fs::relative(e.path(), builtHostDir());
        fs::path to = fs::path(dir_) / rel;
        // The iterator gives a directory before its contents, so the target folder exists by the
        // time its files are copied or linked.
        if (e.is_directory()) {
            fs::create_directories(to);
        } else if (rel.filename() == "Settings.ini") {
            // Skipped at whatever depth it is found, so the copy has no settings until
            // writeSettings() creates them.
            continue;
        } else if (rel.begin()->string() == "Channels" && rel.extension() != ".ini") {
            // The .ini files under Channels are copied instead, because a write through a link
            // would change the build's own file.
            fs::create_symlink(e.path(), to);
        } else {
            fs::copy_file(e.path(), to);
        }
    }
}

HostRunner::~HostRunner() {
    if (running()) stop(std::chrono::seconds(5));
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do. Setting ORBICAST_KEEP_HOST to any value keeps the directory for inspection.
    std::error_code ec;
    if (!std::getenv("ORBICAST_KEEP_HOST")) fs::remove_all(dir_, ec);
}

void HostRunner::writeSettings(const std::map<std::string, std::string>& keys) {
    // Opening truncates the file, so each call replaces all earlier settings and must pass the
    // full set of keys.
    std::ofstream f(dir_ + "/Settings.ini", std::ios::binary);
    f << "[Host]\r\nLanguage=0\r\n\r\n[Orbicast]\r\n";
    for (const auto& [k, v] : keys) f << k << '=' << v << "\r\n";
}

void HostRunner::keepOnlyPlugins(const std::vector<std::string>& names) {
    for (const auto& e : fs::directory_iterator(dir_ + "/Plugins")) {
        if (!e.is_regular_file()) continue;
        bool keep = false;
        // Names are compared with the whole file name, extension included; an empty list removes
        // every regular file in the folder.
        for (const auto& n : names) keep = keep || e.path().filename() == n;
        if (!keep) fs::remove(e.path());
    }
}

void HostRunner::start(const std::vector<std::string>& args) {
    int in[2];
    if (::pipe(in) != 0) throw std::runtime_error("pipe failed");
    std::string program = dir_ + "/vistrel-host";
    std::string logPath = dir_ + "/host.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        // O_TRUNC clears the log at each start, so waitForLog() cannot match the output of an
        // earlier run.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(in[0]);
        ::close(in[1]);
        std::vector<char*> argv{program.data()};
        // execv takes pointers to writable characters, hence the copy. It must not change once
        // argv points into its strings.
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::chdir(dir_.c_str());
        ::execv(program.c_str(), argv.data());
        // Reached only when execv fails. _Exit skips the exit handlers and stream buffers
        // inherited from the test process; 127 is also the shell's status for a command not found.
        std::_Exit(127);
    }
    ::close(in[0]);
    stdinFd_ = in[1];
}

void HostRunner::command(const std::string& line) {
    std::string text = line + "\n";
    if (stdinFd_ >= 0) (void)!::write(stdinFd_, text.data(), text.size());
}

bool HostRunner::waitForTcpPort(int port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (tcpAccepts(port)) return true;
        // A program that has already exited will never open the port, so the wait ends early.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool HostRunner::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The whole log is read afresh each time, so text written before this call matches too.
        if (log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string HostRunner::log() const {
    std::ifstream f(dir_ + "/host.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool HostRunner::running() const {
    if (pid_ <= 0) return false;
    // An exited child that nobody has waited for still answers signal 0, so waitpid decides: 0
    // means it still runs, while its process id means it has ended and was reaped here.
    return ::kill(pid_, 0) == 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

int HostRunner::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    command("quit");
    // Polls for the exit without blocking. Gives the exit status, 128 plus the signal number
    // (SIGSEGV, 11, gives 139), -1 when waitpid fails, or -2 when the time ran out with the child
    // still there.
    auto waitFor = [&](std::chrono::milliseconds d) -> int {
        auto end = std::chrono::steady_clock::now() + d;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (r < 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    };
    int result = waitFor(limit);
    // Past the limit the result is -1 however the program then ends, even if it exits normally on
    // SIGTERM.
    if (result == -2) {
        ::kill(pid_, SIGTERM);
        result = waitFor(std::chrono::seconds(5));
        if (result == -2) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            result = -1;
        } else {
            result = -1;
        }
    }
    // The pipe stays open until the child is gone, so it sees no end of input before the quit
    // command.
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
    pid_ = -1;
    return result;
}

int runCommand(const std::string& command, std::string* output, int timeoutSeconds) {
    // timeout ends the command with SIGTERM and, if it is still there 5 seconds later, SIGKILL.
    // The redirection stands outside the quotes, so messages from timeout itself are captured as
    // well.
    std::string full = "timeout -k 5 " + std::to_string(timeoutSeconds) + " sh -c '" + command + "' 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
