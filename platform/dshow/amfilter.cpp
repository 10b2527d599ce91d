/*
 * Implements the reusable parts of a DirectShow filter: state changes, pin connection, media type
 * negotiation and a pool of sample buffers. A connecting output pin finds a type both sides take,
 * then settles on an allocator, which is committed when the filter leaves the stopped state and
 * decommitted when it stops. Samples go from the allocator's free list through Deliver to the
 * peer's Receive, and return to the list on their last Release. Connecting and changing state take
 * a lock supplied from outside, while the allocator has a mutex of its own, so returning a sample
 * needs no filter lock.
 */
#include "dshow/amfilter.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "dshow/dllsetup.h"

namespace {

// The caller owns the result and frees it with delete[]. Null comes back for a null name and also
// when memory runs out, so users of a stored name must cope with null.
WCHAR* copyName(LPCWSTR name) {
    if (name == nullptr) return nullptr;
    size_t n = wcslen(name);
    auto* copy = new (std::nothrow) WCHAR[n + 1];
    if (copy != nullptr) std::memcpy(copy, name, (n + 1) * sizeof(WCHAR));
    return copy;
}

// Cuts a long name to fit and always terminates it; a null source gives an empty string. With
// capacity 4 and a source of 6 characters, n becomes 3 and target[3] gets the terminator. The
// capacity must be at least 1, since one place is kept for the terminator.
void copyBounded(WCHAR* target, size_t capacity, LPCWSTR source) {
    size_t n = source != nullptr ? wcslen(source) : 0;
    if (n >= capacity) n = capacity - 1;
    if (n > 0) std::memcpy(target, source, n * sizeof(WCHAR));
    target[n] = 0;
}

// Enumerates a filter's pins through GetPin, holding a reference on the filter.
class CEnumPins final : public IEnumPins {
public:
    // A new enumerator already counts one reference (refs_ starts at 1), which belongs to whoever
    // asked for it. The reference on the filter keeps filter_ usable until the destructor gives it
    // back.
    CEnumPins(CBaseFilter* filter, int position) : filter_(filter), position_(position) { filter_->AddRef(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumPins) return GetInterface(this, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // Hands out up to cPins pins, each with a reference the caller must release. pcFetched may be
    // null only when at most one pin is asked for, because otherwise the caller could not tell how
    // many entries were filled.
    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (ppPins == nullptr || (cPins > 1 && pcFetched == nullptr)) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < cPins && position_ < filter_->GetPinCount()) {
            CBasePin* pin = filter_->GetPin(position_++);
            // A null pin uses up its index but no place in the output, so the entries handed out
            // stay contiguous.
            if (pin == nullptr) continue;
            pin->AddRef();
            ppPins[fetched++] = pin;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == cPins ? S_OK : S_FALSE;
    }
    // Moves only if that many pins are left. With 3 pins and position 2, Skip(2) finds 1 left,
    // returns S_FALSE and leaves the position at 2.
    STDMETHODIMP Skip(ULONG cPins) override {
        int left = filter_->GetPinCount() - position_;
        if (static_cast<int>(cPins) > left) return S_FALSE;
        position_ += static_cast<int>(cPins);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumPins(filter_, position_);
        if (*ppEnum == nullptr) return E_OUTOFMEMORY;
        return S_OK;
    }

private:
    ~CEnumPins() { filter_->Release(); }
    volatile LONG refs_ = 1;
    CBaseFilter* filter_;
    int position_;
};

// Enumerates the types a pin proposes through GetMediaType.
class CEnumMediaTypes final : public IEnumMediaTypes {
public:
    // The reference taken on the pin goes to its filter, as CBasePin forwards its counting there,
    // so the enumerator keeps the whole filter alive.
    CEnumMediaTypes(CBasePin* pin, int position) : pin_(pin), position_(position) { pin_->AddRef(); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) return GetInterface(this, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // Asks the pin for one type after another until count is reached or the pin answers anything
    // but S_OK. Each entry is a separate copy that the caller frees with DeleteMediaType.
    STDMETHODIMP Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* pcFetched) override {
        if (types == nullptr || (count > 1 && pcFetched == nullptr)) return E_POINTER;
        ULONG fetched = 0;
        while (fetched < count) {
            CMediaType mt;
            if (pin_->GetMediaType(position_, &mt) != S_OK) break;
            ++position_;
            AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
            if (copy == nullptr) break;
            types[fetched++] = copy;
        }
        if (pcFetched != nullptr) *pcFetched = fetched;
        return fetched == count ? S_OK : S_FALSE;
    }
    // The pin gives no count of its types, so nothing is checked here. Moving past the end shows
    // up in the next call of Next, when the pin refuses the index.
    STDMETHODIMP Skip(ULONG count) override {
        position_ += static_cast<int>(count);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumMediaTypes(pin_, position_);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~CEnumMediaTypes() { pin_->Release(); }
    volatile LONG refs_ = 1;
    CBasePin* pin_;
    int position_;
};

class CMemAllocator;

// A block of a memory allocator; its last Release gives it back.
class CMediaSample final : public IMediaSample2 {
public:
    // The sample does not own its allocator or its bytes: the allocator creates both, and
    // freeBlocks deletes them. refs_ is 0 while the sample waits in the free list and is set to 1
    // when it is handed out.
    CMediaSample(CMemAllocator* allocator, BYTE* data, LONG size) : allocator_(allocator), data_(data), size_(size) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2)
            return GetInterface(static_cast<IMediaSample2*>(this), ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetPointer(BYTE** pp) override {
        if (pp == nullptr) return E_POINTER;
        *pp = data_;
        return S_OK;
    }
    STDMETHODIMP_(LONG) GetSize() override { return size_; }
    // Start and stop are meaningful only while their flags are set. With a start of 500 and no
    // stop time, the caller gets 500 and 501 together with VFW_S_NO_STOP_TIME, which is still a
    // success code.
    STDMETHODIMP GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        if (!(flags_ & AM_SAMPLE_TIMEVALID)) return VFW_E_SAMPLE_TIME_NOT_SET;
        if (start == nullptr || stop == nullptr) return E_POINTER;
        *start = start_;
        if (flags_ & AM_SAMPLE_STOPVALID) {
            *stop = stop_;
            return S_OK;
        }
        *stop = start_ + 1;
        return VFW_S_NO_STOP_TIME;
    }
    // Both flags are cleared first, so a null start removes the time altogether and a start
    // without a stop drops any earlier stop. A stop without a start is ignored.
    STDMETHODIMP SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        flags_ &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
        if (start != nullptr) {
            start_ = *start;
            flags_ |= AM_SAMPLE_TIMEVALID;
            if (stop != nullptr) {
                stop_ = *stop;
                flags_ |= AM_SAMPLE_STOPVALID;
            }
        }
        return S_OK;
    }
    STDMETHODIMP IsSyncPoint() override { return flags_ & AM_SAMPLE_SPLICEPOINT ? S_OK : S_FALSE; }
    STDMETHODIMP SetSyncPoint(BOOL b) override { return setFlag(AM_SAMPLE_SPLICEPOINT, b); }
    STDMETHODIMP IsPreroll() override { return flags_ & AM_SAMPLE_PREROLL ? S_OK : S_FALSE; }
    STDMETHODIMP SetPreroll(BOOL b) override { return setFlag(AM_SAMPLE_PREROLL, b); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return actual_; }
    STDMETHODIMP SetActualDataLength(LONG n) override {
        // Keeps actual_ within 0 to size_, so that a reader trusting the data length stays inside
        // the block.
        if (n < 0 || n > size_) return VFW_E_BUFFER_OVERFLOW;
        actual_ = n;
        return S_OK;
    }
    // S_FALSE with a null pointer means no type is attached to this sample. Otherwise the caller
    // receives a copy and must free it.
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** pp) override {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        if (type_ == nullptr) return S_FALSE;
        *pp = CreateMediaType(type_);
        return *pp != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Keeps a copy of the type and ties AM_SAMPLE_TYPECHANGED to its presence. The flag is cleared
    // before copying, so if memory runs out the sample has neither type nor flag.
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* mt) override {
        DeleteMediaType(type_);
        type_ = nullptr;
        flags_ &= ~AM_SAMPLE_TYPECHANGED;
        if (mt == nullptr) return S_OK;
        type_ = CreateMediaType(mt);
        if (type_ == nullptr) return E_OUTOFMEMORY;
        flags_ |= AM_SAMPLE_TYPECHANGED;
        return S_OK;
    }
    STDMETHODIMP IsDiscontinuity() override { return flags_ & AM_SAMPLE_DATADISCONTINUITY ? S_OK : S_FALSE; }
    STDMETHODIMP SetDiscontinuity(BOOL b) override { return setFlag(AM_SAMPLE_DATADISCONTINUITY, b); }
    STDMETHODIMP GetMediaTime(LONGLONG* start, LONGLONG* stop) override {
        if (!mediaTimeValid_) return VFW_E_MEDIA_TIME_NOT_SET;
        if (start == nullptr || stop == nullptr) return E_POINTER;
        *start = mediaStart_;
        *stop = mediaStop_;
        return S_OK;
    }
    // A null start clears the media time. Unlike SetTime, a start here needs a stop as well.
    STDMETHODIMP SetMediaTime(LONGLONG* start, LONGLONG* stop) override {
        if (start == nullptr) {
            mediaTimeValid_ = false;
            return S_OK;
        }
        if (stop == nullptr) return E_POINTER;
        mediaStart_ = *start;
        mediaStop_ = *stop;
        mediaTimeValid_ = true;
        return S_OK;
    }
    // Fills a complete structure, then copies only as many bytes as the caller has room for; with
    // cb 8, cbData is 8 and 8 bytes are written. The type and buffer pointers inside are the
    // sample's own, so the caller must not free them.
    STDMETHODIMP GetProperties(DWORD cb, BYTE* out) override {
        if (cb == 0) return S_OK;
        if (out == nullptr) return E_POINTER;
        AM_SAMPLE2_PROPERTIES p{};
        p.cbData = cb < sizeof p ? cb : static_cast<DWORD>(sizeof p);
        p.dwSampleFlags = flags_;
        p.lActual = actual_;
        p.tStart = start_;
        p.tStop = stop_;
        p.pMediaType = type_;
        p.pbBuffer = data_;
        p.cbBuffer = size_;
        std::memcpy(out, &p, p.cbData);
        return S_OK;
    }
    STDMETHODIMP SetProperties(DWORD, const BYTE*) override { return E_NOTIMPL; }

