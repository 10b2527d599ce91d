// The connections a server keeps a thread for, and who gives way when it is full. A
// connection waiting for its next request costs a thread and gives nothing back, so it may
// be dropped for a newcomer, the one idle longest first; one being served never is. One
// peer address holds at most its share, so one busy or hostile host never locks out the
// others.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/windows.h"
#include "win32/winsock.h"

class ConnectionTable {
public:
    enum class Admission {
        admitted,  // serve it
        refused,   // answer it busy; it holds a place of the refusal room meanwhile
        noRoom,    // answer it busy at once, no place left even for that
    };
    // What the table does to a connection it drops; its thread then finds it dropped.
    using DropAction = void (*)(SOCKET);

    // `capacity` connections served or waiting at once, at most `perPeer` of them from one
    // address; `droppedRoom` places for dropped connections whose threads still wind down,
    // `refusalRoom` for connections being answered busy.
    ConnectionTable(uint32_t capacity, uint32_t perPeer, uint32_t droppedRoom, uint32_t refusalRoom,
                    DropAction dropAction = shutdownBoth);
    ~ConnectionTable();
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Takes a connection on (waiting for its request), dropping a waiting one to make room
    // when the peer holds its share (one of its own) or the table is full (anyone's). A
    // newcomer is refused only when every connection that could give way is being served.
    // `peer` is the IPv4 address, in any fixed byte order.
    Admission admit(SOCKET socket, uint32_t peer);
    // As admit, but where only connections that were dropped and still wind down hold the
    // places (on Windows a dropped thread looks at the table only between its waits), waits
    // up to `maxWaitMs` for one of them to go rather than answer the newcomer busy.
    Admission admitWhenWoundDown(SOCKET socket, uint32_t peer, DWORD maxWaitMs);
    // The connection waits for its next request, idle from now / is being served. False
    // when it was dropped meanwhile.
    bool waiting(SOCKET socket);
    bool serving(SOCKET socket);
    // Whether the connection was dropped (or is unknown); its thread looks while it waits.
    bool dropped(SOCKET socket);
    // Forgets a connection; the caller closes it only afterwards, so a socket the table
    // drops is always still open.
    void release(SOCKET socket);
    // Drops every connection that is only waiting for a request, or for its busy answer.
    void dropWaiting();

    // Connections served or waiting, in all and from one peer.
    uint32_t live();
    uint32_t heldBy(uint32_t peer);

    static void shutdownBoth(SOCKET socket);

private:
    enum class Stage { free, waiting, serving, dropped, refusing };
    struct Slot {
        SOCKET socket = INVALID_SOCKET;
        Stage stage = Stage::free;
        uint32_t peer = 0;
        uint64_t idleSince = 0;  // order of becoming idle
    };
    bool counts(const Slot& slot) const { return slot.stage == Stage::waiting || slot.stage == Stage::serving; }
    Slot* slotOf(SOCKET socket);
    Slot* freeSlot();
    // The waiting connection idle longest, of `peer` only when `ofPeer`.
    Slot* longestIdle(bool ofPeer, uint32_t peer);
    uint32_t liveOf(bool ofPeer, uint32_t peer) const;
    uint32_t refusing() const;
    bool windingDown();
    bool moveTo(SOCKET socket, Stage stage);
    void drop(Slot& slot);

    CRITICAL_SECTION lock_;
    const uint32_t capacity_;
    const uint32_t perPeer_;
    const uint32_t refusalRoom_;
    const uint32_t places_;
    const DropAction drop_;
    std::unique_ptr<Slot[]> slots_;
    uint64_t clock_ = 0;
};
