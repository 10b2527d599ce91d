// A sink for applications without renderers that only counts what it is given: it takes
// any media type and counts samples and bytes (IStreamCounters).
#include <new>

#include "dshow/runtime.h"

namespace {

// Counts what reaches the filter's single input pin: Receive lets the base class judge a sample,
// then passes its data length to take, which adds to the totals GetCounts reports. Both sides hold
// receiveLock_, so a reader gets two totals from the same moment. The filter and pin base classes
// are given lock_ instead.
class CCountingSink;

class CSinkInputPin final : public CBaseInputPin {
public:
    CSinkInputPin(CCountingSink* sink, CCritSec* lock, HRESULT* phr);
    // S_FALSE is a success code, so a caller must compare with S_OK to notice the refusal.
    HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt->majortype != GUID_NULL ? S_OK : S_FALSE; }
    STDMETHODIMP Receive(IMediaSample* sample) override;

private:
    CCountingSink* sink_;
};

class CCountingSink : public CBaseFilter, public IStreamCounters {
public:
    CCountingSink(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter("Counting sink", outer, &lock_, CLSID_CountingSink), input_(this, &lock_, phr) {}
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IStreamCounters) return GetInterface(static_cast<IStreamCounters*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &input_ : nullptr; }

    STDMETHODIMP GetCounts(LONGLONG* samples, LONGLONG* bytes) override {
        if (samples == nullptr || bytes == nullptr) return E_POINTER;
        CAutoLock streaming(&receiveLock_);
        *samples = samples_;
        *bytes = bytes_;
        return S_OK;
    }

    HRESULT take(LONG length) {
        CAutoLock streaming(&receiveLock_);
        ++samples_;
        // Samples of 188 and 376 bytes leave samples_ at 2 and bytes_ at 564.
        bytes_ += length;
        return S_OK;
    }

private:
    CCritSec lock_;
    CCritSec receiveLock_;
    CSinkInputPin input_;
    LONGLONG samples_ = 0;
    LONGLONG bytes_ = 0;
};

CSinkInputPin::CSinkInputPin(CCountingSink* sink, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Sink input", sink, lock, phr, OLESTR("In")), sink_(sink) {}

STDMETHODIMP CSinkInputPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    // S_FALSE also ends here, so a sample the base class turns away is not counted.
    if (hr != S_OK) return hr;
    return sink_->take(sample->GetActualDataLength());
}

}  // namespace

CUnknown* CreateCountingSink(LPUNKNOWN outer, HRESULT* phr) {
    // With nothrow, a failed allocation gives null and E_OUTOFMEMORY instead of an exception.
    auto* sink = new (std::nothrow) CCountingSink(outer, phr);
    if (sink == nullptr) *phr = E_OUTOFMEMORY;
    return sink;
}
