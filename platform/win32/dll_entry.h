// The loader's calls of a library's DllMain: DLL_PROCESS_ATTACH with the library's own
// module handle once it is loaded, DLL_PROCESS_DETACH before it is unloaded. A library
// names its DllMain once, at namespace scope: WIN32_DLLMAIN_FROM_LOADER(DllMain);
#pragma once

#include <dlfcn.h>
#include <link.h>

#include "win32/types.h"

namespace win32 {
// The handle of the module that holds the address (what LoadLibraryA gave for it).
inline HINSTANCE moduleOfAddress(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return nullptr;
    return reinterpret_cast<HINSTANCE>(map);
}
}  // namespace win32

#define WIN32_DLLMAIN_FROM_LOADER(entry)                                                            \
    __attribute__((constructor)) static void win32DllAttach_() {                                    \
        entry(win32::moduleOfAddress(reinterpret_cast<const void*>(&win32DllAttach_)), 1, nullptr); \
    }                                                                                               \
    __attribute__((destructor)) static void win32DllDetach_() {                                     \
        entry(win32::moduleOfAddress(reinterpret_cast<const void*>(&win32DllAttach_)), 0, nullptr); \
    }                                                                                               \
    static_assert(true, "")
