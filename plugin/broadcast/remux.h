// Remultiplexes program-stream packs into an MPEG-2 transport stream.
#pragma once

#include <cstdint>

#include "broadcast/sender_core.h"

// Entries of a CRC table: one per byte value.
constexpr uint32_t kCrcTableEntries = 256;

// Fills the given table, or the broadcast's own once at start-up. The latter lives with the
// broadcast's state (broadcast_sessions.cpp), so that the remultiplexer holds none and its
// core links without the rest of the plug-in.
void buildCrcTable();
void buildCrcTable(uint32_t* table);
// The MPEG-2 CRC-32 of a section (from its table_id byte) without its last 4 bytes, the
// CRC itself. The byte count comes from section_length in an 8-bit counter: at most 255
// bytes are covered, which holds every section the remultiplexer builds.
uint32_t sectionCrc(const uint32_t* table, const uint8_t* section);
// psiNow puts a PAT and PMT before the pack's packets whatever the time since the last.
void remuxPack(const uint8_t* pack, uint32_t length, uint64_t scr, SenderState& state, const SenderSettings& settings,
               DatagramSink& sink, bool psiNow = false);
