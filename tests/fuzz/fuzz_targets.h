// The fuzz targets: each takes the bytes of one input, runs one parser over them through
// its ordinary interface, and checks what must hold whatever the bytes are. The sanitizers
// check every read and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

using Input = std::span<const uint8_t>;

struct Target {
    const char* name;  // also the name of its corpus folder
    void (*run)(Input input);
};

// Every target, in the order the first byte of an input picks them.
std::span<const Target> targets();
const Target* findTarget(std::string_view name);

// One adapter per parser, in target_<name>.cpp.
void httpRequest(Input input);
void intake(Input input);
void pesLocator(Input input);
void elementary(Input input);
void remux(Input input);
void psSplit(Input input);
void psShift(Input input);
void profile(Input input);
void xns(Input input);
void rtsp(Input input);
void requestEnd(Input input);
void catalogue(Input input);
void status(Input input);
void tsDemux(Input input);
void datagram(Input input);
void registry(Input input);
void accessList(Input input);

}  // namespace fuzz

// A property the parser broke: a crash to the fuzzer.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)
