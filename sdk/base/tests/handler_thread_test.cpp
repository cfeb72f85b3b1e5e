#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"
#include "handler.h"
#include "handler_thread.h"
#include "thread.h"

namespace {

using android::StrongRef;
using xelu::Handler;
using xelu::HandlerThread;

// Records the codes it handles; a message with code kLast signals done.
class Recorder : public Handler {
public:
    static constexpr int kLast = 999;
    explicit Recorder(const StrongRef<android::Looper>& looper) : Handler(looper) {}
    void handleMessage(const Message& message) override {
        if (message.what == kLast) {
            done.set();
            return;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mWhats.push_back(message.what);
    }
    std::vector<int> whats() {
        std::lock_guard<std::mutex> lock(mLock);
        return mWhats;
    }
    Event done;

private:
    std::mutex mLock;
    std::vector<int> mWhats;  // guarded by mLock
};

// Holds the looper's thread inside a message until released.
class Blocker : public Handler {
public:
    explicit Blocker(const StrongRef<android::Looper>& looper) : Handler(looper) {}
    void handleMessage(const Message&) override {
        entered.set();
        release.wait();
    }
    Event entered, release;
};

StrongRef<HandlerThread> startThread(const char* name) {
    StrongRef<HandlerThread> thread(new HandlerThread(name));
    EXPECT_EQ(0, thread->start(0));
    return thread;
}

TEST(Handler, PostsAndRemovalsWhileTheLooperIsBusy) {
    struct Case {
        const char* name;
        void (*act)(Recorder&);
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"front after earlier fronts, before timed ones",
         [](Recorder& r) {
             r.sendMessage(Message(1));
             r.sendMessage(Message(2), true);
             r.sendMessage(Message(3), true);
         },
         {2, 3, 1}},
        {"removeMessagesFrom(3) keeps 1 and 2",
         [](Recorder& r) {
             for (int what : {1, 2, 3, 7}) {
                 r.sendMessage(Message(what));
             }
             r.removeMessagesFrom(3);
         },
         {1, 2}},
        {"removeMessages by code",
         [](Recorder& r) {
             for (int what : {1, 2, 1, 3}) {
                 r.sendMessage(Message(what));
             }
             r.removeMessages(1);
         },
         {2, 3}},
        {"removeAllMessages",
         [](Recorder& r) {
             r.sendMessage(Message(1));
             r.sendMessageDelayed(Message(2), 0);
             r.removeAllMessages();
         },
         {}},
    };
    StrongRef<HandlerThread> thread = startThread("HandlerCases");
    for (const Case& c : cases) {
        StrongRef<Blocker> blocker(new Blocker(thread->getLooper()));
        StrongRef<Recorder> recorder(new Recorder(thread->getLooper()));
        blocker->sendMessage(Message(0));
        blocker->entered.wait();
        c.act(*recorder);
        recorder->sendMessage(Message(Recorder::kLast));
        blocker->release.set();
        recorder->done.wait();
        EXPECT_EQ(c.expected, recorder->whats()) << c.name;
    }
    thread->requestExit();
    EXPECT_EQ(0, thread->join());
}

TEST(Handler, WithoutALooperEveryOperationDoesNothing) {
    StrongRef<Recorder> recorder(new Recorder(StrongRef<android::Looper>()));
    recorder->sendMessage(Message(1));
    recorder->sendMessage(Message(1), true);
    recorder->sendMessageDelayed(Message(1), 5);
    recorder->removeMessages(1);
    recorder->removeMessagesFrom(0);
    recorder->removeAllMessages();
    EXPECT_EQ(1, recorder->getStrongCount());  // no message holds it
}

TEST(HandlerThread, RequestExitEndsAThreadAsleepInItsLongPoll) {
    StrongRef<HandlerThread> thread = startThread("LongPoll");
    StrongRef<Recorder> recorder(new Recorder(thread->getLooper()));
    recorder->sendMessage(Message(Recorder::kLast));
    recorder->done.wait();  // the thread is now going back to sleep for 600,000 ms
    thread->requestExit();
    EXPECT_EQ(0, thread->join());
}

// Sets its event when destroyed, after one more post to the handler it was given: a destructor may
// post, and it runs while the looper is being emptied.
class Farewell : public android::RefBase {
public:
    Farewell(Event* gone, const StrongRef<Handler>& to) : mGone(gone), mTo(to) {}

protected:
    ~Farewell() override {
        mTo->sendMessage(Message(2));
        mGone->set();
    }

private:
    Event* const mGone;
    const StrongRef<Handler> mTo;
};

// Inside its first message, holds the looper's thread until released and then posts itself a
// follow-up due in an hour, carrying a Farewell: what a handler does when its thread is told to end
// while it is busy. Sets gone when destroyed.
class LatePoster : public Handler {
public:
    LatePoster(const StrongRef<android::Looper>& looper, Event* entered, Event* release, Event* gone, Event* objectGone)
        : Handler(looper), mEntered(entered), mRelease(release), mGone(gone), mObjectGone(objectGone) {}
    void handleMessage(const Message& message) override {
        if (message.what != 1) {
            return;
        }
        mEntered->set();
        mRelease->wait();
        sendMessageDelayed(Message(3, 0, 0, std::string(), new Farewell(mObjectGone, this)), kHourMs);
    }

protected:
    ~LatePoster() override { mGone->set(); }

private:
    static constexpr int64_t kHourMs = 3600 * 1000;
    Event *const mEntered, *const mRelease, *const mGone, *const mObjectGone;
};

// A message posted to a thread that is ending, after its handler's messages were removed, must not
// keep the handler (which holds the looper, which holds the message) for ever; nor may a post to the
// looper once its thread has ended.
TEST(HandlerThread, EndingLetsGoOfWhatIsStillQueuedAndOfLaterPosts) {
    constexpr int64_t kWaitMs = 60000;  // a bound for a hang only
    struct Case {
        const char* name;
        bool ownerLeaves;  // instead of requesting the exit, the last outside owner lets go
    };
    const Case cases[] = {{"exit requested", false}, {"last owner leaves", true}};
    for (const Case& c : cases) {
        StrongRef<HandlerThread> thread = startThread("Ending");
        const StrongRef<android::Looper> looper = thread->getLooper();
        Event entered, release, handlerGone, objectGone;
        {
            StrongRef<LatePoster> poster(new LatePoster(looper, &entered, &release, &handlerGone, &objectGone));
            poster->sendMessage(Message(1));
            entered.wait();
            poster->removeAllMessages();
        }
        if (c.ownerLeaves) {
            thread.clear();
        } else {
            thread->requestExit();
        }
        release.set();
        if (thread) {
            EXPECT_EQ(0, thread->join()) << c.name;
        } else {
            EXPECT_TRUE(android::Thread::waitForAgentThreads(kWaitMs)) << c.name;
        }
        EXPECT_TRUE(objectGone.isSet()) << c.name;
        EXPECT_TRUE(handlerGone.isSet()) << c.name;
        EXPECT_TRUE(looper->queuedMessages().empty()) << c.name;

        Event lateGone;
        StrongRef<Recorder> recorder(new Recorder(looper));
        recorder->sendMessageDelayed(Message(1, 0, 0, std::string(), new Farewell(&lateGone, recorder)), 0);
        EXPECT_TRUE(lateGone.isSet()) << c.name;
        EXPECT_EQ(1, recorder->getStrongCount()) << c.name;  // no message holds it
    }
}

TEST(HandlerThreadRegistry, OneThreadPerSessionAndName) {
    StrongRef<HandlerThread> first = xelu::getSessionHandlerThread(11, "XELUTimer", 0);
    StrongRef<HandlerThread> again = xelu::getSessionHandlerThread(11, "XELUTimer", -20);
    StrongRef<HandlerThread> otherSession = xelu::getSessionHandlerThread(12, "XELUTimer", 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(otherSession);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->getLooper(), again->getLooper());
    EXPECT_NE(first, otherSession);
    EXPECT_NE(first->getLooper(), otherSession->getLooper());
    EXPECT_EQ(first, xelu::findSessionHandlerThread(11, "XELUTimer"));
    EXPECT_FALSE(xelu::findSessionHandlerThread(11, "XELUSender"));
    EXPECT_FALSE(xelu::findSessionHandlerThread(13, "XELUTimer"));
    xelu::quitSessionHandlerThreads(11);
    xelu::quitSessionHandlerThreads(12);
    xelu::quitSessionHandlerThreads(14);  // never registered
    EXPECT_EQ(0, first->join());
    EXPECT_EQ(0, otherSession->join());
}

TEST(HandlerThreadRegistry, QuitEndsTheSessionsThreadsAndGetStartsANewOne) {
    StrongRef<HandlerThread> old = xelu::getSessionHandlerThread(21, "XELUTimer", 0);
    ASSERT_TRUE(old);
    xelu::quitSessionHandlerThreads(21);
    EXPECT_FALSE(xelu::findSessionHandlerThread(21, "XELUTimer"));
    // Ends at once although its poll would sleep for 600,000 ms.
    EXPECT_EQ(0, old->join());

    StrongRef<HandlerThread> renewed = xelu::getSessionHandlerThread(21, "XELUTimer", 0);
    ASSERT_TRUE(renewed);
    EXPECT_NE(old, renewed);
    StrongRef<Recorder> recorder(new Recorder(renewed->getLooper()));
    recorder->sendMessage(Message(Recorder::kLast));
    recorder->done.wait();  // it runs
    xelu::quitSessionHandlerThreads(21);
    EXPECT_EQ(0, renewed->join());
}

// Leaves exactly `spare` descriptors free until destroyed.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int spare) {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        rlimit low = mSaved;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            mFds.push_back(fd);
        }
        for (int i = 0; i < spare && !mFds.empty(); ++i) {
            close(mFds.back());
            mFds.pop_back();
        }
    }
    ~DescriptorShortage() {
        for (int fd : mFds) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &mSaved);
    }

