/*
 * Appends log lines through one stream that moves between the main file and the side file. write
 * makes both moves: to the side file when the limit is passed, and back by a rename once it finds
 * mCacheReady set. The deleting thread does not touch the stream; it removes the old file and
 * raises that flag through markDeleted.
 */
#include "log_file.h"

#include <chrono>

#include "file_util.h"

namespace xelu {

LogFile::LogFile(const std::string& path, int32_t sizeLimit) : mPath(path), mSizeLimit(sizeLimit) { open(mPath); }

LogFile::~LogFile() { close(); }

void LogFile::open(const std::string& path) {
    mStream.clear();
    mStream.open(path, std::ios::out | std::ios::binary | std::ios::app);
}

bool LogFile::write(const char* data, uint32_t length) {
    const bool wasOpen = mStream.is_open();
    // A side file that could not be reopened after a failed rename still gets its retry below.
    if (!wasOpen && !mCacheReady.load()) {
        return false;
    }
    // Tested before the line is added, so a file may pass the limit by its last line.
    if (mSizeLimit != -1 && size() > mSizeLimit) {
        close();
        startDeleteThread();
        open(mPath + CACHE_SUFFIX);
    }
    if (mCacheReady.load()) {
        close();
        if (FileUtil::rename(mPath + CACHE_SUFFIX, mPath) == 0) {
            mCacheReady.store(false);
            open(mPath);
        } else {
            // Keep logging into the side file; the rename is tried again at the next write.
            open(mPath + CACHE_SUFFIX);
        }
    }
    mStream.write(data, length);
    mStream.flush();
    return wasOpen;
}

void LogFile::close() {
    if (mStream.is_open()) {
        mStream.close();
    }
}

int32_t LogFile::size() {
    if (!mStream.is_open()) {
        return 0;
    }
    return static_cast<int32_t>(mStream.tellp());
}

void LogFile::startDeleteThread() {
    // The thread holds its own reference, so the LogFile outlives the deletion.
    android::StrongRef<DeleteThread> thread(new DeleteThread(android::StrongRef<LogFile>(this)));
    thread->setProcessWide();  // the logger's, like the file
    thread->run("XELUDeleter", 0, 0);
}

void LogFile::markDeleted() {
    // Set before the count grows, so whoever waitDeleted releases finds the flag already up unless
    // a write has used it.
    mCacheReady.store(true);
    std::lock_guard<std::mutex> lock(mDeleteLock);
    ++mDeleteCount;
    mDeleted.notify_all();
}

bool LogFile::waitDeleted(int32_t timeoutMs, uint32_t count) {
    std::unique_lock<std::mutex> lock(mDeleteLock);
    return mDeleted.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, count] { return mDeleteCount >= count; });
}

bool LogFile::DeleteThread::loopOnce() {
    const std::string path = mFile->mPath;
    FileUtil::removeAll(path);
    mFile->markDeleted();
    mFile = android::StrongRef<LogFile>();
    return false;
}

}  // namespace xelu
