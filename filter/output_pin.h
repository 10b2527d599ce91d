// The output pin "MPEG-2 PS" and the allocator it makes the downstream pin use.
#pragma once

#include "dshow/streams.h"

class CUdpPsSource;
class CDatagramPool;
class CSamplePool;

// Reports the pools' real limits and hands out nothing: the filter pushes its samples.
// Its references are the filter's, so it lives exactly as long as the filter.
class CPoolAllocator final : public IMemAllocator {
public:
    CPoolAllocator(CDatagramPool* datagramPool, CSamplePool* samplePool, CUdpPsSource* filter, HRESULT* phr);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // The request is ignored: the answer is always GetProperties.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    // 10 buffers of 8192 bytes, alignment 1, no prefix.
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override { return S_OK; }
    STDMETHODIMP Decommit() override { return S_OK; }
    STDMETHODIMP GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseBuffer(IMediaSample*) override { return E_NOTIMPL; }

private:
    CDatagramPool* datagramPool_;
    CSamplePool* samplePool_;
    CUdpPsSource* filter_;
};

class CUdpPsOutputPin final : public CBaseOutputPin {
public:
    CUdpPsOutputPin(CUdpPsSource* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);
    ~CUdpPsOutputPin() override = default;

    // MEDIATYPE_Stream / MEDIASUBTYPE_MPEG2_PROGRAM with any format; otherwise S_FALSE.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    // Position 0 only.
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // The filter's allocator gives its properties; any other allocator is refused (E_FAIL).
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* ppropInputRequest) override;
    HRESULT InitAllocator(IMemAllocator** ppAlloc) override;

private:
    CUdpPsSource* source_;
};
