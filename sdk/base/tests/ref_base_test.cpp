/*
 * Exercises the strong and weak counting of RefBase objects, then the clock helpers. A small
 * counted type reports through pointers into the test's own variables, so its destruction can
 * still be seen once the object is gone. The objects are created with new and freed by their last
 * reference, never by the tests.
 */
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "clocks.h"
#include "ref_base.h"

namespace {

using android::RefBase;
using android::StrongRef;
using android::WeakRef;

// Does not own the variables it points to; they must outlive the object. Either pointer may be
// null.
struct Counted : RefBase {
    explicit Counted(std::atomic<int>* firstStrongCalls = nullptr, bool* destroyed = nullptr)
        : firstStrongCalls(firstStrongCalls), destroyed(destroyed) {}
    ~Counted() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }
    void onFirstStrong() override {
        if (firstStrongCalls != nullptr) {
            ++*firstStrongCalls;
        }
    }
    std::atomic<int>* firstStrongCalls;
    bool* destroyed;
};

TEST(RefBase, TwoThreadsTakingTheFirstStrongReferenceRunOnFirstStrongOnce) {
    // Repeated, so that the two threads do meet inside incStrong.
    for (int round = 0; round < 300; ++round) {
        std::atomic<int> firstStrongCalls{0};
        Counted* object = new Counted(&firstStrongCalls);
        std::atomic<int> ready{0};
        StrongRef<Counted> a, b;
        // Both threads spin until the other has arrived, so the two assignments start almost
        // together. Each writes its own slot, leaving the object's counts as the only thing they
        // contend for.
        auto take = [&](StrongRef<Counted>* slot) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            *slot = object;
        };
        std::thread first(take, &a);
        std::thread second(take, &b);
        first.join();
        second.join();
        ASSERT_EQ(1, firstStrongCalls.load()) << "round " << round;
        ASSERT_EQ(2, object->getStrongCount()) << "round " << round;
    }
}

TEST(RefBase, LastStrongReferenceGoesWhileAWeakOneIsHeld) {
    bool destroyed = false;
    StrongRef<Counted> strong(new Counted(nullptr, &destroyed));
    WeakRef<Counted> weak(strong);
    {
        // The inner scope drops this reference before strong is cleared; otherwise the object
        // would outlive the clear.
        StrongRef<Counted> again = weak.toStrong();
        ASSERT_EQ(strong, again);
        EXPECT_EQ(2, strong->getStrongCount());
    }
    strong.clear();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(weak.toStrong());
    // Dropping weak frees the counts record; the sanitizer builds report it if not.
}

TEST(RefBase, ObjectNeverStronglyReferencedGoesWithItsLastWeakReference) {
    bool destroyed = false;
    Counted* object = new Counted(nullptr, &destroyed);
    // The weak count goes from 0 to 1 and back with no strong reference ever taken, and that last
    // decrement deletes the object. Afterwards only the flag may be read.
    object->getRefCounts()->incWeak();
    object->getRefCounts()->decWeak();
    EXPECT_TRUE(destroyed);
}

TEST(RefBase, AssigningAnObjectToItsOwnReferenceKeepsIt) {
    bool destroyed = false;
    StrongRef<Counted> strong(new Counted(nullptr, &destroyed));
    Counted* raw = strong.get();
    // The new reference has to be taken before the old one is released; the other order would
    // bring the count from 1 to 0 and delete the object.
    strong = raw;
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(1, strong->getStrongCount());
}

TEST(Clocks, TimeoutDelayMillis) {
    struct Case {
        int64_t referenceNs;
        int64_t deadlineNs;
        int expected;
    };
    // Part milliseconds round up, so 20400000 ns gives 21, and a deadline reached or passed gives
    // 0. The largest delay returned is 2147483646; one nanosecond more gives -1, as does the last
    // row, whose difference does not fit in 64 bits.
    const Case cases[] = {
        {0, 1, 1},
        {5, 5, 0},
        {10, 5, 0},
        {0, 1000000, 1},
        {0, 1000001, 2},
        {0, 20400000, 21},
        {0, 2147483646000000LL, 2147483646},
        {0, 2147483646000001LL, -1},
        {-1000, 2147483645999000LL, 2147483646},
        {INT64_MIN, INT64_MAX, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, timeoutDelayMillis(c.referenceNs, c.deadlineNs))
            << c.referenceNs << " -> " << c.deadlineNs;
    }
}

TEST(Clocks, TestOffsetMovesWallAndBootClocksButNotTheLoopersClock) {
    constexpr int64_t kOffsetNs = 3600LL * 1000000000LL;
    const int64_t wall = systemTimeNanos(0);
    const int64_t boot = systemTimeNanos(4);
    const int64_t mono = systemTimeNanos(1);
    setTestClockOffsetNanos(kOffsetNs);
    const int64_t wallShifted = systemTimeNanos(0);
    const int64_t bootShifted = systemTimeNanos(4);
    const int64_t monoAfter = systemTimeNanos(1);
    // Back to zero before the checks, so that the offset does not leak into later tests.
    setTestClockOffsetNanos(0);
    EXPECT_GE(wallShifted - wall, kOffsetNs);
    EXPECT_GE(bootShifted - boot, kOffsetNs);
    EXPECT_LT(monoAfter - mono, kOffsetNs);
    EXPECT_GE(systemTimeMillis(4), boot / 1000000);
}

TEST(Clocks, LocalTimeStringHasTheLogsForm) {
    const std::string text = getLocalTimeString();
    // %d would also accept unpadded numbers; the length of 23 is what shows that every field has
    // its leading zeros.
    ASSERT_EQ(23u, text.size()) << text;
    int year, month, day, hour, minute, second, millis;
    ASSERT_EQ(7, sscanf(text.c_str(), "%d/%d/%d %d:%d:%d %d", &year, &month, &day, &hour, &minute, &second, &millis))
        << text;
    EXPECT_GE(month, 1);
    EXPECT_LE(month, 12);
    EXPECT_LT(millis, 1000);
}

}  // namespace
