/*
 * Implements Win32 module, resource and version calls on top of the dl* loader. An HMODULE is the
 * pointer dlopen returns, also read as the loader's link_map, so a handle is checked against the
 * loader's list before its fields are read. Names go through posixModulePath before a load or
 * lookup by name. Resources come from a table that a module exports through a function, and
 * FindResourceA hands out pointers into that table, so they last as long as the module stays
 * loaded. Version queries work on a self-contained block that buildVersionBlock copies out of the
 * module and VerQueryValueA later parses.
 */
#include "win32/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "win32/handle.h"
#include "win32/text.h"

namespace {

using win32::endsWithNoCase;
using win32::equalNoCase;

// Resource tables longer than this are taken as corrupt.
constexpr DWORD kMaxResourceEntries = 65536;
// Longest version text copied into a version block.
constexpr size_t kMaxVersionText = 4096;
// Written at the start of each block by buildVersionBlock; VerQueryValueA refuses a block that
// does not begin with it.
constexpr DWORD kVersionBlockMagic = 0x31524556u;  // "VER1"

// Text of this thread's latest failed LoadLibraryA. A successful load does not clear it, so it
// means something only right after a failure.
thread_local std::string tLoaderError;

// readlink does not end the text with NUL, so the string is built from the returned length. Gives
// an empty string on failure.
std::string executablePath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// "/opt/app/game" gives "/opt/app", "/game" gives "/", and a name without a slash, or an empty
// one, gives ".".
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The result is a view into the argument's characters, so the caller must keep the underlying
// string alive and unchanged while using it.
std::string_view baseNameOf(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// stat follows symbolic links, so a link to a regular file counts; a directory does not.
bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The reference is given back at once: the program itself is never unloaded, so the pointer stays
// good without one and callers have nothing to release.
HMODULE programHandle() {
    void* handle = dlopen(nullptr, RTLD_NOW);
    if (handle != nullptr) dlclose(handle);
    return static_cast<HMODULE>(handle);
}

// Carries the arguments and the answer of isLiveModule through the callback's single void pointer.
struct LiveSearch {
    link_map* head;
    const void* wanted;
    bool found;
};

// Walks the loader's list while dl_iterate_phdr holds the loader's lock, so no
// module can come or go during the walk.
int findLiveModule(dl_phdr_info*, size_t, void* data) {
    auto* search = static_cast<LiveSearch*>(data);
    for (link_map* map = search->head; map != nullptr; map = map->l_next) {
        if (map == search->wanted) {
            search->found = true;
            break;
        }
    }
    // Non-zero ends dl_iterate_phdr after its first call; one call is enough, as the loop above
    // has already walked the whole list.
    return 1;
}

// Compares addresses and does not dereference the module, so a stale or made-up handle can be
// tested. The program's link_map heads the loader's list, which makes its handle the starting
// point.
bool isLiveModule(HMODULE module) {
    LiveSearch search{reinterpret_cast<link_map*>(programHandle()), module, false};
    if (search.head == nullptr) return false;
    dl_iterate_phdr(findLiveModule, &search);
    return search.found;
}

// The module's own definition of the symbol; a definition that dlsym finds in
// one of the module's dependencies does not count.
void* ownSymbol(HMODULE module, const char* name) {
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) return nullptr;
    Dl_info info;
    link_map* owner = nullptr;
    // RTLD_DL_LINKMAP yields the link_map of the object that contains the address. Comparing it
    // with the handle tells the module's own symbol from one that dlsym reached through a
    // dependency.
    if (dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
    return owner == reinterpret_cast<link_map*>(module) ? symbol : nullptr;
}

// NULL means the program; anything else must be a loaded module.
bool resolveModule(HMODULE* module) {
    if (*module == nullptr) {
        *module = programHandle();
        return *module != nullptr;
    }
    return isLiveModule(*module);
}

// Going through ownSymbol matters here: a module without resources would otherwise answer with the
// table of a library it links to. Returns nullptr for a bad handle, no table, a wrong magic or an
// oversized count, and leaves the last error to the caller.
const Win32ResourceTable* resourceTableOf(HMODULE module) {
    if (!resolveModule(&module)) return nullptr;
    void* symbol = ownSymbol(module, WIN32_RESOURCE_TABLE_SYMBOL_NAME);
    if (symbol == nullptr) return nullptr;
    const Win32ResourceTable* table = reinterpret_cast<Win32ResourceTableFunction>(symbol)();
    if (table == nullptr || table->magic != win32::kResourceTableMagic || table->count > kMaxResourceEntries)
        return nullptr;
    return table;
}

// An integer id (MAKEINTRESOURCEA or "#123"), or false for a text name.
bool resourceId(LPCSTR name, WORD* id) {
    // Must come first: an integer id is a small number stored in the pointer itself, so name[0]
    // may be read only once this case is ruled out.
    if (IS_INTRESOURCE(name)) {
        *id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
        return true;
    }
    if (name[0] != '#' || name[1] == '\0') return false;
    unsigned long value = 0;
    for (const char* p = name + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Checked after each digit, so value cannot overflow however long the text is. "#65535" is
        // an id, while "#65536" returns false and is compared as text.
        if (value > 0xFFFF) return false;
    }
    *id = static_cast<WORD>(value);
    return true;
}

// "#16" equals MAKEINTRESOURCEA(16), as both reduce to the id 16. An id does not match a text
// name, and two text names compare without regard to case.
bool sameResourceName(LPCSTR a, LPCSTR b) {
    WORD idA = 0, idB = 0;
    bool numericA = resourceId(a, &idA);
    bool numericB = resourceId(b, &idB);
    if (numericA || numericB) return numericA && numericB && idA == idB;
    return equalNoCase(a, b);
}

// The version block: header, string records, then the NUL-ended texts.
struct VersionBlockHeader {
    DWORD magic;
    DWORD totalSize;
    VS_FIXEDFILEINFO fixed;
    WORD translation[2];
    DWORD stringCount;
};
// Both offsets count from the start of the block, not from the start of the texts, so the block
// can be copied anywhere.
struct VersionBlockString {
    DWORD keyOffset;
    DWORD valueOffset;
    DWORD valueLength;
};

// Packs two 16-bit parts, the first on top: 4 and 2 give 0x00040002. Also used to compare the
// translation pair with the hex digits in a query path.
DWORD versionPair(WORD high, WORD low) { return (static_cast<DWORD>(high) << 16) | low; }

// Loads the module for the duration of the call and copies everything needed into the block. On
// failure it returns false with the last error set and leaves the block untouched.
bool buildVersionBlock(LPCSTR fileName, std::vector<unsigned char>* block) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    HMODULE module = LoadLibraryA(fileName);
    if (module == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    const Win32VersionInfo* info = nullptr;
    if (const Win32ResourceTable* table = resourceTableOf(module)) {
        for (DWORD i = 0; i < table->count; ++i) {
            const Win32ResourceEntry& entry = table->entries[i];
            // The size test keeps an entry too small to hold a Win32VersionInfo from being read as
            // one; the search then goes on to the next entry.
            if (sameResourceName(entry.type, RT_VERSION) && entry.size >= sizeof(Win32VersionInfo)) {
                info = static_cast<const Win32VersionInfo*>(entry.data);
                break;
            }
        }
    }
    bool ok = info != nullptr;
    if (ok) {
        VersionBlockHeader header{};
        header.magic = kVersionBlockMagic;
        header.fixed.dwSignature = VS_FFI_SIGNATURE;
        header.fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
        header.fixed.dwFileVersionMS = versionPair(info->fileVersion[0], info->fileVersion[1]);
        header.fixed.dwFileVersionLS = versionPair(info->fileVersion[2], info->fileVersion[3]);
        header.fixed.dwProductVersionMS = versionPair(info->productVersion[0], info->productVersion[1]);
        header.fixed.dwProductVersionLS = versionPair(info->productVersion[2], info->productVersion[3]);
        header.fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
        header.fixed.dwFileOS = VOS__WINDOWS32;
        header.fixed.dwFileType = module == programHandle() ? VFT_APP : VFT_DLL;
        header.translation[0] = info->language;
        header.translation[1] = info->codePage;

        std::vector<std::pair<std::string, std::string>> strings;
        // The list ends at the first null key or at the array's limit, whichever comes first.
        // VerQueryValueA rejects blocks with more than this many strings, so both must use the
        // same limit.
        for (int i = 0; i < kWin32MaxVersionStrings && info->strings[i].key != nullptr; ++i) {
            const char* value = info->strings[i].value != nullptr ? info->strings[i].value : "";
            strings.emplace_back(std::string(info->strings[i].key, strnlen(info->strings[i].key, kMaxVersionText)),
                                 std::string(value, strnlen(value, kMaxVersionText)));
        }
        header.stringCount = static_cast<DWORD>(strings.size());
        std::vector<VersionBlockString> records;
        std::string texts;
        // Texts start right after the last record, so the number of strings has to be final before
        // the first offset is computed.
        size_t textStart = sizeof header + strings.size() * sizeof(VersionBlockString);
        for (const auto& [key, value] : strings) {
            VersionBlockString record;
            // Each offset is taken before its text is appended. With key "FileVersion" and value
            // "1.0" first, the key lies at textStart, the value at textStart + 12, and the next
            // key at textStart + 16.
            record.keyOffset = static_cast<DWORD>(textStart + texts.size());
            texts.append(key).push_back('\0');
            record.valueOffset = static_cast<DWORD>(textStart + texts.size());
            record.valueLength = static_cast<DWORD>(value.size());
            texts.append(value).push_back('\0');
            records.push_back(record);
        }
        header.totalSize = static_cast<DWORD>(textStart + texts.size());
        block->resize(header.totalSize);
        std::memcpy(block->data(), &header, sizeof header);
        if (!records.empty())
            std::memcpy(block->data() + sizeof header, records.data(), records.size() * sizeof(VersionBlockString));
        std::memcpy(block->data() + textStart, texts.data(), texts.size());
    } else {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    // info points into the module's memory, so the load is given back only after the block is
    // complete.
    FreeLibrary(module);
    return ok;
}

// The NUL-ended text at offset, when it lies wholly inside the block.
const char* blockText(const unsigned char* block, size_t total, DWORD offset) {
    // Also keeps total - offset below from wrapping around, since both are unsigned.
    if (offset >= total) return nullptr;
    if (std::memchr(block + offset, '\0', total - offset) == nullptr) return nullptr;
    return reinterpret_cast<const char*>(block + offset);
}

// Exactly eight digits fill a DWORD, so the shift loses nothing: "040904b0" gives 0x040904B0. The
// value is written only on success.
bool parseHex8(std::string_view text, DWORD* value) {
    if (text.size() != 8) return false;
    DWORD result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        result = (result << 4) | static_cast<DWORD>(digit);
    }
    *value = result;
    return true;
}

}  // namespace

namespace win32 {

// Only the last path component decides, so dots in directory names do not matter: "Audio.DLL"
// becomes "Audio.so", "codec" becomes "codec.so", "codec." becomes "codec", and "libm.so.6" stays
// as it is. base views path, so it must not be used once path has been edited. A null name counts
// as empty.
std::string posixModulePath(const char* name) {
    std::string path = forwardSlashes(name != nullptr ? name : "");
    std::string_view base = baseNameOf(path);
    if (endsWithNoCase(base, ".dll")) {
        path.replace(path.size() - 4, 4, ".so");
    } else if (!base.empty() && base.back() == '.') {
        path.pop_back();  // a trailing dot asks for no extension
    } else if (!base.empty() && base.find('.') == std::string_view::npos) {
        path += ".so";
    }
    return path;
}

// The pointer belongs to the calling thread's string and is good until that thread's next failed
// load.
const char* lastLoaderError() noexcept { return tLoaderError.c_str(); }

}  // namespace win32

// A name with a directory is tried at that place alone. A bare name is taken from beside the
// program if a file is there, and otherwise left to the loader's own search. Each success adds a
// load that FreeLibrary gives back.
HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || *lpLibFileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = win32::posixModulePath(lpLibFileName);
    std::vector<std::string> candidates;
    if (path.find('/') != std::string::npos) {
        if (path[0] != '/') {
            char cwd[PATH_MAX];
            // The loader remembers a module by the path it was opened with, and GetModuleHandleExA
            // reopens by that path, so it is made absolute to outlast a change of working
            // directory.
            if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
        }
        candidates.push_back(path);
    } else {
        std::string besideProgram = directoryOf(executablePath()) + "/" + path;
        candidates.push_back(isFile(besideProgram) ? besideProgram : path);
    }
    // Set when something was found but would not load; it chooses between ERROR_BAD_FORMAT and
    // ERROR_MOD_NOT_FOUND below.
    bool anyFile = false;
    for (const std::string& candidate : candidates) {
        bool searched = candidate.find('/') == std::string::npos;
        if (!searched && !isFile(candidate)) continue;
        dlerror();
        // RTLD_NOW makes unresolved functions fail here, where they can be reported, instead of at
        // the first call. RTLD_LOCAL keeps the module's symbols from serving modules loaded later.
        void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle != nullptr) return static_cast<HMODULE>(handle);
        const char* message = dlerror();
        tLoaderError = message != nullptr ? message : "cannot load";
        // A name the loader searched for and found nowhere is a missing module, not a bad one.
        if (!searched || std::strstr(tLoaderError.c_str(), "No such file") == nullptr) anyFile = true;
    }
    if (!anyFile) tLoaderError = path + ": no such file";
    SetLastError(anyFile ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr || !isLiveModule(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The program holds no load to give back, so freeing it succeeds and does nothing.
    if (hLibModule == programHandle()) return TRUE;
    return dlclose(hLibModule) == 0 ? TRUE : FALSE;
}

// A null module means the program. A symbol defined only in one of the module's dependencies is
// reported as ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (!resolveModule(&hModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {  // no ordinals here
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = ownSymbol(hModule, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

namespace {
// wanted is a view into a string owned by the caller; path is a copy, because the loader's text
// may go away once the iteration ends and its lock is released.
struct NameSearch {
    std::string_view wanted;
    std::string path;
};

int findModuleByName(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<NameSearch*>(data);
    // The main program is listed with an empty name; GetModuleHandleA deals with it separately.
    // Returning 0 goes on to the next module, 1 stops at the first match.
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    if (!equalNoCase(baseNameOf(info->dlpi_name), search->wanted)) return 0;
    search->path = info->dlpi_name;
    return 1;
}
}  // namespace

// Matches on the file name alone and ignores any directory given. The handle carries no load of
// its own, so the caller must not pass it to FreeLibrary.
HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    if (lpModuleName == nullptr) return programHandle();
    std::string path = win32::posixModulePath(lpModuleName);
    NameSearch search{baseNameOf(path), {}};
    // The string from executablePath is a temporary that lives until the end of this full
    // expression; a view of it stored in a variable would dangle.
    if (equalNoCase(search.wanted, baseNameOf(executablePath()))) return programHandle();
    dl_iterate_phdr(findModuleByName, &search);
    if (!search.path.empty()) {
        // RTLD_NOLOAD yields a handle only if the module is still loaded, so one unloaded since
        // the search gives nullptr instead of being loaded again.
        void* handle = dlopen(search.path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);  // NOLOAD still counts a load; give it back
            return static_cast<HMODULE>(handle);
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    std::string path;
    if (hModule == nullptr || hModule == programHandle()) {
        path = executablePath();
    } else {
        if (!isLiveModule(hModule)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // Reading l_name is allowed only because isLiveModule has just found this link_map in the
        // loader's list.
        path = reinterpret_cast<link_map*>(hModule)->l_name;
        if (path.empty()) path = executablePath();
        if (path[0] != '/') {
            // realpath allocates the result, hence the free. If it fails, the path is returned as
            // the loader has it.
            if (char* resolved = realpath(path.c_str(), nullptr)) {
                path = resolved;
                std::free(resolved);
            }
        }
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Strictly less, to leave room for the NUL. With nSize 10, a path of 9 characters fits and
    // returns 9; one of 10 is cut to 9 plus the NUL and returns 10, so a result equal to nSize
    // means a cut.
    if (path.size() < nSize) {
        std::memcpy(lpFilename, path.data(), path.size());
        lpFilename[path.size()] = '\0';
        return static_cast<DWORD>(path.size());
    }
    std::memcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

// Unless the unchanged flag is given, the handle comes with a load that the caller returns through
// FreeLibrary. The output is cleared first, so every failure with a non-null phModule leaves
// nullptr there.
BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
    constexpr DWORD kKnownFlags = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                  GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    const bool pin = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    const bool unchanged = (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    if (phModule != nullptr) *phModule = nullptr;
    if (phModule == nullptr || (dwFlags & ~kKnownFlags) != 0 || (pin && unchanged)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE module = nullptr;
    // With this flag lpModuleName is not text but an address inside the wanted module, so it must
    // not be read as a string.
    if ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        Dl_info info;
        link_map* map = nullptr;
        if (lpModuleName == nullptr ||
            dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        module = reinterpret_cast<HMODULE>(map);
    } else if ((module = GetModuleHandleA(lpModuleName)) == nullptr) {
        return FALSE;
    }
    if (!unchanged && module != programHandle()) {
        // A load of its own, by the path the loader knows the module by.
        const char* path = reinterpret_cast<link_map*>(module)->l_name;
        // RTLD_NOLOAD on a loaded module just raises its count. For a pin, RTLD_NODELETE also
        // keeps it in memory even after the count drops to zero.
        void* again = dlopen(path, RTLD_NOW | RTLD_NOLOAD | (pin ? RTLD_NODELETE : 0));
        // The path may by now lead to no module or to a different one; the load just taken is then
        // returned and the call fails.
        if (again != module) {
            if (again != nullptr) dlclose(again);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    }
    *phModule = module;
    return TRUE;
}

// The HRSRC is the address of the table entry itself, so nothing is allocated. The first entry
// matching type and name wins, and typeSeen lets the error tell an absent type from an absent
// name.
HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
    const Win32ResourceTable* table = resourceTableOf(hModule);
    if (table == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeSeen = false;
    for (DWORD i = 0; i < table->count; ++i) {
        const Win32ResourceEntry& entry = table->entries[i];
        if (!sameResourceName(entry.type, lpType)) continue;
        typeSeen = true;
        if (sameResourceName(entry.name, lpName))
            return reinterpret_cast<HRSRC>(const_cast<Win32ResourceEntry*>(&entry));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

// The data already lies in the module's memory, so loading is just reading the entry's pointer;
// the module argument is not needed.
HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(const_cast<void*>(reinterpret_cast<const Win32ResourceEntry*>(hResInfo)->data));
}

// LoadResource's result is already the data's address, so there is nothing to lock or unlock.
LPVOID LockResource(HGLOBAL hResData) { return reinterpret_cast<LPVOID>(hResData); }

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const Win32ResourceEntry*>(hResInfo)->size;
}

// FALSE is this call's success value in Win32; there is nothing to release.
BOOL FreeResource(HGLOBAL) { return FALSE; }

// Builds the whole block just to measure it, and GetFileVersionInfoA builds it again. Returns 0 on
// failure, with the last error set while building.
DWORD GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::vector<unsigned char> block;
    if (!buildVersionBlock(lptstrFilename, &block)) return 0;
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<unsigned char> block;
    if (!buildVersionBlock(lptstrFilename, &block)) return FALSE;
    // The header must fit whole, since totalSize is patched into the copy below and VerQueryValueA
    // reads a full header before checking anything.
    if (dwLen < sizeof(VersionBlockHeader)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD copied = dwLen < block.size() ? dwLen : static_cast<DWORD>(block.size());
    std::memcpy(lpData, block.data(), copied);
    // A cut copy says how much it holds, so queries never read past it.
    std::memcpy(static_cast<unsigned char*>(lpData) + offsetof(VersionBlockHeader, totalSize), &copied, sizeof copied);
    return TRUE;
}

// Answers are pointers into the caller's block, not copies, so they last as long as that block.
// The block must have at least a header's worth of readable bytes.
BOOL VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) return FALSE;
    const auto* block = static_cast<const unsigned char*>(pBlock);
    VersionBlockHeader header;
    std::memcpy(&header, block, sizeof header);
    if (header.magic != kVersionBlockMagic || header.totalSize < sizeof header) return FALSE;
    const size_t total = header.totalSize;
    auto answer = [&](const void* data, UINT length) {
        *lplpBuffer = const_cast<void*>(data);
        if (puLen != nullptr) *puLen = length;
        return TRUE;
    };

    std::string_view path(lpSubBlock);
    if (path.empty() || path == "\\")
        return answer(block + offsetof(VersionBlockHeader, fixed), sizeof(VS_FIXEDFILEINFO));
    if (equalNoCase(path, "\\VarFileInfo\\Translation"))
        return answer(block + offsetof(VersionBlockHeader, translation), sizeof header.translation);

    constexpr std::string_view kStringPrefix = "\\StringFileInfo\\";
    if (!win32::startsWithNoCase(path, kStringPrefix)) return FALSE;
    path.remove_prefix(kStringPrefix.size());
    size_t slash = path.find('\\');
    DWORD translation = 0;
    if (slash == std::string_view::npos || !parseHex8(path.substr(0, slash), &translation)) return FALSE;
    // The eight digits are language then code page: "040904b0" matches a block whose translation
    // is 0x0409, 0x04B0. Any other pair has no strings here.
    if (translation != versionPair(header.translation[0], header.translation[1])) return FALSE;
    std::string_view key = path.substr(slash + 1);

    const size_t recordsEnd = sizeof header + static_cast<size_t>(header.stringCount) * sizeof(VersionBlockString);
    // Makes sure all records lie inside the block before any is read. A block cut within its
    // records fails here for every string, while the fixed info and translation still answer.
    if (header.stringCount > kWin32MaxVersionStrings || recordsEnd > total) return FALSE;
    for (DWORD i = 0; i < header.stringCount; ++i) {
        VersionBlockString record;
        // Copied out because the caller's buffer may have any alignment.
        std::memcpy(&record, block + sizeof header + i * sizeof record, sizeof record);
        const char* recordKey = blockText(block, total, record.keyOffset);
        const char* value = blockText(block, total, record.valueOffset);
        // In a cut block a record can point past the end; it is skipped, so strings that survived
        // the cut can still be found.
        if (recordKey == nullptr || value == nullptr) continue;
        // The length counts the closing NUL: "1.0" is reported as 4.
        if (equalNoCase(recordKey, key)) return answer(value, static_cast<UINT>(std::strlen(value) + 1));
    }
    return FALSE;
}
