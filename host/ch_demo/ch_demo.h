// ch_demo: a channel-list subplugin that serves the favourite lists and channels of the
// host's channel file. The file is the one named by the environment variable
// VISTREL_CHANNELS (which the running host sets), else Channels/channels.ini of the host
// folder (two folders above this library, which lives in Plugins/Zelvan/). It is read
// afresh on every call, so calls share no state and may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define CH_DEMO_API extern "C" __declspec(dllexport)
#else
#define CH_DEMO_API extern "C" __attribute__((visibility("default")))
#endif

namespace ch_demo {
inline constexpr std::size_t kEntryBytes = 1112;
inline constexpr std::size_t kEntryIdOffset = 0;
inline constexpr std::size_t kEntryNameOffset = 24;
inline constexpr std::size_t kEntryNameBytes = 64;
inline constexpr std::size_t kEntryProgInfoOffset = 88;
inline constexpr std::size_t kEntryProgInfoBytes = 512;
inline constexpr std::size_t kEntryDescriptionOffset = 600;
inline constexpr std::size_t kEntryDescriptionBytes = 512;
inline constexpr std::size_t kListEntriesOffset = 4;
inline constexpr std::size_t kMaxEntries = 1500;  // the room every caller provides
inline constexpr uint32_t kAllChannels = 0;       // GetChList: every channel of the file
}  // namespace ch_demo

// 1 when the channel file can be read.
CH_DEMO_API uint32_t IsConnected();
// Fills count and, per favourite list, id and name; 1, or 0 when the file cannot be read.
CH_DEMO_API uint32_t GetFavList(void* channelList, uint32_t zero);
// Fills count and, per channel of the favourite list (favId 0: every channel), id, name,
// programme information and description; at most 1500 entries. p, sort and offset are
// accepted and ignored: the list always comes whole, in the file's order. 1, or 0 when the
// file cannot be read or has no such list.
CH_DEMO_API uint32_t GetChList(uint32_t favId, void* channelList, uint32_t p, uint32_t sort, uint32_t offset);
// Fills one entry for the channel id; 1, or 0 when there is no such channel.
CH_DEMO_API uint32_t GetChInfo(uint32_t channelId, void* channelEntry);
// There is no transponder data: writes nothing and returns 0.
CH_DEMO_API uint32_t FillTpInfo(uint32_t channelId, void* record, uint32_t size);
