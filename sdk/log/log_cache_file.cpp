/*
 * Keeps session-log entries on disk until each is uploaded or given up. The constructor takes over
 * a properly closed file or writes an empty one; after that the table lives in memory, and each
 * changed item is written through to its slot. An entry comes in through add, is handed out by
 * readNextUnsent and is settled by setResult or setRejected. A failed upload makes it available
 * again, so one entry may go round several times.
 */
#include "log_cache_file.h"

#include <cstring>
#include <fstream>
#include <new>

#include "file_util.h"

LogCacheFile::LogCacheFile(const std::string& path) : mPath(path) {
    const bool existed = FileUtil::exists(path);
    mStream.openForReadWrite(path, "", false, false);
    // Without memory the table stays null, and the methods that add, hand out or settle entries
    // then refuse.
    mTable.reset(new (std::nothrow) Item[CAPACITY]);
    if (!mTable) {
        return;
    }
    if (existed && openValid()) {
        return;
    }
    if (existed) {
        close();
        FileUtil::removeAll(path);
        mStream.openForReadWrite(path, "", false, false);
    }
    makeNew();
}

// The open marker is left in the file here; only close() clears it, and without that the next open
// discards the contents.
LogCacheFile::~LogCacheFile() { mStream.close(); }

// A file is taken only as a whole: a capacity other than ours, a count or results outside it, or an item
// whose bytes would lie outside the file make it foreign, and it is remade rather than read into the table.
bool LogCacheFile::openValid() {
    int32_t head[5] = {0, 0, 0, 0, 0};
    if (mStream.readAt(0, reinterpret_cast<char*>(head), sizeof(head)) != static_cast<int>(sizeof(head))) {
        return false;
    }
    // The five integers are marker, magic, capacity, count and results, 20 bytes in all, which is
    // where the table starts.
    if (head[0] != 0 || head[1] != MAGIC || head[2] != CAPACITY || head[3] < 0 || head[3] > CAPACITY || head[4] < 0) {
        return false;
    }
    std::memset(mTable.get(), 0, sizeof(Item) * CAPACITY);
    const int tableBytes = static_cast<int>(sizeof(Item)) * CAPACITY;
    if (mStream.readAt(TABLE_OFFSET, reinterpret_cast<char*>(mTable.get()), tableBytes) != tableBytes) {
        return false;
    }
    // The file's size bounds every item's bytes.
    const int64_t size = FileUtil::exists(mPath)
                             ? static_cast<int64_t>(std::ifstream(mPath, std::ios::ate | std::ios::binary).tellg())
                             : 0;
    for (int i = 0; i < CAPACITY; ++i) {
        const Item& item = mTable[i];
        if (i < head[3]) {
            // Slots fill from 0 without gaps, so every slot below the count must be in use. The
            // sum is made in 64 bits so that a large offset cannot wrap. An item at 11220 with
            // length 100 needs a file of at least 11320 bytes.
            if (item.used != 1 || item.offset < DATA_OFFSET || item.length < 0 ||
                static_cast<int64_t>(item.offset) + item.length > size) {
                return false;
            }
        }
        mTable[i].slot = i;
        mTable[i].sidEnd = 0;
        // A mark from an earlier run has no upload behind it any more; left set, it would keep the
        // entry from being handed out. The rejected mark is kept.
        mTable[i].inProgress = 0;
    }
    mCapacity = head[2];
    mCount = head[3];
    mResults = head[4];
    mFileSize = size;
    writeInt(0, OPEN_MARKER);
    return true;
}

void LogCacheFile::makeNew() {
    std::memset(mTable.get(), 0, sizeof(Item) * CAPACITY);
    for (int i = 0; i < CAPACITY; ++i) {
        mTable[i].slot = i;
    }
    mCapacity = CAPACITY;
    mCount = 0;
    mResults = 0;
    writeInt(0, OPEN_MARKER);
    writeInt(4, MAGIC);
    writeHeader(true);
    const int tableBytes = static_cast<int>(sizeof(Item)) * CAPACITY;
    mStream.writeAt(TABLE_OFFSET, reinterpret_cast<const char*>(mTable.get()), tableBytes, 0, tableBytes, true);
    // The table just written ends here, at 20 + 200 * 56 = 11220, and the first entry's bytes
    // follow it.
    mFileSize = DATA_OFFSET;
}

void LogCacheFile::writeInt(int64_t offset, int32_t value) {
    mStream.writeAt(offset, reinterpret_cast<const char*>(&value), 4, 0, 4, true);
}

