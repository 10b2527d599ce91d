// Private profile (INI) files.
//
// Sections and keys compare case-insensitively; a missing file, section or key
// gives the default. A file name without a folder is taken from the current
// directory. Writes go to disk at once and leave every other byte of the file
// as it was.
#pragma once

#include "win32/types.h"

namespace win32 {
// A larger file is treated as unreadable (reads give the default, writes fail).
constexpr size_t kMaxProfileFileBytes = 16u * 1024u * 1024u;
}  // namespace win32

// Leading blanks, an optional sign and decimal (or 0x hex) digits, up to the first
// other character; no digits gives 0, an empty value the default, and large values wrap
// as a 32-bit UINT.
UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName);
// Copies the value (or the default), trimmed of surrounding blanks and of matching
// quotes, cut to nSize-1 characters and a NUL; returns the characters copied. A NULL
// section lists the section names, a NULL key the keys of the section (each NUL-ended,
// with a final NUL; a missing section gives the default). The last error is
// ERROR_FILE_NOT_FOUND for a missing file, else 0; nSize 0 changes nothing.
DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName);
// Replaces the key's value (the key keeps its spelling) or adds "key=value" after the
// section's last non-blank line, creating the section at the end of the file, or the
// file; key and value lose their leading blanks. A NULL value deletes the key, a NULL key
// the whole section. A value holding CR or LF, or a key holding '=', is written as it is,
// as Windows does; a section name holding either is refused. A read-only file (no owner
// write permission, the read-only attribute) is refused with ERROR_ACCESS_DENIED and
// left as it is. A write is on disk, file and folder, before it returns TRUE.
BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName);
