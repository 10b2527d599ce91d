#include "broadcast/rtp_session.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>

// The library calls its session type RtpSession too; it is renamed while its headers are
// read so that the name stays ours.
#define RtpSession OrtpSession
#include <ortp/ortp.h>
#undef RtpSession

#include "broadcast/rtp_constants.h"
// The library's sockets are the system's own (SOCKETs on Windows), not ours.
#include "win32/system_sockets.h"

namespace {

constexpr const char* kAnyAddress = "0.0.0.0";
constexpr int kReportIntervalMs = 5000;  // the library's minimum between reports
constexpr int kSdesChunkAlignment = 4;   // chunks end on a 32-bit boundary
constexpr uint32_t kSsrcBytes = 4;
constexpr uint32_t kSdesChunkMaxBytes = 1024;  // SSRC, CNAME, TOOL, end and padding
constexpr const char* kLogDomains[] = {"ortp", nullptr};
// The library's "no socket".
const ortp_socket_t kNoSocket = static_cast<ortp_socket_t>(-1);

void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        ortp_init();
        // A session that cannot be created is not reported, so the library stays quiet.
        for (const char* domain : kLogDomains) bctbx_set_log_level_mask(domain, ORTP_FATAL);
    });
}

uint32_t randomWord() {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<uint32_t>(generator());
}

}  // namespace

RtpSession::~RtpSession() { destroy(); }

bool RtpSession::create(uint16_t portBase) {
    if (session_) return false;
    initialiseLibrary();
    OrtpSession* s = rtp_session_new(RTP_SESSION_SENDRECV);
    if (!s) return false;
    // A port base already in use must fail, as a plain bind does.
    rtp_session_set_reuseaddr(s, FALSE);
    rtp_session_enable_jitter_buffer(s, FALSE);
    rtp_session_set_rtcp_report_interval(s, kReportIntervalMs);
    if (rtp_session_set_local_addr(s, kAnyAddress, portBase, portBase + 1) < 0) {
        rtp_session_destroy(s);
        return false;
    }
    rtp_session_set_seq_number(s, static_cast<uint16_t>(randomWord()));
    rtp_session_set_ssrc(s, randomWord());
    session_ = s;
    timestamp_ = randomWord();
    destinationCount_ = 0;
    if (toolLength_) installSourceDescription();
    return true;
}

void RtpSession::setMaximumPacketSize(uint32_t bytes) {
    if (bytes < kSmallestMaximumPacketSize || bytes > kLargestMaximumPacketSize) return;
    maximumPacketSize_ = bytes;
}

void RtpSession::setTimestampUnit(double seconds) {
    if (!(seconds > 0)) return;
    clockRate_ = static_cast<uint32_t>(std::lround(1.0 / seconds));
}

void RtpSession::setLocalTool(std::span<const uint8_t> item) {
    toolLength_ = static_cast<uint32_t>(std::min<size_t>(item.size(), kMaxToolBytes));
    if (toolLength_) std::memcpy(tool_, item.data(), toolLength_);
    if (session_) installSourceDescription();
}

// The library writes the TOOL item from a C string, which cannot carry a zero byte; the
// chunk is rebuilt with the library's other items (its CNAME) and our TOOL bytes as given.
void RtpSession::installSourceDescription() {
    OrtpSession* s = session_;
    uint8_t chunk[kSdesChunkMaxBytes] = {};
    uint32_t size = kSsrcBytes;  // the library writes the SSRC before each report
    if (mblk_t* old = s->full_sdes) {
        msgpullup(old, static_cast<size_t>(-1));
        const uint8_t* bytes = old->b_rptr;
        const size_t length = static_cast<size_t>(old->b_wptr - old->b_rptr);
        size_t at = kSsrcBytes;
        while (at + rtp::kSdesItemHeaderBytes <= length && bytes[at] != rtp::kSdesEnd) {
            size_t item = rtp::kSdesItemHeaderBytes + bytes[at + 1];
            if (at + item > length) break;
            if (bytes[at] != rtp::kSdesTool && size + item <= sizeof chunk) {
                std::memcpy(chunk + size, bytes + at, item);
                size += static_cast<uint32_t>(item);
            }
            at += item;
        }
    }
    chunk[size++] = rtp::kSdesTool;
    chunk[size++] = static_cast<uint8_t>(toolLength_);
    std::memcpy(chunk + size, tool_, toolLength_);
    size += toolLength_;
    chunk[size++] = rtp::kSdesEnd;
    while (size % kSdesChunkAlignment) chunk[size++] = rtp::kSdesEnd;

    mblk_t* replacement = allocb(size, 0);
    std::memcpy(replacement->b_wptr, chunk, size);
    replacement->b_wptr += size;
    if (s->full_sdes) freemsg(s->full_sdes);
    s->full_sdes = replacement;
}

