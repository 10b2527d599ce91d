// The locator of the PES packet the broadcast sends, and the audio bit rate read beside it.
#include <vector>

#include "broadcast/pes_locator.h"
#include "core/intake.h"
#include "fuzz_targets.h"

namespace fuzz {

void pesLocator(Input input) {
    const std::vector<uint8_t> pack(input.begin(), input.end());
    const std::span<const uint8_t> bytes(pack);
    if (const std::optional<size_t> at = firstPesOffset(bytes)) {
        FUZZ_CHECK(*at + 4 <= pack.size());  // prefix and stream_id inside the pack
        FUZZ_CHECK(pack[*at] == 0 && pack[*at + 1] == 0 && pack[*at + 2] == 1);
        if (const std::optional<PesHeader> header = readPesHeader(bytes, *at))
            FUZZ_CHECK(header->streamId == pack[*at + 3]);
    }
    audioBitrateKbps(pack.data(), static_cast<uint32_t>(pack.size()));
}

}  // namespace fuzz
