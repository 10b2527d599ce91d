// The transport stream of the HTTP readers: the broadcast's remultiplexer, run once per pack
// for all of them on the delivery thread while any of them reads, with memories of its own,
// so its continuity counters and tables run on whatever the broadcast does.
#pragma once

#include <atomic>
#include <cstdint>

#include "broadcast/mpeg_constants.h"
#include "broadcast/sender_core.h"

// The most one pack gives: the first PES of a pack is at most 65,541 bytes, which takes 358
// packets with the PCR's and the tail's, and a PAT and PMT go before it.
constexpr uint32_t kTransportPackBytes = 400 * mpeg::kTsPacketBytes;

struct TransportFeed {
    SenderState state;
    // Advanced by the intake's start and the channel data (any thread); the delivery thread
    // takes it as a new programme at its next pack.
    std::atomic<uint32_t> programs{0};
    std::atomic<bool> newTimeBase{false};
    uint32_t programSeen = 0;  // delivery thread only
    uint8_t out[kTransportPackBytes];
};

// A new programme from the next pack on: a new PAT/PMT version at once. With a new time base
// (another channel's clock) the first PCR after it carries the discontinuity indicator.
void newTransportProgram(TransportFeed& feed, bool newTimeBase);

// The settings the readers' transport stream is made with: the broadcast's PIDs and the
// current channel's streams, video always included.
SenderSettings readerTransportSettings();

// The pack's transport-stream packets into feed.out; their byte count. At a joining point a
// PAT and PMT come first, so a reader that starts there has the tables at once. `continues`:
// the pack before had its transport stream too, so a new time base is marked only for
// readers that had the old one.
uint32_t remuxForReaders(TransportFeed& feed, const uint8_t* pack, uint32_t length, bool joiningPoint,
                         bool continues, const SenderSettings& settings);

// Whether transport-stream bytes begin with a PAT packet.
bool beginsWithPat(const uint8_t* bytes, uint32_t length);
