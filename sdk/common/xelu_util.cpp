/*
 * Implements the sleep and thread id helpers with usleep and the gettid system call.
 */
#include "xelu_util.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace xelu {

void sleepMs(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

int32_t getThreadId() { return static_cast<int32_t>(syscall(SYS_gettid)); }

}  // namespace xelu
