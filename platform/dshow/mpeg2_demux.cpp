// The MPEG-2 demultiplexer for program streams: one input pin that takes
// MEDIATYPE_Stream / MEDIASUBTYPE_MPEG2_PROGRAM, and the output pins an application
// creates, each with the stream ids mapped to it.
//
// The input is parsed as it comes, across sample boundaries: pack headers (MPEG-1 and
// MPEG-2), system headers, PES packets and end codes; bytes that are none of them are
// skipped until the next start code. A PES packet of a mapped stream id goes out whole
// on its pin as one sample: its payload (MPEG2_PROGRAM_ELEMENTARY_STREAM) or the whole
// packet (MPEG2_PROGRAM_PES_STREAM), stamped with its PTS relative to the first SCR.
// The input's samples are copied, never kept: each is released to its owner when
// Receive returns.
//
// The Windows build makes it a COM server for tests only, since Wine has no demultiplexer:
// there it offers the system's interfaces and nothing of ours, as the system's one does.
#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "dshow/runtime.h"

namespace {

constexpr size_t kMaxPesPacket = 6 + 65535;
constexpr LONG kOutputBuffers = 16;
constexpr LONG kOutputBufferSize = static_cast<LONG>(kMaxPesPacket);
constexpr uint64_t kPtsWrap = 1ull << 33;

class CMpeg2Demux;

class CDemuxOutputPin final : public CBaseOutputPin, public IMPEG2StreamIdMap {
public:
    CDemuxOutputPin(CMpeg2Demux* demux, CCritSec* lock, HRESULT* phr, LPCWSTR name, const AM_MEDIA_TYPE& type);
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMPEG2StreamIdMap) return GetInterface(static_cast<IMPEG2StreamIdMap*>(this), ppv);
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == type_.majortype && pmt->subtype == type_.subtype ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int position, CMediaType* pmt) override {
        if (position != 0) return VFW_S_NO_MORE_ITEMS;
        *pmt = type_;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
        ALLOCATOR_PROPERTIES wanted = *request, actual{};
        if (wanted.cBuffers < kOutputBuffers) wanted.cBuffers = kOutputBuffers;
        if (wanted.cbBuffer < kOutputBufferSize) wanted.cbBuffer = kOutputBufferSize;
        if (wanted.cbAlign < 1) wanted.cbAlign = 1;
        HRESULT hr = allocator->SetProperties(&wanted, &actual);
        if (FAILED(hr)) return hr;
        return actual.cbBuffer < kOutputBufferSize ? E_FAIL : S_OK;
    }
    STDMETHODIMP MapStreamId(ULONG ulStreamId, DWORD content, ULONG, int) override;
    STDMETHODIMP UnmapStreamId(ULONG count, ULONG* ids) override;
    // A snapshot of the ids mapped to this pin, in id order.
    STDMETHODIMP EnumStreamIdMap(IEnumStreamIdMap** ppIEnumStreamIdMap) override;

    // Sends one sample with the bytes, on the receiving thread; dropped when unconnected.
    void send(const uint8_t* data, size_t length, bool hasTime, REFERENCE_TIME time) {
        if (!IsConnected()) return;
        IMediaSample* sample = nullptr;
        if (FAILED(GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return;
        BYTE* target = nullptr;
        sample->GetPointer(&target);
        size_t n = length < static_cast<size_t>(sample->GetSize()) ? length : static_cast<size_t>(sample->GetSize());
        std::memcpy(target, data, n);
        sample->SetActualDataLength(static_cast<LONG>(n));
        sample->SetSyncPoint(hasTime);
        if (hasTime) sample->SetTime(&time, nullptr);
        Deliver(sample);
        sample->Release();
    }

private:
    CMediaType type_;
    CMpeg2Demux* demux_;
};

class CDemuxInputPin final : public CBaseInputPin {
public:
    CDemuxInputPin(CMpeg2Demux* demux, CCritSec* lock, HRESULT* phr);
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK : S_FALSE;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override;
    STDMETHODIMP ReceiveCanBlock() override { return S_OK; }

private:
    CMpeg2Demux* demux_;
};

struct Mapping {
    CDemuxOutputPin* pin = nullptr;
    DWORD content = 0;
};

#ifdef _WIN32
class CMpeg2Demux final : public CBaseFilter, public IMpeg2Demultiplexer {
#else
class CMpeg2Demux final : public CBaseFilter, public IMpeg2Demultiplexer, public IStreamCounters {
#endif
public:
    CMpeg2Demux(LPUNKNOWN outer, HRESULT* phr)
        : CBaseFilter("MPEG-2 demultiplexer", outer, &lock_, CLSID_MPEG2Demultiplexer), input_(this, &lock_, phr) {
        pending_.reserve(2 * kMaxPesPacket);
    }
    ~CMpeg2Demux() override {
        for (CDemuxOutputPin* pin : outputs_) delete pin;
        for (CDemuxOutputPin* pin : removed_) delete pin;
    }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMpeg2Demultiplexer) return GetInterface(static_cast<IMpeg2Demultiplexer*>(this), ppv);
#ifndef _WIN32
        if (riid == IID_IStreamCounters) return GetInterface(static_cast<IStreamCounters*>(this), ppv);
#endif
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 1 + static_cast<int>(outputs_.size()); }
    CBasePin* GetPin(int n) override {
        if (n == 0) return &input_;
        if (n < 0 || n > static_cast<int>(outputs_.size())) return nullptr;
        return outputs_[static_cast<size_t>(n - 1)];
    }

    // A new stream starts with each run from Stopped.
    STDMETHODIMP Stop() override {
        CAutoLock lock(&lock_);
        HRESULT hr = CBaseFilter::Stop();
        CAutoLock streaming(&receiveLock_);
        pending_.clear();
        haveBase_ = false;
        return hr;
    }

    STDMETHODIMP CreateOutputPin(AM_MEDIA_TYPE* pMediaType, LPWSTR pszPinName, IPin** ppIPin) override {
        if (pMediaType == nullptr || pszPinName == nullptr || ppIPin == nullptr) return E_POINTER;
        *ppIPin = nullptr;
        CAutoLock lock(&lock_);
        if (!IsStopped()) return VFW_E_NOT_STOPPED;
        for (CDemuxOutputPin* pin : outputs_)
            if (std::basic_string_view<WCHAR>(pin->Name()) == std::basic_string_view<WCHAR>(pszPinName)) return E_INVALIDARG;
        HRESULT hr = S_OK;
        auto* pin = new (std::nothrow) CDemuxOutputPin(this, &lock_, &hr, pszPinName, *pMediaType);
        if (pin == nullptr) return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete pin;
            return hr;
        }
        outputs_.push_back(pin);
        IncrementPinVersion();
        pin->AddRef();
        *ppIPin = pin;
        return S_OK;
    }
    STDMETHODIMP SetOutputPinMediaType(LPWSTR, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    // The pin leaves the filter; it is freed with it, as callers may still hold it.
    STDMETHODIMP DeleteOutputPin(LPWSTR pszPinName) override {
        if (pszPinName == nullptr) return E_POINTER;
        CAutoLock lock(&lock_);
        if (!IsStopped()) return VFW_E_NOT_STOPPED;
        for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
            if (std::basic_string_view<WCHAR>((*it)->Name()) != std::basic_string_view<WCHAR>(pszPinName)) continue;
            if ((*it)->IsConnected()) return VFW_E_ALREADY_CONNECTED;
            unmapPin(*it);
            removed_.push_back(*it);
            outputs_.erase(it);
            IncrementPinVersion();
            return S_OK;
        }
        return VFW_E_NOT_FOUND;
    }

