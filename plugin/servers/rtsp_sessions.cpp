/*
 * Tracks RTSP sessions in a fixed table and turns their playing and ending into starts and stops
 * of the broadcast. Requests make or refresh a session; TEARDOWN, a closed connection and a
 * time-out all finish in end. The public calls here take lock_ and keep it while the hooks run, so
 * a hook must not call back into the table; find, make and end expect it held.
 */
#include "servers/rtsp_sessions.h"

RtspSessionTable::Session* RtspSessionTable::find(uint32_t session) {
    for (Session& s : sessions_)
        if (s.used && s.id == session) return &s;
    return nullptr;
}

RtspSessionTable::Session* RtspSessionTable::make(uint32_t session, uint64_t nowMs) {
    if (Session* s = find(session)) return s;
    for (Session& s : sessions_) {
        if (s.used) continue;
        s = Session{};
        s.used = true;
        s.id = session;
        s.lastMs = nowMs;
        return &s;
    }
    return nullptr;
}

void RtspSessionTable::end(Session& s) {
    // Read before the slot is cleared, as both are needed afterwards.
    const bool wasPlaying = s.playing;
    const uint32_t id = s.id;
    s = Session{};
    if (!wasPlaying) return;
    hooks_.ended(id);
    // Counts down for each playing session that ends, but goes on only at zero and with a token. A
    // broadcast that was already running gave none and is left on.
    if (--playing_ > 0 || !startToken_) return;
    const uint64_t token = *startToken_;
    startToken_.reset();
    hooks_.stopBroadcast(token);
}

bool RtspSessionTable::setup(uint32_t session, uint32_t track, int32_t channel, uint64_t connection, uint64_t nowMs) {
    std::lock_guard<std::mutex> held(lock_);
    Session* s = make(session, nowMs);
    if (!s) return false;
    s->lastMs = nowMs;
    if (connection != kNoRtspConnection) s->connection = connection;
    if (track >= 1 && track <= 2) s->channels[track - 1] = channel;
    return true;
}

void RtspSessionTable::play(uint32_t session, uint64_t connection, const sockaddr_in& peer, uint64_t nowMs) {
    std::lock_guard<std::mutex> held(lock_);
    Session* s = make(session, nowMs);
    if (!s) return;
    s->lastMs = nowMs;
    if (connection != kNoRtspConnection) s->connection = connection;
    // A repeated PLAY refreshes the session but is not counted again; otherwise playing_ would not
    // return to zero when it ends.
    if (s->playing) return;
    s->playing = true;
    hooks_.playing(session, peer);
    if (playing_++ == 0 && !startToken_) startToken_ = hooks_.startBroadcast();
}

void RtspSessionTable::teardown(uint32_t session) {
    std::lock_guard<std::mutex> held(lock_);
    if (Session* s = find(session)) end(*s);
}

void RtspSessionTable::touch(uint32_t session, uint64_t nowMs) {
    std::lock_guard<std::mutex> held(lock_);
    if (Session* s = find(session)) s->lastMs = nowMs;
}

void RtspSessionTable::touchConnection(uint64_t connection, uint64_t nowMs) {
    // Sessions without a connection hold this same value, so matching it would refresh all of
    // them.
    if (connection == kNoRtspConnection) return;
    std::lock_guard<std::mutex> held(lock_);
    for (Session& s : sessions_)
        if (s.used && s.connection == connection) s.lastMs = nowMs;
}

void RtspSessionTable::connectionClosed(uint64_t connection) {
    if (connection == kNoRtspConnection) return;
    std::lock_guard<std::mutex> held(lock_);
    for (Session& s : sessions_)
        if (s.used && s.connection == connection) end(s);
}

void RtspSessionTable::expire(uint64_t nowMs) {
    std::lock_guard<std::mutex> held(lock_);
    // nowMs may be older than a refresh made by another thread; without the first comparison, 1000
    // - 1005 would wrap to a huge idle time and end the session.
    for (Session& s : sessions_)
        if (s.used && nowMs >= s.lastMs && nowMs - s.lastMs >= timeoutMs_) end(s);
}

std::optional<uint64_t> RtspSessionTable::nextExpiryMs(uint64_t connection) {
    std::lock_guard<std::mutex> held(lock_);
    std::optional<uint64_t> next;
    for (const Session& s : sessions_) {
        if (!s.used || s.connection != connection) continue;
        const uint64_t at = s.lastMs + timeoutMs_;
        if (!next || at < *next) next = at;
    }
    return next;
}

bool RtspSessionTable::known(uint32_t session) {
    std::lock_guard<std::mutex> held(lock_);
    return find(session) != nullptr;
}

bool RtspSessionTable::interleavedChannels(uint64_t connection, int32_t& audio, int32_t& video) {
    std::lock_guard<std::mutex> held(lock_);
    for (const Session& s : sessions_) {
        if (!s.used || !s.playing || s.connection != connection) continue;
        // Passes over a session that has no channel on the connection; audio and video are left
        // untouched when the result is false.
        if (s.channels[0] == kNoChannel && s.channels[1] == kNoChannel) continue;
        audio = s.channels[0];
        video = s.channels[1];
        return true;
    }
    return false;
}

size_t RtspSessionTable::playingCount() {
    std::lock_guard<std::mutex> held(lock_);
    return playing_;
}

bool RtspSessionTable::holdsBroadcast() {
    std::lock_guard<std::mutex> held(lock_);
    return startToken_.has_value();
}
