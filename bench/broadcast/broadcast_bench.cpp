// The broadcast, measured by what arrives: the receiver program in fast mode on one core
// sends its datagrams over loopback to counters on another core, in each wire mode; a plain
// sendto loop and a segmentation-offload loop, measured the same way in the same run, are
// the references. Then the senders alone on one core into a sink that counts (the real
// datagram assembler, nothing sent) against ffmpeg remultiplexing the same sample looped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "broadcast/datagram_assembler.h"
#include "broadcast/elementary_sender.h"
#include "broadcast/remux.h"
#include "core/intake.h"
#include "core/orbicast_constants.h"
#include "cores.h"
#include "datagram_counter.h"
#include "host_path.h"
#include "host_runner.h"
#include "pack_builder.h"
#include "reference_senders.h"
#include "result_row.h"

namespace {

using Clock = std::chrono::steady_clock;

// One name serves twice: samplePath() turns it into the file read here and by ffmpeg, and
// hostBroadcast writes it as the channel's stream.
constexpr const char* kSampleName = "test-card-one.mpg";
constexpr double kHostSeconds = 3.0;
constexpr double kReferenceSeconds = 2.0;
constexpr double kInProcessSeconds = 1.0;
// Two rounds give every figure a second chance, so one disturbed measurement does not settle a
// row.
constexpr int kRounds = 2;
// Counts passes in all, the first included: ffmpegRemuxSeconds asks ffmpeg for one repeat fewer,
// and psLooped multiplies the sample's size by this same number.
constexpr int kFfmpegLoops = 20;
constexpr double kMegabyte = 1e6;
// The targets.
constexpr double kTsShareOfPlain = 0.80;
// An absolute floor next to the ratio: with batching the receiver has to beat the plain loop and
// also reach this rate.
constexpr double kBatchedGigabits = 4.5;
constexpr double kEsShareOfTs = 0.80;
// Compared with the best ffmpeg rate of the run, so an ffmpeg at 400 MB/s asks for 2000 MB/s from
// the remultiplexer.
constexpr double kRemuxOverFfmpeg = 5.0;

// The plug-in's own values, as the settings file takes them.
constexpr int kRaw = orbicast::kProtocolUdp;
constexpr int kRtp = orbicast::kProtocolRtp;
constexpr int kTransport = orbicast::kStreamTransport;
constexpr int kElementary = orbicast::kStreamElementary;

// The real datagram assembler, counting the datagrams instead of sending them.
class CountingSink : public DatagramSink, public DatagramOutput {
public:
    // The sink plays both roles: the senders write pieces into it, and it passes itself to the
    // assembler as the output, so finished datagrams come back through send().
    void write(const uint8_t* piece, uint32_t length, const PieceInfo& info) override {
        assemblePiece(piece, length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    // This and commit() are the pair for a sender that writes straight into the datagram: room()
    // hands out the place, commit() reports the length put there.
    uint8_t* room(uint32_t length, const PieceInfo& info) override {
        return pieceRoom(length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    void commit(uint32_t length, const PieceInfo& info) override {
        commitPiece(length, info, {buffer, fill, kPayloadCap}, true, *this);
    }
    // Left empty because nothing is paced or sent here; the senders run as fast as the core lets
    // them.
    void advance(bool, uint32_t) override {}
    // Only the size is taken, so the bytes need not outlive the call. The size is payload without
    // UDP or IP headers, the same measure the receiving counters use, which lets psRate() divide
    // one by the other.
    void send(std::span<const uint8_t> datagram, const PieceInfo&) override {
        ++datagrams;
        bytes += datagram.size();
    }
    // Buffer and fill belong to the sink rather than to a call, and all three entry points above
    // use the same pair. A new sink therefore starts with an empty datagram.
    uint8_t buffer[kPayloadCap] = {};
    int32_t fill = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

// A pack is kept as an offset into the sample, and its SCR is read once at loading, so the timed
// loop does no searching or parsing of its own.
struct Pack {
    size_t offset;
    size_t length;
    uint64_t scr;
};

// Filled once by loadSample() and only read afterwards; the offsets in samplePacks hold only as
// long as these bytes stay as they are.
std::vector<uint8_t> sample;
std::vector<Pack> samplePacks;
// Has to be filled by buildCrcTable() before the first inProcess() call, since settingsFor() gives
// it to the senders.
uint32_t crcTable[256];

std::string samplePath() { return testsupport::builtHostDir() + "/Channels/" + kSampleName; }

// A file that cannot be opened reads as an empty sample. Success is judged by the packs found, so
// main() has at least one pack to loop over and psBytes cannot stay zero.
bool loadSample() {
    std::ifstream in(samplePath(), std::ios::binary);
    sample.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    for (auto [offset, length] : packs::splitProgramStream(sample))
        samplePacks.push_back({offset, length, packScr(sample.data() + offset)});
    return !samplePacks.empty();
}

// Everything but the protocol is the same for all modes, so differences between the sender rows
// come from the wire mode. The payload size equals the capacity of CountingSink's buffer.
SenderSettings settingsFor(int protocol) {
    SenderSettings settings;
    settings.protocol = protocol;
    settings.payloadSize = kPayloadCap;
    settings.streamMix = orbicast::kMixVideoAndAudio;
    settings.audioStreamType = 3;
    settings.hostCoreV5 = true;
    settings.crcTable = crcTable;
    return settings;
}

// Zero stands for no figure: the first measured round beats it, and psRate() checks for it before
// dividing.
struct InProcess {
    double psMegabytesPerSecond = 0;
    double datagramBytesPerPsByte = 0;
};

// The sender of the stream type over the sample, pass after pass, for about the seconds.
InProcess inProcess(int protocol, int streamType) {
    const SenderSettings settings = settingsFor(protocol);
    // Fresh for each measurement but kept across the passes, so the sender runs on over the seam
    // where the sample starts again and the SCR values jump back.
    SenderState memories{};
    memories.pcrPid = settings.videoPid;
    CountingSink sink;
    uint64_t psBytes = 0;
    const auto start = Clock::now();
    double seconds = 0;
    // The clock is read only after a whole pass, which keeps it out of the per-pack work. A run
    // thus overshoots: with passes of 0.3 s it stops after the fourth, and the rates divide by the
    // 1.2 s really taken.
    while (seconds < kInProcessSeconds) {
        for (const Pack& p : samplePacks) {
            const uint8_t* pack = sample.data() + p.offset;
            const auto length = static_cast<uint32_t>(p.length);
            if (streamType == kTransport)
                remuxPack(pack, length, p.scr, memories, settings, sink);
            else
                sendElementaryPack(pack, length, p.scr, memories, settings, sink);
            psBytes += p.length;
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    // For 300 MB of packs in 1.2 s whose datagrams add up to 309 MB, this gives 250 MB/s and 1.03
    // datagram bytes per byte.
    return {static_cast<double>(psBytes) / kMegabyte / seconds,
            static_cast<double>(sink.bytes) / static_cast<double>(psBytes)};
}

// One wire mode with its best results. The two figures are kept independently, so they may come
// from different rounds.
struct Mode {
    const char* name;
    int protocol;
    int streamType;
    bool offload;
    InProcess alone;            // the best round
    bcbench::HostFigures host;  // the best round
};

// What arrived at the counter, not what the loop handed to the kernel.
struct Reference {
    double gigabits = 0;
    double datagramsPerSecond = 0;
};

// A reference send loop on the sender's core into a counter of its own.
Reference reference(bool segmented, const benchcores::Layout& cores, bool* available) {
    // Port 0 lets the system choose a free one. The counter is bound and its thread started before
    // the loop sends its first datagram.
    benchudp::DatagramCounter counter(0, cores.counter);
    // Leaves *available untouched and returns zeros, which lose against any earlier round.
    if (!counter.ok()) return {};
    // The drop count belongs to the whole system and keeps growing, so only the difference across
    // the loop is of use.
    const uint64_t dropsBefore = benchudp::receiveBufferDrops();
    const auto start = Clock::now();
    *available = segmented ? bcbench::segmentedSendLoop(counter.port(), cores.one, kReferenceSeconds)
                           : bcbench::plainSendLoop(counter.port(), cores.one, kReferenceSeconds);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read as soon as the loop ends, so datagrams still waiting in the socket at that moment are
    // not in the figure.
    const benchudp::Count c = counter.now();
    std::printf("  %-34s %10llu datagrams, %6.2f Gbit/s, %llu dropped at the receiver\n",
                segmented ? "reference, UDP_SEGMENT loop" : "reference, plain sendto loop",
                static_cast<unsigned long long>(c.datagrams), static_cast<double>(c.bytes) * 8 / 1e9 / seconds,
                static_cast<unsigned long long>(benchudp::receiveBufferDrops() - dropsBefore));
    // A million datagrams of 1316 bytes in 2 s make 5.26 Gbit/s and 500000 datagrams per second.
    return {static_cast<double>(c.bytes) * 8 / 1e9 / seconds, static_cast<double>(c.datagrams) / seconds};
}

// Gives 0 for a round that received nothing, so a failed round can still be printed.
double meanDatagram(const bcbench::HostFigures& f) {
    return f.datagrams ? static_cast<double>(f.bytes) / static_cast<double>(f.datagrams) : 0;
}

}  // namespace

int main() {
    // Without packs the in-process loop would have nothing to time, so the program ends before any
    // measurement.
    if (!loadSample()) {
        std::fprintf(stderr, "broadcast_bench: no sample stream %s (build the host folder with ffmpeg present)\n",
                     samplePath().c_str());
        return 1;
    }
    buildCrcTable(crcTable);
    const benchcores::Layout layout = benchcores::layout();
    std::printf("sample %s: %zu packs, %.1f MB; sender on core %s, counters on core %s\n", kSampleName,
                samplePacks.size(), static_cast<double>(sample.size()) / kMegabyte,
                benchcores::list(layout.one).c_str(), benchcores::list(layout.counter).c_str());

    // The order matters: the result rows below pick modes by index, 0 and 2 for raw UDP, 1 and 3
    // for RTP, 4 and 5 for raw UDP without offload. A new mode belongs at the end.
    std::vector<Mode> modes = {{"TS raw UDP", kRaw, kTransport, true, {}, {}},
                               {"TS over RTP", kRtp, kTransport, true, {}, {}},
                               {"ES raw UDP", kRaw, kElementary, true, {}, {}},
                               {"ES over RTP", kRtp, kElementary, true, {}, {}},
                               {"TS raw UDP, no offload", kRaw, kTransport, false, {}, {}},
                               {"ES raw UDP, no offload", kRaw, kElementary, false, {}, {}}};
    double plain = 0, plainDatagrams = 0, segmented = 0, ffmpeg = 0;
    bool plainAvailable = false, segmentedAvailable = false;
    std::string ffmpegNote;
    const double psLooped = static_cast<double>(sample.size()) * kFfmpegLoops;
    // Interleaved rounds on the same machine; each figure keeps its best round.
    for (int round = 0; round < kRounds; ++round) {
        std::printf("round %d\n", round + 1);
        // The flag is written anew in each round, so the rows go by the last round that set it,
        // while the rate keeps the best.
        const Reference p = reference(false, layout, &plainAvailable);
        // The datagram rate is taken along with the bit rate, so both describe the same round.
        if (p.gigabits > plain) plain = p.gigabits, plainDatagrams = p.datagramsPerSecond;
        segmented = std::max(segmented, reference(true, layout, &segmentedAvailable).gigabits);
        for (Mode& m : modes) {
            // Each call starts a receiver and counters of its own, so nothing carries over from
            // one mode to the next.
            const bcbench::HostFigures f = bcbench::hostBroadcast(kSampleName, m.protocol, m.streamType, m.offload,
                                                                  layout.one, layout.counter, kHostSeconds);
            std::printf(
                "  receiver --fast, %-17s %10llu datagrams (%.0f B on average), %6.2f Gbit/s, host CPU %.2f s "
                "in %.2f s, %llu dropped at the receiver %s\n",
                m.name, static_cast<unsigned long long>(f.datagrams), meanDatagram(f), f.gigabits(), f.hostCpu,
                f.seconds, static_cast<unsigned long long>(f.drops), f.note.c_str());
            // The whole record is replaced, note included. A failed round never pushes out a good
            // one.
            if (f.ok && f.gigabits() > m.host.gigabits()) m.host = f;
            // Keeps a reason for the table only while no round has succeeded; the latest failure
            // wins.
            if (!m.host.ok && !f.ok) m.host.note = f.note;
        }
        // Holds until the end of the round, over both the senders and ffmpeg. The former cores are
        // back before the next round starts its counters and receivers.
        benchcores::Pinned pinned(layout.one);
        for (Mode& m : modes) {
            if (!m.offload) continue;  // the senders alone send nothing
            const InProcess alone = inProcess(m.protocol, m.streamType);
            std::printf("  sender alone, %-20s %8.1f MB/s of program stream, %.3f datagram bytes a byte\n", m.name,
                        alone.psMegabytesPerSecond, alone.datagramBytesPerPsByte);
            if (alone.psMegabytesPerSecond > m.alone.psMegabytesPerSecond) m.alone = alone;
        }
        // ffmpeg on the same core, the whole run timed: the loops make its start-up small.
        const double seconds = bcbench::ffmpegRemuxSeconds(samplePath(), kFfmpegLoops, layout.one, &ffmpegNote);
        // A failed ffmpeg run reports 0 seconds; its rate becomes 0 and the maximum below ignores
        // it.
        const double rate = seconds > 0 ? psLooped / kMegabyte / seconds : 0;
        std::printf("  ffmpeg -stream_loop %d -c copy -f mpegts: %.1f MB in %.3f s, %.1f MB/s %s\n", kFfmpegLoops - 1,
                    psLooped / kMegabyte, seconds, rate, ffmpegNote.c_str());
        ffmpeg = std::max(ffmpeg, rate);
    }

    using benchrow::number;
    const std::string plainText = number(plain, 2, "Gbit/s");
    benchrow::print("UDP reference: plain sendto, 1316 B, 1 core", plainText);
    benchrow::print("UDP reference: UDP_SEGMENT, 1316 B, 1 core",
                    segmentedAvailable ? number(segmented, 2, "Gbit/s") : "not available here", plainText,
                    segmentedAvailable && plain > 0 ? number(segmented / plain, 2) : "");
    // References into the vector, good because modes does not grow or shrink from here on.
    const Mode& ts = modes[0];
    const Mode& es = modes[2];
    Mode& tsPlain = modes[4];
    Mode& esPlain = modes[5];
    // The modes without offload were skipped in the in-process loop, yet psRate() needs their
    // datagram bytes per byte, so they borrow the figures of the offload twins.
    tsPlain.alone = ts.alone;  // the same senders
    esPlain.alone = es.alone;
    // Puts the reason for a failure in the place of the figure, so the row still appears.
    auto hostText = [](const Mode& m) {
        return m.host.ok ? number(m.host.gigabits(), 2, "Gbit/s") : "failed: " + m.host.note;
    };
    // Without a plain reference the ratio is 0, which misses the target instead of dividing by
    // zero.
    const double plainRatio = plain > 0 ? tsPlain.host.gigabits() / plain : 0;
    benchrow::print("TS broadcast raw UDP, no offload, host on 1 core", hostText(tsPlain), plainText,
                    number(plainRatio, 2), ">= 0.80 x plain sendto",
                    benchrow::verdict(tsPlain.host.ok && plainRatio >= kTsShareOfPlain));
    const double tsRatio = plain > 0 ? ts.host.gigabits() / plain : 0;
    // Where the segmented loop did not work, the batching target is not judged and the row is left
    // out. With 4.0 Gbit/s plain and 6.0 from the receiver the ratio is 1.5 and both conditions
    // hold.
    if (segmentedAvailable)
        benchrow::print("TS broadcast raw UDP, batching available", hostText(ts), plainText, number(tsRatio, 2),
                        "> 1.00 x plain, >= 4.5 Gbit/s",
                        benchrow::verdict(ts.host.ok && tsRatio > 1.0 && ts.host.gigabits() >= kBatchedGigabits));
    // Shows the rate in datagrams as well as bits, with the mean size beside it, since modes with
    // smaller datagrams do more work for the same bits.
    const double tsDatagrams = ts.host.seconds > 0 ? static_cast<double>(ts.host.datagrams) / ts.host.seconds : 0;
    benchrow::print("TS broadcast raw UDP: datagrams per s",
                    number(tsDatagrams, 0) + " of " + number(meanDatagram(ts.host), 0, "B"),
                    number(plainDatagrams, 0) + " of 1316 B",
                    number(plainDatagrams > 0 ? tsDatagrams / plainDatagrams : 0, 2));
    benchrow::print("TS broadcast over RTP, host on 1 core", hostText(modes[1]), plainText,
                    number(plain > 0 ? modes[1].host.gigabits() / plain : 0, 2));
    // Per byte of program stream: what arrived, over what the sender makes of a byte.
    auto psRate = [](const Mode& m) {
        // Turns received bytes back into program stream, because the stream types spend different
        // amounts on headers and their bit rates do not compare. With 600 MB in 3 s and 1.25
        // datagram bytes per byte, 200 MB/s on the wire means 160 MB/s of program stream. Needs a
        // round that succeeded, as it divides by that round's seconds.
        return m.alone.datagramBytesPerPsByte > 0
                   ? static_cast<double>(m.host.bytes) / m.host.seconds / kMegabyte / m.alone.datagramBytesPerPsByte
                   : 0;
    };
    const double tsPs = ts.host.ok ? psRate(ts) : 0;
    const double esPs = es.host.ok ? psRate(es) : 0;
    // The verdict asks for both rounds to be good: with two failures the comparison alone would be
    // 0 >= 0.80 x 0 and pass.
    benchrow::print("ES broadcast raw UDP, program stream per s", es.host.ok ? number(esPs, 1, "MB/s") : hostText(es),
                    number(tsPs, 1, "MB/s (TS)"), number(tsPs > 0 ? esPs / tsPs : 0, 2), ">= 0.80 x TS",
                    benchrow::verdict(es.host.ok && ts.host.ok && esPs >= kEsShareOfTs * tsPs));
    // Compares ES with itself, so the ratio shows what offload brings; it has no target.
    benchrow::print("ES broadcast raw UDP, no offload, program stream per s",
                    esPlain.host.ok ? number(psRate(esPlain), 1, "MB/s") : hostText(esPlain),
                    number(esPs, 1, "MB/s (with offload)"), number(esPs > 0 ? psRate(esPlain) / esPs : 0, 2));
    // Offload batches TS's equal datagrams far better than ES's, which end at every PES: the
    // two senders side by side without it.
    const double tsPlainPs = tsPlain.host.ok ? psRate(tsPlain) : 0;
    const double esPlainPs = esPlain.host.ok ? psRate(esPlain) : 0;
    benchrow::print("ES broadcast raw UDP against TS, both without offload", number(esPlainPs, 1, "MB/s"),
                    number(tsPlainPs, 1, "MB/s (TS)"), number(tsPlainPs > 0 ? esPlainPs / tsPlainPs : 0, 2),
                    ">= 0.80 x TS",
                    benchrow::verdict(esPlain.host.ok && tsPlain.host.ok && esPlainPs >= kEsShareOfTs * tsPlainPs));
    benchrow::print("ES broadcast over RTP, host on 1 core", hostText(modes[3]), plainText,
                    number(plain > 0 ? modes[3].host.gigabits() / plain : 0, 2));
    uint64_t drops = 0;
    // Adds up the rounds kept in the table only; drops of the other rounds appear just in the
    // lines printed during the run.
    for (const Mode& m : modes) drops += m.host.drops;
    benchrow::print("broadcast: datagrams dropped by the counters", std::to_string(drops));
    const std::string ffmpegText = ffmpeg > 0 ? number(ffmpeg, 1, "MB/s (ffmpeg)") : "ffmpeg failed";
    // The check for ffmpeg > 0 is part of the verdict because any rate would reach five times
    // zero.
    benchrow::print("TS remultiplexer alone (counting sink), 1 core", number(ts.alone.psMegabytesPerSecond, 1, "MB/s"),
                    ffmpegText, number(ffmpeg > 0 ? ts.alone.psMegabytesPerSecond / ffmpeg : 0, 2), ">= 5 x ffmpeg",
                    benchrow::verdict(ffmpeg > 0 && ts.alone.psMegabytesPerSecond >= kRemuxOverFfmpeg * ffmpeg));
    // Starts at 1 as mode 0 has its row with a target just above, and passes over the borrowed
    // figures, which leaves modes 1 to 3.
    for (size_t i = 1; i < modes.size(); ++i)
        if (modes[i].offload)
            benchrow::print(std::string(modes[i].name) + " sender alone (counting sink)",
                            number(modes[i].alone.psMegabytesPerSecond, 1, "MB/s"), ffmpegText,
                            number(ffmpeg > 0 ? modes[i].alone.psMegabytesPerSecond / ffmpeg : 0, 2));
    // A missed target shows only in the table; the exit code is 1 just for the missing sample.
    return 0;
}
