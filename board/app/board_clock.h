/* The board daemon's clock for its stage timings: wall-clock milliseconds, wrapping at 32 bits, so a
 * difference of two readings is right across the wrap. */
#ifndef CORVANE_APP_BOARD_CLOCK_H
#define CORVANE_APP_BOARD_CLOCK_H

#include <stdint.h>
#include <sys/time.h>

static inline uint32_t GetTimeNowMs(void) {
    struct timeval tv;
    gettimeofday(&tv, 0);
    uint64_t ms = (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
    return (uint32_t)ms;
}

#endif
