// The session-log cache files: their layout, filling, reading back, results, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_cache_file.h"
#include "log_cache_manager.h"
#include "temp_dir.h"

namespace {

int32_t intAt(const std::string& bytes, size_t offset) {
    int32_t value = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&value, bytes.data() + offset, 4);
    }
    return value;
}

void putInt(const std::string& path, size_t offset, int32_t value) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(&value), 4);
}

size_t itemAt(int slot) { return 20 + 56 * static_cast<size_t>(slot); }

}  // namespace

TEST(LogCacheFileTest, NewFileLayoutAndEntries) {
    TempDir dir;
    const std::string path = dir.path() + "sessinfo_t.log.cache";
    android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
    std::string bytes = TempDir::read(path);
    ASSERT_EQ(11220u, bytes.size());
    EXPECT_EQ(4369, intAt(bytes, 0));
    EXPECT_EQ(102318001, intAt(bytes, 4));
    EXPECT_EQ(200, intAt(bytes, 8));
    EXPECT_EQ(0, intAt(bytes, 12));
    EXPECT_EQ(199, intAt(bytes, itemAt(199)));

    const std::string longSid(40, 's');
    EXPECT_EQ(0, file->add(longSid, "entry-0"));
    EXPECT_EQ(1, file->add("short", "entry-1"));
    bytes = TempDir::read(path);
    EXPECT_EQ(2, intAt(bytes, 12));
    EXPECT_EQ(1, intAt(bytes, itemAt(0) + 4));
    EXPECT_EQ(11220, intAt(bytes, itemAt(0) + 12));
    EXPECT_EQ(7, intAt(bytes, itemAt(0) + 16));
    EXPECT_EQ(longSid.substr(0, 32), bytes.substr(itemAt(0) + 20, 32));
    EXPECT_EQ('\0', bytes[itemAt(0) + 52]);
    EXPECT_EQ("entry-0entry-1", bytes.substr(11220));

    // Entries just added are in progress until a result comes.
    std::string sid, data;
    EXPECT_EQ(-1, file->readNextUnsent(sid, data));
    EXPECT_TRUE(file->setResult(0, false));
    EXPECT_TRUE(file->setResult(1, false));
    EXPECT_EQ(0, file->readNextUnsent(sid, data));
    EXPECT_EQ(longSid.substr(0, 32), sid);
    EXPECT_EQ("entry-0", data);
    EXPECT_EQ(1, file->readNextUnsent(sid, data));
    EXPECT_EQ("short", sid);
    EXPECT_EQ(-1, file->readNextUnsent(sid, data));
    // A failure makes the slot eligible again; a success settles it.
    EXPECT_TRUE(file->setResult(0, false));
    EXPECT_TRUE(file->setResult(1, true));
    EXPECT_EQ(0, file->readNextUnsent(sid, data));
    EXPECT_FALSE(file->isDone());
    EXPECT_TRUE(file->setResult(0, true));
    EXPECT_TRUE(file->isDone());
    // Slots without an entry take no result.
    for (int slot : {-1, 2, 200, 1000}) {
        EXPECT_FALSE(file->setResult(slot, true)) << slot;
    }

    file->close();
    EXPECT_EQ(0, intAt(TempDir::read(path), 0));
}

TEST(LogCacheFileTest, ResultsWithoutSuccessLeaveTheFileUndone) {
    TempDir dir;
    android::StrongRef<LogCacheFile> file = new LogCacheFile(dir.path() + "sessinfo_t.log.cache");
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(i, file->add("sid", "e"));
        ASSERT_TRUE(file->setResult(i, false));
    }
    EXPECT_TRUE(file->isFull());
    EXPECT_EQ(-1, file->add("sid", "e"));
    // 200 failures recorded: every entry still waits for an upload.
    EXPECT_FALSE(file->isDone());
    std::string sid, data;
    EXPECT_EQ(0, file->readNextUnsent(sid, data));
}

