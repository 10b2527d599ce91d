// The host's pack splitter, and the times read from each pack it finds.
#include <vector>

#include "fuzz_targets.h"
#include "ps_pack.h"

namespace fuzz {

void psSplit(Input input) {
    const std::vector<uint8_t> stream(input.begin(), input.end());
    size_t end = 0;
    for (const vistrel::PackSpan& p : vistrel::splitPacks(stream)) {
        // In order, apart, inside the stream, and each at least a pack header.
        FUZZ_CHECK(p.offset >= end && p.length >= vistrel::kPackHeaderBytes && p.length <= stream.size() - p.offset);
        end = p.offset + p.length;
        const std::vector<uint8_t> pack(stream.begin() + p.offset, stream.begin() + end);
        FUZZ_CHECK(vistrel::readScr(pack).has_value());
        FUZZ_CHECK(vistrel::readTimes(pack).has_value());
    }
}

}  // namespace fuzz
