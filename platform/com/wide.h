// UTF-16 text at the COM boundary, and its conversion to the ANSI code page.
#pragma once

#include <string>

#include "win32/types.h"

typedef char16_t WCHAR;
typedef WCHAR OLECHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// A wide literal, as the SDK spells it.
#define OLESTR(str) u##str

#define CP_ACP 0
#define CP_UTF8 65001

// Characters before the terminator.
size_t wcslen(const WCHAR* text);
// Lengths as Win32's lstrlenW: 0 for NULL.
int lstrlenW(LPCWSTR text);
// cchWideChar -1: up to and with the terminator. CP_ACP is Windows-1252 (one byte per
// UTF-16 unit; what it cannot show becomes '?'); CP_UTF8 is UTF-8. cbMultiByte 0 asks
// for the size. A buffer too small gets nothing usable: 0 and ERROR_INSUFFICIENT_BUFFER.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
// The reverse: CP_ACP as Windows-1252, CP_UTF8 as UTF-8 (invalid bytes become U+FFFD).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar);

namespace com {
std::string narrow(const WCHAR* text);          // UTF-8, for messages and file names
std::u16string widen(const std::string& text);  // from UTF-8
}  // namespace com
