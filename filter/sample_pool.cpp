/*
 * Recycles a fixed set of media samples that carry received datagrams downstream without copying
 * them. Take unlinks a sample from the free list, ties it to a datagram buffer and takes a
 * reference on the filter; the sample's last Release lets go of the buffer, and Return relinks the
 * sample and drops the filter reference. The free list is guarded by lock_, and freeEvent_ wakes a
 * Take that found it empty. Samples are deleted only with the pool.
 */
#include "sample_pool.h"

#include <cstring>
#include <new>

#include "udp_ps_source.h"

CDatagramSample::~CDatagramSample() { DeleteMediaType(mediaType_); }

STDMETHODIMP CDatagramSample::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_INVALIDARG;
    // One pointer serves all three identifiers because IMediaSample2 derives from IMediaSample,
    // which derives from IUnknown.
    if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
        *ppv = static_cast<IMediaSample2*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CDatagramSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

STDMETHODIMP_(ULONG) CDatagramSample::Release() {
    LONG n = InterlockedDecrement(&references_);
    if (n != 0) return static_cast<ULONG>(n);
    if (buffer_ != nullptr) {
        // The member is cleared before the release, since at zero the buffer may go straight to
        // another user and this sample must no longer point to it.
        CDatagramBuffer* buffer = buffer_;
        buffer_ = nullptr;
        buffer->Release();
    }
    flags_ = 0;
    // Take does not reset mediaType_, so a type left here would appear on the next datagram. All
    // cleanup comes before Return, after which another thread may already own the sample.
    DeleteMediaType(mediaType_);
    mediaType_ = nullptr;
    pool_->Return(this);  // may end the filter and this sample with it: nothing after this
    return 0;
}

STDMETHODIMP CDatagramSample::GetPointer(BYTE** ppBuffer) {
    if (ppBuffer == nullptr) return E_POINTER;
    *ppBuffer = data_;
    return S_OK;
}

STDMETHODIMP CDatagramSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    if (!(flags_ & kSampleTimeValid)) return VFW_E_SAMPLE_TIME_NOT_SET;
    if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
    *pTimeStart = start_;
    // With only a start time set, the end is made up as one unit later: a start of 1000 gives 1000
    // and 1001, with VFW_S_NO_STOP_TIME telling the caller so.
    if (flags_ & kSampleStopValid) {
        *pTimeEnd = stop_;
        return S_OK;
    }
    *pTimeEnd = start_ + 1;
    return VFW_S_NO_STOP_TIME;
}

STDMETHODIMP CDatagramSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
    // A null start clears both times, whatever pTimeEnd holds.
    if (pTimeStart == nullptr) {
        flags_ &= ~(kSampleTimeValid | kSampleStopValid);
        return S_OK;
    }
    start_ = *pTimeStart;
    flags_ |= kSampleTimeValid;
    if (pTimeEnd != nullptr) {
        stop_ = *pTimeEnd;
        flags_ |= kSampleStopValid;
    } else {
        flags_ &= ~kSampleStopValid;
    }
    return S_OK;
}

STDMETHODIMP CDatagramSample::SetActualDataLength(LONG lLen) {
    // The limit is the current length, not the buffer's capacity, so a sample cannot grow back:
    // from 1000 bytes it may be set to 600, but 800 is then refused.
    if (lLen > length_) return VFW_E_BUFFER_OVERFLOW;
    if (lLen < 0) return E_INVALIDARG;  // a negative length would read as a huge one downstream
    length_ = lLen;
    return S_OK;
}

STDMETHODIMP CDatagramSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
    if (ppMediaType == nullptr) return E_POINTER;
    if (mediaType_ == nullptr) {
        *ppMediaType = nullptr;
        return S_FALSE;
    }
    *ppMediaType = CreateMediaType(mediaType_);
    return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The old type goes before the new one is copied, so a failed copy leaves the sample with no type
// and the flag clear.
STDMETHODIMP CDatagramSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
    DeleteMediaType(mediaType_);
    mediaType_ = nullptr;
    flags_ &= ~kSampleTypeAttached;
    if (pMediaType == nullptr) return S_OK;
    mediaType_ = CreateMediaType(pMediaType);
    if (mediaType_ == nullptr) return E_OUTOFMEMORY;
    flags_ |= kSampleTypeAttached;
    return S_OK;
}

STDMETHODIMP CDatagramSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (!(flags_ & kSampleMediaTimeValid)) return VFW_E_MEDIA_TIME_NOT_SET;
    if (pTimeStart == nullptr || pTimeEnd == nullptr) return E_POINTER;
    *pTimeStart = mediaStart_;
    *pTimeEnd = mediaStop_;
    return S_OK;
}

STDMETHODIMP CDatagramSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
    if (pTimeStart == nullptr) {
        flags_ &= ~kSampleMediaTimeValid;
        return S_OK;
    }
    // Unlike SetTime, a start without an end is refused, and the earlier media times stay as they
    // were.
    if (pTimeEnd == nullptr) return E_POINTER;
    mediaStart_ = *pTimeStart;
    mediaStop_ = *pTimeEnd;
    flags_ |= kSampleMediaTimeValid;
    return S_OK;
}

