// A looper clock that stands still until the test moves it: time limits run on it neither run out
// while a loaded machine is slow nor need to be waited for. It starts at the monotonic clock's reading,
// so due times queued before a looper took it keep their place.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "clocks.h"
#include "looper.h"

class ManualClock : public android::LooperClock {
public:
    int64_t uptimeNanos() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNow;
    }
    int waitMillis(int64_t nowNs, int64_t dueNs) override { return dueNs <= nowNs ? 0 : -1; }
    void attach(const android::WeakRef<android::Looper>& looper) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLoopers.push_back(looper);
    }

    // Moves the clock on; every looper on it delivers what has fallen due.
    void advanceMillis(int64_t ms) {
        std::vector<android::WeakRef<android::Looper>> loopers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mNow += ms * 1000000;
            loopers = mLoopers;
        }
        for (const android::WeakRef<android::Looper>& weak : loopers) {
            const android::StrongRef<android::Looper> looper = weak.toStrong();
            if (looper) {
                looper->wake();
            }
        }
    }

    // What its loopers hold: for each queued message, the milliseconds from the clock's reading to
    // its due time (a time limit armed just now is due in exactly its length).
    std::vector<int64_t> pendingMillis() { return pending(nullptr); }
    // The same for the messages of one kind only (a timer task's id).
    std::vector<int64_t> pendingMillis(int32_t what) { return pending(&what); }

protected:
    ~ManualClock() override = default;

private:
    std::vector<int64_t> pending(const int32_t* what) {
        std::vector<android::WeakRef<android::Looper>> loopers;
        int64_t now;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            loopers = mLoopers;
            now = mNow;
        }
        std::vector<int64_t> out;
        for (const android::WeakRef<android::Looper>& weak : loopers) {
            const android::StrongRef<android::Looper> looper = weak.toStrong();
            if (looper) {
                for (const android::Looper::QueuedMessage& m : looper->queuedMessages()) {
                    if (what == nullptr || m.what == *what) {
                        out.push_back((m.uptime - now) / 1000000);
                    }
                }
            }
        }
        return out;
    }

    std::mutex mMutex;
    int64_t mNow = systemTimeNanos(1);                       // guarded by mMutex
    std::vector<android::WeakRef<android::Looper>> mLoopers;  // guarded by mMutex
};
