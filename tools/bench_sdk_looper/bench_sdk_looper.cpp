// Cross-thread message throughput and delayed-message lateness of a handler thread's looper,
// beside a plain mutex and condition-variable queue served by one consumer thread (the baseline).
// Lateness is delivery time minus due time on the monotonic clock; the counters are in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "clocks.h"
#include "handler.h"
#include "handler_thread.h"

namespace {

using android::StrongRef;

// Clock id for systemTimeNanos. Due and delivery times must both be read with it, or their
// difference means nothing.
constexpr int kMonotonic = 1;
constexpr int kBatch = 1000;        // messages per measured batch of posts
// At ten per burst this makes 30 bursts, so posting one run takes at least 15 ms.
constexpr int kDelayedCount = 300;  // delayed messages per lateness run
constexpr int64_t kNanosPerMilli = 1000000;

// Counts messages; signals when the count reaches the target.
class Counter : public xelu::Handler {
public:
    explicit Counter(const StrongRef<android::Looper>& looper) : Handler(looper) {}
    void handleMessage(const Message&) override {
        // The count runs on across batches and hits each target once, so the lock is taken once
        // per batch and not for every message.
        if (++mCount == mTarget) {
            std::lock_guard<std::mutex> lock(mLock);
            mReached = true;
            mCond.notify_all();
        }
    }
    // Call this before posting the batch, or the count may pass the new target while the old one
    // is still set. Storing the target before reading the count also covers a count that is
    // already there: either this check sees it or the handler sets the flag afterwards.
    void expect(int64_t target) {
        std::lock_guard<std::mutex> lock(mLock);
        mTarget = target;
        mReached = mCount.load() >= target;
    }
    void waitReached() {
        std::unique_lock<std::mutex> lock(mLock);
        mCond.wait(lock, [this] { return mReached; });
    }

private:
    std::atomic<int64_t> mCount{0};
    std::atomic<int64_t> mTarget{-1};
    std::mutex mLock;
    std::condition_variable mCond;
    bool mReached = false;  // guarded by mLock
};

// The baseline: one consumer thread, a deque under a mutex, a condition variable, due times.
class CondvarQueue {
public:
    using Clock = std::chrono::steady_clock;
    template <typename OnItem>
    explicit CondvarQueue(OnItem onItem) : mConsumer([this, onItem] { consume(onItem); }) {}
    // The flag is set under the lock so that the consumer cannot miss it between testing mQuit and
    // starting to wait. The lock is released before the join because the consumer needs it to
    // leave its wait. Items still queued are dropped.
    ~CondvarQueue() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mQuit = true;
        }
        mCond.notify_one();
        mConsumer.join();
    }
    void post(int what, Clock::time_point due) {
        std::lock_guard<std::mutex> lock(mLock);
        // Must be worked out before the push, which may change the top. A consumer waiting for an
        // item due in 5 ms needs no wake-up for one due in 8 ms, but does for one due in 2 ms.
        const bool newHead = mItems.empty() || due < mItems.top().due;
        mItems.push(Item{due, mSequence++, what});
        if (newHead) {
            mCond.notify_one();
        }
    }

