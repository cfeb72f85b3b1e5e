#include <climits>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"
#include "handler_timer.h"
#include "manual_clock.h"

namespace {

using android::StrongRef;
using xelu::HandlerThread;
using xelu::HandlerTimer;
using xelu::TimerTask;

// Records the ids it runs under; the run with id kSentinel signals done.
class RecordingTask : public TimerTask {
public:
    static constexpr int kSentinel = 0;
    explicit RecordingTask(int32_t ownId = 0, std::function<void()> onRun = nullptr) : mOnRun(std::move(onRun)) {
        setId(ownId);
    }
    void onTimer(int32_t id, const StrongRef<HandlerTimer>&) override {
        if (mOnRun) {
            mOnRun();
        }
        if (id == kSentinel) {
            done.set();
            return;
        }
        std::lock_guard<std::mutex> lock(mLock);
        mIds.push_back(id);
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> lock(mLock);
        return mIds;
    }
    Event done;

private:
    std::function<void()> mOnRun;
    std::mutex mLock;
    std::vector<int> mIds;  // guarded by mLock
};

// Holds the timer's thread inside its run until released.
class BlockingTask : public TimerTask {
public:
    void onTimer(int32_t, const StrongRef<HandlerTimer>&) override {
        entered.set();
        release.wait();
    }
    Event entered, release;
};

class HandlerTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread = new HandlerThread("TimerTest");
        ASSERT_EQ(0, thread->start(0));
        timer = new HandlerTimer(thread);
        ASSERT_TRUE(timer->start());
    }
    void TearDown() override {
        timer->stop();
        thread->requestExit();
        thread->join();
    }

    // Runs act while the timer's thread is held, so that everything it schedules is still pending;
    // then lets the thread go and waits for a sentinel run scheduled last.
    std::vector<int> runHeld(RecordingTask& task, const std::function<void()>& act) {
        StrongRef<BlockingTask> blocker(new BlockingTask);
        timer->scheduleWithId(blocker, 100000, 0);
        blocker->entered.wait();
        act();
        timer->scheduleWithId(&task, RecordingTask::kSentinel, 0);
        blocker->release.set();
        task.done.wait();
        return task.ids();
    }

    StrongRef<HandlerThread> thread;
    StrongRef<HandlerTimer> timer;
};

TEST(HandlerTimerIds, GeneratedIdSequence) {
    const std::pair<int32_t, int32_t> cases[] = {
        {1000, 1001}, {1001, 1002}, {2147483645, 2147483646}, {2147483646, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, HandlerTimer::nextGeneratedId(c.first)) << c.first;
    }
}

TEST(HandlerTimerMisuse, ScheduleIsRefusedUnlessStartedWithATask) {
    StrongRef<HandlerTimer> timer(new HandlerTimer());
    StrongRef<RecordingTask> task(new RecordingTask);
    EXPECT_EQ(-1, timer->schedule(task, 0));
    EXPECT_EQ(-1, timer->scheduleWithId(task, 3, 0));
    timer->cancel(3);
    timer->cancelFrom(0);
    timer->cancelAll();
    EXPECT_FALSE(timer->stop());
    ASSERT_TRUE(timer->start());
    EXPECT_FALSE(timer->start());
    EXPECT_EQ(-1, timer->schedule(StrongRef<TimerTask>(), 0));
    EXPECT_EQ(-1, timer->scheduleWithId(StrongRef<TimerTask>(), 3, 0));
    EXPECT_TRUE(timer->stop());
    EXPECT_FALSE(timer->stop());
    EXPECT_EQ(-1, timer->schedule(task, 0));  // on a stopped timer
    EXPECT_EQ(1, task->getStrongCount());     // nothing queued holds it
}

TEST_F(HandlerTimerTest, RunsUnderTheTasksOwnOrGeneratedIds) {
    StrongRef<RecordingTask> task(new RecordingTask);
    StrongRef<RecordingTask> fixed(new RecordingTask(5));
    std::vector<int> scheduled;
    const std::vector<int> ran = runHeld(*task, [&] {
        scheduled.push_back(timer->schedule(task, 0));
        scheduled.push_back(timer->schedule(task, 0));
        scheduled.push_back(timer->scheduleWithId(task, 42, 0));
    });
    EXPECT_EQ((std::vector<int>{1001, 1002, 42}), scheduled);
    EXPECT_EQ(scheduled, ran);
    EXPECT_EQ(5, timer->schedule(fixed, 60000));
    EXPECT_EQ(5, fixed->getId());
}

