/*
 * Writes or removes the COM registry keys of the classes in g_Templates and hands their filter
 * set-up data to the mapper. One HRESULT runs through the steps: the first failure skips the
 * registration work that remains and undoes nothing already done. The path written comes from
 * g_hInst, so DllEntryPoint must have seen process attach first.
 */
#include "dshow/dllsetup.h"

#include <string>

#include "com/registry.h"

namespace {

HRESULT fromRegistry(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

HRESULT setText(HKEY key, LPCSTR name, const std::string& value) {
    // REG_SZ data includes the terminating null: "Both" is written as 5 bytes.
    return fromRegistry(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>(value.size() + 1)));
}

HRESULT registerServer(const CFactoryTemplate& t, const std::string& path) {
    std::string clsidKey = "CLSID\\" + com::guidText(*t.m_ClsID);
    HKEY key = nullptr;
    HRESULT hr = fromRegistry(
        RegCreateKeyExA(HKEY_CLASSES_ROOT, clsidKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    if (FAILED(hr)) return hr;
    hr = setText(key, nullptr, com::narrow(t.m_Name));
    HKEY server = nullptr;
    if (SUCCEEDED(hr))
        hr = fromRegistry(RegCreateKeyExA(key, "InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr));
    if (SUCCEEDED(hr)) hr = setText(server, nullptr, path);
    if (SUCCEEDED(hr)) hr = setText(server, "ThreadingModel", "Both");
    // Still null when an earlier step failed, so this one exit serves success and failure alike.
    if (server != nullptr) RegCloseKey(server);
    RegCloseKey(key);
    return hr;
}

HRESULT unregisterServer(const CFactoryTemplate& t) {
    std::string clsidKey = "CLSID\\" + com::guidText(*t.m_ClsID);
    LONG error = RegDeleteTreeA(HKEY_CLASSES_ROOT, clsidKey.c_str());
    // A key that is already gone counts as success, so removing a class twice does no harm.
    return error == ERROR_FILE_NOT_FOUND ? S_OK : fromRegistry(error);
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL bRegister) {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(g_hInst, path, sizeof path);
    // A path too long for the buffer is cut off and gives n equal to the buffer size, so that case
    // must fail as well.
    if (n == 0 || n >= sizeof path) return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_INVALID_HANDLE);
    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) hr = registerServer(g_Templates[i], path);
    }
    for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) {
        if (g_Templates[i].m_pAMovieSetup_Filter != nullptr)
            hr = AMovieSetupRegisterFilter(g_Templates[i].m_pAMovieSetup_Filter, bRegister);
    }
    CoFreeUnusedLibraries();
    if (!bRegister && SUCCEEDED(hr)) {
        for (int i = 0; i < g_cTemplates && SUCCEEDED(hr); ++i) hr = unregisterServer(g_Templates[i]);
    }
    return hr;
}
