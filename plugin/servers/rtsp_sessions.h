// The RTSP sessions: each PLAY belongs to its session, and lasts until the session's
// TEARDOWN, the close of the connection it came on, or the session time-out, whichever is
// first. RTSP starts the broadcast only when it was off, and stops only a broadcast it
// started, once its last playing session has ended. The table switches and reports through
// hooks, so it is tested with a clock and a switch of the test's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "win32/winsock.h"

// What a client is told in "Session: N;timeout=N"; ffmpeg refreshes at half of it,
// GStreamer 5 s before it.
constexpr uint32_t kRtspSessionTimeoutSeconds = 60;
// Sessions alive at once; a SETUP past it is refused.
constexpr size_t kMaxRtspSessions = 64;
// A connection that no request came on yet, or a request without a connection.
constexpr uint64_t kNoRtspConnection = 0;
// Interleaved channel of a track that is not carried over the connection.
constexpr int32_t kNoChannel = -1;

class RtspSessionHooks {
public:
    virtual ~RtspSessionHooks() = default;
    // Starts the broadcast when it is off: a token for stopBroadcast, or nullopt when it
    // was already running (started by someone else, who keeps it).
    virtual std::optional<uint64_t> startBroadcast() = 0;
    // Stops the broadcast that the start of this token began, unless it has been stopped
    // (and maybe started again) by someone else meanwhile.
    virtual void stopBroadcast(uint64_t token) = 0;
    // A session began playing / ended playing: the list of who is connected.
    virtual void playing(uint32_t session, const sockaddr_in& peer) = 0;
    virtual void ended(uint32_t session) = 0;
};

class RtspSessionTable {
public:
    explicit RtspSessionTable(RtspSessionHooks& hooks) : hooks_(hooks) {}

    // A SETUP of one track: the session is made when unknown. `channel` is the interleaved
    // channel of the track on `connection`, or kNoChannel. False when the table is full.
    bool setup(uint32_t session, uint32_t track, int32_t channel, uint64_t connection, uint64_t nowMs);
    // PLAY: the session (made when unknown) plays, and belongs to `connection` from now.
    // The first playing session starts the broadcast if it is off.
    void play(uint32_t session, uint64_t connection, const sockaddr_in& peer, uint64_t nowMs);
    void teardown(uint32_t session);
    // Any request in the session refreshes it; any bytes on a connection refresh the
    // sessions that belong to it.
    void touch(uint32_t session, uint64_t nowMs);
    void touchConnection(uint64_t connection, uint64_t nowMs);
    void connectionClosed(uint64_t connection);
    // Ends every session idle for the time-out.
    void expire(uint64_t nowMs);

    // When the first session of the connection times out, if it has any.
    std::optional<uint64_t> nextExpiryMs(uint64_t connection);
    bool known(uint32_t session);
    // The interleaved channel of each track (1, 2) of a playing session of the connection,
    // kNoChannel for a track set up otherwise or not at all; false when none plays there.
    bool interleavedChannels(uint64_t connection, int32_t& audio, int32_t& video);
    size_t playingCount();
    // Whether the broadcast runs for RTSP's sake (RTSP started it and has not let it go).
    bool holdsBroadcast();

    void setTimeoutMs(uint64_t timeoutMs) { timeoutMs_ = timeoutMs; }

private:
    struct Session {
        bool used = false;
        uint32_t id = 0;
        bool playing = false;
        uint64_t connection = kNoRtspConnection;
        uint64_t lastMs = 0;
        int32_t channels[2] = {kNoChannel, kNoChannel};
    };
    Session* find(uint32_t session);
    Session* make(uint32_t session, uint64_t nowMs);
    // Frees the session; the last playing one to end lets RTSP's broadcast go.
    void end(Session& s);

    RtspSessionHooks& hooks_;
    std::mutex lock_;
    Session sessions_[kMaxRtspSessions];
    size_t playing_ = 0;
    std::optional<uint64_t> startToken_;
    uint64_t timeoutMs_ = uint64_t{kRtspSessionTimeoutSeconds} * 1000;
};
