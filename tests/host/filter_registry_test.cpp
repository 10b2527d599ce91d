/*
 * Stresses and checks a registry of callbacks that are added, called and removed, partly from
 * several threads at once. Its central promise is that once remove has returned, the callback is
 * neither running nor called again, except when a callback removes itself. The stress test proves
 * this with counters per callback that the callbacks and the removing threads share.
 */
#include "filter_registry.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Per callback slot: whether it is inside now, and whether it was called after removal.
constexpr int kSlots = 8;
// Atomic throughout, since delivering threads and the slot's owner use it at the same time. inside
// is a counter and not a flag because two deliverers may be in the same callback.
struct Slot {
    std::atomic<int> inside{0};
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
};
std::array<Slot, kSlots> slots;

// A callback is given nothing that names its slot, so each slot gets a function of its own through
// the template argument.
template <int I>
uint32_t slowCallback(uintptr_t, uint32_t, uintptr_t) {
    Slot& s = slots[I];
    // Tested on entry: a call that starts after remove has returned finds the flag set and counts
    // as late.
    if (s.removed) ++s.lateCalls;
    ++s.inside;
    ++s.calls;
    // Keeps the callback running long enough for a removal to fall into the middle of it.
    std::this_thread::sleep_for(200us);
    --s.inside;
    return 0;
}

template <int... I>
constexpr std::array<vistrel::DVBCallback, sizeof...(I)> callbacks(std::integer_sequence<int, I...>) {
    return {&slowCallback<I>...};
}
const auto kCallbacks = callbacks(std::make_integer_sequence<int, kSlots>());

TEST(FilterRegistry, RemoveNeverReturnsWhileTheCallbackRunsOnAnotherThread) {
    vistrel::FilterRegistry registry;
    std::atomic<bool> stop{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> deliverers;
    for (int d = 0; d < 2; ++d) {
        deliverers.emplace_back([&] {
            uint8_t pack[16] = {};
            while (!stop) registry.callAll(vistrel::kPackFilterKind, reinterpret_cast<uintptr_t>(pack), 16, 0);
        });
    }
    std::vector<std::thread> changers;
    for (int t = 0; t < 4; ++t) {
        changers.emplace_back([&, t] {
            for (int round = 0; round < 150; ++round) {
                // Thread t alternates between slots 2t and 2t + 1, so thread 3 uses 6 and 7.
                // Without sharing, no other thread can reset a slot's flag between its removal and
                // the check.
                int i = (t * 2 + round % 2) % kSlots;  // each slot belongs to one thread
                // Cleared before add, because a delivery may come at once and would otherwise be
                // counted as late.
                slots[i].removed = false;
                uintptr_t h = registry.add(vistrel::kPackFilterKind, kCallbacks[i]);
                // Waits of 0 to 400 microseconds move the removal to different points of the
                // 200-microsecond callback.
                std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
                ASSERT_TRUE(registry.remove(h));
                slots[i].removed = true;
                // remove has returned, so anything still inside means that it did not wait.
                if (slots[i].inside.load() != 0) ++violations;
            }
        });
    }
    // The deliverers have to outlast the changers, or the last removals would meet no running
    // calls.
    for (auto& c : changers) c.join();
    stop = true;
    for (auto& d : deliverers) d.join();
    EXPECT_EQ(violations.load(), 0);
    int calls = 0, late = 0;
    for (auto& s : slots) {
        calls += s.calls;
        late += s.lateCalls;
    }
    EXPECT_GT(calls, 0) << "the stress never overlapped a delivery";
    EXPECT_EQ(late, 0);
    EXPECT_EQ(registry.count(vistrel::kPackFilterKind), 0u);
}

// Plain globals, because the callback has no argument through which the registry and its handle
// could reach it.
vistrel::FilterRegistry* selfRemoving = nullptr;
uintptr_t selfHandle = 0;
std::atomic<int> selfCalls{0};
uint32_t removesItself(uintptr_t, uint32_t, uintptr_t) {
    ++selfCalls;
    EXPECT_TRUE(selfRemoving->remove(selfHandle));  // must not wait for itself
    return 0;
}

TEST(FilterRegistry, ACallbackMayRemoveItself) {
    vistrel::FilterRegistry registry;
    selfRemoving = &registry;
    selfHandle = registry.add(vistrel::kEventFilterKind, &removesItself);
    EXPECT_EQ(registry.callAll(vistrel::kEventFilterKind, 0, 1, 0), 1u);
    // The removal took effect although it was made during a delivery, so the second call reaches
    // nobody.
    EXPECT_EQ(registry.callAll(vistrel::kEventFilterKind, 0, 2, 0), 0u);
    EXPECT_EQ(selfCalls.load(), 1);
    EXPECT_FALSE(registry.remove(selfHandle));
}

std::atomic<int> counted{0};
uint32_t counts(uintptr_t, uint32_t, uintptr_t) { return ++counted; }

TEST(FilterRegistry, KindsEpochsAndHandles) {
    vistrel::FilterRegistry registry;
    EXPECT_FALSE(registry.remove(12345));
    uintptr_t pack = registry.add(vistrel::kPackFilterKind, &counts);
    uintptr_t early = registry.add(vistrel::kEventFilterKind, &counts, 0);
    uintptr_t late = registry.add(vistrel::kEventFilterKind, &counts, 5);
    EXPECT_NE(pack, 0u);
    EXPECT_NE(early, late);
    // The last argument is the event's epoch, and a filter sees only events later than its own:
    // event 5 reaches the filter added at 0 but not the one added at 5, while event 6 reaches
    // both. The result is the number of filters called, not what they returned.
    EXPECT_EQ(registry.callAll(vistrel::kEventFilterKind, 0, 1, 0, 5), 1u) << "an event before it was added";
    EXPECT_EQ(registry.callAll(vistrel::kEventFilterKind, 0, 1, 0, 6), 2u);
    EXPECT_EQ(registry.callAll(vistrel::kPackFilterKind, 0, 1, 0), 1u);
    EXPECT_EQ(registry.count(vistrel::kEventFilterKind), 2u);
    int changes = 0;
    registry.setChangeListener([&] { ++changes; });
    EXPECT_TRUE(registry.remove(early));
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(registry.remove(early)) << "a handle works once";
    // The listener refers to a local that is destroyed before the registry, so it is taken out
    // first.
    registry.setChangeListener(nullptr);
}

}  // namespace
