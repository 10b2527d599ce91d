// /status.json from what the handler gathers: the channel's name (the broadcaster's), the
// clients' addresses, the servers' failures. Fields (cut at 0xFF): the document size, a
// byte of flags, the channel name, the destination, the two failures, then one field a
// client: its kind, its age and its address. The document must be JSON whatever the texts
// and however small the buffer.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_targets.h"
#include "input_fields.h"
#include "reply_checks.h"
#include "servers/reply_writer.h"
#include "servers/status_document.h"

namespace fuzz {
namespace {

constexpr size_t kMaxClients = 100;
// The head of the document always fits: its texts are at most these long (a channel
// record's name, "255.255.255.255:65535", a server's failure), escaped.
constexpr size_t kSmallestDocument = 4096;
constexpr size_t kNameChars = 64, kDestinationChars = 21, kFailureChars = 128;
constexpr int kDeepest = 8;

// A strict JSON reader (RFC 8259) that only says whether the text is one value.
class JsonCheck {
public:
    explicit JsonCheck(std::string_view text) : t_(text) {}
    bool document() {
        space();
        if (!value(0)) return false;
        space();
        return at_ == t_.size();
    }

private:
    bool value(int depth) {
        if (depth > kDeepest || at_ >= t_.size()) return false;
        const char c = t_[at_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return word("true") || word("false") || word("null");
    }
    bool object(int depth) {
        ++at_;
        space();
        if (take('}')) return true;
        do {
            space();
            if (!string()) return false;
            space();
            if (!take(':')) return false;
            space();
            if (!value(depth + 1)) return false;
            space();
        } while (take(','));
        return take('}');
    }
    bool array(int depth) {
        ++at_;
        space();
        if (take(']')) return true;
        do {
            space();
            if (!value(depth + 1)) return false;
            space();
        } while (take(','));
        return take(']');
    }
    bool string() {
        if (!take('"')) return false;
        while (at_ < t_.size()) {
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (at_ >= t_.size()) return false;
            const char e = t_[at_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i, ++at_)
                    if (at_ >= t_.size() || !std::strchr("0123456789abcdefABCDEF", t_[at_]) || t_[at_] == 0) return false;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
                return false;
            }
        }
        return false;
    }
    bool number() {
        take('-');
        if (take('0')) {
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        return true;
    }
    bool digits() {
        const size_t from = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        return at_ > from;
    }
    bool word(std::string_view w) {
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool take(char c) {
        if (at_ >= t_.size() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    void space() {
        while (at_ < t_.size() && std::strchr(" \t\r\n", t_[at_]) && t_[at_] != 0) ++at_;
    }
    std::string_view t_;
    size_t at_ = 0;
};

}  // namespace

void status(Input input) {
    InputFields fields(input);
    const size_t capacity = kSmallestDocument + size_t{fields.byte()} * 16;
    const uint8_t flags = fields.byte();
    StatusView view;
    view.signal = flags & 1;
    view.broadcastRunning = flags & 2;
    view.protocol = (flags >> 2) & 1;
    view.streamType = (flags >> 3) & 1;
    view.http.enabled = flags & 16;
    view.xns.enabled = flags & 32;
    view.http.port = 8000;
    view.xns.port = 1400;
    view.broadcastKbps = flags * 1000u;
    view.uptimeMs = uint64_t{flags} << 36;
    view.nowMs = uint64_t{1} << 40;
    view.channelName = fields.text().substr(0, kNameChars);
    view.destination = fields.text().substr(0, kDestinationChars);
    view.http.failure = fields.text().substr(0, kFailureChars);
    view.xns.failure = fields.text().substr(0, kFailureChars);
    for (size_t i = 0; i < kMaxClients && !fields.done(); ++i) {
        const std::string client = fields.text();
        if (client.size() < 2) continue;
        ClientRecord record;
        record.kind = static_cast<ClientKind>(static_cast<uint8_t>(client[0]) % 3);
        // Ages past the clock's now, too: a client admitted after the view was taken.
        record.sinceMs = view.nowMs - (uint64_t{static_cast<uint8_t>(client[1])} << 30) + 5000;
        std::strncpy(record.address, client.c_str() + 2, kClientAddressChars - 1);
        view.clients.push_back(record);
    }

    // Exactly the document's size, so a write past it shows.
    const std::unique_ptr<char[]> document(new char[capacity]);
    ReplyWriter w(document.get(), capacity);
    writeStatus(w, view);
    FUZZ_CHECK(w.size() < capacity && document[w.size()] == '\0');
    const std::string_view reply(w.data(), w.size());
    const std::string_view body =
        checkReplyHeader(reply, "HTTP/1.0 200 OK\r\n", {"Server", "Cache-Control", "Pragma", "Content-Type"});
    if (!JsonCheck(body).document()) {
        std::fprintf(stderr, "not JSON (%zu of %zu bytes):\n%.*s\n", w.size(), capacity, static_cast<int>(body.size()),
                     body.data());
        FUZZ_CHECK(false);
    }
    // A document cut short leaves clients out, never anything else.
    size_t listed = 0;
    for (size_t at = body.find("{\"address\":"); at != std::string_view::npos; at = body.find("{\"address\":", at + 1))
        ++listed;
    FUZZ_CHECK(listed <= view.clients.size());
    if (!w.full()) FUZZ_CHECK(listed == view.clients.size());
    FUZZ_CHECK(body.find("\"servers\":{") != std::string_view::npos);
}

}  // namespace fuzz
