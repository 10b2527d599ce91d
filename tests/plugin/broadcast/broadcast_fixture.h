// A recording sink and the senders' state and settings for the broadcast's byte-exact tests:
// the senders run on a state of their own, and their pieces go through the real datagram
// assembler into a record instead of the network.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "broadcast/datagram_assembler.h"
#include "broadcast/remux.h"
#include "broadcast/sender_core.h"
#include "core/orbicast_constants.h"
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

class RecordingSink : public DatagramSink, public DatagramOutput {
public:
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo& info) override {
        assemblePiece(bytes, length, info, {buffer, fill, payloadSize}, active, *this);
    }
    uint8_t* room(uint32_t length, const PieceInfo& info) override {
        return inPlace ? pieceRoom(length, info, {buffer, fill, payloadSize}, active, *this) : nullptr;
    }
    void commit(uint32_t length, const PieceInfo& info) override {
        commitPiece(length, info, {buffer, fill, payloadSize}, active, *this);
    }
    void advance(bool video, uint32_t increment) override {
        (video ? videoClock : audioClock) += increment;
        steps.push_back({video, increment});
    }
    void send(std::span<const uint8_t> datagram, const PieceInfo& info) override {
        Datagram d;
        d.video = info.video;
        d.bytes.assign(datagram.begin(), datagram.end());
        d.marker = info.marker;
        d.payloadType = info.payloadType;
        d.timestamp = info.video ? videoClock : audioClock;
        datagrams.push_back(std::move(d));
    }
    // Sends what is waiting, as an empty flushing piece does.
    void flushWaiting() { write(nullptr, 0, {0, true, false, 33, 0}); }

    uint8_t buffer[kPayloadCap] = {};
    int32_t fill = 0;
    uint32_t payloadSize = kPayloadCap;
    bool active = true;
    bool inPlace = true;  // offers room in the datagram, as the plug-in's own sink does
    std::vector<Datagram> datagrams;
    std::vector<Step> steps;
    uint32_t audioClock = 0;
    uint32_t videoClock = 0;
};

// FNV-1a over everything a sink saw: a change to any byte, step or datagram boundary shows.
struct Digest {
    uint64_t value = 0xCBF29CE484222325ull;
    void add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value = (value ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    }
    void add(const RecordingSink& sink) {
        for (const Datagram& d : sink.datagrams) {
            add(d.bytes.size(), 4);
            for (uint8_t b : d.bytes) add(b, 1);
            add(d.timestamp, 4);
            add(d.video << 16 | d.marker << 8 | d.payloadType, 3);
        }
        for (const Step& st : sink.steps) add(st.increment, 4);
        add(sink.steps.size(), 8);
    }
};

// A channel with video and audio on the default PIDs, as a started broadcast sees it.
class BroadcastTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildCrcTable(crcTable);
        settings.payloadSize = kPayloadCap;
        settings.streamMix = orbicast::kMixVideoAndAudio;
        settings.audioStreamType = 3;
        settings.crcTable = crcTable;
        state.pcrPid = settings.videoPid;
    }

    uint32_t crcTable[256] = {};
    SenderState state{};
    SenderSettings settings{};
    RecordingSink sink;
};

}  // namespace bctest
