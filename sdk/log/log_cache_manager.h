// The cache files of one folder: where session logs that could not be uploaded wait for another try.
// Not locked: its one user calls it under its cache mutex.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log_cache_file.h"

struct CacheFileEntry {
    int64_t created;
    int64_t createdMicros;  // orders the rows; files made within one second keep their order
    std::string path;
    bool full;
    bool done;
};

class LogCacheManager {
public:
    static constexpr size_t MAX_FILES = 10;

    // directory ends with "/".
    explicit LogCacheManager(const std::string& directory);

    void load();
    bool add(const std::string& sid, const std::string& bytes, std::string& path, int& slot);
    bool getNextUnsent(std::string& sid, std::string& bytes, std::string& path, int& slot);
    bool setResult(const std::string& path, int slot, bool sent);
    // The entry's bytes do not decode: settled without counting as sent (LogCacheFile::setRejected).
    bool setRejected(const std::string& path, int slot);
    void close();

    std::vector<CacheFileEntry> getIndex() const { return mIndex; }

private:
    void insertRow(const CacheFileEntry& row);
    CacheFileEntry* findRow(const std::string& path);
    android::StrongRef<LogCacheFile> createFile();
    // Makes the file of path current (an indexed one only); false when it is not indexed.
    bool makeCurrent(const std::string& path);
    void forgetHandedOut(const std::string& path);

    std::string mDirectory;
    std::vector<CacheFileEntry> mIndex;
    android::StrongRef<LogCacheFile> mCurrent;
    // Entries handed out by getNextUnsent and not yet settled, by file and slot. A file keeps its
    // in-progress marks only while it stays open; these outlive closing and opening it again, so an
    // entry still being uploaded is never handed out a second time.
    std::set<std::pair<std::string, int>> mHandedOut;
};
