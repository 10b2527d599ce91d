// The broadcast, measured by what arrives: the receiver program in fast mode on one core
// sends its datagrams over loopback to counters on another core, in each wire mode, and
// every datagram that arrives is checked against the sender's own output for the same packs.
// A plain sendto loop, a segmentation-offload loop and sendto of the elementary stream's
// datagram sizes, measured the same way in the same run, are the references. Then the TS
// remultiplexer reading the file and writing to /dev/null against ffmpeg doing the same, and
// the senders alone into a sink that counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "assembling_sink.h"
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
#include "stream_check.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSampleName = "test-card-one.mpg";
constexpr double kHostSeconds = 3.0;
constexpr double kReferenceSeconds = 2.0;
constexpr double kInProcessSeconds = 1.0;
constexpr int kRounds = 2;
constexpr int kFfmpegLoops = 20;
constexpr double kMegabyte = 1e6;
// The targets.
constexpr double kTsShareOfPlain = 0.80;
constexpr double kBatchedGigabits = 4.5;
constexpr double kEsShareOfTs = 0.80;
constexpr double kTsShareOfSegmented = 0.90;
constexpr double kEsShareOfSendto = 0.90;
// Compared with the best ffmpeg rate of the run, so an ffmpeg at 400 MB/s asks for 2000 MB/s from
// the remultiplexer.
constexpr double kRemuxOverFfmpeg = 5.0;

// The plug-in's own values, as the settings file takes them.
constexpr int kRaw = orbicast::kProtocolUdp;
constexpr int kRtp = orbicast::kProtocolRtp;
constexpr int kTransport = orbicast::kStreamTransport;
constexpr int kElementary = orbicast::kStreamElementary;

// The real datagram assembler, counting the datagrams instead of sending them.
class CountingSink : public AssemblingSink {
public:
    void send(std::span<const uint8_t> datagram, const PieceInfo&) override {
        ++datagrams;
        bytes += datagram.size();
        if (sizes) sizes->push_back(static_cast<uint32_t>(datagram.size()));
    }
    std::unique_ptr<std::vector<uint32_t>> sizes;  // when wanted
    uint64_t datagrams = 0;
    uint64_t bytes = 0;
};

// The real datagram assembler, its datagrams written to a file in blocks as ffmpeg writes
// its output.
class FileWriter : public AssemblingSink {
public:
    explicit FileWriter(const char* path) : file_(std::fopen(path, "wb")) {}
    ~FileWriter() override {
        if (file_) std::fclose(file_);
    }
    bool ok() const { return file_ != nullptr; }
    void send(std::span<const uint8_t> datagram, const PieceInfo&) override {
        if (block_.size() + datagram.size() > kBlock) drain();
        block_.insert(block_.end(), datagram.begin(), datagram.end());
    }
    void drain() {
        if (!block_.empty()) std::fwrite(block_.data(), 1, block_.size(), file_);
        block_.clear();
    }

private:
    static constexpr size_t kBlock = 32768;  // ffmpeg's own output buffer
    std::FILE* file_;
    std::vector<uint8_t> block_;
};