    // Ready for the next user: nothing set, the whole block as data.
    void reset() {
        flags_ = 0;
        actual_ = size_;
        mediaTimeValid_ = false;
        DeleteMediaType(type_);
        type_ = nullptr;
    }
    // A plain store is enough because GetBuffer calls this before any other code has the sample.
    void setRefs(LONG n) { refs_ = n; }
    BYTE* data() { return data_; }

private:
    HRESULT setFlag(DWORD flag, BOOL on) {
        flags_ = on ? (flags_ | flag) : (flags_ & ~flag);
        return S_OK;
    }
    CMemAllocator* allocator_;
    BYTE* data_;
    LONG size_;
    LONG actual_ = 0;
    volatile LONG refs_ = 0;
    DWORD flags_ = 0;
    REFERENCE_TIME start_ = 0, stop_ = 0;
    LONGLONG mediaStart_ = 0, mediaStop_ = 0;
    bool mediaTimeValid_ = false;
    AM_MEDIA_TYPE* type_ = nullptr;
};

// A fixed pool of samples. blocks_ lists all of them for deletion, free_ those ready to hand out,
// and outstanding_ counts those in use; mutex_ guards the three together with the properties and
// the committed state.
class CMemAllocator final : public CUnknown, public IMemAllocator {
public:
    CMemAllocator() : CUnknown("Memory allocator", nullptr) {}
    ~CMemAllocator() override { freeBlocks(); }
    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // Refused while committed or while samples are out. The alignment must be a power of two: 16 &
    // 15 is 0 and passes, 12 & 11 is 8 and fails. Counts and sizes below 1 are raised to 1, so the
    // caller should read the values in actual, not its request.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
        if (request == nullptr || actual == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (committed_) return VFW_E_ALREADY_COMMITTED;
        if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
        if (request->cbAlign == 0 || (request->cbAlign & (request->cbAlign - 1)) != 0) return VFW_E_BADALIGN;
        props_ = *request;
        if (props_.cBuffers < 1) props_.cBuffers = 1;
        if (props_.cbBuffer < 1) props_.cbBuffer = 1;
        *actual = props_;
        set_ = true;
        return S_OK;
    }
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override {
        if (props == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *props = props_;
        return S_OK;
    }
    // Needs an accepted SetProperties first. A second Commit does nothing and succeeds.
    STDMETHODIMP Commit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!set_) return VFW_E_SIZENOTSET;
        if (committed_) return S_OK;
        if (blocks_.empty()) {
            for (LONG i = 0; i < props_.cBuffers; ++i) {
                // The prefix lies in front of the bytes the sample shows. With cbPrefix 16 and
                // cbBuffer 1000, 1016 bytes are allocated and the sample gets the last 1000 as its
                // data.
                auto* data = new (std::nothrow) BYTE[static_cast<size_t>(props_.cbBuffer + props_.cbPrefix)];
                auto* sample =
                    data ? new (std::nothrow) CMediaSample(this, data + props_.cbPrefix, props_.cbBuffer) : nullptr;
                // Covers both failures: the sample is also null when its data could not be
                // allocated. This block is not in blocks_ yet, so its bytes are deleted here and
                // freeBlocks handles the earlier ones.
                if (sample == nullptr) {
                    delete[] data;
                    freeBlocks();
                    return E_OUTOFMEMORY;
                }
                blocks_.push_back(sample);
                free_.push_back(sample);
            }
        }
        committed_ = true;
        return S_OK;
    }
    // Frees no memory; it only stops GetBuffer from handing out samples. All waiters must wake,
    // since each has to see that committed_ is now false and give up. Samples still in use come
    // back later through ReleaseBuffer.
    STDMETHODIMP Decommit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        committed_ = false;
        wake_.notify_all();
        return S_OK;
    }
    // Waits for a free sample or for Decommit. Stop reaches Decommit with the filter lock held, so
    // a thread that waits here while holding that lock would keep Stop from ever waking it. The
    // two times and the flags are ignored, so the wait cannot be turned off.
    STDMETHODIMP GetBuffer(IMediaSample** pp, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !committed_ || !free_.empty(); });
        // Tested first because a wake-up by Decommit may find free samples too, and none may go
        // out then.
        if (!committed_) return VFW_E_NOT_COMMITTED;
        CMediaSample* sample = free_.back();
        free_.pop_back();
        ++outstanding_;
        lock.unlock();
        AddRef();  // an outstanding sample keeps its allocator
        sample->reset();
        // The sample is already off the free list, so this thread alone can reach it. The one
        // reference set here is the caller's, and dropping it leads to ReleaseBuffer.
        sample->setRefs(1);
        *pp = sample;
        return S_OK;
    }
    // Reached from the sample's last Release. The cast means that only samples made by this
    // allocator may be passed in.
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(static_cast<CMediaSample*>(pBuffer));
            --outstanding_;
            wake_.notify_one();
        }
        // Gives back the reference GetBuffer took. It has to come after the mutex is unlocked,
        // because it may be the last one and destroy the allocator, mutex included.
        Release();
        return S_OK;
    }

