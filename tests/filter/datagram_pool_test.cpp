// The receive-buffer pool.
#include "filter_fixture.h"

namespace {

// Checks how the pool hands out its fixed set of buffers: at once while some are free, not at all
// when a request with no waiting time finds none, and in order of arrival when requests wait. Each
// Acquire gives the caller one reference, and its Release sends the buffer to a waiting request or
// back to the free list.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_EQ(hr, S_OK);
    }
    void TearDown() override { CloseHandle(event); }
    // Must stay above the pool, whose constructor receives its address; declared below, its
    // initialiser would overwrite the reported result.
    HRESULT hr = S_OK;
    CDatagramPool pool{kDatagramBuffers, kDatagramBufferSize, &hr};
    HANDLE event = nullptr;
};

TEST_F(PoolTest, HandsOutEveryBufferThenNothingAtOnce) {
    std::vector<CDatagramBuffer*> taken;
    for (int i = 0; i < kDatagramBuffers; ++i) {
        CDatagramBuffer* b = pool.Acquire(event, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->references, 1);
        EXPECT_EQ(b->size, kDatagramBufferSize);
        taken.push_back(b);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.Acquire(event, 0), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(pool.WaitingCount(), 0) << "a request that gave up leaves the queue";
    // The most recently returned buffer is the next one handed out.
    taken.back()->Release();
    EXPECT_EQ(pool.Acquire(event, 0), taken.back());
    // The buffer acquired again is still in the list, so this releases each one exactly once.
    for (CDatagramBuffer* b : taken) b->Release();
    EXPECT_EQ(pool.FreeCount(), kDatagramBuffers);
}

TEST_F(PoolTest, AReleasedBufferGoesToTheOldestWaitingRequest) {
    std::vector<CDatagramBuffer*> taken;
    for (int i = 0; i < kDatagramBuffers; ++i) taken.push_back(pool.Acquire(event, 0));
    HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CDatagramBuffer* first = nullptr;
    CDatagramBuffer* later = nullptr;
    std::thread a([&] { first = pool.Acquire(event, 5000); });
    // Waiting until the first request is queued before starting the second thread fixes which one
    // is oldest.
    ASSERT_TRUE(filtertest::waitFor([&] { return pool.WaitingCount() == 1; }));
    std::thread b([&] { later = pool.Acquire(second, 5000); });
    ASSERT_TRUE(filtertest::waitFor([&] { return pool.WaitingCount() == 2; }));
    CDatagramBuffer* returned = taken.back();
    // Taken off the list because it now passes to the two requests; the final loop would otherwise
    // release it again.
    taken.pop_back();
    returned->Release();
    a.join();
    EXPECT_EQ(first, returned);
    EXPECT_EQ(first->references, 1);
    EXPECT_EQ(pool.FreeCount(), 0) << "the buffer went to the request, not to the free list";
    first->Release();
    b.join();
    EXPECT_EQ(later, returned);
    later->Release();
    for (CDatagramBuffer* t : taken) t->Release();
    EXPECT_EQ(pool.FreeCount(), kDatagramBuffers);
    CloseHandle(second);
}

}  // namespace
