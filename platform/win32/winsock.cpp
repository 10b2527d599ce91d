// The Windows-facing side of the socket layer. It sees no POSIX socket header:
// every system call goes through posix_net.
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win32/handle.h"
#include "win32/posix_net.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/winsock.h"

namespace {

// Largest UDP payload over IPv4, as Windows Sockets reports it.
constexpr int kMaxUdpMessage = 65507;
// Addresses gethostbyname gives at most.
constexpr size_t kMaxHostAddresses = 35;
constexpr size_t kMaxHostNameLength = 255;
constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr int kDottedTextSize = 16;

// Most buffers one WSARecv takes.
constexpr DWORD kMaxReceiveBuffers = 64;

class AsyncReceiver;

// What this layer knows of one socket number, in one word so that the data
// calls read it without a lock: the serial of the socket opened on it (0: not
// one of ours) and its flags. Changed only under Sockets::mutex.
using SocketEntry = uint64_t;
constexpr SocketEntry kRetired = 1;  // reset by WSACleanup; the number waits for closesocket
constexpr SocketEntry kShutReceive = 2;
constexpr SocketEntry kShutSend = 4;
constexpr SocketEntry kReuseAddress = 8;  // SO_REUSEADDR asked for (not SO_EXCLUSIVEADDRUSE)
// The low eight bits of an entry belong to the flags and the rest to the serial. The third socket
// opened has serial 3 and entry 3 << 8 = 768; once its receiving side is shut the entry is 768 | 2
// = 770. Serials start at 1, so the entry of an open socket cannot be 0.
constexpr unsigned kSerialShift = 8;

uint64_t serialOf(SocketEntry entry) { return entry >> kSerialShift; }

// The entries, indexed by socket number in pages made on first use and never
// freed, so that a reader needs no lock to reach one.
constexpr unsigned kPageBits = 10;
// Being a power of two lets a shift give the page and a mask give the place in it: socket number
// 2500 lies on page 2 (2500 >> 10) at index 452 (2500 & 1023).
constexpr size_t kPageSize = size_t{1} << kPageBits;
constexpr size_t kPages = 1024;  // socket numbers below 2^20

// The state every call shares. The atomics may be read without the mutex; nextSerial and both maps
// may be touched only with it held.
struct Sockets {
    // Taken before a receiver's own locks: WSACleanup holds it while AsyncReceiver::cancel waits
    // for receiving_. Code that holds receiving_ must therefore not ask for this mutex, or the two
    // would wait for each other.
    std::mutex mutex;  // serialises the changes: start, cleanup, open, shutdown, close
    std::atomic<int> starts{0};
    // 0 is left out because it stands for a socket this layer did not open. Each registration
    // takes a new value, which is how two sockets that had the same number one after the other are
    // told apart.
    uint64_t nextSerial = 1;
    std::atomic<std::atomic<SocketEntry>*> pages[kPages] = {};
    std::unordered_map<int, std::shared_ptr<AsyncReceiver>> async;  // overlapped receives, once the first is posted
    // SO_RCVTIMEO and SO_SNDTIMEO as set, which the kernel would round: by socket number,
    // for the socket of that serial.
    struct Timeouts {
        // The default 0 matches no registered socket, so a record just made by the map counts as
        // stale and is filled in by setsockopt before its first use.
        uint64_t serial = 0;
        uint32_t receive = 0, send = 0;
    };
    std::unordered_map<int, Timeouts> timeouts;
};

// The receiver threads are detached and may still look at this state while the process ends, so it
// must not be destroyed with the other statics.
Sockets& sockets() {
    static auto* state = new Sockets;  // leaked on purpose, as the handle table
    return *state;
}

// Runs without the lock, so a data call costs two atomic loads. The answer is 0 for a negative
// number, for one past the table and for one whose page was never made. The acquire loads pair
// with the release stores of the writers, so a page seen here has its zeroed entries too.
SocketEntry entryOf(int fd) {
    const size_t page = static_cast<size_t>(fd) >> kPageBits;
    if (fd < 0 || page >= kPages) return 0;
    std::atomic<SocketEntry>* entries = sockets().pages[page].load(std::memory_order_acquire);
    return entries != nullptr ? entries[fd & (kPageSize - 1)].load(std::memory_order_acquire) : 0;
}

// Sockets::mutex held; makes the page when needed (throws when it cannot).
std::atomic<SocketEntry>& entrySlot(int fd) {
    const size_t page = static_cast<size_t>(fd) >> kPageBits;
    // A number the table cannot hold is treated like a lack of memory: socket and accept catch the
    // exception, close the descriptor again and report WSAENOBUFS.
    if (fd < 0 || page >= kPages) throw std::bad_alloc();
    std::atomic<SocketEntry>* entries = sockets().pages[page].load(std::memory_order_relaxed);
    if (entries == nullptr) {
        // The trailing parentheses zero the page. That has to be done before the pointer is stored
        // below, since readers without the lock may use the page from that moment.
        entries = new std::atomic<SocketEntry>[kPageSize]();
        sockets().pages[page].store(entries, std::memory_order_release);
    }
    return entries[fd & (kPageSize - 1)];
}

// Sockets::mutex held.
void setFlags(int fd, SocketEntry flags) {
    std::atomic<SocketEntry>& slot = entrySlot(fd);
    // A separate load and store, not one atomic step. It loses no change only because every writer
    // holds the mutex; the release is for the readers, which do not.
    slot.store(slot.load(std::memory_order_relaxed) | flags, std::memory_order_release);
}

// Needs Sockets::mutex for the same reason as setFlags. The mask leaves the serial alone: with
// entry 776 (serial 3, kReuseAddress), clearing 8 gives 768.
void clearFlags(int fd, SocketEntry flags) {
    std::atomic<SocketEntry>& slot = entrySlot(fd);
    slot.store(slot.load(std::memory_order_relaxed) & ~flags, std::memory_order_release);
}

void fail(int error) { SetLastError(static_cast<DWORD>(error)); }

// Turns an errno value into the Windows Sockets error. 0 stays 0, which SO_ERROR needs when no
// error is waiting, and a value without a case becomes WSAEINVAL. EWOULDBLOCK has no case of its
// own because on Linux it equals EAGAIN, and two equal labels do not compile.
int wsaErrorOf(int error) {
    switch (error) {
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // Right for a non-blocking socket. A blocking one gives the same errno when its timeout runs
    // out, and dataError sorts that out before it comes here.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    // A non-blocking connect that has begun gives EINPROGRESS on POSIX; Windows programs expect
    // WSAEWOULDBLOCK for it.
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

bool started() { return sockets().starts.load(std::memory_order_acquire) > 0; }

// The check for calls that take no socket number, such as socket and select. Those that take one
// get the same check from beginCall.
bool requireStarted() {
    if (started()) return true;
    fail(WSANOTINITIALISED);
    return false;
}

// One call on one socket: which record it started under, so that a reset or a
// close during the call can be told from an ordinary failure.
struct Call {
    int fd = -1;
    // Compared with the table again by interrupted. With 0 there is no record to compare, so such
    // a call is never taken as interrupted.
    uint64_t serial = 0;  // 0: a socket from elsewhere
    // The shutdown flags as they were when the call began; interrupted reads them again after a
    // failure, so that dataError judges by the present state.
    bool shutReceive = false;
    bool shutSend = false;
};

// The first step of nearly every call on a socket. It checks startup, then the number, then the
// record, and on failure has already set the error. A number without a record passes with serial 0
// and is left for the kernel to judge. No lock is held afterwards, so another thread may close the
// socket at once; the serial kept here is what reveals it.
bool beginCall(SOCKET s, Call* call) {
    if (!started()) {
        fail(WSANOTINITIALISED);
        return false;
    }
    // POSIX descriptors are ints. A larger value has to be refused before the cast, which could
    // otherwise turn it into the number of some other socket.
    if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) {
        fail(WSAENOTSOCK);
        return false;
    }
    call->fd = static_cast<int>(s);
    const SocketEntry entry = entryOf(call->fd);
    if (entry != 0) {
        if (entry & kRetired) {
            fail(WSAENOTSOCK);
            return false;
        }
        call->serial = serialOf(entry);
        call->shutReceive = (entry & kShutReceive) != 0;
        call->shutSend = (entry & kShutSend) != 0;
    }
    return true;
}

// Whether the socket was closed or reset while the call ran; refreshes the shutdown flags.
bool interrupted(Call* call) {
    // Say the call began on number 7 with serial 3. If the socket was closed, the entry is 0 and
    // its serial 0; if the number was reused, the serial is perhaps 4. Neither is 3, so both count
    // as interrupted. After WSACleanup the serial still matches and kRetired gives it away.
    if (call->serial == 0) return false;
    const SocketEntry entry = entryOf(call->fd);
    if (serialOf(entry) != call->serial || (entry & kRetired)) return true;
    call->shutReceive = (entry & kShutReceive) != 0;
    call->shutSend = (entry & kShutSend) != 0;
    return false;
}

// The error of a failed data call, errno already saved in error.
int dataError(Call* call, int error, bool sending) {
    // Must come first: closing shuts the socket down to wake its callers, so the errno they see
    // describes that shutdown and not a fault of the connection. It also refreshes shutSend for
    // the EPIPE case below.
    if (interrupted(call)) return WSAEINTR;
    // EAGAIN has two meanings. On a non-blocking socket nothing could be done at once; on a
    // blocking one the time limit passed.
    if (error == EAGAIN || error == EWOULDBLOCK)
        return posix_net::isNonBlocking(call->fd) ? WSAEWOULDBLOCK : WSAETIMEDOUT;  // SO_RCVTIMEO / SO_SNDTIMEO ran out
    // EPIPE does not say which side ended the connection. If this program shut its sending side
    // the error is WSAESHUTDOWN; otherwise the peer has gone.
    if (sending && error == EPIPE) return call->shutSend ? WSAESHUTDOWN : WSAECONNRESET;
    if (sending && error == EDESTADDRREQ) return WSAENOTCONN;  // a send to the default peer, and there is none
    return wsaErrorOf(error);
}

// Gives the number a new serial, and because the whole word is replaced, no flag of an earlier
// socket on that number survives. Serial 5 is stored as 5 << 8 = 1280. It may throw when the
// entry's page cannot be had, and the caller still owns the descriptor then.
SOCKET registerSocket(int fd) {
    std::lock_guard<std::mutex> lock(sockets().mutex);
    std::atomic<SocketEntry>& slot = entrySlot(fd);
    slot.store(sockets().nextSerial++ << kSerialShift, std::memory_order_release);
    return static_cast<SOCKET>(fd);
}

// One overlapped receive, from its post to its completion. The socket's
// receiver keeps the records and hands them out again, so a steady stream of
// receives allocates nothing.
struct PendingReceive {
    // One link serves both lists, so a record can be in the queue or in the free list but not in
    // both.
    PendingReceive* next = nullptr;  // in the receiver's queue or free list
    // Copies of the caller's WSABUF entries, so that array may go once the call returns. The
    // buffers themselves must stay until the receive completes.
    posix_net::Piece pieces[kMaxReceiveBuffers];
    size_t pieceCount = 0;
    sockaddr* from = nullptr;
    int* fromLength = nullptr;
    unsigned flags = 0;
    LPWSAOVERLAPPED overlapped = nullptr;
    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    // Carries one reference, which is released exactly once: at completion, or by receiveBuffers
    // when the post is refused. Null for a receive without a routine.
    win32::KernelObject* thread = nullptr;  // the poster, on which the routine runs
    // The result, kept in the record because the routine runs later on another thread and
    // runCompletion passes it on from here.
    DWORD error = 0;
    DWORD bytes = 0;
    // The receiver owns its records and a posted record owns the receiver, which is a cycle. Every
    // way back to the free list clears this field first, or an idle receiver could not be
    // destroyed.
    std::shared_ptr<AsyncReceiver> owner;  // keeps the records alive until the routine has run
};

void CALLBACK runCompletion(ULONG_PTR data);
void CALLBACK discardCompletion(ULONG_PTR data);

// Serves a socket's overlapped receives in the order they were posted, on a
// thread of its own; closing the socket cancels them all.
class AsyncReceiver : public std::enable_shared_from_this<AsyncReceiver> {
public:
    // Takes over the wake descriptor but not the socket: the destructor closes wakeFd, while fd
    // stays with closesocket.
    AsyncReceiver(int fd, uint64_t serial, int wakeFd) : fd_(fd), serial_(serial), wakeFd_(wakeFd) {}
    ~AsyncReceiver() { posix_net::closeWakeDescriptor(wakeFd_); }

    // Works only on an object that a shared_ptr already owns, as shared_from_this needs one. The
    // thread holds its own reference, so the receiver outlives its place in the table until run
    // has ended; nobody joins the thread.
    void start() {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
    // A free record, or a new one while more receives are outstanding than ever
    // before (throws when it cannot make one).
    PendingReceive* acquire() {
        {
            // The lock covers only the look at the free list and is dropped before memory is asked
            // for, so that a slow allocation holds up neither posts nor completions.
            std::lock_guard<std::mutex> lock(mutex_);
            if (free_ != nullptr) {
                PendingReceive* record = free_;
                free_ = record->next;
                record->next = nullptr;
                return record;
            }
        }
        auto record = std::make_unique<PendingReceive>();
        std::lock_guard<std::mutex> lock(mutex_);
        // Each record sits behind its own pointer, so the addresses held by the queue and by
        // queued routines stay valid when the vector grows.
        records_.push_back(std::move(record));
        return records_.back().get();
    }
    // Takes a record back; the caller keeps the record's owner reference alive
    // until this returns.
    void recycle(PendingReceive* record) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        // Last in, first out: a program that keeps one receive outstanding gets the same record
        // each time.
        record->next = free_;
        free_ = record;
    }
    // Tells who has the record after post. With pending and completed the receiver has it, and the
    // poster must not touch it again. With refused the poster still has it, and must release the
    // thread and give the record back.
    enum class Posted { pending, completed, refused };
    // A receive with none posted before it takes a datagram that is already waiting at
    // once, as Windows does, so that a reader that keeps up needs no other thread; its
    // routine is queued or its event set all the same. A cut datagram or an error is
    // reported later, as a pending receive's. *bytes: what a completed one received.
    Posted post(PendingReceive* record, DWORD* bytes) noexcept {
        // Only this lock's holder takes from the queue or adds to it.
        std::lock_guard<std::mutex> receiving(receiving_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked at with receiving_ held. cancel sets the flag and then waits for receiving_,
            // so a post that saw false here ends its receive before cancel returns, and the number
            // can be closed after that.
            if (cancelled_) return Posted::refused;
            // Earlier receives have a claim on the waiting datagrams. Taking one here would let
            // this receive overtake them.
            if (head_ != nullptr) {
                enqueue(record);
                return Posted::pending;
            }
        }
        posix_net::Datagram datagram{record->pieces, record->pieceCount, 0, false, {}};
        const long n = posix_net::receiveBatch(fd_, &datagram, 1, record->flags);
        // Saved at once, since locking and the calls that follow may change errno.
        const int error = errno;
        // Nothing was waiting. The record goes into the queue, which wakes the receiver's thread
        // to wait for data in its place.
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            std::lock_guard<std::mutex> lock(mutex_);
            enqueue(record);
            return Posted::pending;
        }
        DWORD result = 0;
        if (n < 0) {
            result = static_cast<DWORD>(wsaErrorOf(error));
        } else {
            // A cut datagram is an error that still reports its byte count and its sender.
            result = datagram.truncated ? WSAEMSGSIZE : 0;
            writePeer(*record, datagram.from);
        }
        *bytes = n < 0 ? 0 : static_cast<DWORD>(datagram.bytes);
        // Last use of the record: the routine may already be running on it, or another post may
        // have been given it. The return value is therefore worked out from locals.
        complete(record, result, *bytes);
        return result == 0 ? Posted::completed : Posted::pending;
    }
    // Once this returns no receive runs on the number any more, so that the
    // caller may close it.
    void cancel() {
        {
            // The order matters. The flag stops new receives, taking receiving_ once waits for the
            // one that may be running, and then the thread is woken to find the flag set. Calling
            // it again does no harm, which is needed because WSACleanup, closesocket and run may
            // each call it for one receiver.
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        { std::lock_guard<std::mutex> receiving(receiving_); }
        // The thread may be in either of two waits, on the condition variable for a post or on the
        // descriptors for data, so both are woken.
        wake_.notify_all();
        posix_net::wakeUp(wakeFd_);
    }

private:
    // mutex_ held.
    void enqueue(PendingReceive* record) noexcept {
        // head_ and tail_ are null together: an empty queue takes the record as both, otherwise it
        // is linked behind the tail. The first record posted stays the first served.
        record->next = nullptr;
        if (tail_ != nullptr)
            tail_->next = record;
        else
            head_ = record;
        tail_ = record;
        wake_.notify_one();
    }

    // Datagrams taken per turn, between two looks at the registry.
    static constexpr size_t kBatch = posix_net::kMaxBatchDatagrams;

    // Sleeps until a receive is posted, checks that the socket is still its own, takes the waiting
    // datagrams in batches and delivers the results. It waits on the descriptor only when receives
    // are left and the socket has run dry. After cancellation it completes what is queued as
    // aborted and ends, giving up the thread's reference.
    void run() noexcept {
        PendingReceive* done[kBatch];
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The condition is tested under mutex_ before sleeping, so a post or a cancel that
                // came between two turns is not missed and a false wakeup changes nothing.
                wake_.wait(lock, [this] { return cancelled_ || head_ != nullptr; });
                if (cancelled_) break;
            }
            size_t count = 0;
            bool drained = false;
            bool gone;
            {
                // This lock is released before receiving_ is taken. Holding both here would
                // deadlock with WSACleanup, which holds this one while cancel waits for
                // receiving_.
                std::lock_guard<std::mutex> registry(sockets().mutex);
                const SocketEntry entry = entryOf(fd_);
                gone = serialOf(entry) != serial_ || (entry & kRetired);
            }
            if (!gone) {
                // Closing cancels first and so waits for this; the registry lock
                // stays free for the posts meanwhile.
                std::lock_guard<std::mutex> receiving(receiving_);
                // Goes round again because one call may take fewer records than are posted, for
                // example when their flags differ. It ends when the batch is full, when the socket
                // has no more, or when no record could be taken.
                while (count < kBatch && !drained) {
                    const size_t taken = receiveWaiting(done + count, kBatch - count, &drained);
                    if (taken == 0) break;
                    count += taken;
                }
                // Still under receiving_, so that a receive completed at its post queues behind these.
                completeAll(done, count);
            }
            // Reached with receiving_ free again, which it must be: cancel locks that mutex itself
            // and it is not recursive.
            if (gone) cancel();
            // Waits without any lock, so posts and cancel go on meanwhile. drained implies that a
            // posted receive is still in the queue; with none left the loop sleeps on the
            // condition variable instead.
            if (drained) posix_net::waitReadable(fd_, wakeFd_);  // readable, woken to stop, or look again
        }
        PendingReceive* left;
        {
            // The list is unhooked under the lock and completed after it, because complete may
            // recycle a record, and recycle takes mutex_ as well.
            std::lock_guard<std::mutex> lock(mutex_);
            left = head_;
            head_ = tail_ = nullptr;
        }
        while (left != nullptr) {
            // Read before complete, which may put the record into the free list and overwrite its
            // link.
            PendingReceive* next = left->next;
            left->next = nullptr;
            complete(left, WSA_OPERATION_ABORTED, 0);
            left = next;
        }
    }