private:
    struct Item {
        Clock::time_point due;
        uint64_t sequence;
        int what;
        // The order is reversed because std::priority_queue keeps the greatest item on top: the
        // earliest due time wins, and for equal times the lower sequence, so such items leave in
        // posting order.
        bool operator<(const Item& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
    };
    template <typename OnItem>
    void consume(OnItem onItem) {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mQuit) {
            if (mItems.empty()) {
                mCond.wait(lock);
                continue;
            }
            // A copy, because waiting releases the lock and a post may then rearrange the heap
            // under a reference.
            const Item head = mItems.top();
            if (head.due > Clock::now()) {
                // Whatever ends the wait, the loop starts over, so a quit, an earlier item or a
                // spurious wake-up is noticed.
                mCond.wait_until(lock, head.due);
                continue;
            }
            mItems.pop();
            // The callback runs unlocked, so posters are not held up by it and it may take locks
            // of its own.
            lock.unlock();
            onItem(head.what);
            lock.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mCond;
    std::priority_queue<Item> mItems;  // guarded by mLock
    uint64_t mSequence = 0;            // guarded by mLock
    bool mQuit = false;                // guarded by mLock
    // Declared last so that the members the thread uses are constructed before it starts.
    std::thread mConsumer;
};

void BM_LooperCrossThreadPosts(benchmark::State& state) {
    StrongRef<xelu::HandlerThread> thread(new xelu::HandlerThread("BenchLooper"));
    thread->start(0);
    StrongRef<Counter> counter(new Counter(thread->getLooper()));
    int64_t sent = 0;
    for (auto _ : state) {
        sent += kBatch;
        // The target is the running total (1000, 2000, ...) because the handler's count is never
        // reset.
        counter->expect(sent);
        for (int i = 0; i < kBatch; ++i) {
            counter->sendMessage(Message(i));
        }
        counter->waitReached();
    }
    state.SetItemsProcessed(sent);
    thread->requestExit();
    thread->join();
}
BENCHMARK(BM_LooperCrossThreadPosts)->UseRealTime();

void BM_CondvarQueueCrossThreadPosts(benchmark::State& state) {
    std::atomic<int64_t> count{0};
    std::mutex lock;
    std::condition_variable reached;
    int64_t target = -1;  // guarded by lock
    // Declared after everything the callback captures by reference, so its destructor joins the
    // consumer while those objects still exist.
    CondvarQueue queue([&](int) {
        const int64_t n = ++count;
        // Notifying under the lock closes the gap between the waiter's check of count and its
        // sleep, since count itself changes outside the lock.
        std::lock_guard<std::mutex> guard(lock);
        if (n == target) {
            reached.notify_all();
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        sent += kBatch;
        {
            std::lock_guard<std::mutex> guard(lock);
            target = sent;
        }
        for (int i = 0; i < kBatch; ++i) {
            queue.post(i, CondvarQueue::Clock::now());
        }
        std::unique_lock<std::mutex> guard(lock);
        reached.wait(guard, [&] { return count.load() >= sent; });
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_CondvarQueueCrossThreadPosts)->UseRealTime();

// Takes its own copy to sort, and needs at least one sample. For 5 runs of 300 the sorted indexes
// are 750 for the median and 1485 for the 99th percentile.
void reportLateness(benchmark::State& state, std::vector<int64_t> latenessNs) {
    std::sort(latenessNs.begin(), latenessNs.end());
    const size_t n = latenessNs.size();
    state.counters["late_median_us"] = static_cast<double>(latenessNs[n / 2]) / 1000.0;
    state.counters["late_p99_us"] = static_cast<double>(latenessNs[std::min(n - 1, n * 99 / 100)]) / 1000.0;
}

// Message i is due (i % 10) + 1 ms after its post; posts go out in bursts of ten, 0.5 ms apart.
void BM_LooperDelayedLateness(benchmark::State& state) {
    StrongRef<xelu::HandlerThread> thread(new xelu::HandlerThread("BenchDelayed"));
    thread->start(0);
    std::vector<int64_t> due(kDelayedCount), lateness(kDelayedCount);
    class Late : public xelu::Handler {
    public:
        Late(const StrongRef<android::Looper>& looper, std::vector<int64_t>& due, std::vector<int64_t>& lateness)
            : Handler(looper), mDue(due), mLateness(lateness) {}
        void handleMessage(const Message& m) override {
            // The message's what is its index in both vectors. The looper thread writes the slot,
            // and the benchmark reads it after waitDone.
            mLateness[m.what] = systemTimeNanos(kMonotonic) - mDue[m.what];
            if (m.what == kDelayedCount - 1) {
                std::lock_guard<std::mutex> lock(mLock);
                mDone = true;
                mCond.notify_all();
            }
        }
        void waitDone() {
            std::unique_lock<std::mutex> lock(mLock);
            mCond.wait(lock, [this] { return mDone; });
            // Cleared for the next run, which reuses this handler.
            mDone = false;
        }

    private:
        std::vector<int64_t>& mDue;
        std::vector<int64_t>& mLateness;
        std::mutex mLock;
        std::condition_variable mCond;
        bool mDone = false;  // guarded by mLock
    };
    StrongRef<Late> handler(new Late(thread->getLooper(), due, lateness));
    std::vector<int64_t> all;
    for (auto _ : state) {
        for (int i = 0; i < kDelayedCount; ++i) {
            // The last one is due last of all, so that its delivery ends the run.
            const int64_t delayNs = (i == kDelayedCount - 1 ? 20 : (i % 10) + 1) * kNanosPerMilli;
            // Stored before the send, because the handler reads it on delivery.
            due[i] = systemTimeNanos(kMonotonic) + delayNs;
            thread->getLooper()->sendMessageAtTime(due[i], handler, Message(i));
            if (i % 10 == 9) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));  // pacing of the posts, not a wait
            }
        }
        handler->waitDone();
        // Saved now, since the next run overwrites the same slots.
        all.insert(all.end(), lateness.begin(), lateness.end());
    }
    reportLateness(state, all);
    thread->requestExit();
    thread->join();
}
BENCHMARK(BM_LooperDelayedLateness)->Iterations(5)->UseRealTime();

void BM_CondvarQueueDelayedLateness(benchmark::State& state) {
    using Clock = CondvarQueue::Clock;
    std::vector<Clock::time_point> due(kDelayedCount);
    std::vector<int64_t> lateness(kDelayedCount);
    std::mutex lock;
    std::condition_variable doneCond;
    bool done = false;  // guarded by lock
    CondvarQueue queue([&](int what) {
        // Measured on entry to the callback, before any locking, so the signalling below adds
        // nothing to the item's own lateness.
        lateness[what] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - due[what]).count();
        if (what == kDelayedCount - 1) {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
            doneCond.notify_all();
        }
    });
    std::vector<int64_t> all;
    for (auto _ : state) {
        for (int i = 0; i < kDelayedCount; ++i) {
            const int64_t delayMs = i == kDelayedCount - 1 ? 20 : (i % 10) + 1;
            due[i] = Clock::now() + std::chrono::milliseconds(delayMs);
            // The queue gets the very time point stored in due, so lateness is measured against
            // the deadline it was given.
            queue.post(i, due[i]);
            if (i % 10 == 9) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        std::unique_lock<std::mutex> guard(lock);
        doneCond.wait(guard, [&] { return done; });
        done = false;
        all.insert(all.end(), lateness.begin(), lateness.end());
    }
    reportLateness(state, all);
}
BENCHMARK(BM_CondvarQueueDelayedLateness)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