private:
    void freeBlocks() {
        for (CMediaSample* s : blocks_) {
            s->reset();
            delete[](s->data() - props_.cbPrefix);
            delete s;
        }
        blocks_.clear();
        free_.clear();
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    ALLOCATOR_PROPERTIES props_{};
    bool set_ = false;
    bool committed_ = false;
    int outstanding_ = 0;
    std::vector<CMediaSample*> blocks_;
    std::vector<CMediaSample*> free_;
};

// Defined down here because it needs the complete CMemAllocator.
STDMETHODIMP_(ULONG) CMediaSample::Release() {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) {
        allocator_->ReleaseBuffer(this);
        // Members must not be touched after ReleaseBuffer: another thread may already have taken
        // this sample, or it may have been deleted along with the allocator.
        return 0;
    }
    return static_cast<ULONG>(n);
}

}  // namespace

HRESULT CreateMemoryAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) return E_POINTER;
    auto* allocator = new (std::nothrow) CMemAllocator;
    if (allocator == nullptr) return E_OUTOFMEMORY;
    // The reference that the caller must release comes from this query.
    return allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAllocator));
}

// CBaseFilter -------------------------------------------------------------------

CBaseFilter::CBaseFilter(const char* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

// Kept for callers that pass a result pointer; the pointer is neither read nor written.
CBaseFilter::CBaseFilter(const char* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT*)
    : CBaseFilter(pName, pUnk, pLock, clsid) {}

CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock != nullptr) m_pClock->Release();
}

