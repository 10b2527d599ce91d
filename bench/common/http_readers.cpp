/*
 * Runs both ends of an HTTP stream measurement, each on a thread of its own. The reader connects
 * and sends its request while it is being built, then its thread hands what arrives to the check
 * until it is stopped or the connection ends. The reference server first takes its clients one by
 * one, then writes each pack of the model to all of them in turn. Atomic flags steer both threads,
 * and stop() joins them, so results without atomics are read after it.
 */
#include "http_readers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cores.h"

namespace psbench {

namespace {

using namespace std::chrono_literals;

constexpr auto kReceiveStep = 100ms;
constexpr size_t kReceiveChunk = 1 << 18;
constexpr const char* kRequest = "GET /vistrel.mpg HTTP/1.0\r\n\r\n";
constexpr const char* kReferenceHeader = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";

}  // namespace

StreamReader::StreamReader(int port, std::shared_ptr<const PackModel> model, Options options)
    : connection_(port, options.receiveBuffer), check_(std::move(model), options.compareBytes) {
    if (connection_.connected()) connection_.sendText(kRequest);
    // Started in the body, when the connection, the check and the flags that run() uses have all
    // been built.
    thread_ = std::thread([this, cores = std::move(options.cores)] { run(cores); });
}

void StreamReader::stop() {
    stop_ = true;
    // The joinable() test lets the destructor call stop() again after an explicit call.
    if (thread_.joinable()) thread_.join();
}

void StreamReader::run(std::vector<int> cores) {
    if (!cores.empty()) benchcores::pinThread(cores);
    std::vector<uint8_t> buffer(kReceiveChunk);
    while (!stop_) {
        // While paused nothing is read, so the socket's buffer fills and TCP flow control holds
        // the server back.
        if (paused_) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        const int n = connection_.receive(reinterpret_cast<char*>(buffer.data()), buffer.size(), kReceiveStep);
        // A negative result other than kFailed only means another turn, in which stop_ and paused_
        // are looked at again.
        if (n == 0 || n == testsupport::LoopbackClient::kFailed) {
            closed_ = true;
            break;
        }
        if (n > 0) check_.feed(buffer.data(), static_cast<size_t>(n));
    }
}

// Binds to port 0, so the kernel picks a free port and getsockname() tells which. On failure port_
// stays 0 and no thread is started.
ReferenceFanOut::ReferenceFanOut(int clients, std::shared_ptr<const PackModel> model, std::vector<int> cores) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, clients) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, clients, model = std::move(model), cores = std::move(cores)] {
        benchcores::pinThread(cores);
        std::vector<int> peers;
        char request[1024];
        for (int i = 0; i < clients; ++i) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) break;
            if (recv(fd, request, sizeof request, 0) <= 0) {
                close(fd);
                continue;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error result; SIGPIPE
            // would end the whole benchmark.
            send(fd, kReferenceHeader, std::char_traits<char>::length(kReferenceHeader), MSG_NOSIGNAL);
            peers.push_back(fd);
        }
        std::vector<uint8_t> pack;
        const double cpuStart = benchcores::threadCpuSeconds();
        for (uint64_t k = 0; !stop_.load(std::memory_order_relaxed); ++k) {
            model->packAt(k, pack);
            for (int fd : peers) {
                size_t sent = 0;
                // A send may take only part of a pack, so the rest is offered again from where it
                // ended.
                while (sent < pack.size()) {
                    const ssize_t n = send(fd, pack.data() + sent, pack.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
            // Published at packs 0, 64, 128 and so on, so the figure can be up to 63 packs old.
            if ((k & 63) == 0) cpu_ = benchcores::threadCpuSeconds() - cpuStart;
        }
        for (int fd : peers) close(fd);
    });
}

void ReferenceFanOut::stop() {
    // Set before the shutdown, so that a thread released from accept finds it and writes no packs.
    stop_ = true;
    // Ends an accept still waiting for a client that never came.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Closed only after the join, since the thread uses the descriptor until then.
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
}

}  // namespace psbench
