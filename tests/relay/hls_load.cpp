// hls_load: many HLS viewers at once on one loop (epoll), each following a live playlist:
// it loads the playlist, fetches every segment that appears after it joined, in order, and
// loads the playlist again half a target duration later, until the time is up. Every
// segment must come whole (as many bytes as its Content-Length) and be a transport stream
// (188-byte packets, each starting with 0x47); a segment that left the playlist before the
// viewer fetched it is a miss.
//
// hls_load --port N [--host A] [--path /live.m3u8] [--clients 200] [--seconds 60]
// Prints one summary line and the first failures; exits 0 only when there were none.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kTsPacket = 188;
constexpr uint8_t kTsSync = 0x47;
// A reply header is given up once more than this many bytes have come without the blank line that
// ends it.
constexpr size_t kMaxHead = 16384;
constexpr auto kGrace = 30s;  // for requests under way when the time is up
constexpr size_t kFailuresShown = 10;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/live.m3u8";
    int clients = 200;
    int seconds = 60;
};

// One instance is shared by every client and needs no lock, since all of them run on the one loop
// in main. A miss is counted per segment but fails once per gap: three segments lost together add
// 3 to misses and 1 to failures. The exit code rests on failures alone, so reconnects do not spoil
// a run.
struct Totals {
    uint64_t playlists = 0, segments = 0, bytes = 0, failures = 0, misses = 0, reconnects = 0;
    std::vector<std::string> shown;
    void fail(int client, const std::string& what) {
        ++failures;
        // The count goes on past the limit, only the text is dropped, so a run with thousands of
        // failures keeps a short list.
        if (shown.size() < kFailuresShown) shown.push_back("client " + std::to_string(client) + ": " + what);
    }
};

struct Segment {
    int64_t sequence;
    std::string path;
};

// One viewer as a state machine with at most one request under way. tick() leaves idle by starting
// a request, onEvent() carries it through connecting, sending, head and body, and done() or
// abandon() brings it back to idle with a new due_ time. The epoll registration holds the object's
// address, so a client must not move while its socket is open. The options and totals are held by
// reference and must outlive it.
class Client {
public:
    Client(int id, const Options& o, int epoll, Totals& totals) : id_(id), o_(o), epoll_(epoll), totals_(totals) {
        const size_t slash = o.path.rfind('/');
        // Keeps the slash: "/tv/live.m3u8" gives "/tv/" and "/live.m3u8" gives "/". parse() has
        // made sure that the path starts with a slash, so one is found.
        base_ = o.path.substr(0, slash + 1);
    }
    ~Client() { closeSocket(); }

    bool busy() const { return state_ != State::idle; }
    Clock::time_point due() const { return due_; }
    uint64_t segments() const { return segments_; }

    // Starts the next request when one is due and the time is not up.
    void tick(Clock::time_point now, bool timeUp) {
        if (state_ != State::idle || timeUp || now < due_) return;
        // Queued segments go before the playlist, so the playlist is loaded again only once the
        // queue is empty. The segment stays at the front until its reply has been dealt with,
        // because segmentCame() and skipSegment() read its sequence number there.
        if (!queue_.empty())
            request(queue_.front().path, false);
        else
            request(o_.path, true);
    }

    void onEvent(uint32_t events) {
        // The end of a non-blocking connect is reported as an event, and SO_ERROR tells whether it
        // succeeded. On success the same event goes on to send the request below.
        if (state_ == State::connecting) {
            int error = 0;
            socklen_t n = sizeof error;
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &n);
            if (error != 0) return abandon(std::string("connect: ") + std::strerror(error));
            state_ = State::sending;
        }
        if (state_ == State::sending && (events & EPOLLOUT)) send();
        // Hang-up and error events also go to receive(), where recv() hands over what is still
        // buffered and then reports the close or the error.
        if ((state_ == State::head || state_ == State::body) && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) receive();
    }

