// The answers to a connection that a server has no room for, or whose peer may not connect,
// in the request's own protocol.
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

// How long a peer that may not connect is given to send its request; room for the answer.
constexpr unsigned kForbiddenRequestWaitMs = 2000;
constexpr size_t kForbiddenReplyBytes = 512;
// Connections of such peers answered after their request at once; beyond these, one is
// answered "403" in HTTP without waiting, and the accept loop goes on.
constexpr unsigned kForbiddenAnswerRoom = 8;

// Writes "403 Forbidden" for a peer that the allowed clients do not name: RTSP with the
// request's CSeq when it has one, else HTTP with a short page. *rtsp tells which.
size_t writeForbiddenReply(const char* request, size_t length, char* out, size_t capacity, bool* rtsp);