void LogCacheFile::writeHeader(bool flush) {
    const int32_t header[3] = {mCapacity, mCount, mResults};
    mStream.writeAt(8, reinterpret_cast<const char*>(header), 12, 0, 12, flush);
}

void LogCacheFile::writeItem(int slot) {
    // Slot 3, for example, lies at 20 + 3 * 56 = 188.
    mStream.writeAt(TABLE_OFFSET + static_cast<int64_t>(ITEM_SIZE) * slot, reinterpret_cast<const char*>(&mTable[slot]),
                    ITEM_SIZE, 0, ITEM_SIZE, true);
}

int LogCacheFile::add(const std::string& sid, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mTable || mCount >= mCapacity) {
        return -1;
    }
    const int64_t length = static_cast<int64_t>(bytes.size());
    // Offsets and lengths are stored in 32 bits, so the file may not grow past INT32_MAX.
    if (mFileSize + length > INT32_MAX) {
        return -1;
    }
    // The bytes go first; if this fails, count, table and file size are unchanged and no entry
    // exists.
    if (!mStream.writeAt(mFileSize, bytes.data(), length, 0, length, true)) {
        return -1;
    }
    const int slot = mCount;
    Item& item = mTable[slot];
    item.used = 1;
    item.sent = 0;
    item.offset = static_cast<int32_t>(mFileSize);
    item.length = static_cast<int32_t>(length);
    std::memset(item.sid, 0, sizeof(item.sid));
    // A longer sid is cut to 32 bytes and then has no NUL inside the field, which is why
    // readNextUnsent measures it with strnlen.
    std::memcpy(item.sid, sid.data(), sid.size() < SID_SIZE ? sid.size() : SID_SIZE);
    item.sidEnd = 0;
    // A new entry counts as being uploaded by the caller of add; readNextUnsent skips it until
    // setResult reports a failure.
    item.inProgress = 1;
    item.rejected = 0;
    mFileSize += length;
    mCount += 1;
    writeHeader(false);
    writeItem(slot);
    return slot;
}

int LogCacheFile::readNextUnsent(std::string& sid, std::string& bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mTable || isDoneLocked()) {
        return -1;
    }
    for (int i = 0; i < mCount; ++i) {
        Item& item = mTable[i];
        if (item.sent != 0 || item.inProgress != 0 || item.rejected != 0) {
            continue;
        }
        std::string data(static_cast<size_t>(item.length), '\0');
        // Reading into a local string leaves the caller's texts and the item's mark unchanged on
        // failure.
        if (item.length > 0 && mStream.readAt(item.offset, data.data(), item.length) != item.length) {
            return READ_FAILED;
        }
        bytes.swap(data);
        sid.assign(item.sid, strnlen(item.sid, SID_SIZE));
        item.inProgress = 1;
        return i;
    }
    return -1;
}

bool LogCacheFile::setResult(int slot, bool sent) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Only slots that hold an entry take a result: others would count towards a file that is never done.
    if (!mTable || slot < 0 || slot >= mCount) {
        return false;
    }
    Item& item = mTable[slot];
    item.sent = sent ? 1 : 0;
    item.inProgress = 0;
    // This counts reports, not entries: two failures and a success for one entry add 3. It can
    // therefore pass the capacity, and openValid only refuses negative values.
    mResults += 1;
    writeHeader(false);
    writeItem(slot);
    return true;
}

bool LogCacheFile::setRejected(int slot) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mTable || slot < 0 || slot >= mCount) {
        return false;
    }
    Item& item = mTable[slot];
    item.sent = 0;
    item.inProgress = 0;
    item.rejected = 1;
    mResults += 1;
    writeHeader(false);
    writeItem(slot);
    return true;
}

bool LogCacheFile::isFull() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Slots are not reused, so a full file stays full even after its entries are sent.
    return mCount == mCapacity;
}

// Done when it holds entries and every one of them has been sent or rejected: a file is deleted only once
// nothing in it waits for an upload. Counting results alone would delete a file whose entries all failed.
bool LogCacheFile::isDoneLocked() {
    if (!mTable || mCount == 0) {
        return false;
    }
    for (int i = 0; i < mCount; ++i) {
        if (mTable[i].sent == 0 && mTable[i].rejected == 0) {
            return false;
        }
    }
    return true;
}

bool LogCacheFile::isDone() {
    std::lock_guard<std::mutex> lock(mMutex);
    return isDoneLocked();
}

void LogCacheFile::close() {
    // The marker must be cleared while the stream is still open; openValid accepts only a file
    // with 0 here.
    writeInt(0, 0);
    mStream.close();
}

bool LogCacheFile::closeAndRemove() {
    close();
    return FileUtil::removeAll(mPath);
}
