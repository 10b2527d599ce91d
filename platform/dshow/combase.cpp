/*
 * Counts references and live objects for COM classes that may be aggregated, and creates them
 * through a class factory. A CUnknown starts at count 0 and is owned by the outer unknown or,
 * without one, by its own m_inner, so interface calls that delegate to the owner then end in the
 * non-delegating methods here. The factory adds the first reference, queries for the wanted
 * interface and drops its own again. Both static counters change through interlocked calls, and
 * DllCanUnloadNow reads them.
 */
#include "dshow/combase.h"

#include <new>

HINSTANCE g_hInst = nullptr;
volatile LONG CBaseObject::m_cObjects = 0;
volatile LONG CClassFactory::m_cLocked = 0;

CBaseObject::CBaseObject(const char*) { InterlockedIncrement(&m_cObjects); }
CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }
// Exchanging 0 for 0 leaves the counter as it is, so this is an atomic read.
LONG CBaseObject::ObjectsActive() { return InterlockedCompareExchange(&m_cObjects, 0, 0); }

CUnknown::CUnknown(const char* pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_cRef(0), m_inner(this), m_pUnknown(pUnk != nullptr ? pUnk : &m_inner) {}

CUnknown::CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown) return GetInterface(&m_inner, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

ULONG CUnknown::NonDelegatingRelease() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) {
        m_cRef = 1;  // a destructor that AddRefs and Releases must not come back here
        delete this;
        return 0;
    }
    return static_cast<ULONG>(n > 0 ? n : 1);
}

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject("Class factory"), m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
    LONG n = InterlockedDecrement(&m_cRef);
    if (n == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(n);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
    if (pv == nullptr) return E_POINTER;
    *pv = nullptr;
    // Other interfaces count on the outer unknown, so only the non-delegating IUnknown lets the
    // outer object hold a reference on the inner one.
    if (pUnkOuter != nullptr && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* object = m_pTemplate->CreateInstance(pUnkOuter, &hr);
    if (object == nullptr) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        delete object;
        return hr;
    }
    // The count goes from 0 to 1 here, to 2 when the query succeeds and back to 1 at the release.
    // After a failed query the release takes it from 1 to 0 and destroys the object.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, pv);
    object->NonDelegatingRelease();  // the interface holds the one reference left, or none
    return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
    if (fLock) {
        InterlockedIncrement(&m_cLocked);
    } else {
        InterlockedDecrement(&m_cLocked);
    }
    return S_OK;
}
