// The filter mapper: a filter's registration is the key
// HKEY_CLASSES_ROOT\CLSID\{category}\Instance\{filter} with FriendlyName, CLSID and Merit.
#include <new>
#include <string>

#include "com/registry.h"
#include "dshow/runtime.h"

namespace {

// Registry calls report Win32 codes, so they are turned into HRESULTs for the FAILED tests below;
// ERROR_FILE_NOT_FOUND (2) becomes 0x80070002.
HRESULT fromRegistry(LONG error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

// Registering and unregistering both build their path here, so an entry is found again only with
// the same category and instance name. A null category falls back to CLSID_LegacyAmFilterCategory,
// and a null or empty instance to the text of the filter's CLSID.
std::string instanceKey(const CLSID* category, LPCOLESTR instance, REFCLSID filter) {
    const CLSID& cat = category != nullptr ? *category : CLSID_LegacyAmFilterCategory;
    std::string name = instance != nullptr && *instance != 0 ? com::narrow(instance) : com::guidText(filter);
    return "CLSID\\" + com::guidText(cat) + "\\Instance\\" + name;
}

// Serves both mapper interfaces from one object that keeps no state of its own; every call goes
// straight to the registry. The short overloads use the default category and instance, so an entry
// they make can also be removed through IFilterMapper2 with null arguments.
class CFilterMapper final : public CUnknown, public IFilterMapper2, public IFilterMapper {
public:
    explicit CFilterMapper(LPUNKNOWN outer) : CUnknown("Filter mapper", outer) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IFilterMapper2) return GetInterface(static_cast<IFilterMapper2*>(this), ppv);
        if (riid == IID_IFilterMapper) return GetInterface(static_cast<IFilterMapper*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // Writes the category's own key, the parent of the Instance keys. RegCreateKeyExA opens a key
    // that already exists, so a repeated call overwrites the two values and leaves the filters
    // below alone.
    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override {
        std::string key = "CLSID\\" + com::guidText(clsidCategory);
        HKEY hkey;
        HRESULT hr = fromRegistry(
            RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hkey, nullptr));
        if (FAILED(hr)) return hr;
        std::string name = com::narrow(Description);
        // The size of a REG_SZ value includes the closing NUL, hence size() + 1: "abc" is stored
        // as 4 bytes.
        hr = fromRegistry(RegSetValueExA(hkey, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                         static_cast<DWORD>(name.size() + 1)));
        if (SUCCEEDED(hr))
            hr = fromRegistry(RegSetValueExA(hkey, "Merit", 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&dwCategoryMerit), sizeof(DWORD)));
        RegCloseKey(hkey);
        return hr;
    }

    // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the filter was not registered.
    STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override {
        // The whole tree is deleted, so subkeys under the instance go too.
        return fromRegistry(RegDeleteTreeA(HKEY_CLASSES_ROOT, instanceKey(pclsidCategory, szInstance, Filter).c_str()));
    }

    // Only a NULL moniker is taken; pins are counted, not described.
    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IMoniker** ppMoniker, const CLSID* pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2* prf2) override {
        if (Name == nullptr || prf2 == nullptr) return E_POINTER;
        // Refused before the first write, so a caller that wants a moniker leaves no entry behind.
        if (ppMoniker != nullptr) return E_NOTIMPL;
        return write(instanceKey(pclsidCategory, szInstance, clsidFilter), clsidFilter, Name, prf2->dwMerit,
                     prf2->cPins);
    }

    STDMETHODIMP RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override {
        if (Name == nullptr) return E_POINTER;
        // This interface passes no pin information, so the count is stored as 0.
        return write(instanceKey(nullptr, nullptr, clsid), clsid, Name, dwMerit, 0);
    }
    STDMETHODIMP UnregisterFilter(CLSID Filter) override { return UnregisterFilter(nullptr, nullptr, Filter); }

private:
    // Shared by both RegisterFilter overloads. The first value that fails ends the writing and its
    // error is returned; values already written stay, as nothing is rolled back. The key is closed
    // on either path.
    static HRESULT write(const std::string& key, REFCLSID clsid, LPCWSTR name, DWORD merit, DWORD pins) {
        HKEY hkey;
        HRESULT hr = fromRegistry(
            RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &hkey, nullptr));
        if (FAILED(hr)) return hr;
        std::string friendly = com::narrow(name), id = com::guidText(clsid);
        hr = fromRegistry(RegSetValueExA(hkey, "FriendlyName", 0, REG_SZ,
                                         reinterpret_cast<const BYTE*>(friendly.c_str()),
                                         static_cast<DWORD>(friendly.size() + 1)));
        if (SUCCEEDED(hr))
            hr = fromRegistry(RegSetValueExA(hkey, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(id.c_str()),
                                             static_cast<DWORD>(id.size() + 1)));
        if (SUCCEEDED(hr))
            hr = fromRegistry(
                RegSetValueExA(hkey, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&merit), sizeof merit));
        if (SUCCEEDED(hr))
            hr = fromRegistry(
                RegSetValueExA(hkey, "Pins", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&pins), sizeof pins));
        RegCloseKey(hkey);
        return hr;
    }
};

}  // namespace

// Sets *phr only when the allocation fails, so the caller must initialise it. The object is
// returned without an added reference.
CUnknown* CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr) {
    auto* mapper = new (std::nothrow) CFilterMapper(outer);
    if (mapper == nullptr) *phr = E_OUTOFMEMORY;
    return mapper;
}
