#include "com/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "win32/text.h"

namespace {

// REG_SZ data is kept with its closing zero byte, so the size a query reports includes it.
struct Value {
    std::string name;  // "" for the default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

// Keys sit in the Tree under their lower-case path, while path keeps the spelling for output. The
// sorted order puts everything below a key side by side, which deletion and enumeration depend on.
struct Key {
    std::string path;  // as first written, e.g. HKEY_CLASSES_ROOT\CLSID
    std::vector<Value> values;
};

using Tree = std::map<std::string, Key>;  // by lower-case path

// The path is looked up again in each call's fresh tree; a pointer to a Key would not outlive its
// Session.
struct OpenKey : HKEY__ {
    std::string path;
};

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// The handles given out and not yet closed, guarded by registryMutex(). A handle is looked up here
// before it is cast, so an unknown one is refused without being read.
std::set<HKEY>& liveKeys() {
    static std::set<HKEY> keys;
    return keys;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = win32::lowerAscii(c);
    return out;
}

// Holds the file lock (other processes) for the whole of one call.
class FileLock {
public:
    explicit FileLock(const std::string& file) {
        std::string dir = file.substr(0, file.rfind('/'));
        makeDirectories(dir);
        // The lock is on a separate file because saveTree() replaces the registry file by
        // renaming: a lock on that file would stay with the old one.
        fd_ = open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~FileLock() {
        // Closing the descriptor also gives up the flock.
        if (fd_ >= 0) close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    static void makeDirectories(const std::string& dir) {
        // Starting at 1 skips the leading slash: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
        // Folders that exist already just make mkdir fail, which is ignored.
        for (size_t i = 1; i <= dir.size(); ++i) {
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        }
    }

private:
    int fd_ = -1;
};

const char* rootName(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return "HKEY_CLASSES_ROOT";
    if (key == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
    if (key == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
    return nullptr;
}

// The path of an open or predefined key; false for an unknown handle.
bool pathOf(HKEY key, std::string* path) {
    // Predefined keys are tested first because they are fixed handle values with no OpenKey behind
    // them.
    if (const char* root = rootName(key)) {
        *path = root;
        return true;
    }
    if (liveKeys().count(key) == 0) return false;
    *path = static_cast<OpenKey*>(key)->path;
    return true;
}

std::string join(const std::string& base, LPCSTR sub) {
    std::string s = base;
    // A null or empty subkey means the base key itself. Backslashes at either end are dropped,
    // since they would give the same key a second path.
    if (sub != nullptr && *sub != '\0') {
        std::string part = sub;
        while (!part.empty() && part.back() == '\\') part.pop_back();
        while (!part.empty() && part.front() == '\\') part.erase(0, 1);
        if (!part.empty()) s += "\\" + part;
    }
    return s;
}

bool isRoot(const std::string& path) { return path.find('\\') == std::string::npos; }

// Text forms --------------------------------------------------------------------

std::string quoted(const std::string& s) {
    // Backslashes and quotes get a backslash in front, which unquote() takes off again: C:\x is
    // stored as "C:\\x".
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Reads a quoted text at s[i] (on the opening quote); i ends after the closing one.
bool unquote(const std::string& s, size_t& i, std::string* out) {
    // Text is appended to out, so callers pass an empty string. When the closing quote is missing
    // the result is false and out may hold part of the text.
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            *out += s[++i];
        } else if (s[i] == '"') {
            ++i;
            return true;
        } else {
            *out += s[i];
        }
    }
    return false;
}

void ensureKey(Tree& tree, const std::string& path) {
    size_t pos = 0;
    for (;;) {
        // Walks the path one level at a time and makes each missing parent:
        // HKEY_CLASSES_ROOT\CLSID\Sub touches three keys. Enumeration needs those parents to
        // exist.
        size_t next = path.find('\\', pos);
        std::string prefix = path.substr(0, next);
        Key& key = tree[lower(prefix)];
        // A key that is already there keeps its first spelling, even if this path uses other case.
        if (key.path.empty()) key.path = prefix;
        if (next == std::string::npos) break;
        pos = next + 1;
    }
}

void parseValue(const std::string& line, Key& key) {
    size_t i = 0;
    Value value;
    if (line[0] == '@') {
        i = 1;
    } else if (!unquote(line, i, &value.name)) {
        return;
    }
    if (i >= line.size() || line[i] != '=') return;
    ++i;
    std::string rest = line.substr(i);
    if (!rest.empty() && rest[0] == '"') {
        size_t j = 0;
        std::string text;
        if (!unquote(rest, j, &text)) return;
        // A string ends at its first zero byte, as it is written back.
        text = text.substr(0, text.find('\0'));
        value.type = REG_SZ;
        value.data.assign(text.begin(), text.end());
        value.data.push_back(0);
    } else if (rest.rfind("dword:", 0) == 0) {
        DWORD v = static_cast<DWORD>(std::strtoul(rest.c_str() + 6, nullptr, 16));
        value.type = REG_DWORD;
        value.data.resize(4);
        std::memcpy(value.data.data(), &v, 4);
    } else if (rest.rfind("hex:", 0) == 0) {
        value.type = REG_BINARY;
        std::stringstream bytes(rest.substr(4));
        std::string item;
        while (std::getline(bytes, item, ','))
            if (!item.empty()) value.data.push_back(static_cast<BYTE>(std::strtoul(item.c_str(), nullptr, 16)));
    } else {
        return;
    }
    for (Value& v : key.values) {
        if (win32::equalNoCase(v.name, value.name)) {
            v = value;
            return;
        }
    }
    key.values.push_back(value);
}

Tree loadTree(const std::string& file) {
    Tree tree;
    // A file that cannot be opened yields no lines, and so an empty tree.
    std::ifstream in(file);
    std::string line, logical;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.back() == '\\' && line.find("=hex:") != std::string::npos) {
            logical += line.substr(0, line.size() - 1);  // a long binary value goes on
            continue;
        }
        logical += line;
        std::string text = logical;
        logical.clear();
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        text = text.substr(start);
        if (text[0] == '[' && text.back() == ']') {
            std::string path = text.substr(1, text.size() - 2);
            // A heading that starts with a minus opens no key, and the value lines below it are
            // skipped until the next heading.
            if (path.empty() || path[0] == '-') {
                current = nullptr;
                continue;
            }
            ensureKey(tree, path);
            // The pointer stays good while more keys are added, because a std::map does not move
            // its elements.
            current = &tree[lower(path)];
        } else if (current != nullptr && (text[0] == '@' || text[0] == '"')) {
            parseValue(text, *current);
        }
    }
    return tree;
}

bool saveTree(const std::string& file, const Tree& tree) {
    std::string temp = file + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << "REGEDIT4\n";
        for (const auto& [lowerPath, key] : tree) {
            // A root is there whether it is written or not; its values are written.
            if (isRoot(key.path) && key.values.empty()) continue;
            out << "\n[" << key.path << "]\n";
            for (const Value& v : key.values) {
                out << (v.name.empty() ? std::string("@") : quoted(v.name)) << '=';
                if (v.type == REG_SZ) {
                    std::string text(v.data.begin(), v.data.end());
                    text = text.substr(0, text.find('\0'));
                    out << quoted(text);
                } else if (v.type == REG_DWORD && v.data.size() == 4) {
                    DWORD d;
                    std::memcpy(&d, v.data.data(), 4);
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "dword:%08x", d);
                    out << buf;
                } else {
                    out << "hex:";
                    for (size_t i = 0; i < v.data.size(); ++i) {
                        char buf[4];
                        std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
                        out << (i ? "," : "") << buf;
                    }
                }
                out << '\n';
            }
        }
        out.flush();
        if (!out) return false;
    }
    return std::rename(temp.c_str(), file.c_str()) == 0;
}

// One registry call: the lock, the tree as the file holds it, and writing it back.
class Session {
public:
    // Members are set up in the order they are declared: path, lock, tree. The lock must come
    // before the tree, or another process could write between this load and the save. It is held
    // until the Session ends.
    Session() : file_(com::registryFilePath()), lock_(file_), tree_(loadTree(file_)) {}
    Tree& tree() { return tree_; }
    Key* find(const std::string& path) {
        auto it = tree_.find(lower(path));
        if (it != tree_.end()) return &it->second;
        // A predefined root exists even in an empty file, so it is made on demand.
        if (isRoot(path)) {
            Key& root = tree_[lower(path)];
            root.path = path;
            return &root;
        }
        return nullptr;
    }
    LONG save() { return saveTree(file_, tree_) ? ERROR_SUCCESS : ERROR_CANTWRITE; }

private:
    std::string file_;
    FileLock lock_;
    Tree tree_;
};

HKEY newHandle(const std::string& path) {
    auto* key = new OpenKey;
    key->path = path;
    liveKeys().insert(key);
    return key;
}

Value* findValue(Key& key, LPCSTR name) {
    // A null name means the default value, stored under the empty name.
    std::string wanted = name != nullptr ? name : "";
    for (Value& v : key.values)
        if (win32::equalNoCase(v.name, wanted)) return &v;
    return nullptr;
}

}  // namespace

