// The filter's datagram path without its socket: datagrams go into the pool's buffers and
// from the filter through its output pin to a connected downstream pin, which may keep
// samples, shrink them and read their properties. The input is a run of steps, each a
// byte naming it and the bytes it takes.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "fuzz_targets.h"
#include "udp_ps_source.h"

namespace fuzz {
namespace {

// A downstream filter whose input pin takes the stream type and records every sample.
class Sink : public CBaseFilter {
    CCritSec lock_;

public:
    class Pin : public CBaseInputPin {
    public:
        Pin(Sink* sink, CCritSec* lock, HRESULT* phr) : CBaseInputPin("Fuzz input", sink, lock, phr, u"In"), sink_(sink) {}
        HRESULT CheckMediaType(const CMediaType* mt) override { return mt->majortype == MEDIATYPE_Stream ? S_OK : S_FALSE; }
        STDMETHODIMP Receive(IMediaSample* sample) override { return sink_->receive(sample); }

    private:
        Sink* sink_;
    };

    Sink() : CBaseFilter("Fuzz sink", nullptr, &lock_, GUID_NULL), pin(this, &lock_, nullptr) { NonDelegatingAddRef(); }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }

    HRESULT receive(IMediaSample* sample) {
        BYTE* data = nullptr;
        FUZZ_CHECK(sample->GetPointer(&data) == S_OK);
        const LONG length = sample->GetActualDataLength();
        FUZZ_CHECK(length >= 0 && length == sample->GetSize());
        received.emplace_back(data, data + length);
        if (hold && held.size() < kSamples - 1) {
            sample->AddRef();
            held.push_back(sample);
        }
        return S_OK;
    }

    Pin pin;
    bool hold = false;
    std::vector<std::vector<BYTE>> received;
    std::deque<IMediaSample*> held;
};

// The bytes of the input, one by one; zeros once it is used up.
class Reader {
public:
    explicit Reader(Input input) : input_(input) {}
    bool done() const { return at_ >= input_.size(); }
    uint8_t byte() { return done() ? 0 : input_[at_++]; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8; }
    Input take(size_t n) {
        n = std::min(n, input_.size() - at_);
        const Input part = input_.subspan(at_, n);
        at_ += n;
        return part;
    }

private:
    Input input_;
    size_t at_ = 0;
};

// A kept sample handled as downstream filters do: shrunk, read, given back.
void useSample(IMediaSample* sample, Reader& in) {
    const LONG before = sample->GetActualDataLength();
    const LONG wanted = static_cast<LONG>(in.word()) - 0x100;
    const HRESULT hr = sample->SetActualDataLength(wanted);
    if (wanted >= 0 && wanted <= before) {
        FUZZ_CHECK(hr == S_OK && sample->GetActualDataLength() == wanted && sample->GetSize() == wanted);
    } else {
        FUZZ_CHECK(FAILED(hr) && sample->GetActualDataLength() == before);
    }
    // Properties into exactly the room given: a write past it shows.
    const DWORD room = in.byte();
    std::vector<BYTE> properties(room);
    IMediaSample2* second = nullptr;
    FUZZ_CHECK(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&second)) == S_OK);
    FUZZ_CHECK(second->GetProperties(room, room ? properties.data() : nullptr) == S_OK);
    second->Release();
    REFERENCE_TIME start = in.byte(), stop = start + in.byte();
    sample->SetTime(&start, &stop);
    REFERENCE_TIME gotStart = 0, gotStop = 0;
    sample->GetTime(&gotStart, &gotStop);
    sample->SetDiscontinuity(in.byte() & 1);
    sample->SetSyncPoint(in.byte() & 1);
}

}  // namespace

void datagram(Input input) {
    static const bool com = SUCCEEDED(CoInitialize(nullptr));
    FUZZ_CHECK(com);
    HRESULT hr = S_OK;
    auto* source = static_cast<CUdpPsSource*>(CUdpPsSource::CreateInstance(nullptr, &hr));
    FUZZ_CHECK(source != nullptr && hr == S_OK);
    source->NonDelegatingAddRef();
    auto* sink = new Sink;
    Reader in(input);
    const bool connected = (in.byte() & 1) != 0;
    if (connected) FUZZ_CHECK(source->OutputPin()->Connect(&sink->pin, nullptr) == S_OK);
    CDatagramPool* pool = source->DatagramPool();
    std::vector<std::vector<BYTE>> sent;

    while (!in.done()) {
        switch (in.byte() % 4) {
        case 0: {  // a datagram of up to a buffer's size
            CDatagramBuffer* buffer = pool->Acquire(nullptr, 0);
            const size_t length = in.word() % (kDatagramBufferSize + 1);
            if (buffer == nullptr) break;  // every buffer is downstream
            FUZZ_CHECK(buffer->size == kDatagramBufferSize && buffer->references == 1);
            const Input bytes = in.take(length);
            std::copy(bytes.begin(), bytes.end(), buffer->data);
            std::fill(buffer->data + bytes.size(), buffer->data + length, BYTE{0xA5});
            buffer->filled = static_cast<DWORD>(length);
            sent.emplace_back(buffer->data, buffer->data + length);
            source->DeliverDatagram(buffer);
            buffer->Release();
            break;
        }
        case 1:
            sink->hold = !sink->hold;
            break;
        case 2:  // gives back a kept sample
            if (!sink->held.empty()) {
                const size_t at = in.byte() % sink->held.size();
                sink->held[at]->Release();
                sink->held.erase(sink->held.begin() + static_cast<long>(at));
            }
            break;
        case 3:
            if (!sink->held.empty()) useSample(sink->held[in.byte() % sink->held.size()], in);
            break;
        }
    }

    // Every datagram arrives once, whole and in order, while the pin is connected; none
    // otherwise. (Datagrams are compared as sent: a sample may have been shrunk since.)
    if (connected) {
        FUZZ_CHECK(sink->received.size() == sent.size());
        for (size_t i = 0; i < sent.size(); ++i) FUZZ_CHECK(sink->received[i] == sent[i]);
    } else {
        FUZZ_CHECK(sink->received.empty());
    }
    for (IMediaSample* sample : sink->held) sample->Release();
    sink->held.clear();
    FUZZ_CHECK(source->SamplePool()->FreeCount() == kSamples);
    FUZZ_CHECK(pool->FreeCount() == kDatagramBuffers);
    if (connected) {
        source->OutputPin()->Disconnect();
        sink->pin.Disconnect();
    }
    sink->Release();
    source->NonDelegatingRelease();
}

}  // namespace fuzz
