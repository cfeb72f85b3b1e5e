// The pipeline's fixed pools and queues: a pool hands out each block once and says when it is
// empty; a queue keeps order, refuses past its capacity and once closed, and a closed queue
// releases a waiting taker.
#include "fixed_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace {

struct Block {
    int nValue;
};

TEST(FixedPoolTest, EveryBlockIsHandedOutOnceUntilGivenBack) {
    FixedPool<Block> pool;
    ASSERT_TRUE(pool.Init(3));
    std::set<Block*> out;
    for (int i = 0; i < 3; ++i) {
        Block* b = pool.Take();
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(out.insert(b).second) << "block handed out twice";
    }
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.Available(), 0u);
    Block* back = *out.begin();
    pool.Give(back);
    pool.Give(nullptr);
    EXPECT_EQ(pool.Available(), 1u);
    // The block given back last comes out first.
    EXPECT_EQ(pool.Take(), back);
    for (Block* b : out) pool.Give(b);
    EXPECT_EQ(pool.Available(), 3u);
    pool.Release();
    EXPECT_EQ(pool.Take(), nullptr);
}

TEST(FrameQueueTest, KeepsOrderAndRefusesPastCapacity) {
    FrameQueue<Block> q;
    ASSERT_TRUE(q.Init(3));
    Block b[4] = {{0}, {1}, {2}, {3}};
    EXPECT_EQ(q.Take(), nullptr);
    // Around the ring twice.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Put(&b[i]));
        EXPECT_FALSE(q.Put(&b[3]));
        EXPECT_EQ(q.Size(), 3u);
        EXPECT_EQ(q.Take(), &b[0]);
        EXPECT_TRUE(q.Put(&b[3]));
        EXPECT_EQ(q.TakeWait(), &b[1]);
        EXPECT_EQ(q.Take(), &b[2]);
        EXPECT_EQ(q.Take(), &b[3]);
        EXPECT_EQ(q.Size(), 0u);
    }
}

TEST(FrameQueueTest, ClosingRefusesNewElementsKeepsQueuedOnesAndReleasesAWaitingTaker) {
    FrameQueue<Block> q;
    ASSERT_TRUE(q.Init(4));
    std::promise<void> entered;
    auto taker = std::async(std::launch::async, [&] {
        entered.set_value();
        return q.TakeWait();
    });
    entered.get_future().wait();
    q.Close();
    EXPECT_EQ(taker.get(), nullptr);

    FrameQueue<Block> r;
    ASSERT_TRUE(r.Init(4));
    Block b{7};
    ASSERT_TRUE(r.Put(&b));
    r.Close();
    EXPECT_FALSE(r.Put(&b));
    EXPECT_EQ(r.TakeWait(), &b);
    EXPECT_EQ(r.TakeWait(), nullptr);
}

}  // namespace
