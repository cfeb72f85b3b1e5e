/*
 * Runs a looper on a thread of its own and hands that looper to other threads once it exists.
 * start launches the thread, whose beforeLoop prepares the looper and wakes whoever waits in
 * getLooper; loopOnce then polls it repeatedly until requestExit ends the loop. mLooperSettled
 * tells "not prepared yet" from "failed", since mLooper is null in both cases. The registry keeps
 * started threads by session and name under a single mutex.
 */
#include "handler_thread.h"

#include <map>

namespace xelu {

namespace {

constexpr int kPollTimeoutMillis = 600000;

struct Registry {
    std::mutex lock;
    std::map<int32_t, std::map<std::string, android::StrongRef<HandlerThread>>> sessions;  // guarded by lock
};

Registry gRegistry;

}  // namespace

HandlerThread::HandlerThread(const char* name) : android::Thread(true), mName(name != nullptr ? name : "") {}

int32_t HandlerThread::start(int32_t priority) {
    {
        std::lock_guard<std::mutex> lock(mLooperLock);
        // Reset before run: after an earlier run the flag would still be set, and getLooper would
        // not wait for the new thread's looper.
        mLooperSettled = false;
        mLooper.clear();
    }
    const int32_t result = run(mName.c_str(), priority, 0);
    if (result != 0) {
        return result;
    }
    if (!getLooper()) {
        return join();  // the status beforeLoop ended the thread with
    }
    return 0;
}

android::StrongRef<android::Looper> HandlerThread::getLooper() {
    std::unique_lock<std::mutex> lock(mLooperLock);
    mLooperReady.wait(lock, [this] { return mLooperSettled; });
    return mLooper;
}

int32_t HandlerThread::beforeLoop() {
    int error = 0;
    android::StrongRef<android::Looper> looper = android::Looper::prepare(&error);
    std::lock_guard<std::mutex> lock(mLooperLock);
    mLooper = looper;
    // Set on failure too; otherwise start, waiting in getLooper, would never return.
    mLooperSettled = true;
    mLooperReady.notify_all();
    return looper ? 0 : (error != 0 ? error : -1);
}

bool HandlerThread::loopOnce() {
    android::StrongRef<android::Looper> looper;
    {
        // The lock covers only the copy. Held through a poll of up to ten minutes, it would block
        // requestExit, which needs it to wake that very poll.
        std::lock_guard<std::mutex> lock(mLooperLock);
        looper = mLooper;
    }
    if (looper) {
        looper->poll(kPollTimeoutMillis);
    }
    return true;
}

void HandlerThread::requestExit() {
    android::StrongRef<android::Looper> looper;
    {
        std::lock_guard<std::mutex> lock(mLooperLock);
        looper = mLooper;
    }
    if (!looper) {
        return;
    }
    // The request comes before the wake: a poll woken first could return, find no request and
    // sleep again.
    android::Thread::requestExit();
    looper->wake();
}

android::StrongRef<HandlerThread> getSessionHandlerThread(int32_t sessionNo, const std::string& name,
                                                          int32_t priority) {
    // Held through the start as well, so two callers asking for the same name at once cannot each
    // create a thread.
    std::lock_guard<std::mutex> lock(gRegistry.lock);
    auto& threads = gRegistry.sessions[sessionNo];
    auto found = threads.find(name);
    if (found != threads.end()) {
        return found->second;
    }
    android::StrongRef<HandlerThread> thread(new HandlerThread(name.c_str()));
    if (thread->start(priority) != 0) {
        return android::StrongRef<HandlerThread>();
    }
    threads.emplace(name, thread);
    return thread;
}

android::StrongRef<HandlerThread> findSessionHandlerThread(int32_t sessionNo, const std::string& name) {
    std::lock_guard<std::mutex> lock(gRegistry.lock);
    auto session = gRegistry.sessions.find(sessionNo);
    if (session == gRegistry.sessions.end()) {
        return android::StrongRef<HandlerThread>();
    }
    auto found = session->second.find(name);
    return found != session->second.end() ? found->second : android::StrongRef<HandlerThread>();
}

void quitSessionHandlerThreads(int32_t sessionNo) {
    std::lock_guard<std::mutex> lock(gRegistry.lock);
    auto session = gRegistry.sessions.find(sessionNo);
    if (session == gRegistry.sessions.end()) {
        return;
    }
    for (auto& entry : session->second) {
        entry.second->requestExit();
    }
    session->second.clear();
}

}  // namespace xelu
