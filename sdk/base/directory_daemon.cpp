/*
 * Each loopOnce call is one pass: scan rebuilds the entry list and the total, purge deletes from
 * the back of that list, and the thread then sleeps until the interval ends or stop wakes it. The
 * list and the total are used on the daemon's thread alone and need no lock. Only the stop flag is
 * shared between threads, under mWaitLock.
 */
#include "directory_daemon.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "file_util.h"
#include "string_util.h"

namespace xelu {

namespace {

const char* const kThreadName = "DirDaemon";
const char* const kCountedMark = "wake";

bool isDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

}  // namespace

// Limit and margin come in KiB and are kept in bytes: a limitKb of 100 becomes 102400.
DirectoryDaemon::DirectoryDaemon(const std::string& path, uint64_t limitKb, int32_t intervalMs, uint64_t marginKb,
                                 const std::string& excludedName)
    : android::Thread(true),
      mPath(path),
      mIntervalMs(intervalMs),
      mLimit(limitKb << 10),
      mMargin(marginKb << 10),
      mExcludedName(excludedName) {}

int32_t DirectoryDaemon::start() {
    {
        // Cleared before the thread runs: a flag left set by an earlier stop would end the new
        // thread at its first test.
        std::lock_guard<std::mutex> lock(mWaitLock);
        mStopRequested = false;
    }
    return run(kThreadName, 0, 0);
}

int32_t DirectoryDaemon::stop() {
    {
        // Set under the wait's lock and tested by the wait: a stop can never fall between the test
        // and the wait and be missed.
        std::lock_guard<std::mutex> lock(mWaitLock);
        mStopRequested = true;
        mWakeUp.notify_all();
    }
    // Joined after the lock is released, because the thread needs mWaitLock to see the flag and
    // finish.
    return join();
}

bool DirectoryDaemon::loopOnce() {
    {
        std::lock_guard<std::mutex> lock(mWaitLock);
        if (mStopRequested) {
            return false;
        }
    }
    // scan only appends, so entries left from the last pass would be listed twice.
    mEntries.clear();
    if (scan()) {
        purge();
    }
    onPassDone();
    std::unique_lock<std::mutex> lock(mWaitLock);
    // A stop during the wait still returns true; the test at the top of the next call ends the
    // thread.
    mWakeUp.wait_for(lock, std::chrono::milliseconds(mIntervalMs > 0 ? mIntervalMs : 0),
                     [this] { return mStopRequested; });
    return true;
}

// Adds up everything below dir, but not dir's own size. lstat counts a link below dir as the link
// itself, so a cycle of links cannot make the recursion endless.
int64_t DirectoryDaemon::treeSize(const std::string& dir) {
    if (!FileUtil::exists(dir)) {
        return 0;
    }
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) {
        return 0;
    }
    int64_t total = 0;
    while (const dirent* entry = readdir(handle)) {
        if (isDotEntry(entry->d_name)) {
            continue;
        }
        const std::string path = dir + "/" + entry->d_name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            continue;  // gone since it was listed
        }
        total += info.st_size;
        if (S_ISDIR(info.st_mode)) {
            total += treeSize(path);
        }
    }
    closedir(handle);
    return total;
}

bool DirectoryDaemon::scan() {
    mTotal = 0;
    if (!StringUtil::endsWith(mPath, "/")) {
        mPath += "/";
    }
    DIR* handle = opendir(mPath.c_str());
    if (handle == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(handle)) {
        const std::string name = entry->d_name;
        if (isDotEntry(entry->d_name) || name == mExcludedName || name.find(kCountedMark) == std::string::npos) {
            continue;
        }
        const std::string path = mPath + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            continue;  // vanished between listing and reading, or a dangling link: nothing to count or delete
        }
        const int64_t size = S_ISDIR(info.st_mode) ? treeSize(path) : static_cast<int64_t>(info.st_size);
        mTotal += static_cast<uint64_t>(size);
        mEntries.push_back(
            FileEntry{path, static_cast<uint16_t>(info.st_mode & 0xFFFF), size, static_cast<int64_t>(info.st_mtime)});
    }
    closedir(handle);
    mEntries.sort([](const FileEntry& a, const FileEntry& b) { return a.mtime > b.mtime; });
    return true;
}

// With a limit of 100 and a margin of 20 the target is 80: entries of 30, 40 and 60, newest first,
// sum to 130, and deleting the 60 leaves 70, which ends the loop.
void DirectoryDaemon::purge() {
    if (mTotal <= mLimit) {
        return;
    }
    // A margin at or above the limit trims down to the newest entry rather than never deleting.
    const uint64_t target = mMargin >= mLimit ? 0 : mLimit - mMargin;
    if (mTotal <= target) {
        return;
    }
    // The last entry left is the newest and stays, even when it alone is above the target.
    while (mEntries.size() >= 2) {
        const FileEntry oldest = mEntries.back();
        mEntries.pop_back();
        FileUtil::removeAll(oldest.path);
        mTotal -= static_cast<uint64_t>(oldest.size);
        if (mTotal <= target) {
            return;
        }
    }
}

}  // namespace xelu
