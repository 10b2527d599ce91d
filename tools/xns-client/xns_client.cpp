// xns-client: lists the folders and files of an XNS server and saves the stream of a file,
// speaking the protocol as the Xbox media player does: HELLO, *CAT, OPEN, a READ loop and
// CLSE, each command in a send of its own and answered before the next.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs one command, ls or get, over one Connection and turns the outcome into an exit status. main
// checks the arguments before it connects, then list or get greets the server and exchanges
// commands in strict turn. After the greeting, a reply begins with a fixed-size record whose
// number tells how many data bytes follow or whether the request was granted. Errors are thrown as
// Failure, so the socket and the output file close by unwinding, and main prints the message and
// returns 1. A signal sets a flag that get tests between exchanges.
constexpr int kDefaultPort = 1400;
constexpr size_t kRecordBytes = 32;
constexpr const char kHello[] = "HELLO XSTREAM 6.0";
constexpr const char kHelloReply[] = "HELLO XBOX!";
// The largest pack the server hands out; asking for it never cuts a pack short.
constexpr unsigned kDefaultChunk = 93440;
// A reply may take the server 500 ms (READ) or over a second (OPEN with a switch).
constexpr int kReplyTimeoutSeconds = 10;
// No stream data for this long ends a get with an error.
constexpr double kStallSeconds = 10.0;
constexpr int32_t kOpenGranted = 2147483647;
// A listing is never expected to be larger than this.
constexpr long kMaxListingBytes = 64L * 1024 * 1024;

const char kUsage[] =
    "usage: xns-client HOST [PORT] ls [FOLDER] [--raw]\n"
    "       xns-client HOST [PORT] get NAME --seconds N -o FILE [--chunk BYTES]\n"
    "\n"
    "  ls    lists the root, or the folder (a name as ls shows it, e.g. 'Favourites.(1)'):\n"
    "        one line per item, \"folder\" or \"file\", a tab, and the name; --raw prints\n"
    "        the server's listing as it came\n"
    "  get   opens the file NAME (e.g. 'News.(17).mpg'), reads its stream for N seconds\n"
    "        and saves it to FILE (- for standard output)\n"
    "  PORT  defaults to 1400\n";

volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

