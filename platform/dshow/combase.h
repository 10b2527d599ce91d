// CUnknown and the class factory of the base classes.
//
// Every base-class object counts in its module's object count, which DllCanUnloadNow
// reads. CUnknown keeps the non-delegating IUnknown; the IUnknown of the interfaces an
// object implements delegates to its owner (the outer unknown when aggregated).
#pragma once

#include "com/objbase.h"
#include "dshow/strmif.h"
#include "win32/windows.h"

#ifndef DLL_PROCESS_ATTACH
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3
#endif

#define DSHOW_EXPORT COM_EXPORT

// The module handle DllEntryPoint was given.
extern HINSTANCE g_hInst;

class CBaseObject {
public:
    explicit CBaseObject(const char* pName);
    virtual ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
    // Base-class objects alive in this module.
    static LONG ObjectsActive();

private:
    static volatile LONG m_cObjects;
};

struct INonDelegatingUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // pUnk: the outer unknown when aggregated, else NULL (the object is its own owner).
    CUnknown(const char* pName, LPUNKNOWN pUnk);
    CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT* phr);
    ~CUnknown() override = default;

    // IID_IUnknown gives the non-delegating unknown itself.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    // At 0 the object deletes itself (its count held at 1 meanwhile against re-entry).
    ULONG NonDelegatingRelease() override;

    LPUNKNOWN GetOwner() const { return m_pUnknown; }
    // The non-delegating unknown as an IUnknown, for an aggregating outer object.
    LPUNKNOWN NonDelegatingUnknown() { return &m_inner; }

protected:
    volatile LONG m_cRef;

private:
    struct Inner final : IUnknown {
        explicit Inner(CUnknown* o) : outer(o) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
            return outer->NonDelegatingQueryInterface(riid, ppv);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return outer->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return outer->NonDelegatingRelease(); }
        CUnknown* outer;
    };
    Inner m_inner;
    LPUNKNOWN const m_pUnknown;
};

// Gives pUnk with a reference added.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The IUnknown of an implemented interface, delegating to the owner.
#define DECLARE_IUNKNOWN                                                                                            \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                                         \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct AMOVIESETUP_FILTER;

class CFactoryTemplate {
public:
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

    BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
    CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// The module's table of classes, defined by the library that links the base classes.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// The class factory of one template.
class CClassFactory : public IClassFactory, public CBaseObject {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate);
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // An outer unknown asks for IID_IUnknown only (else CLASS_E_NOAGGREGATION). A
    // creation that reports an error destroys the half-built object and gives the error.
    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
    STDMETHODIMP LockServer(BOOL fLock) override;
    static BOOL IsLocked() { return m_cLocked > 0; }

private:
    volatile LONG m_cRef = 0;
    const CFactoryTemplate* const m_pTemplate;
    static volatile LONG m_cLocked;
};

// The module's entry point: keeps the module handle and runs the templates'
// initialisation routines on attach and detach.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);

// The class object of one of g_Templates: only IID_IUnknown and IID_IClassFactory
// (else E_NOINTERFACE); an unknown class gives CLASS_E_CLASSNOTAVAILABLE.
DSHOW_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
// S_FALSE while a base-class object lives or a factory is locked, else S_OK.
DSHOW_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow();