// Each cast picks the base whose vtable matches the id asked for. Ids not known here go on to
// CUnknown.
HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    if (pClsID == nullptr) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* State) {
    if (State == nullptr) return E_POINTER;
    *State = m_State;
    return S_OK;
}

// The new clock is referenced before the old one is released, so setting the same clock again
// cannot destroy it in between. Null removes the clock, after which StreamTime fails.
STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    if (pClock != nullptr) pClock->AddRef();
    if (m_pClock != nullptr) m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    if (pClock == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    if (m_pClock != nullptr) m_pClock->AddRef();
    return S_OK;
}

// Calls Inactive on every connected pin even after one fails, so that the others still release
// their waiting threads. The first failure is returned, but the state becomes stopped in any case.
STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin != nullptr && pin->IsConnected()) {
                HRESULT hr = pin->Inactive();
                if (FAILED(hr) && SUCCEEDED(result)) result = hr;
            }
        }
    }
    m_State = State_Stopped;
    return result;
}

// Pins are activated only when coming from stopped; going from running to paused changes just the
// state. An output pin's Active commits its allocator, so GetBuffer works from here on.
STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin != nullptr && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    // Stored before the pins run, since StreamTime subtracts it from the clock.
    m_tStart = tStart;
    if (m_State == State_Stopped) {
        // A stopped filter passes through Pause, so each connected pin sees Active before Run.
        // Pause takes the same lock again, which therefore must allow its owner to enter twice.
        HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    if (m_State != State_Running) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin != nullptr && pin->IsConnected()) {
                HRESULT hr = pin->Run(tStart);
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// Time since the start given to Run: with m_tStart 1000 and the clock at 1500, the result is 500.
HRESULT CBaseFilter::StreamTime(REFERENCE_TIME& rtStream) {
    if (m_pClock == nullptr) return E_FAIL;  // no clock: no stream time
    HRESULT hr = m_pClock->GetTime(&rtStream);
    if (FAILED(hr)) return hr;
    rtStream -= m_tStart;
    return S_OK;
}

BOOL CBaseFilter::IsActive() {
    CAutoLock lock(m_pLock);
    return m_State != State_Stopped;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumPins(this, 0);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

// An id is simply the pin's name, the same text QueryId returns, and the comparison is exact,
// including case. A pin without a name can't be found. The caller releases the pin it gets.
STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (Id == nullptr || ppPin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* pin = GetPin(i);
        if (pin != nullptr && pin->Name() != nullptr && std::basic_string_view<WCHAR>(pin->Name()) == std::basic_string_view<WCHAR>(Id)) {
            pin->AddRef();
            *ppPin = pin;
            return S_OK;
        }
    }
    *ppPin = nullptr;
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    copyBounded(pInfo->achName, MAX_FILTER_NAME, m_pName);
    pInfo->pGraph = m_pGraph;
    // The caller must release this graph pointer when it is not null, although the filter itself
    // holds no reference on the graph.
    if (m_pGraph != nullptr) m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    // Kept without AddRef: the graph holds its filters, and a reference back would keep both alive
    // forever. The graph must therefore call this with null when the filter leaves it.
    m_pGraph = pGraph;
    delete[] m_pName;
    m_pName = copyName(pName);
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// S_FALSE means that the filter offers no setup data and nothing was registered.
STDMETHODIMP CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (setup == nullptr) return S_FALSE;
    return AMovieSetupRegisterFilter(setup, TRUE);
}

STDMETHODIMP CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (setup == nullptr) return S_FALSE;
    return AMovieSetupRegisterFilter(setup, FALSE);
}

