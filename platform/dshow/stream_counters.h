// Our own interface, not the system's: how much a filter has taken in (samples and their
// bytes). The run time's sinks and demultiplexer here have it, and so have orvel-play's
// own filters on either platform.
#pragma once

#include "com/objbase.h"

// {7C1D4A52-93E0-4B6F-A41E-2D8B605F17C3}
inline constexpr IID IID_IStreamCounters = {
    0x7c1d4a52, 0x93e0, 0x4b6f, {0xa4, 0x1e, 0x2d, 0x8b, 0x60, 0x5f, 0x17, 0xc3}};

struct IStreamCounters : IUnknown {
    STDMETHOD(GetCounts)(LONGLONG* samples, LONGLONG* bytes) PURE;
};
