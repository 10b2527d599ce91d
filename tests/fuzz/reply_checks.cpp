/*
 * Splits a composed reply at its first blank line, aborts on a malformed header or an unlisted
 * field name, and hands back the body unchecked.
 */
#include "reply_checks.h"

#include "fuzz_targets.h"

namespace fuzz {

bool onlyLines(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up pass rather than compare as negative.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string_view checkReplyHeader(std::string_view reply, std::string_view statusPrefix,
                                  std::initializer_list<std::string_view> names) {
    const size_t blank = reply.find("\r\n\r\n");
    FUZZ_CHECK(blank != std::string_view::npos);
    // Keeps the last line's own CR LF, so every search for a line end below succeeds.
    const std::string_view header = reply.substr(0, blank + 2);
    FUZZ_CHECK(header.starts_with(statusPrefix));
    FUZZ_CHECK(onlyLines(header));
    size_t at = header.find("\r\n") + 2;
    while (at < header.size()) {
        const size_t end = header.find("\r\n", at);
        const std::string_view line = header.substr(at, end - at);
        bool known = false;
        // The ": " makes the whole name match; names may repeat or be absent.
        for (std::string_view name : names) known = known || (line.starts_with(name) && line.substr(name.size()).starts_with(": "));
        if (!known) {
            std::fprintf(stderr, "unexpected header line: %.*s\n", static_cast<int>(line.size()), line.data());
            FUZZ_CHECK(known);
        }
        at = end + 2;
    }
    return reply.substr(blank + 4);
}

}  // namespace fuzz
