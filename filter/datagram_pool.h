// The receive buffers: a fixed pool of reference-counted blocks that a datagram is
// received into and travels downstream in, without a copy.
#pragma once

#include "dshow/streams.h"
#include "win32/winsock.h"

class CDatagramPool;
class CUdpReceiver;

// Every posted receive, the one being delivered and one per sample downstream, and spares.
constexpr int kDatagramBuffers = 48;
constexpr DWORD kDatagramBufferSize = 8192;  // also the largest datagram taken

struct CDatagramBuffer {
    BYTE* data = nullptr;
    DWORD size = 0;
    DWORD filled = 0;              // bytes the last receive placed in data
    volatile LONG references = 0;  // 0 while free
    CDatagramPool* pool = nullptr;
    CUdpReceiver* receiver = nullptr;  // the receiver that posted the receive into it
    CDatagramBuffer* next = nullptr;
    CDatagramBuffer* previous = nullptr;
    WSAOVERLAPPED overlapped{};  // hEvent carries the buffer itself

    void AddRef() { InterlockedIncrement(&references); }
    // At zero the buffer goes back to its pool (or to the oldest waiting request).
    void Release();
};

class CDatagramPool {
public:
    // count buffers of size bytes; an allocation that fails stops there with E_OUTOFMEMORY.
    CDatagramPool(int count, DWORD size, HRESULT* phr);
    ~CDatagramPool();
    CDatagramPool(const CDatagramPool&) = delete;
    CDatagramPool& operator=(const CDatagramPool&) = delete;

    // A free buffer with one reference, or NULL when none came within timeout ms. A
    // caller that has to wait queues behind earlier ones, signalled through event.
    CDatagramBuffer* Acquire(HANDLE event, DWORD timeout);
    DWORD BufferSize() const { return size_; }
    int Count() const { return count_; }
    int FreeCount();
    int WaitingCount();

private:
    friend struct CDatagramBuffer;
    struct Request {
        HANDLE event = nullptr;
        CDatagramBuffer* result = nullptr;
        Request* next = nullptr;
    };
    void Return(CDatagramBuffer* buffer);
    void pushFree(CDatagramBuffer* buffer);
    CDatagramBuffer* popFree();

    CCritSec lock_;
    CDatagramBuffer* freeHead_ = nullptr;
    Request* waitingHead_ = nullptr;
    Request* waitingTail_ = nullptr;
    Request* spare_ = nullptr;
    DWORD size_;
    int count_ = 0;
    CDatagramBuffer* all_ = nullptr;  // every buffer, for the destructor
};
