/* The engine's checked POSIX thread wrapper: runs one callable on its own thread until join(). A
 * failing POSIX call ends the process (assertion "0==ret"), as with SimpleMutex. */
#ifndef IVW_THR_SIMPLE_THREAD_H
#define IVW_THR_SIMPLE_THREAD_H

#include <pthread.h>

#include <functional>

#include "thr/simple_mutex.h"

class SimpleThread {
public:
    explicit SimpleThread(std::function<void()> fn) : fn_(std::move(fn)) {
        IVW_THR_CHECK(pthread_create(&handle_, nullptr, &SimpleThread::ThreadProc, this), "simple_thread");
        started_ = true;
    }
    ~SimpleThread() {
        if (started_) join();
    }

    static void* ThreadProc(void* arg) {
        SimpleThread* self = static_cast<SimpleThread*>(arg);
        self->set_finished(false);
        self->fn_();
        self->set_finished(true);
        return nullptr;
    }

    void join() {
        if (!started_) return;
        IVW_THR_CHECK(pthread_join(handle_, nullptr), "simple_thread");
        started_ = false;
        handle_ = pthread_t();
        set_finished(true);
    }

    bool finished() {
        lock_.Lock();
        const bool f = finished_;
        lock_.Unlock();
        return f;
    }

private:
    SimpleThread(const SimpleThread&);
    SimpleThread& operator=(const SimpleThread&);
    void set_finished(bool f) {
        lock_.Lock();
        finished_ = f;
        lock_.Unlock();
    }

    pthread_t handle_ = pthread_t();
    bool finished_ = false; /* guarded by lock_ */
    SimpleMutex lock_;
    std::function<void()> fn_;
    bool started_ = false; /* owner's thread only */
};

#endif
