// The channel switch that remote clients ask for, and the cleaning of the current
// channel's name in the channel block.
#pragma once

#include <cstdint>

constexpr uint32_t kHttpSwitchWaitMs = 3000;
constexpr uint32_t kXnsSwitchWaitMs = 1200;
// Lets the notice window come up before the host starts tuning.
constexpr uint32_t kSwitchNoticeMs = 50;

// What happens to the printable characters of a name besides the dropping of the others:
// nothing, '_' becomes a space, or a space becomes '_' (the form of the names in the block
// after new channel data).
enum class NameMode { keepUnderscores, underscoresToSpaces, spacesToUnderscores };

// Shows the notice window, asks the host to tune to the channel and gives it `waitMs` to
// do so; nothing acknowledges the switch.
void switchChannel(uint32_t channelId, uint32_t waitMs);

// Drops control bytes and bytes of 0x80 and above from the name of the current record
// (index 0xFFFF counts as 0), in place; takes channelLock.
void cleanCurrentName(NameMode mode);
// The one name cleaner, on one name field of kRecordNameChars bytes. A name that fills
// the field stays without a terminating zero, as the host keeps it, and nothing beyond the
// field is written.
void cleanChannelName(char* name, NameMode mode);