    // receiving_ held. Fills the first posted receives with the datagrams already
    // waiting, in one call, and takes them off the queue: how many it took, at most
    // room. *drained when the socket had no more to give.
    size_t receiveWaiting(PendingReceive** out, size_t room, bool* drained) noexcept {
        posix_net::Datagram datagrams[kBatch];
        size_t taken = 0;
        unsigned flags = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            size_t pieces = 0;
            // One call takes one set of flags, and a peek leaves the datagram for the next.
            for (PendingReceive* record = cancelled_ ? nullptr : head_; record != nullptr && taken < room;
                 record = record->next) {
                // The first record decides the flags of the call. A later one joins only if its
                // flags are the same, and a peek goes alone, since the next record would have to
                // see the same datagram.
                if (taken == 0)
                    flags = record->flags;
                else if (record->flags != flags || (flags & posix_net::kPeek))
                    break;
                // The pieces of all records in one call share a limit. Those that no longer fit
                // stay queued for the next call.
                if (pieces + record->pieceCount > posix_net::kMaxBatchPieces) break;
                pieces += record->pieceCount;
                datagrams[taken] = posix_net::Datagram{record->pieces, record->pieceCount, 0, false, {}};
                // The records are only noted here and stay linked in the queue, so when the call
                // finds nothing there is nothing to put back.
                out[taken++] = record;
            }
        }
        if (taken == 0) return 0;
        const long n = posix_net::receiveBatch(fd_, datagrams, taken, flags);
        const int error = errno;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
            *drained = true;
            return 0;
        }
        // An error belongs to one receive. With five records offered and n = -1, only the first is
        // finished and carries the error; the other four stay posted.
        const size_t finished = n < 0 ? 1 : static_cast<size_t>(n);
        // Getting fewer than were asked for means that the socket is empty. With five offered and
        // three datagrams waiting, three finish, the fourth becomes the head and drained is set.
        if (n >= 0 && finished < taken) *drained = true;
        {
            // Posts only ever add at the tail, so the records taken are still the first.
            std::lock_guard<std::mutex> lock(mutex_);
            // The link is read before the loop below clears it. mutex_ was free during the call
            // and posts may have added records, so the last finished record's own link is followed
            // and tail_ changes only if nothing is left.
            head_ = out[finished - 1]->next;
            if (head_ == nullptr) tail_ = nullptr;
        }
        // Needs no mutex_: the records are off the queue and nobody else can reach them until they
        // are completed.
        for (size_t i = 0; i < finished; ++i) {
            PendingReceive& record = *out[i];
            record.next = nullptr;
            if (n < 0) {
                record.error = static_cast<DWORD>(wsaErrorOf(error));
                record.bytes = 0;
            } else {
                record.error = datagrams[i].truncated ? WSAEMSGSIZE : 0;
                record.bytes = static_cast<DWORD>(datagrams[i].bytes);
                writePeer(record, datagrams[i].from);
            }
        }
        return finished;
    }

    // The routines of one poster go to it together, so that it wakes once for them.
    void completeAll(PendingReceive** done, size_t count) noexcept {
        // Only neighbours are grouped, so the order of arrival is kept. For two receives of thread
        // A, one of thread B and one with an event, the first turn queues the two together (end =
        // 2), and the other two go through complete one by one.
        size_t i = 0;
        while (i < count) {
            size_t end = i + 1;
            if (done[i]->routine != nullptr) {
                while (end < count && done[end]->routine != nullptr && done[end]->thread == done[i]->thread) ++end;
            }
            if (end - i == 1)
                complete(done[i], done[i]->error, done[i]->bytes);
            else
                queueRoutines(done + i, end - i);
            i = end;
        }
    }

    // As complete, for records whose routines run on one thread.
    void queueRoutines(PendingReceive** records, size_t count) noexcept {
        // Kept in a local: once the routines are queued the records may be running on the poster's
        // thread and be used again.
        win32::KernelObject* thread = records[0]->thread;
        // Large enough because run collects at most kBatch records before it completes them.
        ULONG_PTR data[kBatch];
        for (size_t i = 0; i < count; ++i) {
            records[i]->thread = nullptr;
            // Each result is published before its routine is queued, so the routine finds its
            // OVERLAPPED already finished.
            publish(records[i]->overlapped, records[i]->error, records[i]->bytes);
            data[i] = reinterpret_cast<ULONG_PTR>(records[i]);
        }
        // If the thread can take no more routines, the results stand as published, no routine runs
        // for them and the records go back here.
        if (!win32::queueApcs(thread, runCompletion, data, count, discardCompletion)) {
            for (size_t i = 0; i < count; ++i) {  // the poster has ended
                // Moved to a local so that a free record holds no reference and the receiver
                // surely lives until recycle returns.
                std::shared_ptr<AsyncReceiver> owner = std::move(records[i]->owner);
                recycle(records[i]);
            }
        }
        // Every record brought a reference of its own to the same thread object, so there is one
        // release for each.
        for (size_t i = 0; i < count; ++i) thread->release();
    }

    static void writePeer(PendingReceive& record, const posix_net::Endpoint& peer) {
        // Runs when the datagram arrives, which may be long after the post, so from and fromLength
        // must stay valid until completion. Without room the address is left out and the receive
        // still succeeds.
        if (record.from == nullptr || record.fromLength == nullptr ||
            *record.fromLength < static_cast<int>(sizeof(sockaddr_in)))
            return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = peer.port;
        address.sin_addr.S_un.S_addr = peer.address;
        std::memcpy(record.from, &address, sizeof address);
        *record.fromLength = static_cast<int>(sizeof address);
    }

    // Nothing touches the record once the poster may see the result: the
    // routine may post the same OVERLAPPED again straight away.
    void complete(PendingReceive* record, DWORD error, DWORD bytes) noexcept {
        // Delivers one result by event or by routine. What is needed later is copied out first,
        // because the record changes hands on both ways.
        LPWSAOVERLAPPED overlapped = record->overlapped;
        win32::KernelObject* thread = record->thread;
        record->thread = nullptr;
        record->error = error;
        record->bytes = bytes;
        // Declared outside the branches so that the receiver outlives the return of its record,
        // even if this was the last reference.
        std::shared_ptr<AsyncReceiver> owner;
        if (record->routine == nullptr) {
            // Read before publishing. From then on the poster may reuse or free the OVERLAPPED,
            // and its hEvent could no longer be trusted to be the one meant.
            const HANDLE event = overlapped->hEvent;
            owner = std::move(record->owner);
            // Back in the free list before the result shows, so that a poster who reacts at once
            // finds this record free and no new one has to be made.
            recycle(record);
            publish(overlapped, error, bytes);
            // Set after the result is stored, so that a thread woken by the event does not still
            // read WSA_IO_PENDING.
            if (event != nullptr) SetEvent(event);
        } else {
            // Here the record is kept: it travels to the poster's thread as the routine's
            // argument, and runCompletion gives it back.
            publish(overlapped, error, bytes);
            if (!win32::queueApc(thread, runCompletion, reinterpret_cast<ULONG_PTR>(record), discardCompletion)) {
                owner = std::move(record->owner);  // the poster has ended
                recycle(record);
            }
        }
        if (thread != nullptr) thread->release();
    }

    static void publish(LPWSAOVERLAPPED overlapped, DWORD error, DWORD bytes) noexcept {
        // The byte count is written first and the status with release order. A reader that loads
        // Internal with acquire order and finds it no longer pending sees the matching count.
        __atomic_store_n(&overlapped->InternalHigh, static_cast<ULONG_PTR>(bytes), __ATOMIC_RELAXED);
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(error), __ATOMIC_RELEASE);
    }

    const int fd_;
    // Lets run notice that the number now belongs to another socket.
    const uint64_t serial_;
    const int wakeFd_;
    // Guards the queue, the free list, records_ and cancelled_, and is held briefly. Where both
    // are needed, receiving_ is taken first.
    std::mutex mutex_;
    std::mutex receiving_;  // held while a receive runs on the number
    std::condition_variable wake_;
    PendingReceive* head_ = nullptr;  // posted, in order
    PendingReceive* tail_ = nullptr;
    PendingReceive* free_ = nullptr;
    std::vector<std::unique_ptr<PendingReceive>> records_;  // every record made
    // Not set back once true. A later socket on the same number gets a receiver of its own, as
    // closesocket takes this one out of the table.
    bool cancelled_ = false;
};

