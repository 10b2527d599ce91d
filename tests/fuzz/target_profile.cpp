// The profile-file reader and writer. The first byte is the size of the caller's buffer,
// the rest the file: every list and value is read into a buffer of exactly that size, and
// one key is written.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "win32/windows.h"

namespace fuzz {

namespace {

constexpr size_t kNamesRead = 4;
constexpr size_t kListBytes = 4096;

// One file per process, in memory where the machine has a memory file system.
const std::string& fuzzFile() {
    static const std::string path = [] {
        const std::filesystem::path folder = std::filesystem::is_directory("/dev/shm")
                                                 ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path();
        return (folder / ("orbicast-fuzz-" + std::to_string(getpid()) + ".ini")).string();
    }();
    static const bool removeAtExit = [] { return std::atexit([] { std::remove(fuzzFile().c_str()); }) == 0; }();
    (void)removeAtExit;
    return path;
}

// The names of a list read, as the caller walks them.
std::vector<std::string> namesOf(const char* list) {
    std::vector<std::string> names;
    for (const char* p = list; *p != '\0' && names.size() < kNamesRead; p += std::strlen(p) + 1) names.emplace_back(p);
    return names;
}

// A read into a buffer of exactly `size` bytes: what it returns lies inside.
void readInto(const char* section, const char* key, DWORD size, const char* file) {
    std::vector<char> buffer(size == 0 ? 1 : size);
    const DWORD n = GetPrivateProfileStringA(section, key, "default", buffer.data(), size, file);
    if (size > 0) FUZZ_CHECK(n < size);
}

}  // namespace

void profile(Input input) {
    if (input.empty()) return;
    const DWORD size = input[0];
    const char* file = fuzzFile().c_str();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data() + 1), static_cast<std::streamsize>(input.size() - 1));
    }
    readInto(nullptr, nullptr, size, file);
    std::vector<char> list(kListBytes);
    GetPrivateProfileStringA(nullptr, nullptr, "", list.data(), kListBytes, file);
    for (const std::string& section : namesOf(list.data())) {
        readInto(section.c_str(), nullptr, size, file);
        std::vector<char> keys(kListBytes);
        GetPrivateProfileStringA(section.c_str(), nullptr, "", keys.data(), kListBytes, file);
        for (const std::string& key : namesOf(keys.data())) {
            readInto(section.c_str(), key.c_str(), size, file);
            GetPrivateProfileIntA(section.c_str(), key.c_str(), 0, file);
        }
    }
    if (WritePrivateProfileStringA("Orbicast", "mcTTL", "7", file))
        FUZZ_CHECK(GetPrivateProfileIntA("Orbicast", "mcTTL", 0, file) == 7);
}

}  // namespace fuzz
