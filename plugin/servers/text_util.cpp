/*
 * Provides a microsecond clock and the cleaning of names. cleanText edits a buffer in place,
 * cleanedText does the same on a copy, and the name comparison and the path name are built on that
 * copy. The work is done byte by byte.
 */
#include "servers/text_util.h"

#include <cstring>

#include "win32/windows.h"

namespace {

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint32_t kMicrosPerMilli = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isUnsafe(char c) {
    switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return false;
    }
}

}  // namespace

uint64_t microClock() {
    LARGE_INTEGER frequency, counter;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 && QueryPerformanceCounter(&counter)) {
        return static_cast<uint64_t>(counter.QuadPart) * kMicrosPerSecond / static_cast<uint64_t>(frequency.QuadPart);
    }
    // A 32-bit product that wraps, as the tick count itself does.
    return static_cast<uint32_t>(GetTickCount() * kMicrosPerMilli);
}

char* cleanText(char* text, size_t capacity) {
    size_t n = strnlen(text, capacity);
    for (size_t i = 0; i < n; ++i) {
        // The order matters: a '*' becomes a space, and only then does '&' become '*', so "a*b&c"
        // gives "a b*c". Cleaning the result again would lose that '*'.
        if (isUnsafe(text[i])) text[i] = ' ';
        if (text[i] == '&') text[i] = '*';
    }
    while (n > 0 && isBlank(text[n - 1])) text[--n] = 0;
    size_t start = 0;
    while (start < n && isBlank(text[start])) ++start;
    return text + start;
}

std::string cleanedText(std::string_view text) {
    std::string copy(text);
    const char* start = cleanText(copy.data(), copy.size());
    // The cleaned text may fill the buffer without a terminator, so the search stops at the bytes
    // left after `start`.
    std::string out(start, strnlen(start, copy.size() - static_cast<size_t>(start - copy.data())));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

bool sameChannelName(std::string_view a, std::string_view b) {
    // Names with nothing left after cleaning match no other, not even each other.
    const std::string cleaned = cleanedText(a);
    return !cleaned.empty() && cleaned == cleanedText(b);
}

std::string channelDataName(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c >= 0x80) continue;
        out.push_back(c == ' ' ? '_' : static_cast<char>(c));
    }
    return out;
}

std::string streamPathName(std::string_view name) {
    // Spaces are already underscores here, so the cleaning trims only what it blanks itself: "News
    // 24/7?" becomes "News_24/7?", then "News_24 7", then "News_24_7".
    std::string out = cleanedText(channelDataName(name));
    for (char& c : out)
        if (c == ' ') c = '_';
    return out;
}
