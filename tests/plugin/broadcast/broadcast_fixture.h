// Recording sender and pack builders for the broadcast's byte-exact tests: the senders run
// on the plug-in's real state with a tap in place of the network.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "broadcast/broadcast_control.h"
#include "broadcast/remux.h"
#include "core/plugin_state.h"
#include "pack_builder.h"

namespace bctest {

struct Datagram {
    bool video = false;
    std::vector<uint8_t> bytes;
    uint8_t marker = 0;
    uint8_t payloadType = 0;
    // Sum of the session's timestamp steps when the datagram left.
    uint32_t timestamp = 0;
};

struct Step {
    bool video = false;
    uint32_t increment = 0;
};

class RecordingTap : public BroadcastTap {
public:
    void advanced(bool video, uint32_t increment) override {
        (video ? videoClock : audioClock) += increment;
        steps.push_back({video, increment});
    }
    void emitted(bool video, const uint8_t* bytes, uint32_t length) override {
        Datagram d;
        d.video = video;
        d.bytes.assign(bytes, bytes + length);
        d.marker = pluginState.rtpMarker;
        d.payloadType = pluginState.rtpPayloadType;
        d.timestamp = video ? videoClock : audioClock;
        datagrams.push_back(std::move(d));
    }

    std::vector<Datagram> datagrams;
    std::vector<Step> steps;
    uint32_t audioClock = 0;
    uint32_t videoClock = 0;
};

// The broadcast state as start-up and a start leave it, with the tap in place.
class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override {
        PluginState& s = pluginState;
        if (!s.payloadBuffer) s.payloadBuffer = static_cast<uint8_t*>(std::calloc(kPayloadCap, 1));
        if (!s.tsPacketBuffer) s.tsPacketBuffer = static_cast<uint8_t*>(std::calloc(kTsPacketBytes, 1));
        s.audioSession = nullptr;
        s.videoSession = nullptr;
        s.broadcastActive = 1;
        s.protocol = 0;
        s.streamType = 0;
        s.payloadSize = kPayloadCap;
        s.payloadFill = 0;
        s.rtpMarker = 0;
        s.rtpPayloadType = 33;
        s.lastAudioScr = s.lastVideoScr = s.lastPsiScr = 0;
        s.temporalReference = 0;
        s.pictureType = 0;
        s.vectorBits = 0;
        s.psiContinuity = s.audioContinuity = s.videoContinuity = 0;
        s.audioOnly = 0;
        s.hostCoreV5 = false;
        s.streamMix = 0x21;
        s.audioPid = 33;
        s.videoPid = 34;
        s.pmtPid = 32;
        s.pcrPid = 34;
        s.audioStreamType = 3;
        s.programNumber = 1;
        s.psiVersion = 1;
        s.currentNext = 1;
        buildCrcTable();
        setBroadcastTap(&tap);
    }
    void TearDown() override {
        setBroadcastTap(nullptr);
        pluginState.broadcastActive = 0;
    }

    RecordingTap tap;
};

// A 14-byte MPEG-2 pack header (SCR base, mux rate 25000 x 50 bytes/s) and its stuffing.
inline std::vector<uint8_t> packHeader(uint64_t scr, uint8_t stuffing = 0) {
    return packs::header(scr, 25000, stuffing);
}

// Appends a PES packet: flags 0x81, a PTS flag when header data is present, header data of
// the given length (0x21 bytes), then the payload.
inline void appendPes(std::vector<uint8_t>& p, uint8_t id, const std::vector<uint8_t>& payload,
                      uint8_t headerData = 5) {
    const uint32_t length = 3 + headerData + static_cast<uint32_t>(payload.size());
    p.insert(p.end(), {0, 0, 1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x81,
                       static_cast<uint8_t>(headerData ? 0x80 : 0x00), headerData});
    p.insert(p.end(), headerData, 0x21);
    p.insert(p.end(), payload.begin(), payload.end());
}

// Appends a packet that is not a PES (system header, padding, ...).
inline void appendPacket(std::vector<uint8_t>& p, uint8_t id, uint32_t bodyBytes) {
    p.insert(p.end(), {0, 0, 1, id, static_cast<uint8_t>(bodyBytes >> 8), static_cast<uint8_t>(bodyBytes)});
    p.insert(p.end(), bodyBytes, 0xFF);
}

inline std::vector<uint8_t> pack(uint64_t scr, uint8_t id, const std::vector<uint8_t>& payload, uint8_t headerData = 5,
                                 uint8_t stuffing = 0) {
    std::vector<uint8_t> p = packHeader(scr, stuffing);
    appendPes(p, id, payload, headerData);
    return p;
}

// Payload bytes that hold no 00 00 01 anywhere.
inline std::vector<uint8_t> plainPayload(size_t size, uint8_t first = 0x11) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(0x10 + (i * 7) % 0xE0);
    if (size) v[0] = first;
    return v;
}

inline void putStartCode(std::vector<uint8_t>& v, size_t at, uint8_t code) {
    v[at] = 0;
    v[at + 1] = 0;
    v[at + 2] = 1;
    v[at + 3] = code;
}

inline uint16_t be16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] << 8 | v[at + 1]); }

}  // namespace bctest
