// The COM registry's file reader: the input is the file. Its keys are walked and their
// values read through the registry calls; then one value is set, which writes the file
// back, and what was read must read the same from the written file, which a second write
// must leave as it is.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "com/registry.h"
#include "fuzz_targets.h"

namespace fuzz {
namespace {

constexpr size_t kMaxKeys = 16;
constexpr DWORD kNameChars = 256;
constexpr const char* kProbeValue = "Fuzz \"probe\" \\ value";
// The values every key is asked for: the default one and names the tests write.
constexpr const char* kValueNames[] = {"", "Name", "FilterData"};

struct ReadValue {
    LONG status;
    DWORD type;
    std::vector<BYTE> data;
    bool operator==(const ReadValue&) const = default;
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ReadValue readValue(HKEY key, const char* name) {
    ReadValue v{0, REG_NONE, {}};
    DWORD size = 0;
    v.status = RegQueryValueExA(key, name, nullptr, &v.type, nullptr, &size);
    if (v.status != ERROR_SUCCESS) return v;
    v.data.resize(size);
    DWORD got = size;
    // Exactly the size it asked for: a write past it shows.
    std::vector<BYTE> exact(size);
    FUZZ_CHECK(RegQueryValueExA(key, name, nullptr, nullptr, size ? exact.data() : v.data.data(), &got) ==
               ERROR_SUCCESS);
    FUZZ_CHECK(got == size);
    v.data = exact;
    if (size > 0) {
        DWORD small = size - 1;
        FUZZ_CHECK(RegQueryValueExA(key, name, nullptr, nullptr, exact.data(), &small) == ERROR_MORE_DATA &&
                   small == size);
    }
    return v;
}

// Every key under the root, depth first, with the values asked for; keys by their path as
// the enumeration gives it.
void walk(HKEY key, const std::string& path, std::map<std::string, std::vector<ReadValue>>& out) {
    if (out.size() >= kMaxKeys) return;
    std::vector<ReadValue>& values = out[path];
    for (const char* name : kValueNames) values.push_back(readValue(key, name));
    for (DWORD index = 0; out.size() < kMaxKeys; ++index) {
        char name[kNameChars];
        DWORD length = sizeof name;
        const LONG status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status == ERROR_MORE_DATA) continue;
        FUZZ_CHECK(status == ERROR_SUCCESS && length < sizeof name && name[length] == '\0');
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        walk(sub, path + "\\" + name, out);
        RegCloseKey(sub);
    }
}

std::map<std::string, std::vector<ReadValue>> readAll() {
    std::map<std::string, std::vector<ReadValue>> all;
    walk(HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", all);
    return all;
}

}  // namespace

void registry(Input input) {
    static const std::string file = [] {
        const char* base = std::getenv("TMPDIR");
        std::string path = std::string(base && *base ? base : "/tmp") + "/orbicast-fuzz-" + std::to_string(getpid()) +
                           "/registry.reg";
        setenv("WIN32_REGISTRY_FILE", path.c_str(), 1);
        std::atexit([] {
            const std::string registry = com::registryFilePath();
            for (const char* suffix : {"", ".lock", ".new"}) std::remove((registry + suffix).c_str());
            rmdir(registry.substr(0, registry.rfind('/')).c_str());
        });
        return path;
    }();
    FUZZ_CHECK(com::registryFilePath() == file);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    const auto before = readAll();

    // A change writes the whole file anew; what was there reads as it did.
    HKEY probe = nullptr;
    FUZZ_CHECK(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &probe,
                               nullptr) == ERROR_SUCCESS);
    FUZZ_CHECK(RegSetValueExA(probe, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeValue),
                              static_cast<DWORD>(std::strlen(kProbeValue) + 1)) == ERROR_SUCCESS);
    const std::string written = fileText(file);
    const auto after = readAll();
    if (after != before) {
        std::fprintf(stderr, "the registry reads otherwise once written back:\n%s\n", written.c_str());
        FUZZ_CHECK(after == before);
    }
    const ReadValue probed = readValue(probe, "Probe");
    FUZZ_CHECK(probed.status == ERROR_SUCCESS && probed.type == REG_SZ &&
               std::string(probed.data.begin(), probed.data.end()) == std::string(kProbeValue) + '\0');
    FUZZ_CHECK(RegSetValueExA(probe, "Probe", 0, REG_SZ, reinterpret_cast<const BYTE*>(kProbeValue),
                              static_cast<DWORD>(std::strlen(kProbeValue) + 1)) == ERROR_SUCCESS);
    FUZZ_CHECK(fileText(file) == written);
    RegCloseKey(probe);
}

}  // namespace fuzz
