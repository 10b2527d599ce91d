#include "broadcast/datagram_batch.h"

#include <algorithm>
#include <cstring>

#include "win32/windows.h"

namespace {

int64_t counterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

bool sameDestination(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Errors that say the system will not cut this message, as opposed to a passing lack of
// room or a destination that cannot be reached.
bool refusal(int error) {
    return error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT || error == WSAEMSGSIZE;
}

}  // namespace

void DatagramBatch::probe(SOCKET socket) {
    // Comes before socket_ changes, so that what waits leaves on the old socket and the
    // association is dissolved there.
    release();
    socket_ = socket;
    unassociable_ = false;
    DWORD size = 0;
    // Asking for the option shows whether the system knows it. A refusal seen earlier outlasts a
    // change of socket, so offload is not tried again.
    offload_ = !refused_ && socket != INVALID_SOCKET && WSAGetUdpSendMessageSize(socket, &size) == 0;
}

bool DatagramBatch::joins(SOCKET socket, const sockaddr_in& to, uint32_t size) const {
    // With segment_ at 1316, a datagram of 1316 or 900 bytes may join, but one of 1400 may not:
    // only the last of a run may differ, and only by being shorter.
    return count_ > 0 && !closed_ && socket == socket_ && sameDestination(to, to_) && size <= segment_ && size > 0 &&
           bytes_ + size <= kMaxBytes;
}

void DatagramBatch::sendOne(const uint8_t* bytes, uint32_t size) const {
    const auto* data = reinterpret_cast<const char*>(bytes);
    if (associated_)
        send(socket_, data, static_cast<int>(size), 0);
    else
        sendto(socket_, data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
}

// Connecting a datagram socket sends nothing; it only fixes the peer. A failure is remembered in
// unassociable_, so the attempt is not repeated for each datagram to the same destination.
void DatagramBatch::associate(const sockaddr_in& to) {
    to_ = to;
    // An all-zero address would dissolve instead, and no datagram goes to port 0.
    associated_ = to.sin_addr.s_addr != 0 && to.sin_port != 0 &&
                  connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    unassociable_ = !associated_;
}

void DatagramBatch::dissolve() {
    if (!associated_) return;
    // An all-zero address dissolves a datagram socket's association.
    sockaddr_in none{};
    none.sin_family = AF_INET;
    connect(socket_, reinterpret_cast<const sockaddr*>(&none), sizeof none);
    associated_ = false;
}

void DatagramBatch::add(SOCKET socket, const sockaddr_in& to, std::span<const uint8_t> datagram) {
    const auto size = static_cast<uint32_t>(datagram.size());
    // Built in place: it is kept at the tail through a flush, and needs no copy.
    const bool inPlace = datagram.data() == tail() && size <= kPayloadCap;
    if (inPlace) building_ = size;
    if (socket != socket_) probe(socket);
    if (!joins(socket, to, size)) {
        flush();
        if (!sameDestination(to, to_)) {
            dissolve();
            unassociable_ = false;
        }
        if (!associated_ && !unassociable_) associate(to);
        to_ = to;
        // An empty or oversized datagram cannot be a segment: it goes alone.
        if (!offload_ || size == 0 || size > kMaxBytes) {
            if (inPlace) building_ = 0;
            sendOne(inPlace ? tail() : datagram.data(), size);
            return;
        }
        segment_ = size;
        since_ = stamp_ != 0 ? stamp_ : counterNow();
    }
    if (inPlace) {
        building_ = 0;
    } else {
        // The datagram being built makes way.
        if (building_ > 0) std::memmove(tail() + size, tail(), building_);
        std::memcpy(tail(), datagram.data(), size);
    }
    bytes_ += size;
    ++count_;
    closed_ = size < segment_;
    if (closed_ || count_ == kMaxSegments || bytes_ + segment_ > kMaxBytes) flush();
}

void DatagramBatch::flush() {
    if (count_ == 0) return;
    const uint32_t count = count_;
    count_ = 0;
    const uint32_t bytes = bytes_;
    bytes_ = 0;
    closed_ = false;
    sendRun(count, bytes);
    // The datagram being built goes to the front, where the next run starts.
    if (building_ > 0) std::memmove(buffer_, buffer_ + bytes, building_);
}

void DatagramBatch::sendRun(uint32_t count, uint32_t bytes) {
    if (count == 1) {
        sendOne(buffer_, bytes);
        return;
    }
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
    auto* header = reinterpret_cast<WSACMSGHDR*>(control);
    header->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    header->cmsg_level = IPPROTO_UDP;
    header->cmsg_type = UDP_SEND_MSG_SIZE;
    const DWORD segment = segment_;
    std::memcpy(WSA_CMSG_DATA(header), &segment, sizeof segment);
    WSABUF data{bytes, reinterpret_cast<CHAR*>(buffer_)};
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
    for (uint32_t at = 0; at < bytes; at += segment_) sendOne(buffer_ + at, std::min(segment_, bytes - at));
}

void DatagramBatch::release() {
    flush();
    dissolve();
}

void DatagramBatch::detach() {
    release();
    // Makes the next add probe even if the system hands out the same handle value again.
    socket_ = INVALID_SOCKET;
    offload_ = false;
}
