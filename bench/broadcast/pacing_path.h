// The broadcast in real time as a receiver on loopback sees it: how evenly the datagrams
// arrive, and what the receiver program's CPU costs per second of broadcast.
#pragma once

#include <string>
#include <vector>

namespace bcbench {

struct PacingFigures {
    bool ok = false;
    std::string note;
    double busiestOverMean = 0;  // busiest 10 ms window's bytes over the mean window's
    double emptyMillisecondShare = 0;  // of the 1 ms windows, those with nothing in them
    double busiestMillisecondBytes = 0;
    double cpuPerSecond = 0;     // CPU seconds of the receiver program a second
    double megabits = 0;         // what arrived, a second
    double firstSecondMegabits = 0;  // the same over the first second and over the last
    double lastSecondMegabits = 0;
    std::vector<uint64_t> millisecondBytes;  // what arrived in each 1 ms window
};

// How far behind the reference run a run is, in ms, at its end and at worst: the channel plays
// from its top each time, so the same count of bytes is the same place in the programme.
struct Lag {
    double endMs = 0;
    double worstMs = 0;
};
Lag lagBehind(const PacingFigures& run, const PacingFigures& reference);

// Plays the transport-stream channel in real time (not --fast) with the broadcast always on in
// the wire mode, paced or not, and measures the seconds after the first datagram.
PacingFigures hostPacing(const std::string& sample, int protocol, int streamType, bool paced,
                         const std::vector<int>& hostCores, double seconds);

}  // namespace bcbench
