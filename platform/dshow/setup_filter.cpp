// One filter's registration with the filter mapper.
#include "dshow/dllsetup.h"

namespace {

// The old entry goes first, so a repeated registration starts from a removed one. When a
// registration follows, a failed removal is ignored and RegisterFilter's result alone is returned.
HRESULT withMapper2(IFilterMapper2* mapper, const AMOVIESETUP_FILTER* setup, BOOL bRegister) {
    HRESULT hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup->clsID);
    if (bRegister) {
        REGFILTER2 rf2{};
        rf2.dwVersion = 1;
        rf2.dwMerit = setup->dwMerit;
        rf2.cPins = setup->nPins;
        rf2.rgPins = setup->lpPin;
        return mapper->RegisterFilter(*setup->clsID, setup->strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                      &rf2);
    }
    // Removing a filter that had no entry counts as success, so unregistering twice still gives
    // S_OK.
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}

// This interface takes a name and a merit but no pins, so setup->lpPin is left out here.
HRESULT withMapper(IFilterMapper* mapper, const AMOVIESETUP_FILTER* setup, BOOL bRegister) {
    HRESULT hr = mapper->UnregisterFilter(*setup->clsID);
    if (bRegister) return mapper->RegisterFilter(*setup->clsID, setup->strName, setup->dwMerit);
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ? S_OK : hr;
}

}  // namespace

HRESULT AMovieSetupRegisterFilter(const AMOVIESETUP_FILTER* setup, BOOL bRegister) {
    // S_FALSE passes SUCCEEDED: a filter without setup data is no error.
    if (setup == nullptr) return S_FALSE;
    HRESULT init = CoInitialize(nullptr);
    IFilterMapper2* mapper2 = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                  reinterpret_cast<void**>(&mapper2));
    if (SUCCEEDED(hr)) {
        hr = withMapper2(mapper2, setup, bRegister);
        mapper2->Release();
    } else {
        IFilterMapper* mapper = nullptr;
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper));
        if (SUCCEEDED(hr)) {
            hr = withMapper(mapper, setup, bRegister);
            mapper->Release();
        }
    }
    // Balances CoInitialize only where it succeeded. A thread already in the other apartment mode
    // gets a failure there, and an uninitialize would then undo someone else's call.
    if (SUCCEEDED(init)) CoUninitialize();
    return hr;
}
