// Programs run beside a test (capture, decoders) and the files they read and write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bctest {

// A program started in the background with its output in a log file. It is interrupted
// (then killed) when the object goes, so nothing outlives the test.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& logPath);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits for the exit; false when it did not come in time. exitCode() is -1 for a
    // program that a signal ended.
    bool wait(std::chrono::milliseconds limit);
    // SIGINT, then SIGKILL when it does not end within the grace time.
    void interrupt(std::chrono::milliseconds grace = std::chrono::seconds(5));
    int exitCode() const { return exitCode_; }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool done_ = false;
};

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& bytes);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace bctest
