/*
 * Converts GUIDs, strings and HRESULTs to and from text, keeping no state between calls. GUID
 * parsing goes through widen because the system parser takes UTF-16. Both string converters call
 * the system twice, first for the size, then for the text.
 */
#include "com/objbase.h"

#include <cstdio>
#include <cwchar>

namespace com {

std::string guidText(REFGUID guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool parseGuid(const std::string& text, GUID* guid) {
    // 38 is 32 hex digits, 4 hyphens and 2 braces. The form is checked first because
    // CLSIDFromString also accepts program identifiers.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    std::wstring wide = widen(text);
    return SUCCEEDED(CLSIDFromString(wide.c_str(), guid));
}

std::string narrow(const WCHAR* text) {
    if (text == nullptr) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminating NUL, so 0 is a failure and 1 an empty string; "abc" gives
    // 4, cut to 3 below.
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::wstring widen(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string describe(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(hr), 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    // Without a system message, the hex code stands alone.
    if (n == 0) return code;
    return std::string(code) + " (" + std::string(text, n) + ")";
}

}  // namespace com
