// File search with wildcards.
#pragma once

#include "win32/handle.h"
#include "win32/types.h"

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// '*' and '?' in the last path component only, matched case-insensitively; a
// pattern ending in ".dll" matches shared objects ending in ".so". Files come in
// the order the file system lists them. No match: INVALID_HANDLE_VALUE with
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when the folder is missing).
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last match.
BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
// Ends the search; the handle is invalid afterwards.
BOOL FindClose(HANDLE hFindFile);

// For the removal of files left behind: the file goes (a folder or a missing file fails
// with ERROR_ACCESS_DENIED / ERROR_FILE_NOT_FOUND); and the time now, in FILETIME's units,
// to compare with ftLastWriteTime.
BOOL DeleteFileA(LPCSTR lpFileName);
void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);
