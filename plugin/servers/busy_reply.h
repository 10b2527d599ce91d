// The answer to a connection that a server has no room for, in the request's own protocol.
#pragma once

#include <cstddef>

// How long a refused connection is given to send its request, so that its answer can be in
// its protocol and carry its CSeq.
constexpr unsigned kBusyRequestWaitMs = 2000;
// What a client may wait before it tries again, in whole seconds.
constexpr unsigned kBusyRetrySeconds = 5;
// Room for the longest busy answer.
constexpr size_t kBusyReplyBytes = 256;

// Writes "503 Service Unavailable" into `out` for the request text of `length` bytes (none
// at all when it did not come): an RTSP reply with the request's CSeq when it has one, an
// HTTP one with a short text otherwise. The number of bytes written, at most capacity - 1.
size_t writeBusyReply(const char* request, size_t length, char* out, size_t capacity);
