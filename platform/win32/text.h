// Small text helpers shared by the stand-ins (ASCII case rules, as the
// platform's ANSI comparisons of names use).
#pragma once

#include <string>
#include <string_view>

namespace win32 {

char lowerAscii(char c) noexcept;
bool equalNoCase(std::string_view a, std::string_view b) noexcept;
bool endsWithNoCase(std::string_view text, std::string_view suffix) noexcept;
bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept;
// Backslashes become '/', the path separator of this platform.
std::string forwardSlashes(std::string_view path);

}  // namespace win32
