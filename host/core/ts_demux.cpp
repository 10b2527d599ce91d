#include "ts_demux.h"

#include <algorithm>
#include <map>
#include <set>

#include "ps_pack.h"

namespace vistrel {
namespace {

constexpr std::size_t kTsHeaderBytes = 4;
constexpr std::size_t kSyncRun = 3;
constexpr std::size_t kPesFixedHeaderBytes = 9;  // prefix, id, length, flags, flags, header_data_length
constexpr std::size_t kSectionHeaderBytes = 3;   // table_id, section_syntax_indicator ... section_length
constexpr std::size_t kSectionCrcBytes = 4;
constexpr std::size_t kSystemHeaderFixedBytes = 12;
constexpr std::size_t kSystemHeaderStreamBytes = 3;
constexpr uint8_t kDataAlignmentFlag = 0x04;
constexpr uint32_t kMaxMuxRate = (1u << 22) - 1;
constexpr uint64_t kMuxRateUnit = 50;  // bytes per second
// A larger forward step between two PCRs is taken for a discontinuity, not for time.
constexpr uint64_t kMaxPcrStep = 10 * kPcrHz;
// Rate assumed when the recording holds too few PCRs to measure one.
constexpr uint64_t kFallbackBytesPerSecond = 1000000;

// P-STD buffer bounds of the system header: video 232 KiB (scale 1024), MPEG audio 4 KiB
// (scale 128), private stream 1 58 KiB (scale 1024).
constexpr uint16_t kVideoBufferKiB = 232;
constexpr uint16_t kAudioBuffer128 = 32;
constexpr uint16_t kPrivateBufferKiB = 58;

uint64_t forwardPcr(uint64_t from, uint64_t to) { return (to + kPcrModulus - from) % kPcrModulus; }

// Big-endian reads over a span; a read past the end fails, and the reader stays failed.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint8_t u8() { return fits(1) ? bytes_[at_++] : 0; }
    uint16_t u16() {
        if (!fits(2)) return 0;
        uint16_t v = static_cast<uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
        at_ += 2;
        return v;
    }
    std::span<const uint8_t> take(std::size_t n) {
        if (!fits(n)) return {};
        auto s = bytes_.subspan(at_, n);
        at_ += n;
        return s;
    }
    bool good() const { return good_; }
    std::size_t left() const { return good_ ? bytes_.size() - at_ : 0; }

private:
    bool fits(std::size_t n) {
        if (good_ && n <= bytes_.size() - at_) return true;
        good_ = false;
        return false;
    }
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
    bool good_ = true;
};

struct Packet {
    std::size_t position = 0;  // byte offset in the recording
    uint16_t pid = 0;
    bool unitStart = false;
    bool damaged = false;  // transport_error_indicator, scrambled, or an adaptation field too long
    bool hasPayload = false;
    bool discontinuity = false;
    uint8_t continuity = 0;
    std::optional<uint64_t> pcr;  // 27 MHz
    std::span<const uint8_t> payload;
};

Packet parsePacket(std::span<const uint8_t> p, std::size_t position) {
    Packet k;
    k.position = position;
    // sync_byte 8 | transport_error_indicator 1 | payload_unit_start_indicator 1 | transport_priority 1 | PID 13
    k.damaged = (p[1] & 0x80) != 0;
    k.unitStart = (p[1] & 0x40) != 0;
    k.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    // transport_scrambling_control 2 | adaptation_field_control 2 | continuity_counter 4
    k.damaged = k.damaged || (p[3] & 0xC0) != 0;
    uint8_t control = (p[3] >> 4) & 0x03;
    k.continuity = p[3] & 0x0F;
    k.hasPayload = (control & 0x01) != 0;
    std::size_t at = kTsHeaderBytes;
    if (control & 0x02) {
        std::size_t afLength = p[4];
        at = kTsHeaderBytes + 1 + afLength;
        if (at > kTsPacketBytes) {
            k.damaged = true;  // its counter still counts; its bytes do not
            return k;
        }
        if (afLength >= 1) {
            // discontinuity_indicator 1 | random_access 1 | ES_priority 1 | PCR_flag 1 | ...
            k.discontinuity = (p[5] & 0x80) != 0;
            if ((p[5] & 0x10) && afLength >= 7) {
                // program_clock_reference_base 33 | reserved 6 | program_clock_reference_extension 9
                uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                                (uint64_t{p[9]} << 1) | (p[10] >> 7);
                uint64_t ext = (uint64_t{p[10] & 0x01u} << 8) | p[11];
                k.pcr = base * 300 + ext;
            }
        }
    }
    if (k.hasPayload) k.payload = p.subspan(at);
    return k;
}

// Calls visit(packet) for every whole packet, finding the sync again after bytes that
// are not packets; returns the bytes that were skipped.
template <class Visit>
std::size_t forEachPacket(std::span<const uint8_t> ts, Visit&& visit) {
    std::size_t pos = 0, skipped = 0;
    bool inSync = false;
    while (pos + kTsPacketBytes <= ts.size()) {
        bool next = pos + kTsPacketBytes == ts.size() || ts[pos + kTsPacketBytes] == kTsSyncByte;
        if (ts[pos] == kTsSyncByte && (inSync || next)) {
            if (!visit(parsePacket(ts.subspan(pos, kTsPacketBytes), pos))) return skipped;
            pos += kTsPacketBytes;
            inSync = true;
        } else {
            ++pos;
            ++skipped;
            inSync = false;
        }
    }
    return skipped + (ts.size() - pos);
}

// The continuity counter of one PID (2.4.3.3): one more with every packet that carries a
// payload; the same value once more is a duplicate.
class Continuity {
public:
    enum Result { next, duplicate, lost };
    Result check(const Packet& k) {
        if (!k.hasPayload) return next;
        int expected = (last_ + 1) & 0x0F;
        Result r = (last_ < 0 || k.discontinuity || k.continuity == expected) ? next
                   : k.continuity == last_                                    ? duplicate
                                                                              : lost;
        last_ = k.continuity;
        return r;
    }

private:
    int last_ = -1;
};

// Puts PSI sections back together from the payloads of one PID.
class SectionAssembler {
public:
    template <class Done>
    void feed(const Packet& k, bool lost, Done&& done) {
        if (lost || k.damaged) reset();
        if (k.damaged || !k.hasPayload || k.payload.empty()) return;
        std::span<const uint8_t> payload = k.payload;
        if (k.unitStart) {
            std::size_t pointer = payload[0];  // pointer_field
            if (1 + pointer > payload.size()) return reset();
            if (active_) {
                append(payload.subspan(1, pointer));
                extract(done);
            }
            reset();
            active_ = true;
            append(payload.subspan(1 + pointer));
        } else if (active_) {
            append(payload);
        }
        extract(done);
    }

private:
    void reset() {
        active_ = false;
        buffer_.clear();
    }
    void append(std::span<const uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    template <class Done>
    void extract(Done&& done) {
        while (active_ && buffer_.size() >= kSectionHeaderBytes) {
            if (buffer_[0] == 0xFF) return reset();  // stuffing up to the end of the packet
            // table_id 8 | section_syntax_indicator 1 | '0' | reserved 2 | section_length 12
            std::size_t length = kSectionHeaderBytes + ((std::size_t{buffer_[1]} & 0x0F) << 8 | buffer_[2]);
            if (length > kMaxSectionBytes + kSectionHeaderBytes) return reset();
            if (buffer_.size() < length) return;
            std::vector<uint8_t> section(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length));
            if (length >= kSectionHeaderBytes + 5 + kSectionCrcBytes && (section[1] & 0x80) &&
                sectionCrc(section) == 0) {
                done(std::span<const uint8_t>(section));
            }
        }
    }

