/*
 * Turns the AllowedClients text into address and mask pairs and checks peers against them. A check
 * enters at admitsPeerAddress, which converts the address to host byte order, takes the list from
 * currentAccessList and asks its admits. parseAccessList cuts the text at separators and puts each
 * piece either into the entries or among the malformed ones. The cached list is the only shared
 * state; it is handed out as a shared pointer to const, so a caller can go on using its list while
 * another thread replaces the cached one.
 */
#include "servers/access_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/settings_store.h"
#include "win32/windows.h"
#include "win32/winsock.h"

namespace {

constexpr uint32_t kMaxOctet = 255;
constexpr uint32_t kMaxPrefix = 32;
constexpr uint32_t kDecimalBase = 10;

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A decimal number of at most `digits` digits, no leading zero, not above max; the text
// must be used up exactly.
std::optional<uint32_t> strictNumber(std::string_view text, size_t digits, uint32_t max) {
    // Limiting the length before converting keeps the value from overflowing: callers allow 2 or 3
    // digits, so it stays at 999 or below until the range check.
    if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * kDecimalBase + static_cast<uint32_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

std::optional<AccessEntry> parseEntry(std::string_view text) {
    uint32_t prefix = kMaxPrefix;
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        const std::optional<uint32_t> n = strictNumber(text.substr(slash + 1), 2, kMaxPrefix);
        if (!n) return std::nullopt;
        prefix = *n;
        text = text.substr(0, slash);
    }
    uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        // The last number takes all the text that is left, so "1.2.3.4.5" ends with "4.5", which
        // strictNumber refuses at the dot.
        const size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::optional<uint32_t> octet = strictNumber(text.substr(0, dot), 3, kMaxOctet);
        if (!octet) return std::nullopt;
        address = (address << 8) | *octet;
        // After the last number dot + 1 lies one past the end, where substr would throw; the
        // minimum gives an empty rest instead.
        text = text.substr(std::min(dot + 1, text.size()));
    }
    // Prefix 0 is set apart because shifting a 32-bit value by 32 is undefined. For /24 the shift
    // is 8 and the mask 0xFFFFFF00.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (kMaxPrefix - prefix);
    if ((address & ~mask) != 0) return std::nullopt;
    return AccessEntry{address, mask};
}

struct CacheLock {
    CRITICAL_SECTION section;
    CacheLock() { InitializeCriticalSection(&section); }
};

}  // namespace

bool AccessList::admits(uint32_t hostOrderAddress) const {
    if (everyone()) return true;
    for (const AccessEntry& e : entries)
        if ((hostOrderAddress & e.mask) == e.network) return true;
    return false;
}

AccessList parseAccessList(std::string_view text) {
    AccessList list;
    list.written = std::string(text);
    size_t at = 0;
    while (at < text.size()) {
        if (isSeparator(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        const std::string_view entry = text.substr(at, end - at);
        if (std::optional<AccessEntry> parsed = parseEntry(entry))
            list.entries.push_back(*parsed);
        else
            list.malformed.emplace_back(entry);
        at = end;
    }
    return list;
}

std::string accessEntryText(const AccessEntry& e) {
    char text[24];
    const uint32_t a = e.network;
    int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & kMaxOctet, (a >> 8) & kMaxOctet,
                          a & kMaxOctet);
    if (e.mask != ~uint32_t{0}) {
        uint32_t prefix = 0;
        // Counts the mask's bits by shifting them out at the top, which works because parseEntry
        // makes masks without gaps: 0xFFFFFF00 is zero after 24 shifts.
        for (uint32_t m = e.mask; m != 0; m <<= 1) ++prefix;
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "/%u", prefix);
    }
    return text;
}

std::string malformedEntriesText(const AccessList& list) {
    std::string out;
    for (const std::string& entry : list.malformed) {
        if (!out.empty()) out += ", ";
        out += "\"" + entry + "\"";
    }
    return out;
}

std::shared_ptr<const AccessList> currentAccessList() {
    static CacheLock lock;
    static std::shared_ptr<const AccessList> cached;
    char text[kAllowedClientsBytes];
    allowedClientsText(text);
    EnterCriticalSection(&lock.section);
    std::shared_ptr<const AccessList> list = cached;
    LeaveCriticalSection(&lock.section);
    // Parsing happens outside the lock. Two threads that see a change together may both parse it;
    // each returns a list for the text it read, and the later store stays cached.
    if (list && list->written == text) return list;
    list = std::make_shared<const AccessList>(parseAccessList(text));
    EnterCriticalSection(&lock.section);
    cached = list;
    LeaveCriticalSection(&lock.section);
    return list;
}

bool admitsPeerAddress(uint32_t networkOrderAddress) { return currentAccessList()->admits(ntohl(networkOrderAddress)); }
