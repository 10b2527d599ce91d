/*
 * Builds the JSON status reply from a view of plain values, whose access part accessStatus gathers
 * from the access list and the refusal counters. writeStatus puts the channel, broadcast and
 * servers first, then one client list per kind, and leaves the access object to writeAccess. From
 * the client lists on, items are appended with a reserve, and a flag remembers whether a list is
 * open, so that a full writer can still be given the matching closing brackets.
 */
#include "servers/status_document.h"

#include <cinttypes>
#include <cstdio>

#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "servers/access_list.h"
#include "servers/http_pages.h"
#include "servers/reply_writer.h"

namespace {

// The longest closing written here, a bracket, two braces and a line break, takes 5 bytes.
constexpr size_t kClosingReserve = 16;

const char* kindName(ClientKind kind) {
    switch (kind) {
    case ClientKind::httpStream:
        return "http";
    case ClientKind::xnsFile:
        return "xns";
    case ClientKind::rtspPlay:
        return "rtsp";
    }
    return "http";
}

// Appends ,"name":[texts]; false once the writer is full, with `open` telling whether the
// list was left open.
bool appendTexts(ReplyWriter& w, const char* name, const std::vector<std::string>& texts, bool& open) {
    // A list whose opening does not fit leaves `open` as it was, so the caller must start it as
    // false.
    if (!w.appendItem(kClosingReserve, ",\"%s\":[", name)) return false;
    open = true;
    const char* separator = "";
    for (const std::string& text : texts) {
        if (!w.appendItem(kClosingReserve, "%s\"%s\"", separator, jsonText(text).c_str())) return false;
        separator = ",";
    }
    if (!w.appendItem(kClosingReserve, "]")) return false;
    open = false;
    return true;
}

// Closes the clients object and adds the access one; the counts come first, as what a
// monitor wants most.
void writeAccess(ReplyWriter& w, const StatusView::Access& a) {
    // The steps below run in order and end at the first that does not fit, so nothing is written
    // after a list that was cut short except its closing.
    bool open = false;
    // In the access object or not yet in it, two braces close the document.
    if (w.appendItem(kClosingReserve,
                     "},\r\n\"allowedClients\":{\"refused\":{\"http\":%u,\"rtsp\":%u,\"xns\":%u},"
                     "\"everyone\":%s",
                     a.refusedHttp, a.refusedRtsp, a.refusedXns, a.everyone ? "true" : "false") &&
        w.appendItem(kClosingReserve, ",\"setting\":\"%s\"", jsonText(a.setting).c_str()) &&
        appendTexts(w, "entries", a.entries, open))
        appendTexts(w, "malformed", a.malformed, open);
    w.appendClosing(open ? "]}}\r\n" : "}}\r\n");
}

}  // namespace

StatusView::Access accessStatus() {
    // Holding the shared pointer keeps this list alive during the copy, so setting, entries and
    // malformed ones agree even if a new list takes effect meanwhile.
    const std::shared_ptr<const AccessList> list = currentAccessList();
    StatusView::Access a;
    a.setting = list->written;
    a.everyone = list->everyone();
    for (const AccessEntry& e : list->entries) a.entries.push_back(accessEntryText(e));
    a.malformed = list->malformed;
    a.refusedHttp = pluginState.servers.httpRefused;
    a.refusedRtsp = pluginState.servers.rtspRefused;
    a.refusedXns = pluginState.servers.xnsRefused;
    return a;
}

std::string jsonText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            // c is unsigned, so byte E9 prints as 00e9 and not as a sign-extended number; the six
            // characters and the terminator fit in 8.
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void writeStatus(ReplyWriter& w, const StatusView& v) {
    writeStandardHeader(w, "application/json");
    // A protocol other than RTP reads as "udp", and a stream type other than transport as
    // "elementary". Uptime is cut to whole seconds: 59999 ms gives 59.
    w.append("\r\n{\"server\":\"%s\",\"uptimeSeconds\":%" PRIu64
             ",\r\n\"channel\":{\"name\":\"%s\",\"signal\":%s},\r\n"
             "\"broadcast\":{\"running\":%s,\"protocol\":\"%s\",\"stream\":\"%s\",\"destination\":\"%s\","
             "\"kbps\":%u,\"muxRateKbps\":%u},\r\n",
             orbicast::kProductAgent, v.uptimeMs / 1000, jsonText(v.channelName).c_str(), v.signal ? "true" : "false",
             v.broadcastRunning ? "true" : "false", v.protocol == orbicast::kProtocolRtp ? "rtp" : "udp",
             v.streamType == orbicast::kStreamTransport ? "transport" : "elementary", jsonText(v.destination).c_str(),
             v.broadcastKbps, v.muxRateKbps);
    w.append("\"servers\":{");
    const char* separator = "";
    for (const auto& [name, server] : {std::pair{"http", &v.http}, std::pair{"xns", &v.xns}}) {
        // A server listens when it is enabled and has no failure text, so one that is switched off
        // shows false even without an error.
        w.append("%s\"%s\":{\"enabled\":%s,\"port\":%u,\"listening\":%s", separator, name,
                 server->enabled ? "true" : "false", server->port,
                 server->enabled && server->failure.empty() ? "true" : "false");
        if (!server->failure.empty()) w.append(",\"error\":\"%s\"", jsonText(server->failure).c_str());
        w.append("}");
        separator = ",";
    }
    // The clients object stays open here: writeAccess closes it, or the early return below does.
    w.append("},\r\n\"clients\":{");
    const ClientKind kinds[] = {ClientKind::httpStream, ClientKind::xnsFile, ClientKind::rtspPlay};
    bool inList = false;
    for (ClientKind kind : kinds) {
        if (!w.appendItem(kClosingReserve, "%s\"%s\":[", kind == kinds[0] ? "" : ",", kindName(kind))) break;
        inList = true;
        bool first = true;
        for (const ClientRecord& c : v.clients) {
            if (c.kind != kind) continue;
            // A record newer than the view's clock counts as 0 seconds, where the unsigned
            // difference would wrap.
            const uint64_t seconds = v.nowMs > c.sinceMs ? (v.nowMs - c.sinceMs) / 1000 : 0;
            // The break leaves only the inner loop. The closing bracket is still tried after it,
            // and if that is refused too, inList stays true.
            if (!w.appendItem(kClosingReserve, "%s\r\n {\"address\":\"%s\",\"seconds\":%" PRIu64 "}", first ? "" : ",",
                              jsonText(c.address).c_str(), seconds))
                break;
            first = false;
        }
        if (!w.appendItem(kClosingReserve, "]")) break;
        inList = false;
    }
    // A list cut short still closes, so the document stays valid JSON.
    if (inList || w.full()) {
        // Cut inside a list, the bracket ends the list and the braces end clients and the
        // document. writeAccess is skipped, since it begins by closing clients itself.
        w.appendClosing(inList ? "]}}\r\n" : "}}\r\n");
        return;
    }
    writeAccess(w, v.access);
}
