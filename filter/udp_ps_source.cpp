/*
 * Builds the filter from its pin, pools, receiver and allocator, moves it between stopped and
 * paused, and turns received datagrams into samples. Pause starts the receiver on the stored port;
 * the receive thread then calls DeliverDatagram, which wraps the buffer in a pooled sample and
 * hands it to the pin. The address and port come from SetAddress or a persisted stream, and are
 * guarded by lock_. Stop holds lock_ while it waits for the receive thread, so code on that thread
 * must not wait for lock_.
 */
#include "udp_ps_source.h"

#include <new>

const AMOVIESETUP_FILTER kUdpPsSourceSetup = {&CLSID_UdpPsSource, OLESTR("Orvel MPEG-2"), MERIT_DO_NOT_USE, 0, nullptr};

// With 48 buffers and 10 samples, kMaxOutstandingReceives can be at most 48 - 1 - 10 = 37. With
// fewer buffers, PostReceives could find none free and leave receives unposted.
static_assert(kDatagramBuffers >= kMaxOutstandingReceives + 1 + kSamples,
              "a buffer for every posted receive, the one being delivered and every sample downstream");

namespace {
// Keeps hr's first error: an allocation that failed becomes E_OUTOFMEMORY unless one came before.
void noteAllocation(const void* object, HRESULT* phr) {
    if (object == nullptr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}
}  // namespace

CUnknown* CUdpPsSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    *phr = S_OK;
    auto* filter = new (std::nothrow) CUdpPsSource(pUnk, phr);
    if (filter == nullptr) {
        if (SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
        return nullptr;
    }
    if (FAILED(*phr)) {
        // The constructor stops at its first error and leaves the later members null, which the
        // destructor allows for.
        delete static_cast<CUnknown*>(filter);
        return nullptr;
    }
    return filter;
}

CUdpPsSource::CUdpPsSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(nullptr, pUnk, &lock_, CLSID_UdpPsSource), CPersistStream(pUnk, phr) {
    pin_ = new (std::nothrow) CUdpPsOutputPin(this, &lock_, phr, OLESTR("MPEG-2 PS"));
    noteAllocation(pin_, phr);
    if (FAILED(*phr)) return;
    // The order matters: the receiver is given the datagram pool, and the allocator both pools.
    datagramPool_ = new (std::nothrow) CDatagramPool(kDatagramBuffers, kDatagramBufferSize, phr);
    noteAllocation(datagramPool_, phr);
    if (FAILED(*phr)) return;
    receiver_ = new (std::nothrow) CUdpReceiver(datagramPool_, this, phr);
    noteAllocation(receiver_, phr);
    if (FAILED(*phr)) return;
    samplePool_ = new (std::nothrow) CSamplePool(kSamples, this, phr);
    noteAllocation(samplePool_, phr);
    if (FAILED(*phr)) return;
    allocator_ = new (std::nothrow) CPoolAllocator(datagramPool_, samplePool_, this, phr);
    noteAllocation(allocator_, phr);
}

CUdpPsSource::~CUdpPsSource() {
    // A filter released while it still receives is stopped first, unless the last
    // reference went on its own receive thread, which cannot wait for itself.
    if (receiver_ != nullptr && receiver_->Running() && !receiver_->OnReceiveThread()) receiver_->Stop();
    // The receiver goes before the datagram pool, whose buffers it posts.
    delete receiver_;
    delete pin_;
    delete datagramPool_;
    delete samplePool_;
    delete allocator_;
}

HRESULT CUdpPsSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_IUdpSourceConfig) return GetInterface(static_cast<IUdpSourceConfig*>(this), ppv);
    if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CUdpPsSource::GetPin(int n) {
    CAutoLock lock(&lock_);
    // By the base classes' convention the pin is returned without an added reference.
    return n == 0 ? pin_ : nullptr;
}

STDMETHODIMP CUdpPsSource::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr) return E_POINTER;
    *pClsID = CLSID_UdpPsSource;
    return S_OK;
}

