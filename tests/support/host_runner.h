// Runs the real receiver program with the real plug-ins in a private copy of the host
// folder, so each test has its own Settings.ini and ports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "free_port.h"

namespace testsupport {

// The build's host folder (build/host), from the ORBICAST_HOST_DIR compile definition.
std::string builtHostDir();

class HostRunner {
public:
    // Copies the built host folder into a new temporary directory.
    HostRunner();
    ~HostRunner();
    HostRunner(const HostRunner&) = delete;
    HostRunner& operator=(const HostRunner&) = delete;

    const std::string& dir() const { return dir_; }
    // Writes the plug-in's settings section (key -> value) into Settings.ini.
    void writeSettings(const std::map<std::string, std::string>& keys);
    // Removes every plug-in but the named ones (file names in Plugins/).
    void keepOnlyPlugins(const std::vector<std::string>& names);

    // Starts vistrel-host with these extra arguments; its output goes to dir()/host.log.
    void start(const std::vector<std::string>& args = {});
    // Writes one console command line to the running program.
    void command(const std::string& line);
    // Waits until a TCP port on 127.0.0.1 accepts connections.
    bool waitForTcpPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until the log holds the text.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string log() const;
    // Sends "quit" and waits for the exit (then SIGTERM, then SIGKILL); returns the exit
    // status, or -1 when it had to be killed.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool running() const;
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int stdinFd_ = -1;
};

// Runs a shell command with a time limit; returns its exit status and fills output with
// standard output and error.
int runCommand(const std::string& command, std::string* output, int timeoutSeconds = 60);

}  // namespace testsupport
