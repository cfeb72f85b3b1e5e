/*
 * Prints the failed check and its place to stderr, then aborts.
 */
#include "fix_assert.h"

#include <cstdio>
#include <cstdlib>

void UrvoFrontAssertFail(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    std::abort();
}
