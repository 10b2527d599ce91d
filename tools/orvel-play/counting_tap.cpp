/*
 * Passes media samples from one input pin to one output pin by pointer and counts those that were
 * delivered. The input takes an MPEG-2 program stream; the output then offers exactly that type
 * and hands the input's allocator downstream. So the input must be connected before the output.
 * Receive runs on the sender's thread, and the totals it keeps are read by GetCounts under the
 * same small lock.
 */
#include "counting_tap.h"

#include <new>

#include "dshow/stream_counters.h"

namespace {

// {0B6E4C1F-8A2D-4E39-B7C5-3F91D06A28E4}
constexpr GUID kCountingTapClass = {0x0b6e4c1f, 0x8a2d, 0x4e39, {0xb7, 0xc5, 0x3f, 0x91, 0xd0, 0x6a, 0x28, 0xe4}};

bool isProgramStream(const AM_MEDIA_TYPE* pmt) {
    return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM;
}

class CTapOutput;

class CTapInput final : public CBaseInputPin {
public:
    CTapInput(CBaseFilter* filter, CTapOutput* output, CCritSec* lock, HRESULT* phr)
        : CBaseInputPin("Tap input", filter, lock, phr, OLESTR("In")), output_(output) {}
    HRESULT CheckMediaType(const CMediaType* pmt) override { return isProgramStream(pmt) ? S_OK : S_FALSE; }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    // The sender's samples stay its own: they go on as they are.
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }
    // Null until the sender has announced its allocator; no reference is added for the caller.
    IMemAllocator* Allocator() const { return m_pAllocator; }

    LONGLONG samples = 0, bytes = 0;
    // Guards only the two totals, so a reader of the counts never waits for a delivery downstream
    // to finish.
    CCritSec countLock;

private:
    CTapOutput* output_;
};

class CTapOutput final : public CBaseOutputPin {
public:
    CTapOutput(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
        : CBaseOutputPin("Tap output", filter, lock, phr, OLESTR("Out")) {}
    // The pins point at each other, so this link is set after both exist. It must come before any
    // type query, as input_ is used unchecked.
    void Attach(CTapInput* input) { input_ = input; }
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return input_->IsConnected() && *pmt == input_->CurrentMediaType() ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int position, CMediaType* pmt) override {
        if (position != 0 || !input_->IsConnected()) return VFW_S_NO_MORE_ITEMS;
        *pmt = input_->CurrentMediaType();
        return S_OK;
    }
    // Downstream gets the sender's allocator, whose samples pass through.
    HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) override {
        *allocator = input_->Allocator();
        if (*allocator == nullptr) return VFW_E_NO_ALLOCATOR;
        // The sender's read-only flag goes along, so that the next filter knows whether it may
        // change the samples in place.
        HRESULT hr = pin->NotifyAllocator(*allocator, input_->IsReadOnly());
        // No reference has been added yet. A pointer left set would make the pin release one it
        // does not own.
        if (FAILED(hr)) {
            *allocator = nullptr;
            return hr;
        }
        (*allocator)->AddRef();
        return S_OK;
    }
    // The base class asks for this only in its own DecideAllocator, which is replaced above, so
    // there is nothing to settle.
    HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return S_OK; }
    // The sender commits and decommits its own allocator.
    HRESULT Active() override { return S_OK; }
    HRESULT Inactive() override {
        // The base version clears this flag and then decommits the allocator; only the first half
        // is kept.
        m_bRunTimeError = FALSE;
        return S_OK;
    }

private:
    CTapInput* input_ = nullptr;
};

class CCountingTapFilter final : public CBaseFilter, public IStreamCounters {
public:
    explicit CCountingTapFilter(HRESULT* phr)
        : CBaseFilter("Counting tap", nullptr, &lock_, kCountingTapClass),
          output_(this, &lock_, phr),
          input_(this, &output_, &lock_, phr) {
        output_.Attach(&input_);
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IStreamCounters) return GetInterface(static_cast<IStreamCounters*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 2; }
    CBasePin* GetPin(int n) override {
        if (n == 0) return &input_;
        return n == 1 ? &output_ : nullptr;
    }
    STDMETHODIMP GetCounts(LONGLONG* samples, LONGLONG* bytes) override {
        if (samples == nullptr || bytes == nullptr) return E_POINTER;
        CAutoLock counting(&input_.countLock);
        *samples = input_.samples;
        *bytes = input_.bytes;
        return S_OK;
    }

private:
    CCritSec lock_;
    // Declared before input_, whose constructor takes its address; both pins share lock_.
    CTapOutput output_;
    CTapInput input_;
};

STDMETHODIMP CTapInput::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    // S_FALSE, as during a flush, is no failure but still goes back to the sender without delivery
    // or counting.
    if (hr != S_OK) return hr;
    hr = output_->Deliver(sample);
    // Counted once it has been handed on: what the count says the demultiplexer took in.
    if (SUCCEEDED(hr)) {
        CAutoLock counting(&countLock);
        ++samples;
        bytes += sample->GetActualDataLength();
    }
    return hr;
}

}  // namespace

HRESULT CreateCountingTap(IBaseFilter** tap) {
    if (tap == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    auto* created = new (std::nothrow) CCountingTapFilter(&hr);
    if (created == nullptr) return E_OUTOFMEMORY;
    // A new object starts with no references. This one becomes the caller's, or, if a pin's
    // constructor reported a failure, the release below destroys the object.
    created->NonDelegatingAddRef();
    if (FAILED(hr)) {
        created->NonDelegatingRelease();
        return hr;
    }
    *tap = created;
    return S_OK;
}