TEST(LogCacheFileTest, DamagedOrForeignFilesAreRemadeEmpty) {
    struct Case {
        const char* name;
        size_t offset;
        int32_t value;
    };
    const Case cases[] = {
        {"left open", 0, 4369},
        {"foreign magic", 4, 7},
        {"capacity other than 200", 8, 100000},
        {"count past capacity", 12, 201},
        {"item past the end", itemAt(0) + 16, 1 << 30},
        {"item before the data area", itemAt(0) + 12, 20},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.path() + "sessinfo_t.log.cache";
        {
            android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
            ASSERT_EQ(0, file->add("sid", "data"));
            file->close();
        }
        putInt(path, c.offset, c.value);
        android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
        const std::string bytes = TempDir::read(path);
        EXPECT_EQ(11220u, bytes.size()) << c.name;
        EXPECT_EQ(0, intAt(bytes, 12)) << c.name;
        std::string sid, data;
        EXPECT_EQ(-1, file->readNextUnsent(sid, data)) << c.name;
    }
    // A short foreign file is remade too.
    TempDir dir;
    const std::string path = dir.write("sessinfo_x.log.cache", "abc");
    android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
    EXPECT_EQ(11220u, TempDir::read(path).size());
}

TEST(LogCacheFileTest, ACleanlyClosedFileKeepsItsEntries) {
    TempDir dir;
    const std::string path = dir.path() + "sessinfo_t.log.cache";
    {
        android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
        ASSERT_EQ(0, file->add("a", "first"));
        ASSERT_EQ(1, file->add("b", "second"));
        file->setResult(0, true);
        file->close();
    }
    android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
    EXPECT_EQ(4369, intAt(TempDir::read(path), 0));
    std::string sid, data;
    // Slot 1 was left in progress by the old process: it is eligible again.
    EXPECT_EQ(1, file->readNextUnsent(sid, data));
    EXPECT_EQ("b", sid);
    EXPECT_EQ("second", data);
}

TEST(LogCacheManagerTest, FillsRotatesAndDeletesSentFiles) {
    TempDir dir;
    LogCacheManager cache(dir.path());
    cache.load();
    std::string path, firstPath;
    int slot = -1;
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(cache.add("sid" + std::to_string(i), "e" + std::to_string(i), path, slot));
        ASSERT_EQ(i, slot);
        ASSERT_TRUE(cache.setResult(path, slot, false));
    }
    firstPath = path;
    ASSERT_EQ(1u, cache.getIndex().size());
    // The 201st add opens a new file and marks the old row full. Made within the same second, the new file
    // may share the old one's name; a distinct folder state is what counts here.
    cache.close();
    std::filesystem::rename(firstPath, dir.path() + "sessinfo_0.log.cache");
    LogCacheManager reloaded(dir.path());
    reloaded.load();
    ASSERT_EQ(1u, reloaded.getIndex().size());
    EXPECT_TRUE(reloaded.getIndex()[0].full);
    ASSERT_TRUE(reloaded.add("late", "late", path, slot));
    EXPECT_EQ(0, slot);
    EXPECT_NE(dir.path() + "sessinfo_0.log.cache", path);
    ASSERT_TRUE(reloaded.setResult(path, slot, false));
    ASSERT_EQ(2u, reloaded.getIndex().size());

    // Reading: the current (newest) file first, each entry once until its result comes.
    std::string sid, data, readPath;
    ASSERT_TRUE(reloaded.getNextUnsent(sid, data, readPath, slot));
    EXPECT_EQ("late", sid);
    EXPECT_EQ(path, readPath);
    EXPECT_FALSE(reloaded.getNextUnsent(sid, data, readPath, slot));
    ASSERT_TRUE(reloaded.setResult(readPath, slot, true));
    // The sent file is deleted and the older one is read next.
    ASSERT_TRUE(reloaded.getNextUnsent(sid, data, readPath, slot));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ("sid0", sid);
    EXPECT_EQ("e0", data);
    EXPECT_EQ(1u, reloaded.getIndex().size());
    EXPECT_FALSE(reloaded.setResult(dir.path() + "unknown.log.cache", 0, true));
    reloaded.close();
}

TEST(LogCacheManagerTest, LoadRemakesAFileLeftOpen) {
    TempDir dir;
    const std::string path = dir.path() + "sessinfo_a.log.cache";
    {
        android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
        ASSERT_EQ(0, file->add("sid", "data"));
        // Released without close: the marker stays.
    }
    EXPECT_EQ(4369, intAt(TempDir::read(path), 0));
    dir.write("other.cache", "x");
    LogCacheManager cache(dir.path());
    cache.load();
    ASSERT_EQ(1u, cache.getIndex().size());
    const std::string bytes = TempDir::read(path);
    EXPECT_EQ(11220u, bytes.size());
    EXPECT_EQ(0, intAt(bytes, 0));
    EXPECT_EQ(0, intAt(bytes, 12));
    EXPECT_EQ("x", TempDir::read(dir.path() + "other.cache"));
}

