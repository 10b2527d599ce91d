// /status.json: what the server is doing now, for monitoring. A pure builder over a view the
// handler gathers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "servers/client_registry.h"

class ReplyWriter;

struct StatusView {
    std::string channelName;
    bool signal = false;
    std::vector<ClientRecord> clients;
    uint64_t nowMs = 0;  // the clock of ClientRecord::sinceMs
    bool broadcastRunning = false;
    int32_t protocol = 0;
    int32_t streamType = 0;
    std::string destination;  // address:port
    uint32_t broadcastKbps = 0;
    uint32_t muxRateKbps = 0;
    uint64_t uptimeMs = 0;
    // Each server: switched on, its port, and why it does not listen (empty while it does).
    struct Server {
        bool enabled = false;
        uint32_t port = 0;
        std::string failure;
    };
    Server http, xns;
    // AllowedClients: the setting as written, the entries in force and the malformed ones,
    // and the connections refused on each server.
    struct Access {
        std::string setting;
        bool everyone = true;
        std::vector<std::string> entries;
        std::vector<std::string> malformed;
        uint32_t refusedHttp = 0, refusedRtsp = 0, refusedXns = 0;
    };
    Access access;
};

// The access part of the view, as the setting and the servers' counts stand now.
StatusView::Access accessStatus();

// The text of `text` as a JSON string body: quotes, backslashes and control bytes escaped,
// bytes of 0x80 and above as the Latin-1 characters they stand for.
std::string jsonText(const std::string& text);

void writeStatus(ReplyWriter& w, const StatusView& view);
