// The network source filter "Orvel MPEG-2": receives UDP datagrams on a port and passes
// each one downstream, unchanged, as one sample of an MPEG-2 program stream.
#pragma once

#include "datagram_pool.h"
#include "dshow/streams.h"
#include "orvelsrc.h"
#include "output_pin.h"
#include "sample_pool.h"
#include "udp_receiver.h"

extern const AMOVIESETUP_FILTER kUdpPsSourceSetup;

constexpr DWORD kUnsetAddress = 0xFFFFFFFE;
constexpr int kPersistedFieldBytes = 10;

class CUdpPsSource : public CBaseFilter, public IUdpSourceConfig, public CPersistStream, public IFileSourceFilter {
public:
    // NULL and hr = E_OUTOFMEMORY when it cannot be allocated; a constructor error in
    // hr destroys the half-built filter and gives NULL.
    static CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    // IFileSourceFilter, IUdpSourceConfig, IPersistStream, then what CBaseFilter offers.
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ~CUdpPsSource() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;
    const AMOVIESETUP_FILTER* GetSetupData() override { return &kUdpPsSourceSetup; }

    STDMETHODIMP GetClassID(CLSID* pClsID) override;
    // Stopping waits until the receive thread has ended.
    STDMETHODIMP Stop() override;
    // From Stopped it starts the receiver; a port never set refuses the start (E_UNEXPECTED).
    STDMETHODIMP Pause() override;

    STDMETHODIMP SetAddress(DWORD address, WORD port) override;

    int SizeMax() override { return kPersistedFieldBytes; }
    HRESULT WriteToStream(IStream* pStream) override;
    HRESULT ReadFromStream(IStream* pStream) override;
    using CPersistStream::Load;

    // The name must hold "port:" and a number; builds the demultiplexer behind the pin.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // On the receive thread, for every datagram received whole.
    void DeliverDatagram(CDatagramBuffer* buffer);

    IMemAllocator* Allocator() { return allocator_; }
    // For tests and tools of this library.
    DWORD Address() const { return address_; }
    WORD Port() const { return port_; }
    CDatagramPool* DatagramPool() { return datagramPool_; }
    CSamplePool* SamplePool() { return samplePool_; }
    CUdpReceiver* Receiver() { return receiver_; }
    CUdpPsOutputPin* OutputPin() { return pin_; }

private:
    CUdpPsSource(LPUNKNOWN pUnk, HRESULT* phr);
    HRESULT SetUpDemultiplexer();

    CCritSec lock_;
    CUdpPsOutputPin* pin_ = nullptr;
    CUdpReceiver* receiver_ = nullptr;
    DWORD address_ = kUnsetAddress;
    WORD port_ = 0;  // 0: not set
    DWORD reserved_ = kUnsetAddress;
    CDatagramPool* datagramPool_ = nullptr;
    CSamplePool* samplePool_ = nullptr;
    CPoolAllocator* allocator_ = nullptr;
};