STDMETHODIMP CUdpPsSource::Pause() {
    CAutoLock lock(&lock_);
    // Already started, so the receiver keeps running and only the state changes.
    if (m_State != State_Stopped) {
        m_State = State_Paused;
        return S_OK;
    }
    if (port_ == 0) return E_UNEXPECTED;  // no source named yet
    // Started before the state changes, so a failure leaves the filter stopped. CBaseFilter::Run
    // calls Pause when stopped, so running starts the receiver here as well.
    HRESULT hr = receiver_->Start(address_, port_);
    if (FAILED(hr)) return hr;
    m_State = State_Paused;
    if (pin_->IsConnected()) pin_->Active();
    return S_OK;
}

STDMETHODIMP CUdpPsSource::Stop() {
    CAutoLock lock(&lock_);
    // Returns once the receive thread has ended, so no delivery is under way when the pin goes
    // inactive. Without a thread it has nothing to wait for, so a repeated Stop is harmless.
    receiver_->Stop();
    pin_->Inactive();
    m_State = State_Stopped;
    return S_OK;
}

STDMETHODIMP CUdpPsSource::SetAddress(DWORD address, WORD port) {
    CAutoLock lock(&lock_);
    if (m_State != State_Stopped) return E_UNEXPECTED;
    if (port == 0) return E_INVALIDARG;
    address_ = address;
    port_ = port;
    return S_OK;
}

HRESULT CUdpPsSource::WriteToStream(IStream* pStream) {
    CAutoLock lock(&lock_);
    // Three raw fields without padding, 4 + 2 + 4 = 10 bytes as SizeMax reports; ReadFromStream
    // must keep the same order.
    HRESULT hr = pStream->Write(&address_, sizeof address_, nullptr);
    if (FAILED(hr)) return hr;
    hr = pStream->Write(&port_, sizeof port_, nullptr);
    if (FAILED(hr)) return hr;
    return pStream->Write(&reserved_, sizeof reserved_, nullptr);
}

namespace {
// A field read short means the stream ended inside the state: not a valid one.
HRESULT readField(IStream* stream, void* field, ULONG size) {
    ULONG got = 0;
    HRESULT hr = stream->Read(field, size, &got);
    if (FAILED(hr)) return hr;
    return got == size ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}
}  // namespace

HRESULT CUdpPsSource::ReadFromStream(IStream* pStream) {
    CAutoLock lock(&lock_);
    // Read whole fields only, so that a short stream leaves no field half written.
    DWORD address;
    WORD port;
    DWORD reserved;
    HRESULT hr = readField(pStream, &address, sizeof address);
    if (FAILED(hr)) return hr;
    // Each field is stored as soon as it is read: a stream of 5 bytes replaces address_, keeps
    // port_ and reserved_, and gives VFW_E_INVALID_FILE_FORMAT.
    address_ = address;
    hr = readField(pStream, &port, sizeof port);
    if (FAILED(hr)) return hr;
    port_ = port;
    hr = readField(pStream, &reserved, sizeof reserved);
    if (FAILED(hr)) return hr;
    reserved_ = reserved;
    return S_OK;
}

STDMETHODIMP CUdpPsSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE*) {
    if (ppszFileName == nullptr) return E_POINTER;
    *ppszFileName = nullptr;
    return S_OK;
}

void CUdpPsSource::DeliverDatagram(CDatagramBuffer* buffer) {
    CDatagramSample* sample = nullptr;
    // The sample takes its own reference on the buffer, so the data outlives the receiver's
    // Release after this call. Take blocks the receive thread while all 10 samples are out.
    if (FAILED(samplePool_->Take(buffer, buffer->data, static_cast<LONG>(buffer->filled), nullptr, nullptr, nullptr,
                                 nullptr, 0, &sample)))
        return;
    pin_->Deliver(sample);
    // Gives up only this method's reference; a sample still held downstream keeps its buffer until
    // its last Release.
    sample->Release();
}
