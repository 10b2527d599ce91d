/*
 * Turns one line of the XNS protocol at a time into a reply. XnsFramer cuts received bytes into
 * lines, handleXnsCommand runs each against its connection's session, and the first four
 * characters select the handler. Names carry the state between commands: a listing writes a
 * channel or folder id in parentheses, and a later OPEN or *CAT reads it back from there. Replies
 * point into the session's buffers, so each must be sent before the next command is handled. An
 * OPEN that joins as a reader is matched by one leave, at CLSE or at the end of the session.
 */
#include "servers/xns_command.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "channels/channel_list.h"

const char kXnsHello[] = "HELLO XSTREAM 6.0";
const char kXnsHelloReply[] = "HELLO XBOX!";

namespace {

constexpr std::string_view kRead = "READ";
constexpr std::string_view kTell = "TELL";
constexpr std::string_view kOpen = "OPEN";
constexpr std::string_view kClose = "CLSE";
constexpr std::string_view kDebug = "DBUG";
constexpr std::string_view kInfo = "INFO";
constexpr std::string_view kCatalogue = "*CAT";
constexpr std::string_view kBack = "BACK";
constexpr size_t kCommandWordChars = 4;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number at the start of the text, after blanks and an optional sign, as the
// players write them; false when no digit follows. The value saturates instead of
// wrapping.
bool leadingNumber(std::string_view text, int64_t& value) {
    // The ceiling of 2^40 lies above UINT32_MAX, so a number too large is still seen as too large
    // by the callers' range tests, while v * 10 + 9 stays far inside 64 bits. " -12)" gives -12;
    // on false, value is left as it was.
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) return false;
    constexpr int64_t kCeiling = int64_t{1} << 40;
    int64_t v = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) v = std::min(kCeiling, v * 10 + (text[i] - '0'));
    value = negative ? -v : v;
    return true;
}

// A name that fills its array has no zero byte, so the search stops at the capacity.
size_t nameLength(const char* name, size_t capacity) { return strnlen(name, capacity); }

}  // namespace

// Each byte is replaced by exactly one, so the length stays: "A (HD) & B" becomes "A [HD] + B".
// Bytes of 0x80 and above pass unchanged; without the unsigned cast, a signed char would make them
// look like control bytes.
std::string xnsItemName(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            c = ' ';
        else if (c == '(')
            c = '[';
        else if (c == ')')
            c = ']';
        else if (c == '<' || c == '>' || c == '"')
            c = ' ';
        else if (c == '&')
            c = '+';
    }
    return out;
}

// "News.(17).mpg" gives 17: the digits after the first '(' count, and the closing one is not
// checked. "(News).(0).mpg" begins with '(' and gives 0. As the first '(' decides, "A (2).(17)"
// would give 2, which is why xnsItemName takes parentheses out of names.
uint32_t xnsNameId(std::string_view name) {
    size_t open = name.find('(');
    if (open == std::string_view::npos || open == 0) return 0;
    int64_t value = 0;
    if (!leadingNumber(name.substr(open + 1), value)) return 0;
    // Only what a 32-bit unsigned id can hold names a channel or folder.
    if (value < 0 || value > UINT32_MAX) return 0;
    return static_cast<uint32_t>(value);
}

