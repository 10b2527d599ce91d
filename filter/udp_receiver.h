// The receiver: one UDP socket and one thread that keeps up to 32 overlapped receives
// posted and hands every datagram that arrived whole to the filter.
#pragma once

#include <atomic>

#include "datagram_pool.h"
#include "win32/windows.h"

class CUdpPsSource;

// Enough posted receives and socket buffer to ride out the receive thread losing its core
// for tens of milliseconds at 200,000 datagrams/s.
constexpr LONG kMaxOutstandingReceives = 32;
constexpr int kDefaultReceiveBufferBytes = 8 << 20;
constexpr int kMinReceiveBufferBytes = 4096;
constexpr int kMaxReceiveBufferBytes = 1 << 30;
// Above the application's own threads, so that a busy machine delays the receives least.
constexpr int kDefaultReceivePriority = THREAD_PRIORITY_HIGHEST;
constexpr DWORD kReceiveWaitMs = 100;

// What a user may set for the receiver; taken at the next Start.
struct ReceiveOptions {
    int bufferBytes = kDefaultReceiveBufferBytes;  // SO_RCVBUF asked for
    int priority = kDefaultReceivePriority;        // a THREAD_PRIORITY_ value
    LONG receives = kMaxOutstandingReceives;       // overlapped receives kept posted, 1 to the most
};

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

    void SetOptions(const ReceiveOptions& options) { options_ = options; }
    const ReceiveOptions& Options() const { return options_; }
    // The socket buffer the system granted at the last Start (0: it did not say).
    int GrantedBufferBytes() const { return grantedBufferBytes_; }
    // The receive thread's priority, or THREAD_PRIORITY_ERROR_RETURN when none runs.
    int ThreadPriority() const;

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
    ReceiveOptions options_;
    ReceiveOptions active_;  // the options of the running receiver: Load may change options_ meanwhile
    int grantedBufferBytes_ = 0;
    CCritSec lock_;
};
