// The media samples: a pool of 10 that each wrap one received datagram in place.
#pragma once

#include "datagram_pool.h"

class CSamplePool;
class CUdpPsSource;

constexpr int kSamples = 10;

// Sample flags.
constexpr DWORD kSampleSyncPoint = 0x01;
constexpr DWORD kSamplePreroll = 0x02;
constexpr DWORD kSampleDiscontinuity = 0x04;
constexpr DWORD kSampleTypeAttached = 0x08;
constexpr DWORD kSampleTimeValid = 0x10;
constexpr DWORD kSampleMediaTimeValid = 0x20;
constexpr DWORD kSampleStopValid = 0x80;

class CDatagramSample final : public IMediaSample2 {
public:
    explicit CDatagramSample(CSamplePool* pool) : pool_(pool) {}
    ~CDatagramSample();
    CDatagramSample(const CDatagramSample&) = delete;
    CDatagramSample& operator=(const CDatagramSample&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    // The last one gives back the buffer and the attached type, and the sample to its pool.
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP GetPointer(BYTE** ppBuffer) override;
    STDMETHODIMP_(LONG) GetSize() override { return length_; }
    STDMETHODIMP GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) override;
    STDMETHODIMP IsSyncPoint() override { return flagResult(kSampleSyncPoint); }
    STDMETHODIMP SetSyncPoint(BOOL b) override { return setFlag(kSampleSyncPoint, b); }
    STDMETHODIMP IsPreroll() override { return flagResult(kSamplePreroll); }
    STDMETHODIMP SetPreroll(BOOL b) override { return setFlag(kSamplePreroll, b); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return length_; }
    // The size and the actual length are one value and shrink together.
    STDMETHODIMP SetActualDataLength(LONG lLen) override;
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override;
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* pMediaType) override;
    STDMETHODIMP IsDiscontinuity() override { return flagResult(kSampleDiscontinuity); }
    STDMETHODIMP SetDiscontinuity(BOOL b) override { return setFlag(kSampleDiscontinuity, b); }
    STDMETHODIMP GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) override;
    STDMETHODIMP GetProperties(DWORD cbProperties, BYTE* pbProperties) override;
    STDMETHODIMP SetProperties(DWORD, const BYTE*) override { return E_NOTIMPL; }

    CDatagramBuffer* Buffer() const { return buffer_; }
    LONG References() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&references_), 0, 0); }

private:
    friend class CSamplePool;
    HRESULT flagResult(DWORD flag) const { return (flags_ & flag) ? S_OK : S_FALSE; }
    HRESULT setFlag(DWORD flag, BOOL on) {
        flags_ = on ? (flags_ | flag) : (flags_ & ~flag);
        return S_OK;
    }

    CSamplePool* const pool_;
    volatile LONG references_ = 0;
    DWORD flags_ = 0;
    DWORD typeSpecificFlags_ = 0;
    BYTE* data_ = nullptr;
    LONG length_ = 0;
    REFERENCE_TIME start_ = 0, stop_ = 0;
    LONGLONG mediaStart_ = 0, mediaStop_ = 0;
    AM_MEDIA_TYPE* mediaType_ = nullptr;
    DWORD streamId_ = 0;
    CDatagramBuffer* buffer_ = nullptr;
    CDatagramSample* next_ = nullptr;
    CDatagramSample* previous_ = nullptr;
};

class CSamplePool {
public:
    CSamplePool(int count, CUdpPsSource* filter, HRESULT* phr);
    ~CSamplePool();
    CSamplePool(const CSamplePool&) = delete;
    CSamplePool& operator=(const CSamplePool&) = delete;

    // A free sample with one reference wrapping the buffer (which gets a reference of its
    // own); waits without a limit while every sample is out. Each taken sample holds a
    // reference on the filter until it comes back.
    HRESULT Take(CDatagramBuffer* buffer, BYTE* data, LONG length, const LONGLONG* mediaStart,
                 const LONGLONG* mediaStop, const REFERENCE_TIME* start, const REFERENCE_TIME* stop, DWORD flags,
                 CDatagramSample** sample);
    // From the sample's last Release.
    void Return(CDatagramSample* sample);

    int Count() const { return count_; }
    int FreeCount();

private:
    CCritSec lock_;
    CDatagramSample* freeHead_ = nullptr;
    CUdpPsSource* filter_;
    int count_ = 0;
    HANDLE freeEvent_ = nullptr;
    CDatagramSample** all_ = nullptr;
};
