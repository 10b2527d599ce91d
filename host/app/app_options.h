// The command line of vistrel-host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_types.h"

namespace vistrel {

inline constexpr double kMaxExitAfterSeconds = 1e7;
inline constexpr uint32_t kMaxTuningPauseMs = 60000;
inline constexpr uint32_t kMaxMajorOnlyVersion = 0xFF;  // --core-version 4 means 4.0

struct AppOptions {
    HostOptions host;          // channelFile empty: Channels/channels.ini beside the program
    std::string pluginFolder;  // empty: Plugins/ beside the program
    std::optional<double> exitAfterSeconds;
    bool help = false;
    bool console = false;  // windows at the console even when a display is set
};

// Parses the arguments after the program name; nothing (and the reason in error) when
// they are wrong.
std::optional<AppOptions> parseAppOptions(const std::vector<std::string>& args, std::string& error);

// A number as given on the command line: decimal, or hexadecimal after 0x.
std::optional<uint32_t> parseUnsigned(const std::string& text);

extern const char* const kAppUsage;

}  // namespace vistrel