// The sender's own output for the packs as the host delivers them, folded as the counters
// fold what arrives, up to as many datagrams on each port as arrived there.
class ExpectedSink : public AssemblingSink {
public:
    ExpectedSink(bool rtp, uint64_t audioLimit, uint64_t videoLimit) : rtp_(rtp), limit_{audioLimit, videoLimit} {}
    void send(std::span<const uint8_t> datagram, const PieceInfo& info) override {
        // RTP: video on the port above; raw: everything to the destination.
        const size_t port = rtp_ && info.video ? 1 : 0;
        if (digest_[port].datagrams() >= limit_[port]) return;
        if (digest_[port].datagrams() == 0) first_[port].assign(datagram.begin(), datagram.end());
        const uint32_t extra = rtp_ ? static_cast<uint32_t>((info.marker != 0) << 7 | (info.payloadType & 0x7F)) : 0;
        digest_[port].add(datagram.data(), datagram.size(), extra);
    }
    bool full() const { return digest_[0].datagrams() >= limit_[0] && digest_[1].datagrams() >= limit_[1]; }
    const benchudp::DatagramDigest& digest(size_t port) const { return digest_[port]; }
    const std::vector<uint8_t>& first(size_t port) const { return first_[port]; }

private:
    bool rtp_;
    uint64_t limit_[2];
    benchudp::DatagramDigest digest_[2];
    std::vector<uint8_t> first_[2];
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

std::shared_ptr<const psbench::PackModel> packModel;

// The sender as the receiver runs it from the broadcast's start, the programme advanced as
// often as given, over the packs the host delivers, until each port has its datagrams (or
// as many packs have gone as could have made them).
void reproduce(int protocol, int streamType, int advances, ExpectedSink& sink, uint64_t maxPacks) {
    const SenderSettings settings = settingsFor(protocol);
    SenderState state{};
    state.pcrPid = settings.videoPid;
    for (int i = 0; i < advances; ++i) advanceProgram(state);
    std::vector<uint8_t> pack;
    for (uint64_t position = 0; position < maxPacks && !sink.full(); ++position) {
        packModel->packAt(position, pack);
        const auto length = static_cast<uint32_t>(pack.size());
        const uint64_t scr = packModel->scrAt(position);
        if (streamType == kTransport)
            remuxPack(pack.data(), length, scr, state, settings, sink);
        else
            sendElementaryPack(pack.data(), length, scr, state, settings, sink);
    }
}

// Whether every datagram that arrived is the sender's own, in its order: the start is found
// from the first datagram (the programme number the receiver's start left), then the digests
// of both ports must be equal. Why not, in note.
bool checkBytes(int protocol, int streamType, const bcbench::HostFigures& f, std::string* note) {
    if (f.runDrops > 0 || f.malformed > 0) {
        *note = std::to_string(f.runDrops) + " dropped, " + std::to_string(f.malformed) + " malformed";
        return false;
    }
    const bool rtp = protocol == kRtp;
    const uint64_t audio = f.audioPort.digest.datagrams(), video = f.videoPort.digest.datagrams();
    // Plenty: a pack makes at least one datagram.
    const uint64_t maxPacks = (audio + video) * 2 + packModel->packCount();
    constexpr int kMostAdvances = 4;
    for (int advances = 0; advances <= kMostAdvances; ++advances) {
        ExpectedSink start(rtp, audio > 0 ? 1 : 0, video > 0 ? 1 : 0);
        reproduce(protocol, streamType, advances, start, maxPacks);
        if (start.first(0) != f.audioPort.first || start.first(1) != f.videoPort.first) continue;
        ExpectedSink all(rtp, audio, video);
        reproduce(protocol, streamType, advances, all, maxPacks);
        if (all.digest(0) == f.audioPort.digest && all.digest(1) == f.videoPort.digest) return true;
        *note = "the digest differs from the sender's (" + std::to_string(audio + video) + " datagrams)";
        return false;
    }
    *note = "the first datagram is not the sender's first";
    return false;
}

// The sizes of one sender's datagrams over one pass of the sample.
std::vector<uint32_t> datagramSizes(int streamType) {
    const SenderSettings settings = settingsFor(kRaw);
    SenderState memories{};
    memories.pcrPid = settings.videoPid;
    CountingSink sink;
    sink.sizes = std::make_unique<std::vector<uint32_t>>();
    for (const Pack& p : samplePacks) {
        const uint8_t* pack = sample.data() + p.offset;
        const auto length = static_cast<uint32_t>(p.length);
        if (streamType == kTransport)
            remuxPack(pack, length, p.scr, memories, settings, sink);
        else
            sendElementaryPack(pack, length, p.scr, memories, settings, sink);
    }
    return *sink.sizes;
}

struct Mode {
    const char* name;
    int protocol;
    int streamType;
    bool offload;
    InProcess alone;            // the best round
    bcbench::HostFigures host;  // the best round
    int runs = 0;               // runs in which datagrams came
    int bytesChecked = 0;       // runs whose bytes were all the sender's
    std::string bytesWrong;     // what was wrong in a run whose bytes were not
};

// What arrived at the counter, not what the loop handed to the kernel.
struct Reference {
    double gigabits = 0;
    double datagramsPerSecond = 0;
};

enum class Loop { plain, segmented, elementarySizes };

// The sizes of the elementary-stream sender's datagrams over one pass of the sample.
std::vector<uint32_t> elementarySizes;

// A reference send loop on the sender's core into a counter of its own.
Reference reference(Loop loop, const benchcores::Layout& cores, bool* available) {
    benchudp::DatagramCounter counter(0, cores.counter);
    if (!counter.ok()) return {};
    const uint64_t dropsBefore = benchudp::receiveBufferDrops();
    const auto start = Clock::now();
    *available = loop == Loop::segmented ? bcbench::segmentedSendLoop(counter.port(), cores.one, kReferenceSeconds)
                 : loop == Loop::plain
                     ? bcbench::plainSendLoop(counter.port(), cores.one, kReferenceSeconds)
                     : bcbench::plainSendLoop(counter.port(), cores.one, kReferenceSeconds, elementarySizes);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const benchudp::Count c = counter.now();
    std::printf("  %-34s %10llu datagrams, %6.2f Gbit/s, %llu dropped at the receiver\n",
                loop == Loop::segmented ? "reference, UDP_SEGMENT loop"
                : loop == Loop::plain   ? "reference, plain sendto loop"
                                        : "reference, sendto of ES sizes",
                static_cast<unsigned long long>(c.datagrams), static_cast<double>(c.bytes) * 8 / 1e9 / seconds,
                static_cast<unsigned long long>(benchudp::receiveBufferDrops() - dropsBefore));
    return {static_cast<double>(c.bytes) * 8 / 1e9 / seconds, static_cast<double>(c.datagrams) / seconds};
}

// Read, split into packs, remultiplexed, written: what ffmpeg does with the file, in this
// process on the calling thread. Megabytes of program stream a second; 0 when it failed.
double remuxFromFile(int loops) {
    const SenderSettings settings = settingsFor(kRaw);
    SenderState state{};
    state.pcrPid = settings.videoPid;
    FileWriter out("/dev/null");
    if (!out.ok()) return 0;
    uint64_t psBytes = 0;
    const auto start = Clock::now();
    for (int pass = 0; pass < loops; ++pass) {
        // Read in large blocks, as ffmpeg reads.
        std::FILE* in = std::fopen(samplePath().c_str(), "rb");
        if (!in) return 0;
        std::vector<uint8_t> file(sample.size());
        file.resize(std::fread(file.data(), 1, file.size(), in));
        std::fclose(in);
        for (auto [offset, length] : packs::splitProgramStream(file)) {
            const uint8_t* pack = file.data() + offset;
            remuxPack(pack, static_cast<uint32_t>(length), packScr(pack), state, settings, out);
        }
        psBytes += file.size();
    }
    out.drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(psBytes) / kMegabyte / seconds;
}

// Gives 0 for a round that received nothing, so a failed round can still be printed.
double meanDatagram(const bcbench::HostFigures& f) {
    return f.datagrams ? static_cast<double>(f.bytes) / static_cast<double>(f.datagrams) : 0;
}

}  // namespace