TEST_F(HandlerTimerTest, Cancelling) {
    struct Case {
        const char* name;
        std::function<void(HandlerTimer&)> cancel;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {"cancel(5) removes every run of the task with id 5",
         [](HandlerTimer& t) { t.cancel(5); },
         {1, 2, 3, 4, 6, 1001, 1002}},
        {"cancelFrom(4) keeps 1 to 3", [](HandlerTimer& t) { t.cancelFrom(4); }, {1, 2, 3}},
        {"cancelAll", [](HandlerTimer& t) { t.cancelAll(); }, {}},
    };
    for (const Case& c : cases) {
        timer->stop();
        timer = new HandlerTimer(thread);  // generated ids from 1001 again
        ASSERT_TRUE(timer->start());
        StrongRef<RecordingTask> task(new RecordingTask);
        StrongRef<RecordingTask> five(new RecordingTask(5));
        const std::vector<int> ran = runHeld(*task, [&] {
            for (int id = 1; id <= 6; ++id) {
                timer->scheduleWithId(id == 5 ? five : task, id, 0);
            }
            timer->schedule(task, 0);
            timer->schedule(five, 0);  // under 5 again
            timer->schedule(task, 0);
            c.cancel(*timer);
        });
        EXPECT_EQ(c.kept, ran) << c.name;
        EXPECT_TRUE(five->ids().empty()) << c.name;
    }
}

TEST(HandlerTimerOwnThread, RunsOnAnUnnamedThreadOfItsOwnThatStopEnds) {
    Event threadEnded;
    std::string name = "unset";
    pthread_t runOn{};
    StrongRef<RecordingTask> task(new RecordingTask(0, [&] {
        char text[32] = "";
        pthread_getname_np(pthread_self(), text, sizeof(text));
        name = text;
        runOn = pthread_self();
        // Signals when the thread that runs the task ends.
        struct AtExit {
            Event* ended = nullptr;
            ~AtExit() {
                if (ended != nullptr) {
                    ended->set();
                }
            }
        };
        thread_local AtExit atExit;
        atExit.ended = &threadEnded;
    }));
    StrongRef<HandlerTimer> timer(new HandlerTimer());
    ASSERT_TRUE(timer->start());
    timer->scheduleWithId(task, RecordingTask::kSentinel, 0);
    task->done.wait();
    EXPECT_EQ("", name);
    EXPECT_FALSE(pthread_equal(runOn, pthread_self()));
    EXPECT_TRUE(timer->stop());
    threadEnded.wait();
}

// A timer started while a test clock is set reads its delays on that clock: a run falls due when the
// clock is moved past it, however long the machine takes, and is delivered as soon as it is moved.
TEST(HandlerTimerTestClock, RunsFallDueWhenTheClockIsMovedPastThem) {
    StrongRef<ManualClock> clock(new ManualClock);
    HandlerTimer::setTestClock(clock);
    StrongRef<HandlerThread> thread(new HandlerThread("TimerClock"));
    ASSERT_EQ(0, thread->start(0));
    StrongRef<HandlerTimer> timer(new HandlerTimer(thread));
    ASSERT_TRUE(timer->start());
    HandlerTimer::setTestClock(StrongRef<android::LooperClock>());
    const StrongRef<android::Looper> looper = thread->getLooper();
    StrongRef<ManualClock> other(new ManualClock);
    EXPECT_FALSE(looper->setClock(other));  // one clock for the looper's life
    EXPECT_TRUE(looper->setClock(clock));

    Event ran;
    StrongRef<RecordingTask> late(new RecordingTask(7, [&] { ran.set(); }));
    ASSERT_EQ(7, timer->schedule(late, 1000));
    const std::vector<android::Looper::QueuedMessage> queued = looper->queuedMessages();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(clock->uptimeNanos() + 1000 * 1000000LL, queued[0].uptime);

    clock->advanceMillis(999);
    // A run due now is delivered behind everything due before it.
    StrongRef<RecordingTask> sentinel(new RecordingTask);
    timer->scheduleWithId(sentinel, RecordingTask::kSentinel, 0);
    sentinel->done.wait();
    EXPECT_FALSE(ran.isSet());
    EXPECT_EQ((std::vector<int64_t>{1}), clock->pendingMillis());

    // The looper sleeps without limit for a run due on this clock: the move wakes it.
    clock->advanceMillis(1);
    ran.wait();
    EXPECT_TRUE(timer->stop());
    thread->requestExit();
    thread->join();
    EXPECT_EQ(std::vector<int>{7}, late->ids());
}

}  // namespace