void RtpSession::setSessionBandwidth(double bytesPerSecond) {
    if (!session_ || !(bytesPerSecond > 0)) return;
    // The library counts bits per second in an int.
    double bits = std::min(bytesPerSecond * 8.0, static_cast<double>(INT_MAX));
    rtp_session_set_target_upload_bandwidth(session_, static_cast<int>(bits));
}

void RtpSession::clearDestinations() {
    destinationCount_ = 0;
    if (!session_) return;
    OrtpSession* s = session_;
    rtp_session_clear_aux_remote_addr(s);
    // Forgetting the main address leaves RTCP, the BYE included, with nowhere to go.
    s->rtp.gs.rem_addrlen = 0;
    s->rtcp.gs.rem_addrlen = 0;
}

bool RtpSession::addDestination(uint32_t address, uint16_t rtpPort) {
    if (!session_) return false;
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return false;
    OrtpSession* s = session_;
    const int rtcpPort = rtpPort + 1;
    int result = destinationCount_ == 0 ? rtp_session_set_remote_addr_and_port(s, text, rtpPort, rtcpPort)
                                        : rtp_session_add_aux_remote_addr_full(s, text, rtpPort, text, rtcpPort);
    if (result < 0) return false;
    ++destinationCount_;
    return true;
}

bool RtpSession::setMulticastTtl(uint8_t ttl) {
    if (!session_) return false;
    OrtpSession* s = session_;
    s->multicast_ttl = ttl;
    // An int on both systems (Windows Sockets documents a DWORD), passed as the const char*
    // that Windows declares and POSIX takes as well.
    const int value = ttl;
    bool ok = true;
    for (ortp_socket_t socket : {rtp_session_get_rtp_socket(s), rtp_session_get_rtcp_socket(s)})
        if (socket == kNoSocket ||
            setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const char*>(&value), sizeof value) != 0)
            ok = false;
    return ok;
}

intptr_t RtpSession::sendingSocket() const {
    if (!session_) return -1;
    const ortp_socket_t socket = rtp_session_get_rtp_socket(session_);
    return socket == kNoSocket ? -1 : static_cast<intptr_t>(socket);
}

void RtpSession::incrementTimestamp(uint32_t increment) { timestamp_ += increment; }

bool RtpSession::sendPacket(std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                            uint32_t timestampIncrement) {
    if (!session_ || destinationCount_ == 0) return false;
    if (payload.size() > maximumPacketSize_ - rtp::kFixedHeaderBytes) return false;
    timestamp_ += timestampIncrement;
    return sendPacketAt(payload, payloadType, marker, timestamp_);
}

bool RtpSession::sendPacketAt(std::span<const uint8_t> payload, uint8_t payloadType, bool marker,
                              uint32_t timestamp) {
    if (!session_ || destinationCount_ == 0) return false;
    if (payload.size() > maximumPacketSize_ - rtp::kFixedHeaderBytes) return false;
    OrtpSession* s = session_;
    mblk_t* packet = rtp_session_create_packet(s, rtp::kFixedHeaderBytes, payload.data(), payload.size());
    if (!packet) return false;
    rtp_set_payload_type(packet, payloadType);
    rtp_set_markbit(packet, marker ? 1 : 0);
    // The library takes the packet, sends it, and sends a report when one is due.
    return rtp_session_sendm_with_ts(s, packet, timestamp) >= 0;
}

void RtpSession::destroy() {
    if (!session_) return;
    OrtpSession* s = session_;
    if (destinationCount_ > 0) rtp_session_bye(s, nullptr);
    rtp_session_destroy(s);
    session_ = nullptr;
    destinationCount_ = 0;
}