// The record goes back before the routine runs, so that the routine can post
// the next receive into it.
void CALLBACK runCompletion(ULONG_PTR data) {
    // Runs on the thread that posted the receive. Everything the routine needs is copied out,
    // because the record may be filled with a new receive while the routine is still running.
    auto* record = reinterpret_cast<PendingReceive*>(data);
    const LPWSAOVERLAPPED_COMPLETION_ROUTINE routine = record->routine;
    const DWORD error = record->error;
    const DWORD bytes = record->bytes;
    const LPWSAOVERLAPPED overlapped = record->overlapped;
    // Keeps the receiver alive through the recycling and the routine, which may itself close the
    // socket.
    std::shared_ptr<AsyncReceiver> owner = std::move(record->owner);
    owner->recycle(record);
    routine(error, bytes, overlapped, 0);
}

// Called in place of runCompletion when a queued routine is dropped. The result was already
// published, so all that remains is to return the record.
void CALLBACK discardCompletion(ULONG_PTR data) {
    auto* record = reinterpret_cast<PendingReceive*>(data);
    std::shared_ptr<AsyncReceiver> owner = std::move(record->owner);
    owner->recycle(record);
}

// Reads an IPv4 address given by the caller and sets the error itself when it cannot. A length
// above sizeof(sockaddr_in) is accepted. Address and port stay in network byte order.
bool readEndpoint(const sockaddr* name, int length, posix_net::Endpoint* endpoint) {
    if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        fail(WSAEFAULT);
        return false;
    }
    sockaddr_in address;
    // Copied and not read through the pointer, since the caller's buffer need not be aligned for
    // sockaddr_in.
    std::memcpy(&address, name, sizeof address);
    if (address.sin_family != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return false;
    }
    endpoint->address = address.sin_addr.S_un.S_addr;
    endpoint->port = address.sin_port;
    return true;
}

// A null name means that the caller does not want the address, and then the length is not looked
// at. Called before the system call, so that no connection or datagram is taken and then lost for
// want of room.
bool roomForEndpoint(const sockaddr* name, const int* length) {
    if (name == nullptr) return true;
    if (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
        fail(WSAEFAULT);
        return false;
    }
    return true;
}

// Does not check the size: the callers have done so before the system call. Does nothing when
// either pointer is null.
void writeEndpoint(const posix_net::Endpoint& endpoint, sockaddr* name, int* length) {
    if (name == nullptr || length == nullptr) return;
    sockaddr_in address{};
    address.sin_family = endpoint.ipv4 ? AF_INET : AF_INET6;
    address.sin_port = endpoint.port;
    address.sin_addr.S_un.S_addr = endpoint.address;
    std::memcpy(name, &address, sizeof address);
    *length = static_cast<int>(sizeof address);
}

