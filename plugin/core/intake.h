// The intake of program-stream packs from the host, their hand-over to the stream
// consumers, the host's channel events, and the counting rule by which consumers start and
// stop the intake.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/host_interface.h"
#include "core/orbicast_constants.h"
#include "win32/windows.h"

enum class Consumer { http, xns, broadcast };

// The bandwidth figure is reported at most once per this much stream time.
constexpr uint64_t kMeterIntervalScr = 180000;  // 2 s of 90 kHz stream time

// Whoever shows what the intake and the broadcast do (the settings dialog) is told through
// these, each optional and set once at start-up. None is called under a lock of theirs.
struct IntakeListener {
    bool (*showing)() = nullptr;               // whether figures are wanted now
    void (*bandwidth)(uint32_t kbps) = nullptr;  // on the delivery thread: never waits long
    void (*reset)() = nullptr;                 // the figure is 0 again
    // The intake or the broadcast starts: settings still being edited are taken as they stand.
    void (*settingsWanted)() = nullptr;
    void (*windowsClosing)() = nullptr;        // the host closes its windows
};

constexpr uint32_t kMaxHttpClients = 10;
constexpr uint32_t kMaxXnsClients = 5;

// The intake's record. The counters change only under consumerLock; the delivery thread
// reads consumerCount and broadcastActive without it.
struct IntakeState {
    std::atomic<uint32_t> consumerCount{0};
    std::atomic<uint32_t> broadcastActive{0};
    std::atomic<uint32_t> httpClientCount{0};
    std::atomic<uint32_t> xnsClientCount{0};
    CRITICAL_SECTION consumerLock;
    uintptr_t packFilter = 0;
    std::atomic<bool> packFilterRegistered{false};  // changes under consumerLock
    std::atomic<uint32_t> muxRateKbps{0};
    // Kept by the delivery thread, cleared by the channel events and the intake start.
    std::atomic<uint64_t> meterLastScr{0};
    IntakeListener listener;
};

// The current channel as the host's events leave it: single words written on the window
// thread and read elsewhere without a lock. pcrPid, programNumber, psiVersion, currentNext
// and rtpMarker belong to the senders' memories of the broadcast.
struct ChannelState {
    alignas(8) uint8_t channelBlock[kChannelBlockBytes] = {};
    // Held while the channel block is refreshed or rewritten, so readers never see a
    // half-written block.
    CRITICAL_SECTION channelLock;
    std::atomic<uint8_t> streamMix{orbicast::kMixBeforeChannelData};
    std::atomic<uint8_t> audioStreamType{0};
};

uint32_t DVBAPI packCallback(uintptr_t pack, uint32_t length, uintptr_t reserved);
uint32_t DVBAPI eventCallback(uintptr_t reserved, uint32_t code, uintptr_t reserved2);

// The counting rule. A join fails, changing nothing, when its kind is at its limit; every
// successful join is matched by exactly one leave.
bool joinConsumer(Consumer kind);
void leaveConsumer(Consumer kind);

// Run under consumerLock only, by the counting rule; the dialog work that follows a start
// or stop is the caller's, once the lock is released.
void startIntake();
void stopIntake();

uint32_t audioBitrateKbps(const uint8_t* pack, uint32_t length);
// 33-bit system_clock_reference_base of a pack header of at least 10 bytes.
uint64_t packScr(const uint8_t* pack);
