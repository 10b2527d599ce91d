// The elementary-stream cutter over one pack, in either wire mode.
#include <vector>

#include "broadcast/elementary_sender.h"
#include "broadcast_sink.h"
#include "core/intake.h"
#include "fuzz_targets.h"

namespace fuzz {

void elementary(Input input) {
    if (input.empty()) return;
    const std::vector<uint8_t> pack(input.begin() + 1, input.end());
    const uint64_t scr = pack.size() >= 10 ? packScr(pack.data()) : 0;
    SenderState state;
    NullSink sink;
    sendElementaryPack(pack.data(), static_cast<uint32_t>(pack.size()), scr, state, senderSettings(input[0]), sink);
}

}  // namespace fuzz
