// Latches the runtime tests wait on instead of sleeping.
#pragma once

#include <condition_variable>
#include <mutex>

class Event {
public:
    void set() {
        std::lock_guard<std::mutex> lock(mLock);
        mSet = true;
        mChanged.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mLock);
        mChanged.wait(lock, [this] { return mSet; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> lock(mLock);
        return mSet;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mSet = false;  // guarded by mLock
};
