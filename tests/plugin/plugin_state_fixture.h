// The plug-in's state as start-up leaves it, for tests that run parts of the plug-in
// without the rest of start-up: made once per process, and reset to the defaults each test
// relies on before it runs.
#pragma once

#include <cstring>
#include <mutex>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "core/stream_fanout.h"
#include "win32/winsock.h"

namespace plugintest {

inline void prepareState() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(0x0002, &data);
        openFanout(pluginState.fanout);
    });
    PluginState& s = pluginState;
    s.channel.streamMix = orbicast::kMixVideoAndAudio;
    s.settings.audioOnly = 0;
    s.host.dialogWindow = nullptr;
    s.catalogue.subpluginLoaded = 0;
    std::memset(s.channel.channelBlock, 0, kChannelBlockBytes);
}

}  // namespace plugintest
