// The in-process server entry points over the module's g_Templates.
#include "dshow/combase.h"

#include <new>

// Serves class objects from g_Templates, tells COM when the module may be unloaded, and passes
// process attach and detach to the templates' init routines. A new factory starts with a count of
// 0, so the AddRef here gives the caller its one reference; being a CBaseObject, the factory also
// holds off unloading until it is released.
DSHOW_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
    if (pv == nullptr) return E_POINTER;
    *pv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].IsClassID(rClsID)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (factory == nullptr) return E_OUTOFMEMORY;
        factory->AddRef();
        *pv = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

DSHOW_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return CClassFactory::IsLocked() || CBaseObject::ObjectsActive() > 0 ? S_FALSE : S_OK;
}

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
    // Set before the init routines run, so they can already use the handle.
    if (ulReason == DLL_PROCESS_ATTACH) g_hInst = hInstance;
    if (ulReason == DLL_PROCESS_ATTACH || ulReason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < g_cTemplates; ++i)
            if (g_Templates[i].m_lpfnInit != nullptr)
                g_Templates[i].m_lpfnInit(ulReason == DLL_PROCESS_ATTACH, g_Templates[i].m_ClsID);
    }
    return TRUE;
}
