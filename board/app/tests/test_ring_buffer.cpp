// Overwriting byte ring: scripted cases through the record's operations, and rings set up and
// released while another ring is busy on other threads.
#include "ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Exercises ring_buffer_t through its function pointers: by scripted steps, with bad arguments,
// and under threads. In the scripted part a Case gives a capacity and a list of Steps, RunStep
// turns each Step into one call, and the test compares the result and any bytes read. The steps of
// a case share one ring, so each depends on the state left by those before it. The threaded part
// keeps one ring busy while the main thread sets up and releases others.
enum Op { kWrite, kRead, kReadEnd, kSize, kIsFull, kIsFullWith, kIsEmpty, kPercent, kClean };

// Steps are brace-initialised by position, so the field order matters; nFirst comes last because
// few steps set it. Written values count up from nFirst, which lets the expected bytes show which
// writes survived: {kWrite, 3, 3, {}, 10} writes 10, 11, 12.
struct Step {
    Op nOp;
    int nArg;                    // bytes to write (0, 1, 2, ...) from nFirst, bytes to read, or size
    int nExpected;               // the operation's result
    std::vector<uint8_t> bytes;  // what a read hands out
    uint8_t nFirst = 0;          // first value written
};

struct Case {
    const char* sName;
    int nCapacity;
    std::vector<Step> steps;
};

// Performs one step, putting the call's result in nResult and returning the bytes handed out,
// which are empty for operations that do not read.
std::vector<uint8_t> RunStep(ring_buffer_t& ring, const Step& s, int& nResult) {
    // Both buffers hold at least one byte, so a zero-length call still passes a valid pointer and
    // its -1 comes from the length. The 0xEE fill makes bytes that were counted but not written
    // stand out.
    std::vector<uint8_t> out(static_cast<size_t>(s.nArg > 0 ? s.nArg : 1), 0xEE);
    std::vector<uint8_t> in(static_cast<size_t>(s.nArg > 0 ? s.nArg : 1));
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(s.nFirst + i);
    switch (s.nOp) {
    case kWrite: nResult = ring.write(&ring, in.data(), s.nArg); return {};
    case kRead: nResult = ring.read(&ring, out.data(), s.nArg); break;
    case kReadEnd: nResult = ring.read_end(&ring, out.data(), s.nArg); break;
    case kSize: nResult = ring.get_size(&ring); return {};
    case kIsFull: nResult = ring.isFull(&ring); return {};
    case kIsFullWith: nResult = ring.isFullWithData(&ring, s.nArg); return {};
    case kIsEmpty: nResult = ring.isEmpty(&ring); return {};
    case kPercent: nResult = ring.percent(&ring); return {};
    case kClean:
        ring.clean(&ring);
        nResult = 0;
        return {};
    }
    // Cuts the buffer to the reported count: reading 5 with 3 stored leaves 3 bytes to compare,
    // and a refused read (-1) leaves none.
    out.resize(static_cast<size_t>(nResult > 0 ? nResult : 0));
    return out;
}

