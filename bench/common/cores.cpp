/*
 * Chooses processor cores for the parts of a benchmark, pins threads to them and reads the CPU
 * time used. allowed() yields an ordered list, layout() deals it out to the roles, and Pinned or
 * pinProcess puts the choice into effect. The order matters throughout, because the first entries
 * go to the program under test.
 */
#include "cores.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

namespace benchcores {

namespace {

constexpr const char* kOrderVariable = "ORBICAST_BENCH_CORES";

cpu_set_t setOf(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    return set;
}

std::vector<int> coresOf(const cpu_set_t& set) {
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

std::vector<int> ownCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    return coresOf(set);
}

}  // namespace

std::vector<int> allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Asks for the main thread's cores, whereas ownCores asks for the calling thread's. If the
    // question fails, core 0 is assumed, so the list is never empty.
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return {0};
    std::vector<int> cores = coresOf(set);
    // scripts/bench names the least busy first; only those this process may use count.
    if (const char* order = std::getenv(kOrderVariable)) {
        std::vector<int> ordered;
        std::istringstream in(order);
        std::string core;
        while (std::getline(in, core, ',')) {
            char* end = nullptr;
            const long c = std::strtol(core.c_str(), &end, 10);
            // Skips entries that are not plain numbers, are out of range or are barred to this
            // process; the range test must come before CPU_ISSET, which indexes a fixed-size set.
            if (end == core.c_str() || *end != '\0' || c < 0 || c >= CPU_SETSIZE || !CPU_ISSET(c, &set)) continue;
            if (std::find(ordered.begin(), ordered.end(), c) == ordered.end()) ordered.push_back(static_cast<int>(c));
        }
        // Those it did not name keep their place after the named ones.
        for (int c : cores)
            if (std::find(ordered.begin(), ordered.end(), c) == ordered.end()) ordered.push_back(c);
        cores = ordered;
    }
    return cores.empty() ? std::vector<int>{0} : cores;
}

Layout layout() {
    const std::vector<int> cores = allowed();
    // Wraps around when there are too few cores, so roles then share them. With {0, 1}, the
    // counter's at(2) is core 0 again.
    auto at = [&](size_t i) { return cores[i % cores.size()]; };
    Layout l;
    l.one = {at(0)};
    l.two = {at(0), at(1)};
    l.four = {at(0), at(1), at(2), at(3)};
    l.counter = {at(2)};
    // With {5, 3, 0, 1, 2, 4} the program gets 5, or 5 and 3, or 5, 3, 0 and 1; the counter gets 0
    // and the rest 2 and 4. With four cores or fewer, the last one serves as the rest.
    for (size_t i = 4; i < cores.size(); ++i) l.rest.push_back(cores[i]);
    if (l.rest.empty()) l.rest = {at(cores.size() - 1)};
    return l;
}

bool pinThread(const std::vector<int>& cores) {
    cpu_set_t set = setOf(cores);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The former cores are saved before the pinning, as members are initialised ahead of the
// constructor body.
Pinned::Pinned(const std::vector<int>& cores) : former_(ownCores()) { pinThread(cores); }

Pinned::~Pinned() {
    // An empty list means the former cores could not be read, and then the pinning stays.
    if (!former_.empty()) pinThread(former_);
}

void pinProcess(pid_t pid, const std::vector<int>& cores) {
    cpu_set_t set = setOf(cores);
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // Affinity belongs to each thread, so every entry under task is set by itself. Threads
        // started later inherit it from the one that creates them.
        sched_setaffinity(static_cast<pid_t>(std::atoi(e->d_name)), sizeof set, &set);
    }
    closedir(dir);
}

double processCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may contain spaces or a ')' itself, so the fields
    // are counted from the last ')'. Skipping two characters lands on the state field.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the third on: state is 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Both times are in clock ticks: 250 ticks at 100 a second are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string list(const std::vector<int>& cores) {
    std::string text;
    for (int c : cores) text += (text.empty() ? "" : ",") + std::to_string(c);
    return text;
}

}  // namespace benchcores