// CBasePin ----------------------------------------------------------------------

CBasePin::CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_pName(copyName(pName)), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {}

CBasePin::~CBasePin() { delete[] m_pName; }

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Pins have no count of their own: a reference to a pin is one to its filter. That is why a filter
// must not hold counted references on its own pins, which would keep it alive for good.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// Remembers the agreed type, which ConnectionMediaType reports. It runs after m_Connected is set,
// on both sides of a connection.
HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
    m_mt = *pmt;
    return S_OK;
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir;
    HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    // An output must meet an input; two pins of the same direction are refused.
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// A pin that does not override this proposes no types: the enumerator ends at once and the peer's
// types decide.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// Tries one type from start to finish. Any failure undoes everything, including what CheckConnect
// acquired, so the next candidate starts from an unconnected pin.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        BreakConnect();
        // S_FALSE from CheckMediaType is a refusal, but callers test with SUCCEEDED, so it has to
        // become a real error.
        return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        // The peer takes its own lock inside this call while Connect still holds ours, so during a
        // connection the locks are taken in the order connecting pin, receiving pin.
        hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr)) return S_OK;
            // The peer already considers itself connected at this point, so it must be told; the
            // code below only resets this side.
            pReceivePin->Disconnect();
        }
    }
    BreakConnect();
    if (m_Connected != nullptr) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// Offers the types of one enumerator in turn and stops at the first that connects. A partly
