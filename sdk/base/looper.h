// A thread's queue of messages ordered by due time, with a wait that sleeps until the next message is
// due or another thread posts one that must be handled sooner. Any thread posts and removes; only
// the looper's own thread polls. When that thread ends, so does its looper (see quit).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "message.h"
#include "ref_base.h"

namespace android {

class MessageHandler : public virtual RefBase {
public:
    virtual void handleMessage(const Message& message) = 0;

protected:
    ~MessageHandler() override = default;
};

class Looper;

// Where a looper reads the time its messages fall due, and how long its poll may sleep for the next
// one. A looper reads the monotonic clock unless given another: tests give a clock they move
// themselves, so that time limits neither run out under load nor need to be waited for.
class LooperClock : public RefBase {
public:
    virtual int64_t uptimeNanos() = 0;
    // Milliseconds a poll may sleep for a message due at dueNs when the clock reads nowNs: 0 when it
    // is due, -1 without limit (a clock that is moved wakes its loopers when it moves).
    virtual int waitMillis(int64_t nowNs, int64_t dueNs) = 0;
    // The looper now reads this clock.
    virtual void attach(const WeakRef<Looper>& looper) = 0;

protected:
    ~LooperClock() override = default;
};

class Looper : public RefBase {
public:
    // Results of poll.
    static constexpr int POLL_WAKE = -1;      // woken (or interrupted), nothing delivered
    static constexpr int POLL_CALLBACK = -2;  // at least one message delivered
    static constexpr int POLL_TIMEOUT = -3;   // time-out ran out, nothing delivered
    static constexpr int POLL_ERROR = -4;     // the wait failed, nothing delivered

    // A looper with its wake pipe and epoll instance, or null when either cannot be had (*error, when
    // given, then holds the negated errno): a looper without them would never wake for a new message.
    static StrongRef<Looper> create(int* error = nullptr);
    // The calling thread's looper, created and bound to the thread when it has none; null when it
    // cannot be created.
    static StrongRef<Looper> prepare(int* error = nullptr);
    // The looper prepare bound to the calling thread, or null.
    static StrongRef<Looper> getForThread();

    void sendMessage(const StrongRef<MessageHandler>& handler, const Message& message);
    void sendMessageDelayed(int64_t delayNs, const StrongRef<MessageHandler>& handler, const Message& message);
    // uptime 0 puts the message before every message that has a due time.
    void sendMessageAtTime(int64_t uptime, const StrongRef<MessageHandler>& handler, const Message& message);

    void removeMessages(const StrongRef<MessageHandler>& handler);
    void removeMessages(const StrongRef<MessageHandler>& handler, int32_t what);
    void removeMessagesFrom(const StrongRef<MessageHandler>& handler, int32_t minWhat);

    // What is waiting: each queued message's code and due time (looper clock, ns), in queue order.
    // For diagnostics and tests; the queue may change as soon as this returns.
    struct QueuedMessage {
        int32_t what;
        int64_t uptime;
    };
    std::vector<QueuedMessage> queuedMessages();

    // Ends the looper for good: drops every queued message now, and every message posted later at
    // once. A queued message holds its handler, which holds this looper, so a queue that nobody will
    // poll again would keep both (and whatever the handler holds) for ever. The dropped references
    // go after the lock: a handler's or an object's destructor may post or take other locks. Any
    // thread may call it; a thread that ends quits the looper bound to it.
    void quit();

    // The clock the looper's due times are read on from now on (set once: a clock keeps its own
    // time base, and queued due times are readings of it). false when the looper has another clock
    // already or clock is null.
    bool setClock(const StrongRef<LooperClock>& clock);

    void wake();
    // One wait-and-deliver cycle; timeoutMillis -1 waits without limit, 0 does not wait.
    int poll(int timeoutMillis);

protected:
    ~Looper() override;

private:
    struct MessageEnvelope {
        int64_t uptime;
        StrongRef<MessageHandler> handler;
        Message message;
    };

    Looper();
    void drainWakePipe();
    int64_t now() const;
    template <typename Match>
    void removeIf(const StrongRef<MessageHandler>& handler, Match match);

    int mWakeReadFd = -1;
    int mWakeWriteFd = -1;
    int mEpollFd = -1;

    std::mutex mLock;
    std::deque<MessageEnvelope> mEnvelopes;  // guarded by mLock: ascending uptime, posting order among equals
    bool mSending = false;                   // guarded by mLock: a handleMessage call is under way
    bool mQuit = false;                      // guarded by mLock: quit was called, nothing is queued again

    int64_t mNextUptime;  // the looper's thread only

    // Null: the monotonic clock. Set once, and kept alive by mClockRef until the looper goes.
    std::atomic<LooperClock*> mClock{nullptr};
    StrongRef<LooperClock> mClockRef;  // guarded by mLock
};

}  // namespace android