TEST(RingBufferTest, ScriptedCases) {
    // A write reports the full requested count even when it overwrites: 10 bytes into a ring of 8
    // returns 10, drops 0 and 1, and leaves 2 to 9. read_end also removes what it returns, so
    // taking 3 of 8 leaves 5. isFullWithData asks about a future write: with 3 of 5 stored, 1 more
    // is not full and 2 more is.
    const std::vector<Case> cases = {
        {"wrap keeps the newest bytes",
         8,
         {{kWrite, 10, 10, {}},
          {kSize, 0, 8, {}},
          {kIsFull, 0, 1, {}},
          {kRead, 8, 8, {2, 3, 4, 5, 6, 7, 8, 9}},
          {kIsEmpty, 0, 1, {}}}},
        {"read_end takes the most recent bytes",
         8,
         {{kWrite, 10, 10, {}}, {kReadEnd, 3, 3, {7, 8, 9}}, {kSize, 0, 5, {}}}},
        {"read_end longer than the ring is cut to it",
         4,
         {{kWrite, 6, 6, {}}, {kReadEnd, 9, 4, {2, 3, 4, 5}}, {kSize, 0, 0, {}}}},
        {"read more than stored",
         8,
         {{kWrite, 3, 3, {}}, {kRead, 5, 3, {0, 1, 2}}, {kRead, 1, 0, {}}, {kIsEmpty, 0, 1, {}}}},
        {"reads and writes wrap around the end",
         4,
         {{kWrite, 3, 3, {}}, {kRead, 2, 2, {0, 1}}, {kWrite, 3, 3, {}, 10}, {kRead, 4, 4, {2, 10, 11, 12}}}},
        {"full and nearly full",
         5,
         {{kWrite, 3, 3, {}},
          {kIsFull, 0, 0, {}},
          {kIsFullWith, 1, 0, {}},
          {kIsFullWith, 2, 1, {}},
          {kWrite, 2, 2, {}},
          {kIsFull, 0, 1, {}}}},
        {"percent truncates",
         3,
         {{kWrite, 1, 1, {}}, {kPercent, 0, 33, {}}, {kWrite, 1, 1, {}}, {kPercent, 0, 66, {}}}},
        {"percent of a ring without storage", 0, {{kPercent, 0, -4, {}}}},
        {"a ring without storage takes nothing", 0, {{kWrite, 1, -1, {}}, {kSize, 0, 0, {}}}},
        {"empty writes and reads are refused",
         4,
         {{kWrite, 2, 2, {}}, {kWrite, 0, -1, {}}, {kRead, 0, -1, {}}, {kReadEnd, 0, -1, {}}, {kSize, 0, 2, {}}}},
        {"clean empties",
         4,
         {{kWrite, 3, 3, {}}, {kClean, 0, 0, {}}, {kSize, 0, 0, {}}, {kWrite, 1, 1, {}, 42}, {kRead, 4, 1, {42}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // The spare byte keeps data() non-null at capacity 0, since init refuses a null storage
        // pointer but accepts a zero capacity.
        std::vector<uint8_t> storage(static_cast<size_t>(c.nCapacity) + 1);
        ring_buffer_t ring;
        ASSERT_EQ(ring_buffer_init(&ring, storage.data(), c.nCapacity), 1);
        int nStep = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(nStep++);
            int nResult = 0;
            std::vector<uint8_t> got = RunStep(ring, s, nResult);
            EXPECT_EQ(nResult, s.nExpected);
            if (s.nOp == kRead || s.nOp == kReadEnd) {
                EXPECT_EQ(got, s.bytes);
            }
        }
        ring_buffer_uninit(&ring);
    }
}

TEST(RingBufferTest, BadArgumentsAreRefused) {
    uint8_t storage[4];
    ring_buffer_t ring;
    EXPECT_EQ(ring_buffer_init(nullptr, storage, 4), -1);
    EXPECT_EQ(ring_buffer_init(&ring, nullptr, 4), -1);
    EXPECT_EQ(ring_buffer_init(&ring, storage, -1), -1);
    ASSERT_EQ(ring_buffer_init(&ring, storage, 4), 1);
    EXPECT_EQ(ring.write(&ring, nullptr, 1), -1);
    // The functions take the ring as an explicit argument, so a null ring can be passed through
    // the pointers of a valid one.
    EXPECT_EQ(ring.read(nullptr, storage, 1), -1);
    EXPECT_EQ(ring.get_size(nullptr), -1);
    EXPECT_EQ(ring.isFull(nullptr), -1);
    EXPECT_EQ(ring.percent(nullptr), -1);
    ring_buffer_uninit(nullptr);
}

// The pipeline sets up its rings while others may already run; setting up or releasing one ring
// must not disturb the lock that a busy ring is using.
TEST(RingBufferTest, SettingUpOtherRingsLeavesABusyRingConsistent) {
    constexpr int kCapacity = 64;
    constexpr int kRounds = 20000;
    std::vector<uint8_t> storage(kCapacity);
    ring_buffer_t busy;
    ASSERT_EQ(ring_buffer_init(&busy, storage.data(), kCapacity), 1);

    std::atomic<bool> bDone{false};
    std::atomic<int> nBroken{0};
    std::thread writer([&] {
        uint8_t nNext = 0;
        for (int i = 0; i < kRounds; ++i) {
            uint8_t chunk[5];
            for (uint8_t& b : chunk) b = nNext++;
            busy.write(&busy, chunk, sizeof(chunk));
        }
        // Ends the loops of both the reader and the main thread, which run for as long as the
        // writer does.
        bDone = true;
    });
    std::thread reader([&] {
        uint8_t out[kCapacity];
        while (!bDone) {
            int n = busy.read(&busy, out, sizeof(out));
            // Only neighbours within one read are compared. Between two reads the writer may
            // overwrite unread bytes, so a gap there is legitimate.
            for (int i = 1; i < n; ++i) {
                // The cast wraps 255 + 1 to 0, matching the writer's uint8_t counter, so the wrap
                // does not count as a break.
                if (static_cast<uint8_t>(out[i - 1] + 1) != out[i]) ++nBroken;  // bytes come out in order
            }
        }
    });
    std::vector<uint8_t> other(16);
    while (!bDone) {
        ring_buffer_t ring;
        ring_buffer_init(&ring, other.data(), static_cast<int>(other.size()));
        ring_buffer_uninit(&ring);
    }
    writer.join();
    reader.join();
    EXPECT_EQ(nBroken.load(), 0);
}

}  // namespace