int main() {
    if (!loadSample()) {
        std::fprintf(stderr, "broadcast_bench: no sample stream %s (build the host folder with ffmpeg present)\n",
                     samplePath().c_str());
        return 1;
    }
    buildCrcTable(crcTable);
    std::string modelError;
    packModel = psbench::PackModel::load(samplePath(), &modelError);
    if (!packModel) {
        std::fprintf(stderr, "broadcast_bench: %s\n", modelError.c_str());
        return 1;
    }
    const benchcores::Layout layout = benchcores::layout();
    std::printf("sample %s: %zu packs, %.1f MB; sender on core %s, counters on core %s\n", kSampleName,
                samplePacks.size(), static_cast<double>(sample.size()) / kMegabyte,
                benchcores::list(layout.one).c_str(), benchcores::list(layout.counter).c_str());

    std::vector<Mode> modes = {{"TS raw UDP", kRaw, kTransport, true, {}, {}, 0, 0, {}},
                               {"TS over RTP", kRtp, kTransport, true, {}, {}, 0, 0, {}},
                               {"ES raw UDP", kRaw, kElementary, true, {}, {}, 0, 0, {}},
                               {"ES over RTP", kRtp, kElementary, true, {}, {}, 0, 0, {}},
                               {"TS raw UDP, no offload", kRaw, kTransport, false, {}, {}, 0, 0, {}},
                               {"ES raw UDP, no offload", kRaw, kElementary, false, {}, {}, 0, 0, {}}};
    double plain = 0, plainDatagrams = 0, segmented = 0, esSized = 0, ffmpeg = 0, fromFile = 0;
    elementarySizes = datagramSizes(kElementary);
    bool plainAvailable = false, segmentedAvailable = false;
    std::string ffmpegNote;
    const double psLooped = static_cast<double>(sample.size()) * kFfmpegLoops;
    // Interleaved rounds on the same machine; each figure keeps its best round.
    for (int round = 0; round < kRounds; ++round) {
        std::printf("round %d\n", round + 1);
        const Reference p = reference(Loop::plain, layout, &plainAvailable);
        if (p.gigabits > plain) plain = p.gigabits, plainDatagrams = p.datagramsPerSecond;
        segmented = std::max(segmented, reference(Loop::segmented, layout, &segmentedAvailable).gigabits);
        bool esAvailable = false;
        esSized = std::max(esSized, reference(Loop::elementarySizes, layout, &esAvailable).gigabits);
        for (Mode& m : modes) {
            const bcbench::HostFigures f = bcbench::hostBroadcast(kSampleName, m.protocol, m.streamType, m.offload,
                                                                  layout.one, layout.counter, kHostSeconds);
            std::printf(
                "  receiver --fast, %-17s %10llu datagrams (%.0f B on average), %6.2f Gbit/s, host CPU %.2f s "
                "in %.2f s, %llu dropped at the receiver %s\n",
                m.name, static_cast<unsigned long long>(f.datagrams), meanDatagram(f), f.gigabits(), f.hostCpu,
                f.seconds, static_cast<unsigned long long>(f.drops), f.note.c_str());
            std::string wrong;
            m.runs += f.ok ? 1 : 0;
            if (f.ok && checkBytes(m.protocol, m.streamType, f, &wrong))
                ++m.bytesChecked;
            else if (f.ok)
                m.bytesWrong = wrong, std::printf("  BYTES WRONG: %s: %s\n", m.name, wrong.c_str());
            if (f.ok && f.gigabits() > m.host.gigabits()) m.host = f;
            if (!m.host.ok && !f.ok) m.host.note = f.note;
        }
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
        const double rate = seconds > 0 ? psLooped / kMegabyte / seconds : 0;
        std::printf("  ffmpeg -stream_loop %d -c copy -f mpegts: %.1f MB in %.3f s, %.1f MB/s %s\n", kFfmpegLoops - 1,
                    psLooped / kMegabyte, seconds, rate, ffmpegNote.c_str());
        ffmpeg = std::max(ffmpeg, rate);
        const double ours = remuxFromFile(kFfmpegLoops);
        std::printf("  TS remultiplexer from the file to /dev/null, %d passes: %.1f MB/s\n", kFfmpegLoops, ours);
        fromFile = std::max(fromFile, ours);
    }

    using benchrow::number;
    const std::string plainText = number(plain, 2, "Gbit/s");
    benchrow::print("UDP reference: plain sendto, 1316 B, 1 core", plainText);
    benchrow::print("UDP reference: UDP_SEGMENT, 1316 B, 1 core",
                    segmentedAvailable ? number(segmented, 2, "Gbit/s") : "not available here", plainText,
                    segmentedAvailable && plain > 0 ? number(segmented / plain, 2) : "");
    const Mode& ts = modes[0];
    const Mode& es = modes[2];
    Mode& tsPlain = modes[4];
    Mode& esPlain = modes[5];
    tsPlain.alone = ts.alone;  // the same senders
    esPlain.alone = es.alone;
    auto hostText = [](const Mode& m) {
        return m.host.ok ? number(m.host.gigabits(), 2, "Gbit/s") : "failed: " + m.host.note;
    };
    const double plainRatio = plain > 0 ? tsPlain.host.gigabits() / plain : 0;
    benchrow::print("TS broadcast raw UDP, no offload, host on 1 core", hostText(tsPlain), plainText,
                    number(plainRatio, 2), ">= 0.80 x plain sendto",
                    benchrow::verdict(tsPlain.host.ok && plainRatio >= kTsShareOfPlain));
    const double tsRatio = plain > 0 ? ts.host.gigabits() / plain : 0;
    const double tsSegmentedRatio = segmented > 0 ? ts.host.gigabits() / segmented : 0;
    if (segmentedAvailable) {
        // Like for like: the reference that batches as the broadcast does.
        benchrow::print("TS broadcast raw UDP, batching available", hostText(ts),
                        number(segmented, 2, "Gbit/s (UDP_SEGMENT)"), number(tsSegmentedRatio, 2),
                        ">= 0.90 x UDP_SEGMENT",
                        benchrow::verdict(ts.host.ok && tsSegmentedRatio >= kTsShareOfSegmented));
        benchrow::print("TS broadcast raw UDP, batching available, against plain", hostText(ts), plainText,
                        number(tsRatio, 2), "> 1.00 x plain, >= 4.5 Gbit/s",
                        benchrow::verdict(ts.host.ok && tsRatio > 1.0 && ts.host.gigabits() >= kBatchedGigabits));
    }
    const double tsDatagrams = ts.host.seconds > 0 ? static_cast<double>(ts.host.datagrams) / ts.host.seconds : 0;
    benchrow::print("TS broadcast raw UDP: datagrams per s",
                    number(tsDatagrams, 0) + " of " + number(meanDatagram(ts.host), 0, "B"),
                    number(plainDatagrams, 0) + " of 1316 B",
                    number(plainDatagrams > 0 ? tsDatagrams / plainDatagrams : 0, 2));
    benchrow::print("TS broadcast over RTP, host on 1 core", hostText(modes[1]), plainText,
                    number(plain > 0 ? modes[1].host.gigabits() / plain : 0, 2));
    // Per byte of program stream: what arrived, over what the sender makes of a byte.
    auto psRate = [](const Mode& m) {
        return m.alone.datagramBytesPerPsByte > 0
                   ? static_cast<double>(m.host.bytes) / m.host.seconds / kMegabyte / m.alone.datagramBytesPerPsByte
                   : 0;
    };
    const double tsPs = ts.host.ok ? psRate(ts) : 0;
    const double esPs = es.host.ok ? psRate(es) : 0;
    benchrow::print("ES broadcast raw UDP, program stream per s", es.host.ok ? number(esPs, 1, "MB/s") : hostText(es),
                    number(tsPs, 1, "MB/s (TS)"), number(tsPs > 0 ? esPs / tsPs : 0, 2), ">= 0.80 x TS",
                    benchrow::verdict(es.host.ok && ts.host.ok && esPs >= kEsShareOfTs * tsPs));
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
    // The elementary stream against plain sendto of its own datagram sizes.
    const std::string esSizedText = number(esSized, 2, "Gbit/s (sendto, ES sizes)");
    const std::pair<const char*, const Mode*> esRows[] = {
        {"ES broadcast raw UDP, no offload, host on 1 core", &esPlain},
        {"ES broadcast raw UDP, batching available", &es}};
    for (const auto& [figure, m] : esRows) {
        const double ratio = esSized > 0 ? m->host.gigabits() / esSized : 0;
        benchrow::print(figure, hostText(*m), esSizedText, number(ratio, 2), ">= 0.90 x sendto of ES sizes",
                        benchrow::verdict(m->host.ok && ratio >= kEsShareOfSendto));
    }
    uint64_t drops = 0;
    for (const Mode& m : modes) drops += m.host.drops;
    benchrow::print("broadcast: datagrams dropped by the counters", std::to_string(drops));
    // Every run's datagrams against the sender's own output for the same packs.
    bool bytesFailed = false;
    for (const Mode& m : modes) {
        // A run in which nothing came shows in its figure's row; what came must be right.
        const bool right = m.bytesWrong.empty() && m.bytesChecked > 0;
        bytesFailed = bytesFailed || !m.bytesWrong.empty();
        benchrow::print(std::string(m.name) + ": every byte as the sender made it",
                        right ? std::to_string(m.bytesChecked) + " of " + std::to_string(m.runs) + " runs"
                              : "WRONG: " + (m.bytesWrong.empty() ? std::string("no run came") : m.bytesWrong),
                        "digest of the sender's output", "", "equal", benchrow::verdict(right));
    }
    // The same work on both sides: the file read, split into packs, remultiplexed, written.
    const std::string ffmpegText = ffmpeg > 0 ? number(ffmpeg, 1, "MB/s (ffmpeg -c copy -f mpegts)") : "ffmpeg failed";
    const double fileRatio = ffmpeg > 0 ? fromFile / ffmpeg : 0;
    benchrow::print("TS remultiplexer, file to /dev/null, 1 core", number(fromFile, 1, "MB/s"), ffmpegText,
                    number(fileRatio, 2), ">= 5 x ffmpeg",
                    benchrow::verdict(ffmpeg > 0 && fileRatio >= kRemuxOverFfmpeg));
    // The senders alone, their work only (no reading, splitting or writing): no reference.
    for (const Mode& m : modes)
        if (m.offload)
            benchrow::print(std::string(m.name) + " sender alone (counting sink), 1 core",
                            number(m.alone.psMegabytesPerSecond, 1, "MB/s"));
    if (bytesFailed) std::fprintf(stderr, "broadcast_bench: datagrams arrived that the sender did not make\n");
    return bytesFailed ? 1 : 0;
}
