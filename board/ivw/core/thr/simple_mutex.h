/* The engine's checked wrappers over a POSIX mutex and condition variable, used by the voiceprint's
 * matrix-multiplication pool. A failing POSIX call is an internal fault the engine cannot recover
 * from, so it ends the process (assertion "0==ret") instead of returning. */
#ifndef IVW_THR_SIMPLE_MUTEX_H
#define IVW_THR_SIMPLE_MUTEX_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#define IVW_THR_CHECK(ret, unit)                                                                       \
    do {                                                                                               \
        if ((ret) != 0) {                                                                              \
            fprintf(stderr, "%s: %s:%d: Assertion `0==ret' failed.\n", unit, __FILE_NAME__, __LINE__); \
            abort();                                                                                   \
        }                                                                                              \
    } while (0)

/* A non-recursive mutex. */
class SimpleMutex {
public:
    SimpleMutex() { IVW_THR_CHECK(pthread_mutex_init(&mutex_, nullptr), "simple_mutex"); }
    ~SimpleMutex() { IVW_THR_CHECK(pthread_mutex_destroy(&mutex_), "simple_mutex"); }
    void Lock() { IVW_THR_CHECK(pthread_mutex_lock(&mutex_), "simple_mutex"); }
    void Unlock() { IVW_THR_CHECK(pthread_mutex_unlock(&mutex_), "simple_mutex"); }
    pthread_mutex_t* native() { return &mutex_; }

private:
    SimpleMutex(const SimpleMutex&);
    SimpleMutex& operator=(const SimpleMutex&);
    pthread_mutex_t mutex_;
};

class CondVariable {
public:
    CondVariable() { IVW_THR_CHECK(pthread_cond_init(&cond_, nullptr), "simple_mutex"); }
    ~CondVariable() { IVW_THR_CHECK(pthread_cond_destroy(&cond_), "simple_mutex"); }
    /* The caller holds m; spurious wake-ups are the caller's to re-check. */
    void wait(SimpleMutex& m) { IVW_THR_CHECK(pthread_cond_wait(&cond_, m.native()), "simple_mutex"); }
    void notify_one() { IVW_THR_CHECK(pthread_cond_signal(&cond_), "simple_mutex"); }

private:
    CondVariable(const CondVariable&);
    CondVariable& operator=(const CondVariable&);
    pthread_cond_t cond_;
};

#endif
