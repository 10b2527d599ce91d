// regsvr: registers an in-process server library, or with -u unregisters it, by calling
// its DllRegisterServer or DllUnregisterServer, and says what it did.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com/objbase.h"
#include "win32/module.h"

namespace {

// Loads the named library, calls its register or unregister entry point through this pointer type
// between CoInitialize and CoUninitialize, and reports the result. Later steps use the module
// handle, so the library is freed after the call, or at once if it lacks the entry point. The exit
// status tells how far it got: 1 for usage, 2 for loading, 3 for a missing entry point, 4 for a
// failed call.
typedef HRESULT (*ServerFunction)();

int usage() {
    std::fprintf(stderr,
                 "usage: regsvr [-u] LIBRARY\n"
                 "  registers the library's COM classes in the registry file, or with -u removes them\n"
                 "  (registry file: $WIN32_REGISTRY_FILE, by default ~/.config/win32/registry.reg)\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    const char* library = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-u") == 0) {
            unregister = true;
        } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        } else if (library == nullptr) {
            library = argv[i];
        } else {
            return usage();
        }
    }
    if (library == nullptr) return usage();

    std::string path = library;
    // A name without a slash could be sought on the loader's search path; the prefix ties it to
    // the current directory, so Orvelsrc.so becomes ./Orvelsrc.so.
    if (path.find('/') == std::string::npos) path = "./" + path;
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "regsvr: cannot load %s: %s\n", library, win32::lastLoaderError());
        return 2;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<ServerFunction>(GetProcAddress(module, entry));
    if (function == nullptr) {
        std::fprintf(stderr, "regsvr: %s has no %s: it is not a self-registering library\n", library, entry);
        FreeLibrary(module);
        return 3;
    }
    char full[4096];
    // Asked while the module is still loaded, as the messages below need the path after
    // FreeLibrary has dropped the handle.
    GetModuleFileNameA(module, full, sizeof full);
    CoInitialize(nullptr);
    HRESULT hr = function();
    CoUninitialize();
    FreeLibrary(module);
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s in %s failed: %s\n", entry, full, com::describe(hr).c_str());
        return 4;
    }
    std::printf("regsvr: %s %s (%s succeeded)\n  registry file: %s\n", unregister ? "unregistered" : "registered", full,
                entry, com::registryFilePath().c_str());
    return 0;
}
