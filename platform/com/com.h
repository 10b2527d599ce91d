// The COM run time: initialisation, object creation through the registry file or
// registered class objects, task memory, and memory streams.
#pragma once

#include <string>

#include "com/unknown.h"

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER)
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define REGCLS_MULTIPLEUSE 1u

typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();

// Counted per thread: the first call gives S_OK, the later ones S_FALSE.
HRESULT CoInitialize(void* pvReserved);
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// One per successful CoInitialize(Ex).
void CoUninitialize();
// Registered class objects first; otherwise the server library named by
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 is loaded and asked through its
// DllGetClassObject. CO_E_NOTINITIALIZED on a thread that has not initialised COM,
// REGDB_E_CLASSNOTREG when neither knows the class, CO_E_DLLNOTFOUND when the library
// will not load, CO_E_ERRORINDLL when it has no DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);
// Makes a class object known to CoGetClassObject in this process until revoked.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags, LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
// Unloads the server libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// Task memory, shared by every module of the process.
void* CoTaskMemAlloc(SIZE_T cb);
void* CoTaskMemRealloc(void* pv, SIZE_T cb);
void CoTaskMemFree(void* pv);

// A stream over growable memory; only a NULL hGlobal is taken (a new, empty stream).
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL fDeleteOnRelease, LPSTREAM* ppstm);

// GUID text forms, as the platform's helpers give them.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);

namespace com {
// "0x80070057 (E_INVALIDARG: invalid argument)": the code in hex and what it means, for messages.
std::string describe(HRESULT hr);
}  // namespace com