struct Failure {
    std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// Owns the socket from a successful connect to destruction; copying is deleted because two owners
// would close the same descriptor.
class Connection {
public:
    Connection(const std::string& host, int port) : host_(host), port_(port) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
        if (rc != 0) fail("cannot resolve " + host + ": " + ::gai_strerror(rc));
        int error = 0;
        for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
            int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd < 0) {
                error = errno;
                continue;
            }
            if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
                fd_ = fd;
            } else {
                // Saved before close, which may overwrite errno.
                error = errno;
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
        if (fd_ < 0) fail("cannot connect to " + where() + ": " + std::strerror(error));
        // Commands are small and wait for an answer, so Nagle's algorithm is turned off to send
        // them without delay.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Set after connect, so these limits cover the exchanges and not the connection attempt. A
        // recv that times out fails with EAGAIN or EWOULDBLOCK, which receiveExactly reports as a
        // missing reply.
        timeval tv{kReplyTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::string where() const { return host_ + ":" + std::to_string(port_); }

    // Sends the text without a terminator or length. send may take part of it, hence the loop;
    // with MSG_NOSIGNAL a broken connection comes back as an error instead of SIGPIPE.
    void sendCommand(const std::string& command) {
        size_t done = 0;
        while (done < command.size()) {
            ssize_t n = ::send(fd_, command.data() + done, command.size() - done, MSG_NOSIGNAL);
            if (n <= 0) fail("sending to " + where() + " failed: " + std::strerror(errno));
            done += static_cast<size_t>(n);
        }
    }

    // Exactly `count` bytes, appended to `out`.
    void receiveExactly(size_t count, std::string& out, const char* what) {
        // Data goes after what out already holds, so a caller that reuses a string clears it
        // first. A count of 0, as for an empty listing, returns without touching the socket.
        size_t start = out.size();
        out.resize(start + count);
        size_t done = 0;
        while (done < count) {
            ssize_t n = ::recv(fd_, out.data() + start + done, count - done, 0);
            if (n == 0) fail(std::string("the server closed the connection while sending ") + what);
            if (n < 0) {
                if (errno == EINTR) continue;  // an interrupt ends the loop after this exchange
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    fail(std::string("no ") + what + " from " + where() + " within " +
                         std::to_string(kReplyTimeoutSeconds) + " s");
                fail(std::string("receiving ") + what + " failed: " + std::strerror(errno));
            }
            done += static_cast<size_t>(n);
        }
    }

    // The 32-byte reply record: its number, and its text with the trailing spaces cut.
    struct Record {
        long value = 0;
        std::string text;
    };
    // A record of 93440 followed by 27 spaces gives the text 93440 and that value. strtol stops at
    // the first non-digit, so words after the number stay in text for error messages; a record of
    // blanks or with no leading number is rejected.
    Record receiveRecord(const char* what) {
        std::string bytes;
        receiveExactly(kRecordBytes, bytes, what);
        size_t end = bytes.find_last_not_of(' ');
        Record r;
        r.text = end == std::string::npos ? std::string() : bytes.substr(0, end + 1);
        char* rest = nullptr;
        r.value = std::strtol(r.text.c_str(), &rest, 10);
        if (rest == r.text.c_str()) fail(std::string("not an XNS reply to ") + what + ": '" + printable(r.text) + "'");
        return r;
    }

    void hello() {
        sendCommand(kHello);
        std::string reply;
        // The greeting is not a 32-byte record, so its length comes from the expected text: sizeof
        // counts the final zero, and 12 - 1 leaves 11 bytes.
        receiveExactly(sizeof kHelloReply - 1, reply, "the greeting");
        if (reply != kHelloReply) fail(where() + " is no XNS server: it greeted with '" + printable(reply) + "'");
    }

    // Replaces bytes outside printable ASCII with ?, so control codes in a reply do not reach the
    // terminal through error messages.
    static std::string printable(const std::string& text) {
        std::string out;
        for (unsigned char c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        return out;
    }

private:
    std::string host_;
    int port_;
    int fd_ = -1;
};

struct Item {
    bool folder;
    std::string name;
};

// The items of a listing: <ITEM><ATTRIB>a</ATTRIB><PATH>name</PATH></ITEM>, 16 a folder.
std::vector<Item> parseListing(const std::string& listing) {
    std::vector<Item> items;
    size_t at = 0;
    while ((at = listing.find("<ITEM>", at)) != std::string::npos) {
        size_t attrib = listing.find("<ATTRIB>", at);
        size_t path = listing.find("<PATH>", at);
        size_t pathEnd = listing.find("</PATH>", at);
        size_t end = listing.find("</ITEM>", at);
        // Stops at the first incomplete item and keeps those before it. A closing PATH tag beyond
        // this item's closing ITEM tag belongs to a later item, so the current one has no closed
        // path.
        if (attrib == std::string::npos || path == std::string::npos || pathEnd == std::string::npos ||
            end == std::string::npos || pathEnd > end)
            break;
        // 8, 6 and 7 are the lengths of the opening ATTRIB and PATH tags and the closing ITEM tag.
        // strtol stops at the next tag, and the bit test makes 16 and 48 folders but 32 a file.
        long attribute = std::strtol(listing.c_str() + attrib + 8, nullptr, 10);
        items.push_back({(attribute & 16) != 0, listing.substr(path + 6, pathEnd - path - 6)});
        at = end + 7;
    }
    return items;
}

int list(Connection& c, const std::optional<std::string>& folder, bool raw) {
    c.hello();
    c.sendCommand(folder ? "*CAT," + *folder : std::string("*CAT"));
    Connection::Record r = c.receiveRecord("the listing's record");
    // Checked before the number becomes a size: a negative value would turn into a huge size_t,
    // and the limit caps the memory a reply can claim.
    if (r.value < 0 || r.value > kMaxListingBytes)
        fail("the server refused the listing: '" + Connection::printable(r.text) + "'");
    std::string listing;
    c.receiveExactly(static_cast<size_t>(r.value), listing, "the listing");
    if (raw) {
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        return 0;
    }
    for (const Item& item : parseListing(listing))
        std::printf("%s\t%s\n", item.folder ? "folder" : "file", item.name.c_str());
    return 0;
}

struct GetOptions {
    std::string name;
    double seconds = 0;
    std::string file;
    unsigned chunk = kDefaultChunk;
};

int get(Connection& c, const GetOptions& o) {
    FILE* out = o.file == "-" ? stdout : std::fopen(o.file.c_str(), "wb");
    if (!out) fail("cannot write " + o.file + ": " + std::strerror(errno));
    struct Closer {
        FILE* f;
        ~Closer() {
            if (f != stdout) std::fclose(f);
        }
    } closer{out};

    c.hello();
    c.sendCommand("OPEN," + o.name);
    Connection::Record opened = c.receiveRecord("the answer to OPEN");
    if (opened.value != kOpenGranted)
        fail("the server refused to open " + o.name + ": '" + Connection::printable(opened.text) + "'");

    bool progress = o.file != "-" && ::isatty(STDERR_FILENO);
    auto start = Clock::now();
    auto lastData = start;
    auto lastShown = start;
    unsigned long long saved = 0;
    std::string data;
    // The flag is tested between exchanges, so an interrupt still lets the pending reply arrive
    // and CLSE go out in order.
    while (!interrupted) {
        auto now = Clock::now();
        double elapsed = std::chrono::duration<double>(now - start).count();
        if (elapsed >= o.seconds) break;
        // The offset is what has been saved, not what was asked for: after READ,0,93440 brings
        // 50000 bytes, the next command is READ,50000,93440.
        c.sendCommand("READ," + std::to_string(saved) + "," + std::to_string(o.chunk));
        Connection::Record r = c.receiveRecord("the answer to READ");
        if (r.value < 0) fail("reading " + o.name + " failed: '" + Connection::printable(r.text) + "'");
        if (r.value > static_cast<long>(o.chunk)) fail("the server sent more than was asked for");
        // Zero bytes means nothing new yet, not the end. The loop asks again until more than 10 s
        // have passed since the last data; with --seconds 5 a silent stream ends earlier and
        // normally, with 0 bytes saved.
        if (r.value == 0) {
            if (std::chrono::duration<double>(Clock::now() - lastData).count() > kStallSeconds)
                fail("no stream data for " + std::to_string(static_cast<int>(kStallSeconds)) + " s");
            continue;
        }
        data.clear();
        c.receiveExactly(static_cast<size_t>(r.value), data, "stream data");
        if (std::fwrite(data.data(), 1, data.size(), out) != data.size())
            fail("writing " + o.file + " failed: " + std::strerror(errno));
        saved += data.size();
        lastData = Clock::now();
        if (progress && lastData - lastShown >= std::chrono::seconds(1)) {
            std::fprintf(stderr, "\r%5.1f s  %10llu bytes", elapsed, saved);
            lastShown = lastData;
        }
    }
    if (progress) std::fputc('\n', stderr);
    c.sendCommand("CLSE");
    Connection::Record closed = c.receiveRecord("the answer to CLSE");
    if (closed.value != 0) fail("closing " + o.name + " failed: '" + Connection::printable(closed.text) + "'");
    // stdio buffers output, so a full disk may show up as late as this flush; Closer ignores the
    // result of fclose.
    if (std::fflush(out) != 0) fail("writing " + o.file + " failed: " + std::strerror(errno));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "saved %llu bytes of %s in %.1f s to %s\n", saved, o.name.c_str(), elapsed, o.file.c_str());
    // 130 is the shell's usual status for a run ended by Ctrl-C (128 + 2); SIGTERM gives the same
    // here. What was saved stays in the file.
    return interrupted ? 130 : 0;
}

// Decides whether the second argument is a port. Five digits fit an int, so atoi cannot overflow:
// 99999 passes here and fails the range check, while 123456 is taken for a command and refused as
// unknown.
bool allDigits(const std::string& s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
}

// exit does not unwind the stack, so call this while no Connection is open, as main does.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "xns-client: %s\n%s", message.c_str(), kUsage);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string host = args[0];
    size_t next = 1;
    int port = kDefaultPort;
    if (next < args.size() && allDigits(args[next])) {
        port = std::atoi(args[next].c_str());
        if (port < 1 || port > 65535) usageError("port " + args[next] + " is out of range");
        ++next;
    }
    if (next >= args.size()) usageError("no command given");
    std::string command = args[next++];

    // Lets a write to a closed pipe, as with -o - into a program that has ended, fail as an error
    // that get reports instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // sa_flags stays 0, without SA_RESTART, so a signal makes a waiting recv return EINTR, and
    // receiveExactly resumes it.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        if (command == "ls") {
            std::optional<std::string> folder;
            bool raw = false;
            for (; next < args.size(); ++next) {
                if (args[next] == "--raw")
                    raw = true;
                else if (!folder)
                    folder = args[next];
                else
                    usageError("ls takes one folder");
            }
            Connection c(host, port);
            return list(c, folder, raw);
        }
        if (command == "get") {
            GetOptions o;
            bool haveSeconds = false;
            for (; next < args.size(); ++next) {
                const std::string& a = args[next];
                bool hasValue = next + 1 < args.size();
                if (a == "--seconds" && hasValue) {
                    char* end = nullptr;
                    o.seconds = std::strtod(args[++next].c_str(), &end);
                    // Written as !(x > 0) so that NaN is refused as well; an empty value parses as
                    // 0 and fails too.
                    if (*end != 0 || !(o.seconds > 0)) usageError("--seconds needs a positive number");
                    haveSeconds = true;
                } else if (a == "-o" && hasValue) {
                    o.file = args[++next];
                } else if (a == "--chunk" && hasValue) {
                    char* end = nullptr;
                    unsigned long v = std::strtoul(args[++next].c_str(), &end, 10);
                    // strtoul turns -1 into a huge number, which the upper bound refuses, and
                    // empty text into 0. What passes fits an unsigned.
                    if (*end != 0 || v == 0 || v > kDefaultChunk)
                        usageError("--chunk needs a number from 1 to " + std::to_string(kDefaultChunk));
                    o.chunk = static_cast<unsigned>(v);
                } else if (a.rfind("-", 0) == 0 && a != "-") {
                    usageError("unknown or incomplete option " + a);
                } else if (o.name.empty()) {
                    o.name = a;
                } else {
                    usageError("get takes one name");
                }
            }
            if (o.name.empty()) usageError("get needs the NAME of a file");
            if (!haveSeconds) usageError("get needs --seconds N");
            if (o.file.empty()) usageError("get needs -o FILE");
            Connection c(host, port);
            return get(c, o);
        }
        usageError("unknown command '" + command + "'");
    } catch (const Failure& f) {
        std::fprintf(stderr, "xns-client: %s\n", f.message.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "xns-client: %s\n", e.what());
        return 1;
    }
}
