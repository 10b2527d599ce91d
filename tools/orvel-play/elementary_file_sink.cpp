/*
 * Ends a graph branch by writing its elementary stream to a file, or by only counting it when no
 * file is named. Pause from Stopped opens the file and a fresh StreamBounds; Receive on the pin
 * then passes each sample to take, which sends the bytes through the bounds into the file. Stop
 * closes the file but keeps the bounds, so the figures about the last run can still be asked for.
 * The free functions at the end are the way in for callers, who see the class only by name.
 */
#include "elementary_file_sink.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>

#include "dshow/stream_counters.h"

namespace {

// {5D2E8B7A-41C6-4F0B-9B3E-6A17C2D90F44}
constexpr GUID kElementaryFileSinkClass = {
    0x5d2e8b7a, 0x41c6, 0x4f0b, {0x9b, 0x3e, 0x6a, 0x17, 0xc2, 0xd9, 0x0f, 0x44}};

// Its constructor and Receive are defined after the sink, because they need the complete class.
class CSinkPin final : public CBaseInputPin {
public:
    CSinkPin(CElementaryFileSink* sink, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override { return pmt->majortype != GUID_NULL ? S_OK : S_FALSE; }
    STDMETHODIMP Receive(IMediaSample* sample) override;

private:
    CElementaryFileSink* sink_;
};

}  // namespace

class CElementaryFileSink final : public CBaseFilter, public IStreamCounters {
public:
    CElementaryFileSink(StreamBounds::Kind kind, const std::string& file, HRESULT* phr)
        : CBaseFilter("Elementary file sink", nullptr, &lock_, kElementaryFileSinkClass),
          input_(this, &lock_, phr),
          kind_(kind),
          fileName_(file) {}
    // Covers a sink released without a Stop.
    ~CElementaryFileSink() override { closeFile(); }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IStreamCounters) return GetInterface(static_cast<IStreamCounters*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &input_ : nullptr; }

    // Each run from Stopped makes the file anew and waits for a start again.
    STDMETHODIMP Pause() override {
        CAutoLock lock(&lock_);
        // Going from Running to Paused keeps the open file; only a start from Stopped replaces it.
        // Run from Stopped passes through here too, as the base class pauses first.
        if (m_State == State_Stopped && !fileName_.empty()) {
            CAutoLock streaming(&receiveLock_);
            closeFile();
            file_ = std::fopen(fileName_.c_str(), "wb");
            if (file_ == nullptr) {
                // The sender of Run sees only an HRESULT, so errno is turned into one. A missing
                // folder gives ERROR_PATH_NOT_FOUND. The return comes before the base Pause, so
                // the filter stays Stopped.
                const DWORD error = errno == ENOENT   ? ERROR_PATH_NOT_FOUND
                                    : errno == EACCES ? ERROR_ACCESS_DENIED
                                                      : ERROR_INVALID_NAME;
                return HRESULT_FROM_WIN32(error);
            }
            bounds_.emplace(kind_);
        }
        return CBaseFilter::Pause();
    }
    STDMETHODIMP Stop() override {
        CAutoLock lock(&lock_);
        // The base class first makes the pin refuse new samples. Taking receiveLock_ then waits
        // for a take in progress, so the file is not closed under a write.
        HRESULT hr = CBaseFilter::Stop();
        CAutoLock streaming(&receiveLock_);
        closeFile();
        return hr;
    }

    STDMETHODIMP GetCounts(LONGLONG* samples, LONGLONG* bytes) override {
        if (samples == nullptr || bytes == nullptr) return E_POINTER;
        CAutoLock streaming(&receiveLock_);
        *samples = samples_;
        *bytes = bytes_;
        return S_OK;
    }
    bool started() {
        CAutoLock streaming(&receiveLock_);
        // False before the first run, and with no file, since bounds_ is then never made.
        return bounds_ && bounds_->started();
    }
    LONGLONG skipped() {
        CAutoLock streaming(&receiveLock_);
        return bounds_ ? static_cast<LONGLONG>(bounds_->skipped()) : 0;
    }
    LONGLONG unfinished() {
        CAutoLock streaming(&receiveLock_);
        return bounds_ ? static_cast<LONGLONG>(bounds_->held()) : 0;
    }

    // A write that fails is reported to the sender (STG_E_MEDIUMFULL) and counts nothing.
    HRESULT take(const BYTE* data, LONG length) {
        CAutoLock streaming(&receiveLock_);
        if (fileName_.empty()) {
            ++samples_;
            bytes_ += length;
            return S_OK;
        }
        // Samples that come before a start or after a Stop have no file to go to.
        if (file_ == nullptr || !bounds_) return VFW_E_WRONG_STATE;
        auto write = [this](std::span<const uint8_t> bytes) {
            // A short write counts as a failure.
            return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
        };
        // A length of zero or less becomes an empty span, so the cast cannot turn a negative
        // number into a huge size.
        if (!bounds_->take({data, length > 0 ? static_cast<size_t>(length) : 0}, write)) return STG_E_MEDIUMFULL;
        ++samples_;
        // Counts what arrived, which may be more than what went into the file.
        bytes_ += length;
        return S_OK;
    }

private:
    void closeFile() {
        if (file_ != nullptr) std::fclose(file_);
        // Cleared so that a second call, as from the destructor after Stop, does nothing.
        file_ = nullptr;
    }

    CCritSec lock_;
    // Guards the file, the bounds and the totals. Where both locks are needed, lock_ is taken
    // first; the reverse order could deadlock with Pause or Stop.
    CCritSec receiveLock_;
    CSinkPin input_;
    const StreamBounds::Kind kind_;
    const std::string fileName_;
    FILE* file_ = nullptr;
    std::optional<StreamBounds> bounds_;
    LONGLONG samples_ = 0;
    LONGLONG bytes_ = 0;
};

namespace {

CSinkPin::CSinkPin(CElementaryFileSink* sink, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Elementary file sink input", sink, lock, phr, OLESTR("In")), sink_(sink) {}

STDMETHODIMP CSinkPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_POINTER;
    return sink_->take(data, sample->GetActualDataLength());
}

}  // namespace

HRESULT CreateElementaryFileSink(StreamBounds::Kind kind, const std::string& file, CElementaryFileSink** sink) {
    if (sink == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    auto* created = new (std::nothrow) CElementaryFileSink(kind, file, &hr);
    if (created == nullptr) return E_OUTOFMEMORY;
    // Raises the count from zero to the caller's one reference; on failure the release below
    // destroys the object and leaves *sink untouched.
    created->NonDelegatingAddRef();
    if (FAILED(hr)) {
        created->NonDelegatingRelease();
        return hr;
    }
    *sink = created;
    return S_OK;
}

// The conversion needs the complete class, so it is done here. It adds no reference.
IBaseFilter* AsFilter(CElementaryFileSink* sink) { return sink; }

// Null is accepted here and below, for a caller whose stream has no file writer.
bool StreamStarted(CElementaryFileSink* sink) { return sink != nullptr && sink->started(); }

LONGLONG SkippedBytes(CElementaryFileSink* sink) { return sink != nullptr ? sink->skipped() : 0; }

LONGLONG UnfinishedBytes(CElementaryFileSink* sink) { return sink != nullptr ? sink->unfinished() : 0; }