// specified pmt acts as a filter on them.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* type = nullptr;
        ULONG fetched = 0;
        if (pEnum->Next(1, &type, &fetched) != S_OK || fetched != 1) break;
        CMediaType candidate(*type);
        // The candidate holds its own copy, so the enumerator's one can be freed before the
        // attempt, whichever way that ends.
        DeleteMediaType(type);
        if (pmt != nullptr && !candidate.MatchesPartial(pmt)) continue;
        HRESULT hr = AttemptConnection(pReceivePin, &candidate);
        if (SUCCEEDED(hr)) return hr;
        // Ordinary refusals don't replace a more telling error. If three types give
        // VFW_E_TYPE_NOT_ACCEPTED, VFW_E_NO_ALLOCATOR and VFW_E_TYPE_NOT_ACCEPTED, the result is
        // VFW_E_NO_ALLOCATOR.
        if (hr != VFW_E_TYPE_NOT_ACCEPTED && hr != E_FAIL && hr != E_INVALIDARG) result = hr;
    }
    return result;
}

// A fully specified type is tried alone, with no search. Otherwise the types of both pins are gone
// through, one pin per round.
HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    if (pmt != nullptr && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);
    HRESULT result = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int round = 0; round < 2; ++round) {
        // With m_bTryMyTypesFirst false, round 0 gives true (the peer's types) and round 1 false
        // (our own). When it is set, the two rounds swap.
        bool theirs = (round == 0) != (m_bTryMyTypesFirst != FALSE);
        IEnumMediaTypes* types = nullptr;
        HRESULT hr = theirs ? pReceivePin->EnumMediaTypes(&types) : EnumMediaTypes(&types);
        if (FAILED(hr) || types == nullptr) continue;
        hr = TryMediaTypes(pReceivePin, pmt, types);
        types->Release();
        if (SUCCEEDED(hr)) return hr;
        if (hr != VFW_E_NO_ACCEPTABLE_TYPES) result = hr;
    }
    return result;
}

// Called on the pin that starts the connection; the other side goes through ReceiveConnection. A
// null pmt leaves the choice of type to the two pins.
STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (pReceivePin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (pmt == nullptr) return AgreeMediaType(pReceivePin, nullptr);
    CMediaType wanted(*pmt);
    return AgreeMediaType(pReceivePin, &wanted);
}

