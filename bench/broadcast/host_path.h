// The parts of the broadcast benchmark that run programs: the receiver with the plug-in in
// fast mode broadcasting to datagram counters, and ffmpeg remultiplexing the same sample.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "datagram_digest.h"

namespace bcbench {

// What arrived on one port from the receiver's start to its end, for comparison with what
// the sender makes of the same packs.
struct Arrived {
    benchudp::DatagramDigest digest;
    std::vector<uint8_t> first;  // the first datagram (RTP: its payload)
};

struct HostFigures {
    bool ok = false;
    std::string note;
    double seconds = 0;
    uint64_t datagrams = 0;
    uint64_t bytes = 0;  // UDP payload bytes received
    double hostCpu = 0;  // CPU seconds the receiver program used meanwhile
    uint64_t drops = 0;  // datagrams the receiving sockets had no room for
    // Every datagram of the run, on the destination port and the video port above it.
    Arrived audioPort, videoPort;
    uint64_t malformed = 0;  // cut short, or not RTP where RTP was due
    uint64_t runDrops = 0;   // datagrams dropped at the receiver from the start to the end
    double gigabits() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / 1e9 / seconds : 0; }
};

// Plays the sample as the only channel of the receiver program, in fast mode on the given
// cores, with the broadcast always on in the given wire mode, and counts what arrives on
// the destination port and the video port above it. Without offload the receiver runs as
// on a system that has no UDP send offload, so its datagrams go one per call.
HostFigures hostBroadcast(const std::string& sample, int protocol, int streamType, bool offload,
                          const std::vector<int>& hostCores, const std::vector<int>& counterCores, double seconds);

// Seconds that "ffmpeg -stream_loop 19 -i sample -c copy -f mpegts" takes on the cores; 0
// when it failed (why in note).
double ffmpegRemuxSeconds(const std::string& sample, int loops, const std::vector<int>& cores, std::string* note);

}  // namespace bcbench
