// A reply sink that keeps what the request handler sent, so its replies can be read back
// without a socket.
#pragma once

#include <cstddef>
#include <string>

#include "servers/http_handler.h"

class MemorySink : public ReplySink {
public:
    bool sendAll(const char* data, size_t length) override {
        bytes.append(data, length);
        return true;
    }
    int sendOnce(const char* data, size_t length) override {
        bytes.append(data, length);
        return static_cast<int>(length);
    }
    std::string bytes;
};