// An entry out for upload stays out when its file is closed and opened again (a new file made current
// by an add, then a result for the old one): the reopened file has lost its in-progress marks, and the
// next read must go on with the entries not yet handed out instead of sending one a second time.
TEST(LogCacheManagerTest, AnEntryOutForUploadIsNotHandedOutAgainAfterItsFileIsReopened) {
    TempDir dir;
    {
        LogCacheManager filling(dir.path());
        std::string path;
        int slot = -1;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(filling.add("sid" + std::to_string(i), "e" + std::to_string(i), path, slot));
            ASSERT_TRUE(filling.setResult(path, slot, false));
        }
        filling.close();
        // A name of its own: a new file made within the same second would otherwise take this one over.
        std::filesystem::rename(path, dir.path() + "sessinfo_0.log.cache");
    }
    const std::string full = dir.path() + "sessinfo_0.log.cache";
    LogCacheManager cache(dir.path());
    cache.load();
    std::vector<std::string> handedOut;
    std::string sid, data, path;
    int slot = -1;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cache.getNextUnsent(sid, data, path, slot));
        EXPECT_EQ(full, path);
        handedOut.push_back(sid);
    }
    // A live upload fails meanwhile: the full file is closed and a new one becomes current.
    std::string livePath;
    ASSERT_TRUE(cache.add("live", "live", livePath, slot));
    ASSERT_NE(full, livePath);
    ASSERT_TRUE(cache.setResult(livePath, slot, false));
    // The first entry's upload succeeds: its file is opened again to record it.
    ASSERT_TRUE(cache.setResult(full, 0, true));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.getNextUnsent(sid, data, path, slot));
        handedOut.push_back(sid);
    }
    EXPECT_EQ((std::vector<std::string>{"sid0", "sid1", "sid2", "sid3", "sid4"}), handedOut);
    // Once its result has come, an entry may be handed out again (a failure is retried).
    ASSERT_TRUE(cache.setResult(full, 1, false));
    ASSERT_TRUE(cache.getNextUnsent(sid, data, path, slot));
    EXPECT_EQ("sid1", sid);
    cache.close();
}

// An entry whose bytes cannot be decoded is settled apart: never handed out again, not counted as sent,
// marked so in the file (it survives a reopen), and no longer keeping its file from being done.
TEST(LogCacheFileTest, ARejectedEntryIsSettledWithoutBeingSent) {
    TempDir dir;
    const std::string path = dir.path() + "sessinfo_r.log.cache";
    {
        android::StrongRef<LogCacheFile> file = new LogCacheFile(path);
        ASSERT_EQ(0, file->add("bad", "garbage"));
        ASSERT_EQ(1, file->add("good", "record"));
        ASSERT_TRUE(file->setResult(0, false));
        ASSERT_TRUE(file->setResult(1, false));
        std::string sid, data;
        ASSERT_EQ(0, file->readNextUnsent(sid, data));
        ASSERT_TRUE(file->setRejected(0));
        EXPECT_FALSE(file->setRejected(2));
        EXPECT_FALSE(file->isDone());
        file->close();
    }
    const std::string bytes = TempDir::read(path);
    EXPECT_EQ(0, intAt(bytes, itemAt(0) + 8));    // not sent
    EXPECT_EQ(1, bytes[itemAt(0) + 54]);          // rejected
    EXPECT_EQ(0, bytes[itemAt(1) + 54]);
    android::StrongRef<LogCacheFile> reopened = new LogCacheFile(path);
    std::string sid, data;
    ASSERT_EQ(1, reopened->readNextUnsent(sid, data));
    EXPECT_EQ("good", sid);
    EXPECT_EQ(-1, reopened->readNextUnsent(sid, data));
    EXPECT_FALSE(reopened->isDone());
    ASSERT_TRUE(reopened->setResult(1, true));
    EXPECT_TRUE(reopened->isDone());
    reopened->close();
}