// The receiving side's counterpart of AttemptConnection: the same checks, with the one type given.
// The connector tries further types itself, so a refusal here must leave this pin unconnected.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (pConnector == nullptr || pmt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType mt(*pmt);
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        BreakConnect();
        return SUCCEEDED(hr) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
    }
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return S_OK;
    }
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

// Takes no lock and does not check the state; Disconnect does both before calling it. S_FALSE
// means there was no connection, and if BreakConnect fails the connection stays.
HRESULT CBasePin::DisconnectInternal() {
    if (m_Connected == nullptr) return S_FALSE;
    HRESULT hr = BreakConnect();
    if (FAILED(hr)) return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    if (pPin == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pPin = m_Connected;
    if (m_Connected == nullptr) return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected == nullptr) {
        CMediaType empty;
        *pmt = empty;
        // "empty" is destroyed on return, so the caller's copy must not keep a pointer to its
        // format block.
        pmt->pbFormat = nullptr;
        pmt->cbFormat = 0;
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (pInfo == nullptr) return E_POINTER;
    pInfo->pFilter = m_pFilter;
    // The caller must release the filter returned in the structure.
    m_pFilter->AddRef();
    copyBounded(pInfo->achName, MAX_PIN_NAME, m_pName);
    pInfo->dir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (pPinDir == nullptr) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

// The text comes from CoTaskMemAlloc and the caller frees it with CoTaskMemFree. A pin without a
// name yields an empty string, not null.
STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    if (Id == nullptr) return E_POINTER;
    size_t n = m_pName != nullptr ? wcslen(m_pName) : 0;
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc((n + 1) * sizeof(WCHAR)));
    if (*Id == nullptr) return E_OUTOFMEMORY;
    if (n > 0) std::memcpy(*Id, m_pName, n * sizeof(WCHAR));
    (*Id)[n] = 0;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (pmt == nullptr) return E_POINTER;
    CMediaType mt(*pmt);
    HRESULT hr = CheckMediaType(&mt);
    // Turns every kind of refusal, errors included, into S_FALSE.
    return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(this, 0);
    return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    m_tStart = tStart;
    m_tStop = tStop;
    m_dRate = dRate;
    return S_OK;
}

// CBaseOutputPin ----------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

// Relies on CheckConnect having set m_pInputPin. Without an agreed allocator the connection fails,
// and AttemptConnection undoes it.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

// Besides the direction, the peer must offer IMemInputPin, or no samples could be delivered. The
// reference obtained here is kept for the whole connection and released by BreakConnect.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    return FAILED(hr) ? hr : S_OK;
}

// Also runs after a connection that failed halfway, so either pointer may be null. Decommit comes
// before Release to wake any thread waiting in GetBuffer on an allocator that the peer may still
// hold.
HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin != nullptr) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::Active() { return m_pAllocator == nullptr ? VFW_E_NO_ALLOCATOR : m_pAllocator->Commit(); }

// Decommit makes a streaming thread blocked in GetDeliveryBuffer return with an error, so that it
// can end.
HRESULT CBaseOutputPin::Inactive() {
    m_bRunTimeError = FALSE;
    return m_pAllocator == nullptr ? VFW_E_NO_ALLOCATOR : m_pAllocator->Decommit();
}

// Tries the peer's allocator first and one of our own second. Either counts only when
// DecideBufferSize accepts it and the peer agrees in NotifyAllocator. On success *ppAlloc holds a
// reference for the pin; on failure it is null.
HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    *ppAlloc = nullptr;
    ALLOCATOR_PROPERTIES props{};
    // The result is ignored because the requirements are optional: a peer without any leaves the
    // zeros. An alignment of 0 becomes 1, since CMemAllocator refuses 0.
    pPin->GetAllocatorRequirements(&props);
    if (props.cbAlign == 0) props.cbAlign = 1;
    HRESULT hr = pPin->GetAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*ppAlloc, &props);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        }
    }
    // The peer's allocator was turned down at some step, so its reference must go before
    // InitAllocator overwrites the pointer.
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    hr = InitAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        hr = DecideBufferSize(*ppAlloc, &props);
        if (SUCCEEDED(hr)) {
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        }
    }
    if (*ppAlloc != nullptr) {
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }
    return hr;
}