private:
    rlimit mSaved{};
    std::vector<int> mFds;
};

TEST(HandlerThread, RefusesToRunWithoutWakePipeOrEpoll) {
    // A thread that has its descriptors starts. (Run first also because the sanitizers' own checks
    // need a descriptor the first time they meet a class.) Its looper is kept, so that its
    // descriptors are not freed by its ending thread while the shortage is being set up.
    StrongRef<android::Looper> kept;
    {
        StrongRef<HandlerThread> thread = startThread("LooperFirst");
        kept = thread->getLooper();
        EXPECT_TRUE(kept);
        thread->requestExit();
        EXPECT_EQ(0, thread->join());
    }
#ifdef CORVANE_UBSAN
    // The undefined-behaviour runtime checks a type through a pipe of its own whenever its lossy type
    // cache misses, on any thread (the failed thread's own exit included), so it reports false
    // "invalid vptr" errors while descriptors are exhausted. The plain and thread builds run this.
    GTEST_SKIP() << "the type checks of this build need descriptors of their own";
#endif
    // 0 and 1 spare: no wake pipe; 2 spare: the pipe but no epoll instance.
    for (int spare : {0, 1, 2}) {
        StrongRef<HandlerThread> thread(new HandlerThread("NoLooper"));
        int32_t started;
        {
            DescriptorShortage shortage(spare);
            started = thread->start(0);
        }
        EXPECT_EQ(-EMFILE, started) << spare << " spare descriptors";
        EXPECT_FALSE(thread->getLooper()) << spare << " spare descriptors";
        if (started == 0) {
            thread->requestExit();  // a fault: let the join below end
        }
        // The failure is reported, and the thread does not linger.
        EXPECT_EQ(-EMFILE, thread->join());
    }
}

}  // namespace
