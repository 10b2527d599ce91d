// A pass-through filter that orvel-play puts before the demultiplexer: every sample goes
// on unchanged, on the same thread, in the sender's own buffer, and is counted. The count
// is what reached the demultiplexer's input, whichever demultiplexer the system has.
#pragma once

#include "dshow/streams.h"

// A new tap with one reference; its pins are "In" and "Out", its counts in IStreamCounters.
HRESULT CreateCountingTap(IBaseFilter** tap);
