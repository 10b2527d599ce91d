// Where a benchmark's parts run: the program under test on one or two cores of its own,
// the measuring side on the others, so that a figure "per core" means one core.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace benchcores {

// The cores this process may run on: in the order ORBICAST_BENCH_CORES names them (least
// busy first, as scripts/bench measures), else lowest first.
std::vector<int> allowed();

// The program under test gets the first one, two or four cores of allowed(), the counting receiver the
// third (when the program has fewer), and whatever measures besides (clients) the rest.
struct Layout {
    std::vector<int> one;      // the program under test on one core
    std::vector<int> two;      // ... on two cores
    std::vector<int> four;     // ... on four cores
    std::vector<int> counter;  // the datagram counter
    std::vector<int> rest;     // everything else
};
Layout layout();

// Pins the calling thread (and what it forks or starts from now on) to the cores.
bool pinThread(const std::vector<int>& cores);

// Pins the calling thread while it lives and then gives it back its former cores; a
// process forked meanwhile keeps the pinned ones.
class Pinned {
public:
    explicit Pinned(const std::vector<int>& cores);
    ~Pinned();
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;

private:
    std::vector<int> former_;
};

// Pins every thread of a running process.
void pinProcess(pid_t pid, const std::vector<int>& cores);

// CPU seconds (user and system) a process has used, from /proc; of the calling thread.
double processCpuSeconds(pid_t pid);
double threadCpuSeconds();

// "3" or "3,4" for the table's notes and taskset.
std::string list(const std::vector<int>& cores);

}  // namespace benchcores
