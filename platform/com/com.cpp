/*
 * Creates COM objects inside the process and supplies the task memory, memory streams and GUID
 * text that go with them. CoCreateInstance() gets a class factory from CoGetClassObject(), which
 * looks through the registered class objects first and then loads the server library named in the
 * registry. Both paths share one table under one mutex, holding a reference per registered object
 * and one load per server library. A thread must call CoInitialize() or CoInitializeEx() before it
 * asks for a class object.
 */
#include "com/com.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "com/registry.h"
#include "win32/module.h"

namespace {

// CoGetClassObject() asks only whether this is zero; the threading model passed at initialisation
// is not kept.
thread_local int tInitCount = 0;

// The entry owns one reference to object, taken at registration and given back at revocation.
struct RegisteredClass {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
};

// The entry owns one load of module. canUnload is null when the library does not export
// DllCanUnloadNow, and such a library stays loaded.
struct LoadedServer {
    HMODULE module;
    LPFNCANUNLOADNOW canUnload;
};

// The mutex guards both lists and the cookie counter. Cookies start at 1, so a variable still at 0
// does not name the first registration.
struct ClassTable {
    std::mutex mutex;
    std::vector<RegisteredClass> classes;
    std::vector<LoadedServer> servers;
    DWORD nextCookie = 1;
};

ClassTable& table() {
    static ClassTable* t = new ClassTable;  // lives to the very end: class objects unregister late
    return *t;
}

// The library path of an in-process server, from its InprocServer32 key.
bool serverPath(REFCLSID clsid, std::string* path) {
    std::string key = "CLSID\\" + com::guidText(clsid) + "\\InprocServer32";
    HKEY hkey;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS) return false;
    char buf[4096];
    // One byte is held back for the terminator: at most 4095 bytes are read, so buf[size] stays
    // inside the 4096. A longer value makes the query fail and the class counts as unregistered.
    DWORD size = sizeof buf - 1, type = 0;
    LONG error = RegQueryValueExA(hkey, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(hkey);
    if (error != ERROR_SUCCESS || type != REG_SZ) return false;
    buf[size] = '\0';
    *path = buf;
    return !path->empty();
}

}  // namespace

HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD) { return tInitCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    // Without the test, a surplus call would take the count to -1. The next initialisation would
    // then return S_FALSE and leave 0, which CoGetClassObject() reads as not initialised.
    if (tInitCount > 0) --tInitCount;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (tInitCount == 0) return CO_E_NOTINITIALIZED;
    // Either in-process bit is enough: CLSCTX_ALL is 7, and 7 & 3 gives 3, while
    // CLSCTX_LOCAL_SERVER alone gives 4 & 3 = 0 and is refused.
    if ((dwClsContext & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
    {
        ClassTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        // The first entry wins when a class is registered twice. QueryInterface runs with the
        // table locked, so it must not call back into functions that take this mutex.
        for (const RegisteredClass& c : t.classes)
            if (IsEqualGUID(c.clsid, rclsid)) return c.object->QueryInterface(riid, ppv);
    }
    std::string path;
    if (!serverPath(rclsid, &path)) return REGDB_E_CLASSNOTREG;
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        FreeLibrary(module);
        return CO_E_ERRORINDLL;
    }
    {
        ClassTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        bool known = false;
        // LoadLibrary counts its loads. On a second request for the same server the count goes
        // from 1 to 2, the module is found here, and FreeLibrary takes it back to 1.
        for (const LoadedServer& s : t.servers) known = known || s.module == module;
        if (known) {
            FreeLibrary(module);  // one load per server library is kept
        } else {
            t.servers.push_back(
                {module, reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"))});
        }
    }
    // The lock is already released, so the server may register classes or create other objects
    // from its DllGetClassObject.
    return getClassObject(rclsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    // The factory is released whether or not creation worked; the new object holds its own
    // reference through ppv.
    factory->Release();
    return hr;
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD, DWORD, LPDWORD lpdwRegister) {
    if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
    ClassTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // This reference keeps the object alive in the table after the caller has released its own.
    pUnk->AddRef();
    *lpdwRegister = t.nextCookie++;
    t.classes.push_back({*lpdwRegister, rclsid, pUnk});
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        ClassTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = it->object;
                t.classes.erase(it);
                break;
            }
        }
    }
    if (object == nullptr) return CO_E_OBJNOTREG;
    // A last Release may run a destructor that uses the table again, so it comes after the lock
    // has been dropped.
    object->Release();
    return S_OK;
}

void CoFreeUnusedLibraries() {
    std::vector<HMODULE> unload;
    {
        ClassTable& t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (auto it = t.servers.begin(); it != t.servers.end();) {
            // A server is asked with the table locked, so its DllCanUnloadNow must not enter the
            // class table. Servers that answer anything but S_OK keep their entry and their load.
            if (it->canUnload != nullptr && it->canUnload() == S_OK) {
                unload.push_back(it->module);
                it = t.servers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Unloading can run the library's own shutdown code, which may revoke class objects, so it
    // waits until the mutex is free.
    for (HMODULE m : unload) FreeLibrary(m);
}

// malloc(0) may return null, so zero becomes one byte and null means that memory ran out.
void* CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }
// Zero becomes one byte here as well, so the block is resized and still has to be freed.
void* CoTaskMemRealloc(void* pv, SIZE_T cb) { return std::realloc(pv, cb == 0 ? 1 : cb); }
void CoTaskMemFree(void* pv) { std::free(pv); }

// Memory stream -----------------------------------------------------------------

namespace {

// A byte vector with one read and write position. Only the reference count is atomic: threads that
// share a stream must take turns, and there is no second position because Clone is not
// implemented.
class MemoryStream final : public IStream {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream || riid == IID_IStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is copied first because no member may be read after the delete.
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
        // Seek and SetSize can leave the position past the end, where the plain subtraction would
        // wrap. With 10 bytes, position 8 and cb 5, left is 2: two bytes are copied and S_FALSE
        // tells of the short read.
        size_t left = position_ < data_.size() ? data_.size() - position_ : 0;
        ULONG n = static_cast<ULONG>(left < cb ? left : cb);
        if (n > 0) std::memcpy(pv, data_.data() + position_, n);
        position_ += n;
        if (pcbRead != nullptr) *pcbRead = n;
        return n == cb ? S_OK : S_FALSE;
    }
    STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pv == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
        try {
            // Writing past the end fills the gap with zeros: 4 bytes, position 10 and cb 2 give a
            // size of 12 with bytes 4 to 9 zero. If growing fails, data and position stay as they
            // were.
            if (position_ + cb > data_.size()) data_.resize(position_ + cb);
        } catch (...) {
            return STG_E_MEDIUMFULL;
        }
        if (cb > 0) std::memcpy(data_.data() + position_, pv, cb);
        position_ += cb;
        if (pcbWritten != nullptr) *pcbWritten = cb;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        // An unknown origin gives -1, which no valid base can be, and is refused below.
        int64_t base = origin == STREAM_SEEK_SET   ? 0
                       : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(position_)
                       : origin == STREAM_SEEK_END ? static_cast<int64_t>(data_.size())
                                                   : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        // From the end of 10 bytes, a move of -3 gives 7, and -11 gives -1 and is refused with the
        // position unchanged. A target past the end is accepted and changes no data.
        int64_t target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<size_t>(target);
        if (newPosition != nullptr) newPosition->QuadPart = position_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override {
        try {
            // New bytes are zero. The position does not move, even when the stream shrinks below
            // it.
            data_.resize(static_cast<size_t>(size.QuadPart));
        } catch (...) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override {
        if (stat == nullptr) return STG_E_INVALIDPOINTER;
        // There is no name to hand out, whatever the flags ask. Fields other than name, type and
        // size are left as the caller had them.
        stat->pwcsName = nullptr;
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = data_.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    // Private, so that the stream can end only through Release.
    ~MemoryStream() = default;
    std::atomic<ULONG> refs_{1};
    std::vector<uint8_t> data_;
    size_t position_ = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, LPSTREAM* ppstm) {
    if (ppstm == nullptr) return E_INVALIDARG;
    *ppstm = nullptr;
    // Existing global memory is not taken over, so the stream starts empty.
    if (hGlobal != nullptr) return E_INVALIDARG;
    auto* stream = new (std::nothrow) MemoryStream;
    if (stream == nullptr) return E_OUTOFMEMORY;
    *ppstm = stream;
    return S_OK;
}

// GUID text ---------------------------------------------------------------------

namespace com {

std::string guidText(REFGUID g) {
    // The text is 38 characters, 39 with its terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

bool parseGuid(const std::string& text, GUID* guid) {
    if (text.size() != 38 || text[0] != '{' || text[37] != '}') return false;
    static const int kDashes[] = {9, 14, 19, 24};
    for (int d : kDashes)
        if (text[d] != '-') return false;
    // Reads exactly count digits of either case; the widest group, 12 digits, is 48 bits and fits
    // in the 64-bit result.
    auto hex = [&](size_t from, size_t count, uint64_t* out) {
        uint64_t v = 0;
        for (size_t i = from; i < from + count; ++i) {
            char c = text[i];
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return false;
            v = v * 16 + static_cast<uint64_t>(digit);
        }
        *out = v;
        return true;
    };
    uint64_t a, b, c, d, e;
    if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c) || !hex(20, 4, &d) || !hex(25, 12, &e)) return false;
    // The output is written only after every group has parsed, so a failed parse leaves it
    // untouched.
    guid->Data1 = static_cast<uint32_t>(a);
    guid->Data2 = static_cast<uint16_t>(b);
    guid->Data3 = static_cast<uint16_t>(c);
    // The fourth group is split high byte first: 12AB gives 0x12, then 0xAB.
    guid->Data4[0] = static_cast<uint8_t>(d >> 8);
    guid->Data4[1] = static_cast<uint8_t>(d);
    // The shift runs from 40 down to 0, so the bytes are stored in the order they are written in
    // the text.
    for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
    return true;
}

}  // namespace com

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    std::string text = com::guidText(rguid);
    // The terminator counts: cchMax must be at least 39, and 39 is returned. A smaller buffer
    // gives 0 and is not written to.
    if (lpsz == nullptr || cchMax < static_cast<int>(text.size()) + 1) return 0;
    for (size_t i = 0; i < text.size(); ++i) lpsz[i] = static_cast<WCHAR>(text[i]);
    lpsz[text.size()] = 0;
    return static_cast<int>(text.size()) + 1;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (lpsz == nullptr || pclsid == nullptr) return E_INVALIDARG;
    return com::parseGuid(com::narrow(lpsz), pclsid) ? S_OK : E_INVALIDARG;
}

namespace com {

std::string describe(HRESULT hr) {
    struct Known {
        HRESULT code;
        const char* text;
    };
    static const Known kKnown[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL: not implemented"},
        {E_NOINTERFACE, "E_NOINTERFACE: interface not supported"},
        {E_POINTER, "E_POINTER: invalid pointer"},
        {E_FAIL, "E_FAIL: unspecified failure"},
        {E_UNEXPECTED, "E_UNEXPECTED: call not expected in this state"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY: out of memory"},
        {E_INVALIDARG, "E_INVALIDARG: invalid argument"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG: class not registered"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE: the library does not hold that class"},
        {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED: COM not initialised on this thread"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND: the server library cannot be loaded"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL: the server library has no class objects"},
        {VFW_E_NOT_IN_GRAPH, "VFW_E_NOT_IN_GRAPH: the filter is in no graph"},
        {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED: the pin is not connected"},
        {VFW_E_ALREADY_CONNECTED, "VFW_E_ALREADY_CONNECTED: the pin is already connected"},
        {VFW_E_NO_ACCEPTABLE_TYPES, "VFW_E_NO_ACCEPTABLE_TYPES: the pins share no media type"},
        {VFW_E_NOT_STOPPED, "VFW_E_NOT_STOPPED: the filter is not stopped"},
        {VFW_E_INVALID_FILE_FORMAT, "VFW_E_INVALID_FILE_FORMAT: invalid file format"},
        {HRESULT_FROM_WIN32(10048), "WSAEADDRINUSE: the address is in use"},
        {HRESULT_FROM_WIN32(10013), "WSAEACCES: permission denied"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "ERROR_FILE_NOT_FOUND: not found"},
        {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "ERROR_PATH_NOT_FOUND: no such folder"},
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "ERROR_ACCESS_DENIED: access denied"},
    };
    char code[16];
    // The unsigned cast prints a failure code, which is a negative HRESULT, as its eight hex
    // digits. A code missing from the table is returned as this number alone.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    for (const Known& k : kKnown)
        if (k.code == hr) return std::string(code) + " (" + k.text + ")";
    return code;
}

}  // namespace com