#ifndef _WIN32
    STDMETHODIMP GetCounts(LONGLONG* samples, LONGLONG* bytes) override {
        if (samples == nullptr || bytes == nullptr) return E_POINTER;
        CAutoLock streaming(&receiveLock_);
        *samples = samples_;
        *bytes = bytes_;
        return S_OK;
    }
#endif

    HRESULT map(CDemuxOutputPin* pin, ULONG id, DWORD content) {
        if (id > 0xFF) return E_INVALIDARG;
        if (content != MPEG2_PROGRAM_ELEMENTARY_STREAM && content != MPEG2_PROGRAM_PES_STREAM) return E_NOTIMPL;
        CAutoLock streaming(&receiveLock_);
        map_[id] = {pin, content};
        return S_OK;
    }
    HRESULT unmap(CDemuxOutputPin* pin, ULONG count, const ULONG* ids) {
        if (ids == nullptr && count > 0) return E_POINTER;
        CAutoLock streaming(&receiveLock_);
        for (ULONG i = 0; i < count; ++i)
            if (ids[i] <= 0xFF && map_[ids[i]].pin == pin) map_[ids[i]] = {};
        return S_OK;
    }
    std::vector<STREAM_ID_MAP> mapped(const CDemuxOutputPin* pin) {
        CAutoLock streaming(&receiveLock_);
        std::vector<STREAM_ID_MAP> out;
        for (ULONG id = 0; id < map_.size(); ++id)
            if (map_[id].pin == pin) out.push_back({id, map_[id].content, SUBSTREAM_FILTER_VAL_NONE, 0});
        return out;
    }

    void consume(const uint8_t* data, size_t length) {
        CAutoLock streaming(&receiveLock_);
        ++samples_;
        bytes_ += static_cast<LONGLONG>(length);
        pending_.insert(pending_.end(), data, data + length);
        size_t used = parse(pending_.data(), pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

private:
    void unmapPin(CDemuxOutputPin* pin) {
        CAutoLock streaming(&receiveLock_);
        for (Mapping& m : map_)
            if (m.pin == pin) m = {};
    }

    static uint64_t timestamp(const uint8_t* p) {  // 33 bits in the 5-byte PTS/SCR form of a PES header
        return (static_cast<uint64_t>(p[0] & 0x0E) << 29) | (static_cast<uint64_t>(p[1]) << 22) |
               (static_cast<uint64_t>(p[2] & 0xFE) << 14) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
    }

    // Units handled from the front of the bytes; gives how many bytes are done with.
    size_t parse(const uint8_t* b, size_t n) {
        size_t pos = 0;
        while (n - pos >= 4) {
            if (b[pos] != 0 || b[pos + 1] != 0 || b[pos + 2] != 1) {
                ++pos;
                continue;
            }
            const uint8_t code = b[pos + 3];
            if (code == 0xBA) {
                if (n - pos < 12) break;
                size_t length;
                if ((b[pos + 4] & 0xC0) == 0x40) {  // '01' SCR ... : MPEG-2 pack header
                    if (n - pos < 14) break;
                    length = 14 + (b[pos + 13] & 0x07);  // pack_stuffing_length
                    // '01' SCR[32..30] 1 SCR[29..15] 1 SCR[14..0] 1 ...
                    const uint8_t* s = b + pos + 4;
                    uint64_t scr =
                        (static_cast<uint64_t>(s[0] & 0x38) << 27) | (static_cast<uint64_t>(s[0] & 0x03) << 28) |
                        (static_cast<uint64_t>(s[1]) << 20) | (static_cast<uint64_t>(s[2] & 0xF8) << 12) |
                        (static_cast<uint64_t>(s[2] & 0x03) << 13) | (static_cast<uint64_t>(s[3]) << 5) | (s[4] >> 3);
                    noteBase(scr);
                } else if ((b[pos + 4] & 0xF0) == 0x20) {  // '0010' SCR ... : MPEG-1
                    length = 12;
                    noteBase(timestamp(b + pos + 4));
                } else {
                    pos += 4;
                    continue;
                }
                if (n - pos < length) break;
                pos += length;
            } else if (code == 0xB9) {  // program end
                pos += 4;
            } else if (code >= 0xBB) {  // system header or a PES packet
                if (n - pos < 6) break;
                size_t length = 6 + ((static_cast<size_t>(b[pos + 4]) << 8) | b[pos + 5]);
                if (n - pos < length) break;
                if (code != 0xBB) packet(code, b + pos, length);
                pos += length;
            } else {
                ++pos;  // a start code that opens no unit of a program stream
            }
        }
        return pos;
    }

    void noteBase(uint64_t clock) {
        if (haveBase_) return;
        base_ = clock;
        haveBase_ = true;
    }

    void packet(uint8_t id, const uint8_t* p, size_t length) {
        const Mapping m = map_[id];
        if (m.pin == nullptr) return;
        if (m.content == MPEG2_PROGRAM_PES_STREAM) {
            m.pin->send(p, length, false, 0);
            return;
        }
        size_t at = 6;
        bool hasPts = false;
        uint64_t pts = 0;
        const bool plain = id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
                           id == 0xF8 || id == 0xFF;  // no PES header extension
        if (!plain) {
            if (length >= 9 && (p[6] & 0xC0) == 0x80) {  // '10' ... : MPEG-2 PES header
                const uint8_t flags = p[7];
                const size_t headerLength = p[8];
                if (9 + headerLength > length) return;
                if ((flags & 0x80) && headerLength >= 5) {
                    pts = timestamp(p + 9);
                    hasPts = true;
                }
                at = 9 + headerLength;
            } else {  // MPEG-1: stuffing, STD buffer, then PTS / PTS+DTS / 0x0F
                while (at < length && p[at] == 0xFF) ++at;
                if (at < length && (p[at] & 0xC0) == 0x40) at += 2;
                if (at >= length) return;
                if ((p[at] & 0xF0) == 0x20) {
                    if (at + 5 > length) return;
                    pts = timestamp(p + at);
                    hasPts = true;
                    at += 5;
                } else if ((p[at] & 0xF0) == 0x30) {
                    if (at + 10 > length) return;
                    pts = timestamp(p + at);
                    hasPts = true;
                    at += 10;
                } else {
                    at += 1;
                }
            }
        }
        if (at > length) return;
        REFERENCE_TIME time = 0;
        if (hasPts) {
            noteBase(pts);
            uint64_t delta = (pts + kPtsWrap - base_) % kPtsWrap;  // 33-bit, signed
            int64_t ticks = delta >= kPtsWrap / 2 ? static_cast<int64_t>(delta) - static_cast<int64_t>(kPtsWrap)
                                                  : static_cast<int64_t>(delta);
            time = ticks * 1000 / 9;  // 90 kHz to 100 ns
        }
        m.pin->send(p + at, length - at, hasPts, time);
    }

    CCritSec lock_;
    CCritSec receiveLock_;
    CDemuxInputPin input_;
    std::vector<CDemuxOutputPin*> outputs_;
    std::vector<CDemuxOutputPin*> removed_;
    std::array<Mapping, 256> map_{};
    std::vector<uint8_t> pending_;
    bool haveBase_ = false;
    uint64_t base_ = 0;
    LONGLONG samples_ = 0;
    LONGLONG bytes_ = 0;
};

CDemuxOutputPin::CDemuxOutputPin(CMpeg2Demux* demux, CCritSec* lock, HRESULT* phr, LPCWSTR name,
                                 const AM_MEDIA_TYPE& type)
    : CBaseOutputPin("Demultiplexer output", demux, lock, phr, name), type_(type), demux_(demux) {}

STDMETHODIMP CDemuxOutputPin::MapStreamId(ULONG ulStreamId, DWORD content, ULONG, int) {
    return demux_->map(this, ulStreamId, content);
}

STDMETHODIMP CDemuxOutputPin::UnmapStreamId(ULONG count, ULONG* ids) { return demux_->unmap(this, count, ids); }

// The enumerator holds its own copy of the records.
class CStreamIdEnum final : public IEnumStreamIdMap {
public:
    explicit CStreamIdEnum(std::vector<STREAM_ID_MAP> records, size_t at = 0) : records_(std::move(records)), at_(at) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumStreamIdMap) {
            *ppv = static_cast<IEnumStreamIdMap*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&ref_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&ref_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP Next(ULONG count, STREAM_ID_MAP* out, ULONG* received) override {
        if (out == nullptr) return E_POINTER;
        ULONG n = 0;
        while (n < count && at_ < records_.size()) out[n++] = records_[at_++];
        if (received != nullptr) *received = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        size_t left = records_.size() - at_;
        at_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        at_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumStreamIdMap** copy) override {
        if (copy == nullptr) return E_POINTER;
        auto* c = new (std::nothrow) CStreamIdEnum(records_, at_);
        if (c == nullptr) return E_OUTOFMEMORY;
        c->AddRef();
        *copy = c;
        return S_OK;
    }

private:
    ~CStreamIdEnum() = default;
    volatile LONG ref_ = 0;
    std::vector<STREAM_ID_MAP> records_;
    size_t at_;
};

STDMETHODIMP CDemuxOutputPin::EnumStreamIdMap(IEnumStreamIdMap** ppIEnumStreamIdMap) {
    if (ppIEnumStreamIdMap == nullptr) return E_POINTER;
    auto* e = new (std::nothrow) CStreamIdEnum(demux_->mapped(this));
    if (e == nullptr) return E_OUTOFMEMORY;
    e->AddRef();
    *ppIEnumStreamIdMap = e;
    return S_OK;
}

CDemuxInputPin::CDemuxInputPin(CMpeg2Demux* demux, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin("Demultiplexer input", demux, lock, phr, OLESTR("MPEG-2 Stream")), demux_(demux) {}

STDMETHODIMP CDemuxInputPin::Receive(IMediaSample* sample) {
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    if (FAILED(sample->GetPointer(&data))) return E_POINTER;
    LONG length = sample->GetActualDataLength();
    if (length > 0)
        demux_->consume(data, static_cast<size_t>(length));
    else
        demux_->consume(data, 0);
    return S_OK;
}

}  // namespace

CUnknown* CreateMpeg2Demultiplexer(LPUNKNOWN outer, HRESULT* phr) {
    auto* demux = new (std::nothrow) CMpeg2Demux(outer, phr);
    if (demux == nullptr) *phr = E_OUTOFMEMORY;
    return demux;
}
