/*
 * Answers one RTSP request with one reply composed in the caller's buffer. handleRtspRequest reads
 * the broadcast settings afresh, picks the reply by method and sends it at the end. PLAY and
 * TEARDOWN also change the shared play count under playLock, which may switch the broadcast, and
 * then the client list, before their reply is written.
 */
#include "servers/rtsp.h"

#include <cstdlib>

#include "broadcast/broadcast_control.h"
#include "core/orbicast_constants.h"
#include "core/plugin_state.h"
#include "servers/client_registry.h"
#include "servers/http_handler.h"
#include "servers/rtsp_messages.h"

namespace {

// Makes each change of rtspPlayCount, with the check and the toggle it calls for, one step.
struct PlayLock {
    CRITICAL_SECTION section;
    PlayLock() { InitializeCriticalSection(&section); }
};

// A function-local static is built once, on first use, even when several threads arrive together,
// so the section is initialized before any of them enters it.
CRITICAL_SECTION& playLock() {
    static PlayLock lock;
    return lock.section;
}

// PLAY adds 1 and TEARDOWN takes 1, whatever the session; the first PLAY and the last
// TEARDOWN toggle the broadcast.
void countPlay(int32_t step) {
    PluginState& s = pluginState;
    EnterCriticalSection(&playLock());
    s.servers.rtspPlayCount += step;
    // As the count goes 0, 1, 2, 1, 0, the toggle comes at the first 1 and at the final 0. It runs
    // inside the lock, so no other PLAY or TEARDOWN can change the count in between.
    if (s.servers.rtspPlayCount == (step > 0 ? 1 : 0)) toggleBroadcast();
    LeaveCriticalSection(&playLock());
}

BroadcastDescription describeBroadcast() {
    const PluginState& s = pluginState;
    BroadcastDescription d;
    d.protocol = s.settings.protocol;
    d.streamType = s.settings.streamType;
    // Only the pointer is taken, so the description must not outlive the settings text.
    d.udpAddress = s.settings.udpAddress;
    d.udpPort = static_cast<uint32_t>(std::strtoul(s.settings.udpPort, nullptr, 10));
    d.ttl = s.settings.ttl;
    d.audioOnly = s.channel.streamMix == orbicast::kMixAudioOnly;
    return d;
}

}  // namespace

void handleRtspRequest(const RequestFields& fields, const char* request, size_t length, ReplySink& sink, char* reply,
                       size_t replyCapacity) {
    ReplyWriter w(reply, replyCapacity);
    const BroadcastDescription d = describeBroadcast();
    switch (rtspMethod(fields.method)) {
    case RtspMethod::options:
        writeOptionsReply(w, fields.cseq, fields.sessionNumber);
        break;
    case RtspMethod::pause:
        writeSessionReply(w, fields.cseq, fields.sessionNumber);
        break;
    case RtspMethod::play:
        countPlay(+1);
        joinClientListAsSession(sink.peer(), fields.sessionNumber);
        writeSessionReply(w, fields.cseq, fields.sessionNumber);
        break;
    case RtspMethod::teardown:
        countPlay(-1);
        leaveClientListAsSession(fields.sessionNumber);
        writeTeardownReply(w, fields.cseq);
        break;
    case RtspMethod::setup: {
        // The URL's track decides the port, and a unicast client_port is then compared with that
        // port.
        uint32_t port = setupPort(fields.path, d);
        if (transportOffered(request, length, port))
            writeSetupReply(w, fields.cseq, fields.sessionNumber, d, port);
        else
            writeUnsupportedTransport(w, fields.cseq);
        break;
    }
    case RtspMethod::describe:
        writeDescribeReply(w, fields.cseq, fields.sessionNumber, d);
        break;
    case RtspMethod::other:
        writeRtspNotAllowed(w);
        break;
    }
    sink.sendOnce(w.data(), w.size());
}