STDMETHODIMP CDatagramSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
    if (cbProperties == 0) return S_OK;
    if (pbProperties == nullptr) return E_POINTER;
    AM_SAMPLE2_PROPERTIES p{};
    // Copies no more than the caller has room for and reports that size in cbData. A request for 8
    // bytes gets just cbData and dwTypeSpecificFlags.
    p.cbData = cbProperties < sizeof p ? cbProperties : static_cast<DWORD>(sizeof p);
    p.dwTypeSpecificFlags = typeSpecificFlags_;
    p.dwSampleFlags = 0;
    p.lActual = length_;
    p.tStart = start_;
    p.tStop = stop_;
    p.dwStreamId = streamId_;
    // This pointer and pbBuffer are lent, not copied: the caller must not free them, and they hold
    // only while the sample is held and its type is not replaced.
    p.pMediaType = mediaType_;
    p.pbBuffer = data_;
    p.cbBuffer = length_;
    std::memcpy(pbProperties, &p, p.cbData);
    return S_OK;
}

// CSamplePool -------------------------------------------------------------------

CSamplePool::CSamplePool(int count, CUdpPsSource* filter, HRESULT* phr) : filter_(filter) {
    // Manual reset and signalled from the start: the event stays set until a Take finds the list
    // empty and resets it.
    freeEvent_ = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (freeEvent_ == nullptr) {
        *phr = HRESULT_FROM_WIN32(GetLastError());
        return;
    }
    // The array starts out zeroed and count_ grows only with each sample built, so after a failure
    // partway the destructor deletes exactly what exists.
    all_ = new (std::nothrow) CDatagramSample*[static_cast<size_t>(count)]();
    if (all_ == nullptr) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    for (int i = 0; i < count; ++i) {
        auto* sample = new (std::nothrow) CDatagramSample(this);
        if (sample == nullptr) {
            *phr = E_OUTOFMEMORY;
            return;
        }
        all_[count_++] = sample;
        sample->next_ = freeHead_;
        if (freeHead_ != nullptr) freeHead_->previous_ = sample;
        freeHead_ = sample;
    }
}

CSamplePool::~CSamplePool() {
    if (all_ != nullptr) {
        // Deletes through all_ and not the free list. Each sample that is out holds a filter
        // reference, and the filter's destructor is what deletes this pool, so by then the samples
        // are back.
        for (int i = 0; i < count_; ++i) delete all_[i];
        delete[] all_;
    }
    if (freeEvent_ != nullptr) CloseHandle(freeEvent_);
}

HRESULT CSamplePool::Take(CDatagramBuffer* buffer, BYTE* data, LONG length, const LONGLONG* mediaStart,
                          const LONGLONG* mediaStop, const REFERENCE_TIME* start, const REFERENCE_TIME* stop,
                          DWORD flags, CDatagramSample** out) {
    lock_.Lock();
    while (freeHead_ == nullptr) {
        // Reset while the lock is held, so that a Return coming after it sets the event again and
        // the wake-up is not lost. Several waiters may wake for one sample, hence the loop checks
        // the list again.
        ResetEvent(freeEvent_);
        lock_.Unlock();
        WaitForSingleObject(freeEvent_, INFINITE);
        lock_.Lock();
    }
    CDatagramSample* s = freeHead_;
    freeHead_ = s->next_;
    if (freeHead_ != nullptr) freeHead_->previous_ = nullptr;
    s->next_ = s->previous_ = nullptr;
    // Paired with the Release at the end of Return; it keeps the filter and this pool alive while
    // the sample is out.
    static_cast<IBaseFilter*>(filter_)->AddRef();
    lock_.Unlock();

    s->AddRef();
    // This reference is separate from the caller's, so the data outlives the caller's use of the
    // buffer. With a null buffer the sample does not keep data alive.
    if (buffer != nullptr) buffer->AddRef();
    s->buffer_ = buffer;
    s->data_ = data;
    s->length_ = length;
    s->flags_ = flags;
    s->start_ = s->stop_ = 0;
    s->mediaStart_ = s->mediaStop_ = 0;
    // A time is copied only if its flag is set and its pointer given, and a stop only along with a
    // start; otherwise it stays zero.
    if ((flags & kSampleTimeValid) && start != nullptr) {
        s->start_ = *start;
        if ((flags & kSampleStopValid) && stop != nullptr) s->stop_ = *stop;
    }
    if ((flags & kSampleMediaTimeValid) && mediaStart != nullptr && mediaStop != nullptr) {
        s->mediaStart_ = *mediaStart;
        s->mediaStop_ = *mediaStop;
    }
    *out = s;
    return S_OK;
}

void CSamplePool::Return(CDatagramSample* s) {
    lock_.Lock();
    // Setting the event before relinking is fine because a woken Take still has to wait for the
    // lock.
    SetEvent(freeEvent_);
    s->previous_ = nullptr;
    s->next_ = freeHead_;
    if (freeHead_ != nullptr) freeHead_->previous_ = s;
    freeHead_ = s;
    CUdpPsSource* filter = filter_;
    // The lock must be free before the filter is released, because that release may destroy the
    // pool and this lock with it.
    lock_.Unlock();
    static_cast<IBaseFilter*>(filter)->Release();  // last: this may end the filter and the pool
}

int CSamplePool::FreeCount() {
    CAutoLock lock(&lock_);
    int n = 0;
    for (CDatagramSample* s = freeHead_; s != nullptr; s = s->next_) ++n;
    return n;
}
