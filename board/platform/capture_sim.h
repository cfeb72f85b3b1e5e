/* Test hooks of the capture stand-in (a regular file or FIFO at CORVANE_CAPTURE): the clock its
 * pacing runs on, and waits for a reader that has reached the end of the data or seen writers leave. */
#ifndef CORVANE_PLATFORM_CAPTURE_SIM_H
#define CORVANE_PLATFORM_CAPTURE_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the monotonic clock (nanoseconds) and the sleep until an absolute time on it; both null
 * restore the real ones. A replaced sleep is not interrupted by capture_close. */
void capture_sim_set_clock(int64_t (*nowNs)(void), void (*sleepUntilNs)(int64_t deadlineNs));

/* 0 once a reader of the stand-in at fd is blocked at the end of its data; -1 after timeoutMs. */
int capture_sim_wait_blocked_at_end(int fd, int timeoutMs);

/* 0 once the reader of the FIFO at fd has seen every writer leave count times; -1 after timeoutMs.
 * A writer that opens before then continues the previous writer's frame: a FIFO keeps no bounds
 * between writers. */
int capture_sim_wait_writers_left(int fd, int count, int timeoutMs);

/* While on, every read of the stand-in at fd returns 0, as a driver that delivers nothing. */
void capture_sim_set_empty_reads(int fd, int on);

/* 0 once at least count empty reads have been made on the stand-in at fd; -1 after timeoutMs. */
int capture_sim_wait_empty_reads(int fd, int count, int timeoutMs);

#ifdef __cplusplus
}
#endif

#endif
