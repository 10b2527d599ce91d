// The host's time shifter over one pack: the first 8 bytes are the offset, the rest the
// pack. The SCR moves by the offset modulo 2^33, and a written SCR reads back.
#include <cstring>
#include <vector>

#include "fuzz_targets.h"
#include "ps_pack.h"

namespace fuzz {

void psShift(Input input) {
    uint64_t offset = 0;
    if (input.size() < sizeof offset) return;
    std::memcpy(&offset, input.data(), sizeof offset);
    std::vector<uint8_t> pack(input.begin() + sizeof offset, input.end());

    const std::optional<uint64_t> before = vistrel::readScr(pack);
    FUZZ_CHECK(vistrel::shiftTimes(pack, offset) == before.has_value());
    if (before) FUZZ_CHECK(vistrel::readScr(pack) == (*before + offset) % vistrel::kClockModulus);
    vistrel::readTimes(pack);

    const uint64_t scr = offset % vistrel::kClockModulus;
    if (vistrel::writeScr(pack, scr)) FUZZ_CHECK(vistrel::readScr(pack) == scr);
}

}  // namespace fuzz
