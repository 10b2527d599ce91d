// The host's channel file: an INI file with [Host], [Channel ID] and [Favourites ID]
// sections (the sample channels.ini documents every key). Shared by the host core and the
// channel-list subplugin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

inline constexpr std::size_t kMaxAudioTracks = 16;
inline constexpr std::size_t kChannelNameBytes = 64;   // the name field of the channel data
inline constexpr std::size_t kChannelTextBytes = 511;  // programme information, description
inline constexpr std::size_t kMaxChannelFileBytes = 64u << 20;
inline constexpr std::size_t kMaxChannelLineBytes = 64u << 10;
inline constexpr std::size_t kMaxChannels = 100000;
inline constexpr std::size_t kMaxFavouriteLists = 10000;

struct AudioTrack {
    uint32_t coding = 0;    // 0 MPEG-1, 1 MPEG-2, other: other codings (2 AC-3)
    uint16_t language = 0;  // the receiver's language number
};

struct Channel {
    uint32_t id = 0;
    std::string name;        // at most kChannelNameBytes
    std::string stream;      // as written in the file
    std::string streamPath;  // resolved against the channel file's folder
    uint16_t program = 0;    // programme of a transport-stream recording; 0: its only one
    bool video = false;
    bool audio = false;
    std::vector<AudioTrack> tracks;  // at most kMaxAudioTracks
    uint16_t selectedTrack = 0;
    std::string progInfo;
    std::string description;
};

struct FavouriteList {
    uint32_t id = 0;
    std::string name;
    std::vector<uint32_t> channels;
};

struct ChannelFile {
    std::string path;               // or the source named to parseChannelFile
    std::vector<Channel> channels;  // in file order, ids unique
    std::vector<FavouriteList> favourites;
    uint32_t startChannel = 0;          // 0: not given
    std::vector<std::string> problems;  // lines that were ignored, with the reason

    const Channel* find(uint32_t id) const;
    const FavouriteList* findFavourites(uint32_t id) const;
};

// Parses channel-file text; stream names that start neither at a root ('/' or '\\') nor
// at a drive ("C:") are resolved against folder, and problems name source and the line.
ChannelFile parseChannelFile(std::string_view text, const std::string& folder,
                             const std::string& source = "channel file");

// Reads and parses a channel file; nothing (and the reason in error) when it cannot be read.
std::optional<ChannelFile> loadChannelFile(const std::string& path, std::string& error);

// The folder of a file's path, up to its last separator ('/' or '\\'); "." for a bare name.
std::string folderOf(const std::string& path);

}  // namespace vistrel
