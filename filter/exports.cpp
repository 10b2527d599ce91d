// The library's entry points, its class table and its version resource.
#include "dshow/streams.h"
#include "udp_ps_source.h"

CFactoryTemplate g_Templates[] = {
    {OLESTR("Orvel MPEG-2"), &CLSID_UdpPsSource, CUdpPsSource::CreateInstance, nullptr, &kUdpPsSourceSetup},
};
// Counted from the table, so a class added as another row needs no change here.
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];

DSHOW_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }
DSHOW_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
// Registration depends on this call: DllEntryPoint keeps the module handle from which the base
// classes find the library's path.
DSHOW_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) {
    return DllEntryPoint(hInstance, ulReason, pv);
}
