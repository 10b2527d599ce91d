#include "win32/environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <string_view>
#include <unistd.h>

#include "win32/handle.h"
#include "win32/text.h"

namespace {

// setenv may move the environment under a getenv running at the same time: the stand-in's
// own calls take turns.
std::mutex environmentMutex;

bool validName(LPCSTR name) { return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr; }

// Windows' variable names are case-insensitive: the exact spelling first, then any other.
const char* findVariable(LPCSTR name) {
    if (const char* value = std::getenv(name)) return value;
    const std::size_t length = std::strlen(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strlen(*entry) > length && (*entry)[length] == '=' &&
            win32::equalNoCase(std::string_view(*entry, length), name))
            return *entry + length + 1;
    }
    return nullptr;
}

}  // namespace

DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
    std::lock_guard lock(environmentMutex);
    const char* value = validName(lpName) ? findVariable(lpName) : nullptr;
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::size_t length = std::strlen(value);
    if (lpBuffer == nullptr || length >= nSize) return static_cast<DWORD>(length + 1);
    std::memcpy(lpBuffer, value, length + 1);
    return static_cast<DWORD>(length);
}

BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
    if (!validName(lpName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard lock(environmentMutex);
    const int result = lpValue != nullptr ? setenv(lpName, lpValue, 1) : unsetenv(lpName);
    if (result != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
