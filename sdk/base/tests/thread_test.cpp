/*
 * Drives a Thread through its life: start, refusal to start twice, exit requests, join and
 * deletion by its last owner. ScriptedThread takes its hooks from the test. Where timing matters,
 * the hook sets one Event to say that it has arrived and then waits on a second, so the test acts
 * while the thread is held at a known point and no sleep is needed. Hooks are assigned before run,
 * as nothing guards them against the running thread.
 */
#include <atomic>
#include <functional>
#include <pthread.h>

#include <gtest/gtest.h>

#include "events.h"
#include "thread.h"

namespace {

using android::StrongRef;
using android::Thread;

// A thread whose hooks are given by the test; it signals destroyed on the thread that deletes it.
class ScriptedThread : public Thread {
public:
    // With the default hooks the thread starts with status 0, runs one body and ends.
    std::function<int32_t()> before = [] { return 0; };
    std::function<bool(ScriptedThread&)> body = [](ScriptedThread&) { return false; };
    std::atomic<int> bodies{0};
    Event* destroyed = nullptr;
    pthread_t* destroyedOn = nullptr;

protected:
    ~ScriptedThread() override {
        // The id has to be stored before the event is set, since the waiting test reads it as soon
        // as it wakes.
        if (destroyedOn != nullptr) {
            *destroyedOn = pthread_self();
        }
        if (destroyed != nullptr) {
            destroyed->set();
        }
    }
    int32_t beforeLoop() override { return before(); }
    bool loopOnce() override {
        // Counted on entry, so a body still under way is included.
        ++bodies;
        return body(*this);
    }
};

TEST(Thread, SecondRunWhileRunningIsRefused) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    Event inBody, release;
    thread->body = [&](ScriptedThread&) {
        inBody.set();
        release.wait();
        return false;
    };
    ASSERT_EQ(0, thread->run("RunTwice"));
    inBody.wait();
    EXPECT_EQ(Thread::ALREADY_RUNNING, thread->run("RunTwice"));
    release.set();
    EXPECT_EQ(0, thread->join());
    EXPECT_EQ(1, thread->bodies.load());
}

TEST(Thread, JoinOfANeverRunThreadReturnsAtOnce) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    // With nothing running there is nothing to wait for, and the status is still 0.
    EXPECT_EQ(0, thread->join());
}

TEST(Thread, JoinFromTheThreadItselfIsRefused) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    std::atomic<int32_t> selfJoin{0};
    thread->body = [&](ScriptedThread& self) {
        // join compares the recorded handle with the caller and returns at once. The body can then
        // return false, which lets the test's own join finish.
        selfJoin = self.join();
        return false;
    };
    ASSERT_EQ(0, thread->run("SelfJoin"));
    EXPECT_EQ(0, thread->join());
    EXPECT_EQ(Thread::WOULD_DEADLOCK, selfJoin.load());
}

TEST(Thread, ExitRequestedDuringBeforeLoopSkipsTheBody) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    Event inBefore, release;
    thread->before = [&] {
        inBefore.set();
        release.wait();
        return 0;
    };
    ASSERT_EQ(0, thread->run("ExitEarly"));
    inBefore.wait();
    // The hook is still held, so the request is sure to be there when the thread checks for it
    // after beforeLoop. Releasing first would let a body slip in.
    thread->requestExit();
    release.set();
    EXPECT_EQ(0, thread->join());
    EXPECT_EQ(0, thread->bodies.load());
}

TEST(Thread, ExitRequestedDuringTheBodyEndsAfterIt) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    Event inBody, release;
    thread->body = [&](ScriptedThread&) {
        inBody.set();
        release.wait();
        // Asks for another round, so the exit request alone explains why the count stays at 1.
        return true;
    };
    ASSERT_EQ(0, thread->run("ExitInBody"));
    inBody.wait();
    thread->requestExit();
    release.set();
    EXPECT_EQ(0, thread->join());
    EXPECT_EQ(1, thread->bodies.load());
}

TEST(Thread, FailingBeforeLoopEndsTheThreadWithItsStatus) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    thread->before = [] { return -5; };
    ASSERT_EQ(0, thread->run("BeforeFails"));
    // A status other than 0 from beforeLoop becomes the result of join, and no body runs.
    EXPECT_EQ(-5, thread->join());
    EXPECT_EQ(0, thread->bodies.load());
    // Finished threads may run again.
    thread->before = [] { return 0; };
    // run resets the old -5 and the exit request left by the finished run; otherwise the new
    // thread would end before its body.
    ASSERT_EQ(0, thread->run("RunAgain"));
    EXPECT_EQ(0, thread->join());
    EXPECT_EQ(1, thread->bodies.load());
}

TEST(Thread, LastOutsideOwnerLeavingEndsTheThreadWhichDeletesItsObject) {
    // Declared outside the inner block because the thread goes on using them after the test has
    // let go of its reference.
    Event inBody, release, destroyed;
    pthread_t bodyThread{}, destroyedOn{};
    {
        // The only reference the test holds. When the block ends, the thread's own reference keeps
        // the object alive until the body returns.
        StrongRef<ScriptedThread> thread(new ScriptedThread);
        thread->destroyed = &destroyed;
        thread->destroyedOn = &destroyedOn;
        thread->body = [&](ScriptedThread&) {
            bodyThread = pthread_self();
            inBody.set();
            release.wait();
            return true;  // would go on for ever if anyone still held the thread
        };
        ASSERT_EQ(0, thread->run("LastOwner"));
        inBody.wait();
    }
    EXPECT_FALSE(destroyed.isSet());  // not while its body runs
    release.set();
    // Stands in for join, which cannot be called once the reference is gone, and makes destroyedOn
    // ready to read.
    destroyed.wait();
    EXPECT_TRUE(pthread_equal(bodyThread, destroyedOn));
}

TEST(Thread, TooLongANameIsNotAppliedAndTheThreadRunsAllTheSame) {
    StrongRef<ScriptedThread> thread(new ScriptedThread);
    char seen[32] = "";
    thread->body = [&](ScriptedThread&) {
        pthread_getname_np(pthread_self(), seen, sizeof(seen));
        return false;
    };
    // Linux allows 15 characters and a final zero. This name has 16, so setting it fails and the
    // thread keeps the name it had.
    ASSERT_EQ(0, thread->run("SixteenCharsName"));
    // seen is a plain array filled by the thread, so it is read only after the join.
    EXPECT_EQ(0, thread->join());
    EXPECT_STRNE("SixteenCharsName", seen);
    EXPECT_EQ(1, thread->bodies.load());
}

}  // namespace
