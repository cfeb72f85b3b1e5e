/*
 * Runs a message queue for one polling thread, ordered by due time. Senders on any thread insert
 * under mLock and, when the new message becomes the head, write a byte to a pipe that poll watches
 * through epoll. poll sleeps until the head is due, its timeout ends or the pipe wakes it, then
 * delivers the due messages with the lock released. mNextUptime carries the head's due time from
 * one poll to the next. prepare ties a looper to the calling thread, and after quit the queue is
 * emptied and further messages are dropped.
 */
#include "looper.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "clocks.h"
#include "diagnostics.h"

namespace android {

namespace {

constexpr int kMonotonic = 1;
// Linux ignores the value but requires it to be greater than zero.
constexpr int kEpollSizeHint = 8;
constexpr int kEpollMaxEvents = 16;
constexpr char kWakeByte = 'W';

pthread_once_t gTlsOnce = PTHREAD_ONCE_INIT;
pthread_key_t gTlsKey;

// Run by pthreads when a thread with a bound looper exits; gives back the reference prepare took
// for the slot.
void releaseThreadLooper(void* looper) { static_cast<Looper*>(looper)->decStrong(); }

void createTlsKey() { pthread_key_create(&gTlsKey, releaseThreadLooper); }

// Needed on both pipe ends: a blocking read would hang drainWakePipe once the pipe is empty, and a
// blocking write would stall a sender when it is full.
bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// INT64_MAX means no known due time, so poll then uses the caller's timeout unchanged.
Looper::Looper() : mNextUptime(INT64_MAX) {}

StrongRef<Looper> Looper::create(int* error) {
    StrongRef<Looper> looper(new Looper());
    int fds[2];
    if (pipe(fds) != 0) {
        // Saved first, because reporting may change errno.
        const int e = errno;
        reportDiagnostic("Could not create wake pipe: %d", e);
        if (error != nullptr) {
            *error = -e;
        }
        return StrongRef<Looper>();
    }
    // Stored before the next steps can fail, so that the destructor closes both ends on an early
    // return.
    looper->mWakeReadFd = fds[0];
    looper->mWakeWriteFd = fds[1];
    if (!setNonBlocking(fds[0]) || !setNonBlocking(fds[1])) {
        const int e = errno;
        reportDiagnostic("Could not make wake pipe non-blocking: %d", e);
        if (error != nullptr) {
            *error = -e;
        }
        return StrongRef<Looper>();
    }
    looper->mEpollFd = epoll_create(kEpollSizeHint);
    epoll_event item{};
    item.events = EPOLLIN;
    item.data.fd = looper->mWakeReadFd;
    if (looper->mEpollFd < 0 || epoll_ctl(looper->mEpollFd, EPOLL_CTL_ADD, looper->mWakeReadFd, &item) != 0) {
        const int e = errno;
        reportDiagnostic("Could not set up epoll for the wake pipe: %d", e);
        if (error != nullptr) {
            *error = -e;
        }
        return StrongRef<Looper>();
    }
    return looper;
}

Looper::~Looper() {
    if (mWakeReadFd >= 0) {
        close(mWakeReadFd);
    }
    if (mWakeWriteFd >= 0) {
        close(mWakeWriteFd);
    }
    if (mEpollFd >= 0) {
        close(mEpollFd);
    }
}

StrongRef<Looper> Looper::prepare(int* error) {
    pthread_once(&gTlsOnce, createTlsKey);
    Looper* bound = static_cast<Looper*>(pthread_getspecific(gTlsKey));
    if (bound == nullptr) {
        StrongRef<Looper> looper = create(error);
        if (!looper) {
            return looper;
        }
        bound = looper.get();
        bound->incStrong();  // the thread's slot holds its own reference
        pthread_setspecific(gTlsKey, bound);
    }
    return StrongRef<Looper>(bound);
}

// Gives a null reference when the thread has no looper; unlike prepare it does not create one.
StrongRef<Looper> Looper::getForThread() {
    pthread_once(&gTlsOnce, createTlsKey);
    return StrongRef<Looper>(static_cast<Looper*>(pthread_getspecific(gTlsKey)));
}

// Reads the clock through the atomic pointer because poll calls this while holding mLock.
// mClockRef is set once and not replaced, which keeps the pointer valid.
int64_t Looper::now() const {
    LooperClock* const clock = mClock.load(std::memory_order_acquire);
    return clock == nullptr ? systemTimeNanos(kMonotonic) : clock->uptimeNanos();
}

// The first clock stays for good: setting the same one again returns true, a different one false.
bool Looper::setClock(const StrongRef<LooperClock>& clock) {
    if (!clock) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mClockRef) {
            return mClockRef == clock;
        }
        mClockRef = clock;
        mClock.store(clock.get(), std::memory_order_release);
    }
    // Called outside the lock, so that an attach which calls back into the looper does not lock
    // mLock twice.
    clock->attach(WeakRef<Looper>(StrongRef<Looper>(this)));
    // A poll asleep for the head's due time on the old clock looks again on the new one.
    wake();
    return true;
}

void Looper::sendMessage(const StrongRef<MessageHandler>& handler, const Message& message) {
    sendMessageAtTime(now(), handler, message);
}

void Looper::sendMessageDelayed(int64_t delayNs, const StrongRef<MessageHandler>& handler, const Message& message) {
    sendMessageAtTime(now() + delayNs, handler, message);
}

