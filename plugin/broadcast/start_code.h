// The search for MPEG start code prefixes (00 00 01) in elementary stream payloads, sixteen
// positions at a time where the processor has SSE2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Offset of the first 00 00 01 at or after from that begins before end and lies wholly in
// bytes; end when there is none.
size_t nextStartCode(std::span<const uint8_t> bytes, size_t from, size_t end);
