// The folder part of a module's full file name, as GetModuleFileNameA gives it.
#pragma once

#include <cstddef>
#include <cstring>

// Characters up to and including the last path separator; 0 when there is none. Windows
// takes either separator and writes backslashes.
inline size_t folderLength(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    if (backslash && (!slash || backslash > slash)) slash = backslash;
    return slash ? static_cast<size_t>(slash - path + 1) : 0;
}
