// The one fuzz entry point. The first byte of an input picks the target and the rest is
// that target's input; with ORBICAST_FUZZ_TARGET set to a target's name, every input
// goes whole to that target, so that each target can be run in a process of its own.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

namespace fuzz {
namespace {

constexpr Target kTargets[] = {
    {"http_request", httpRequest}, {"intake", intake},   {"pes_locator", pesLocator},
    {"elementary", elementary},    {"remux", remux},     {"ps_split", psSplit},
    {"ps_shift", psShift},         {"profile", profile}, {"xns", xns},
    {"rtsp", rtsp},                {"request_end", requestEnd}, {"catalogue", catalogue},
    {"status", status},            {"ts_demux", tsDemux},       {"datagram", datagram},
    {"registry", registry},        {"access_list", accessList},
};

const Target* chosenTarget() {
    const char* name = std::getenv("ORBICAST_FUZZ_TARGET");
    if (name == nullptr || *name == '\0') return nullptr;
    const Target* target = findTarget(name);
    if (target == nullptr) {
        std::fprintf(stderr, "ORBICAST_FUZZ_TARGET: no target named \"%s\"\n", name);
        std::exit(2);
    }
    return target;
}

}  // namespace

std::span<const Target> targets() { return kTargets; }

const Target* findTarget(std::string_view name) {
    for (const Target& t : kTargets) {
        if (name == t.name) return &t;
    }
    return nullptr;
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Target* const chosen = fuzz::chosenTarget();
    if (chosen != nullptr) {
        chosen->run({data, size});
        return 0;
    }
    if (size == 0) return 0;
    const std::span<const fuzz::Target> all = fuzz::targets();
    all[data[0] % all.size()].run({data + 1, size - 1});
    return 0;
}
