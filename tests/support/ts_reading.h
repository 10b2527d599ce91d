// Reads what a transport-stream client received: its packets, continuity, PSI sections and
// PES, and the PES of a program stream to compare them with.
#pragma once

#include <algorithm>
#include <functional>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack_builder.h"

namespace tsread {

constexpr size_t kPacket = 188;

struct Packet {
    uint16_t pid = 0;
    bool unitStart = false;
    uint8_t continuity = 0;
    bool hasPayload = false;
    bool discontinuity = false;  // the adaptation field's discontinuity_indicator
    bool hasPcr = false;
    uint64_t pcrBase = 0;  // 90 kHz
    std::string_view payload;
};

// Every whole packet, viewing `ts`, which must outlive them; an empty result when a packet
// does not start with the sync byte.
inline std::vector<Packet> packets(std::string_view ts) {
    std::vector<Packet> out;
    for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
        const auto* p = reinterpret_cast<const uint8_t*>(ts.data() + at);
        if (p[0] != 0x47) return {};
        Packet k;
        k.pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
        k.unitStart = (p[1] & 0x40) != 0;
        k.continuity = p[3] & 0x0F;
        k.hasPayload = (p[3] & 0x10) != 0;
        size_t payloadAt = 4;
        if (p[3] & 0x20) {
            if (p[4] > 0) {
                k.discontinuity = (p[5] & 0x80) != 0;
                k.hasPcr = (p[5] & 0x10) != 0;
                if (k.hasPcr)
                    k.pcrBase = static_cast<uint64_t>(p[6]) << 25 | static_cast<uint64_t>(p[7]) << 17 |
                                static_cast<uint64_t>(p[8]) << 9 | static_cast<uint64_t>(p[9]) << 1 | p[10] >> 7;
            }
            payloadAt = 5 + p[4];
        }
        if (k.hasPayload && payloadAt < kPacket) k.payload = ts.substr(at + payloadAt, kPacket - payloadAt);
        out.push_back(k);
    }
    return out;
}

// Packets whose continuity_counter is not the one after the PID's previous payload packet.
inline size_t continuityErrors(const std::vector<Packet>& all) {
    std::map<uint16_t, uint8_t> last;
    size_t errors = 0;
    for (const Packet& k : all) {
        if (!k.hasPayload) continue;
        auto it = last.find(k.pid);
        if (it != last.end() && ((it->second + 1) & 0x0F) != k.continuity) ++errors;
        last[k.pid] = k.continuity;
    }
    return errors;
}

// A PAT or PMT that starts in a packet (ours are one packet each).
struct Section {
    uint16_t pid = 0;
    uint8_t tableId = 0;
    uint8_t version = 0;
    uint16_t number = 0;  // transport_stream_id of a PAT, program_number of a PMT
    uint16_t pcrPid = 0;
    std::vector<std::pair<uint8_t, uint16_t>> streams;  // PMT: stream_type, PID; PAT: 0, PMT PID
};

inline std::vector<Section> sections(const std::vector<Packet>& all, uint16_t pmtPid) {
    std::vector<Section> out;
    for (const Packet& k : all) {
        if ((k.pid != 0 && k.pid != pmtPid) || !k.unitStart || k.payload.size() < 13) continue;
        const auto* s = reinterpret_cast<const uint8_t*>(k.payload.data()) + 1 + static_cast<uint8_t>(k.payload[0]);
        const auto* end = reinterpret_cast<const uint8_t*>(k.payload.data() + k.payload.size());
        const size_t length = static_cast<size_t>((s[1] & 0x0F) << 8 | s[2]);
        if (s + 3 + length > end || length < 9) continue;
        Section sec;
        sec.pid = k.pid;
        sec.tableId = s[0];
        sec.number = static_cast<uint16_t>(s[3] << 8 | s[4]);
        sec.version = (s[5] >> 1) & 0x1F;
        const uint8_t* loopEnd = s + 3 + length - 4;
        if (sec.tableId == 0) {
            for (const uint8_t* e = s + 8; e + 4 <= loopEnd; e += 4)
                sec.streams.emplace_back(0, static_cast<uint16_t>((e[2] & 0x1F) << 8 | e[3]));
        } else {
            sec.pcrPid = static_cast<uint16_t>((s[8] & 0x1F) << 8 | s[9]);
            const uint8_t* e = s + 12 + ((s[10] & 0x0F) << 8 | s[11]);
            for (; e + 5 <= loopEnd; e += 5 + ((e[3] & 0x0F) << 8 | e[4]))
                sec.streams.emplace_back(e[0], static_cast<uint16_t>((e[1] & 0x1F) << 8 | e[2]));
        }
        out.push_back(sec);
    }
    return out;
}

// What a PES carries, past its header.
inline std::string_view payloadOf(std::string_view pes) {
    if (pes.size() < 9) return {};
    const size_t from = 9 + static_cast<uint8_t>(pes[8]);
    return from < pes.size() ? pes.substr(from) : std::string_view();
}

// The elementary streams a player gets on the PIDs: the payloads of the PES that started
// and ended within the packets, in order. Those still open at the end are left out.
inline std::map<uint16_t, std::string> transportStreams(const std::vector<Packet>& all,
                                                        const std::vector<uint16_t>& pids) {
    std::vector<std::pair<uint16_t, std::string>> pes;  // in the order they started
    std::map<uint16_t, size_t> open;
    for (const Packet& k : all) {
        if (!k.hasPayload || std::find(pids.begin(), pids.end(), k.pid) == pids.end()) continue;
        if (k.unitStart) {
            open[k.pid] = pes.size();
            pes.emplace_back(k.pid, std::string(k.payload));
        } else if (auto it = open.find(k.pid); it != open.end()) {
            pes[it->second].second += k.payload;
        }
    }
    size_t whole = pes.size();
    for (const auto& [pid, at] : open) whole = std::min(whole, at);
    std::map<uint16_t, std::string> out;
    for (size_t i = 0; i < whole; ++i) out[pes[i].first] += payloadOf(pes[i].second);
    return out;
}

// The same of a program stream's whole packs, video and audio as the PIDs they go on.
inline std::map<uint16_t, std::string> programStreams(std::string_view ps, uint16_t videoPid, uint16_t audioPid) {
    const std::vector<uint8_t> s(ps.begin(), ps.end());
    std::map<uint16_t, std::string> out;
    for (auto [at, length] : packs::splitProgramStream(s)) {
        const size_t end = at + length;
        for (size_t p = at + 14 + (s[at + 13] & 7); p + 9 <= end; p += 6 + packs::be16(s, p + 4)) {
            const uint8_t id = s[p + 3];
            if (id < 0xC0 || id > 0xEF) continue;
            const size_t pesEnd = std::min(end, p + 6 + packs::be16(s, p + 4));
            out[id >= 0xE0 ? videoPid : audioPid] += payloadOf(ps.substr(p, pesEnd - p));
        }
    }
    return out;
}

// Whether `got` runs unbroken through `fed` played over and over, as the receiver plays a
// recording: nothing lost, repeated or out of order.
inline bool runsThrough(const std::string& got, const std::string& fed) {
    if (got.empty() || got.size() > fed.size()) return false;
    const std::string looped = fed + fed;
    return std::search(looped.begin(), looped.end(), std::boyer_moore_horspool_searcher(got.begin(), got.end())) !=
           looped.end();
}

}  // namespace tsread
