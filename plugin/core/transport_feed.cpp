/*
 * Turns each pack into transport-stream packets, laid end to end in feed.out, which the next pack
 * overwrites. newTransportProgram only leaves a flag and a count; remuxForReaders compares the
 * count with the one it last saw and, on a change, resets the program state before remultiplexing.
 * SenderState carries over between packs, so they must come in order.
 */
#include "core/transport_feed.h"

#include <cstring>

#include "broadcast/remux.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"

namespace {

// Collects the packets in feed.out; the datagram framing of the broadcast means nothing here.
class PacketSink : public DatagramSink {
public:
    explicit PacketSink(uint8_t* out) : out_(out) {}
    void write(const uint8_t* bytes, uint32_t length, const PieceInfo&) override {
        if (!bytes || length > kTransportPackBytes - used_) return;
        std::memcpy(out_ + used_, bytes, length);
        used_ += length;
    }
    uint8_t* room(uint32_t length, const PieceInfo&) override {
        return length <= kTransportPackBytes - used_ ? out_ + used_ : nullptr;
    }
    // length must stay within what room() granted: used_ past the limit would wrap the unsigned
    // subtractions above.
    void commit(uint32_t length, const PieceInfo&) override { used_ += length; }
    uint32_t used() const { return used_; }

private:
    uint8_t* out_;
    uint32_t used_ = 0;
};

}  // namespace

void newTransportProgram(TransportFeed& feed, bool newTimeBase) {
    // A new run of the intake has no reader that had the time base before.
    feed.newTimeBase = newTimeBase;
    // Advanced after the flag is set, so whoever sees the new count finds its flag too.
    feed.programs.fetch_add(1);
}

SenderSettings readerTransportSettings() {
    const PluginState& s = pluginState;
    SenderSettings settings;
    settings.audioPid = s.settings.audioPid;
    settings.videoPid = s.settings.videoPid;
    settings.pmtPid = s.settings.pmtPid;
    settings.streamMix = s.channel.streamMix;
    settings.audioStreamType = s.channel.audioStreamType;
    settings.crcTable = s.broadcast.crcTable;
    return settings;
}

uint32_t remuxForReaders(TransportFeed& feed, const uint8_t* pack, uint32_t length, bool joiningPoint,
                         bool continues, const SenderSettings& settings) {
    SenderState& state = feed.state;
    bool psiNow = joiningPoint;
    const uint32_t programs = feed.programs.load();
    if (programs != feed.programSeen) {
        feed.programSeen = programs;
        advanceProgram(state);
        clearSenderClocks(state);
        // The exchange stands first so that the flag is used up even when continues is false, and
        // cannot mark a later programme.
        state.pcrDiscontinuity = feed.newTimeBase.exchange(false) && continues;
        psiNow = true;
    }
    state.pcrPid = settings.streamMix == orbicast::kMixAudioOnly ? settings.audioPid : settings.videoPid;
    PacketSink sink(feed.out);
    if (length >= mpeg::kPackHeaderBytes)
        remuxPack(pack, length, packScr(pack), state, settings, sink, psiNow);
    return sink.used();
}

bool beginsWithPat(const uint8_t* bytes, uint32_t length) {
    // A PAT has PID 0, spread over the low bits of byte 1 and byte 2: 47 40 00 passes, as 40 is
    // the payload-start flag.
    return length >= mpeg::kTsPacketBytes && bytes[0] == mpeg::kTsSyncByte &&
           (bytes[1] & mpeg::kTsPidHighMask) == 0 && bytes[2] == 0;
}
