// The base of every SDK thread: a subclass supplies the loop body; the thread keeps its object alive
// while it runs and ends by itself once nobody else holds the object. A looper the thread prepared
// is quit as the thread ends, before join returns.
#pragma once

#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "ref_base.h"

namespace android {

// Starts a thread named name (names of 16 or more characters are not applied), detached unless
// joinable, when its creator takes on joining it. The priority is not applied to any thread. Returns 1
// when the thread was created, 0 otherwise.
int androidCreateRawThreadEtc(void* (*entry)(void*), void* argument, const char* name, int32_t priority,
                              size_t stackSize, pthread_t* handle, bool joinable = false);

class Thread : public virtual RefBase {
public:
    static constexpr int32_t ALREADY_RUNNING = -38;      // -ENOSYS
    static constexpr int32_t WOULD_DEADLOCK = -11;       // -EAGAIN: join from the thread itself
    static constexpr int32_t CREATE_FAILED = INT32_MIN;  // 0x80000000

    explicit Thread(bool useCreateHook = true);

    // 0 when started; ALREADY_RUNNING while it runs (nothing changes); CREATE_FAILED.
    virtual int32_t run(const char* name, int32_t priority = 0, size_t stackSize = 0);
    // The thread finishes after its current loop body; wakes nothing by itself.
    virtual void requestExit();
    // The exit status once the thread has finished; WOULD_DEADLOCK from the thread itself.
    int32_t join();
    // True on this object's own running thread, where join would never return.
    bool isCurrentThread();
    // Before run: the thread serves the whole process (the logger's), not one agent, and is left out of
    // the count that waitForAgentThreads waits on.
    void setProcessWide();

    // True on a started thread that is not process-wide.
    static bool onAgentThread();
    // Waits until every started thread that is not process-wide has returned from its entry, and joins
    // those that have (once this returns they are gone from the process); false when some still run
    // after timeoutMs, and at once on such a thread (it cannot wait for itself). Such threads are
    // joinable: those that end while nobody waits are joined by the next run or the next wait.
    static bool waitForAgentThreads(int64_t timeoutMs);

protected:
    ~Thread() override;

    // On the new thread, once, before the first loop body; non-zero ends the thread with that status.
    virtual int32_t beforeLoop() { return 0; }
    // The loop body; false ends the thread.
    virtual bool loopOnce() = 0;

private:
    static void* threadEntry(void* self);
    void finishLocked();

    const bool mUseCreateHook;
    std::mutex mLock;
    std::condition_variable mExitCondition;  // broadcast under mLock when the thread has finished
    pthread_t mThreadHandle{};               // guarded by mLock, valid while mHaveHandle
    bool mHaveHandle = false;                // guarded by mLock
    int32_t mStatus = 0;                     // guarded by mLock
    bool mExitRequested = false;             // guarded by mLock
    bool mRunning = false;                   // guarded by mLock
    bool mProcessWide = false;               // guarded by mLock
    bool mCounted = false;                   // guarded by mLock: run counted the thread it started
    StrongRef<Thread> mSelfRef;              // guarded by mLock; from run until the new thread takes it
};

}  // namespace android