void Looper::sendMessageAtTime(int64_t uptime, const StrongRef<MessageHandler>& handler, const Message& message) {
    size_t index;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Its thread has ended: nobody would deliver the message, and it would keep its handler.
        if (mQuit) {
            return;
        }
        // Behind every message due at the same time or earlier. Searched from the tail: most posts
        // are due last, so this is constant time for a long queue of them.
        index = mEnvelopes.size();
        // Messages with equal due times keep their posting order: into 10, 20, 20, 30 a new 20
        // passes only the 30 and lands at index 3.
        while (index > 0 && mEnvelopes[index - 1].uptime > uptime) {
            --index;
        }
        mEnvelopes.insert(mEnvelopes.begin() + static_cast<std::ptrdiff_t>(index),
                          MessageEnvelope{uptime, handler, message});
        // The delivery loop looks at the head again after the current handler returns.
        if (mSending) {
            return;
        }
    }
    // Only a new head can shorten the sleep; behind an existing head, poll already wakes early
    // enough.
    if (index == 0) {
        wake();
    }
}

template <typename Match>
void Looper::removeIf(const StrongRef<MessageHandler>& handler, Match match) {
    // Released after the lock: dropping a handler or an object may run its destructor.
    std::deque<MessageEnvelope> removed;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Goes backwards so that an erase does not shift the entries still to be visited. A
        // message already being delivered has left the queue and is not affected.
        for (size_t i = mEnvelopes.size(); i-- > 0;) {
            MessageEnvelope& envelope = mEnvelopes[i];
            if (envelope.handler == handler && match(envelope.message.what)) {
                removed.push_back(std::move(envelope));
                mEnvelopes.erase(mEnvelopes.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

void Looper::removeMessages(const StrongRef<MessageHandler>& handler) {
    removeIf(handler, [](int32_t) { return true; });
}

void Looper::removeMessages(const StrongRef<MessageHandler>& handler, int32_t what) {
    removeIf(handler, [what](int32_t w) { return w == what; });
}

void Looper::removeMessagesFrom(const StrongRef<MessageHandler>& handler, int32_t minWhat) {
    removeIf(handler, [minWhat](int32_t w) { return w >= minWhat; });
}

// A handler running at this moment finishes; the delivery loop then finds the queue empty and
// ends.
void Looper::quit() {
    // Released after the lock, as in removeIf.
    std::deque<MessageEnvelope> dropped;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mQuit = true;
        dropped.swap(mEnvelopes);
    }
}

std::vector<Looper::QueuedMessage> Looper::queuedMessages() {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<QueuedMessage> queued;
    queued.reserve(mEnvelopes.size());
    for (const MessageEnvelope& envelope : mEnvelopes) {
        queued.push_back(QueuedMessage{envelope.message.what, envelope.uptime});
    }
    return queued;
}

void Looper::wake() {
    ssize_t n;
    do {
        n = write(mWakeWriteFd, &kWakeByte, 1);
    } while (n < 0 && errno == EINTR);
    // A full pipe means a wake is already pending.
    if (n != 1 && errno != EAGAIN) {
        reportDiagnostic("Could not write wake signal: %d", errno);
    }
}

void Looper::drainWakePipe() {
    char buffer[16];
    for (;;) {
        const ssize_t n = read(mWakeReadFd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short or failed read means the pipe is empty. With exactly 16 bytes pending, the first
        // read fills the buffer and the second fails with EAGAIN, which ends the loop.
        if (n != static_cast<ssize_t>(sizeof(buffer))) {
            return;
        }
    }
}

int Looper::poll(int timeoutMillis) {
    // Shortens the wait to the head's due time: 100 or -1 (no limit) with 30 ms to go becomes 30,
    // while 20 stays 20. A sender that has since inserted an earlier head also left a byte in the
    // pipe, so an outdated mNextUptime cannot cause oversleeping.
    if (timeoutMillis != 0 && mNextUptime != INT64_MAX) {
        LooperClock* const clock = mClock.load(std::memory_order_acquire);
        const int untilNext = clock == nullptr ? timeoutDelayMillis(systemTimeNanos(kMonotonic), mNextUptime)
                                               : clock->waitMillis(clock->uptimeNanos(), mNextUptime);
        if (untilNext >= 0 && (timeoutMillis < 0 || untilNext < timeoutMillis)) {
            timeoutMillis = untilNext;
        }
    }

    int result = POLL_WAKE;
    epoll_event events[kEpollMaxEvents];
    const int count = epoll_wait(mEpollFd, events, kEpollMaxEvents, timeoutMillis);
    // Kept before locking, which could overwrite errno. An interrupted wait is reported as
    // POLL_WAKE, not as an error.
    const int waitErrno = errno;

    std::unique_lock<std::mutex> lock(mLock);
    if (count < 0) {
        if (waitErrno != EINTR) {
            result = POLL_ERROR;
        }
    } else if (count == 0) {
        result = POLL_TIMEOUT;
    } else {
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == mWakeReadFd && (events[i].events & EPOLLIN) != 0) {
                drainWakePipe();
            }
        }
    }

    mNextUptime = INT64_MAX;
    while (!mEnvelopes.empty()) {
        // The clock is read again for every head, so messages that fell due while a handler ran
        // are delivered in this same poll.
        if (mEnvelopes.front().uptime > now()) {
            mNextUptime = mEnvelopes.front().uptime;
            break;
        }
        {
            // Moved out and popped before unlocking, since other threads may then change the
            // queue. With the lock released the handler can itself send, remove or quit.
            StrongRef<MessageHandler> handler = std::move(mEnvelopes.front().handler);
            Message message = std::move(mEnvelopes.front().message);
            mEnvelopes.pop_front();
            mSending = true;
            lock.unlock();
            handler->handleMessage(message);
            // handler and message go here, before the lock is taken again
        }
        lock.lock();
        mSending = false;
        // Replaces whatever the wait reported, even a timeout or an error, once a message was
        // delivered.
        result = POLL_CALLBACK;
    }
    return result;
}

}  // namespace android