private:
    enum class State { idle, connecting, sending, head, body };

    void request(const std::string& path, bool playlist) {
        playlist_ = playlist;
        path_ = path;
        out_ = "GET " + path + " HTTP/1.1\r\nHost: " + o_.host + ":" + std::to_string(o_.port) +
               "\r\nUser-Agent: hls_load\r\nAccept: */*\r\n\r\n";
        sent_ = 0;
        in_.clear();
        body_.clear();
        // Noted before connecting: true when this request opens its own connection. lost() uses it
        // to tell a kept connection that has gone stale from a server that drops a new one.
        fresh_ = fd_ < 0;
        if (fd_ < 0 && !connect()) return;
        if (state_ == State::idle) state_ = State::sending;
        // A kept connection was left watching for input by the previous request, so it has to be
        // turned back to output here.
        watch(EPOLLOUT);
        // Tried at once, without waiting for an event. If the socket takes only part, the EPOLLOUT
        // watch set above resumes the rest.
        if (state_ == State::sending) send();
    }

    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o_.port));
        ::inet_pton(AF_INET, o_.host.c_str(), &a.sin_addr);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event e{};
        e.events = EPOLLOUT;
        e.data.ptr = this;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &e);
        // A non-blocking connect may succeed at once, be under way (EINPROGRESS) or fail. Only the
        // last returns false, and by then abandon() has closed the socket and set the time of the
        // next try.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            state_ = State::sending;
        } else if (errno == EINPROGRESS) {
            state_ = State::connecting;
        } else {
            abandon(std::string("connect: ") + std::strerror(errno));
            return false;
        }
        return true;
    }

    void watch(uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.ptr = this;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd_, &e);
    }

    void send() {
        while (sent_ < out_.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole process and all its viewers.
            const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) return lost("send");
            sent_ += static_cast<size_t>(n);
        }
        state_ = State::head;
        // Output interest is dropped once the request is out: epoll is level-triggered here, so a
        // writable socket would wake the loop on every wait.
        watch(EPOLLIN);
    }

    void receive() {
        char buffer[65536];
        // Reads until the socket is drained, the reply is complete or the request has failed.
        // After lost(), abandon() or done() it must return at once, since the socket may be closed
        // or already replaced.
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) return lost(n == 0 ? "closed" : std::strerror(errno));
            if (state_ == State::head) {
                in_.append(buffer, static_cast<size_t>(n));
                const size_t end = in_.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (in_.size() > kMaxHead) return abandon("a header past " + std::to_string(kMaxHead) + " bytes");
                    continue;
                }
                if (!readHead(in_.substr(0, end))) return;
                // Whatever came after the blank line in the same read is already body. The code
                // falls through to the length checks, so a short reply, or one with a length of 0,
                // completes without another read.
                body_ = in_.substr(end + 4);
                state_ = State::body;
            } else {
                body_.append(buffer, static_cast<size_t>(n));
            }
            // Only one request is ever outstanding on a connection, so bytes beyond the announced
            // length cannot belong to a next reply.
            if (body_.size() > length_) return abandon(path_ + ": more bytes than its Content-Length");
            if (body_.size() == length_) return done();
        }
    }

    bool readHead(const std::string& head) {
        // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
        // 200. The minimum keeps the offset inside a shorter head, and text that is no number
        // gives 0, which is refused below.
        status_ = std::atoi(head.c_str() + std::min<size_t>(head.size(), 9));
        if (head.compare(0, 5, "HTTP/") != 0 || status_ == 0) {
            abandon(path_ + ": not an HTTP reply");
            return false;
        }
        // Header names have no fixed case, so the search runs on a lowered copy. The leading line
        // break in the pattern ties the match to the start of a header line; 17 is the length of
        // that pattern, and strtoull skips the blank after the colon.
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) {
            abandon(path_ + ": no Content-Length");
            return false;
        }
        length_ = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        closeAfter_ = lower.find("\r\nconnection: close") != std::string::npos;
        return true;
    }

    // A connection kept alive may be closed by the server between requests: a new one
    // takes the request again. Anything else ends this request as a failure.
    void lost(const std::string& why) {
        // Both flags must be taken before closeSocket(), which resets the state to idle. The retry
        // opens a new connection and so sets fresh_, which means a second loss is a failure and
        // the request cannot be retried forever.
        const bool between = state_ == State::head && in_.empty() && !fresh_;
        const bool inBody = state_ == State::body;
        closeSocket();
        if (between) {
            ++totals_.reconnects;
            request(path_, playlist_);
            return;
        }
        abandon(path_ + ": connection " + why + (inBody ? " before the whole body came" : ""));
    }

    void abandon(const std::string& why) {
        totals_.fail(id_, why);
        closeSocket();
        state_ = State::idle;
        // A failed segment is dropped from the queue, while a failed playlist leaves the queue
        // alone. The one-second pause keeps a refused connection from being retried on every turn
        // of the loop.
        skipSegment();
        due_ = Clock::now() + 1s;
    }

    // Nothing of a failed segment is to be had again: go on from the next.
    void skipSegment() {
        if (playlist_ || queue_.empty()) return;
        // next_ moves along with the queue; otherwise a playlist that still lists the segment
        // would queue it again.
        next_ = queue_.front().sequence + 1;
        queue_.pop_front();
    }

    void closeSocket() {
        // Closing the descriptor also takes it out of the epoll set, so no separate removal is
        // needed.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (state_ != State::idle) state_ = State::idle;
    }

    void done() {
        state_ = State::idle;
        if (closeAfter_) closeSocket();
        // A segment deleted between the playlist and its fetch shows up here, for example as 404.
        // It counts as a failure, not as a miss, and the viewer goes on from the next one.
        if (status_ != 200) {
            totals_.fail(id_, path_ + ": status " + std::to_string(status_));
            skipSegment();
            due_ = Clock::now() + 1s;
            return;
        }
        if (playlist_) return playlistCame();
        segmentCame();
    }

    void playlistCame() {
        ++totals_.playlists;
        int64_t sequence = 0;
        double target = 0;
        std::vector<Segment> listed;
        size_t from = 0;
        while (from < body_.size()) {
            size_t end = body_.find('\n', from);
            if (end == std::string::npos) end = body_.size();
            std::string line = body_.substr(from, end - from);
            from = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) sequence = std::atoll(line.c_str() + 22);
            if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) target = std::atof(line.c_str() + 22);
            if (line.empty() || line[0] == '#') continue;
            // A segment's number is the playlist's first number plus its position: with a media
            // sequence of 40, three URIs become 40, 41 and 42. The tag therefore has to be read
            // before the first URI.
            listed.push_back({sequence + static_cast<int64_t>(listed.size()), resolve(line)});
        }
        if (body_.rfind("#EXTM3U", 0) != 0 || target <= 0) {
            totals_.fail(id_, path_ + ": not a media playlist");
            due_ = Clock::now() + 1s;
            return;
        }
        // A viewer joins at the newest segment, as players join a live stream near its end.
        if (next_ < 0 && !listed.empty()) next_ = listed.back().sequence;
        // With next_ at 43 and a playlist that now starts at 46, segments 43 to 45 are gone: 3
        // misses, one failure, and the viewer goes on at 46. A viewer that has just joined cannot
        // get here, as its next_ is the last one listed.
        if (!listed.empty() && listed.front().sequence > next_ && next_ >= 0) {
            const int64_t missed = listed.front().sequence - next_;
            totals_.misses += static_cast<uint64_t>(missed);
            totals_.fail(id_, std::to_string(missed) + " segments left the playlist before they were fetched");
            next_ = listed.front().sequence;
        }
        for (const Segment& s : listed)
            if (s.sequence >= next_ && (queue_.empty() || s.sequence > queue_.back().sequence)) queue_.push_back(s);
        // Half the target duration in milliseconds: a target of 4 seconds waits 2000 ms. With
        // segments queued, the first is due at once.
        due_ = queue_.empty() ? Clock::now() + std::chrono::milliseconds(static_cast<int>(target * 500)) : Clock::now();
    }

    void segmentCame() {
        const std::string& b = body_;
        if (b.empty() || b.size() % kTsPacket != 0) {
            totals_.fail(id_, path_ + ": " + std::to_string(b.size()) + " bytes, not whole 188-byte packets");
        } else {
            // Steps from packet to packet, so 376 bytes are checked at 0 and 188. It stops at the
            // first bad one, which gives one failure per segment however many packets are wrong.
            for (size_t at = 0; at < b.size(); at += kTsPacket)
                if (static_cast<uint8_t>(b[at]) != kTsSync) {
                    totals_.fail(id_, path_ + ": no sync byte at " + std::to_string(at));
                    break;
                }
        }
        ++segments_;
        ++totals_.segments;
        totals_.bytes += b.size();
        next_ = queue_.front().sequence + 1;
        queue_.pop_front();
        due_ = Clock::now();
    }

    std::string resolve(const std::string& uri) const {
        if (uri.rfind("http://", 0) == 0) {
            const size_t path = uri.find('/', 7);
            return path == std::string::npos ? "/" : uri.substr(path);
        }
        // The first character may be read because the caller has already skipped empty lines.
        return uri[0] == '/' ? uri : base_ + uri;
    }

    const int id_;
    const Options& o_;
    const int epoll_;
    Totals& totals_;
    std::string base_;
    int fd_ = -1;
    State state_ = State::idle;
    bool playlist_ = true, fresh_ = false, closeAfter_ = false;
    std::string path_, out_, in_, body_;
    size_t sent_ = 0;
    uint64_t length_ = 0;
    int status_ = 0;
    // The lowest sequence number still wanted; -1 until the first playlist with segments has set
    // the joining point.
    int64_t next_ = -1;
    std::deque<Segment> queue_;
    Clock::time_point due_ = Clock::now();
    uint64_t segments_ = 0;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--host") o.host = value;
        else if (name == "--port") o.port = std::atoi(value.c_str());
        else if (name == "--path") o.path = value;
        else if (name == "--clients") o.clients = std::atoi(value.c_str());
        else if (name == "--seconds") o.seconds = std::atoi(value.c_str());
        else return false;
    }
    // Arguments come in pairs after the program name, so an even argc means a name without its
    // value. The port starts at 0 and atoi gives 0 for text, so a missing or unreadable port is
    // refused here too.
    return argc % 2 == 1 && o.port > 0 && o.port < 65536 && o.clients > 0 && o.seconds > 0 && !o.path.empty() &&
           o.path[0] == '/';
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: hls_load --port N [--host A] [--path /live.m3u8] [--clients 200] [--seconds 60]\n");
        return 2;
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    Totals totals;
    // Held by pointer, so that growing the vector never moves a client whose address epoll holds.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < o.clients; ++i) clients.push_back(std::make_unique<Client>(i, o, epoll, totals));

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    std::vector<epoll_event> events(1024);
    for (;;) {
        const auto now = Clock::now();
        const bool timeUp = now >= end;
        bool anyBusy = false;
        for (auto& c : clients) {
            c->tick(now, timeUp);
            anyBusy = anyBusy || c->busy();
        }
        // Once the time is up tick() starts nothing new, and the loop runs on only for requests
        // under way, ending when all are idle or the grace is over.
        if (timeUp && (!anyBusy || now >= end + kGrace)) break;
        // The 20 ms limit also paces tick(): when no socket has an event, a client's due time is
        // noticed at most about that much late.
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
        for (int i = 0; i < n; ++i) static_cast<Client*>(events[i].data.ptr)->onEvent(events[i].events);
    }
    // parse() guarantees at least one client, so this starting value is always replaced before it
    // is printed.
    uint64_t least = UINT64_MAX, most = 0;
    size_t unfinished = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        least = std::min(least, clients[i]->segments());
        most = std::max(most, clients[i]->segments());
        if (clients[i]->busy()) {
            ++unfinished;
            totals.fail(static_cast<int>(i), "a request still under way " +
                                                  std::to_string(std::chrono::seconds(kGrace).count()) +
                                                  " s after the end");
        }
    }
    // Following a live stream means new segments, not only the one joined at.
    for (size_t i = 0; i < clients.size(); ++i)
        if (clients[i]->segments() < 2) totals.fail(static_cast<int>(i), "fewer than 2 segments in the whole run");

    std::printf("hls_load: %d clients, %d s: %llu playlists, %llu segments (%llu bytes, %llu to %llu a client), "
                "%llu missed, %llu reconnects, %zu unfinished, %llu failures\n",
                o.clients, o.seconds, static_cast<unsigned long long>(totals.playlists),
                static_cast<unsigned long long>(totals.segments), static_cast<unsigned long long>(totals.bytes),
                static_cast<unsigned long long>(least), static_cast<unsigned long long>(most),
                static_cast<unsigned long long>(totals.misses), static_cast<unsigned long long>(totals.reconnects),
                unfinished, static_cast<unsigned long long>(totals.failures));
    for (const std::string& s : totals.shown) std::printf("  FAIL %s\n", s.c_str());
    return totals.failures == 0 ? 0 : 1;
}
