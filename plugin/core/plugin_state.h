// The plug-in's one process-wide record. Every component reads and writes its fields by
// these names; it lives from library load to unload.
#pragma once

#include <atomic>
#include <cstdint>

#include "broadcast/broadcast_state.h"
#include "win32/windows.h"
#include "win32/winsock.h"

#include "core/host_interface.h"
#include "core/intake.h"
#include "core/stream_fanout.h"

// Room reserved for the host's channel data: 128 records.
constexpr size_t kChannelBlockBytes = 69208;
constexpr uint32_t kMaxHttpClients = 10;
constexpr uint32_t kMaxXnsClients = 5;
constexpr uint32_t kSettingsPathChars = 512;

// Channel-list subplugin entry points; arguments and results are 32-bit.
struct ChannelList;
typedef uint32_t (*IsConnectedFn)();
typedef uint32_t (*GetFavListFn)(ChannelList* list, uint32_t zero);
typedef uint32_t (*GetChListFn)(uint32_t favId, ChannelList* list, uint32_t p, uint32_t sort, uint32_t offset);
typedef uint32_t (*SubpluginFn)();

struct PluginState {
    // Settings, loaded at start-up and saved by the dialog's OK.
    std::atomic<int32_t> protocol{0};    // 0 plain UDP, 1 RTP
    std::atomic<int32_t> streamType{0};  // 0 elementary streams, 1 transport stream
    uint8_t ttl = 1;
    uint32_t audioPid = orbicast::kDefaultAudioPid;
    uint32_t videoPid = orbicast::kDefaultVideoPid;
    uint32_t pmtPid = orbicast::kDefaultPmtPid;
    std::atomic<int32_t> audioOnly{0};
    char udpAddress[17] = "127.0.0.1";
    char udpPort[6] = "5000";
    char bindAddress[17] = "127.0.0.1";
    // Run flags of the servers, read by their threads while the window thread sets them.
    std::atomic<int32_t> xnsEnabled{0};
    std::atomic<int32_t> httpEnabled{1};
    int32_t alwaysBroadcast = 1;
    uint32_t xnsPort = 1400, httpPort = 8000;
    char settingsPath[kSettingsPathChars] = "";

    // Host binding.
    HWND hostWindow = nullptr;
    HMODULE ownModule = nullptr;
    // Read by the delivery thread for the meter.
    std::atomic<HWND> dialogWindow{nullptr};
    bool hostCoreV5 = false;
    uintptr_t eventFilter = 0;
    uintptr_t packFilter = 0;
    std::atomic<bool> packFilterRegistered{false};  // changes under consumerLock

    // Stream intake and fan-out. The counters change only under consumerLock; the two the
    // delivery thread reads without it are atomic.
    std::atomic<uint32_t> consumerCount{0};
    std::atomic<uint32_t> broadcastActive{0};
    std::atomic<uint32_t> httpClientCount{0};
    std::atomic<uint32_t> xnsClientCount{0};
    CRITICAL_SECTION consumerLock;
    std::atomic<uint32_t> muxRateKbps{0};
    // Kept by the delivery thread, cleared by the channel events and the intake start.
    std::atomic<uint64_t> meterLastScr{0};

    // The hand-over to the stream consumers.
    StreamFanout fanout;
    IntakeListener intakeListener;

    // Channel state, single words written on the window thread and read elsewhere without
    // a lock. pcrPid, programNumber, psiVersion, currentNext and rtpMarker belong to the
    // senders' memories below.
    alignas(8) uint8_t channelBlock[kChannelBlockBytes] = {};
    // Held while the channel block is refreshed or rewritten, so readers never see a
    // half-written block.
    CRITICAL_SECTION channelLock;
    std::atomic<uint8_t> streamMix{0x60};
    std::atomic<uint8_t> audioStreamType{0};

    // Broadcast output.
    BroadcastState broadcast;

    // Network servers.
    int32_t rtspPlayCount = 0;
    // Accept and connection threads still running; the plug-in closes only at zero.
    std::atomic<LONG> serverThreads{0};  // changes under serverThreadLock
    CRITICAL_SECTION serverThreadLock;
    HANDLE serverThreadsIdle = nullptr;
    std::atomic<SOCKET> httpListenSocket = 0;
    HANDLE httpAcceptThread = nullptr;
    SOCKET xnsListenSocket = 0;
    HANDLE xnsAcceptThread = nullptr;

    // Channel catalogue.
    int32_t subpluginLoaded = 0;
    HMODULE subpluginModule = nullptr;
    IsConnectedFn IsConnected = nullptr;
    GetFavListFn GetFavList = nullptr;
    GetChListFn GetChList = nullptr;
    SubpluginFn GetChInfo = nullptr;
    SubpluginFn FillTpInfo = nullptr;
};

extern PluginState pluginState;
