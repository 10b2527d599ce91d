/*
 * Has the host fill a zeroed channel block through DVBParams and copies the names out as
 * terminated strings; hostCurrentName takes one such copy and picks the current record from it.
 */
#include "servers/channel_names.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

void readHostChannelNames(HostChannelNames& out) {
    out.count = 0;
    out.current = 0;
    // The host writes only what it holds: the rest must read as no channel.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kChannelBlockBytes]());
    // Without memory the count stays 0, but the names keep their old content, so callers must go
    // by the count.
    if (!block) return;
    DVBParams(block.get(), kParamsChannelData);
    out.count = std::min<uint32_t>(blockWord(block.get(), kBlockRecordCount), kMaxRecords);
    const uint32_t current = blockWord(block.get(), kBlockCurrentIndex);
    out.current = current == kNoCurrentIndex ? 0 : current;
    for (uint32_t i = 0; i < kMaxRecords; ++i) {
        // Names past the count are emptied, so nothing from an earlier read remains.
        const uint8_t* record = i < out.count ? channelRecord(block.get(), i) : nullptr;
        const char* name = record ? reinterpret_cast<const char*>(record + kRecordName) : "";
        // A name may fill its field without a terminator; the array's extra byte has room for one.
        const size_t length = strnlen(name, kRecordNameChars);
        std::memcpy(out.names[i], name, length);
        out.names[i][length] = 0;
    }
}

std::string hostCurrentName() {
    std::unique_ptr<HostChannelNames> names(new (std::nothrow) HostChannelNames);
    if (!names) return "";
    readHostChannelNames(*names);
    // Also covers a host without channels, where 0 >= 0 holds.
    if (names->current >= names->count) return "";
    return names->names[names->current];
}
