#include "win32/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/handle.h"
#include "win32/text.h"

namespace {

using win32::equalNoCase;

// Line end of the lines a write adds.
constexpr std::string_view kNewLine = "\r\n";
// Mode of a profile file that a write creates.
constexpr mode_t kNewFileMode = 0644;
constexpr size_t kReadChunk = 65536;

// One read-modify-write at a time within the process.
std::mutex& profileMutex() {
    // Allocated and not deleted, so a profile write from an exit-time destructor still has a mutex
    // to lock.
    static auto* mutex = new std::mutex;
    return *mutex;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// A value in matching quotes loses them.
std::string_view unquote(std::string_view value) {
    // The size test keeps a lone quote from matching itself as both ends. Only the outer pair
    // goes: "'a'" inside double quotes keeps its single ones.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Offsets into the file's content. next equals end only for a last line without a line end, which
// the insertion of a new key relies on.
struct Line {
    size_t start;  // first byte
    size_t end;    // end of the text, before CR LF or LF
    size_t next;   // first byte of the next line
};

// other is text without '=' or with nothing before it; lookups skip it, but it counts as non-blank
// when the place for a new key is chosen.
enum class LineKind { blank, section, key, other };

struct ParsedLine {
    LineKind kind = LineKind::blank;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

// "a\r\nb" gives {0, 1, 3} and {3, 4, 4}. A line end at the very end of the content starts no
// further line, and empty content gives no lines.
std::vector<Line> splitLines(const std::string& content) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t newline = content.find('\n', pos);
        Line line{pos, content.size(), content.size()};
        if (newline != std::string::npos) {
            line.end = newline;
            line.next = newline + 1;
            if (line.end > pos && content[line.end - 1] == '\r') --line.end;
        }
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

// The name and value returned are views into text, so they are valid only as long as the text they
// were cut from.
ParsedLine parseLine(std::string_view text) {
    ParsedLine parsed;
    std::string_view body = trim(text);
    if (body.empty()) return parsed;
    if (body.front() == '[') {
        size_t close = body.find(']');
        parsed.kind = LineKind::section;
        // body starts with '[', so close - 1 is the length of the name: in "[ab]" close is 3 and
        // two characters are taken. Without a ']' the name runs to the end of the line, and text
        // after the ']' is ignored.
        parsed.name = trim(body.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return parsed;
    }
    // The first '=' splits the line, so a value may hold more of them: "a=b=c" is key "a" with
    // value "b=c".
    size_t equals = body.find('=');
    if (equals == std::string_view::npos || trim(body.substr(0, equals)).empty()) {
        parsed.kind = LineKind::other;
        return parsed;
    }
    parsed.kind = LineKind::key;
    parsed.name = trim(body.substr(0, equals));
    parsed.value = trim(body.substr(equals + 1));
    return parsed;
}

// lines describes content as it was loaded. Changing content invalidates both the offsets and the
// views that parse returned.
struct Profile {
    std::string content;
    std::vector<Line> lines;

    ParsedLine parse(size_t index) const {
        const Line& line = lines[index];
        return parseLine(std::string_view(content).substr(line.start, line.end - line.start));
    }

    // The first section of that name: header line index and end (exclusive).
    bool findSection(std::string_view name, size_t* header, size_t* end) const {
        // With duplicate sections the first one wins, and keys in the later ones are not reached.
        // *end is the index of the next header, or the line count for the last section.
        for (size_t i = 0; i < lines.size(); ++i) {
            ParsedLine parsed = parse(i);
            if (parsed.kind != LineKind::section || !equalNoCase(parsed.name, trim(name))) continue;
            *header = i;
            size_t j = i + 1;
            while (j < lines.size() && parse(j).kind != LineKind::section) ++j;
            *end = j;
            return true;
        }
        return false;
    }

    bool findKey(size_t header, size_t end, std::string_view key, size_t* index) const {
        // The first of several equal keys wins, and *index is written only when one is found.
        for (size_t i = header + 1; i < end; ++i) {
            ParsedLine parsed = parse(i);
            if (parsed.kind == LineKind::key && equalNoCase(parsed.name, trim(key))) {
                *index = i;
                return true;
            }
        }
        return false;
    }
};

// On failure the profile is left empty with no lines, so a write that goes on to create a missing
// file starts from empty content.
bool readProfile(const std::string& path, Profile* profile) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // The n < 0 test has to come first, since the cast would turn -1 into a huge size. The
        // limit is checked before the append, so content never grows past it.
        if (n < 0 || profile->content.size() + static_cast<size_t>(n) > win32::kMaxProfileFileBytes) {
            ok = false;
            break;
        }
        if (n == 0) break;
        profile->content.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok) {
        profile->content.clear();
        return false;
    }
    profile->lines = splitLines(profile->content);
    return true;
}

// Reads the file; a missing or unreadable one sets ERROR_FILE_NOT_FOUND, a read one 0.
bool readNamed(LPCSTR fileName, Profile* profile) {
    const bool read = fileName != nullptr && readProfile(win32::forwardSlashes(fileName), profile);
    SetLastError(read ? 0 : ERROR_FILE_NOT_FOUND);
    return read;
}

std::optional<std::string> lookup(LPCSTR section, LPCSTR key, LPCSTR fileName) {
    Profile profile;
    if (!readNamed(fileName, &profile)) return std::nullopt;
    size_t header, end, index;
    if (!profile.findSection(section, &header, &end) || !profile.findKey(header, end, key, &index)) return std::nullopt;
    return std::string(unquote(profile.parse(index).value));
}

DWORD copyText(std::string_view text, LPSTR buffer, DWORD size) {
    // size must be at least 1, or size - 1 would wrap around. "hello" with size 4 stores "hel" and
    // returns 3.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
}

// Each name NUL-ended and a final NUL (an empty list is one NUL); a cut list ends its
// last name with two NULs and gives size-2.
DWORD copyList(const std::vector<std::string>& names, LPSTR buffer, DWORD size) {
    if (size < 2) {
        buffer[0] = '\0';
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (names.empty()) {
        buffer[0] = '\0';
        return 0;
    }
    size_t pos = 0;
    for (const std::string& name : names) {
        if (pos + name.size() + 2 > size) {
            // The last name that began before the cut keeps what fits; one that would
            // begin on the cut leaves the NUL of the name before it as the first of two.
            size_t room = pos < size - 2 ? size - 2 - pos : 0;
            std::memcpy(buffer + pos, name.data(), room);
            buffer[size - 2] = '\0';
            buffer[size - 1] = '\0';
            return size - 2;
        }
        std::memcpy(buffer + pos, name.data(), name.size());
        pos += name.size();
        buffer[pos++] = '\0';
    }
    buffer[pos] = '\0';
    return static_cast<DWORD>(pos);
}

bool hasLineBreak(LPCSTR text) { return text != nullptr && std::strpbrk(text, "\r\n") != nullptr; }

// What mkstemp puts after this in a temporary's name: six letters or digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
// replaceFile builds its mkstemp template from this count and isOurTemporary tests against it, so
// both stay in step through the constant.
constexpr size_t kTemporarySuffixChars = 6;
// A temporary of ours untouched for this long belongs to a write that was killed; one
// that is younger may be another process's write in progress.
constexpr time_t kStaleTemporarySeconds = 60;

bool isOurTemporary(std::string_view entry, std::string_view base) {
    // The exact length makes the substr calls below stay in range. For base "app.ini" it is 7 + 5
    // + 6 = 18, as in "app.ini.tmp-a1B2c3".
    if (entry.size() != base.size() + kTemporaryInfix.size() + kTemporarySuffixChars) return false;
    if (entry.substr(0, base.size()) != base || entry.substr(base.size(), kTemporaryInfix.size()) != kTemporaryInfix)
        return false;
    for (char c : entry.substr(base.size() + kTemporaryInfix.size())) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Removes what killed writes of this file left beside it.
void removeStaleTemporaries(const std::string& folder, std::string_view base) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const time_t now = time(nullptr);
    while (dirent* entry = readdir(dir)) {
        if (!isOurTemporary(entry->d_name, base)) continue;
        struct stat st;
        // Links are not followed and only regular files pass, so a link or folder that happens to
        // carry such a name is left alone.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - st.st_mtime >= kStaleTemporarySeconds) unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

// Makes a rename in the folder survive a crash; a folder that cannot be synced changes
// nothing about the write, which is in place.
void syncFolder(const std::string& folder) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool writeAll(int fd, const std::string& content) {
    size_t written = 0;
    while (written < content.size()) {
        // write may take only part of the data, so the loop goes on from the bytes already
        // written.
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Writes the whole file through a temporary beside it, on disk before it is renamed into
// place. A read-only file (no owner write permission) is refused, as Windows refuses a
// file with the read-only attribute, whoever the caller is.
bool replaceFile(const std::string& path, const std::string& content) {
    std::string target = path;
    // realpath fails for a file that does not exist yet, and then the path is used as given. The
    // string it returns is malloc'ed, hence the free.
    if (char* resolved = realpath(path.c_str(), nullptr)) {  // write through a link, not over it
        target = resolved;
        std::free(resolved);
    }
    mode_t mode = kNewFileMode;
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
        if ((st.st_mode & S_IWUSR) == 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        mode = st.st_mode & 07777;
    }
    const size_t slash = target.rfind('/');
    // "a.ini" gives ".", "/a.ini" gives "/" and "/x/a.ini" gives "/x". base is a view into target,
    // so target must not change from here on.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string_view base = slash == std::string::npos ? target : std::string_view(target).substr(slash + 1);
    removeStaleTemporaries(folder, base);

    // The temporary sits in the target's own folder because rename cannot move a file across file
    // systems.
    std::string temporary = target + std::string(kTemporaryInfix) + std::string(kTemporarySuffixChars, 'X');
    int fd = mkstemp(temporary.data());
    if (fd < 0) {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        return false;
    }
    bool ok = writeAll(fd, content);
    // mkstemp creates the file with mode 0600, so without this the replacement would lose the old
    // file's permissions. fchmod ignores the umask, so a new file gets exactly kNewFileMode.
    if (fchmod(fd, mode) != 0) ok = false;
    // Must precede the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (ok && fsync(fd) != 0) ok = false;
    // Runs even after an earlier failure so the descriptor is not leaked, and its own error also
    // stops the rename.
    if (close(fd) != 0) ok = false;
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(temporary.c_str());
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    syncFolder(folder);
    return true;
}

int digitOf(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

UINT parseProfileInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    unsigned base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    UINT value = 0;
    for (; i < text.size() && static_cast<unsigned>(digitOf(text[i])) < base; ++i)
        value = value * base + static_cast<UINT>(digitOf(text[i]));
    return negative ? 0u - value : value;
}

}  // namespace

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    if (lpAppName == nullptr || lpKeyName == nullptr) return static_cast<UINT>(nDefault);
    try {
        std::optional<std::string> value = lookup(lpAppName, lpKeyName, lpFileName);
        return value && !value->empty() ? parseProfileInt(*value) : static_cast<UINT>(nDefault);
    } catch (...) {
        return static_cast<UINT>(nDefault);
    }
}

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault, LPSTR lpReturnedString,
                               DWORD nSize, LPCSTR lpFileName) {
    if (lpReturnedString == nullptr || nSize == 0) return 0;
    try {
        std::string_view fallback = lpDefault != nullptr ? lpDefault : "";
        while (!fallback.empty() && isBlank(fallback.back())) fallback.remove_suffix(1);
        fallback = unquote(fallback);
        if (lpAppName == nullptr) {  // the sections, each header as written
            Profile profile;
            std::vector<std::string> names;
            if (readNamed(lpFileName, &profile)) {
                for (size_t i = 0; i < profile.lines.size(); ++i) {
                    ParsedLine parsed = profile.parse(i);
                    if (parsed.kind == LineKind::section) names.emplace_back(parsed.name);
                }
            }
            return copyList(names, lpReturnedString, nSize);
        }
        if (lpKeyName == nullptr) {  // the section's keys; no such section gives the default
            Profile profile;
            size_t header = 0, end = 0;
            if (!readNamed(lpFileName, &profile) || !profile.findSection(lpAppName, &header, &end))
                return copyText(fallback, lpReturnedString, nSize);
            std::vector<std::string> names;
            for (size_t i = header + 1; i < end; ++i) {
                ParsedLine parsed = profile.parse(i);
                if (parsed.kind != LineKind::key) continue;
                bool seen = false;
                for (const std::string& name : names) seen = seen || equalNoCase(name, parsed.name);
                if (!seen) names.emplace_back(parsed.name);
            }
            return copyList(names, lpReturnedString, nSize);
        }
        std::optional<std::string> value = lookup(lpAppName, lpKeyName, lpFileName);
        if (value) return copyText(*value, lpReturnedString, nSize);
        return copyText(fallback, lpReturnedString, nSize);
    } catch (...) {
        lpReturnedString[0] = '\0';
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName) {
    if (lpAppName == nullptr && lpKeyName == nullptr && lpString == nullptr) return TRUE;  // a flush: nothing cached
    // A value or key holding a line end or '=' is written as it is, as Windows does: what
    // reads it back later sees the lines and keys it makes.
    if (lpAppName == nullptr || lpFileName == nullptr || hasLineBreak(lpAppName) ||
        std::strchr(lpAppName, ']') != nullptr ||
        (lpKeyName != nullptr && (trim(lpKeyName).empty() || trim(lpKeyName).front() == '['))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::lock_guard<std::mutex> lock(profileMutex());
        const std::string path = win32::forwardSlashes(lpFileName);
        Profile profile;
        bool exists = readProfile(path, &profile);
        if (!exists && access(path.c_str(), F_OK) == 0) {  // there, but unreadable or too large
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        std::string& content = profile.content;
        size_t header = 0, end = 0, index = 0;
        bool haveSection = profile.findSection(lpAppName, &header, &end);

        if (lpKeyName == nullptr) {  // delete the section
            if (!haveSection) return TRUE;
            size_t from = profile.lines[header].start;
            size_t to = end < profile.lines.size() ? profile.lines[end].start : content.size();
            content.erase(from, to - from);
            return replaceFile(path, content) ? TRUE : FALSE;
        }

        // Key and value lose their leading blanks; a replaced key keeps its spelling.
        std::string_view value = lpString != nullptr ? lpString : "";
        while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
        std::string keyLine = std::string(trim(lpKeyName)) + "=" + std::string(value);
        if (haveSection && profile.findKey(header, end, lpKeyName, &index)) {
            const Line& line = profile.lines[index];
            if (lpString == nullptr) {
                content.erase(line.start, line.next - line.start);
            } else {
                keyLine = std::string(profile.parse(index).name) + "=" + std::string(value);
                content.replace(line.start, line.end - line.start, keyLine);
            }
        } else if (lpString == nullptr) {
            return TRUE;  // nothing to delete
        } else if (haveSection) {
            size_t last = header;
            for (size_t i = header + 1; i < end; ++i) {
                if (profile.parse(i).kind != LineKind::blank) last = i;
            }
            const Line& after = profile.lines[last];
            std::string insertion;
            if (after.next == after.end) insertion.append(kNewLine);  // that line had no line end
            insertion.append(keyLine).append(kNewLine);
            content.insert(after.next, insertion);
        } else {
            if (!content.empty() && content.back() != '\n') content.append(kNewLine);
            content.append("[").append(lpAppName).append("]").append(kNewLine);
            content.append(keyLine).append(kNewLine);
        }
        return replaceFile(path, content) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
