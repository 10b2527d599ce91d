/*
 * Parses the INI channel file into a ChannelFile, tolerating bad lines. loadChannelFile reads the
 * file under a size limit and hands the text to parseChannelFile, which feeds it line by line to a
 * Parser. A section header selects the channel or list being filled, and the key lines after it go
 * there, so line order matters. Bad input ends up in problems with its line number while parsing
 * goes on; only an unreadable or oversized file gives no result.
 */
#include "channel_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <unordered_set>

namespace vistrel {
namespace {

constexpr std::string_view kWhitespace = " \t\r\n";
constexpr const char* kSeparators = "/\\";

// Returns a view into s, or an empty view when s is all whitespace. It also removes the '\r' that
// CRLF files leave at the end of a line.
std::string_view trim(std::string_view s) {
    std::size_t first = s.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    std::size_t last = s.find_last_not_of(kWhitespace);
    return s.substr(first, last - first + 1);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Succeeds only when the whole trimmed text is a number that fits T: for uint16_t, "12x", "-1",
// "70000" and an empty text all give nothing.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
    s = trim(s);
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Zero is refused because it is reserved: startChannel uses it for "not given".
std::optional<uint32_t> parseId(std::string_view s) {
    auto id = parseNumber<uint32_t>(s);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// Empty items are dropped, so "1,,2," gives "1" and "2". The items are views into s and must not
// outlive its text.
std::vector<std::string_view> splitList(std::string_view s, char separator) {
    std::vector<std::string_view> items;
    while (true) {
        std::size_t at = s.find(separator);
        std::string_view item = trim(s.substr(0, at));
        if (!item.empty()) items.push_back(item);
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return items;
}

// The limit counts bytes, not characters.
std::string cut(std::string_view s, std::size_t limit) { return std::string(s.substr(0, std::min(s.size(), limit))); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A name that starts at a root or a drive ("C:") is not relative to the channel file.
bool rooted(std::string_view name) {
    if (!name.empty() && isSeparator(name.front())) return true;
    // Setting bit 0x20 folds ASCII capitals to lower case, 'C' (0x43) to 'c' (0x63), so one range
    // test covers both cases.
    const char letter = name.size() >= 2 && name[1] == ':' ? static_cast<char>(name[0] | 0x20) : '\0';
    return letter >= 'a' && letter <= 'z';
}

// Joined with the separator the folder itself uses.
std::string resolve(const std::string& folder, std::string_view name) {
    // An empty name stays empty instead of turning into the path of the folder itself.
    if (name.empty() || folder.empty() || rooted(name)) return std::string(name);
    if (isSeparator(folder.back())) return folder + std::string(name);
    // Folder "C:\rec" and name "a.ts" give "C:\rec\a.ts"; a folder without any separator, such as
    // ".", gives "./a.ts".
    std::size_t last = folder.find_last_of(kSeparators);
    const char separator = last == std::string::npos ? '/' : folder[last];
    return folder + separator + std::string(name);
}

// Section name "Kind ID"; the id, or nothing when the name is not of that kind.
enum class SectionKind { none, host, channel, favourites, unknown };

struct Section {
    SectionKind kind = SectionKind::none;
    uint32_t id = 0;
};

// "Channel 12" splits at the first blank into the word "Channel" and id 12. A missing, malformed
// or zero id makes the section unknown, even when the word itself is recognised. SectionKind::none
// is not returned; it marks the time before the first header.
Section classify(std::string_view name) {
    name = trim(name);
    if (equalsNoCase(name, "host")) return {SectionKind::host, 0};
    std::size_t space = name.find_first_of(" \t");
    if (space == std::string_view::npos) return {SectionKind::unknown, 0};
    std::string_view word = name.substr(0, space);
    auto id = parseId(name.substr(space));
    if (equalsNoCase(word, "channel")) return {id ? SectionKind::channel : SectionKind::unknown, id.value_or(0)};
    if (equalsNoCase(word, "favourites") || equalsNoCase(word, "favorites")) {
        return {id ? SectionKind::favourites : SectionKind::unknown, id.value_or(0)};
    }
    return {SectionKind::unknown, 0};
}

// Keeps the state between lines: the current section and, for a channel or favourite list, a
// pointer to the entry being filled. At most one of the two pointers is set. It holds references
// to file, folder and source, so these must outlive it.
class Parser {
public:
    Parser(ChannelFile& file, const std::string& folder, const std::string& source)
        : file_(file), folder_(folder), source_(source) {}

    void line(std::size_t number, std::string_view text) {
        line_ = number;
        text = trim(text);
        // Comment signs count only at the start of a line; a ';' or '#' further on belongs to the
        // value.
        if (text.empty() || text.front() == ';' || text.front() == '#') return;
        if (text.front() == '[') {
            std::size_t close = text.find(']');
            if (close == std::string_view::npos) return problem("section header without ']'");
            beginSection(text.substr(1, close - 1));
            return;
        }
        // The first '=' splits the line, so a value may itself contain '='.
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) return problem("line without '='");
        key(trim(text.substr(0, equals)), trim(text.substr(equals + 1)));
    }

private:
    void problem(const std::string& what) {
        file_.problems.push_back(source_ + ":" + std::to_string(line_) + ": " + what);
    }

    void beginSection(std::string_view name) {
        section_ = classify(name);
        // Both pointers are reset before anything can be rejected, so that the keys of a refused
        // section are dropped by key() instead of overwriting the previous entry.
        channel_ = nullptr;
        favourites_ = nullptr;
        switch (section_.kind) {
        case SectionKind::channel:
            // The set remembers ids already seen, which spares a search through up to 100000
            // channels for each new section.
            if (!channelIds_.insert(section_.id).second) {
                problem("channel " + std::to_string(section_.id) + " listed twice; the first one counts");
                section_.kind = SectionKind::unknown;
            } else if (file_.channels.size() >= kMaxChannels) {
                problem("more than " + std::to_string(kMaxChannels) + " channels");
                section_.kind = SectionKind::unknown;
            } else {
                channel_ = &file_.channels.emplace_back();
                channel_->id = section_.id;
            }
            break;
        case SectionKind::favourites:
            if (!favouriteIds_.insert(section_.id).second) {
                problem("favourite list " + std::to_string(section_.id) + " listed twice; the first one counts");
                section_.kind = SectionKind::unknown;
            } else if (file_.favourites.size() >= kMaxFavouriteLists) {
                problem("more than " + std::to_string(kMaxFavouriteLists) + " favourite lists");
                section_.kind = SectionKind::unknown;
            } else {
                favourites_ = &file_.favourites.emplace_back();
                favourites_->id = section_.id;
            }
            break;
        // Reached only for names that classify did not accept. A duplicate or surplus section
        // changes section_.kind after the switch has picked its case, so it is reported once, not
        // twice.
        case SectionKind::unknown:
            problem("unknown section [" + std::string(name) + "]");
            break;
        default:
            break;
        }
    }

    // Keys without a match are ignored silently, as are keys before the first section, where the
    // kind is none and both pointers are null.
    void key(std::string_view k, std::string_view v) {
        if (section_.kind == SectionKind::host) {
            if (equalsNoCase(k, "StartChannel")) {
                if (auto id = parseId(v))
                    file_.startChannel = *id;
                else
                    problem("StartChannel is not a channel id");
            }
        } else if (channel_) {
            channelKey(*channel_, k, v);
        } else if (favourites_) {
            if (equalsNoCase(k, "Name")) {
                favourites_->name = cut(v, kChannelNameBytes);
            } else if (equalsNoCase(k, "Channels")) {
                // A repeated Channels line replaces the earlier list. Ids are kept in the written
                // order, repeats included, and are not checked against the channels, whose
                // sections may come later.
                favourites_->channels.clear();
                for (std::string_view item : splitList(v, ',')) {
                    if (auto id = parseId(item))
                        favourites_->channels.push_back(*id);
                    else
                        problem("'" + std::string(item) + "' is not a channel id");
                }
            }
        }
    }

    // A refused single value leaves its field as it was, and a repeated key overwrites the earlier
    // value.
    void channelKey(Channel& c, std::string_view k, std::string_view v) {
        if (equalsNoCase(k, "Name")) {
            c.name = cut(v, kChannelNameBytes);
        } else if (equalsNoCase(k, "Stream")) {
            c.stream = std::string(v);
            // Resolved here once, while the original spelling stays in c.stream.
            c.streamPath = resolve(folder_, v);
        } else if (equalsNoCase(k, "Program")) {
            auto program = parseNumber<uint16_t>(v);
            if (!program || *program == 0) return problem("Program is not a programme number 1..65535");
            c.program = *program;
        } else if (equalsNoCase(k, "Video") || equalsNoCase(k, "Audio")) {
            auto flag = parseNumber<uint32_t>(v);
            if (!flag) return problem(std::string(k) + " is not 0 or 1");
            (equalsNoCase(k, "Video") ? c.video : c.audio) = *flag != 0;
        } else if (equalsNoCase(k, "Tracks")) {
            // Unlike the single values, a new Tracks line discards the old list first; bad items
            // are then reported and skipped while the good ones stay.
            c.tracks.clear();
            for (std::string_view item : splitList(v, ',')) {
                std::size_t colon = item.find(':');
                // "2:7" gives coding 2 and language 7, and "2" alone gives language 0. "2:" is
                // refused, because the text after the colon is empty.
                auto coding = parseNumber<uint32_t>(item.substr(0, colon));
                auto language = colon == std::string_view::npos ? std::optional<uint16_t>(0)
                                                                : parseNumber<uint16_t>(item.substr(colon + 1));
                if (!coding || !language) {
                    problem("track '" + std::string(item) + "' is not CODING:LANGUAGE");
                } else if (c.tracks.size() >= kMaxAudioTracks) {
                    problem("more than " + std::to_string(kMaxAudioTracks) + " audio tracks");
                    // The limit is reported once and the rest of the line is dropped.
                    break;
                } else {
                    c.tracks.push_back({*coding, *language});
                }
            }
        } else if (equalsNoCase(k, "Track")) {
            auto track = parseNumber<uint16_t>(v);
            // Checked against the fixed limit only, not against c.tracks, which a later line may
            // still fill or replace.
            if (!track || *track >= kMaxAudioTracks)
                return problem("Track is not 0.." + std::to_string(kMaxAudioTracks - 1));
            c.selectedTrack = *track;
        } else if (equalsNoCase(k, "ProgInfo")) {
            c.progInfo = cut(v, kChannelTextBytes);
        } else if (equalsNoCase(k, "Description")) {
            c.description = cut(v, kChannelTextBytes);
        }
    }

    ChannelFile& file_;
    const std::string& folder_;
    const std::string& source_;
    std::unordered_set<uint32_t> channelIds_;
    std::unordered_set<uint32_t> favouriteIds_;
    std::size_t line_ = 0;
    Section section_;
    Channel* channel_ = nullptr;  // stable: the vector does not grow while it is used
    FavouriteList* favourites_ = nullptr;
};

}  // namespace

// A linear search; the pointer is valid only as long as the channels vector is not changed. Null
// means no such id.
const Channel* ChannelFile::find(uint32_t id) const {
    for (const Channel& c : channels) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

const FavouriteList* ChannelFile::findFavourites(uint32_t id) const {
    for (const FavouriteList& f : favourites) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

ChannelFile parseChannelFile(std::string_view text, const std::string& folder, const std::string& source) {
    ChannelFile file;
    file.path = source;
    Parser parser(file, folder, source);
    std::size_t number = 0;
    while (!text.empty()) {
        // Without a '\n' end is npos and substr takes the whole rest, so a last line lacking its
        // newline is parsed too.
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        ++number;
        // An overlong line still counts in the numbering, so later problems name the right line.
        if (line.size() > kMaxChannelLineBytes) {
            file.problems.push_back(source + ":" + std::to_string(number) + ": line longer than " +
                                    std::to_string(kMaxChannelLineBytes) + " bytes");
        } else {
            parser.line(number, line);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return file;
}

std::optional<ChannelFile> loadChannelFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open channel file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[1 << 16];
    // The last, shorter read fails but has bytes in gcount, which are kept; the loop ends with the
    // following read, which gets none.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        // Tested before appending, so text does not grow past the limit even if the file grows
        // while being read.
        if (text.size() + static_cast<std::size_t>(in.gcount()) > kMaxChannelFileBytes) {
            error = "channel file " + path + " is larger than " + std::to_string(kMaxChannelFileBytes) + " bytes";
            return std::nullopt;
        }
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return parseChannelFile(text, folderOf(path), path);
}

// A separator at position 0 is kept, so "/a.ini" gives "/" and not an empty folder, which resolve
// would treat as no folder.
std::string folderOf(const std::string& path) {
    std::size_t slash = path.find_last_of(kSeparators);
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace vistrel
