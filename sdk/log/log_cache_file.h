// One cache file of session logs not yet uploaded: a header, a fixed table of 200 items of 56 bytes
// and the entries' bytes after it. Integers are 32-bit in host byte order.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "locked_file_stream.h"
#include "ref_base.h"

class LogCacheFile : public android::RefBase {
public:
    static constexpr int32_t OPEN_MARKER = 4369;
    static constexpr int32_t MAGIC = 102318001;
    static constexpr int32_t CAPACITY = 200;
    static constexpr int ITEM_SIZE = 56;
    static constexpr int TABLE_OFFSET = 20;
    static constexpr int DATA_OFFSET = TABLE_OFFSET + CAPACITY * ITEM_SIZE;  // 11220
    static constexpr int SID_SIZE = 32;
    // readNextUnsent: the entry's bytes could not be read whole.
    static constexpr int READ_FAILED = -1001;

    // Opens the file at path, or makes it anew when it is missing, was left open or is not a valid cache.
    explicit LogCacheFile(const std::string& path);
    ~LogCacheFile() override;

    // The slot of the new entry, or -1.
    int add(const std::string& sid, const std::string& bytes);
    // The lowest slot neither sent nor in progress, marked in progress; -1 none; READ_FAILED.
    int readNextUnsent(std::string& sid, std::string& bytes);
    bool setResult(int slot, bool sent);
    // Settles an entry that can never be uploaded (its bytes do not decode): not sent, never handed out
    // again, and no longer keeping the file from being done. The mark is kept in the file.
    bool setRejected(int slot);
    bool isFull();
    // Every used item has been sent or rejected.
    bool isDone();
    const std::string& getPath() const { return mPath; }
    // Writes 0 at offset 0 and closes.
    void close();
    bool closeAndRemove();

private:
    struct Item {
        int32_t slot;
        int32_t used;
        int32_t sent;
        int32_t offset;
        int32_t length;
        char sid[SID_SIZE];
        uint8_t sidEnd;
        uint8_t inProgress;
        uint8_t rejected;  // 1: the entry's bytes do not decode (setRejected); 0 in files of earlier versions
        uint8_t pad;
    };
    static_assert(sizeof(Item) == ITEM_SIZE, "cache item layout");

    bool openValid();
    void makeNew();
    void writeInt(int64_t offset, int32_t value);
    void writeHeader(bool flush);
    void writeItem(int slot);
    bool isDoneLocked();

    std::mutex mMutex;
    int32_t mCapacity = CAPACITY;  // guarded by mMutex, with the two below and the table
    int32_t mCount = 0;
    int32_t mResults = 0;
    std::unique_ptr<Item[]> mTable;
    const std::string mPath;
    LockedFileStream mStream;
    int64_t mFileSize = 0;
};
