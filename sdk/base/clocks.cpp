/*
 * Reads the system clocks by index and derives millisecond times, looper time-outs and the log's
 * time text from them. Readings pass through systemTimeNanos, where the test hooks act: they can
 * freeze or shift the wall and boot clocks, while the other clocks stay real. The hooks are
 * process-wide atomics, so they may be set while other threads read the time.
 */
#include "clocks.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

constexpr clockid_t kClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID,
                                 CLOCK_BOOTTIME};
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;
// (2^31 - 2) ms: longer waits are waits without limit.
constexpr int64_t kLongestTimeoutNs = 2147483646LL * kNanosPerMilli;

std::atomic<int64_t> gTestOffsetNs{0};
std::atomic<bool> gFrozen{false};
std::atomic<int64_t> gFrozenWallNs{0};
std::atomic<int64_t> gFrozenBootNs{0};

int64_t readClockNanos(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

}  // namespace

int64_t systemTimeNanos(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof(kClocks) / sizeof(kClocks[0]))) {
        // An unknown index reads the monotonic clock.
        index = 1;
    }
    // The acquire pairs with the release in setTestClockFrozen: a thread that sees the flag also
    // sees the frozen readings.
    if ((index == 0 || index == 4) && gFrozen.load(std::memory_order_acquire)) {
        const int64_t frozen = index == 0 ? gFrozenWallNs.load() : gFrozenBootNs.load();
        return frozen + gTestOffsetNs.load(std::memory_order_relaxed);
    }
    int64_t ns = readClockNanos(kClocks[index]);
    if (index == 0 || index == 4) {
        ns += gTestOffsetNs.load(std::memory_order_relaxed);
    }
    return ns;
}

int64_t systemTimeMillis(int index) { return systemTimeNanos(index) / kNanosPerMilli; }

int timeoutDelayMillis(int64_t referenceNs, int64_t deadlineNs) {
    if (deadlineNs <= referenceNs) {
        return 0;
    }
    // Subtracting as unsigned stays exact even when the signed difference would overflow, as with
    // a very negative reference and a very large deadline.
    const uint64_t diff = static_cast<uint64_t>(deadlineNs) - static_cast<uint64_t>(referenceNs);
    if (diff > static_cast<uint64_t>(kLongestTimeoutNs)) {
        return -1;
    }
    // Rounded up so that a wait does not end before its deadline: 1 ns gives 1 ms, 1500000 ns
    // gives 2 ms.
    return static_cast<int>((diff + kNanosPerMilli - 1) / kNanosPerMilli);
}

std::string getLocalTimeString() {
    const time_t now = static_cast<time_t>(systemTimeMillis(0) / 1000);
    tm local{};
    localtime_r(&now, &local);
    const int millis = static_cast<int>(systemTimeMillis(0) % 1000);
    char text[64];
    snprintf(text, sizeof(text), "%d/%02d/%02d %02d:%02d:%02d %03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    // A four-digit year gives 10 + 1 + 8 + 1 + 3 = 23 characters, so nothing is cut from it.
    return std::string(text).substr(0, 23);
}

void setTestClockFrozen(bool frozen) {
    if (frozen) {
        // Both readings are stored before the flag is set. Freezing again while frozen takes new
        // ones.
        gFrozenWallNs.store(readClockNanos(CLOCK_REALTIME));
        gFrozenBootNs.store(readClockNanos(CLOCK_BOOTTIME));
    }
    gFrozen.store(frozen, std::memory_order_release);
}

void setTestClockOffsetNanos(int64_t offsetNs) { gTestOffsetNs.store(offsetNs, std::memory_order_relaxed); }
