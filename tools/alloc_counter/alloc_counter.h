/* Counts every heap allocation of the process (malloc and its relatives, which operator new uses):
 * linked into the daemon's test builds and the allocation tests, never into the product. Under a
 * sanitizer the hooks are left out (the sanitizer owns the allocator) and the count stays 0.
 * The test build of the daemon run with CORVANE_COUNT_ALLOCS set prints "allocations = N" on
 * SIGUSR1 (N is -1 without the hooks), so a benchmark can take the count before and after the frames it feeds. */
#ifndef CORVANE_APP_TESTS_ALLOC_COUNTER_H
#define CORVANE_APP_TESTS_ALLOC_COUNTER_H

#define ALLOC_COUNTER_ENV "CORVANE_COUNT_ALLOCS"
#define ALLOC_COUNTER_LINE "allocations = "

/* 1 when the hooks are in this build. */
int alloc_counter_active(void);
/* Allocations since the process started. */
long alloc_counter_count(void);

#endif
