// Sends a few RTP packets from a session on local port base 10000, set up as the
// broadcast sets up its sessions, to 127.0.0.1:PORT, then ends it with a BYE; checks on
// the way that a second session cannot take the same port base.
// Usage: rtp_probe PORT. Prints one line per packet sent; exits non-zero on a failure.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <ortp/ortp.h>

namespace {

constexpr int kPortBase = 10000;
constexpr int kPayloadType = 33;  // MPEG-2 transport stream
constexpr size_t kHeaderBytes = 12;
constexpr size_t kPayloadSizes[] = {1316, 188, 1};
constexpr uint32_t kTicksPerPacket = 3000;

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65534) {
        std::fprintf(stderr, "usage: rtp_probe PORT\n");
        return 2;
    }
    ortp_init();
    bctbx_set_log_level_mask("ortp", ORTP_WARNING | ORTP_ERROR | ORTP_FATAL);
    RtpSession* session = rtp_session_new(RTP_SESSION_SENDRECV);
    rtp_session_set_reuseaddr(session, FALSE);
    rtp_session_enable_jitter_buffer(session, FALSE);
    if (rtp_session_set_local_addr(session, "0.0.0.0", kPortBase, kPortBase + 1) < 0) {
        std::fprintf(stderr, "rtp_probe: cannot bind port base %d\n", kPortBase);
        return 1;
    }
    if (rtp_session_set_remote_addr_and_port(session, "127.0.0.1", port, port + 1) < 0) {
        std::fprintf(stderr, "rtp_probe: cannot set the remote address\n");
        return 1;
    }
    int failures = 0;
    // The broadcast relies on a port base in use being refused, as a plain bind is.
    RtpSession* second = rtp_session_new(RTP_SESSION_SENDRECV);
    rtp_session_set_reuseaddr(second, FALSE);
    const bool refused = rtp_session_set_local_addr(second, "0.0.0.0", kPortBase, kPortBase + 1) < 0;
    rtp_session_destroy(second);
    std::printf("second session on port base %d: %s\n", kPortBase, refused ? "refused" : "accepted");
    if (!refused) ++failures;

    uint32_t timestamp = 0;
    for (size_t size : kPayloadSizes) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i);
        mblk_t* packet = rtp_session_create_packet(session, kHeaderBytes, payload.data(), payload.size());
        rtp_set_payload_type(packet, kPayloadType);
        rtp_set_markbit(packet, size == 1 ? 1 : 0);
        const int sent = rtp_session_sendm_with_ts(session, packet, timestamp);
        std::printf("sent pt=%d size=%zu result=%d\n", kPayloadType, size + kHeaderBytes, sent);
        if (sent < 0) ++failures;
        timestamp += kTicksPerPacket;
    }
    if (rtp_session_bye(session, nullptr) < 0) ++failures;
    rtp_session_destroy(session);
    ortp_exit();
    std::fflush(stdout);
    return failures ? 1 : 0;
}
