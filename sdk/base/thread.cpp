#include "thread.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "diagnostics.h"
#include "looper.h"

namespace android {

namespace {

using CreateThreadFn = int (*)(void* (*)(void*), void*, const char*, int32_t, size_t, pthread_t*, bool);
// The creation function threads that ask for the hook go through; nothing replaces it.
const CreateThreadFn gCreateThreadFn = androidCreateRawThreadEtc;

// The threads that are not process-wide and have not yet returned from their entry. Never destroyed: a
// thread may still be finishing while the process exits.
struct Census {
    std::mutex lock;
    std::condition_variable changed;  // broadcast under lock when running falls
    int running = 0;                  // guarded by lock
    // Guarded by lock: counted threads that have returned from their entry and not been joined yet.
    // They are joinable, so that a waiter can see them gone from the process and not only done with
    // their work: after its entry a thread still runs the C library's exit (thread-local destructors,
    // its stack), and is listed in the process until that ends.
    std::vector<pthread_t> ended;
    // Guarded by lock: the process is exiting and nobody joins any more; a thread that ends lets itself go.
    bool exiting = false;
};
Census& census() {
    static Census* const instance = new Census();
    return *instance;
}
// Set on a counted thread for its whole life.
thread_local bool tCounted = false;

void countThread(int delta) {
    Census& c = census();
    std::lock_guard<std::mutex> lock(c.lock);
    c.running += delta;
    if (delta < 0) {
        c.changed.notify_all();
    }
}

// Lives on a counted thread's stack below everything else, so the count falls only once the thread has
// let go of its object and is about to return; the thread is then left for a waiter or run to join.
struct CountedExit {
    bool counted = false;
    ~CountedExit() {
        if (!counted) {
            return;
        }
        Census& c = census();
        std::lock_guard<std::mutex> lock(c.lock);
        if (c.exiting) {
            pthread_detach(pthread_self());
        } else {
            c.ended.push_back(pthread_self());
        }
        --c.running;
        c.changed.notify_all();
    }
};

// At exit the ended threads are let go instead of joined, and so is every thread that ends later, so
// that none is left finished and never joined.
void detachEndedThreadsAtExit() {
    Census& c = census();
    std::lock_guard<std::mutex> lock(c.lock);
    c.exiting = true;
    for (pthread_t thread : c.ended) {
        pthread_detach(thread);
    }
    c.ended.clear();
}

// Joins the ended threads that have already left the process, without waiting for the others, so that a
// long-lived agent whose threads come and go does not keep their stacks until it is destroyed.
void reapEndedThreads() {
    Census& c = census();
    std::lock_guard<std::mutex> lock(c.lock);
    auto kept = c.ended.begin();
    for (pthread_t thread : c.ended) {
        if (pthread_tryjoin_np(thread, nullptr) != 0) {
            *kept++ = thread;
        }
    }
    c.ended.erase(kept, c.ended.end());
}

// A thread's looper is polled by that thread only: once the thread is done with its loop, the
// looper's messages would never be delivered, and each would hold its handler (which holds the
// looper) for ever. Called on the ending thread with no lock held, before joiners and
// waitForAgentThreads are told, so that the handlers it lets go of are gone by then.
void quitThreadLooper() {
    if (StrongRef<Looper> looper = Looper::getForThread()) {
        looper->quit();
    }
}

}  // namespace

int androidCreateRawThreadEtc(void* (*entry)(void*), void* argument, const char* name, int32_t priority,
                              size_t stackSize, pthread_t* handle, bool joinable) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        pthread_attr_setstacksize(&attr, stackSize);
    }
    errno = 0;
    pthread_t thread;
    const int result = pthread_create(&thread, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (result != 0) {
        reportDiagnostic("androidCreateRawThreadEtc failed (entry=%p, res=%d, errno=%d)\n(priority=%d)",
                         reinterpret_cast<void*>(entry), result, errno, priority);
        return 0;
    }
    if (name != nullptr) {
        pthread_setname_np(thread, name);  // refused for 16 or more characters; the thread runs anyway
    }
    if (handle != nullptr) {
        *handle = thread;
    }
    return 1;
}

Thread::Thread(bool useCreateHook) : mUseCreateHook(useCreateHook) {}

Thread::~Thread() = default;

