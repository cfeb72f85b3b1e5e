// The size-bounded file behind the net channel of the process logger. Past its limit the file is not
// rotated: a short-lived thread "XELUDeleter" deletes it whole while lines go to the side file
// (path + ".cache"), which then takes the file's place, so the writer never waits for a deletion.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include "thread.h"

namespace xelu {

class LogFile : public virtual android::RefBase {
public:
    static constexpr const char* CACHE_SUFFIX = ".cache";

    // sizeLimit -1: no limit. A failed open makes every write false.
    LogFile(const std::string& path, int32_t sizeLimit);

    // Appends and flushes; false when the file was not open when the call began. Logger thread only.
    bool write(const char* data, uint32_t length);
    void close();
    // The write position when open, else 0.
    int32_t size();
    void startDeleteThread();

    // Waits until deleting threads have finished with an old file `count` times; false after timeoutMs (tests).
    bool waitDeleted(int32_t timeoutMs, uint32_t count = 1);

    class DeleteThread : public android::Thread {
    public:
        explicit DeleteThread(const android::StrongRef<LogFile>& file) : mFile(file) {}

    protected:
        bool loopOnce() override;

    private:
        android::StrongRef<LogFile> mFile;
    };

protected:
    ~LogFile() override;

private:
    void open(const std::string& path);
    void markDeleted();

    const std::string mPath;
    std::ofstream mStream;  // logger thread only
    const int32_t mSizeLimit;
    // Set by "XELUDeleter" once the old file is gone, cleared by the writer when the side file has
    // taken its place; kept set while that rename fails, so the next write tries again.
    std::atomic<bool> mCacheReady{false};
    std::mutex mDeleteLock;
    std::condition_variable mDeleted;  // notified under mDeleteLock when mDeleteCount grows
    uint32_t mDeleteCount = 0;         // guarded by mDeleteLock
};

}  // namespace xelu
