// The registry, kept in one text file that a person can read and edit.
//
// The file is a REGEDIT4 export: a line "REGEDIT4", then for each key a line
// "[HKEY_CLASSES_ROOT\path]" followed by its values, one a line: @="text" for the
// default value, "Name"="text" for a string (with \\ and \" escaped),
// "Name"=dword:0000abcd for a DWORD and "Name"=hex:01,02 for binary data.
// Its location is the environment variable WIN32_REGISTRY_FILE, by default
// $XDG_CONFIG_HOME/win32/registry.reg (XDG_CONFIG_HOME defaults to ~/.config).
// Every call reads the file afresh and every change rewrites it whole (through a
// new file renamed over the old), under a lock that other processes respect too.
// Key names compare without regard to case, as on the platform.
#pragma once

#include <string>

#include "win32/types.h"

struct HKEY__ {
    int unused;
};
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_BINARY 3u
#define REG_DWORD 4u

#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_KEY_DELETED 1018u
#define ERROR_CANTWRITE 1013u
#define ERROR_BADDB 1009u

// Opens the key, creating it and the keys above it as needed.
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegCloseKey(HKEY hKey);
// lpValueName NULL or "" is the default value. REG_SZ data includes its terminator.
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
// A NULL lpData asks for the size; too small a buffer gives ERROR_MORE_DATA and the size.
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED while it has some).
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes the key with all its subkeys and values.
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
// The index-th direct subkey's name, in the file's sorted order; ERROR_NO_MORE_ITEMS after the last.
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                   LPDWORD lpcchClass, LPFILETIME lpftLastWriteTime);

namespace com {
// The registry file in use.
std::string registryFilePath();
}  // namespace com
