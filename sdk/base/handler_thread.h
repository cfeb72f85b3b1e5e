// A named thread that runs a looper, and the process-wide registry of handler threads per cloud
// session and name (so that one session's components share one timer thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "looper.h"
#include "thread.h"

namespace xelu {

class HandlerThread : public android::Thread {
public:
    explicit HandlerThread(const char* name);

    // Starts the thread and waits until it has its looper: 0, or the thread's failure (the result of
    // run, or the negated errno of a looper that could not be made).
    int32_t start(int32_t priority = 0);
    // The thread's looper, waiting until the thread has prepared it; null when it could not.
    android::StrongRef<android::Looper> getLooper();
    // Also wakes the looper, so that a poll asleep for its 600,000 ms returns at once.
    void requestExit() override;

protected:
    ~HandlerThread() override = default;
    int32_t beforeLoop() override;
    bool loopOnce() override;

private:
    const std::string mName;
    std::mutex mLooperLock;
    std::condition_variable mLooperReady;         // signalled under mLooperLock when mLooperSettled is set
    android::StrongRef<android::Looper> mLooper;  // guarded by mLooperLock
    bool mLooperSettled = false;                  // guarded by mLooperLock: mLooper is set or never will be
};

// Registry: each call holds the registry's mutex for its whole duration.
// The session's thread of that name, created and started when there is none (null when it cannot
// start; nothing is then stored). An existing thread is returned whatever the priority.
android::StrongRef<HandlerThread> getSessionHandlerThread(int32_t sessionNo, const std::string& name, int32_t priority);
// The session's thread of that name, or null.
android::StrongRef<HandlerThread> findSessionHandlerThread(int32_t sessionNo, const std::string& name);
// Asks every thread of the session to exit and forgets them; waits for nothing.
void quitSessionHandlerThreads(int32_t sessionNo);

}  // namespace xelu
