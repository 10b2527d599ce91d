/*
 * Converts text between UTF-16 and either UTF-8 or Windows-1252, behind the two Win32 conversion
 * calls and the narrow and widen helpers. Both Win32 calls follow the same path: check the
 * arguments, settle the input length, convert everything into a temporary string, then report its
 * size or copy it out if it fits. Since the copy comes last, a buffer that is too small is left
 * untouched. Malformed UTF-8 and unpaired surrogates become U+FFFD instead of making the call
 * fail.
 */
#include "com/wide.h"

#include <cstring>

#include "win32/handle.h"

namespace {

// Windows-1252 bytes 0x80..0x9F; 0 where the code page has no character.
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Gives the Windows-1252 byte for a UTF-16 unit, or -1 when there is none. Outside 0x80..0x9F the
// byte equals the character; the rest is searched in the table, so U+20AC, its first entry, gives
// 0x80, and U+0085 gives -1.
int ansiByte(char16_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == c && c != 0) return 0x80 + i;
    return -1;
}

// The lead byte tells the sequence length and the following bytes carry six bits each: U+20AC
// becomes E2 82 AC. The caller must have dealt with surrogates already.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string toUtf8(const char16_t* s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one is a single character: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i keeps the low half from being read
        // again.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner has no UTF-8 form.
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::u16string fromUtf8(const char* s, size_t n) {
    std::u16string out;
    size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        int extra;
        if (b < 0x80) {
            cp = b, extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3;
        } else {
            // A continuation byte with no lead, or a byte from 0xF8 up.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            // The length test comes first, so a sequence cut off by the end of the input is not
            // read past it.
            if (i + k >= n || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        // Four-byte sequences can hold values above the Unicode limit. Skipping just the lead byte
        // lets decoding resume at the next one, so E2 82 at the end of the input yields two
        // U+FFFD.
        if (!ok || cp > 0x10FFFF) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += extra + 1;
        if (cp >= 0x10000) {
            // The reverse of the pairing in toUtf8: 0x1F600 leaves 0xF600, whose upper bits 0x3D
            // give D83D and lower bits 0x200 give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

}  // namespace

size_t wcslen(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

int lstrlenW(LPCWSTR text) { return text == nullptr ? 0 : static_cast<int>(wcslen(text)); }

int WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (lpWideCharStr == nullptr || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (CodePage != CP_ACP && CodePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With a negative length the terminator is converted and counted too, so "abc" returns 4. With
    // an explicit length no terminator is added.
    size_t n = cchWideChar < 0 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string out;
    if (CodePage == CP_UTF8) {
        out = toUtf8(lpWideCharStr, n);
    } else {
        const char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
        bool used = false;
        for (size_t i = 0; i < n; ++i) {
            // Works unit by unit, so a surrogate pair produces two fallback characters.
            int b = ansiByte(lpWideCharStr[i]);
            if (b < 0) used = true;
            out += b < 0 ? fallback : static_cast<char>(b);
        }
        // Written for CP_ACP alone; a CP_UTF8 call leaves the caller's variable as it was.
        if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = used ? TRUE : FALSE;
    }
    if (cbMultiByte == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT CodePage, DWORD, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    if (lpMultiByteStr == nullptr || cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr) ||
        (CodePage != CP_ACP && CodePage != CP_UTF8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    if (CodePage == CP_UTF8) {
        out = fromUtf8(lpMultiByteStr, n);
    } else {
        for (size_t i = 0; i < n; ++i) {
            unsigned char b = static_cast<unsigned char>(lpMultiByteStr[i]);
            // The table's gaps come out as 0 and are turned into U+FFFD, so byte 0x81 does not
            // look like a terminator. A real zero byte stays 0.
            char16_t c = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : b;
            out += c == 0 && b != 0 ? u'\uFFFD' : c;
        }
    }
    if (cchWideChar == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Sizes are compared in UTF-16 units but copied in bytes.
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(WCHAR));
    return static_cast<int>(out.size());
}

namespace com {
std::string narrow(const WCHAR* text) { return text == nullptr ? std::string() : toUtf8(text, wcslen(text)); }
// Takes the length from the string, so embedded zero characters are kept.
std::u16string widen(const std::string& text) { return fromUtf8(text.data(), text.size()); }
}  // namespace com
