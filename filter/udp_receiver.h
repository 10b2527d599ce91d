// The receiver: one UDP socket and one thread that keeps up to 10 overlapped receives
// posted and hands every datagram that arrived whole to the filter.
#pragma once

#include <atomic>

#include "datagram_pool.h"
#include "win32/windows.h"

class CUdpPsSource;

constexpr LONG kMaxOutstandingReceives = 10;
constexpr int kReceiveBufferBytes = 524288;
constexpr DWORD kReceiveWaitMs = 100;

class CUdpReceiver {
public:
    CUdpReceiver(CDatagramPool* pool, CUdpPsSource* filter, HRESULT* phr);
    // The receiver must be stopped.
    ~CUdpReceiver();
    CUdpReceiver(const CUdpReceiver&) = delete;
    CUdpReceiver& operator=(const CUdpReceiver&) = delete;

    // Binds every local interface on the port (the address is not used) and starts the
    // thread; a failure leaves no socket and no thread.
    HRESULT Start(DWORD address, WORD port);
    // Ends the thread and waits for it; the receives still outstanding are cancelled
    // and their buffers are back in the pool when this returns.
    HRESULT Stop();

    bool Running() const { return thread_ != nullptr; }
    LONG Outstanding() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&outstanding_), 0, 0); }
    bool OnReceiveThread() const { return thread_ != nullptr && GetCurrentThreadId() == threadId_; }

private:
    static DWORD WINAPI ReceiveThread(LPVOID parameter);
    static void CALLBACK OnReceiveComplete(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD flags);
    void PostReceives();
    void CloseSocket();

    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
    HANDLE stopEvent_ = nullptr;
    HANDLE bufferEvent_ = nullptr;
    WSADATA wsaData_{};
    bool wsaStarted_ = false;
    SOCKET socket_ = INVALID_SOCKET;
    CDatagramPool* pool_;
    volatile LONG outstanding_ = 0;
    std::atomic<bool> stopping_{false};
    CUdpPsSource* filter_;
    CCritSec lock_;
};