namespace com {
std::string registryFilePath() {
    // An explicit file comes first, then XDG_CONFIG_HOME if it is an absolute path, then .config
    // in the home folder. With HOME=/home/u the result is /home/u/.config/win32/registry.reg.
    if (const char* file = std::getenv("WIN32_REGISTRY_FILE"); file != nullptr && *file != '\0') return file;
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home != nullptr ? home : "/tmp") + "/.config";
    }
    return base + "/win32/registry.reg";
}
}  // namespace com

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string base;
    if (!pathOf(hKey, &base)) return ERROR_INVALID_HANDLE;
    std::string path = join(base, lpSubKey);
    Session session;
    bool existed = session.find(path) != nullptr;
    if (!existed) {
        // A handle whose own key has been deleted cannot be used to bring that key back by
        // creating something below it.
        if (session.find(base) == nullptr) return ERROR_KEY_DELETED;
        ensureKey(session.tree(), path);
        // A failed save returns before the handle is made, so the caller has nothing to close.
        if (LONG error = session.save()) return error;
    }
    if (lpdwDisposition != nullptr) *lpdwDisposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *phkResult = newHandle(path);
    return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string base;
    if (!pathOf(hKey, &base)) return ERROR_INVALID_HANDLE;
    std::string path = join(base, lpSubKey);
    Session session;
    Key* key = session.find(path);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    *phkResult = newHandle(key->path);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
    // Closing a predefined key does nothing and succeeds.
    if (rootName(hKey) != nullptr) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(registryMutex());
    // The handle leaves the live set before its memory is freed, so closing it a second time finds
    // no entry and is refused.
    if (liveKeys().erase(hKey) == 0) return ERROR_INVALID_HANDLE;
    delete static_cast<OpenKey*>(hKey);
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    if (lpData == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
    if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string path;
    if (!pathOf(hKey, &path)) return ERROR_INVALID_HANDLE;
    Session session;
    Key* key = session.find(path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    Value value;
    value.name = lpValueName != nullptr ? lpValueName : "";
    // The file has forms for text, dword and binary only, so other types become REG_BINARY and are
    // reported as such by a later query.
    value.type = dwType == REG_SZ || dwType == REG_DWORD ? dwType : REG_BINARY;
    if (cbData > 0) value.data.assign(lpData, lpData + cbData);
    // Text given without its terminator gets one: "abc" with cbData 3 is stored as 4 bytes.
    if (value.type == REG_SZ && (value.data.empty() || value.data.back() != 0)) value.data.push_back(0);
    if (Value* old = findValue(*key, lpValueName)) {
        *old = value;
    } else {
        key->values.push_back(value);
    }
    return session.save();
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string path;
    if (!pathOf(hKey, &path)) return ERROR_INVALID_HANDLE;
    Session session;
    Key* key = session.find(path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    Value* value = findValue(*key, lpValueName);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    // The type is set before the buffer is looked at, so a caller learns it even when only asking
    // for the size.
    if (lpType != nullptr) *lpType = value->type;
    DWORD size = static_cast<DWORD>(value->data.size());
    if (lpcbData == nullptr) return ERROR_SUCCESS;
    if (lpData == nullptr) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a short buffer. For a stored "abc" and room for 3 bytes, the count
    // becomes 4 and the caller can try again with that much.
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size > 0) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string path;
    if (!pathOf(hKey, &path)) return ERROR_INVALID_HANDLE;
    Session session;
    Key* key = session.find(path);
    if (key == nullptr) return ERROR_KEY_DELETED;
    Value* value = findValue(*key, lpValueName);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    // findValue() points into this same vector, so the difference from its start is the index to
    // erase.
    key->values.erase(key->values.begin() + (value - key->values.data()));
    return session.save();
}

namespace {
LONG deleteKey(HKEY hKey, LPCSTR lpSubKey, bool tree) {
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string base;
    if (!pathOf(hKey, &base)) return ERROR_INVALID_HANDLE;
    std::string path = join(base, lpSubKey);
    // A predefined root cannot be deleted, not even by passing it with an empty subkey.
    if (isRoot(path)) return ERROR_ACCESS_DENIED;
    Session session;
    if (session.find(path) == nullptr) return ERROR_FILE_NOT_FOUND;
    // The closing backslash keeps siblings out: deleting ...\abc must not match ...\abcd.
    std::string prefix = lower(path) + "\\";
    auto& t = session.tree();
    auto first = t.lower_bound(prefix);
    bool hasChildren = first != t.end() && first->first.compare(0, prefix.size(), prefix) == 0;
    // Without the tree flag a key that still has subkeys is refused and nothing changes.
    if (hasChildren && !tree) return ERROR_ACCESS_DENIED;
    while (first != t.end() && first->first.compare(0, prefix.size(), prefix) == 0) first = t.erase(first);
    // The key's own path lacks the closing backslash, so the loop above has not removed it.
    t.erase(lower(path));
    return session.save();
}
}  // namespace

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return deleteKey(hKey, lpSubKey, false); }
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return deleteKey(hKey, lpSubKey, true); }

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR, LPDWORD, LPFILETIME) {
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex());
    std::string path;
    if (!pathOf(hKey, &path)) return ERROR_INVALID_HANDLE;
    Session session;
    if (session.find(path) == nullptr) return ERROR_KEY_DELETED;
    std::string prefix = lower(path) + "\\";
    DWORD index = 0;
    for (auto it = session.tree().lower_bound(prefix); it != session.tree().end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        // A further backslash means a deeper level, which belongs to the enumeration of a subkey.
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        // The index counts direct subkeys in lower-case order and is worked out afresh in each
        // call. Deleting subkey 0 makes the old subkey 1 the new 0, so a loop that deletes as it
        // goes must not step forward.
        if (index++ != dwIndex) continue;
        // Lowering ASCII case keeps the length, so the prefix length also fits the path in its
        // original spelling.
        std::string name = it->second.path.substr(prefix.size());
        // The size passed in must have room for the terminator, but the length handed back leaves
        // it out: CLSID needs 6 and returns 5.
        if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
        std::memcpy(lpName, name.c_str(), name.size() + 1);
        *lpcchName = static_cast<DWORD>(name.size());
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_ITEMS;
}
