// The request framer as a connection drives it: the input is a run of receives, each
// cut where a 0xFF byte stands, appended to the connection's buffer; each whole request
// is taken off its front and the rest moved up, as the RTSP connection does.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz_targets.h"
#include "servers/request_parser.h"

namespace fuzz {
namespace {

// Where the first blank line of the bytes ends (after "\n\n" or "\n\r\n"), or 0.
size_t blankLineEnd(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// What the framer's answer must be for the bytes a connection holds.
void checkEnd(const char* buffer, size_t have, size_t end) {
    const std::string_view bytes(buffer, have);
    FUZZ_CHECK(end <= have);
    const bool zero = bytes.find('\0') != std::string_view::npos;
    if (have >= kRequestBytes || zero) {
        FUZZ_CHECK(end == have);  // what can never become a request is taken whole
        return;
    }
    const size_t blank = blankLineEnd(bytes);
    if (blank != 0) {
        FUZZ_CHECK(end == blank);  // exactly up to the blank line, never into the next request
        return;
    }
    // Without a blank line only a whole first line of fewer than three words ends it.
    const size_t lineEnd = bytes.find('\n');
    FUZZ_CHECK(end == 0 || end == have);
    if (lineEnd == std::string_view::npos) FUZZ_CHECK(end == 0);
}

}  // namespace

void requestEnd(Input input) {
    static char buffer[kRequestBytes + 1];
    size_t have = 0;
    std::memset(buffer, 0, sizeof buffer);
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i < input.size() && input[i] != 0xFF) continue;
        // A receive takes what room the buffer has left.
        const size_t length = std::min(i - start, kRequestBytes - have);
        std::copy_n(input.begin() + start, length, buffer + have);
        have += length;
        start = i + 1;
        for (;;) {
            const size_t end = ::requestEnd(buffer, have);
            checkEnd(buffer, have, end);
            if (end == 0) break;
            // The request itself is whole: asked again, it ends where it did.
            FUZZ_CHECK(::requestEnd(buffer, end) == end);
            have -= end;
            std::memmove(buffer, buffer + end, have);
            std::memset(buffer + have, 0, kRequestBytes - have);
            if (have == 0) break;
        }
        FUZZ_CHECK(buffer[kRequestBytes] == '\0');
    }
}

}  // namespace fuzz
