/*
 * Turns scheduled tasks into delayed messages on a looper and runs each task when its message
 * arrives. start picks the looper and creates the TaskHandler; schedule and scheduleWithId post
 * through it, the cancel calls remove pending messages, and handleMessage calls the task on the
 * looper's thread. While started, the timer and its TaskHandler hold each other by strong
 * references, so the timer stays alive until stop breaks the circle.
 */
#include "handler_timer.h"

namespace xelu {

namespace {
constexpr int32_t kIdPeriod = 0x7FFFFFFF;

std::mutex gTestClockLock;
android::StrongRef<android::LooperClock> gTestClock;  // guarded by gTestClockLock

android::StrongRef<android::LooperClock> testClock() {
    std::lock_guard<std::mutex> lock(gTestClockLock);
    return gTestClock;
}
}  // namespace

void HandlerTimer::setTestClock(const android::StrongRef<android::LooperClock>& clock) {
    std::lock_guard<std::mutex> lock(gTestClockLock);
    gTestClock = clock;
}

void HandlerTimer::TaskHandler::handleMessage(const Message& message) {
    TimerTask* task = dynamic_cast<TimerTask*>(message.obj.get());
    // Null when the message carries no object or one that is not a TimerTask; it is then ignored.
    if (task != nullptr) {
        task->onTimer(message.what, mTimer);
    }
}

HandlerTimer::HandlerTimer(const android::StrongRef<HandlerThread>& sharedThread) : mSharedThread(sharedThread) {}

int32_t HandlerTimer::nextGeneratedId(int32_t lastId) {
    // From 1000 the next id is 1001. After 2147483646 the sum is 2147483647, a multiple of the
    // period, and numbering returns to 1000.
    const int64_t next = static_cast<int64_t>(lastId) + 1;
    return next % kIdPeriod == 0 ? FIRST_GENERATED_ID_BASE : static_cast<int32_t>(next);
}

bool HandlerTimer::isStarted() {
    std::lock_guard<std::mutex> lock(mStartedLock);
    return mStarted;
}

bool HandlerTimer::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (isStarted()) {
        return false;
    }
    android::StrongRef<android::Looper> looper;
    if (mSharedThread) {
        looper = mSharedThread->getLooper();
    } else {
        mOwnThread = new HandlerThread(mOwnThreadName);
        if (mOwnThread->start(0) == 0) {
            looper = mOwnThread->getLooper();
        }
    }
    if (!looper) {
        // Dropping the failed thread leaves the timer stopped as before, so start can be tried
        // again.
        mOwnThread.clear();
        return false;
    }
    const android::StrongRef<android::LooperClock> clock = testClock();
    if (clock) {
        looper->setClock(clock);
    }
    mHandler = new TaskHandler(looper, this);
    std::lock_guard<std::mutex> started(mStartedLock);
    mStarted = true;
    return true;
}

bool HandlerTimer::stop() {
    android::StrongRef<TaskHandler> handler;  // dropped after the lock: it holds this timer
    std::lock_guard<std::mutex> lock(mLock);
    if (!isStarted()) {
        return false;
    }
    mHandler->removeAllMessages();
    // A shared thread keeps running, since others may be using it; only the timer's own is ended.
    if (mOwnThread) {
        mOwnThread->requestExit();
    }
    // Moved out rather than cleared, as this may release the last reference to the timer. Locals
    // are destroyed in reverse order, so both mutexes are unlocked before that can happen.
    handler = std::move(mHandler);
    mOwnThread.clear();
    std::lock_guard<std::mutex> started(mStartedLock);
    mStarted = false;
    return true;
}

int32_t HandlerTimer::post(const android::StrongRef<TimerTask>& task, int32_t id, int64_t delayMs) {
    // The id travels as the message code, which is what cancel matches.
    mHandler->sendMessageDelayed(Message(id, 0, 0, std::string(), task), delayMs);
    return id;
}

int32_t HandlerTimer::schedule(const android::StrongRef<TimerTask>& task, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!isStarted() || !task) {
        return -1;
    }
    int32_t id = task->getId();
    // Only tasks without an id of their own advance mNextId.
    if (id <= 0) {
        id = nextGeneratedId(mNextId);
        mNextId = id;
    }
    return post(task, id, delayMs);
}

int32_t HandlerTimer::scheduleWithId(const android::StrongRef<TimerTask>& task, int32_t id, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mLock);
    if (!isStarted() || !task) {
        return -1;
    }
    return post(task, id, delayMs);
}

void HandlerTimer::cancel(int32_t id) {
    std::lock_guard<std::mutex> lock(mLock);
    // Null before the first start and after stop; there is then nothing to cancel.
    if (mHandler) {
        mHandler->removeMessages(id);
    }
}

void HandlerTimer::cancelFrom(int32_t minId) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mHandler) {
        mHandler->removeMessagesFrom(minId);
    }
}

void HandlerTimer::cancelAll() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mHandler) {
        mHandler->removeAllMessages();
    }
}

}  // namespace xelu
