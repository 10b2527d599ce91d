// Two sinks for applications without renderers: one writes every sample's bytes to a
// file (IFileSinkFilter), one only counts them. Both take any media type and count
// samples and bytes (IStreamCounters).
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "dshow/runtime.h"
#include "win32/handle.h"

namespace {

class CStreamSink;

// The pin hands each accepted sample to its sink. It is a member of that sink, so the plain
// pointer back cannot outlive its target.
class CSinkInputPin final : public CBaseInputPin {
public:
    CSinkInputPin(CStreamSink* sink, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt->majortype != GUID_NULL ? S_OK : S_FALSE; }
    STDMETHODIMP Receive(IMediaSample* sample) override;

private:
    CStreamSink* sink_;
};

// One class serves both sinks, told apart by writes_. Where both locks are needed, lock_ (state
// and file name) is taken before receiveLock_ (file and counts); take uses receiveLock_ alone.
class CStreamSink : public CBaseFilter, public IStreamCounters, public IFileSinkFilter {
public:
    CStreamSink(LPUNKNOWN outer, HRESULT* phr, REFCLSID clsid, bool writes)
        : CBaseFilter("Stream sink", outer, &lock_, clsid), input_(this, &lock_, phr), writes_(writes) {}
    ~CStreamSink() override { closeFile(); }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IStreamCounters) return GetInterface(static_cast<IStreamCounters*>(this), ppv);
        // A sink that only counts does not offer IFileSinkFilter, so a caller's query shows which
        // kind it has.
        if (writes_ && riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &input_ : nullptr; }

    // The file is created (emptied) when the sink leaves Stopped.
    STDMETHODIMP Pause() override {
        CAutoLock lock(&lock_);
        // Only the step out of Stopped opens the file. Going from Running back to Paused keeps it
        // open, with what is already written.
        if (m_State == State_Stopped && writes_) {
            if (fileName_.empty()) return E_UNEXPECTED;
            CAutoLock streaming(&receiveLock_);
            file_ = std::fopen(fileName_.c_str(), "wb");
            if (file_ == nullptr) {
                // fopen reports through errno, which is turned into the nearest Win32 code;
                // anything but a missing path or denied access becomes ERROR_INVALID_NAME.
                DWORD error = errno == ENOENT   ? ERROR_PATH_NOT_FOUND
                              : errno == EACCES ? ERROR_ACCESS_DENIED
                                                : ERROR_INVALID_NAME;
                return HRESULT_FROM_WIN32(error);
            }
            writeFailed_ = false;
        }
        return CBaseFilter::Pause();
    }
    STDMETHODIMP Stop() override {
        CAutoLock lock(&lock_);
        // The base class stops first and without receiveLock_, so a take in progress can finish;
        // the file is closed only once that lock is free.
        HRESULT hr = CBaseFilter::Stop();
        CAutoLock streaming(&receiveLock_);
        closeFile();
        return hr;
    }

    STDMETHODIMP GetCounts(LONGLONG* samples, LONGLONG* bytes) override {
        if (samples == nullptr || bytes == nullptr) return E_POINTER;
        // Both numbers are read under the lock take changes them under, so they belong to the same
        // sample.
        CAutoLock streaming(&receiveLock_);
        *samples = samples_;
        *bytes = bytes_;
        return S_OK;
    }

    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) override {
        if (pszFileName == nullptr) return E_POINTER;
        CAutoLock lock(&lock_);
        // The name is used when the file is opened, so it may change only while stopped.
        if (!IsStopped()) return VFW_E_NOT_STOPPED;
        fileName_ = com::narrow(pszFileName);
        return S_OK;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE*) override {
        if (ppszFileName == nullptr) return E_POINTER;
        CAutoLock lock(&lock_);
        *ppszFileName = nullptr;
        if (fileName_.empty()) return E_FAIL;
        std::u16string name = com::widen(fileName_);
        // The caller frees the copy with CoTaskMemFree. The extra unit is the terminator: "a.ts"
        // takes 5 units, 10 bytes.
        auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
        if (copy == nullptr) return E_OUTOFMEMORY;
        std::char_traits<char16_t>::copy(copy, name.c_str(), name.size() + 1);
        *ppszFileName = copy;
        return S_OK;
    }

    // A write that fails is reported to the sender (STG_E_MEDIUMFULL) and counts nothing.
    HRESULT take(const BYTE* data, LONG length) {
        CAutoLock streaming(&receiveLock_);
        if (writes_) {
            // A sample that arrives after Stop closed the file, or before Pause opened it, is
            // refused and not counted.
            if (file_ == nullptr) return VFW_E_WRONG_STATE;
            // An empty sample skips the write but still counts as one sample of 0 bytes.
            if (length > 0 && std::fwrite(data, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
                writeFailed_ = true;
                return STG_E_MEDIUMFULL;
            }
        }
        ++samples_;
        bytes_ += length;
        return S_OK;
    }

private:
    void closeFile() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    CCritSec lock_;
    // Guards file_ and the counts, which the streaming thread changes while the application
    // starts, stops or asks.
    CCritSec receiveLock_;
    // Declared after the locks because members are built in this order and the pin's constructor
    // is given the address of lock_.
    CSinkInputPin input_;
    const bool writes_;
    std::string fileName_;
    FILE* file_ = nullptr;
    bool writeFailed_ = false;
    // Neither Pause nor Stop resets the counts; they add up over the life of the sink.
    LONGLONG samples_ = 0;
    LONGLONG bytes_ = 0;
};

CSinkInputPin::CSinkInputPin(CStreamSink* sink, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Sink input", sink, lock, phr, u"In"), sink_(sink) {}

STDMETHODIMP CSinkInputPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    // Tested against S_OK, not with SUCCEEDED: S_FALSE also means that the sample is not to be
    // taken.
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_POINTER;
    // The length is that of the data in use, not the buffer's size, so unused space is not written
    // or counted.
    return sink_->take(data, sample->GetActualDataLength());
}

}  // namespace

// On failed allocation *phr tells why the result is null. Otherwise *phr is touched only through
// the constructor, which passes it on to the pin.
CUnknown* CreateStreamFileWriter(LPUNKNOWN outer, HRESULT* phr) {
    auto* sink = new (std::nothrow) CStreamSink(outer, phr, CLSID_StreamFileWriter, true);
    if (sink == nullptr) *phr = E_OUTOFMEMORY;
    return sink;
}

CUnknown* CreateCountingSink(LPUNKNOWN outer, HRESULT* phr) {
    auto* sink = new (std::nothrow) CStreamSink(outer, phr, CLSID_CountingSink, false);
    if (sink == nullptr) *phr = E_OUTOFMEMORY;
    return sink;
}
