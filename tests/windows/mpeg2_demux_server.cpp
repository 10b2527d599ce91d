// The project's MPEG-2 demultiplexer as an in-process COM server under the system's class
// identifier, for the Wine prefix of the tests only: Wine has no demultiplexer, Windows has
// its own and never gets this one.
#include "dshow/runtime.h"

CFactoryTemplate g_Templates[] = {
    {OLESTR("MPEG-2 Demultiplexer"), &CLSID_MPEG2Demultiplexer, CreateMpeg2Demultiplexer, nullptr, nullptr},
};
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];

DSHOW_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
DSHOW_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
DSHOW_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) {
    return DllEntryPoint(hInstance, ulReason, pv);
}
