#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.h"
#include "looper.h"

namespace {

using android::Looper;
using android::MessageHandler;
using android::StrongRef;

constexpr int kMonotonic = 1;
constexpr int64_t kSecondNs = 1000000000;
constexpr int64_t kHourNs = 3600 * kSecondNs;

// Records the codes it receives; runs on the thread that polls.
struct Recorder : MessageHandler {
    void handleMessage(const Message& message) override { whats.push_back(message.what); }
    std::vector<int> whats;
};

StrongRef<Looper> makeLooper() {
    StrongRef<Looper> looper = Looper::create();
    EXPECT_TRUE(looper);
    return looper;
}

TEST(Looper, DeliveryOrder) {
    enum Kind { AT, FRONT, NOW };
    struct Post {
        Kind kind;
        int64_t atNs;  // for AT: relative to a moment one second ago
        int what;
    };
    struct Case {
        const char* name;
        std::vector<Post> posts;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"equal due times in posting order", {{AT, 0, 1}, {AT, 0, 2}, {AT, 0, 3}}, {1, 2, 3}},
        {"front after earlier fronts, before timed",
         {{AT, 0, 1}, {FRONT, 0, 2}, {AT, -5, 3}, {FRONT, 0, 4}},
         {2, 4, 3, 1}},
        {"delay 0 behind messages already due", {{AT, 0, 1}, {NOW, 0, 2}, {AT, 100, 3}}, {1, 3, 2}},
    };
    for (const Case& c : cases) {
        StrongRef<Looper> looper = makeLooper();
        StrongRef<Recorder> recorder(new Recorder);
        const int64_t base = systemTimeNanos(kMonotonic) - kSecondNs;
        for (const Post& p : c.posts) {
            if (p.kind == AT) {
                looper->sendMessageAtTime(base + p.atNs, recorder, Message(p.what));
            } else if (p.kind == FRONT) {
                looper->sendMessageAtTime(0, recorder, Message(p.what));
            } else {
                looper->sendMessage(recorder, Message(p.what));
            }
        }
        EXPECT_EQ(Looper::POLL_CALLBACK, looper->poll(0)) << c.name;
        EXPECT_EQ(c.expected, recorder->whats) << c.name;
    }
}

TEST(Looper, PollWithoutWaiting) {
    struct Case {
        const char* name;
        std::function<void(Looper&, const StrongRef<Recorder>&)> setup;
        int expected;
    };
    const Case cases[] = {
        {"nothing queued", [](Looper&, const StrongRef<Recorder>&) {}, Looper::POLL_TIMEOUT},
        {"wake pending", [](Looper& l, const StrongRef<Recorder>&) { l.wake(); }, Looper::POLL_WAKE},
        {"a new head wakes",
         [](Looper& l, const StrongRef<Recorder>& r) {
             l.sendMessageAtTime(systemTimeNanos(kMonotonic) + kHourNs, r, Message(1));
         },
         Looper::POLL_WAKE},
        {"a message behind the head writes no wake byte",
         [](Looper& l, const StrongRef<Recorder>& r) {
             l.sendMessageAtTime(systemTimeNanos(kMonotonic) + kHourNs, r, Message(1));
             l.poll(0);  // drains the head's wake byte
             l.sendMessageAtTime(systemTimeNanos(kMonotonic) + 2 * kHourNs, r, Message(2));
         },
         Looper::POLL_TIMEOUT},
        {"due message", [](Looper& l, const StrongRef<Recorder>& r) { l.sendMessage(r, Message(1)); },
         Looper::POLL_CALLBACK},
    };
    for (const Case& c : cases) {
        StrongRef<Looper> looper = makeLooper();
        StrongRef<Recorder> recorder(new Recorder);
        c.setup(*looper, recorder);
        EXPECT_EQ(c.expected, looper->poll(0)) << c.name;
    }
}

TEST(Looper, LongPollReturnsAtOnceOnAPostFromAnotherThread) {
    StrongRef<Looper> looper = makeLooper();
    StrongRef<Recorder> recorder(new Recorder);
    std::thread poster([&] { looper->sendMessage(recorder, Message(7)); });
    const int result = looper->poll(600000);
    poster.join();
    EXPECT_EQ(Looper::POLL_CALLBACK, result);
    EXPECT_EQ(std::vector<int>{7}, recorder->whats);
}

TEST(Looper, WaitForADueMessageIsRoundedUpToWholeMilliseconds) {
    constexpr int64_t kDelayNs = 20400000;  // 20.4 ms
    constexpr int kAttempts = 100;
    // The first poll takes the new head's wake byte and learns when the head is due. A thread held up
    // for longer than the delay before that poll finds the message due already and delivers it there:
    // then nothing is left to wait for (a second poll would sleep its whole 600 s), and the attempt
    // says nothing about the wait, so it is made again on a new looper.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        StrongRef<Looper> looper = makeLooper();
        StrongRef<Recorder> recorder(new Recorder);
        const int64_t due = systemTimeNanos(kMonotonic) + kDelayNs;
        looper->sendMessageAtTime(due, recorder, Message(1));
        const int first = looper->poll(600000);
        if (first == Looper::POLL_CALLBACK) {
            EXPECT_EQ(std::vector<int>{1}, recorder->whats);
            continue;
        }
        EXPECT_EQ(Looper::POLL_WAKE, first);
        ASSERT_EQ(1u, looper->queuedMessages().size());
        // Waiting 20 ms instead of 21 would end before the message is due and deliver nothing.
        EXPECT_EQ(Looper::POLL_CALLBACK, looper->poll(600000));
        EXPECT_GE(systemTimeNanos(kMonotonic), due);
        EXPECT_EQ(std::vector<int>{1}, recorder->whats);
        return;
    }
    FAIL() << "every first poll came after the message was due";
}

TEST(Looper, RemoveMessagesFromKeepsLowerCodesAndOtherHandlers) {
    StrongRef<Looper> looper = makeLooper();
    StrongRef<Recorder> mine(new Recorder);
    StrongRef<Recorder> other(new Recorder);
    for (int what : {5, 6, 1000, 4, -1}) {
        looper->sendMessage(mine, Message(what));
        looper->sendMessage(other, Message(what));
    }
    looper->removeMessagesFrom(mine, 5);
    looper->poll(0);
    EXPECT_EQ((std::vector<int>{4, -1}), mine->whats);
    EXPECT_EQ((std::vector<int>{5, 6, 1000, 4, -1}), other->whats);
}

TEST(Looper, QueuedMessageKeepsItsObjectAndHandlerUntilRemoved) {
    struct Tracked : android::RefBase {
        explicit Tracked(bool* gone) : gone(gone) {}
        ~Tracked() override { *gone = true; }
        bool* gone;
    };
    bool objectGone = false;
    StrongRef<Looper> looper = makeLooper();
    StrongRef<Recorder> recorder(new Recorder);
    looper->sendMessageDelayed(kHourNs, recorder, Message(1, 0, 0, std::string(), new Tracked(&objectGone)));
    EXPECT_FALSE(objectGone);
    looper->removeMessages(recorder);
    EXPECT_TRUE(objectGone);
    EXPECT_EQ(1, recorder->getStrongCount());
}

TEST(Looper, PrepareBindsOneLooperToTheThread) {
    StrongRef<Looper> first, again, other;
    std::thread t([&] {
        first = Looper::prepare();
        again = Looper::prepare();
    });
    t.join();
    std::thread u([&] { other = Looper::prepare(); });
    u.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    // Held by first and again only: the thread's slot let go of its reference when the thread ended.
    EXPECT_EQ(2, first->getStrongCount());
}

}  // namespace
