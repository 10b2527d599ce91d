// Where a stream consumer that joins the running stream can start: a pack a player can
// begin decoding with.
#pragma once

#include <cstdint>
#include <span>

// On a channel with video, a pack whose video carries an MPEG-2 sequence header (00 00 01
// B3); on a channel without video, one whose audio PES begins with a frame (MPEG audio, or
// AC-3 with or without the sub-stream header). Reads only inside the pack.
bool isJoiningPoint(std::span<const uint8_t> pack, bool audioOnly);
