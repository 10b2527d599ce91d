// What only the library itself carries: the loader's call of DllMain and the version resource.
#include "dshow/streams.h"
#include "win32/dll_entry.h"

// Declared again because the macro below needs the name; the definition is in filter/exports.cpp.
DSHOW_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
WIN32_DLLMAIN_FROM_LOADER(DllMain);

namespace {
// The numeric versions and the "1.00" strings are separate values, so a version change must touch
// both. OLESelfRegister marks the library as self-registering, which the exported
// DllRegisterServer has to back up.
const Win32VersionInfo kVersion = {{1, 0, 0, 0},
                                   {1, 0, 0, 0},
                                   0x0409,
                                   0x04E4,
                                   {{"FileVersion", "1.00"},
                                    {"ProductVersion", "1.00"},
                                    {"FileDescription", "MPEG2 utils"},
                                    {"InternalName", "Orvelsrc.dll"},
                                    {"OriginalFilename", "Orvelsrc.dll"},
                                    {"OLESelfRegister", "AM20"},
                                    {"ActiveMovie", "Filter dll"}}};
}  // namespace

// The row holds the address of kVersion, which therefore needs static storage.
WIN32_RESOURCE_TABLE({RT_VERSION, MAKEINTRESOURCEA(VS_VERSION_INFO), &kVersion, sizeof kVersion});
