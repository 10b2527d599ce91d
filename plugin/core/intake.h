// The intake of program-stream packs from the host, their hand-over to the stream
// consumers, the host's channel events, and the counting rule by which consumers start and
// stop the intake.
#pragma once

#include <cstdint>
#include <optional>

enum class Consumer { http, xns, broadcast };

constexpr uint32_t kTakeWaitMs = 500;
constexpr uint64_t kMeterIntervalScr = 180000;  // 2 s of 90 kHz stream time
constexpr int kMeterBar = 50;
constexpr int kMeterText = 51;
constexpr uint32_t kMeterTextWaitMs = 50;
constexpr uint32_t kMeterScale = 419;

uint32_t packCallback(uintptr_t pack, uint32_t length, uintptr_t reserved);
uint32_t eventCallback(uintptr_t reserved, uint32_t code, uintptr_t reserved2);

// The counting rule. A join fails, changing nothing, when its kind is at its limit; every
// successful join is matched by exactly one leave.
bool joinConsumer(Consumer kind);
void leaveConsumer(Consumer kind);

// Run under consumerLock only, by the counting rule; the dialog work that follows a start
// or stop is the caller's, once the lock is released.
void startIntake();
void stopIntake();

// A stream consumer's side of the hand-over. Made once the consumer has joined and gone
// before it leaves, it gives its consumer every pack once and in order, whatever the other
// consumers do (stall, leave, join). The intake keeps the newest packs for its readers and
// waits only for a reader that falls that far behind; one that does not take its oldest
// pack within the intake's wait misses it, and never gets a pack twice.
class PackReader {
public:
    PackReader();
    ~PackReader();
    PackReader(const PackReader&) = delete;
    PackReader& operator=(const PackReader&) = delete;

    // False when every reader place was taken.
    bool attached() const { return index_ >= 0; }
    // Waits up to waitMs for a pack this reader has not had, copies at most capacity of its
    // bytes into buffer and gives the number copied; nothing when no pack came in time.
    std::optional<uint32_t> take(uint8_t* buffer, uint32_t capacity, uint32_t waitMs);
    // The same, then as many of the packs that follow it as are there, whole, fit the rest of
    // capacity and make at most `most` in all: fewer wakes for a reader that can send them
    // at once.
    std::optional<uint32_t> takeRun(uint8_t* buffer, uint32_t capacity, uint32_t waitMs, uint32_t most);

private:
    int index_ = -1;
};

uint32_t audioBitrateKbps(const uint8_t* pack, uint32_t length);
// 33-bit system_clock_reference_base of a pack header of at least 10 bytes.
uint64_t packScr(const uint8_t* pack);

// Shows a figure on the dialog's bandwidth meter without ever waiting long for the
// dialog's thread.
void setMeter(uint32_t position, uint32_t kbps);
