// The plug-ins of a host folder: loaded from Plugins/, identified by DVBPLGGetInfo and
// their version resource, started, called and closed on the window thread. Part of the
// driver's C++ side (vistrel_driver), compiled into the program that loads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dvb_api.h"
#include "win32/windows.h"

namespace vistrel {

inline constexpr std::size_t kPluginInfoBytes = 1024;  // room for a plug-in that writes too much
inline constexpr std::size_t kPluginNameOffset = 12;   // after three 32-bit words
inline constexpr std::size_t kMaxPlugins = 64;

struct LoadedPlugin {
    std::string path;
    std::string name;  // from its PluginInfo
    std::array<uint32_t, 3> infoWords{};
    std::string fileDescription;  // from its version resource; empty without one
    std::string fileVersion;
};

class PluginSet {
public:
    PluginSet() = default;
    ~PluginSet();  // closes and unloads whatever is still loaded
    PluginSet(const PluginSet&) = delete;
    PluginSet& operator=(const PluginSet&) = delete;

    // Loads every library (*.dll) directly in folder (not below it), in name order, and
    // calls its DVBPLGGetInfo. Returns how many were loaded; each one refused is named in problems.
    std::size_t loadFolder(const std::string& folder, std::vector<std::string>& problems);
    bool load(const std::string& path, std::string& error);

    // The calls below run on the window thread when there is a host window, else on the
    // calling thread.
    void initAll(HWND hostWindow);  // DVBPLGInit(0, hostWindow, 0)
    void callAll();                 // DVBPLGCall(0, 0)
    void closeAll();                // DVBPLGClose(0) of the started ones, then unload all

    const std::vector<LoadedPlugin>& plugins() const { return info_; }
    std::size_t size() const { return info_.size(); }

private:
    struct Entry {
        HMODULE module = nullptr;
        DVBPLGGetInfoFn getInfo = nullptr;
        DVBPLGInitFn init = nullptr;
        DVBPLGCallFn call = nullptr;
        DVBPLGCloseFn close = nullptr;
        bool started = false;
    };
    std::vector<Entry> entries_;
    std::vector<LoadedPlugin> info_;
};

}  // namespace vistrel
