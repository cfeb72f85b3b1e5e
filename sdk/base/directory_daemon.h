// Keeps a directory within a size limit: a thread "DirDaemon" that sums, at every interval, the sizes
// of the directory's entries whose names contain "wake" (a directory with everything below it) and,
// above the limit, deletes the oldest of them until the sum is the margin below the limit. The
// newest entry, the excluded name and names without "wake" are never touched.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "thread.h"

namespace xelu {

class DirectoryDaemon : public android::Thread {
public:
    struct FileEntry {
        std::string path;  // the directory's path + the entry's name
        uint16_t mode;     // low 16 bits of the entry's st_mode
        int64_t size;      // bytes counted for it
        int64_t mtime;     // seconds since the epoch
    };

    DirectoryDaemon(const std::string& path, uint64_t limitKb, int32_t intervalMs, uint64_t marginKb,
                    const std::string& excludedName);

    // Runs the thread; its first pass comes at once.
    int32_t start();
    // Ends the wait between passes at once (a pass under way finishes first) and joins the thread.
    int32_t stop();

protected:
    ~DirectoryDaemon() override = default;
    bool loopOnce() override;
    // After each pass, before the wait; on the daemon's thread.
    virtual void onPassDone() {}

private:
    bool scan();
    void purge();
    static int64_t treeSize(const std::string& dir);

    std::list<FileEntry> mEntries;  // the daemon's thread only: newest first
    std::string mPath;              // the daemon's thread only once started
    const int32_t mIntervalMs;
    uint64_t mTotal = 0;  // the daemon's thread only
    const uint64_t mLimit;
    const uint64_t mMargin;
    const std::string mExcludedName;

    std::mutex mWaitLock;
    std::condition_variable mWakeUp;  // notified under mWaitLock by stop
    bool mStopRequested = false;      // guarded by mWaitLock
};

}  // namespace xelu
