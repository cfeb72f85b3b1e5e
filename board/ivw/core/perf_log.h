/* The engine's call trace and its recursive mutex. A PerfLogRpt at the top of a public function
 * writes "<name> | enter." when the function is entered and "<name> | leave.Elapsed time: <n>ms."
 * when it is left, as INFO lines (nothing unless logging is initialised at INFO). */
#ifndef IVW_PERF_LOG_H
#define IVW_PERF_LOG_H

#include <pthread.h>
#include <stdint.h>

/* A recursive pthread mutex. */
class fast_mutex {
public:
    fast_mutex();
    ~fast_mutex();
    void lock();
    void unlock();

private:
    fast_mutex(const fast_mutex&);
    fast_mutex& operator=(const fast_mutex&);
    pthread_mutex_t mutex_;
};

class PerfLogRpt {
public:
    /* name: the traced function's bare name (__FUNCTION__), not owned. */
    explicit PerfLogRpt(const char* name);
    ~PerfLogRpt();

private:
    PerfLogRpt(const PerfLogRpt&);
    PerfLogRpt& operator=(const PerfLogRpt&);
    const char* name_;
    int64_t start_;
    int64_t end_;
};

#endif