// Translates bit by bit; a flag without a line here is dropped without an error.
unsigned dataFlags(int flags) {
    unsigned result = 0;
    if (flags & MSG_PEEK) result |= posix_net::kPeek;
    if (flags & MSG_OOB) result |= posix_net::kOutOfBand;
    if (flags & MSG_WAITALL) result |= posix_net::kWaitAll;
    if (flags & MSG_DONTROUTE) result |= posix_net::kDontRoute;
    return result;
}

// Finds the options that are a plain int on both sides. SO_REUSEADDR and SO_EXCLUSIVEADDRUSE share
// one kernel option, so setsockopt has to look at the name again to tell them apart. False means
// that the option needs its own handling or is unknown.
bool intOptionOf(int level, int name, posix_net::IntOption* option) {
    using posix_net::IntOption;
    struct Entry {
        int level, name;
        IntOption option;
    };
    static const Entry kEntries[] = {
        {SOL_SOCKET, SO_REUSEADDR, IntOption::reuseAddress},
        {SOL_SOCKET, SO_EXCLUSIVEADDRUSE, IntOption::reuseAddress},
        {SOL_SOCKET, SO_KEEPALIVE, IntOption::keepAlive},
        {SOL_SOCKET, SO_BROADCAST, IntOption::broadcast},
        {SOL_SOCKET, SO_DONTROUTE, IntOption::dontRoute},
        {SOL_SOCKET, SO_OOBINLINE, IntOption::oobInline},
        {SOL_SOCKET, SO_RCVBUF, IntOption::receiveBuffer},
        {SOL_SOCKET, SO_SNDBUF, IntOption::sendBuffer},
        {SOL_SOCKET, SO_ERROR, IntOption::error},
        {SOL_SOCKET, SO_TYPE, IntOption::type},
        {SOL_SOCKET, SO_ACCEPTCONN, IntOption::acceptConnections},
        {IPPROTO_IP, IP_TTL, IntOption::ipTtl},
        {IPPROTO_IP, IP_TOS, IntOption::ipTos},
        {IPPROTO_IP, IP_MULTICAST_TTL, IntOption::multicastTtl},
        {IPPROTO_IP, IP_MULTICAST_LOOP, IntOption::multicastLoop},
        {IPPROTO_TCP, TCP_NODELAY, IntOption::tcpNoDelay},
    };
    for (const Entry& entry : kEntries) {
        if (entry.level == level && entry.name == name) {
            *option = entry.option;
            return true;
        }
    }
    return false;
}

// Separates two errors: an unknown level gives WSAEINVAL, an unknown option at a known level gives
// WSAENOPROTOOPT.
bool knownLevel(int level) {
    return level == SOL_SOCKET || level == IPPROTO_IP || level == IPPROTO_TCP || level == IPPROTO_UDP;
}

// Largest segment the kernel's UDP segmentation takes.
constexpr DWORD kMaxSegmentSize = 65535;

// Whether this system offers UDP send offload; WIN32_UDP_SEND_OFFLOAD=0 plays a system
// without it, so that its users' plain path can be run here too.
bool sendOffloadOffered() {
    // Read once, on the first call, so setting the variable later has no effect. Only the exact
    // text 0 turns the offer off; 00 would not.
    static const bool offered = [] {
        const char* value = std::getenv("WIN32_UDP_SEND_OFFLOAD");
        return value == nullptr || std::strcmp(value, "0") != 0;
    }();
    return offered;
}

// The swap is its own inverse, so htons and ntohs can share it. On a little-endian machine 0x1234
// becomes 0x3412; on a big-endian one the value is already in network order.
uint16_t swap16(uint16_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap16(value);
#else
    return value;
#endif
}

uint32_t swap32(uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

// One number of a dotted address: decimal, octal (leading 0) or hex (0x).
bool parseAddressPart(const char** cursor, uint64_t* value) {
    // Works on a copy of the cursor; *cursor and *value change only on success. 0x1F gives 31 and
    // 017 gives 15, while 08 fails because 8 is no octal digit.
    const char* p = *cursor;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t result = 0;
    bool digits = false;
    for (;; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        else
            break;
        if (digit >= base) return false;
        result = result * base + digit;
        // Tested after each digit, so result is at most 0xFFFFFFFF before the next step and result
        // * 16 + 15 fits easily in 64 bits.
        if (result > 0xFFFFFFFFull) return false;
        digits = true;
    }
    // Refuses an empty part and a bare 0x. For octal the leading 0 was not skipped and counts as a
    // digit, so a lone 0 is a valid zero.
    if (!digits && base != 8) return false;
    *value = result;
    *cursor = p;
    return true;
}

// Everything a hostent points to, kept together so that the pointers stay good as long as the
// object does. The address list has one place more than the addresses for the null that ends it.
struct HostStorage {
    hostent entry{};
    std::string name;
    char* aliases[1] = {nullptr};
    uint32_t addresses[kMaxHostAddresses] = {};
    char* addressList[kMaxHostAddresses + 1] = {};
};

}  // namespace

