// The host's values as C++ types: what the host core works with and what the driver API's
// C++ side (driver.h) gives its callers. Each module compiles its own copy; none of them
// crosses from one module to another.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The convention of the host interface's calls (the Windows API's on 32-bit Windows), for
// the code that must not include the platform.
#if defined(_WIN32)
#define VISTREL_STDCALL __stdcall
#else
#define VISTREL_STDCALL
#endif

namespace vistrel {

inline constexpr uint32_t kDefaultCoreVersion = 0x05010000;  // 5.1
inline constexpr std::chrono::milliseconds kDefaultTuningPause{300};
// How long the tuner waits for the window thread to run a channel event.
inline constexpr std::chrono::milliseconds kEventHandoffTimeout{1000};

// The kinds of callback DVBAddFilter takes.
inline constexpr uint32_t kPackFilterKind = 0x4000;   // callback(pack, length, 0) per pack
inline constexpr uint32_t kEventFilterKind = 0x4001;  // callback(0, event code, 0) per event

// Host events.
inline constexpr uint32_t kEventChannelChangeBegins = 0x80000100;
inline constexpr uint32_t kEventChannelData = 0x80000101;
inline constexpr uint32_t kEventHostClosesWindows = 0x80000001;

struct HostOptions {
    std::string channelFile;  // empty: no channels
    bool fast = false;        // deliver as fast as the callbacks return
    uint32_t coreVersion = kDefaultCoreVersion;
    bool noSignal = false;
    uint32_t startChannel = 0;  // 0: the file's StartChannel, else its first channel
    std::chrono::milliseconds tuningPause = kDefaultTuningPause;
    bool play = true;  // false: channels tune, but packs come from injectPack only
};

struct StartResult {
    bool ok = false;
    std::string error;                  // why the host did not start
    std::vector<std::string> warnings;  // channel-file lines and channels that cannot play
};

struct ChannelStatus {
    uint32_t id = 0;
    std::string name;
    bool current = false;
    bool playable = false;
    std::string error;
};

struct TuneReport {
    uint32_t id = 0;
    std::string name;
    bool playable = false;
    std::string error;  // why nothing is delivered on this channel
};

}  // namespace vistrel
