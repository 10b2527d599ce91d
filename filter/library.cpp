// What only the library itself carries: the loader's call of DllMain. The version
// resource comes from orvelsrc.rc.
#include "dshow/streams.h"
#include "win32/dll_entry.h"

// Declared again because the macro below needs the name; the definition is in filter/exports.cpp.
DSHOW_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
WIN32_DLLMAIN_FROM_LOADER(DllMain);