    std::vector<uint8_t> buffer_;
    bool active_ = false;
};

// The long-form section header after section_length: table_id_extension, version and
// current_next_indicator, section numbers; the reader is left at the table's body, which
// ends before the CRC.
struct LongSection {
    uint8_t tableId = 0;
    uint16_t extension = 0;
    uint8_t version = 0;
    bool current = false;
    uint8_t number = 0;
    uint8_t last = 0;
};

LongSection readLongHeader(Reader& r) {
    LongSection s;
    s.tableId = r.u8();
    r.u16();                // flags | section_length
    s.extension = r.u16();  // transport_stream_id or program_number
    uint8_t v = r.u8();     // reserved 2 | version_number 5 | current_next_indicator 1
    s.version = (v >> 1) & 0x1F;
    s.current = (v & 0x01) != 0;
    s.number = r.u8();
    s.last = r.u8();
    return s;
}

std::span<const uint8_t> body(std::span<const uint8_t> section) {
    return section.first(section.size() - kSectionCrcBytes);
}

std::optional<TsStreamKind> classify(uint8_t streamType, std::span<const uint8_t> descriptors) {
    switch (streamType) {
    case kStreamTypeMpeg1Video:
    case kStreamTypeMpeg2Video:
        return TsStreamKind::video;
    case kStreamTypeMpeg1Audio:
    case kStreamTypeMpeg2Audio:
        return TsStreamKind::mpegAudio;
    case kStreamTypeAc3:
        return TsStreamKind::ac3;
    case kStreamTypePrivatePes: {
        Reader r(descriptors);
        while (r.left() >= 2) {
            uint8_t tag = r.u8();
            auto data = r.take(r.u8());
            if (!r.good()) break;
            if (tag == kDvbAc3Descriptor) return TsStreamKind::ac3;
            if (tag == kRegistrationDescriptor && data.size() >= 4 && data[0] == 'A' && data[1] == 'C' &&
                data[2] == '-' && data[3] == '3') {
                return TsStreamKind::ac3;
            }
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// The PAT of the recording, as far as its first version goes, and the PMT of the
// chosen programme.
class ProgrammeFinder {
public:
    explicit ProgrammeFinder(uint16_t wanted) : wanted_(wanted) {}

    // False once the programme is known or cannot be chosen.
    bool packet(const Packet& k) {
        if (k.pid == kPatPid) {
            auto lost = patContinuity_.check(k) == Continuity::lost;
            pat_.feed(k, lost, [&](std::span<const uint8_t> s) { patSection(s); });
        } else if (chosen_ && k.pid == chosen_->pmtPid) {
            auto lost = pmtContinuity_.check(k) == Continuity::lost;
            pmt_.feed(k, lost, [&](std::span<const uint8_t> s) { pmtSection(s); });
        }
        return !found_ && error_.empty();
    }

    bool found() const { return found_; }
    const TsProgramme& programme() const { return *chosen_; }
    std::string error() const {
        if (!error_.empty()) return error_;
        if (!patComplete_) return "holds no complete programme association table";
        return "holds no program map table for programme " + std::to_string(chosen_->number);
    }

private:
    void patSection(std::span<const uint8_t> section) {
        Reader r(body(section));
        LongSection h = readLongHeader(r);
        if (h.tableId != kPatTableId || !h.current || patComplete_) return;
        if (patVersion_ && *patVersion_ != h.version) return;
        patVersion_ = h.version;
        lastSection_ = h.last;
        while (r.left() >= 4) {
            uint16_t number = r.u16();
            uint16_t pid = r.u16() & 0x1FFF;                    // reserved 3 | program_map_PID 13
            if (number != 0) programmes_.emplace(number, pid);  // 0 names the network PID
        }
        sections_.insert(h.number);
        if (sections_.size() < std::size_t{lastSection_} + 1) return;
        patComplete_ = true;
        choose();
    }

    void choose() {
        std::string numbers;
        for (const auto& [number, pid] : programmes_) numbers += (numbers.empty() ? "" : ", ") + std::to_string(number);
        if (programmes_.empty()) {
            error_ = "holds no programme";
        } else if (wanted_ == 0 && programmes_.size() > 1) {
            error_ = "holds several programmes (" + numbers + "); name one with Program=";
        } else {
            auto it = wanted_ == 0 ? programmes_.begin() : programmes_.find(wanted_);
            if (it == programmes_.end()) {
                error_ = "holds no programme " + std::to_string(wanted_) + " (programmes: " + numbers + ")";
            } else {
                chosen_ = TsProgramme{it->first, it->second, kNullPid, {}};
            }
        }
    }

    void pmtSection(std::span<const uint8_t> section) {
        Reader r(body(section));
        LongSection h = readLongHeader(r);
        if (h.tableId != kPmtTableId || !h.current || h.extension != chosen_->number) return;
        uint16_t pcrPid = r.u16() & 0x1FFF;  // reserved 3 | PCR_PID 13
        r.take(r.u16() & 0x0FFF);            // reserved 4 | program_info_length 12
        std::vector<TsStream> streams;
        while (r.left() >= 5) {
            uint8_t type = r.u8();
            uint16_t pid = r.u16() & 0x1FFF;              // reserved 3 | elementary_PID 13
            auto descriptors = r.take(r.u16() & 0x0FFF);  // reserved 4 | ES_info_length 12
            if (!r.good()) break;
            if (auto kind = classify(type, descriptors)) streams.push_back({pid, type, *kind});
        }
        if (!r.good()) return;
        chosen_->pcrPid = pcrPid;
        chosen_->streams = std::move(streams);
        found_ = true;
    }

    uint16_t wanted_;
    Continuity patContinuity_, pmtContinuity_;
    SectionAssembler pat_, pmt_;
    std::optional<uint8_t> patVersion_;
    uint8_t lastSection_ = 0;
    std::set<uint8_t> sections_;
    std::map<uint16_t, uint16_t> programmes_;
    bool patComplete_ = false;
    std::optional<TsProgramme> chosen_;
    bool found_ = false;
    std::string error_;
};

struct Pes {
    std::size_t position = 0;  // of the packet that completed it
    std::vector<uint8_t> bytes;
};

// Puts the PES packets of one PID back together. A PES with a length ends with it; one
// without ends where the next begins. Damage (a lost packet, a broken header) drops the
// PES it falls into, and nothing more is taken until the next PES begins.
class PesAssembler {
public:
    PesAssembler(std::vector<Pes>& out, TsReport& report) : out_(out), report_(report) {}

    void packet(const Packet& k, Continuity::Result continuity) {
        if (continuity == Continuity::duplicate) return;
        if (continuity == Continuity::lost || k.damaged) {
            ++report_.continuityErrors;
            drop();
            if (k.damaged) return;
        }
        if (!k.hasPayload || k.payload.empty()) return;
        if (k.unitStart) {
            finish();
            active_ = true;
            headerKnown_ = false;
            length_ = 0;
            pes_.bytes.clear();
        } else if (!active_) {
            return;
        }
        pes_.bytes.insert(pes_.bytes.end(), k.payload.begin(), k.payload.end());
        pes_.position = k.position;
        if (!headerKnown_ && pes_.bytes.size() >= 6) {
            if (pes_.bytes[0] != 0 || pes_.bytes[1] != 0 || pes_.bytes[2] != 1) return drop();
            headerKnown_ = true;
            std::size_t declared = std::size_t{pes_.bytes[4]} << 8 | pes_.bytes[5];
            length_ = declared ? 6 + declared : 0;
        }
        if (length_ && pes_.bytes.size() >= length_) {
            pes_.bytes.resize(length_);  // what follows in the packet is not this PES
            emit();
        } else if (pes_.bytes.size() > kMaxAssembledPesBytes) {
            drop();
        }
    }

    // The end of the recording ends a PES without a length; one with a length is cut short.
    void end() { finish(); }

private:
    void finish() {
        if (!active_) return;
        if (headerKnown_ && length_ == 0) {
            emit();
        } else {
            drop();
        }
    }
    void emit() {
        out_.push_back(std::move(pes_));
        pes_ = {};
        active_ = false;
    }
    void drop() {
        if (active_) ++report_.droppedPes;
        active_ = false;
        pes_.bytes.clear();
    }

    std::vector<Pes>& out_;
    TsReport& report_;
    Pes pes_;
    bool active_ = false;
    bool headerKnown_ = false;
    std::size_t length_ = 0;  // 0: unbounded
};

// Whether the PES can go into a pack: a stream id the programme's streams use, and a PES
// header that lies inside it.
bool deliverable(const std::vector<uint8_t>& b) {
    if (b.size() < kPesFixedHeaderBytes || b[0] != 0 || b[1] != 0 || b[2] != 1) return false;
    uint8_t id = b[3];
    bool known = id == kPrivateStream1Id || (id >= kAudioStreamFirstId && id <= 0xEF);
    return known && (b[6] & 0xC0) == 0x80 && kPesFixedHeaderBytes + b[8] <= b.size();
}

// The PCRs of the programme and the time they give every byte of the recording.
class PcrClock {
public:
    struct Sample {
        std::size_t position;
        uint64_t pcr;
        bool discontinuity;
    };

    void add(const Packet& k) {
        if (k.pcr) samples_.push_back({k.position, *k.pcr, k.discontinuity});
    }
    bool empty() const { return samples_.empty(); }

    void measure() {
        uint64_t ticks = 0, bytes = 0;
        for (std::size_t i = 1; i < samples_.size(); ++i) {
            if (valid(i)) {
                ticks += forwardPcr(samples_[i - 1].pcr, samples_[i].pcr);
                bytes += samples_[i].position - samples_[i - 1].position;
            }
        }
        ticksPerByte_ = (bytes && ticks) ? double(ticks) / double(bytes) : double(kPcrHz) / kFallbackBytesPerSecond;
    }
    double bytesPerSecond() const { return double(kPcrHz) / ticksPerByte_; }

    // 27 MHz time at the byte position, modulo the PCR's range.
    uint64_t at(std::size_t position) const {
        auto after = std::upper_bound(samples_.begin(), samples_.end(), position,
                                      [](std::size_t p, const Sample& s) { return p < s.position; });
        if (after == samples_.begin()) {
            uint64_t back = static_cast<uint64_t>(double(after->position - position) * ticksPerByte_);
            return (after->pcr + kPcrModulus - back % kPcrModulus) % kPcrModulus;
        }
        std::size_t i = static_cast<std::size_t>(after - samples_.begin()) - 1;
        const Sample& a = samples_[i];
        uint64_t since = position - a.position;
        if (i + 1 < samples_.size() && valid(i + 1)) {
            const Sample& b = samples_[i + 1];
            return (a.pcr + since * forwardPcr(a.pcr, b.pcr) / (b.position - a.position)) % kPcrModulus;
        }
        return (a.pcr + static_cast<uint64_t>(double(since) * ticksPerByte_)) % kPcrModulus;
    }

private:
    // Whether time runs evenly from sample i - 1 to sample i.
    bool valid(std::size_t i) const {
        const Sample &a = samples_[i - 1], &b = samples_[i];
        return !b.discontinuity && b.position > a.position && forwardPcr(a.pcr, b.pcr) <= kMaxPcrStep;
    }

    std::vector<Sample> samples_;
    double ticksPerByte_ = 1;
};

class PackWriter {
public:
    explicit PackWriter(std::vector<uint8_t>& out) : out_(out) {}

    // '01' | SCR[32..30] 3 | marker | SCR[29..15] 15 | marker | SCR[14..0] 15 | marker |
    // SCR_extension 9 | marker | program_mux_rate 22 | marker | marker | reserved 5 | pack_stuffing_length 3
    void header(uint64_t scr27) {
        uint64_t base = (scr27 / 300) % kClockModulus, ext = scr27 % 300;
        packs_.push_back(out_.size());
        put({0x00, 0x00, 0x01, kPackStartId});
        put({static_cast<uint8_t>(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03)),
             static_cast<uint8_t>(base >> 20),
             static_cast<uint8_t>(0x04 | ((base >> 12) & 0xF8) | ((base >> 13) & 0x03)),
             static_cast<uint8_t>(base >> 5), static_cast<uint8_t>(0x04 | ((base << 3) & 0xF8) | ((ext >> 7) & 0x03)),
             static_cast<uint8_t>(0x01 | ((ext << 1) & 0xFE))});
        put({0x00, 0x00, 0x03, 0xF8});  // mux rate filled in by finish()
    }

    // system_header_start_code 32 | header_length 16 | marker | rate_bound 22 | marker |
    // audio_bound 6 | fixed_flag | CSPS_flag | system_audio_lock_flag | system_video_lock_flag |
    // marker | video_bound 5 | packet_rate_restriction_flag | reserved 7, then per stream:
    // stream_id 8 | '11' | P-STD_buffer_bound_scale 1 | P-STD_buffer_size_bound 13
    void systemHeader(const std::vector<uint8_t>& ids) {
        uint8_t audio = 0, video = 0;
        for (uint8_t id : ids) (id >= kVideoStreamFirstId ? video : audio)++;
        std::size_t length = kSystemHeaderFixedBytes - kPacketPrefixBytes + kSystemHeaderStreamBytes * ids.size();
        systemHeader_ = out_.size();
        put({0x00, 0x00, 0x01, kSystemHeaderId, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        put({0x80, 0x00, 0x01, static_cast<uint8_t>(audio << 2), static_cast<uint8_t>(0x20 | video), 0x7F});
        for (uint8_t id : ids) {
            bool isVideo = id >= kVideoStreamFirstId, isPrivate = id == kPrivateStream1Id;
            uint16_t size = isVideo ? kVideoBufferKiB : isPrivate ? kPrivateBufferKiB : kAudioBuffer128;
            uint8_t scale = (isVideo || isPrivate) ? 0x20 : 0x00;
            put({id, static_cast<uint8_t>(0xC0 | scale | (size >> 8)), static_cast<uint8_t>(size)});
        }
    }

    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void put(std::initializer_list<uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void setLength(std::size_t pesStart) {
        std::size_t length = out_.size() - pesStart - kPacketPrefixBytes;
        out_[pesStart + 4] = static_cast<uint8_t>(length >> 8);
        out_[pesStart + 5] = static_cast<uint8_t>(length);
    }
    std::size_t size() const { return out_.size(); }
    std::size_t packCount() const { return packs_.size(); }

    void finish(uint32_t muxRate) {
        for (std::size_t at : packs_) {
            out_[at + 10] = static_cast<uint8_t>(muxRate >> 14);
            out_[at + 11] = static_cast<uint8_t>(muxRate >> 6);
            out_[at + 12] = static_cast<uint8_t>(0x03 | (muxRate << 2));
        }
        if (systemHeader_) {
            uint8_t* p = out_.data() + *systemHeader_ + kPacketPrefixBytes;
            p[0] = static_cast<uint8_t>(0x80 | (muxRate >> 15));
            p[1] = static_cast<uint8_t>(muxRate >> 7);
            p[2] = static_cast<uint8_t>(0x01 | (muxRate << 1));
        }
    }

private:
    std::vector<uint8_t>& out_;
    std::vector<std::size_t> packs_;
    std::optional<std::size_t> systemHeader_;
};

// AC-3 syncframes (ATSC A/52, 5.4.1): syncword 0x0B77 | crc1 16 | fscod 2 | frmsizecod 6 |
// bsid 5 | bsmod 3. E-AC-3 (bsid 11-16, Annex E): syncword | strmtyp 2 | substreamid 3 |
// frmsiz 11, the frame's 16-bit words less one.
constexpr uint8_t kAc3Sync0 = 0x0B, kAc3Sync1 = 0x77;
constexpr std::size_t kAc3HeaderBytes = 6;
constexpr uint8_t kAc3LastBsid = 10;
// Words per syncframe by frmsizecod / 2, for fscod 48, 44.1 and 32 kHz; at 44.1 kHz an odd
// frmsizecod adds one word.
constexpr uint16_t kAc3FrameWords[19][3] = {{64, 69, 96},       {80, 87, 120},      {96, 104, 144},    {112, 121, 168},
                                            {128, 139, 192},    {160, 174, 240},    {192, 208, 288},   {224, 243, 336},
                                            {256, 278, 384},    {320, 348, 480},    {384, 417, 576},   {448, 487, 672},
                                            {512, 557, 768},    {640, 696, 960},    {768, 835, 1152},  {896, 975, 1344},
                                            {1024, 1114, 1536}, {1152, 1253, 1728}, {1280, 1393, 1920}};

// Bytes of the syncframe that starts at the offset, or 0 when none starts there.
std::size_t ac3FrameBytes(std::span<const uint8_t> b, std::size_t at) {
    if (at + kAc3HeaderBytes > b.size() || b[at] != kAc3Sync0 || b[at + 1] != kAc3Sync1) return 0;
    const uint8_t bsid = b[at + 5] >> 3;
    if (bsid > kAc3LastBsid) return 2 * ((std::size_t{b[at + 2]} & 0x07) << 8 | b[at + 3]) + 2;
    const uint8_t fscod = b[at + 4] >> 6, frmsizecod = b[at + 4] & 0x3F;
    if (fscod == 3 || frmsizecod >= 2 * std::size(kAc3FrameWords)) return 0;
    return 2 * (std::size_t{kAc3FrameWords[frmsizecod / 2][fscod]} + (fscod == 1 ? (frmsizecod & 1) : 0));
}

// Where the syncframes of an AC-3 payload begin: a sync word counts when its frame ends at
// the payload's end, runs past it, or is followed by the next sync word.
std::vector<std::size_t> ac3FrameStarts(std::span<const uint8_t> payload) {
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    while (at + kAc3HeaderBytes <= payload.size()) {
        const std::size_t bytes = ac3FrameBytes(payload, at);
        const std::size_t end = at + bytes;
        if (bytes == 0 || (end + 1 < payload.size() && (payload[end] != kAc3Sync0 || payload[end + 1] != kAc3Sync1))) {
            ++at;
            continue;
        }
        starts.push_back(at);
        at = end;
    }
    return starts;
}

// One PES into packs: whole when its length fits the 16-bit field, otherwise its payload
// carried on in further PES packets of the same stream, without timestamps, one per pack.
// AC-3 goes as program streams carry private stream 1 (and players look for it there): each
// PES payload behind the sub-stream header of the first AC-3 stream, with the count of the
// syncframes that begin in it and the pointer to the first of them.
void writePes(PackWriter& w, uint64_t scr27, const std::vector<uint8_t>& pes, const std::vector<uint8_t>* systemIds,
              bool ac3, TsReport& report) {
    std::size_t header = kPesFixedHeaderBytes + pes[8];
    std::vector<std::size_t> frames;
    if (ac3) {
        for (std::size_t at : ac3FrameStarts(std::span(pes).subspan(header))) frames.push_back(header + at);
    }
    std::size_t at = header;
    auto nextFrame = frames.begin();
    bool first = true;
    do {
        w.header(scr27);
        if (systemIds) w.systemHeader(*systemIds);
        systemIds = nullptr;
        std::size_t start = w.size();
        if (first) {
            w.bytes(std::span(pes).first(header));
        } else {
            // '10' | scrambling 2 | priority | data_alignment_indicator 0 | copyright | original; no flags
            w.put(
                {0x00, 0x00, 0x01, pes[3], 0x00, 0x00, static_cast<uint8_t>(pes[6] & ~kDataAlignmentFlag), 0x00, 0x00});
        }
        std::size_t room = kMaxPackedPesBytes - (w.size() - start) - (ac3 ? kSubStreamHeaderBytes : 0);
        std::size_t n = std::min(room, pes.size() - at);
        if (ac3) {
            // sub_stream_id 8 | number_of_frame_headers 8 | first_access_unit_pointer 16, which
            // counts from the byte after it as 1; 0 when no frame begins here.
            std::size_t count = 0, pointer = 0;
            for (; nextFrame != frames.end() && *nextFrame < at + n; ++nextFrame, ++count) {
                if (count == 0) pointer = *nextFrame - at + 1;
            }
            w.put({kAc3SubStreamId, static_cast<uint8_t>(std::min<std::size_t>(count, 0xFF)),
                   static_cast<uint8_t>(pointer >> 8), static_cast<uint8_t>(pointer)});
        }
        w.bytes(std::span(pes).subspan(at, n));
        w.setLength(start);
        at += n;
        if (!first) ++report.splitPes;
        first = false;
    } while (at < pes.size());
}

}  // namespace

bool looksLikeTransportStream(std::span<const uint8_t> bytes) {
    if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == kPackStartId) return false;
    // A recording may begin part-way into a packet.
    for (std::size_t start = 0; start < kTsPacketBytes && start < bytes.size(); ++start) {
        std::size_t run = 0;
        while (run < kSyncRun && start + run * kTsPacketBytes < bytes.size() &&
               bytes[start + run * kTsPacketBytes] == kTsSyncByte) {
            ++run;
        }
        if (run == kSyncRun || (run > 0 && start + run * kTsPacketBytes >= bytes.size())) return true;
    }
    return false;
}

uint32_t sectionCrc(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFF;  // x^32 + x^26 + ... + 1, most significant bit first, no final inversion
    for (uint8_t b : bytes) {
        crc ^= uint32_t{b} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::optional<std::vector<uint8_t>> packsFromTransportStream(std::span<const uint8_t> ts, const TsSelection& selection,
                                                             std::string& error, TsReport* reportOut) {
    TsReport local;
    TsReport& report = reportOut ? *reportOut : local;
    report = {};

    ProgrammeFinder finder(selection.program);
    forEachPacket(ts, [&](const Packet& k) { return finder.packet(k); });
    if (!finder.found()) {
        error = "transport stream " + finder.error();
        return std::nullopt;
    }
    report.programme = finder.programme();
    std::vector<TsStream> audio;
    for (const TsStream& s : report.programme.streams) {
        if (s.kind == TsStreamKind::video && !report.video) report.video = s;
        if (s.kind != TsStreamKind::video) audio.push_back(s);
    }
    if (!audio.empty()) report.audio = audio[selection.audioTrack < audio.size() ? selection.audioTrack : 0];
    std::string which = "programme " + std::to_string(report.programme.number);
    if (!report.video && !report.audio) {
        error = "transport stream " + which + " has no MPEG video, MPEG audio or AC-3 audio";
        return std::nullopt;
    }
    if (report.programme.pcrPid == kNullPid) {
        error = "transport stream " + which + " carries no PCR";
        return std::nullopt;
    }

    std::vector<Pes> pes;
    PesAssembler videoPes(pes, report), audioPes(pes, report);
    Continuity videoContinuity, audioContinuity;
    PcrClock clock;
    report.skippedBytes = forEachPacket(ts, [&](const Packet& k) {
        ++report.packets;
        if (k.pid == report.programme.pcrPid && !k.damaged) clock.add(k);
        if (report.video && k.pid == report.video->pid) videoPes.packet(k, videoContinuity.check(k));
        if (report.audio && k.pid == report.audio->pid) audioPes.packet(k, audioContinuity.check(k));
        return true;
    });
    videoPes.end();
    audioPes.end();
    if (clock.empty()) {
        error = "transport stream " + which + " holds no PCR on PID " + std::to_string(report.programme.pcrPid);
        return std::nullopt;
    }
    clock.measure();

    // Packs follow the order in which the receiver has each PES whole.
    std::stable_sort(pes.begin(), pes.end(), [](const Pes& a, const Pes& b) { return a.position < b.position; });
    std::vector<uint8_t> systemIds;
    std::size_t before = pes.size();
    pes.erase(std::remove_if(pes.begin(), pes.end(), [](const Pes& p) { return !deliverable(p.bytes); }), pes.end());
    report.droppedPes += before - pes.size();
    for (const Pes& p : pes) {
        if (std::find(systemIds.begin(), systemIds.end(), p.bytes[3]) == systemIds.end()) {
            systemIds.push_back(p.bytes[3]);
        }
    }
    if (pes.empty()) {
        error = "transport stream " + which + " holds no whole PES packet of its video or audio";
        return std::nullopt;
    }
    std::sort(systemIds.begin(), systemIds.end());

    std::vector<uint8_t> out;
    out.reserve(ts.size());
    PackWriter writer(out);
    uint64_t last = 0, span = 0;
    for (std::size_t i = 0; i < pes.size(); ++i) {
        uint64_t t = clock.at(pes[i].position);
        if (i > 0) {
            uint64_t step = forwardPcr(last, t);
            if (step <= kMaxPcrStep) span += step;
        }
        last = t;
        const bool ac3 =
            report.audio && report.audio->kind == TsStreamKind::ac3 && pes[i].bytes[3] == kPrivateStream1Id;
        writePes(writer, t, pes[i].bytes, i == 0 ? &systemIds : nullptr, ac3, report);
    }
    // The mux rate is the rate at which the packs arrive, measured over the recording.
    double bytesPerSecond = span ? double(out.size()) * double(kPcrHz) / double(span) : clock.bytesPerSecond();
    uint64_t units = static_cast<uint64_t>(bytesPerSecond / kMuxRateUnit) + 1;
    report.muxRate = static_cast<uint32_t>(std::clamp<uint64_t>(units, 1, kMaxMuxRate));
    writer.finish(report.muxRate);
    report.packs = writer.packCount();
    return out;
}

}  // namespace vistrel
