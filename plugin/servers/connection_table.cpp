/*
 * Keeps a fixed set of slots that limits connections in total and per peer, and makes room by
 * dropping the one that has waited longest. A connection enters by admit, moves between waiting
 * and serving, and holds its slot until release, even after it was dropped. The slots and the
 * clock are shared by threads: the public calls take the lock, while slotOf, freeSlot,
 * longestIdle, liveOf, refusing and drop rely on their caller holding it.
 */
#include "servers/connection_table.h"

namespace {

// Holds the table's lock for a scope.
class Held {
public:
    // Entering and leaving are tied to the object's life, so an early return also unlocks. A copy
    // would leave the section twice, hence the deleted copying.
    explicit Held(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
    ~Held() { LeaveCriticalSection(&lock_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    CRITICAL_SECTION& lock_;
};

}  // namespace

// Dropped and refused connections get places beyond the capacity, as they still hold slots while
// they end: 8, 4 and 2 give 14 places. places_ must be declared before slots_, since members are
// initialised in order of declaration.
ConnectionTable::ConnectionTable(uint32_t capacity, uint32_t perPeer, uint32_t droppedRoom, uint32_t refusalRoom,
                                 DropAction dropAction)
    : capacity_(capacity),
      perPeer_(perPeer),
      refusalRoom_(refusalRoom),
      places_(capacity + droppedRoom + refusalRoom),
      drop_(dropAction),
      slots_(new Slot[places_]) {
    InitializeCriticalSection(&lock_);
}

ConnectionTable::~ConnectionTable() { DeleteCriticalSection(&lock_); }

void ConnectionTable::shutdownBoth(SOCKET socket) { shutdown(socket, SD_BOTH); }

ConnectionTable::Slot* ConnectionTable::slotOf(SOCKET socket) {
    for (uint32_t i = 0; i < places_; ++i)
        if (slots_[i].stage != Stage::free && slots_[i].socket == socket) return &slots_[i];
    return nullptr;
}

ConnectionTable::Slot* ConnectionTable::freeSlot() {
    for (uint32_t i = 0; i < places_; ++i)
        if (slots_[i].stage == Stage::free) return &slots_[i];
    return nullptr;
}

ConnectionTable::Slot* ConnectionTable::longestIdle(bool ofPeer, uint32_t peer) {
    Slot* oldest = nullptr;
    for (uint32_t i = 0; i < places_; ++i) {
        Slot& slot = slots_[i];
        // Only waiting connections are candidates; one being served is not dropped to make room.
        if (slot.stage != Stage::waiting || (ofPeer && slot.peer != peer)) continue;
        if (!oldest || slot.idleSince < oldest->idleSince) oldest = &slot;
    }
    return oldest;
}

uint32_t ConnectionTable::liveOf(bool ofPeer, uint32_t peer) const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < places_; ++i)
        if (!ofPeer || slots_[i].peer == peer) n += counts(slots_[i]);
    return n;
}

uint32_t ConnectionTable::refusing() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < places_; ++i) n += slots_[i].stage == Stage::refusing;
    return n;
}

// Its thread's wait for a request ends at once (on Windows at its next look at the table)
// and finds the connection dropped.
void ConnectionTable::drop(Slot& slot) {
    slot.stage = Stage::dropped;
    // Runs with the table's lock held, so a drop action must not wait for another thread that
    // needs the table.
    drop_(slot.socket);
}

ConnectionTable::Admission ConnectionTable::admit(SOCKET socket, uint32_t peer) {
    Held held(lock_);
    bool room = true;
    // The peer's own limit is checked first, so a peer that has reached it displaces its own
    // connection and not another peer's.
    if (liveOf(true, peer) >= perPeer_) {
        Slot* own = longestIdle(true, peer);
        if (own) drop(*own);
        room = own != nullptr;
    } else if (liveOf(false, 0) >= capacity_) {
        Slot* anyone = longestIdle(false, 0);
        if (anyone) drop(*anyone);
        room = anyone != nullptr;
    }
    Slot* slot = freeSlot();
    // A drop made above does not free a slot until that connection's release, so noRoom can follow
    // even when a connection was found to drop. admitWhenWoundDown tries again for this case.
    if (!slot) return Admission::noRoom;
    if (!room) {
        if (refusing() >= refusalRoom_) return Admission::noRoom;
        *slot = {socket, Stage::refusing, peer, 0};
        return Admission::refused;
    }
    *slot = {socket, Stage::waiting, peer, ++clock_};
    return Admission::admitted;
}

bool ConnectionTable::windingDown() {
    Held held(lock_);
    for (uint32_t i = 0; i < places_; ++i)
        if (slots_[i].stage == Stage::dropped) return true;
    return false;
}

ConnectionTable::Admission ConnectionTable::admitWhenWoundDown(SOCKET socket, uint32_t peer, DWORD maxWaitMs) {
    constexpr DWORD kLookMs = 5;
    Admission admission = admit(socket, peer);
    // Waits only while some slot is dropped and so due to be released; otherwise noRoom is
    // returned at once. With maxWaitMs 20 there are at most four sleeps of 5 ms. Only the nominal
    // sleeps are added up, so the real wait can be longer.
    for (DWORD waited = 0; admission == Admission::noRoom && waited < maxWaitMs && windingDown(); waited += kLookMs) {
        Sleep(kLookMs);
        admission = admit(socket, peer);
    }
    return admission;
}

bool ConnectionTable::moveTo(SOCKET socket, Stage stage) {
    Held held(lock_);
    Slot* slot = slotOf(socket);
    if (!slot || !counts(*slot)) return false;
    slot->stage = stage;
    // The clock is a counter, not a time: each start of waiting takes the next number, so the
    // smallest idleSince has waited longest, without ties.
    if (stage == Stage::waiting) slot->idleSince = ++clock_;
    return true;
}

bool ConnectionTable::waiting(SOCKET socket) { return moveTo(socket, Stage::waiting); }
bool ConnectionTable::serving(SOCKET socket) { return moveTo(socket, Stage::serving); }

bool ConnectionTable::dropped(SOCKET socket) {
    Held held(lock_);
    Slot* slot = slotOf(socket);
    // A socket without a slot reads as dropped too, so a thread asking after release is told to
    // stop.
    return !slot || slot->stage == Stage::dropped;
}

void ConnectionTable::release(SOCKET socket) {
    Held held(lock_);
    // Does nothing for an unknown socket. Call it before closing the socket: the system may give
    // the same number to a new connection, and slotOf could then find the old slot.
    if (Slot* slot = slotOf(socket)) *slot = {};
}

// Connections being served are left to finish. Dropped slots stay taken until their own release.
void ConnectionTable::dropWaiting() {
    Held held(lock_);
    for (uint32_t i = 0; i < places_; ++i)
        if (slots_[i].stage == Stage::waiting || slots_[i].stage == Stage::refusing) drop(slots_[i]);
}

uint32_t ConnectionTable::live() {
    Held held(lock_);
    return liveOf(false, 0);
}

uint32_t ConnectionTable::heldBy(uint32_t peer) {
    Held held(lock_);
    return liveOf(true, peer);
}
