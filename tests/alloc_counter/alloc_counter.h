/* Counts every heap allocation of the process (malloc, calloc, realloc, aligned_alloc and
 * posix_memalign; operator new goes through malloc), from any thread, from start-up on: linked into
 * the daemon's test builds and the allocation tests, never into a product. Under a sanitizer the
 * hooks are left out (the sanitizer owns the allocator) and the count stays 0.
 * Reading it: in the process, take alloc_counter_count() before and after the code under test; the
 * difference is what that code allocated (with every other thread of the process quiet). From
 * outside, a process run with CORVANE_COUNT_ALLOCS set prints "allocations = N" on SIGUSR1 (N is
 * -1 without the hooks), so a test or benchmark can take the count before and after the frames it feeds. */
#ifndef CORVANE_TESTS_ALLOC_COUNTER_H
#define CORVANE_TESTS_ALLOC_COUNTER_H

#define ALLOC_COUNTER_ENV "CORVANE_COUNT_ALLOCS"
#define ALLOC_COUNTER_LINE "allocations = "

/* 1 when the hooks are in this build. */
int alloc_counter_active(void);
/* Allocations since the process started. */
long alloc_counter_count(void);

#endif
