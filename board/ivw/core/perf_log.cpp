/* The call trace. */
#include "perf_log.h"

#include <stdlib.h>

#include "log/logging.h"

namespace {

/* Held around the trace's clock reading. */
fast_mutex tickcount_lock;

/* Milliseconds since the epoch, from the logging facility's clock. */
int64_t tick_count_ms() {
    tickcount_lock.lock();
    int64_t us = IVW::google::GetLogEnvironment().now_us();
    tickcount_lock.unlock();
    // The division drops the fraction, so a span from 1999 to 2000 microseconds reads as 1 ms.
    return us / 1000;
}

}  // namespace

fast_mutex::fast_mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (pthread_mutex_init(&mutex_, &attr) != 0) abort();
    // The attributes matter only during initialisation; destroying them leaves the mutex as it is.
    pthread_mutexattr_destroy(&attr);
}

fast_mutex::~fast_mutex() { pthread_mutex_destroy(&mutex_); }
void fast_mutex::lock() { pthread_mutex_lock(&mutex_); }
void fast_mutex::unlock() { pthread_mutex_unlock(&mutex_); }

PerfLogRpt::PerfLogRpt(const char* name) : name_(name), start_(0), end_(0) {
    IVW_LOG(INFO) << name_ << " | enter.";
    // Read after the enter line is written, so writing it is not counted; the destructor likewise
    // reads the clock before its own line.
    start_ = tick_count_ms();
}

PerfLogRpt::~PerfLogRpt() {
    end_ = tick_count_ms();
    IVW_LOG(INFO) << name_ << " | leave."
                  << "Elapsed time: " << static_cast<uint64_t>(end_ - start_) << "ms.";
}
