// The sink orvel-play writes an elementary stream to a file with: like the run time's file
// writer, but the file begins where a decoder can begin (see StreamBounds), so a stream
// joined in its middle still plays from its first byte.
#pragma once

#include <string>

#include "dshow/streams.h"
#include "stream_bounds.h"

class CElementaryFileSink;

// A new sink with one reference, writing `file` (created, emptied, when the graph leaves
// Stopped), or with no file only counting; it counts what it receives through
// IStreamCounters.
HRESULT CreateElementaryFileSink(StreamBounds::Kind kind, const std::string& file, CElementaryFileSink** sink);
IBaseFilter* AsFilter(CElementaryFileSink* sink);
// Whether the last run's stream reached its start; how many bytes before it were left
// out, and (once stopped) how many after its last whole picture.
bool StreamStarted(CElementaryFileSink* sink);
LONGLONG SkippedBytes(CElementaryFileSink* sink);
LONGLONG UnfinishedBytes(CElementaryFileSink* sink);