// Returns its errors directly and leaves the thread's last error alone. Each success must be
// matched by one WSACleanup, as the starts are counted.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    if (lpWSAData == nullptr) return WSAEFAULT;
    const BYTE major = LOBYTE(wVersionRequested);
    const BYTE minor = HIBYTE(wVersionRequested);
    if (major == 0) return WSAVERNOTSUPPORTED;
    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    // The version asked for is in the low byte (major) and the high byte (minor). A request for
    // 3.0 or 2.2 is answered with 2.2, one for 1.1 with 1.1.
    lpWSAData->wVersion = (major > 2 || (major == 2 && minor >= 2)) ? kHighestVersion : wVersionRequested;
    lpWSAData->wHighVersion = kHighestVersion;
    std::snprintf(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "Windows Sockets over BSD sockets");
    std::snprintf(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    std::lock_guard<std::mutex> lock(sockets().mutex);
    sockets().starts.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// Only the call that matches the last start resets the sockets; earlier ones just lower the count.
// The sockets are not closed here: they are marked and shut down, and their numbers stay taken
// until closesocket, so that a program still holding one cannot hit a newer socket by it.
int WSACleanup() {
    Sockets& table = sockets();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.starts.load(std::memory_order_relaxed) == 0) {
        fail(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    // fetch_sub gives the value from before, so 1 means that the count is now 0. From here on new
    // calls fail as not initialised, while those already running learn of the reset through
    // kRetired.
    if (table.starts.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Every socket is marked before any is shut down: shutting one end down wakes a call
        // blocked on the other end of its connection, which must already see why.
        std::vector<int> reset;
        for (size_t page = 0; page < kPages; ++page) {
            std::atomic<SocketEntry>* entries = table.pages[page].load(std::memory_order_relaxed);
            if (entries == nullptr) continue;
            for (size_t i = 0; i < kPageSize; ++i) {
                const SocketEntry entry = entries[i].load(std::memory_order_relaxed);
                if (entry == 0 || (entry & kRetired)) continue;
                entries[i].store(entry | kRetired, std::memory_order_release);
                // The reverse of the split in entryOf: page 2 and index 452 give 2048 | 452 =
                // 2500.
                reset.push_back(static_cast<int>((page << kPageBits) | i));
            }
        }
        for (int fd : reset) {
            // Overlapped receives stop before the socket changes under them.
            auto async = table.async.find(fd);
            // Called with the registry lock held, which works because the receiver does not ask
            // for that lock while it holds receiving_. The receiver stays in the table until
            // closesocket removes it.
            if (async != table.async.end()) async->second->cancel();
            posix_net::shutdownSocket(fd, posix_net::Direction::both);  // wakes every blocked call
            posix_net::retireSocket(fd);
        }
    }
    return 0;
}

// Shares the thread's last error with GetLastError, so any later call that sets that one replaces
// the socket error too.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int iError) { SetLastError(static_cast<DWORD>(iError)); }

SOCKET socket(int af, int type, int protocol) {
    if (!requireStarted()) return INVALID_SOCKET;
    posix_net::Family family;
    if (af == AF_INET) {
        family = posix_net::Family::inet;
    } else if (af == AF_INET6) {
        family = posix_net::Family::inet6;
    } else {
        fail(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    posix_net::Type kind;
    switch (type) {
    case SOCK_STREAM:
        kind = posix_net::Type::stream;
        break;
    case SOCK_DGRAM:
        kind = posix_net::Type::dgram;
        break;
    case SOCK_RAW:
        kind = posix_net::Type::raw;
        break;
    default:
        fail(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    int fd = posix_net::openSocket(family, kind, protocol);
    if (fd < 0) {
        fail(wsaErrorOf(errno));
        return INVALID_SOCKET;
    }
    // Registering may throw for lack of memory or for a number past the table. The descriptor
    // would then belong to nobody, so it is closed here.
    try {
        return registerSocket(fd);
    } catch (...) {
        posix_net::closeSocket(fd);
        fail(WSAENOBUFS);
        return INVALID_SOCKET;
    }
}

int bind(SOCKET s, const struct sockaddr* name, int namelen) {
    Call call;
    posix_net::Endpoint endpoint;
    if (!beginCall(s, &call) || !readEndpoint(name, namelen, &endpoint)) return SOCKET_ERROR;
    if (posix_net::bindTo(call.fd, endpoint) != 0) {
        // Saved before the look at the table, so that the reason for the failed bind is not lost.
        int error = errno;
        // Windows refuses SO_REUSEADDR over a socket that did not share its port as access
        // denied, and keeps "in use" for a bind without it.
        const SocketEntry entry = entryOf(call.fd);
        // The flag counts only if the entry still belongs to the socket this call began with. One
        // from elsewhere (serial 0) has no flag to ask and gets WSAEADDRINUSE.
        const bool reuse = serialOf(entry) == call.serial && call.serial != 0 && (entry & kReuseAddress);
        fail(error == EADDRINUSE && reuse ? WSAEACCES : wsaErrorOf(error));
        return SOCKET_ERROR;
    }
    return 0;
}

int listen(SOCKET s, int backlog) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    // A negative backlog is taken as 0.
    if (posix_net::listenOn(call.fd, backlog < 0 ? 0 : backlog) != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    Call call;
    if (!beginCall(s, &call) || !roomForEndpoint(addr, addrlen)) return INVALID_SOCKET;
    posix_net::Endpoint peer;
    int fd = posix_net::acceptOn(call.fd, &peer);
    if (fd < 0) {
        int error = errno;
        // When another thread closed the listener to end a blocked accept, the caller gets
        // WSAEINTR and not the errno that the shutdown produced.
        fail(interrupted(&call) ? WSAEINTR : wsaErrorOf(error == EAGAIN ? EWOULDBLOCK : error));
        return INVALID_SOCKET;
    }
    try {
        // The new connection gets a serial of its own, with no flags taken over from the listener.
        // The address is written only once the socket is registered.
        SOCKET accepted = registerSocket(fd);
        writeEndpoint(peer, addr, addrlen);
        return accepted;
    } catch (...) {
        posix_net::closeSocket(fd);
        fail(WSAENOBUFS);
        return INVALID_SOCKET;
    }
}

int connect(SOCKET s, const struct sockaddr* name, int namelen) {
    Call call;
    posix_net::Endpoint endpoint;
    if (!beginCall(s, &call) || !readEndpoint(name, namelen, &endpoint)) return SOCKET_ERROR;
    // Linux takes the zero address as this host; Windows takes it as "no default peer".
    const bool dissolve = endpoint.address == INADDR_ANY && posix_net::socketType(call.fd) == posix_net::Type::dgram;
    // For a datagram socket the zero address removes the default peer, so a later send without an
    // address fails until the next connect. A stream socket takes the normal path. The socket type
    // is asked for only when the address is zero.
    if ((dissolve ? posix_net::disconnectPeer(call.fd) : posix_net::connectTo(call.fd, endpoint)) != 0) {
        int error = errno;
        fail(interrupted(&call) ? WSAEINTR : wsaErrorOf(error));
        return SOCKET_ERROR;
    }
    return 0;
}

int send(SOCKET s, const char* buf, int len, int flags) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Refused before the kernel is asked. If the side is shut while the call runs, the send fails
    // with EPIPE and dataError arrives at the same WSAESHUTDOWN.
    if (call.shutSend) {
        fail(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    long n = posix_net::sendOn(call.fd, buf, static_cast<size_t>(len), dataFlags(flags));
    if (n < 0) {
        int error = errno;
        fail(dataError(&call, error, true));
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (call.shutReceive) {
        fail(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    bool truncated = false;
    long n = posix_net::receiveOn(call.fd, buf, static_cast<size_t>(len), dataFlags(flags), &truncated);
    if (n < 0) {
        int error = errno;
        fail(dataError(&call, error, false));
        return SOCKET_ERROR;
    }
    // A recv that was waiting when its socket's receiving side was shut down ends as on
    // Windows: with the peer's end (0) or the data that came.
    if (n == 0 && len > 0 && interrupted(&call)) {
        fail(WSAEINTR);
        return SOCKET_ERROR;
    }
    // The buffer holds the part that fitted, yet the call fails, as on Windows. The rest of the
    // datagram is lost unless this was a peek.
    if (truncated) {
        fail(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    long n;
    // Without an address the data goes to the connected peer and tolen is ignored. If there is
    // none, dataError turns EDESTADDRREQ into WSAENOTCONN.
    if (to == nullptr) {
        n = posix_net::sendOn(call.fd, buf, static_cast<size_t>(len), dataFlags(flags));
    } else {
        posix_net::Endpoint endpoint;
        if (!readEndpoint(to, tolen, &endpoint)) return SOCKET_ERROR;
        n = posix_net::sendToEndpoint(call.fd, buf, static_cast<size_t>(len), dataFlags(flags), endpoint);
    }
    if (n < 0) {
        int error = errno;
        fail(dataError(&call, error, true));
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
    Call call;
    if (!beginCall(s, &call) || !roomForEndpoint(from, fromlen)) return SOCKET_ERROR;
    if (len < 0 || (buf == nullptr && len > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (call.shutReceive) {
        fail(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    bool truncated = false;
    posix_net::Endpoint peer;
    long n = posix_net::receiveFrom(call.fd, buf, static_cast<size_t>(len), dataFlags(flags), &peer, &truncated);
    if (n < 0) {
        int error = errno;
        fail(dataError(&call, error, false));
        return SOCKET_ERROR;
    }
    // An empty datagram also gives 0 and is a valid result, so this fails only if the socket was
    // closed or reset meanwhile.
    if (n == 0 && interrupted(&call)) {
        fail(WSAEINTR);
        return SOCKET_ERROR;
    }
    // Before the test for a cut datagram, so that the caller learns the sender even when the call
    // ends in WSAEMSGSIZE.
    writeEndpoint(peer, from, fromlen);
    if (truncated) {
        fail(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    return static_cast<int>(n);
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (optval == nullptr || optlen <= 0) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (!knownLevel(level)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Copies, since optval need not be aligned, and reports a value shorter than four bytes to the
    // caller.
    auto read32 = [&](uint32_t* value) {
        if (optlen < 4) return false;
        std::memcpy(value, optval, sizeof *value);
        return true;
    };
    int rc;
    posix_net::IntOption option;
    if (intOptionOf(level, optname, &option)) {
        // With fewer than four bytes only the first is used, and as unsigned: a one-byte TTL of
        // 200 stays 200 and does not become -56.
        int value;
        if (optlen >= 4)
            std::memcpy(&value, optval, sizeof value);
        else
            value = static_cast<unsigned char>(optval[0]);  // a one-byte BOOL or TTL
        if (level == SOL_SOCKET && optname == SO_EXCLUSIVEADDRUSE &&
            posix_net::socketType(call.fd) == posix_net::Type::dgram)
            rc = 0;  // a Linux datagram socket without SO_REUSEADDR shares its port with none
        else
            rc = posix_net::setIntOption(call.fd, option, value);
        // Remembered for bind, which needs it to choose between WSAEACCES and WSAEADDRINUSE.
        // Asking for exclusive use takes the mark away whatever the value.
        if (rc == 0 && level == SOL_SOCKET && (optname == SO_REUSEADDR || optname == SO_EXCLUSIVEADDRUSE)) {
            std::lock_guard<std::mutex> lock(sockets().mutex);
            const SocketEntry entry = entryOf(call.fd);
            // Checked again under the lock, because the socket may have been closed since
            // beginCall and the flag would land on its successor.
            if (entry != 0 && serialOf(entry) == call.serial) {
                if (optname == SO_REUSEADDR && value != 0)
                    setFlags(call.fd, kReuseAddress);
                else
                    clearFlags(call.fd, kReuseAddress);
            }
        }
    } else if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        uint32_t milliseconds;
        if (!read32(&milliseconds)) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        rc = posix_net::setTimeout(
            call.fd, optname == SO_RCVTIMEO ? posix_net::TimeoutOption::receive : posix_net::TimeoutOption::send,
            milliseconds);
        // The value is kept only after the kernel took it, and only for a socket with a serial;
        // getsockopt asks the kernel for the others.
        if (rc == 0 && call.serial != 0) {
            try {
                std::lock_guard<std::mutex> lock(sockets().mutex);
                Sockets::Timeouts& kept = sockets().timeouts[call.fd];
                // A record left by an earlier socket on this number is reset as a whole. Otherwise
                // setting the receive timeout would bring the old socket's send timeout back with
                // it.
                if (kept.serial != call.serial) kept = Sockets::Timeouts{call.serial, 0, 0};
                (optname == SO_RCVTIMEO ? kept.receive : kept.send) = milliseconds;
            } catch (...) {
                // getsockopt gives the kernel's rounded value instead
            }
        }
    } else if (level == SOL_SOCKET && optname == SO_LINGER) {
        if (optlen < static_cast<int>(sizeof(linger))) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        linger value;
        std::memcpy(&value, optval, sizeof value);
        rc = posix_net::setLinger(call.fd, value.l_onoff != 0, value.l_linger);
    } else if (level == IPPROTO_IP && optname == IP_MULTICAST_IF) {
        uint32_t address;
        if (!read32(&address)) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        rc = posix_net::setMulticastInterface(call.fd, address);
    } else if (level == IPPROTO_IP && (optname == IP_ADD_MEMBERSHIP || optname == IP_DROP_MEMBERSHIP)) {
        if (optlen < static_cast<int>(sizeof(ip_mreq))) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        ip_mreq request;
        std::memcpy(&request, optval, sizeof request);
        rc = posix_net::setMembership(
            call.fd,
            optname == IP_ADD_MEMBERSHIP ? posix_net::MembershipOption::add : posix_net::MembershipOption::drop,
            request.imr_multiaddr.s_addr, request.imr_interface.s_addr);
    } else if (level == IPPROTO_UDP && optname == UDP_SEND_MSG_SIZE && sendOffloadOffered()) {
        uint32_t size;
        if (!read32(&size)) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        // WSASendMsg applies the same limit, and there the size must also fit in 16 bits.
        if (size > kMaxSegmentSize) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        rc = posix_net::setSegmentSize(call.fd, static_cast<int>(size));
    } else {
        // Also reached for UDP_SEND_MSG_SIZE when send offload is not offered, so a program sees
        // it as an option this system does not know.
        fail(WSAENOPROTOOPT);
        return SOCKET_ERROR;
    }
    if (rc != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    // Every answer here needs at least four bytes of room, so one test at the start serves all the
    // options.
    if (optval == nullptr || optlen == nullptr || *optlen < 4) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (!knownLevel(level)) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    auto answer32 = [&](uint32_t value) {
        std::memcpy(optval, &value, sizeof value);
        *optlen = static_cast<int>(sizeof value);
        return 0;
    };
    posix_net::IntOption option;
    if (intOptionOf(level, optname, &option)) {
        int value = 0;
        if (posix_net::getIntOption(call.fd, option, &value) != 0) {
            fail(wsaErrorOf(errno));
            return SOCKET_ERROR;
        }
        // The kernel reports a pending error as an errno value, which means nothing to a Windows
        // program. With no error waiting, 0 stays 0.
        if (option == posix_net::IntOption::error) value = wsaErrorOf(value);
        return answer32(static_cast<uint32_t>(value));
    }
    if (level == SOL_SOCKET && optname == SO_MAX_MSG_SIZE) {
        if (posix_net::socketType(call.fd) != posix_net::Type::dgram) {
            fail(WSAENOPROTOOPT);
            return SOCKET_ERROR;
        }
        return answer32(kMaxUdpMessage);
    }
    // Gives back exactly the milliseconds that were set. If only one of the two timeouts was set,
    // the other reads as 0 from the same record. With no record for this serial the code goes on
    // to ask the kernel.
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO) && call.serial != 0) {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        auto kept = sockets().timeouts.find(call.fd);
        if (kept != sockets().timeouts.end() && kept->second.serial == call.serial)
            return answer32(optname == SO_RCVTIMEO ? kept->second.receive : kept->second.send);
    }
    // Comes here for a socket from elsewhere, for one whose timeouts were not set through
    // setsockopt, and when the record could not be kept.
    if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
        uint32_t milliseconds = 0;
        if (posix_net::getTimeout(
                call.fd, optname == SO_RCVTIMEO ? posix_net::TimeoutOption::receive : posix_net::TimeoutOption::send,
                &milliseconds) != 0) {
            fail(wsaErrorOf(errno));
            return SOCKET_ERROR;
        }
        return answer32(milliseconds);
    }
    if (level == SOL_SOCKET && optname == SO_LINGER) {
        bool on = false;
        int seconds = 0;
        if (posix_net::getLinger(call.fd, &on, &seconds) != 0) {
            fail(wsaErrorOf(errno));
            return SOCKET_ERROR;
        }
        linger value{static_cast<uint16_t>(on ? 1 : 0), static_cast<uint16_t>(seconds)};
        std::memcpy(optval, &value, sizeof value);
        *optlen = static_cast<int>(sizeof value);
        return 0;
    }
    if (level == IPPROTO_IP && optname == IP_MULTICAST_IF) {
        uint32_t address = 0;
        if (posix_net::getMulticastInterface(call.fd, &address) != 0) {
            fail(wsaErrorOf(errno));
            return SOCKET_ERROR;
        }
        return answer32(address);
    }
    if (level == IPPROTO_UDP && optname == UDP_SEND_MSG_SIZE && sendOffloadOffered()) {
        int size = 0;
        if (posix_net::getSegmentSize(call.fd, &size) != 0) {
            fail(wsaErrorOf(errno));
            return SOCKET_ERROR;
        }
        return answer32(static_cast<uint32_t>(size));
    }
    fail(WSAENOPROTOOPT);
    return SOCKET_ERROR;
}

// The two directions are handled differently: the sending side is marked and shut in the kernel,
// the receiving side is only marked, and the mark is what makes later receive calls fail.
int shutdown(SOCKET s, int how) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    posix_net::Direction direction;
    switch (how) {
    case SD_RECEIVE:
        direction = posix_net::Direction::receive;
        break;
    case SD_SEND:
        direction = posix_net::Direction::send;
        break;
    case SD_BOTH:
        direction = posix_net::Direction::both;
        break;
    default:
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // A listener is not connected: Windows refuses, and a blocked accept goes on.
    int listening = 0;
    if (posix_net::getIntOption(call.fd, posix_net::IntOption::acceptConnections, &listening) == 0 && listening) {
        fail(WSAENOTCONN);
        return SOCKET_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        // Marked before the kernel is told, so that a send woken by the shutdown finds kShutSend
        // and reports WSAESHUTDOWN, not a reset. SD_RECEIVE adds 2, SD_SEND adds 4 and SD_BOTH
        // adds 6.
        const SocketEntry entry = entryOf(call.fd);
        if (entry != 0 && serialOf(entry) == call.serial)
            setFlags(call.fd, (how != SD_SEND ? kShutReceive : 0) | (how != SD_RECEIVE ? kShutSend : 0));
    }
    // The receiving side is only marked: on Windows a recv already waiting goes on waiting
    // (until the peer ends or the socket is closed), and the calls after it are refused.
    if (direction == posix_net::Direction::receive) {
        posix_net::Endpoint peer;
        // Since the kernel is not asked to shut anything down, a missing connection has to be
        // found this way. It matters only for streams; a datagram socket needs no peer.
        if (posix_net::peerEndpoint(call.fd, &peer) != 0 && errno == ENOTCONN &&
            posix_net::socketType(call.fd) == posix_net::Type::stream) {
            fail(WSAENOTCONN);
            return SOCKET_ERROR;
        }
        return 0;
    }
    // SD_BOTH arrives here too and passes only the sending direction on, for its receiving side is
    // dealt with by the mark alone.
    if (posix_net::shutdownSocket(call.fd, posix_net::Direction::send) != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

// Takes the record out under the lock, stops the overlapped receives, and only then closes. It
// does without beginCall because it must also accept a socket that WSACleanup has reset, which
// every other call refuses.
int closesocket(SOCKET s) {
    if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) {
        fail(started() ? WSAENOTSOCK : WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    const int fd = static_cast<int>(s);
    bool known, retired, isStarted;
    std::shared_ptr<AsyncReceiver> async;
    {
        std::lock_guard<std::mutex> lock(sockets().mutex);
        const SocketEntry entry = entryOf(fd);
        known = entry != 0;
        retired = known && (entry & kRetired);
        isStarted = started();
        if (known && (retired || isStarted)) {
            auto it = sockets().async.find(fd);
            if (it != sockets().async.end()) {
                // Moved out of the table so that cancel, which may have to wait for a running
                // receive, is called without the registry lock.
                async = std::move(it->second);
                sockets().async.erase(it);
            }
            // Cleared before the descriptor is closed. Blocked calls then see the interruption as
            // soon as they wake, and if the number is reused at once the new socket's entry cannot
            // be wiped by this call.
            entrySlot(fd).store(0, std::memory_order_release);
        }
    }
    // Has to finish before the close: the number could otherwise go to a new socket while a
    // receive for the old one is still running on it.
    if (async) async->cancel();
    if (retired) {  // reset by WSACleanup: free the number, but the socket is gone
        posix_net::closeSocket(fd);
        fail(isStarted ? WSAENOTSOCK : WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    if (!isStarted) {
        fail(WSANOTINITIALISED);
        return SOCKET_ERROR;
    }
    // On Linux closing a descriptor does not wake a thread blocked on it, so it is shut down
    // first. The result is ignored, since an unconnected socket has nothing to shut.
    posix_net::shutdownSocket(fd, posix_net::Direction::both);  // wakes the threads blocked on it
    if (posix_net::closeSocket(fd) != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    return 0;
}

int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    // The address is the whole purpose of this call, so a null name is an error here, while
    // roomForEndpoint alone would let it pass.
    if (name == nullptr || !roomForEndpoint(name, namelen)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    posix_net::Endpoint endpoint;
    if (posix_net::localEndpoint(call.fd, &endpoint) != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    writeEndpoint(endpoint, name, namelen);
    return 0;
}

int getpeername(SOCKET s, struct sockaddr* name, int* namelen) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (name == nullptr || !roomForEndpoint(name, namelen)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    posix_net::Endpoint endpoint;
    if (posix_net::peerEndpoint(call.fd, &endpoint) != 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    writeEndpoint(endpoint, name, namelen);
    return 0;
}

// Merges the three sets into one poll list, polls once, and then rewrites each set to hold just
// its ready sockets. The first argument is ignored, as on Windows, because the sets carry their
// own counts.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const struct timeval* timeout) {
    if (!requireStarted()) return SOCKET_ERROR;
    std::vector<posix_net::PollEntry> entries;
    auto collect = [&](fd_set* set, int which) {
        if (set == nullptr) return true;
        u_int count = set->fd_count < FD_SETSIZE ? set->fd_count : FD_SETSIZE;
        for (u_int i = 0; i < count; ++i) {
            SOCKET s = set->fd_array[i];
            if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT_MAX)) return false;
            int fd = static_cast<int>(s);
            posix_net::PollEntry* entry = nullptr;
            // A socket in several sets gets one entry with several wishes, so it is polled once.
            // The search is linear, which the bound on the size of a set keeps acceptable.
            for (auto& known : entries) entry = known.fd == fd ? &known : entry;
            if (entry == nullptr) {
                entries.push_back({fd, false, false, false, false, false, false, false});
                entry = &entries.back();
            }
            if (which == 0) entry->wantRead = true;
            if (which == 1) entry->wantWrite = true;
            if (which == 2) entry->wantExcept = true;
        }
        return true;
    };
    try {
        if (!collect(readfds, 0) || !collect(writefds, 1) || !collect(exceptfds, 2)) {
            fail(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
    } catch (...) {
        fail(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    // With no socket at all the call fails, so it cannot serve as a sleep as it does on POSIX.
    if (entries.empty()) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // -1 waits without limit, which is what a null timeout asks for.
    int timeoutMs = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        // Microseconds are rounded up, so that a short wait does not become a busy poll: 1 gives 1
        // ms, and 2 s with 1500 µs gives 2000 + 2 = 2002 ms. A sum too large for an int is cut to
        // INT_MAX below.
        long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    if (posix_net::pollSockets(entries.data(), entries.size(), timeoutMs) < 0) {
        fail(wsaErrorOf(errno));
        return SOCKET_ERROR;
    }
    // One bad socket fails the whole call. It is looked for before any set is rewritten, so the
    // caller's sets are unchanged then.
    for (const auto& entry : entries) {
        if (entry.invalid) {
            fail(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
    }
    int total = 0;
    auto rewrite = [&](fd_set* set, int which) {
        if (set == nullptr) return;
        u_int kept = 0;
        u_int count = set->fd_count < FD_SETSIZE ? set->fd_count : FD_SETSIZE;
        // Packs the ready sockets to the front of the same array. kept is at most i, so no place
        // is overwritten before it has been read.
        for (u_int i = 0; i < count; ++i) {
            int fd = static_cast<int>(set->fd_array[i]);
            for (const auto& entry : entries) {
                if (entry.fd != fd) continue;
                bool ready = which == 0 ? entry.readable : which == 1 ? entry.writable : entry.exceptional;
                if (ready) set->fd_array[kept++] = set->fd_array[i];
                break;
            }
        }
        set->fd_count = kept;
        // Counts places and not sockets: one that is both readable and writable adds 2 to the
        // result.
        total += static_cast<int>(kept);
    };
    rewrite(readfds, 0);
    rewrite(writefds, 1);
    rewrite(exceptfds, 2);
    return total;
}

// Answers FD_ISSET. After select a set holds only its ready sockets, so being in the set means
// being ready.
int __WSAFDIsSet(SOCKET fd, fd_set* set) {
    if (set == nullptr) return 0;
    u_int count = set->fd_count < FD_SETSIZE ? set->fd_count : FD_SETSIZE;
    for (u_int i = 0; i < count; ++i) {
        if (set->fd_array[i] == fd) return 1;
    }
    return 0;
}

SOCKET WSASocketA(int af, int type, int protocol, LPWSAPROTOCOL_INFOA lpProtocolInfo, GROUP, DWORD) {
    // Making a socket from another one's description is refused. The group and the flags are
    // ignored.
    if (lpProtocolInfo != nullptr) {
        fail(WSAEINVAL);
        return INVALID_SOCKET;
    }
    return socket(af, type, protocol);
}

namespace {

// The common body of the receives into several buffers. After the shared checks it goes one of two
// ways: without an OVERLAPPED it receives and returns the result, with one it posts a record to
// the socket's AsyncReceiver, which is made at the first such call.
int receiveBuffers(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD received, LPDWORD flags, sockaddr* from,
                   int* fromLength, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
    Call call;
    if (!beginCall(s, &call)) return SOCKET_ERROR;
    if (buffers == nullptr || count == 0 || count > kMaxReceiveBuffers || (from != nullptr && fromLength == nullptr)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (from != nullptr && *fromLength < static_cast<int>(sizeof(sockaddr_in))) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (call.shutReceive) {
        fail(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    posix_net::Piece pieces[kMaxReceiveBuffers];
    for (DWORD i = 0; i < count; ++i) {
        if (buffers[i].buf == nullptr && buffers[i].len > 0) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        pieces[i] = {buffers[i].buf, buffers[i].len};
    }
    const unsigned dataFlagsIn = dataFlags(flags != nullptr ? static_cast<int>(*flags) : 0);

    if (overlapped == nullptr) {
        bool truncated = false;
        posix_net::Endpoint peer;
        long n = posix_net::receiveInto(call.fd, pieces, count, dataFlagsIn, false, &peer, &truncated);
        if (n < 0) {
            int error = errno;
            fail(dataError(&call, error, false));
            return SOCKET_ERROR;
        }
        if (n == 0 && interrupted(&call)) {
            fail(WSAEINTR);
            return SOCKET_ERROR;
        }
        writeEndpoint(peer, from, fromLength);
        if (received != nullptr) *received = static_cast<DWORD>(n);
        // Output flags are reported as 0 in both ways that deliver data at once.
        if (flags != nullptr) *flags = 0;
        if (truncated) {
            fail(WSAEMSGSIZE);
            return SOCKET_ERROR;
        }
        return 0;
    }

    if (call.serial == 0) {  // a socket from elsewhere: no overlapped service for it
        fail(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    try {
        std::shared_ptr<AsyncReceiver> async;
        {
            std::lock_guard<std::mutex> lock(sockets().mutex);
            // beginCall looked without the lock. Checking again here prevents a receiver from
            // being made for a socket that has been closed or reset in between.
            const SocketEntry entry = entryOf(call.fd);
            if (serialOf(entry) != call.serial || (entry & kRetired)) {
                fail(WSAENOTSOCK);
                return SOCKET_ERROR;
            }
            // The lookup itself inserts an empty pointer, which is why the failure below has to
            // erase it again. Making the receiver under the lock ensures that two first receives
            // at once share one.
            std::shared_ptr<AsyncReceiver>& service = sockets().async[call.fd];
            if (!service) {
                int wakeFd = posix_net::makeWakeDescriptor();
                if (wakeFd < 0) {
                    sockets().async.erase(call.fd);
                    fail(WSAENOBUFS);
                    return SOCKET_ERROR;
                }
                service = std::make_shared<AsyncReceiver>(call.fd, call.serial, wakeFd);
                service->start();
            }
            // The copy lets the post run without the registry lock. If closesocket removes and
            // cancels the receiver meanwhile, the post is refused.
            async = service;
        }
        PendingReceive* receive = async->acquire();
        std::memcpy(receive->pieces, pieces, count * sizeof pieces[0]);
        receive->pieceCount = count;
        receive->from = from;
        receive->fromLength = fromLength;
        receive->flags = dataFlagsIn;
        receive->overlapped = overlapped;
        receive->routine = routine;
        receive->thread = routine != nullptr ? win32::currentThreadObject() : nullptr;
        receive->owner = async;
        // Status and event are prepared before the post, since the receive may complete inside it
        // or on the receiver's thread. Done afterwards, this would overwrite a finished result or
        // clear a signal already given.
        __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(WSA_IO_PENDING), __ATOMIC_RELEASE);
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent != nullptr && routine == nullptr) ResetEvent(overlapped->hEvent);
        DWORD bytes = 0;
        switch (async->post(receive, &bytes)) {
        // The socket was closed between the lookup and the post. Nothing has been delivered, so
        // what the record holds is undone here, and the local reference keeps the receiver alive
        // through recycle.
        case AsyncReceiver::Posted::refused:
            if (receive->thread != nullptr) receive->thread->release();
            receive->thread = nullptr;
            receive->owner.reset();
            async->recycle(receive);
            fail(WSAENOTSOCK);
            return SOCKET_ERROR;
        // Success is returned at once, and the event or the routine comes all the same, so a
        // caller must not handle the data twice.
        case AsyncReceiver::Posted::completed:
            if (received != nullptr) *received = bytes;
            if (flags != nullptr) *flags = 0;
            return 0;
        case AsyncReceiver::Posted::pending:
            break;
        }
    } catch (...) {
        fail(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    // Not a failure: SOCKET_ERROR with WSA_IO_PENDING is how Windows Sockets says that the result
    // will come later.
    fail(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

}  // namespace

int WSARecv(SOCKET s, LPWSABUF lpBuffers, DWORD dwBufferCount, LPDWORD lpNumberOfBytesRecvd, LPDWORD lpFlags,
            LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return receiveBuffers(s, lpBuffers, dwBufferCount, lpNumberOfBytesRecvd, lpFlags, nullptr, nullptr, lpOverlapped,
                          lpCompletionRoutine);
}

LPWSACMSGHDR WSA_CMSG_NXTHDR(const WSAMSG* msg, const WSACMSGHDR* cmsg) {
    if (msg == nullptr) return nullptr;
    if (cmsg == nullptr) return WSA_CMSG_FIRSTHDR(msg);
    const auto* base = reinterpret_cast<const char*>(msg->Control.buf);
    // The next header starts after this one's length, rounded up. If rounding is to 8, a message
    // of 20 bytes at offset 0 puts the next one at 24.
    const size_t at =
        static_cast<size_t>(reinterpret_cast<const char*>(cmsg) - base) + WSA_CMSGHDR_ALIGN(cmsg->cmsg_len);
    // A length smaller than the header itself might not move on and would keep a caller's loop on
    // the same message; a header that would pass the end of the control buffer ends the walk.
    if (cmsg->cmsg_len < sizeof(WSACMSGHDR) || at + sizeof(WSACMSGHDR) > msg->Control.len) return nullptr;
    return reinterpret_cast<LPWSACMSGHDR>(msg->Control.buf + at);
}

int WSASendMsg(SOCKET Handle, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
    Call call;
    if (!beginCall(Handle, &call)) return SOCKET_ERROR;
    if (lpMsg == nullptr || lpNumberOfBytesSent == nullptr ||
        (lpMsg->lpBuffers == nullptr && lpMsg->dwBufferCount > 0) ||
        (lpMsg->Control.buf == nullptr && lpMsg->Control.len > 0)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    // Sending is synchronous only, so an OVERLAPPED is refused and the completion routine goes
    // unused. The buffer limit is that of the receives, as the array below has the same size.
    if (lpOverlapped != nullptr || lpMsg->dwBufferCount > kMaxReceiveBuffers) {
        fail(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Stays 0 unless a control message gives a size. With UDP send offload, 3000 bytes and a size
    // of 1200 leave as datagrams of 1200, 1200 and 600 bytes.
    uint16_t segment = 0;
    // Accepts one kind of control message and fails on any other, so that a request is not
    // silently ignored. If the size is given twice, the last one counts.
    for (LPWSACMSGHDR header = WSA_CMSG_FIRSTHDR(lpMsg); header != nullptr; header = WSA_CMSG_NXTHDR(lpMsg, header)) {
        const size_t offset = static_cast<size_t>(reinterpret_cast<const CHAR*>(header) - lpMsg->Control.buf);
        DWORD size = 0;
        const bool fits =
            header->cmsg_len >= WSA_CMSG_LEN(sizeof size) && offset + header->cmsg_len <= lpMsg->Control.len;
        if (!fits || header->cmsg_level != IPPROTO_UDP || header->cmsg_type != UDP_SEND_MSG_SIZE ||
            !sendOffloadOffered()) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        std::memcpy(&size, WSA_CMSG_DATA(header), sizeof size);
        if (size > kMaxSegmentSize) {
            fail(WSAEINVAL);
            return SOCKET_ERROR;
        }
        // The limit just checked is the largest 16-bit value, so the cast loses nothing.
        segment = static_cast<uint16_t>(size);
    }
    posix_net::Piece pieces[kMaxReceiveBuffers];
    for (ULONG i = 0; i < lpMsg->dwBufferCount; ++i) {
        const WSABUF& buffer = lpMsg->lpBuffers[i];
        if (buffer.buf == nullptr && buffer.len > 0) {
            fail(WSAEFAULT);
            return SOCKET_ERROR;
        }
        pieces[i] = {buffer.buf, buffer.len};
    }
    posix_net::Endpoint endpoint;
    // Without a name the message goes to the connected peer. readEndpoint has set the error when
    // it fails.
    if (lpMsg->name != nullptr && !readEndpoint(lpMsg->name, lpMsg->namelen, &endpoint)) return SOCKET_ERROR;
    const long n = posix_net::sendPieces(call.fd, pieces, lpMsg->dwBufferCount, dataFlags(static_cast<int>(dwFlags)),
                                         lpMsg->name != nullptr ? &endpoint : nullptr, segment);
    if (n < 0) {
        const int error = errno;
        fail(dataError(&call, error, true));
        return SOCKET_ERROR;
    }
    *lpNumberOfBytesSent = static_cast<DWORD>(n);
    return 0;
}

// Going through setsockopt gives it the same limit and the same answer when offload is not
// offered.
INT WSASetUdpSendMessageSize(SOCKET Socket, DWORD MsgSize) {
    return setsockopt(Socket, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<const char*>(&MsgSize), sizeof MsgSize);
}

INT WSAGetUdpSendMessageSize(SOCKET Socket, DWORD* MsgSize) {
    // Checked here because the error should concern the caller's pointer; getsockopt gets a length
    // that is always large enough.
    if (MsgSize == nullptr) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    int length = sizeof *MsgSize;
    return getsockopt(Socket, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(MsgSize), &length);
}

uint32_t inet_addr(const char* cp) {
    if (cp == nullptr) return INADDR_NONE;
    uint64_t parts[4];
    int count = 0;
    const char* p = cp;
    for (;;) {
        // A fifth part is refused before it is read, as there is no place for it. A dot at the end
        // fails too, since the part after it is empty.
        if (count == 4 || !parseAddressPart(&p, &parts[count])) return INADDR_NONE;
        ++count;
        if (*p != '.') break;
        ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    // Blanks after the address are allowed, any other text is not.
    if (*p != '\0') return INADDR_NONE;
    uint64_t host = 0;
    switch (count) {
    case 1:
        host = parts[0];
        break;
    case 2:
        if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return INADDR_NONE;
        host = (parts[0] << 24) | parts[1];
        break;
    case 3:
        if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return INADDR_NONE;
        host = (parts[0] << 24) | (parts[1] << 16) | parts[2];
        break;
    default:
        for (int i = 0; i < 4; ++i) {
            if (parts[i] > 0xFF) return INADDR_NONE;
        }
        host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
        break;
    }
    return swap32(static_cast<uint32_t>(host));
}

char* inet_ntoa(struct in_addr in) {
    // One buffer per thread: threads do not disturb each other, but the next call on the same
    // thread overwrites the text, so two results cannot be used in one expression.
    thread_local char text[kDottedTextSize];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", in.S_un.S_un_b.s_b1, in.S_un.S_un_b.s_b2, in.S_un.S_un_b.s_b3,
                  in.S_un.S_un_b.s_b4);
    return text;
}

uint16_t htons(uint16_t hostshort) { return swap16(hostshort); }
uint32_t htonl(uint32_t hostlong) { return swap32(hostlong); }
uint16_t ntohs(uint16_t netshort) { return swap16(netshort); }
uint32_t ntohl(uint32_t netlong) { return swap32(netlong); }

struct hostent* gethostbyname(const char* name) {
    if (!requireStarted()) return nullptr;
    char localName[kMaxHostNameLength + 1];
    if (name == nullptr || *name == '\0') {
        if (posix_net::localHostName(localName, sizeof localName) != 0) {
            fail(WSANO_RECOVERY);
            return nullptr;
        }
        // POSIX does not promise a terminator when the name was cut to fit, so the last byte is
        // set by hand before the length is taken.
        localName[kMaxHostNameLength] = '\0';
        name = localName;
    }
    if (std::strlen(name) > kMaxHostNameLength) {
        fail(WSAEFAULT);
        return nullptr;
    }
    // The result points into this object and is good until the next call on the same thread. The
    // caller must not free it.
    thread_local HostStorage storage;
    try {
        std::vector<uint32_t> addresses;
        std::string canonical;
        switch (posix_net::resolveIpv4(name, kMaxHostAddresses, &addresses, &canonical)) {
        case posix_net::ResolveError::none:
            break;
        case posix_net::ResolveError::tryAgain:
            fail(WSATRY_AGAIN);
            return nullptr;
        case posix_net::ResolveError::noRecovery:
            fail(WSANO_RECOVERY);
            return nullptr;
        case posix_net::ResolveError::noData:
            fail(WSANO_DATA);
            return nullptr;
        case posix_net::ResolveError::notFound:
            fail(WSAHOST_NOT_FOUND);
            return nullptr;
        }
        // Stored only after the lookup succeeded. The name is copied because it may lie in
        // localName, which ends with this call.
        storage.name = canonical.empty() ? name : canonical;
        size_t count = addresses.size() < kMaxHostAddresses ? addresses.size() : kMaxHostAddresses;
        for (size_t i = 0; i < count; ++i) {
            storage.addresses[i] = addresses[i];
            storage.addressList[i] = reinterpret_cast<char*>(&storage.addresses[i]);
        }
        // Needed on every call, as the list may still hold pointers from a longer earlier answer.
        // At most index 35 is written, the last of the 36 places.
        storage.addressList[count] = nullptr;
        // Taken after the assignment, which may have moved the string's storage.
        storage.entry.h_name = storage.name.data();
        storage.entry.h_aliases = storage.aliases;
        storage.entry.h_addrtype = AF_INET;
        storage.entry.h_length = sizeof(uint32_t);
        storage.entry.h_addr_list = storage.addressList;
        return &storage.entry;
    } catch (...) {
        fail(WSAENOBUFS);
        return nullptr;
    }
}

int gethostname(char* name, int namelen) {
    if (!requireStarted()) return SOCKET_ERROR;
    char local[kMaxHostNameLength + 1];
    if (name == nullptr || namelen <= 0 || posix_net::localHostName(local, sizeof local) != 0) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    local[kMaxHostNameLength] = '\0';
    size_t length = std::strlen(local);
    // The name is given whole or not at all: one of 8 characters needs a namelen of at least 9 for
    // its terminator.
    if (length + 1 > static_cast<size_t>(namelen)) {
        fail(WSAEFAULT);
        return SOCKET_ERROR;
    }
    std::memcpy(name, local, length + 1);
    return 0;
}

int getaddrinfo(const char* pNodeName, const char* pServiceName, const struct addrinfo* pHints,
                struct addrinfo** ppResult) {
    if (ppResult == nullptr) return WSAEINVAL;
    *ppResult = nullptr;
    if (!requireStarted()) return WSANOTINITIALISED;
    const int family = pHints ? pHints->ai_family : AF_UNSPEC;
    const int flags = pHints ? pHints->ai_flags : 0;
    // Only IPv4 is looked up. Other families and any flag but AI_CANONNAME are refused, not
    // ignored, so the caller knows that they had no effect.
    if (family != AF_UNSPEC && family != AF_INET) return WSAEAFNOSUPPORT;
    if ((flags & ~AI_CANONNAME) != 0) return WSAEINVAL;
    if (pNodeName == nullptr) return WSAHOST_NOT_FOUND;
    uint32_t port = 0;
    if (pServiceName != nullptr) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(pServiceName, &end, 10);
        // The service must be a decimal port number. A name such as http leaves strtoul's end at
        // its start and gives WSATYPE_NOT_FOUND, as does 65536.
        if (*pServiceName == '\0' || *end != '\0' || value > 0xFFFF) return WSATYPE_NOT_FOUND;
        port = static_cast<uint32_t>(value);
    }
    char localName[kMaxHostNameLength + 1];
    if (*pNodeName == '\0') {
        if (posix_net::localHostName(localName, sizeof localName) != 0) return WSANO_RECOVERY;
        localName[kMaxHostNameLength] = '\0';
        pNodeName = localName;
    }
    try {
        std::vector<uint32_t> addresses;
        std::string canonical;
        switch (posix_net::resolveIpv4(pNodeName, kMaxHostAddresses, &addresses, &canonical)) {
        case posix_net::ResolveError::none:
            break;
        case posix_net::ResolveError::tryAgain:
            return WSATRY_AGAIN;
        case posix_net::ResolveError::noRecovery:
            return WSANO_RECOVERY;
        case posix_net::ResolveError::noData:
            return WSANO_DATA;
        case posix_net::ResolveError::notFound:
            return WSAHOST_NOT_FOUND;
        }
        addrinfo** link = ppResult;
        for (uint32_t address : addresses) {
            // Linked into the list before its address is allocated. If that allocation throws, the
            // handler below finds the entry through *ppResult and frees it with a null ai_addr,
            // which delete accepts.
            auto* entry = new addrinfo{};
            *link = entry;
            link = &entry->ai_next;
            auto* in = new sockaddr_in{};
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            in->sin_addr.s_addr = address;
            entry->ai_family = AF_INET;
            // One entry per address: socket type and protocol are copied from the hints, not
            // expanded into one entry for each type.
            entry->ai_socktype = pHints ? pHints->ai_socktype : 0;
            entry->ai_protocol = pHints ? pHints->ai_protocol : 0;
            entry->ai_addrlen = sizeof *in;
            entry->ai_addr = reinterpret_cast<sockaddr*>(in);
        }
        // Only the first entry carries the name. When the resolver gave none, the name asked for
        // is used.
        if ((flags & AI_CANONNAME) != 0 && *ppResult != nullptr) {
            const std::string& name = canonical.empty() ? std::string(pNodeName) : canonical;
            (*ppResult)->ai_canonname = new char[name.size() + 1];
            std::memcpy((*ppResult)->ai_canonname, name.c_str(), name.size() + 1);
        }
        return 0;
    } catch (...) {
        // Frees what had been linked so far, and the result is set to null again so that the
        // caller has nothing to free.
        freeaddrinfo(*ppResult);
        *ppResult = nullptr;
        return EAI_MEMORY;
    }
}

// Undoes getaddrinfo's allocations piece by piece and accepts null. It suits only lists made
// there, as each delete must match its new.
void freeaddrinfo(struct addrinfo* pAddrInfo) {
    while (pAddrInfo != nullptr) {
        addrinfo* next = pAddrInfo->ai_next;
        delete[] pAddrInfo->ai_canonname;
        // Cast back to the type it was made as, since deleting it as a sockaddr would be
        // undefined.
        delete reinterpret_cast<sockaddr_in*>(pAddrInfo->ai_addr);
        delete pAddrInfo;
        pAddrInfo = next;
    }
}

const char* inet_ntop(int Family, const void* pAddr, char* pStringBuf, size_t StringBufSize) {
    if (Family != AF_INET) {
        fail(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (pAddr == nullptr || pStringBuf == nullptr) {
        fail(WSAEINVAL);
        return nullptr;
    }
    uint8_t b[4];
    std::memcpy(b, pAddr, sizeof b);
    char text[kDottedTextSize];
    const int length = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (length < 0 || static_cast<size_t>(length) >= StringBufSize) {
        fail(WSAEINVAL);
        return nullptr;
    }
    std::memcpy(pStringBuf, text, static_cast<size_t>(length) + 1);
    return pStringBuf;
}
