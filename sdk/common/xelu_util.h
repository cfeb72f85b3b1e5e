// Process utilities used across the SDK.
#pragma once

#include <cstdint>

namespace xelu {

// Suspends the calling thread for ms milliseconds.
void sleepMs(int ms);
// The kernel thread id of the calling thread.
int32_t getThreadId();

}  // namespace xelu
