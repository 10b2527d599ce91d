// Sends the first PES packet of a pack as elementary-stream datagrams.
#pragma once

#include <cstdint>

#include "broadcast/sender_core.h"

void sendElementaryPack(const uint8_t* pack, uint32_t length, uint64_t scr, SenderState& state,
                        const SenderSettings& settings, DatagramSink& sink);
