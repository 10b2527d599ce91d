#include "win32/filefind.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "win32/text.h"

namespace {

using win32::lowerAscii;

// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01, and its 100 ns unit.
constexpr uint64_t kFiletimeEpochOffsetSeconds = 11644473600ull;
constexpr uint64_t kFiletimeUnitsPerSecond = 10000000ull;

// '*' any run, '?' one character; case-insensitive.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || lowerAscii(pattern[p]) == lowerAscii(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star first matches nothing. On a later mismatch it takes one more character and
            // matching resumes behind it: with "*ab" and "aab", 'b' fails on the second 'a', the
            // star takes the first 'a', and "ab" fits the rest.
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// Counts 100 ns units since 1601, so 1970-01-01 gives 116444736000000000. A negative tv_sec wraps
// in the cast, and adding the offset brings it back for times from 1601 on.
FILETIME filetimeOf(const timespec& t) {
    uint64_t units = (static_cast<uint64_t>(t.tv_sec) + kFiletimeEpochOffsetSeconds) * kFiletimeUnitsPerSecond +
                     static_cast<uint64_t>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

class FindObject final : public win32::KernelObject {
public:
    // Takes over the open stream; the destructor closes it.
    FindObject(DIR* dir, std::string pattern) : dir_(dir), pattern_(std::move(pattern)) {}
    ~FindObject() override { closedir(dir_); }

    // The next matching entry, or false at the end.
    bool next(WIN32_FIND_DATAA* data) {
        // Two threads may use one handle, and they share the position of the stream.
        std::lock_guard<std::mutex> lock(mutex_);
        while (dirent* entry = readdir(dir_)) {
            size_t length = std::strlen(entry->d_name);
            if (length >= MAX_PATH || !wildcardMatch(pattern_, entry->d_name)) continue;
            struct stat st;
            // Flag 0 follows symbolic links, so a link is reported with its target's type, size
            // and times.
            if (fstatat(dirfd(dir_), entry->d_name, &st, 0) != 0) continue;  // vanished or dangling
            std::memset(data, 0, sizeof *data);
            DWORD attributes = 0;
            if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
            if ((st.st_mode & S_IWUSR) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
            if (entry->d_name[0] == '.' && std::strcmp(entry->d_name, ".") != 0 &&
                std::strcmp(entry->d_name, "..") != 0)
                attributes |= FILE_ATTRIBUTE_HIDDEN;
            data->dwFileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
            data->ftCreationTime = filetimeOf(st.st_ctim);
            data->ftLastAccessTime = filetimeOf(st.st_atim);
            data->ftLastWriteTime = filetimeOf(st.st_mtim);
            uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
            data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data->nFileSizeLow = static_cast<DWORD>(size);
            std::memcpy(data->cFileName, entry->d_name, length + 1);
            return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    DIR* dir_;
    std::string pattern_;
};

// The reference taken here passes to the caller, who must release it. A handle to another kind of
// object loses its reference at once.
FindObject* findObjectOf(HANDLE handle) {
    win32::KernelObject* object = win32::referenceHandle(handle);
    auto* find = dynamic_cast<FindObject*>(object);
    if (find == nullptr) {
        if (object != nullptr) object->release();
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return find;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr || *lpFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = win32::forwardSlashes(lpFileName);
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder.find_first_of("*?") != std::string::npos || pattern.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if (pattern == "*.*") pattern = "*";  // the old spelling of "everything"
    // "plug*.dll" searches for "plug*.so", and the names found keep their ".so".
    if (win32::endsWithNoCase(pattern, ".dll")) pattern.replace(pattern.size() - 4, 4, ".so");

    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto* find = new (std::nothrow) FindObject(dir, pattern);
    if (find == nullptr) {
        closedir(dir);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (!find->next(lpFindFileData)) {
        find->release();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = win32::makeHandle(find);
    return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData) {
    FindObject* find = findObjectOf(hFindFile);
    if (find == nullptr) return FALSE;
    bool found = lpFindFileData != nullptr && find->next(lpFindFileData);
    find->release();
    if (!found) SetLastError(lpFindFileData != nullptr ? ERROR_NO_MORE_FILES : ERROR_INVALID_PARAMETER);
    return found ? TRUE : FALSE;
}

BOOL FindClose(HANDLE hFindFile) {
    FindObject* find = findObjectOf(hFindFile);
    if (find == nullptr) return FALSE;
    // Drops the reference of the lookup; the handle's own goes with CloseHandle.
    find->release();
    return CloseHandle(hFindFile);
}

BOOL DeleteFileA(LPCSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = win32::forwardSlashes(lpFileName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode) || unlink(path.c_str()) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    if (lpSystemTimeAsFileTime == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    *lpSystemTimeAsFileTime = filetimeOf(now);
}
