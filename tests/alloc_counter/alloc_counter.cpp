// The allocation hooks. The count is one relaxed atomic add per allocation, so it stays on for the
// whole run; only the report on SIGUSR1 depends on CORVANE_COUNT_ALLOCS.
#include "alloc_counter.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOC_COUNTER_HOOKS 0
#else
#define ALLOC_COUNTER_HOOKS 1
#endif

namespace {

// Constant-initialised, so allocations made by static constructors that run before this file's own
// are counted as well.
std::atomic<long> g_allocations{0};

// Relaxed order is enough: the total is the one thing shared, and no other data is published
// through it.
inline void Count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

// Signal handler: only async-signal-safe calls, the number written by hand; -1 without the hooks.
void ReportCount(int) {
    if (!ALLOC_COUNTER_HOOKS) {
        static const char kUnknown[] = ALLOC_COUNTER_LINE "-1\n";
        ssize_t w = write(STDOUT_FILENO, kUnknown, sizeof(kUnknown) - 1);
        (void)w;
        return;
    }
    // Room for the 14 characters of the prefix, at most 20 digits of a 64-bit value and the
    // newline: 35 bytes at worst.
    char line[64];
    const size_t prefix = sizeof(ALLOC_COUNTER_LINE) - 1;
    memcpy(line, ALLOC_COUNTER_LINE, prefix);
    char digits[24];
    int nDigits = 0;
    unsigned long v = static_cast<unsigned long>(g_allocations.load(std::memory_order_relaxed));
    // Digits come out lowest first, so 305 is stored as 5, 0, 3 and the next loop copies them
    // backwards. The do-while lets a count of 0 still print one digit.
    do {
        digits[nDigits++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t n = prefix;
    while (nDigits > 0) line[n++] = digits[--nDigits];
    line[n++] = '\n';
    ssize_t w = write(STDOUT_FILENO, line, n);
    (void)w;
}

// The constructor of the static g_reporter installs the handler before main runs. Without the
// variable in the environment, SIGUSR1 keeps its existing disposition.
struct Reporter {
    Reporter() {
        if (getenv(ALLOC_COUNTER_ENV) == nullptr) return;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = ReportCount;
        // System calls of the process under test that the signal interrupts are restarted where
        // the platform allows it, instead of failing with EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
    }
} g_reporter;

}  // namespace

int alloc_counter_active(void) { return ALLOC_COUNTER_HOOKS; }

long alloc_counter_count(void) { return g_allocations.load(std::memory_order_relaxed); }

#if ALLOC_COUNTER_HOOKS
extern "C" {
// glibc's own entry points. The hooks must forward to these, since calling malloc from here would
// re-enter the hook without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    Count();
    return __libc_calloc(n, s);
}
// One call counts once, whether the block grows, shrinks or stays in place.
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
    Count();
    *p = __libc_memalign(a, n);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
}
#endif
