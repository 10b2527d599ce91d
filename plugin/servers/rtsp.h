// The RTSP methods spoken on the HTTP port: the replies go out in one send, and PLAY and
// TEARDOWN switch the broadcast through rtspPlayCount.
#pragma once

#include <cstddef>

#include "servers/request_parser.h"

class ReplySink;

// Answers an RTSP request (one of the RTSP methods, or any method with protocol word
// "RTSP/1.0"); `request` is its text, whose Transport header a SETUP reads. The reply is
// composed in `reply`.
void handleRtspRequest(const RequestFields& fields, const char* request, size_t length, ReplySink& sink, char* reply,
                       size_t replyCapacity);
