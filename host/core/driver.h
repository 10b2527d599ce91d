// The driver API of the receiver stand-in: what vistrel-host and the tests use to run the
// host, its window thread and its plug-ins, and to look into and steer what the plug-ins
// see. Everything acts on the one host of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dvb_api.h"
#include "host.h"
#include "plugin_set.h"
#include "window_thread.h"

namespace vistrel {

// Loads the channel file and its streams and starts the tuner (a running host is
// restarted). A channel file that cannot be read fails the start; channels that cannot
// play are warnings, and the host runs on with the others.
VISTREL_API StartResult startHost(const HostOptions& options);
VISTREL_API void stopHost();  // not from inside a pack callback
VISTREL_API bool hostStarted();
VISTREL_API std::string hostChannelFile();  // absolute path, empty without one

// The window thread: the thread that makes the host window runs the message loop, and
// the event callbacks and plug-in calls run there.
VISTREL_API HWND createHostWindow();  // null when another thread holds the window
VISTREL_API void destroyHostWindow();
VISTREL_API HWND hostWindow();
VISTREL_API bool onWindowThread();
VISTREL_API int runMessageLoop();    // until quitMessageLoop; on the window thread
VISTREL_API void quitMessageLoop();  // from any thread
VISTREL_API bool runOnWindowThread(const std::function<void()>& fn);

// Channels.
VISTREL_API bool switchChannel(uint32_t id);  // as DVBSendFltMsg(0, 0x90000003, id)
VISTREL_API uint32_t currentChannel();
VISTREL_API std::vector<ChannelStatus> channelList();
VISTREL_API void setNoSignal(bool noSignal);  // no signal: DVBGetTunerInfo says so, no packs
VISTREL_API bool noSignal();
// Held, no pack is delivered: the host program holds delivery until its plug-ins have been
// told the channel, so every run hands them the same first packs.
VISTREL_API void holdDelivery(bool held);
// Told after every channel switch, on the delivery thread.
VISTREL_API void setTuneListener(std::function<void(const TuneReport&)> listener);

// What the plug-ins see.
// Hands a copy of the bytes to every pack callback on the calling thread; returns how
// many were called.
VISTREL_API std::size_t injectPack(const uint8_t* data, std::size_t length);
VISTREL_API bool postEvent(uint32_t code);  // returns at once
VISTREL_API bool sendEvent(uint32_t code, std::chrono::milliseconds timeout = kEventHandoffTimeout);
// Replaces what DVBParams hands out, until the next channel switch.
VISTREL_API void setChannelBlock(const ChannelBlockData& data);
VISTREL_API uint64_t packsDelivered();  // by the tuner, to at least one callback
VISTREL_API std::size_t packCallbackCount();
VISTREL_API bool packCallbackRegistered();
VISTREL_API std::size_t eventCallbackCount();

}  // namespace vistrel