// For "OPEN,,a,b", index 2 gives "a", since the empty field is not counted. The result is a view
// into the line and lives no longer than it. After a trailing comma start equals the size, which
// ends the loop with nothing found.
std::string_view xnsField(std::string_view line, int index) {
    size_t start = 0;
    int found = 0;
    while (start <= line.size()) {
        size_t comma = line.find(',', start);
        size_t end = comma == std::string_view::npos ? line.size() : comma;
        if (end > start && ++found == index) return line.substr(start, end - start);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {};
}

// The list comes from calloc in emptyList, so it must go back through free, not delete.
void XnsSession::FreeList::operator()(ChannelList* list) const { std::free(list); }

XnsSession::XnsSession()
    : data_(new (std::nothrow) uint8_t[kXnsRecordBytes + kSlotBytes]), channels_(new (std::nothrow) XnsHostChannels) {
    // ready() looks at data_ alone, so dropping it here makes that one test cover both
    // allocations.
    if (!channels_) data_.reset();
    // The reserve only saves later growth; a session without it still works, so its failure is
    // ignored.
    try {
        listing_.reserve(kXnsListingBytes);
    } catch (...) {
    }
}

// Made anew for each command and holding only references: whatever must outlast a command belongs
// in the session.
struct XnsHandler {
    XnsSession& session;
    XnsEnvironment& environment;

    // The record in the session's data buffer: the text filled out with spaces, or cut.
    std::span<const uint8_t> writeRecord(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[kXnsRecordBytes + 1];
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had, so a long text needs the
        // bound. "0 OK" uses 4 bytes and gets 28 spaces; the terminating zero is never copied.
        size_t used = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kXnsRecordBytes);
        uint8_t* out = session.data_.get();
        std::memcpy(out, text, used);
        std::memset(out + used, ' ', kXnsRecordBytes - used);
        return {out, kXnsRecordBytes};
    }

    XnsReply record(const char* text) {
        XnsReply reply;
        reply.form = XnsForm::record;
        reply.first = writeRecord("%s", text);
        return reply;
    }

    static XnsReply hello() {
        XnsReply reply;
        reply.form = XnsForm::text;
        reply.first = {reinterpret_cast<const uint8_t*>(kXnsHelloReply), sizeof kXnsHelloReply - 1};
        return reply;
    }

    // The pack is read to just behind the record's place, and the record is written once the count
    // is known, so one span covers both: 1000 bytes give "1000 OK" padded to 32 and a reply of
    // 1032. When no pack came, "0 OK" goes out alone, and with the server off nothing is sent.
    XnsReply read(uint32_t requested) {
        if (!environment.serverEnabled()) return {};
        int64_t got = environment.readPack(session.data_.get() + kXnsRecordBytes, std::min(requested, kSlotBytes));
        if (got < 0) {
            XnsReply reply;
            reply.form = XnsForm::record;
            reply.first = writeRecord("%d OK", 0);
            return reply;
        }
        XnsReply reply;
        reply.form = XnsForm::recordAndData;
        writeRecord("%d OK", static_cast<int>(got));
        reply.first = {session.data_.get(), kXnsRecordBytes + static_cast<size_t>(got)};
        return reply;
    }

    // The session's list buffer, emptied; nullptr when it could not be had.
    ChannelList* emptyList() {
        // A failed allocation leaves the pointer null, so the next command that needs the list
        // tries again.
        if (!session.list_) session.list_.reset(static_cast<ChannelList*>(std::calloc(1, sizeof(ChannelList))));
        if (session.list_) session.list_->count = 0;
        return session.list_.get();
    }

    // Whether one of the subplugin's favourite lists holds the channel.
    bool listedChannel(uint32_t id) {
        // Without the buffer no channel counts as listed, so open refuses the id instead of
        // switching to it.
        ChannelList* list = emptyList();
        if (!list) return false;
        environment.favouriteLists(*list);
        // The ids first, as the one buffer is then refilled with each list's channels.
        std::vector<uint32_t> favourites;
        const uint32_t lists = listEntryCount(*list);
        for (uint32_t i = 0; i < lists; ++i)
            if (list->entries[i].id != 0) favourites.push_back(list->entries[i].id);
        for (uint32_t favourite : favourites) {
            list->count = 0;
            environment.channelsOf(favourite, *list);
            const uint32_t n = listEntryCount(*list);
            for (uint32_t j = 0; j < n; ++j)
                if (list->entries[j].id == id) return true;
        }
        return false;
    }

    XnsReply open(std::string_view line) {
        // An id of 0, from a name without one or from ".(0).mpg", skips both the lookup and the
        // switch: the file is then the current channel.
        uint32_t id = xnsNameId(xnsField(line, 2));
        // A file of a channel no list holds does not exist: it is neither switched to nor
        // opened, so the player does not record the current channel under its name.
        if (environment.subpluginLoaded() && id != 0 && !listedChannel(id)) return record("-1 FILE NOT FOUND");
        // The switch comes before the limit test: a refused open still switches.
        if (environment.subpluginLoaded() && id != 0) environment.switchChannel(id);
        // A connection whose file is open already counts as a reader: it must not join
        // twice, and its open is granted as it stands.
        if (!session.fileOpen_) {
            // The flag is set only after a successful join, because close and endXnsSession leave
            // on its word.
            if (!environment.joinReader()) return record("-1 ERROR PERMISSION DENIED");
            session.fileOpen_ = true;
        }
        XnsReply reply;
        reply.form = XnsForm::record;
        reply.first = writeRecord("%d OK", kXnsEndlessFileBytes);
        return reply;
    }

    XnsReply close() {
        if (!session.fileOpen_) return record("-1 FILE NOT OPEN");
        environment.leaveReader();
        session.fileOpen_ = false;
        return record("0 OK");
    }

    // Only the name is cleaned. The texts before and after it carry the parentheses that xnsNameId
    // relies on, so they must go in as they are.
    void appendItem(uint32_t attribute, const char* before, const char* name, size_t length, const char* after) {
        std::string& l = session.listing_;
        l += "<ITEM><ATTRIB>";
        l += std::to_string(attribute);
        l += "</ATTRIB><PATH>";
        l += before;
        l += xnsItemName(std::string_view(name, length));
        l += after;
        l += "</PATH></ITEM>\n";
    }

    void appendEntry(uint32_t attribute, const ChannelEntry& entry, const char* suffix) {
        // The longest text, ".(4294967295).mpg", has 17 characters and fits.
        char id[32];
        std::snprintf(id, sizeof id, ".(%u)%s", entry.id, suffix);
        appendItem(attribute, "", entry.name, nameLength(entry.name, kEntryNameChars), id);
    }

    void listFolder(uint32_t folderId) {
        ChannelList* list = emptyList();
        if (!list) return;
        environment.channelsOf(folderId, *list);
        uint32_t count = listEntryCount(*list);
        for (uint32_t i = 0; i < count; ++i) appendEntry(kXnsFileAttribute, list->entries[i], ".mpg");
    }

    void listFavourites(const XnsHostChannels& channels) {
        if (ChannelList* list = emptyList()) {
            environment.favouriteLists(*list);
            uint32_t count = listEntryCount(*list);
            for (uint32_t i = 0; i < count; ++i)
                if (list->entries[i].id != 0) appendEntry(kXnsFolderAttribute, list->entries[i], "");
        }
        // The current channel is listed even when the favourites could not be had. An index
        // outside the names gives an empty name, and the item still opens as id 0.
        const char* current = channels.current < kMaxRecords ? channels.names[channels.current] : "";
        appendItem(kXnsFileAttribute, "", current, nameLength(current, kRecordNameChars), ".(0).mpg");
    }

    void listHostChannels(const XnsHostChannels& channels) {
        uint32_t count = std::min<uint32_t>(channels.count, kMaxRecords);
        for (uint32_t i = 0; i < count; ++i) {
            const char* name = channels.names[i];
            size_t length = nameLength(name, kRecordNameChars);
            // In parentheses a name yields no id: opening it plays the current channel.
            if (i == channels.current)
                appendItem(kXnsFileAttribute, "", name, length, ".(0).mpg");
            else
                appendItem(kXnsFileAttribute, "(", name, length, ").(0).mpg");
        }
    }

    XnsReply catalogue(std::string_view line) {
        session.listing_.clear();
        session.listing_ += "<SHARES>\n";
        XnsHostChannels& channels = *session.channels_;
        environment.hostChannels(channels);
        std::string_view folder = xnsField(line, 2);
        // A folder name without an id also gives 0 and so shows the top level, as BACK does.
        uint32_t folderId = folder.empty() || folder == kBack ? 0 : xnsNameId(folder);
        if (environment.subpluginLoaded()) {
            if (folderId != 0)
                listFolder(folderId);
            else
                listFavourites(channels);
        } else {
            listHostChannels(channels);
        }
        session.listing_ += "</SHARES>";
        XnsReply reply;
        reply.form = XnsForm::recordAndListing;
        reply.first = writeRecord("%d OK", static_cast<int>(std::min<size_t>(session.listing_.size(), INT32_MAX)));
        // Taken after the last append, since a growing string may move its bytes. The record
        // before it announces the listing's length.
        reply.second = {reinterpret_cast<const uint8_t*>(session.listing_.data()), session.listing_.size()};
        return reply;
    }

    XnsReply handle(std::string_view line) {
        std::string_view word = line.substr(0, std::min(line.size(), kCommandWordChars));
        if (word == kRead) {
            if (!session.fileOpen_) return record("-1 FILE NOT OPEN");
            int64_t requested = 0;
            std::string_view field = xnsField(line, 3);
            // A length that is missing or not above 0 makes the line no READ at all.
            if (!field.empty() && leadingNumber(field, requested) && requested > 0)
                return read(static_cast<uint32_t>(std::min<int64_t>(requested, INT32_MAX)));
        }
        // A READ without a usable length matches none of the words below and ends, like any
        // unknown command, in the greeting.
        if (line == kXnsHello) return hello();
        if (word == kTell) return record("-1 OK");
        if (word == kOpen) return open(line);
        if (word == kClose) return close();
        if (word == kDebug) return record("0 OK");
        if (word == kInfo) return record("-1 OK");
        if (word == kCatalogue) return catalogue(line);
        return hello();
    }
};

