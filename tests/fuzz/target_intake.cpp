// The pack intake: the packs of the input one after the other as the host hands them
// over, then the whole input as one pack, on to the broadcast.
#include <vector>

#include "broadcast_sink.h"
#include "core/intake.h"
#include "fuzz_targets.h"
#include "ps_pack.h"

namespace fuzz {

void intake(Input input) {
    if (input.empty()) return;
    startDroppingBroadcast(input[0]);
    const Input stream = input.subspan(1);
    auto hand = [](Input bytes) {
        const std::vector<uint8_t> pack(bytes.begin(), bytes.end());  // exactly its size
        packCallback(reinterpret_cast<uintptr_t>(pack.data()), static_cast<uint32_t>(pack.size()), 0);
    };
    for (const vistrel::PackSpan& p : vistrel::splitPacks(stream)) hand(stream.subspan(p.offset, p.length));
    hand(stream);
}

}  // namespace fuzz
