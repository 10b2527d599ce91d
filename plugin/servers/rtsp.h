// The RTSP methods spoken on the HTTP port.
#pragma once

#include <cstddef>

#include "servers/request_parser.h"

class ReplySink;

constexpr const char* kRtspMethodList = "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE";

// Answers an RTSP request (one of the RTSP methods, or any method with protocol word
// "RTSP/1.0") in one send, composing the reply in `reply`.
void handleRtspRequest(const RequestFields& request, ReplySink& sink, char* reply, size_t replyCapacity);
