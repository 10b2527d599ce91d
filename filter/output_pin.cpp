/*
 * Settles how the filter connects downstream: one stream type, and the filter's own allocator or
 * none. InitAllocator hands that allocator out, DecideBufferSize turns down a different one, and
 * the sizes come from the two pools. The allocator only describes those pools, since samples wrap
 * buffers that have already been received into.
 */
#include "output_pin.h"

#include "datagram_pool.h"
#include "sample_pool.h"
#include "udp_ps_source.h"

CPoolAllocator::CPoolAllocator(CDatagramPool* datagramPool, CSamplePool* samplePool, CUdpPsSource* filter, HRESULT*)
    : datagramPool_(datagramPool), samplePool_(samplePool), filter_(filter) {}

STDMETHODIMP CPoolAllocator::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
        *ppv = static_cast<IMemAllocator*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// Counting on the filter means that a downstream pin holding the allocator keeps the filter, and
// so both pools, alive.
STDMETHODIMP_(ULONG) CPoolAllocator::AddRef() { return static_cast<IBaseFilter*>(filter_)->AddRef(); }
STDMETHODIMP_(ULONG) CPoolAllocator::Release() { return static_cast<IBaseFilter*>(filter_)->Release(); }

STDMETHODIMP CPoolAllocator::SetProperties(ALLOCATOR_PROPERTIES*, ALLOCATOR_PROPERTIES* pActual) {
    return GetProperties(pActual);
}

STDMETHODIMP CPoolAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
    if (pProps == nullptr) return E_POINTER;
    // The sample count is reported, not the larger number of datagram buffers, because each
    // delivery needs a sample.
    pProps->cBuffers = samplePool_->Count();
    pProps->cbBuffer = static_cast<LONG>(datagramPool_->BufferSize());
    pProps->cbAlign = 1;
    pProps->cbPrefix = 0;
    return S_OK;
}

CUdpPsOutputPin::CUdpPsOutputPin(CUdpPsSource* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin(nullptr, filter, lock, phr, name), source_(filter) {}

HRESULT CUdpPsOutputPin::CheckMediaType(const CMediaType* pmt) {
    // S_FALSE passes SUCCEEDED, so callers have to compare with S_OK.
    return pmt->majortype == MEDIATYPE_Stream && pmt->subtype == MEDIASUBTYPE_MPEG2_PROGRAM ? S_OK : S_FALSE;
}

HRESULT CUdpPsOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition != 0) return VFW_S_NO_MORE_ITEMS;
    // The format block must go first: InitMediaType clears the structure and would lose the
    // pointer to it.
    pMediaType->ResetFormatBuffer();
    pMediaType->InitMediaType();
    pMediaType->SetType(&MEDIATYPE_Stream);
    pMediaType->SetSubtype(&MEDIASUBTYPE_MPEG2_PROGRAM);
    return S_OK;
}

HRESULT CUdpPsOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) {
    if (pAlloc != source_->Allocator()) return E_FAIL;
    return pAlloc->GetProperties(ppropInputRequest);
}

HRESULT CUdpPsOutputPin::InitAllocator(IMemAllocator** ppAlloc) {
    if (ppAlloc == nullptr) return E_POINTER;
    *ppAlloc = source_->Allocator();
    (*ppAlloc)->AddRef();
    return S_OK;
}