// May block until the peer gives a sample back or the allocator is decommitted. Don't call it with
// the filter lock held, as Stop needs that lock to end the wait.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                                          DWORD dwFlags) {
    if (m_pAllocator == nullptr) return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Calls the peer directly, so its Receive runs on this thread. The caller keeps its own reference
// on the sample and releases it afterwards.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    if (m_pInputPin == nullptr) return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CreateMemoryAllocator(ppAlloc); }

// End of stream, flushes and new segments go through the peer's IPin, while samples use its
// IMemInputPin.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
    return m_Connected == nullptr ? VFW_E_NOT_CONNECTED : m_Connected->EndOfStream();
}
HRESULT CBaseOutputPin::DeliverBeginFlush() {
    return m_Connected == nullptr ? VFW_E_NOT_CONNECTED : m_Connected->BeginFlush();
}
HRESULT CBaseOutputPin::DeliverEndFlush() {
    return m_Connected == nullptr ? VFW_E_NOT_CONNECTED : m_Connected->EndFlush();
}
HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    return m_Connected == nullptr ? VFW_E_NOT_CONNECTED : m_Connected->NewSegment(tStart, tStop, dRate);
}

// CBaseInputPin -----------------------------------------------------------------

CBaseInputPin::CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator != nullptr) m_pAllocator->Release();
}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates the allocator at the first request and keeps one reference for the pin; the caller gets
// another. Later calls return the same allocator until NotifyAllocator or BreakConnect changes it.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (ppAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_pAllocator == nullptr) {
        HRESULT hr = CreateMemoryAllocator(&m_pAllocator);
        if (FAILED(hr)) return hr;
    }
    m_pAllocator->AddRef();
    *ppAllocator = m_pAllocator;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    if (pAllocator == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    // Referenced before the old one is released: the connecting pin often passes back the very
    // allocator it got from GetAllocator.
    pAllocator->AddRef();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    m_bReadOnly = bReadOnly;
    return S_OK;
}

// The order decides the answer: stopped comes before flushing, and flushing before an earlier
// runtime error. S_FALSE is a success code, so only S_OK means that the sample may be processed.
HRESULT CBaseInputPin::CheckStreaming() {
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    if (m_bRunTimeError) return VFW_E_RUNTIME_ERROR;
    return S_OK;
}

// Only checks whether data is welcome and leaves the sample alone. A derived pin calls this first
// and goes on only after S_OK.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    if (pSample == nullptr) return E_POINTER;
    return CheckStreaming();
}

// Passes the samples to Receive in order and stops at the first answer other than S_OK, S_FALSE
// included. If the third of three is refused, *nSamplesProcessed is 2 and that answer is returned.
// With no samples the result is S_OK and 0.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, LONG nSamples, LONG* nSamplesProcessed) {
    if (pSamples == nullptr || nSamplesProcessed == nullptr) return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (nSamples-- > 0) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

// From here on CheckStreaming answers S_FALSE, so Receive turns samples away until EndFlush.
STDMETHODIMP CBaseInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = TRUE;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = FALSE;
    // A flush also clears an earlier runtime error, so streaming can resume without a stop.
    m_bRunTimeError = FALSE;
    return S_OK;
}

// The next connection chooses its allocator afresh, so this one is dropped and GetAllocator will
// create a new one if asked.
HRESULT CBaseInputPin::BreakConnect() {
    if (m_pAllocator != nullptr) {
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    return S_OK;
}

// Clears both flags so that the next start isn't refused because of a flush or error left from
// this run.
HRESULT CBaseInputPin::Inactive() {
    m_bRunTimeError = FALSE;
    m_bFlushing = FALSE;
    return m_pAllocator == nullptr ? VFW_E_NO_ALLOCATOR : m_pAllocator->Decommit();
}
