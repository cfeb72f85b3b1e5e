// The clocks every part of the SDK reads: timestamps, elapsed times, time-outs, the log's local time.
#pragma once

#include <cstdint>
#include <string>

// Clock index: 0 wall clock, 1 monotonic (the looper's), 2 process CPU time, 3 thread CPU time,
// 4 boot time (elapsed times and deadlines).
int64_t systemTimeNanos(int index);
int64_t systemTimeMillis(int index);

// Milliseconds from referenceNs to deadlineNs, rounded up; 0 when the deadline is not after the
// reference; -1 (no limit) when the difference does not fit a millisecond int.
int timeoutDelayMillis(int64_t referenceNs, int64_t deadlineNs);

// "%d/%02d/%02d %02d:%02d:%02d %03d" of the local time now, at most 23 characters.
std::string getLocalTimeString();

// Tests only: shifts clocks 0 and 4 by offsetNs, so that time limits can be crossed without waiting.
// The looper's clock 1 is never shifted.
void setTestClockOffsetNanos(int64_t offsetNs);
// Tests only: while frozen, clocks 0 and 4 stand at the readings they had when frozen (the offset
// still applies), so a test can place a time limit to the millisecond.
void setTestClockFrozen(bool frozen);
