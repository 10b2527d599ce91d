#include "broadcast/datagram_batch.h"

#include <algorithm>
#include <cstring>

#include "win32/windows.h"

namespace {

// TransmitPackets's send size that leaves every message as its elements make it.
constexpr DWORD kMessagesAsGiven = 0xFFFFFFFF;

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

bool sameDestination(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Errors that say the system will not take this call, and has sent nothing of it, as
// opposed to a passing lack of room or a destination that cannot be reached.
bool refusal(int error) {
    return error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT || error == WSAEMSGSIZE ||
           error == WSAENOTCONN || error == WSAEFAULT;
}

LPFN_TRANSMITPACKETS transmitPacketsOf(SOCKET socket) {
    GUID id = WSAID_TRANSMITPACKETS;
    LPFN_TRANSMITPACKETS function = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &bytes,
                 nullptr, nullptr) != 0)
        return nullptr;
    return function;
}

}  // namespace

void DatagramBatch::probe(SOCKET socket) {
    release();
    socket_ = socket;
    DWORD size = 0;
    offload_ = !refused_ && socket != INVALID_SOCKET && WSAGetUdpSendMessageSize(socket, &size) == 0;
    transmit_ = !listsRefused_ && socket != INVALID_SOCKET ? transmitPacketsOf(socket) : nullptr;
}

void DatagramBatch::sendOne(const uint8_t* bytes, uint32_t size) const {
    const auto* data = reinterpret_cast<const char*>(bytes);
    if (associated_)
        send(socket_, data, static_cast<int>(size), 0);
    else
        sendto(socket_, data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
}

void DatagramBatch::sendEach() const {
    uint32_t at = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        sendOne(buffer_ + at, sizes_[i]);
        at += sizes_[i];
    }
}

void DatagramBatch::add(SOCKET socket, const sockaddr_in& to, std::span<const uint8_t> datagram) {
    if (socket != socket_) probe(socket);
    const auto size = static_cast<uint32_t>(datagram.size());
    if (count_ > 0 && (!sameDestination(to, to_) || bytes_ + size > kMaxBytes)) flush();
    // The socket goes to one destination only while it is associated with it.
    if (associated_ && !sameDestination(to, to_)) dissolve();
    // An empty or oversized datagram cannot be a segment or an element: it goes alone.
    if ((!offload_ && !transmit_) || size == 0 || size > kMaxBytes) {
        flush();
        to_ = to;
        sendOne(datagram.data(), size);
        return;
    }
    if (count_ > 0 && !list_ && (closed_ || size > segment_)) {
        // The run takes no more: it leaves on its own, or a list takes it in.
        if (!transmit_ || count_ >= kRunOfItsOwn)
            flush();
        else
            list_ = true;
    }
    if (count_ == 0) {
        to_ = to;
        segment_ = size;
        since_ = counterNow();
        list_ = !offload_;
        closed_ = false;
    }
    std::memcpy(buffer_ + bytes_, datagram.data(), size);
    bytes_ += size;
    sizes_[count_++] = static_cast<uint16_t>(size);
    if (!list_) closed_ = size < segment_;
    const bool runEnded = !list_ && closed_ && (!transmit_ || count_ >= kRunOfItsOwn);
    if (runEnded || count_ == kMaxSegments || (!list_ && bytes_ + segment_ > kMaxBytes)) flush();
}

void DatagramBatch::flush() {
    if (count_ == 0) return;
    if (count_ == 1)
        sendOne(buffer_, bytes_);
    else if (list_)
        sendList();
    else
        sendRun();
    count_ = 0;
    bytes_ = 0;
    closed_ = false;
    list_ = false;
}

void DatagramBatch::sendRun() {
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    auto* header = reinterpret_cast<WSACMSGHDR*>(control);
    header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    header->cmsg_level = IPPROTO_UDP;
    header->cmsg_type = UDP_SEND_MSG_SIZE;
    const DWORD segment = segment_;
    std::memcpy(WSA_CMSG_DATA(header), &segment, sizeof segment);
    WSABUF data{bytes_, reinterpret_cast<CHAR*>(buffer_)};
    WSAMSG message{};
    if (!associated_) {
        message.name = reinterpret_cast<LPSOCKADDR>(&to_);
        message.namelen = sizeof to_;
    }
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control = {sizeof control, control};
    DWORD sent = 0;
    if (WSASendMsg(socket_, &message, 0, &sent, nullptr, nullptr) == 0) return;
    // Nothing of a failed call has left: the datagrams go again, one by one.
    if (refusal(WSAGetLastError())) refused_ = true, offload_ = false;
    sendEach();
}

void DatagramBatch::sendList() {
    if (!associated_ && !associate()) {
        listsRefused_ = true;
        transmit_ = nullptr;
        return sendEach();
    }
    TRANSMIT_PACKETS_ELEMENT elements[kMaxSegments] = {};
    uint32_t at = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        elements[i].dwElFlags = TP_ELEMENT_MEMORY | TP_ELEMENT_EOP;
        elements[i].cLength = sizes_[i];
        elements[i].pBuffer = buffer_ + at;
        at += sizes_[i];
    }
    if (transmit_(socket_, elements, count_, kMessagesAsGiven, nullptr, 0)) return;
    // A refused call has sent nothing: the datagrams go again, one by one. Any other failure
    // loses what had not left, as a failed send loses its datagram.
    if (refusal(WSAGetLastError())) {
        listsRefused_ = true;
        transmit_ = nullptr;
        sendEach();
    }
}

bool DatagramBatch::associate() {
    if (connect(socket_, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) return false;
    associated_ = true;
    return true;
}

void DatagramBatch::dissolve() {
    if (!associated_) return;
    // An all-zero address dissolves a datagram socket's association.
    sockaddr_in none{};
    none.sin_family = AF_INET;
    connect(socket_, reinterpret_cast<const sockaddr*>(&none), sizeof none);
    associated_ = false;
}

void DatagramBatch::release() {
    flush();
    dissolve();
}

void DatagramBatch::detach() {
    release();
    socket_ = INVALID_SOCKET;
    offload_ = false;
    transmit_ = nullptr;
}
