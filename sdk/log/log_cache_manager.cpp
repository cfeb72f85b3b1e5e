/*
 * Keeps an index of the cache files, newest first, and works on one open file at a time, mCurrent.
 * load fills the index from the folder; add writes an entry to a file with room, and getNextUnsent
 * reads waiting entries back out. Both give the caller a path and slot, which setResult or
 * setRejected later takes to settle the entry. As these calls share mCurrent and may replace it,
 * none may count on the file the previous one left there.
 */
#include "log_cache_manager.h"

#include <filesystem>

#include "file_time.h"
#include "file_util.h"
#include "logger.h"
#include "string_util.h"

namespace {
const char* const TAG = "LogCacheManager";
const char* const FILE_PATTERN = "^sessinfo(.)+\\.log\\.cache$";
}  // namespace

LogCacheManager::LogCacheManager(const std::string& directory) : mDirectory(directory) {}

// Rows with an equal stamp stay ahead of the new one: with stamps 30, 20, 20, a new 20 becomes the
// fourth row.
void LogCacheManager::insertRow(const CacheFileEntry& row) {
    auto it = mIndex.cbegin();
    while (it != mIndex.cend() && it->createdMicros >= row.createdMicros) {
        ++it;
    }
    mIndex.insert(it, row);
}

// The pointer leads into mIndex and holds only until a row is inserted or erased.
CacheFileEntry* LogCacheManager::findRow(const std::string& path) {
    for (CacheFileEntry& row : mIndex) {
        if (row.path == path) {
            return &row;
        }
    }
    return nullptr;
}

void LogCacheManager::load() {
    std::error_code error;
    std::filesystem::directory_iterator dir(mDirectory, error);
    if (error) {
        return;
    }
    for (const auto& item : dir) {
        const std::string path = item.path().string();
        if (!item.is_regular_file(error) || !StringUtil::matchRegexp(item.path().filename().string(), FILE_PATTERN)) {
            continue;
        }
        // Opened just to read its full and done state, then closed again so that loading does not
        // keep a handle per file.
        android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
        const int64_t micros = fileCreatedMicros(path);
        if (micros >= 0) {
            insertRow({micros / 1000000, micros, path, file->isFull(), file->isDone()});
        }
        file->close();
    }
}

android::StrongRef<LogCacheFile> LogCacheManager::createFile() {
    const std::string path = mDirectory + "sessinfo_" + FileUtil::getTimeStamp() + ".log.cache";
    android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
    // Read after the file was opened, because a new file has no creation time before it exists; a
    // negative result means none could be had.
    const int64_t micros = fileCreatedMicros(path);
    if (micros < 0) {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_WARN, TAG, __LINE__, "%s, code=%d.",
                               ("cannot stat " + path).c_str(), -1);
        return android::StrongRef<LogCacheFile>();
    }
    // Two files made within one second share a name: the second open found the first one and took it
    // over, so it is the same file and keeps its one row.
    if (findRow(path) == nullptr) {
        insertRow({micros / 1000000, micros, path, file->isFull(), file->isDone()});
    }
    return file;
}

bool LogCacheManager::add(const std::string& sid, const std::string& bytes, std::string& path, int& slot) {
    // createFile can bring the index to 11 rows, so the surplus is cut at the next add: of 11
    // rows, row 10, the oldest, goes. The current file is let go first, as it may be among those
    // deleted.
    if (mIndex.size() > MAX_FILES) {
        if (mCurrent) {
            mCurrent->close();
            mCurrent.clear();
        }
        for (size_t i = MAX_FILES; i < mIndex.size(); ++i) {
            FileUtil::removeAll(mIndex[i].path);
            forgetHandedOut(mIndex[i].path);
        }
        mIndex.resize(MAX_FILES);
    }
    if (mCurrent && mCurrent->isFull()) {
        if (CacheFileEntry* row = findRow(mCurrent->getPath())) {
            row->full = true;
        }
        mCurrent->close();
        mCurrent = createFile();
        if (!mCurrent) {
            return false;
        }
    } else if (!mCurrent) {
        for (const CacheFileEntry& row : mIndex) {
            if (!row.full) {
                mCurrent = new LogCacheFile(row.path);
                break;
            }
        }
        if (!mCurrent) {
            mCurrent = createFile();
        }
        if (!mCurrent) {
            return false;
        }
    }
    const int added = mCurrent->add(sid, bytes);
    if (added == -1) {
        return false;
    }
    path = mCurrent->getPath();
    slot = added;
    return true;
}

bool LogCacheManager::getNextUnsent(std::string& sid, std::string& bytes, std::string& path, int& slot) {
    // Must come before the sweep below, which deletes files by their done flag and must not meet
    // one that is still open.
    if (mCurrent && mCurrent->isDone()) {
        if (CacheFileEntry* row = findRow(mCurrent->getPath())) {
            row->done = true;
        }
        mCurrent->close();
        mCurrent.clear();
    }
    if (!mCurrent) {
        for (const CacheFileEntry& row : mIndex) {
            if (!row.done) {
                mCurrent = new LogCacheFile(row.path);
                break;
            }
        }
    }
    for (auto it = mIndex.cbegin(); it != mIndex.cend();) {
        if (it->done) {
            FileUtil::removeAll(it->path);
            forgetHandedOut(it->path);
            it = mIndex.erase(it);
        } else {
            ++it;
        }
    }
    if (!mCurrent) {
        return false;
    }
    for (;;) {
        // Each read marks its entry in progress, so skipping entries still out ends.
        const int r = mCurrent->readNextUnsent(sid, bytes);
        if (r == LogCacheFile::READ_FAILED) {
            forgetHandedOut(mCurrent->getPath());
            mCurrent->closeAndRemove();
            mCurrent.clear();
            return false;
        }
        if (r == -1) {
            return false;
        }
        // A file opened again can offer entries that are still out: if slot 3 is, insert fails for
        // it and the loop reads on to the next one.
        if (mHandedOut.insert({mCurrent->getPath(), r}).second) {
            path = mCurrent->getPath();
            slot = r;
            return true;
        }
    }
}

bool LogCacheManager::makeCurrent(const std::string& path) {
    if (mCurrent && mCurrent->getPath() == path) {
        return true;
    }
    // Opening a path can create its file, so a late result for a deleted file must stop here
    // instead of bringing it back.
    if (findRow(path) == nullptr) {
        return false;
    }
    if (mCurrent) {
        mCurrent->close();
    }
    mCurrent = new LogCacheFile(path);
    return true;
}

void LogCacheManager::forgetHandedOut(const std::string& path) {
    // Pairs sort by path, then slot, so these two bounds enclose each slot of this path and no
    // other file's.
    mHandedOut.erase(mHandedOut.lower_bound({path, INT32_MIN}), mHandedOut.upper_bound({path, INT32_MAX}));
}

bool LogCacheManager::setResult(const std::string& path, int slot, bool sent) {
    mHandedOut.erase({path, slot});
    return makeCurrent(path) && mCurrent->setResult(slot, sent);
}

bool LogCacheManager::setRejected(const std::string& path, int slot) {
    mHandedOut.erase({path, slot});
    return makeCurrent(path) && mCurrent->setRejected(slot);
}

void LogCacheManager::close() {
    if (mCurrent) {
        mCurrent->close();
    }
}
