// The fixed-capacity ring and the element pool.
#include <gtest/gtest.h>

#include "ivw_test_util.h"
#include "util/circleVec.h"

namespace {

using ivw_test::LogTest;

// Runs the ring and the element pool through their limits: empty, full, out of range and
// exhausted. Ring positions count up from the first push and are not renumbered when the front is
// popped, so an index names an element rather than a distance from the front. The pool hands out
// groups of elements from a block and adds a block when it has nothing left to give. The logging
// fixture serves the ring's refusals, which show up as log lines and not as return values.
class Containers : public LogTest {};

TEST_F(Containers, RingRefusesToOverflowOrUnderflow) {
    open_log(0);
    FixSizeVec<char> ring(3);
    ring.pop_front();  // empty: nothing changes
    EXPECT_EQ(ring.front_pos(), 0);
    for (char c : {'a', 'b', 'c'}) ring.push_back(c);
    EXPECT_TRUE(ring.full());
    ring.push_back('x');  // full: nothing changes
    EXPECT_EQ(ring.size(), 3);
    EXPECT_EQ(ring[0], 'a');
    EXPECT_EQ(ring[2], 'c');
    ring.pop_front();
    ring.push_back('d');
    // Popping 'a' moved the front to position 1, so the new 'd' is position 3 although the
    // capacity is 3.
    EXPECT_EQ(std::string({ring[1], ring[2], ring[3]}), "bcd");
    EXPECT_EQ(ring.front(), 'b');
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(prefix_) + "pop_front | container should not empty");
    EXPECT_EQ(lines[1], std::string(prefix_) + "push_back | container is full, size = 3");
}

TEST(Ring, PositionsClampAndClear) {
    FixSizeVec<int> r(4);
    // Popping at size 3 keeps the ring below its capacity of 4. Eight pushes and five pops leave
    // positions 5, 6 and 7, holding 50, 60 and 70.
    for (int i = 0; i < 8; ++i) {
        if (r.size() == 3) r.pop_front();
        r.push_back(i * 10);
    }
    ASSERT_EQ(r.front_pos(), 5);
    ASSERT_EQ(r.end_pos(), 8);
    EXPECT_EQ(r[20], 70);  // past the newest: position 7
    EXPECT_EQ(r[-1], 50);  // negative: the oldest, position 5
    EXPECT_EQ(r[6], 60);
    r.clear();
    EXPECT_EQ(r.front_pos(), 0);
    EXPECT_EQ(r.end_pos(), 0);
    EXPECT_EQ(r.capacity(), 4);
    // After clear the numbering starts again, so this element is position 0.
    r.push_back(1);
    EXPECT_EQ(r[0], 1);
}

TEST(ElementPool, HandOutOrder) {
    FixElementMemPool<int> pool(10, 3);
    int* a = pool.Malloc();
    int* b = pool.Malloc();
    int* c = pool.Malloc();
    const int* first = pool.block(0)->data;
    // Ten elements are rounded down to whole groups of three, which leaves 9 and puts the groups
    // at offsets 0, 3 and 6.
    EXPECT_EQ(pool.block(0)->count, 9u);
    EXPECT_EQ(a - first, 0);
    EXPECT_EQ(b - first, 3);
    EXPECT_EQ(c - first, 6);
    pool.Free(b);
    pool.Free(a);
    // Given-back elements come back only after the current block is used up, in the order given back.
    EXPECT_EQ(pool.Malloc(), b);
    EXPECT_EQ(pool.Malloc(), a);
    int* d = pool.Malloc();
    EXPECT_EQ(pool.block_count(), 2u);
    EXPECT_EQ(d, pool.block(1)->data);
    d[0] = d[1] = d[2] = 5;  // a whole group is usable

    pool.reset();
    EXPECT_EQ(pool.block_count(), 1u);
    EXPECT_EQ(pool.Malloc(), first);

    // A block of 2 cannot hold one group of 3, so requests give null, and asking again does not
    // add blocks.
    FixElementMemPool<int> tiny(2, 3);
    EXPECT_EQ(tiny.Malloc(), nullptr);
    EXPECT_EQ(tiny.Malloc(), nullptr);
    EXPECT_EQ(tiny.block_count(), 1u);
}

}  // namespace
