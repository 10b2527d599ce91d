#include "udp_receiver.h"

#include "udp_ps_source.h"

namespace {
// Must be called before any cleanup that could overwrite the error. A bind refused with
// WSAEADDRINUSE, 10048 or 0x2740, comes back as 0x80072740.
HRESULT socketError() {
    int error = WSAGetLastError();
    // A failure that left no error code must not read as success.
    return error > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(error)) : (error < 0 ? error : E_FAIL);
}
}  // namespace

CUdpReceiver::CUdpReceiver(CDatagramPool* pool, CUdpPsSource* filter, HRESULT* phr) : pool_(pool), filter_(filter) {
    if (WSAStartup(MAKEWORD(2, 0), &wsaData_) != 0) {
        *phr = E_FAIL;
        return;
    }
    // WSACleanup must be paired with a successful WSAStartup; the destructor goes by this flag.
    wsaStarted_ = true;
    stopEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bufferEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent_ == nullptr || bufferEvent_ == nullptr) *phr = HRESULT_FROM_WIN32(GetLastError());
}

CUdpReceiver::~CUdpReceiver() {
    if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
    if (bufferEvent_ != nullptr) CloseHandle(bufferEvent_);
    if (wsaStarted_) WSACleanup();
}

HRESULT CUdpReceiver::Start(DWORD, WORD port) {
    CAutoLock lock(&lock_);
    if (thread_ != nullptr) return E_UNEXPECTED;
    ResetEvent(stopEvent_);
    InterlockedExchange(&outstanding_, 0);
    stopping_ = false;
    active_ = options_;
    socket_ = WSASocketA(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket_ == INVALID_SOCKET) return socketError();
    int one = 1;
    if (setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
        HRESULT hr = socketError();
        CloseSocket();
        return hr;
    }
    // Refused or cut down, the buffer still receives: what was granted is kept for the user to see.
    int bufferBytes = active_.bufferBytes;
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes);
    int granted = 0, grantedLength = sizeof granted;
    grantedBufferBytes_ =
        getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &grantedLength) == 0 ? granted
                                                                                                            : 0;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        HRESULT hr = socketError();
        CloseSocket();
        return hr;
    }
    thread_ = CreateThread(nullptr, 0, ReceiveThread, this, 0, &threadId_);
    if (thread_ == nullptr) {
        DWORD error = GetLastError();
        CloseSocket();
        return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // A priority the system refuses leaves the thread at its default one.
    SetThreadPriority(thread_, active_.priority);
    return S_OK;
}

int CUdpReceiver::ThreadPriority() const {
    return thread_ != nullptr ? GetThreadPriority(thread_) : THREAD_PRIORITY_ERROR_RETURN;
}

void CUdpReceiver::CloseSocket() {
    CAutoLock lock(&lock_);
    if (socket_ != INVALID_SOCKET) {
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
}

HRESULT CUdpReceiver::Stop() {
    stopping_ = true;
    SetEvent(stopEvent_);
    CloseSocket();
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
        threadId_ = 0;
    }
    return S_OK;
}

DWORD WINAPI CUdpReceiver::ReceiveThread(LPVOID parameter) {
    auto* self = static_cast<CUdpReceiver*>(parameter);
    const HANDLE handles[2] = {self->stopEvent_, self->bufferEvent_};
    // Posted at once: a wait period without receives would let a fast stream overrun the socket.
    self->PostReceives();
    for (;;) {
        DWORD result = WaitForMultipleObjectsEx(2, handles, FALSE, kReceiveWaitMs, TRUE);
        if (result == WAIT_OBJECT_0) break;
        if (result == WAIT_OBJECT_0 + 1) {
            // A buffer reached one of our requests after it had given up; the event
            // would stay set, so take it down and look for buffers as on a timeout.
            ResetEvent(self->bufferEvent_);
            self->PostReceives();
        } else if (result == WAIT_TIMEOUT || result == WAIT_FAILED) {
            self->PostReceives();
        }
    }
    // Closing the socket cancelled the receives still outstanding; their completion
    // routines run here and give their buffers back before the thread ends.
    while (self->Outstanding() > 0) SleepEx(kReceiveWaitMs, TRUE);
    return 0;
}

void CUdpReceiver::PostReceives() {
    CAutoLock lock(&lock_);
    if (socket_ == INVALID_SOCKET || stopping_) return;
    while (Outstanding() < active_.receives) {
        CDatagramBuffer* buffer = pool_->Acquire(bufferEvent_, 0);
        if (buffer == nullptr) return;
        buffer->overlapped = WSAOVERLAPPED{};
        buffer->overlapped.hEvent = buffer;
        buffer->receiver = this;
        WSABUF piece;
        piece.len = buffer->size;
        piece.buf = reinterpret_cast<CHAR*>(buffer->data);
        DWORD received = 0, flags = 0;
        if (WSARecv(socket_, &piece, 1, &received, &flags, &buffer->overlapped, OnReceiveComplete) != 0 &&
            WSAGetLastError() != WSA_IO_PENDING) {
            buffer->Release();
            return;
        }
        InterlockedIncrement(&outstanding_);
    }
}

void CALLBACK CUdpReceiver::OnReceiveComplete(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
    auto* buffer = static_cast<CDatagramBuffer*>(overlapped->hEvent);
    CUdpReceiver* self = buffer->receiver;
    buffer->filled = bytes;
    // Counted down before posting; with 10 outstanding, PostReceives would otherwise find the
    // limit reached and post no replacement.
    InterlockedDecrement(&self->outstanding_);
    self->PostReceives();
    // Cut datagrams (WSAEMSGSIZE) and cancelled receives are dropped, and so is what
    // still completes once the receiver is stopping.
    if (error == 0 && !self->stopping_) self->filter_->DeliverDatagram(buffer);
    buffer->Release();
}