int32_t Thread::run(const char* name, int32_t priority, size_t stackSize) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mRunning) {
        return ALREADY_RUNNING;
    }
    mStatus = 0;
    mExitRequested = false;
    mHaveHandle = false;
    mSelfRef = this;
    mRunning = true;
    mCounted = !mProcessWide;
    if (mCounted) {
        static const int atExit = std::atexit(detachEndedThreadsAtExit);
        (void)atExit;
        reapEndedThreads();
        countThread(1);
    }
    const int created =
        mUseCreateHook
            ? gCreateThreadFn(threadEntry, this, name, priority, stackSize, &mThreadHandle, mCounted)
            : androidCreateRawThreadEtc(threadEntry, this, name, priority, stackSize, &mThreadHandle, mCounted);
    if (created == 0) {
        if (mCounted) {
            countThread(-1);
            mCounted = false;
        }
        mStatus = CREATE_FAILED;
        mRunning = false;
        mHaveHandle = false;
        mSelfRef.clear();
        return CREATE_FAILED;
    }
    mHaveHandle = true;
    return 0;
}

void Thread::requestExit() {
    std::lock_guard<std::mutex> lock(mLock);
    mExitRequested = true;
}

int32_t Thread::join() {
    std::unique_lock<std::mutex> lock(mLock);
    if (mHaveHandle && pthread_equal(mThreadHandle, pthread_self())) {
        reportDiagnostic(
            "Thread (this=%p): don't call join() from this Thread object's thread. It's a guaranteed "
            "deadlock!",
            static_cast<void*>(this));
        return WOULD_DEADLOCK;
    }
    mExitCondition.wait(lock, [this] { return !mRunning; });
    return mStatus;
}

void Thread::setProcessWide() {
    std::lock_guard<std::mutex> lock(mLock);
    mProcessWide = true;
}

bool Thread::onAgentThread() { return tCounted; }

bool Thread::waitForAgentThreads(int64_t timeoutMs) {
    if (tCounted) {
        return false;
    }
    Census& c = census();
    std::vector<pthread_t> ended;
    bool allEnded;
    {
        std::unique_lock<std::mutex> lock(c.lock);
        allEnded = c.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&c] { return c.running == 0; });
        ended.swap(c.ended);
    }
    // Each has returned from its entry: what is left of it is the C library's exit, which waits for
    // nothing of ours.
    for (pthread_t thread : ended) {
        pthread_join(thread, nullptr);
    }
    return allEnded;
}

bool Thread::isCurrentThread() {
    std::lock_guard<std::mutex> lock(mLock);
    return mHaveHandle && pthread_equal(mThreadHandle, pthread_self()) != 0;
}

void Thread::finishLocked() {
    mExitRequested = true;
    mHaveHandle = false;
    mRunning = false;
    mExitCondition.notify_all();
}

void* Thread::threadEntry(void* self) {
    Thread* const thread = static_cast<Thread*>(self);
    CountedExit exit;
    StrongRef<Thread> strong;
    {
        // run holds mLock until the handle is recorded, so the hand-over waits for it.
        std::lock_guard<std::mutex> lock(thread->mLock);
        strong = thread->mSelfRef;
        thread->mSelfRef.clear();
        exit.counted = thread->mCounted;
    }
    tCounted = exit.counted;
    const WeakRef<Thread> weak(strong);

    const int32_t status = thread->beforeLoop();
    // Once true, stays true: only run clears an exit request, and it refuses until finishLocked.
    bool ending;
    {
        std::lock_guard<std::mutex> lock(thread->mLock);
        thread->mStatus = status;
        ending = status != 0 || thread->mExitRequested;
    }
    while (!ending) {
        const bool more = strong->loopOnce();
        {
            std::lock_guard<std::mutex> lock(strong->mLock);
            ending = !more || strong->mExitRequested;
        }
        if (ending) {
            break;
        }
        // Let go of the object between bodies: when nobody else holds it, it is deleted here.
        strong.clear();
        strong = weak.toStrong();
        if (!strong) {
            quitThreadLooper();
            return nullptr;
        }
    }
    quitThreadLooper();
    std::lock_guard<std::mutex> lock(strong->mLock);
    strong->finishLocked();
    return nullptr;
}

}  // namespace android
