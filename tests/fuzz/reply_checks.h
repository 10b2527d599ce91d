// Checks shared by the targets that compose replies: the header of an HTTP or RTSP reply
// is lines of printable text, each ended by CR LF, up to the one blank line.
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzz {

// The header part of `reply` (up to and with its blank line), after checking that it is
// well formed and that every line but the status line starts with one of `names`;
// aborts otherwise. Returns the body that follows.
std::string_view checkReplyHeader(std::string_view reply, std::string_view statusPrefix,
                                  std::initializer_list<std::string_view> names);

// True when `text` holds no byte below 0x20 (nor DEL) other than CR LF pairs.
bool onlyLines(std::string_view text);

}  // namespace fuzz
