// The broadcast in real time as a receiver on loopback sees it, paced and unpaced (as before)
// side by side in one run: the receiver program plays the transport-stream channel, whose
// packs are one PES each (a video pack a whole picture), and the datagrams are timestamped
// by the kernel as they arrive. Rounds alternate the two; each figure gives min and median.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/orbicast_constants.h"
#include "cores.h"
#include "host_runner.h"
#include "pacing_path.h"
#include "result_row.h"

namespace {

// The row label in main spells out "12 s" by hand, so a change of kSeconds has to be carried over
// there.
constexpr const char* kSampleName = "test-card-one.ts";
constexpr double kSeconds = 12.0;
constexpr int kRounds = 3;
// Both limits below appear a second time as literal text in the table rows ("<= 1.30 x mean", "<=
// 1.20 x unpaced"); the verdicts use the constants, so the two must be changed together.
constexpr double kBusiestOverMean = 1.3;
constexpr double kPacedCpuOverUnpaced = 1.2;

// Entry i of paced and entry i of unpaced come from the same round. Failed runs are stored too,
// because dropping one would shift the pairs that the lag loop in main relies on.
struct Mode {
    const char* name;
    int protocol;
    int streamType;
    std::vector<bcbench::PacingFigures> paced, unpaced;
};

// Takes a copy because it sorts. An even count gives the mean of the middle two, so {1.3, 1.1}
// yields 1.2. An empty list yields 0, which callers must tell apart from a measured 0 themselves.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename Get>
std::vector<double> figures(const std::vector<bcbench::PacingFigures>& runs, Get get) {
    // Failed runs are left out, so the result can be shorter than the number of rounds and its
    // positions no longer name a round.
    std::vector<double> out;
    for (const bcbench::PacingFigures& f : runs)
        if (f.ok) out.push_back(get(f));
    return out;
}

std::string minMedian(const std::vector<double>& v, int decimals, const std::string& unit) {
    // This check also keeps min_element from being dereferenced on an empty list.
    if (v.empty()) return "failed";
    return benchrow::number(*std::min_element(v.begin(), v.end()), decimals) + " / " +
           benchrow::number(median(v), decimals, unit);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional: the number of rounds, and one mode by its index.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kRounds;
    // -1, like an index past the last mode, leaves all four modes in. Text that is no number reads
    // as 0 and so picks the first mode.
    const int only = argc > 2 ? std::atoi(argv[2]) : -1;
    const std::string path = testsupport::builtHostDir() + "/Channels/" + kSampleName;
    if (!std::ifstream(path)) {
        std::fprintf(stderr, "pacing_bench: no sample stream %s (build the host folder with ffmpeg present)\n",
                     path.c_str());
        return 1;
    }
    const benchcores::Layout layout = benchcores::layout();
    const std::string loadBefore = loadAverage();
    std::printf("channel %s in real time, host on core %s, %.0f s after the join, load %s\n", kSampleName,
                benchcores::list(layout.one).c_str(), kSeconds, loadBefore.c_str());
    std::vector<Mode> modes = {{"TS raw UDP", orbicast::kProtocolUdp, orbicast::kStreamTransport, {}, {}},
                               {"TS over RTP", orbicast::kProtocolRtp, orbicast::kStreamTransport, {}, {}},
                               {"ES raw UDP", orbicast::kProtocolUdp, orbicast::kStreamElementary, {}, {}},
                               {"ES over RTP", orbicast::kProtocolRtp, orbicast::kStreamElementary, {}, {}}};
    // The chosen mode is copied into the new list before the old one is replaced.
    if (only >= 0 && only < static_cast<int>(modes.size())) modes = {modes[static_cast<size_t>(only)]};
    for (int round = 0; round < rounds; ++round) {
        for (Mode& m : modes) {
            // Which goes first alternates, so that a drift of the machine's load falls on both.
            for (bool paced : {round % 2 == 1, round % 2 == 0}) {
                // Round 0 goes through {false, true}, unpaced first, and round 1 through {true,
                // false}. Each call starts and stops a host of its own, so nothing carries over in
                // the process from one run to the next.
                const bcbench::PacingFigures f =
                    bcbench::hostPacing(kSampleName, m.protocol, m.streamType, paced, layout.one, kSeconds);
                std::printf(
                    "  round %d %-12s %-8s busiest 10 ms %.2f x mean, 1 ms windows %.1f %% empty, busiest 1 ms "
                    "%.1f KB, %.3f Mbit/s (first s %.3f, last s %.3f), host CPU %.2f ms a second %s\n",
                    round + 1, m.name, paced ? "paced" : "unpaced", f.busiestOverMean, f.emptyMillisecondShare * 100,
                    f.busiestMillisecondBytes / 1000, f.megabits, f.firstSecondMegabits, f.lastSecondMegabits,
                    f.cpuPerSecond * 1000, f.note.c_str());
                // A run takes over twelve seconds; flushing shows its line at once even when the
                // output goes to a pipe or a file.
                std::fflush(stdout);
                (paced ? m.paced : m.unpaced).push_back(f);
            }
        }
    }

    using benchrow::number;
    const std::string load = "load " + loadBefore + " -> " + loadAverage();
    std::printf("%s\n", load.c_str());
    for (const Mode& m : modes) {
        auto busiest = [](const bcbench::PacingFigures& f) { return f.busiestOverMean; };
        // From CPU seconds per second to milliseconds per second: 0.012 becomes 12.
        auto cpu = [](const bcbench::PacingFigures& f) { return f.cpuPerSecond * 1000; };
        auto rate = [](const bcbench::PacingFigures& f) { return f.megabits; };
        const std::vector<double> pacedBusiest = figures(m.paced, busiest), unpacedBusiest = figures(m.unpaced, busiest);
        const std::vector<double> pacedCpu = figures(m.paced, cpu), unpacedCpu = figures(m.unpaced, cpu);
        const std::vector<double> pacedRate = figures(m.paced, rate), unpacedRate = figures(m.unpaced, rate);
        // All figures of a side are filtered by the same flag, so when these two lists have
        // entries, the CPU and rate lists have them too. Both ratios further down depend on that.
        const bool ok = !pacedBusiest.empty() && !unpacedBusiest.empty();
        // The verdict rests on the paced median alone. The unpaced runs give only the comparison
        // column and the ratio.
        const double busiestMedian = median(pacedBusiest);
        benchrow::print(std::string("pacing, ") + m.name + ": busiest 10 ms over mean, min / median",
                        minMedian(pacedBusiest, 2, "x"), minMedian(unpacedBusiest, 2, "x (unpaced)"),
                        ok ? number(busiestMedian / median(unpacedBusiest), 2) : "", "<= 1.30 x mean",
                        benchrow::verdict(ok && busiestMedian <= kBusiestOverMean));
        // A ratio of medians, not a median of ratios: 11 ms/s paced against 10 ms/s unpaced gives
        // 1.1. Without usable runs on both sides it stays 0, and ok makes the verdict fail.
        const double cpuRatio = ok && median(unpacedCpu) > 0 ? median(pacedCpu) / median(unpacedCpu) : 0;
        benchrow::print(std::string("pacing, ") + m.name + ": host CPU a second of broadcast, min / median",
                        minMedian(pacedCpu, 1, "ms/s"), minMedian(unpacedCpu, 1, "ms/s (unpaced)"),
                        number(cpuRatio, 2), "<= 1.20 x unpaced", benchrow::verdict(ok && cpuRatio <= kPacedCpuOverUnpaced));
        // Behind the unpaced run of the same round: at the end, and at worst.
        std::vector<double> endLag, worstLag;
        // Works on the stored runs rather than on the filtered lists, since the lag makes sense
        // only between two runs of the same round.
        for (size_t i = 0; i < m.paced.size() && i < m.unpaced.size(); ++i) {
            // One failed run drops its whole round from the lag.
            if (!m.paced[i].ok || !m.unpaced[i].ok) continue;
            const bcbench::Lag lag = bcbench::lagBehind(m.paced[i], m.unpaced[i]);
            endLag.push_back(lag.endMs);
            worstLag.push_back(lag.worstMs);
        }
        // The two columns here are the lag at the end and the worst lag of the same paced runs,
        // not paced against unpaced. The row carries no verdict.
        benchrow::print(std::string("pacing, ") + m.name + ": behind the unpaced broadcast at 12 s, min / median",
                        minMedian(endLag, 0, "ms"), minMedian(worstLag, 0, "ms at worst"));
        benchrow::print(std::string("pacing, ") + m.name + ": delivered, min / median", minMedian(pacedRate, 3, "Mbit/s"),
                        minMedian(unpacedRate, 3, "Mbit/s (unpaced)"),
                        ok ? number(median(pacedRate) / median(unpacedRate), 3) : "");
    }
    benchrow::print("pacing: machine load (1, 5, 15 min) before -> after", load);
    return 0;
}
