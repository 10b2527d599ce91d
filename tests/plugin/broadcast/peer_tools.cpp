/*
 * Runs one child process per object and moves whole files in and out of memory. The constructor
 * forks and execs, wait() polls until the child is reaped, and interrupt(), which the destructor
 * also uses, signals it and then waits. Once wait() has reaped the child, done_ keeps later calls
 * from signalling a pid the system may have given to another process.
 */
#include "peer_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace bctest {

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(20);
}

Background::Background(const std::vector<std::string>& argv, const std::string& logPath) {
    if (argv.empty()) return;
    // Built before fork() so the child need not allocate; the pointers borrow from argv and end in
    // the null that execvp() needs.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        if (null >= 0) dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        // Only reached when execvp() fails. _exit() leaves the parent's copied buffers and exit
        // handlers alone.
        _exit(127);
    }
}

Background::~Background() {
    if (started() && !done_) interrupt();
}

bool Background::wait(std::chrono::milliseconds limit) {
    if (!started()) return false;
    if (done_) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            done_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kPollStep);
    }
}

void Background::interrupt(std::chrono::milliseconds grace) {
    if (!started() || done_) return;
    kill(pid_, SIGINT);
    if (wait(grace)) return;
    kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie.
    wait(grace);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return writeFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace bctest
