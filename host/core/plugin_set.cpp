#include "plugin_set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "driver.h"
#include "win32/program.h"

namespace vistrel {
namespace {

constexpr const char* kDefaultTranslation = "040904E4";  // US English, Windows Latin-1
constexpr std::size_t kMaxVersionText = 256;

// Through void(*)(), the one function type every other converts from without a warning.
template <class Fn>
Fn procedure(HMODULE module, const char* name) {
    // A missing export gives null and the casts keep it, which lets load test for it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Falls back to a direct call when runOnWindowThread returns false. The lambdas passed in capture
// locals by reference, so they must have finished by the time this returns.
void onWindowThread(const std::function<void()>& fn) {
    if (!runOnWindowThread(fn)) fn();
}

std::string versionString(const std::vector<uint8_t>& block, const std::string& translation, const char* key) {
    std::string path = "\\StringFileInfo\\" + translation + "\\" + key;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), path.c_str(), &value, &length) || !value || length == 0) return {};
    const char* text = static_cast<const char*>(value);
    // Cut at the first NUL, the reported length or 256 bytes, whichever comes first.
    return std::string(text, strnlen(text, std::min<std::size_t>(length, kMaxVersionText)));
}

void readVersion(const std::string& path, LoadedPlugin& info) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    // Having no version resource is no error: both strings stay empty and the plug-in still loads.
    if (size == 0) return;
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return;
    // Version strings are filed under language and code page as eight hex digits: words 0x0409 and
    // 0x04E4 give 040904E4. The first listed pair is used; the default stands when the list is
    // absent or shorter than four bytes.
    std::string translation = kDefaultTranslation;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &value, &length) && value && length >= 4) {
        WORD words[2];
        std::memcpy(words, value, sizeof words);
        char text[16];
        std::snprintf(text, sizeof text, "%04X%04X", words[0], words[1]);
        translation = text;
    }
    info.fileDescription = versionString(block, translation, "FileDescription");
    info.fileVersion = versionString(block, translation, "FileVersion");
}

}  // namespace

PluginSet::~PluginSet() {
    // An exception leaving the destructor would end the process, so it stops here.
    try {
        closeAll();
    } catch (...) {
    }
}

std::size_t PluginSet::loadFolder(const std::string& folder, std::vector<std::string>& problems) {
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*.dll").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                files.push_back(folder + "\\" + found.cFileName);
        } while (FindNextFileA(search, &found));
        FindClose(search);
    } else if (DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
        problems.push_back(
            "cannot read plug-in folder " + folder + ": " +
            (error == ERROR_PATH_NOT_FOUND ? std::string("no such folder") : "error " + std::to_string(error)));
    }
    std::sort(files.begin(), files.end());
    std::size_t loaded = 0;
    for (const std::string& file : files) {
        if (size() >= kMaxPlugins) {
            problems.push_back("more than " + std::to_string(kMaxPlugins) + " plug-ins; " + file + " not loaded");
            continue;
        }
        std::string error;
        if (load(file, error))
            ++loaded;
        else
            problems.push_back(error);
    }
    return loaded;
}

bool PluginSet::load(const std::string& path, std::string& error) {
    bool ok = false;
    onWindowThread([&] {
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) {
            error = "cannot load plug-in " + path + ": " + win32::lastLoaderError();
            return;
        }
        Entry e;
        e.module = module;
        e.getInfo = procedure<DVBPLGGetInfoFn>(module, "DVBPLGGetInfo");
        e.init = procedure<DVBPLGInitFn>(module, "DVBPLGInit");
        e.call = procedure<DVBPLGCallFn>(module, "DVBPLGCall");
        e.close = procedure<DVBPLGCloseFn>(module, "DVBPLGClose");
        if (!e.getInfo || !e.init || !e.call || !e.close) {
            FreeLibrary(module);
            error = path + " is not a plug-in: it lacks one of DVBPLGGetInfo, DVBPLGInit, DVBPLGCall, DVBPLGClose";
            return;
        }
        LoadedPlugin info;
        info.path = path;
        // Zeroed, so a name written without its NUL still ends at the first untouched byte.
        std::vector<uint8_t> record(kPluginInfoBytes, 0);
        e.getInfo(record.data());
        for (std::size_t i = 0; i < info.infoWords.size(); ++i) std::memcpy(&info.infoWords[i], &record[4 * i], 4);
        const char* name = reinterpret_cast<const char*>(record.data() + kPluginNameOffset);
        info.name.assign(name, strnlen(name, kPluginInfoBytes - kPluginNameOffset));
        readVersion(path, info);
        // Both vectors grow together, so one index means the same plug-in in each.
        entries_.push_back(e);
        info_.push_back(std::move(info));
        ok = true;
    });
    return ok;
}

void PluginSet::initAll(HWND hostWindow) {
    onWindowThread([&] {
        for (Entry& e : entries_) {
            // A repeated call starts just the plug-ins loaded since the last one.
            if (e.started) continue;
            e.init(0, hostWindow, 0);
            e.started = true;
        }
    });
}

void PluginSet::callAll() {
    onWindowThread([&] {
        for (Entry& e : entries_) {
            if (e.started) e.call(0, 0);
        }
    });
}

void PluginSet::closeAll() {
    // Makes the destructor do nothing after an explicit closeAll.
    if (entries_.empty()) return;
    onWindowThread([&] {
        // Every started plug-in is closed while all the libraries are still loaded; unloading
        // waits for the second loop. Plug-ins that were not started are unloaded without a
        // DVBPLGClose.
        for (Entry& e : entries_) {
            if (e.started) e.close(0);
            e.started = false;
        }
        for (Entry& e : entries_) FreeLibrary(e.module);
        entries_.clear();
        info_.clear();
    });
}

}  // namespace vistrel
