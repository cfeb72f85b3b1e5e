// Runs TimerTasks after a delay on a handler thread's looper: a shared thread given by the owner, or
// an unnamed thread of the timer's own. Each scheduled run is one message whose code is the run's id.
#pragma once

#include <cstdint>
#include <mutex>

#include "handler.h"
#include "handler_thread.h"

namespace xelu {

class HandlerTimer;

class TimerTask : public android::RefBase {
public:
    TimerTask() = default;
    void setId(int32_t id) { mId = id; }
    int32_t getId() const { return mId; }

    // On the timer's looper thread, without the timer's lock: a task may schedule or cancel.
    virtual void onTimer(int32_t id, const android::StrongRef<HandlerTimer>& timer) = 0;

protected:
    ~TimerTask() override = default;

private:
    int32_t mId = 0;  // above 0: the id every run of the task is scheduled under
};

class HandlerTimer : public android::RefBase {
public:
    // Generated ids start above this; the fixed ids owners give their tasks stay below it.
    static constexpr int32_t FIRST_GENERATED_ID_BASE = 1000;

    explicit HandlerTimer(const android::StrongRef<HandlerThread>& sharedThread = android::StrongRef<HandlerThread>());

    // true when started now; false when already started or when no looper could be had.
    bool start();
    // true when it was started; pending runs are dropped and a thread of its own is told to end.
    bool stop();
    // The run's id (the task's own id when above 0, else a generated one); -1 when not started or no task.
    int32_t schedule(const android::StrongRef<TimerTask>& task, int64_t delayMs);
    int32_t scheduleWithId(const android::StrongRef<TimerTask>& task, int32_t id, int64_t delayMs);
    void cancel(int32_t id);
    void cancelFrom(int32_t minId);
    void cancelAll();

    // The id generated after lastId: lastId + 1, or 1000 where that is a multiple of 0x7FFFFFFF.
    static int32_t nextGeneratedId(int32_t lastId);

    // Tests only: a timer started while a clock is set runs its tasks on that clock (its looper reads
    // it from then on), so that a test can hold time limits still or move past them. Null: timers
    // started later leave their looper's clock as it is.
    static void setTestClock(const android::StrongRef<android::LooperClock>& clock);

protected:
    ~HandlerTimer() override = default;

private:
    class TaskHandler : public Handler {
    public:
        TaskHandler(const android::StrongRef<android::Looper>& looper, const android::StrongRef<HandlerTimer>& timer)
            : Handler(looper), mTimer(timer) {}
        void handleMessage(const Message& message) override;

    private:
        const android::StrongRef<HandlerTimer> mTimer;
    };

    bool isStarted();
    int32_t post(const android::StrongRef<TimerTask>& task, int32_t id, int64_t delayMs);  // under mLock

    const char* const mOwnThreadName = "";
    android::StrongRef<HandlerThread> mOwnThread;  // guarded by mLock
    const android::StrongRef<HandlerThread> mSharedThread;
    std::mutex mLock;                           // serialises every operation
    std::mutex mStartedLock;                    // taken inside mLock, never the other way
    bool mStarted = false;                      // guarded by mStartedLock
    int32_t mNextId = FIRST_GENERATED_ID_BASE;  // guarded by mLock: the last generated id
    android::StrongRef<TaskHandler> mHandler;   // guarded by mLock; null while stopped
};

}  // namespace xelu
