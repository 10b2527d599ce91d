// The records a channel-list subplugin fills: one entry per channel or favourite list,
// and the counted buffer that holds them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMaxListEntries = 1500;
constexpr size_t kEntryNameChars = 64;
constexpr size_t kEntryTextChars = 512;

struct ChannelEntry {
    uint32_t id;  // channel id for tuning, or favourite-list id
    uint8_t unused[20];
    char name[kEntryNameChars];         // zero-terminated when shorter
    char progInfo[kEntryTextChars];     // channels only
    char description[kEntryTextChars];  // channels only
};

struct ChannelList {
    int32_t count;  // 0 or less: none
    ChannelEntry entries[kMaxListEntries];
};

static_assert(sizeof(ChannelEntry) == 1112);
static_assert(offsetof(ChannelEntry, name) == 24);
static_assert(offsetof(ChannelEntry, progInfo) == 88);
static_assert(offsetof(ChannelEntry, description) == 600);
static_assert(offsetof(ChannelList, entries) == 4);

// The number of entries that may be read: a count beyond the room given is held to it.
inline uint32_t listEntryCount(const ChannelList& list) {
    if (list.count <= 0) return 0;
    return static_cast<uint32_t>(list.count) > kMaxListEntries ? kMaxListEntries : static_cast<uint32_t>(list.count);
}
