/*
 * Asks statx for birth and change time in one call and lets the returned mask choose between them.
 */
#include "file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

int64_t fileCreatedMicros(const std::string& path) {
    struct statx info;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &info) != 0) {
        return -1;
    }
    const struct statx_timestamp& t = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_ctime;
    // Nanoseconds are cut, not rounded: 1999 counts as 1 microsecond.
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
