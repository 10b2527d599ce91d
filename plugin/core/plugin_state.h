// The plug-in's one process-wide record: each component's own record, reached by the
// component's name (pluginState.settings.udpPort, pluginState.intake.consumerCount); it
// lives from library load to unload.
#pragma once

#include "broadcast/broadcast_state.h"
#include "channels/subplugin.h"
#include "core/host_interface.h"
#include "core/intake.h"
#include "core/settings_store.h"
#include "core/stream_fanout.h"
#include "servers/server_state.h"

struct PluginState {
    Settings settings;
    HostBinding host;
    IntakeState intake;
    ChannelState channel;
    StreamFanout fanout;
    BroadcastState broadcast;
    ServerState servers;
    SubpluginState catalogue;
};

extern PluginState pluginState;