XnsReply handleXnsCommand(std::string_view line, XnsSession& session, XnsEnvironment& environment) {
    if (!session.ready()) return {};
    return XnsHandler{session, environment}.handle(line);
}

// Does nothing after a CLSE or a second call, so the reader is never given back twice.
void endXnsSession(XnsSession& session, XnsEnvironment& environment) {
    if (!session.fileOpen_) return;
    environment.leaveReader();
    session.fileOpen_ = false;
}

bool XnsFramer::feed(const char* bytes, size_t length, const std::function<bool(std::string_view)>& command) {
    // Only a receive that filled the buffer can have been cut short by it.
    const bool filled = length == kXnsReceiveBytes;
    length = nameLength(bytes, length);
    auto emit = [&](size_t n) {
        // Emptied before the call, so the framer starts afresh even if the command stops it. The
        // bytes stay in place, but the view holds only during the call.
        pendingLength_ = 0;
        return command(std::string_view(pending_, n));
    };
    // "A\r\nB" gives A at the '\r', nothing at the '\n', and B after the loop.
    for (size_t i = 0; i < length; ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (pendingLength_ > 0 && !emit(pendingLength_)) return false;
            continue;
        }
        if (pendingLength_ == sizeof pending_ && !emit(sizeof pending_)) return false;
        pending_[pendingLength_++] = c;
    }
    // A zero byte shortens length, so such a receive is not taken as cut. The last byte is looked
    // at only when length is the full buffer, never at length 0.
    const bool cut = filled && length == kXnsReceiveBytes && bytes[length - 1] != '\r' && bytes[length - 1] != '\n';
    if (pendingLength_ > 0 && !cut) return emit(pendingLength_);
    return true;
}
