// The filter graph manager: IGraphBuilder and IMediaControl over the filters added to it.
#include "dshow/runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

// Walks a fixed copy of the graph's filter list, so filters added or removed later do not disturb
// it. It holds a reference on each filter until it is destroyed, which keeps the pointers valid
// even after the graph has let a filter go.
class CEnumFilters final : public IEnumFilters {
public:
    CEnumFilters(std::vector<IBaseFilter*> filters, size_t position)
        : filters_(std::move(filters)), position_(position) {
        for (IBaseFilter* f : filters_) f->AddRef();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IEnumFilters) return GetInterface(this, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
        if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
        ULONG n = 0;
        // With three filters, position 2 and a count of 2, one filter is handed out, fetched
        // becomes 1 and the result is S_FALSE. Each pointer carries its own reference for the
        // caller.
        while (n < count && position_ < filters_.size()) {
            out[n] = filters_[position_++];
            out[n++]->AddRef();
        }
        if (fetched != nullptr) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        position_ = std::min(filters_.size(), position_ + count);
        return position_ < filters_.size() ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumFilters** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumFilters(filters_, position_);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~CEnumFilters() {
        for (IBaseFilter* f : filters_) f->Release();
    }
    // The count starts at 1, so the creator hands the new enumerator out without another AddRef.
    volatile LONG refs_ = 1;
    std::vector<IBaseFilter*> filters_;
    size_t position_;
};

// The filter a pin belongs to, with a reference, or NULL.
IBaseFilter* ownerOf(IPin* pin) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
    // QueryPinInfo has already added the reference, so the caller must release the filter it gets.
    return info.pFilter;
}

class CFilterGraph final : public CUnknown, public IGraphBuilder, public IMediaControl {
public:
    CFilterGraph(LPUNKNOWN outer) : CUnknown("Filter graph", outer) {}
    // Stop needs the list still filled, because it walks the filters in it. RemoveFilter then
    // erases one entry per call, which ends the loop, and gives back the references the list held.
    ~CFilterGraph() override {
        Stop();
        while (!filters_.empty()) RemoveFilter(filters_.back().filter);
    }

    DECLARE_IUNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is a base of this class twice, through IGraphBuilder and through IMediaControl,
        // so the cast is needed to pick one. It also gives the caller the pointer that belongs to
        // the interface asked for.
        if (riid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
        if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
        if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    // IFilterGraph ------------------------------------------------------------

    // A NULL or taken name becomes a free one (VFW_S_DUPLICATE_NAME for a taken one).
    STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override {
        if (pFilter == nullptr) return E_POINTER;
        std::u16string name = pName != nullptr ? std::u16string(pName) : std::u16string();
        {
            CAutoLock lock(&lock_);
            for (const Entry& e : filters_)
                if (e.filter == pFilter) return E_INVALIDARG;  // already in this graph
            // If "Source" is taken, "Source 0001" is tried, then "Source 0002" and so on; a null
            // or empty name starts at "Filter 0001". The base stays constant so that suffixes do
            // not pile up. Search and insertion share one hold of the lock, so no other thread can
            // take the name in between.
            if (name.empty() || nameTaken(name)) {
                const std::u16string base = name.empty() ? std::u16string(u"Filter") : name;
                for (int n = 1;; ++n) {
                    char suffix[16];
                    std::snprintf(suffix, sizeof suffix, " %04d", n);
                    name = base + com::widen(suffix);
                    if (!nameTaken(name)) break;
                }
            }
            // The entry owns this reference. The filter is listed before it joins, so calls it
            // makes to the graph from JoinFilterGraph already find it there.
            pFilter->AddRef();
            filters_.push_back({pFilter, name});
        }
        // Called without the graph's lock: the filter takes its own, and a filter may call
        // the graph while it holds that (a source setting up its demultiplexer does).
        HRESULT hr = pFilter->JoinFilterGraph(static_cast<IGraphBuilder*>(this), name.c_str());
        // A filter that refuses to join is taken off the list again, and the reference added for
        // its entry is given back.
        if (FAILED(hr)) {
            forget(pFilter);
            pFilter->Release();
            return hr;
        }
        // A null or empty name also ends up changed, but the caller asked for nothing specific, so
        // that is plain S_OK.
        return pName != nullptr && *pName != 0 && name != pName ? VFW_S_DUPLICATE_NAME : S_OK;
    }

    // Disconnects every pin of the filter on both sides first.
    STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override {
        // Unlisting comes first, so of two threads removing the same filter only one goes on. The
        // entry's reference now belongs to this method and keeps the filter alive until the
        // Release at the end.
        if (!forget(pFilter)) return VFW_E_NOT_FOUND;
        IEnumPins* pins = nullptr;
        if (SUCCEEDED(pFilter->EnumPins(&pins))) {
            IPin* pin = nullptr;
            while (pins->Next(1, &pin, nullptr) == S_OK) {
                IPin* other = nullptr;
                // The peer is disconnected through its own pin, because each side keeps its own
                // record of the connection. ConnectedTo adds a reference to the peer, released
                // once that is done.
                if (SUCCEEDED(pin->ConnectedTo(&other)) && other != nullptr) {
                    other->Disconnect();
                    other->Release();
                }
                pin->Disconnect();
                pin->Release();
            }
            pins->Release();
        }
        // A null graph tells the filter that it has left; this must come before the Release, which
        // may destroy it.
        pFilter->JoinFilterGraph(nullptr, nullptr);
        pFilter->Release();
        return S_OK;
    }

    STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        // The lock stays held until the enumerator has its own references. Without it another
        // thread could remove a filter, and drop its last reference, between copying the pointer
        // and AddRef.
        CAutoLock lock(&lock_);
        std::vector<IBaseFilter*> all;
        for (const Entry& e : filters_) all.push_back(e.filter);
        *ppEnum = new (std::nothrow) CEnumFilters(std::move(all), 0);
        return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
    }

    STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
        if (pName == nullptr || ppFilter == nullptr) return E_POINTER;
        CAutoLock lock(&lock_);
        for (const Entry& e : filters_) {
            // The names must match exactly, including case. A suffixed filter is found only under
            // the name AddFilter gave it, such as "Source 0001".
            if (e.name == pName) {
                e.filter->AddRef();
                *ppFilter = e.filter;
                return S_OK;
            }
        }
        *ppFilter = nullptr;
        return VFW_E_NOT_FOUND;
    }

    // Both pins' filters must be in this graph.
    STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override {
        if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
        // This also refuses a pin whose owner cannot be determined, since holdsPin then answers
        // false.
        if (!holdsPin(ppinOut) || !holdsPin(ppinIn)) return VFW_E_NOT_IN_GRAPH;
        return ppinOut->Connect(ppinIn, pmt);
    }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin* ppin) override {
        if (ppin == nullptr) return E_POINTER;
        return ppin->Disconnect();
    }
    STDMETHODIMP SetDefaultSyncSource() override { return S_OK; }

    // IGraphBuilder: direct connections only; no filters are inserted between.
    STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override {
        if (ppinOut == nullptr || ppinIn == nullptr) return E_POINTER;
        PIN_DIRECTION out, in;
        if (FAILED(ppinOut->QueryDirection(&out)) || FAILED(ppinIn->QueryDirection(&in))) return E_FAIL;
        // The arguments are not swapped to suit: an input pin given first is refused. Both
        // direction queries must have succeeded before this test, as out and in have no initial
        // value.
        if (out != PINDIR_OUTPUT || in != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
        // No media type is given, so the choice is left to the pins.
        return ConnectDirect(ppinOut, ppinIn, nullptr);
    }
    STDMETHODIMP Render(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

    // IMediaControl: every filter, those downstream before those that feed them.
    STDMETHODIMP Run() override {
        std::lock_guard<std::recursive_mutex> state(stateMutex_);
        // A stopped graph passes through the paused state first, so every filter has accepted
        // Pause before the first one runs. A graph already paused or running skips this.
        if (state_ == State_Stopped) {
            HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        const Snapshot all{ordered()};
        for (IBaseFilter* f : all.filters) {
            HRESULT hr = f->Run(0);
            if (FAILED(hr)) {
                // Some filters may already be running, so all are stopped rather than left in
                // mixed states. Stop takes stateMutex_ again on this thread, which the recursive
                // mutex allows.
                Stop();
                return hr;
            }
        }
        state_ = State_Running;
        return S_OK;
    }
    // A filter that refuses leaves the whole graph stopped, with its error.
    STDMETHODIMP Pause() override {
        std::lock_guard<std::recursive_mutex> state(stateMutex_);
        // The snapshot's references keep the filters alive through the loop even if another thread
        // removes one from the graph meanwhile.
        const Snapshot all{ordered()};
        for (IBaseFilter* f : all.filters) {
            HRESULT hr = f->Pause();
            if (FAILED(hr)) {
                Stop();
                return hr;
            }
        }
        // The new state is stored only after every filter has agreed; until then GetState reports
        // the previous one.
        state_ = State_Paused;
        return S_OK;
    }
    STDMETHODIMP Stop() override {
        std::lock_guard<std::recursive_mutex> state(stateMutex_);
        HRESULT result = S_OK;
        const Snapshot all{ordered()};
        // Downstream filters stop first here too, so that a filter feeding them is not left
        // waiting in a delivery when its own turn comes.
        for (IBaseFilter* f : all.filters) {
            HRESULT hr = f->Stop();
            // A failure does not keep the remaining filters from being stopped. The first error is
            // kept: results of S_OK, E_FAIL and E_UNEXPECTED give E_FAIL.
            if (FAILED(hr) && SUCCEEDED(result)) result = hr;
        }
        state_ = State_Stopped;
        return result;
    }
    STDMETHODIMP GetState(LONG, OAFilterState* pfs) override {
        if (pfs == nullptr) return E_POINTER;
        *pfs = state_;
        return S_OK;
    }
    STDMETHODIMP StopWhenReady() override { return Stop(); }

private:
    struct Entry {
        IBaseFilter* filter;
        std::u16string name;
    };
    // Filters with a reference each, given back at the end of the scope.
    struct Snapshot {
        // Takes over the references added by ordered(). It must not be copied, as both copies
        // would release the same filters.
        std::vector<IBaseFilter*> filters;
        ~Snapshot() {
            for (IBaseFilter* f : filters) f->Release();
        }
    };

    // The caller must hold lock_, because the list is read here without taking it.
    bool nameTaken(const std::u16string& name) const {
        for (const Entry& e : filters_)
            if (e.name == name) return true;
        return false;
    }

    // Takes the filter out of the list (its reference goes to the caller); false when absent.
    bool forget(IBaseFilter* filter) {
        CAutoLock lock(&lock_);
        auto it = std::find_if(filters_.begin(), filters_.end(), [&](const Entry& e) { return e.filter == filter; });
        if (it == filters_.end()) return false;
        filters_.erase(it);
        return true;
    }

    bool holdsPin(IPin* pin) {
        IBaseFilter* owner = ownerOf(pin);
        if (owner == nullptr) return false;
        bool found = false;
        {
            CAutoLock lock(&lock_);
            for (const Entry& e : filters_) found = found || e.filter == owner;
        }
        // The owner is released after the lock is dropped, since a last Release runs the filter's
        // destructor.
        owner->Release();
        return found;
    }

    // The filters, with a reference each, those whose outputs lead only to filters already
    // listed first. The list is copied so that no lock of the graph is held while the
    // filters are called.
    std::vector<IBaseFilter*> ordered() {
        std::vector<IBaseFilter*> left, result;
        {
            CAutoLock lock(&lock_);
            for (const Entry& e : filters_) {
                // Added under the lock, while the list's own reference still keeps the filter
                // alive. The reference moves with the pointer from left to result, and the caller
                // must give it back.
                e.filter->AddRef();
                left.push_back(e.filter);
            }
        }
        while (!left.empty()) {
            bool progressed = false;
            // For a source, a transform and a renderer connected in a row and added in that order,
            // the first pass lists only the renderer, the second the transform and the third the
            // source. Each pass must list at least one filter, or the rest form or feed a cycle.
            for (auto it = left.begin(); it != left.end();) {
                if (downstreamListed(*it, result, left)) {
                    result.push_back(*it);
                    it = left.erase(it);
                    progressed = true;
                } else {
                    ++it;
                }
            }
            if (!progressed) {  // a cycle: take the rest as they are
                result.insert(result.end(), left.begin(), left.end());
                break;
            }
        }
        return result;
    }

    static bool downstreamListed(IBaseFilter* filter, const std::vector<IBaseFilter*>& listed,
                                 const std::vector<IBaseFilter*>& left) {
        IEnumPins* pins = nullptr;
        // A filter whose pins cannot be listed counts as ready, so it does not hold up the
        // ordering.
        if (FAILED(filter->EnumPins(&pins))) return true;
        bool ok = true;
        IPin* pin = nullptr;
        while (ok && pins->Next(1, &pin, nullptr) == S_OK) {
            PIN_DIRECTION dir;
            IPin* other = nullptr;
            if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT && SUCCEEDED(pin->ConnectedTo(&other)) &&
                other != nullptr) {
                IBaseFilter* next = ownerOf(other);
                // Only a filter still waiting in left blocks this one. A connection back to the
                // filter itself or to one outside the list does not, since waiting for it would
                // never end.
                bool pending = next != nullptr && next != filter &&
                               std::find(left.begin(), left.end(), next) != left.end() &&
                               std::find(listed.begin(), listed.end(), next) == listed.end();
                // One waiting peer settles the answer and ends the loop, but only after the
                // references to the peer, its filter and this pin are released.
                ok = !pending;
                if (next != nullptr) next->Release();
                other->Release();
            }
            pin->Release();
        }
        pins->Release();
        return ok;
    }

    CCritSec lock_;                    // the list only; never held while a filter is called
    // Recursive because Run calls Pause and Stop, and Pause calls Stop, with the mutex already
    // held.
    std::recursive_mutex stateMutex_;  // one state change at a time
    // Each entry owns one reference to its filter, and a filter appears at most once.
    std::vector<Entry> filters_;
    std::atomic<FILTER_STATE> state_{State_Stopped};
};

}  // namespace

// The signature matches LPFNNewCOMObject, so a class template can point to it. The graph is
// returned with count 0 and the caller adds the first reference; on success phr is left untouched.
CUnknown* CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr) {
    auto* graph = new (std::nothrow) CFilterGraph(outer);
    if (graph == nullptr) *phr = E_OUTOFMEMORY;
    return graph;
}
