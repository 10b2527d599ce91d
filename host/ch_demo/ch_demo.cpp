#include "ch_demo.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "channel_file.h"

namespace ch_demo {
namespace {

constexpr const char* kChannelFileVariable = "VISTREL_CHANNELS";

std::string channelFilePath() {
    if (const char* named = std::getenv(kChannelFileVariable); named && *named) return named;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&IsConnected), &info) && info.dli_fname) {
        std::error_code ec;
        auto self = std::filesystem::canonical(info.dli_fname, ec);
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
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

uint8_t* entryAt(void* list, std::size_t i) {
    return static_cast<uint8_t*>(list) + kListEntriesOffset + i * kEntryBytes;
}

void putCount(void* list, std::size_t count) {
    int32_t n = static_cast<int32_t>(count);
    std::memcpy(list, &n, sizeof n);
}

void putEntry(uint8_t* e, uint32_t id, const std::string& name, const std::string& progInfo,
              const std::string& description) {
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
            const vistrel::FavouriteList* favourites = file->findFavourites(favId);
            if (!favourites) return 0;
            for (uint32_t id : favourites->channels) {
                if (n == kMaxEntries) break;
                if (const vistrel::Channel* c = file->find(id)) putChannel(entryAt(list, n++), *c);
            }
        }
        putCount(list, n);
        return 1;
    } catch (...) {
        return 0;
    }
}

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

uint32_t FillTpInfo(uint32_t, void*, uint32_t) { return 0; }
