/*
 * Hands out a fixed set of equally sized buffers and queues the callers when none is free. The
 * last Release() of a buffer leads to Return(), which gives it straight to the longest waiter and
 * puts it on the free list only when nobody waits. One lock guards the free list, the queue and
 * the spare request records, but Acquire() sleeps outside it.
 */
#include "datagram_pool.h"

#include <new>

void CDatagramBuffer::Release() {
    if (InterlockedDecrement(&references) == 0) pool->Return(this);
}

CDatagramPool::CDatagramPool(int count, DWORD size, HRESULT* phr) : size_(size) {
    all_ = new (std::nothrow) CDatagramBuffer[static_cast<size_t>(count)];
    if (all_ == nullptr) {
        *phr = E_OUTOFMEMORY;
        return;
    }
    for (int i = 0; i < count; ++i) {
        CDatagramBuffer& b = all_[i];
        b.data = new (std::nothrow) BYTE[size];
        if (b.data == nullptr) {
            *phr = E_OUTOFMEMORY;
            return;
        }
        b.size = size;
        b.pool = this;
        pushFree(&b);
        // Counts only buffers that have their memory, so after a failure part of the way the
        // destructor frees just those.
        ++count_;
    }
}

CDatagramPool::~CDatagramPool() {
    while (spare_ != nullptr) {
        Request* r = spare_;
        spare_ = r->next;
        delete r;
    }
    while (waitingHead_ != nullptr) {
        Request* r = waitingHead_;
        waitingHead_ = r->next;
        delete r;
    }
    if (all_ != nullptr) {
        for (int i = 0; i < count_; ++i) delete[] all_[i].data;
        delete[] all_;
    }
}

void CDatagramPool::pushFree(CDatagramBuffer* b) {
    b->previous = nullptr;
    b->next = freeHead_;
    if (freeHead_ != nullptr) freeHead_->previous = b;
    freeHead_ = b;
}

CDatagramBuffer* CDatagramPool::popFree() {
    CDatagramBuffer* b = freeHead_;
    if (b == nullptr) return nullptr;
    freeHead_ = b->next;
    if (freeHead_ != nullptr) freeHead_->previous = nullptr;
    b->next = b->previous = nullptr;
    return b;
}

CDatagramBuffer* CDatagramPool::Acquire(HANDLE event, DWORD timeout) {
    lock_.Lock();
    if (CDatagramBuffer* b = popFree()) {
        b->AddRef();
        lock_.Unlock();
        return b;
    }
    Request* r = spare_;
    if (r != nullptr) {
        spare_ = r->next;
    } else {
        r = new (std::nothrow) Request;
        if (r == nullptr) {
            lock_.Unlock();
            return nullptr;
        }
    }
    r->event = event;
    r->result = nullptr;
    r->next = nullptr;
    // Reset under the lock, before the request can be seen in the queue. Done later, it could wipe
    // out the signal of a Return() that had already served it.
    ResetEvent(event);
    if (waitingTail_ != nullptr) {
        waitingTail_->next = r;
    } else {
        waitingHead_ = r;
    }
    waitingTail_ = r;
    lock_.Unlock();

    WaitForSingleObject(event, timeout);

    lock_.Lock();
    // The result decides, not the wait's return value: a buffer handed over between the time-out
    // and this lock is still taken and not lost.
    CDatagramBuffer* result = r->result;
    if (result == nullptr) {  // timed out and still unserved: leave the queue
        Request* previous = nullptr;
        for (Request* q = waitingHead_; q != nullptr; previous = q, q = q->next) {
            if (q != r) continue;
            (previous != nullptr ? previous->next : waitingHead_) = q->next;
            if (waitingTail_ == q) waitingTail_ = previous;
            break;
        }
    }
    // By now the request is out of the queue, removed by Return() or by the loop above, so it can
    // be reused.
    r->next = spare_;
    spare_ = r;
    lock_.Unlock();
    return result;
}

void CDatagramPool::Return(CDatagramBuffer* b) {
    CAutoLock lock(&lock_);
    if (Request* r = waitingHead_) {
        waitingHead_ = r->next;
        if (waitingHead_ == nullptr) waitingTail_ = nullptr;
        r->next = nullptr;
        // The reference is taken for the waiter before it wakes, so the buffer arrives already
        // owned.
        b->AddRef();
        r->result = b;
        SetEvent(r->event);
        return;
    }
    pushFree(b);
}

int CDatagramPool::FreeCount() {
    CAutoLock lock(&lock_);
    int n = 0;
    for (CDatagramBuffer* b = freeHead_; b != nullptr; b = b->next) ++n;
    return n;
}

int CDatagramPool::WaitingCount() {
    CAutoLock lock(&lock_);
    int n = 0;
    for (Request* r = waitingHead_; r != nullptr; r = r->next) ++n;
    return n;
}
