// The channels' own names, as the host gives them. The plug-in's channel block holds them
// in the form a stream path takes (spaces as underscores, nothing above 0x7F), and the
// handlers may change that copy; what a person reads is the host's.
#pragma once

#include <cstdint>
#include <string>

#include "core/host_interface.h"

struct HostChannelNames {
    uint32_t count = 0;    // records, at most kMaxRecords
    uint32_t current = 0;  // index of the current record; a block without one gives 0
    char names[kMaxRecords][kRecordNameChars + 1] = {};
};

// Asks the host for its channel data now and copies the names out; no channels when it
// gives none.
void readHostChannelNames(HostChannelNames& out);
// The current channel's own name; empty when the host has no channel.
std::string hostCurrentName();
