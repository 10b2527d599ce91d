/*
 * Answers channel queries from the channel file, writing the results as fixed-size binary entries
 * into memory the caller owns. Nothing is cached: a query locates and loads the file anew, so an
 * edit shows at the next call. A list has its count at the start and its entries from
 * kListEntriesOffset on. The functions return 1 for success and 0 for failure, and exceptions are
 * turned into 0 before they reach the caller.
 */
#include "ch_demo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "channel_file.h"
#include "win32/windows.h"

namespace ch_demo {
namespace {

constexpr const char* kChannelFileVariable = "VISTREL_CHANNELS";
// The longest path Windows' wide functions take.
constexpr DWORD kMaxPathChars = 32768;

// The variable's value; empty when it is not set (or longer than any path).
std::string variable(const char* name) {
    std::string value(MAX_PATH, '\0');
    DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
    // When the buffer is too small, the call returns the size needed including the NUL. A value of
    // 300 characters gives 301 here, and the second call then returns 300.
    if (n >= value.size() && n <= kMaxPathChars) {
        value.resize(n);
        n = GetEnvironmentVariableA(name, value.data(), n);
    }
    // An n that still does not fit, because the value is too long or grew between the calls, gives
    // an empty result.
    value.resize(n < value.size() ? n : 0);
    return value;
}

// This library's own file; empty when it cannot be told.
std::string ownFile() {
    HMODULE self = nullptr;
    // The address of a function in this library identifies its module. The reference count stays
    // unchanged, so there is no handle to free.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&IsConnected), &self))
        return {};
    std::string path(MAX_PATH, '\0');
    while (true) {
        DWORD n = GetModuleFileNameA(self, path.data(), static_cast<DWORD>(path.size()));
        // A result equal to the buffer size means the path was cut, so the buffer doubles. A
        // failure returns 0 and so gives an empty path.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= kMaxPathChars) return {};
        path.resize(path.size() * 2);
    }
}

std::string channelFilePath() {
    if (std::string named = variable(kChannelFileVariable); !named.empty()) return named;
    if (std::string file = ownFile(); !file.empty()) {
        std::error_code ec;
        // Links are resolved first, so the folders are counted from the real file. A library at
        // /v/Plugins/X/lib.dll leads to /v/Channels/channels.ini.
        auto self = std::filesystem::canonical(file, ec);
        if (!ec) return (self.parent_path().parent_path().parent_path() / "Channels" / "channels.ini").string();
    }
    return "Channels/channels.ini";
}

std::optional<vistrel::ChannelFile> readChannels() {
    std::string error;
    return vistrel::loadChannelFile(channelFilePath(), error);
}

// Writes text NUL-terminated into a field, cut to leave room for the NUL.
void putText(uint8_t* field, std::size_t size, const std::string& text) {
    // The size must be at least 1. With size 4, "abcdef" is stored as "abc" and a NUL.
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// Does no bounds check; callers keep i below kMaxEntries.
uint8_t* entryAt(void* list, std::size_t i) {
    return static_cast<uint8_t*>(list) + kListEntriesOffset + i * kEntryBytes;
}

void putCount(void* list, std::size_t count) {
    int32_t n = static_cast<int32_t>(count);
    std::memcpy(list, &n, sizeof n);
}

void putEntry(uint8_t* e, uint32_t id, const std::string& name, const std::string& progInfo,
              const std::string& description) {
    // Clears the whole entry, so bytes that no field fills are zero rather than the caller's old
    // data.
    std::memset(e, 0, kEntryBytes);
    std::memcpy(e + kEntryIdOffset, &id, sizeof id);
    putText(e + kEntryNameOffset, kEntryNameBytes, name);
    putText(e + kEntryProgInfoOffset, kEntryProgInfoBytes, progInfo);
    putText(e + kEntryDescriptionOffset, kEntryDescriptionBytes, description);
}

void putChannel(uint8_t* e, const vistrel::Channel& c) { putEntry(e, c.id, c.name, c.progInfo, c.description); }

}  // namespace
}  // namespace ch_demo

using namespace ch_demo;

uint32_t IsConnected() {
    try {
        return readChannels() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// The list must have room for kMaxEntries entries, since the second argument is not read. Further
// favourites are left out; a file without favourites still succeeds with count 0.
uint32_t GetFavList(void* list, uint32_t) {
    try {
        if (!list) return 0;
        auto file = readChannels();
        if (!file) return 0;
        std::size_t n = std::min(file->favourites.size(), kMaxEntries);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& f = file->favourites[i];
            putEntry(entryAt(list, i), f.id, f.name, "", "");
        }
        putCount(list, n);
        return 1;
    } catch (...) {
        return 0;
    }
}

uint32_t GetChList(uint32_t favId, void* list, uint32_t, uint32_t, uint32_t) {
    try {
        if (!list) return 0;
        auto file = readChannels();
        if (!file) return 0;
        std::size_t n = 0;
        if (favId == kAllChannels) {
            for (const auto& c : file->channels) {
                if (n == kMaxEntries) break;
                putChannel(entryAt(list, n++), c);
            }
        } else {
            // An unknown list id is a failure, unlike a known list that is empty.
            const vistrel::FavouriteList* favourites = file->findFavourites(favId);
            if (!favourites) return 0;
            for (uint32_t id : favourites->channels) {
                if (n == kMaxEntries) break;
                // Ids without a channel are skipped and leave no gap: for 5, 9, 7 with 9 unknown,
                // the entries are 5 and 7 and the count is 2.
                if (const vistrel::Channel* c = file->find(id)) putChannel(entryAt(list, n++), *c);
            }
        }
        // Written last, so a failure on the way leaves the caller's count untouched.
        putCount(list, n);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Writes one bare entry at the start of the memory, with no count before it.
uint32_t GetChInfo(uint32_t channelId, void* entry) {
    try {
        if (!entry) return 0;
        auto file = readChannels();
        const vistrel::Channel* c = file ? file->find(channelId) : nullptr;
        if (!c) return 0;
        putChannel(static_cast<uint8_t*>(entry), *c);
        return 1;
    } catch (...) {
        return 0;
    }
}

// Fills nothing in and reports 0, the failure value of the other functions.
uint32_t FillTpInfo(uint32_t, void*, uint32_t) { return 0; }
