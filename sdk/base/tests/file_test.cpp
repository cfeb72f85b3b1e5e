/*
 * Checks the file helpers and the locked stream against real files in a temporary folder that each
 * test makes for itself. Files are mostly planted with the folder's own write and read back
 * through its static read, so a result is compared with what is on disk and not only with what the
 * code under test reports. The stream tests also depend on order: one stream object is opened,
 * used and closed several times, and later expectations build on the bytes left by earlier steps.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_util.h"
#include "locked_file_stream.h"
#include "temp_dir.h"

namespace {

// Copies the bytes out before giving the buffer back, so the result does not depend on it
// afterwards. The explicit length keeps NUL bytes. The buffer must not be null and must not be
// used again by the caller.
std::string contentOf(xelu::Buffer* buffer) {
    std::string bytes(static_cast<const char*>(buffer->data()), buffer->size());
    buffer->release(0);
    return bytes;
}

// The byte at offset i is the last digit of i, so a slice taken from the wrong place shows: 32
// bytes from offset 16 must start with '6' and end with '7' (offset 47).
std::string digits(size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += static_cast<char>('0' + i % 10);
    }
    return text;
}

TEST(FileUtil, MakeDirsCreatesEveryFolderBeforeTheLastSlash) {
    TempDir dir;
    EXPECT_FALSE(FileUtil::makeDirs("no-slash"));
    EXPECT_FALSE(FileUtil::exists("no-slash"));
    EXPECT_TRUE(FileUtil::makeDirs(dir.path() + "a/b/c.txt"));
    EXPECT_TRUE(FileUtil::isDirectory(dir.path() + "a"));
    EXPECT_TRUE(FileUtil::isDirectory(dir.path() + "a/b"));
    EXPECT_FALSE(FileUtil::exists(dir.path() + "a/b/c.txt"));
    EXPECT_TRUE(FileUtil::makeDirs(dir.path() + "a/b/c.txt"));  // an existing tree
    // A file where a folder should go cannot be passed through.
    dir.write("plain", "x");
    EXPECT_FALSE(FileUtil::makeDirs(dir.path() + "plain/sub/f"));
}

TEST(FileUtil, RemoveAllTakesTreesOfFoldersAndFiles) {
    TempDir dir;
    // The trailing slash matters: only folders before the last slash are made, so without it b
    // would be missing and the write below would have no folder.
    ASSERT_TRUE(FileUtil::makeDirs(dir.path() + "t/a/b/"));
    dir.write("t/a/b/f1", "1");
    dir.write("t/f2", "2");
    EXPECT_TRUE(FileUtil::removeAll(dir.path() + "t"));
    EXPECT_FALSE(FileUtil::exists(dir.path() + "t"));
    EXPECT_FALSE(FileUtil::removeAll(dir.path() + "t"));
    dir.write("single", "s");
    EXPECT_TRUE(FileUtil::removeAll(dir.path() + "single"));
    EXPECT_FALSE(FileUtil::exists(dir.path() + "single"));
}

TEST(FileUtil, RemoveAllNeverReachesThroughASymbolicLink) {
    TempDir dir;
    ASSERT_TRUE(FileUtil::makeDirs(dir.path() + "target/"));
    dir.write("target/keep", "k");
    ASSERT_TRUE(FileUtil::makeDirs(dir.path() + "tree/inner/"));
    dir.write("tree/inner/gone", "g");
    ASSERT_EQ(symlink((dir.path() + "target").c_str(), (dir.path() + "tree/inner/link").c_str()), 0);

    // The link stays, so its folder stays and the answer is false; the target is untouched.
    EXPECT_FALSE(FileUtil::removeAll(dir.path() + "tree"));
    EXPECT_TRUE(FileUtil::isDirectory(dir.path() + "tree/inner"));
    EXPECT_FALSE(FileUtil::exists(dir.path() + "tree/inner/gone"));
    EXPECT_EQ(TempDir::read(dir.path() + "target/keep"), "k");

    // Given the link itself: the link goes, the folder it points at keeps its content.
    EXPECT_TRUE(FileUtil::removeAll(dir.path() + "tree/inner/link"));
    struct stat info;
    // lstat looks at the link itself. Following it would find the target folder, which still
    // exists, and would say nothing about whether the link has gone.
    EXPECT_NE(lstat((dir.path() + "tree/inner/link").c_str(), &info), 0);
    EXPECT_EQ(TempDir::read(dir.path() + "target/keep"), "k");
}

TEST(FileUtil, ReadFileAndRename) {
    TempDir dir;
    // The length 3 is needed because a string built from the bare literal would end at the NUL,
    // after "a".
    const std::string path = dir.write("data.bin", std::string("a\0b", 3));
    EXPECT_EQ(contentOf(FileUtil::readFile(path)), std::string("a\0b", 3));
    // An empty file is a success with a buffer of size 0, which callers can tell from the null of
    // a missing file.
    xelu::Buffer* empty = FileUtil::readFile(dir.write("empty", ""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size(), 0u);
    empty->release(0);
    EXPECT_EQ(FileUtil::readFile(dir.path() + "missing"), nullptr);
    EXPECT_EQ(FileUtil::readTextFile(dir.path() + "missing"), "");
    EXPECT_EQ(FileUtil::readTextFile(path), std::string("a\0b", 3));
    EXPECT_EQ(FileUtil::rename(path, dir.path() + "moved"), 0);
    // The first rename took the source away, so repeating it has nothing to move.
    EXPECT_EQ(FileUtil::rename(path, dir.path() + "moved"), -1);
    EXPECT_EQ(FileUtil::getTimeStamp().size(), 19u);
}

TEST(FileUtil, ReadResourceSlicesOrRefuses) {
    TempDir dir;
    const std::string content = digits(100);
    const std::string path = dir.write("res.bin", content);
    // A slice is written as fo|path|start|count. For this 100-byte file 0|100 is the longest slice
    // allowed, while 90|20 would need bytes up to offset 109 and is refused whole, not shortened.
    const std::string fo = "fo|" + path + "|";
    struct Case {
        std::string resource;
        bool read;
        std::string expected;
    };
    const Case cases[] = {
        {fo + "16|32", true, content.substr(16, 32)},
        {path, true, content},
        {fo + "0|100", true, content},
        {fo + "abc|4", true, content.substr(0, 4)},  // no digits read as 0
        {fo + "16|0", false, ""},
        {fo + "16|32|extra", false, ""},
        {fo + "16", false, ""},
        {"fo|" + path, false, ""},
        {fo + "-1|8", false, ""},
        {fo + "8|-8", false, ""},
        {fo + "90|20", false, ""},  // runs past the end of the file
        {fo + "200|1", false, ""},  // starts past it
        {"fo|" + dir.path() + "missing|0|4", false, ""},
        {"fo|", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        xelu::Buffer* buffer = FileUtil::readResource(c.resource);
        if (!c.read) {
            EXPECT_EQ(buffer, nullptr);
            // Reached only when the expectation above has failed; the unexpected buffer is still
            // released so that the remaining cases run without a leak.
            if (buffer != nullptr) {
                buffer->release(0);
            }
        } else {
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(contentOf(buffer), c.expected);
        }
    }
}

TEST(LockedFileStream, WriteModesAndAppendBounds) {
    TempDir dir;
    dir.write("w.txt", "old content");
    LockedFileStream stream(dir.path());
    EXPECT_EQ(stream.openForWrite("", "w.txt", false, true), dir.path() + "w.txt");
    EXPECT_TRUE(stream.good());
    // Takes 3 bytes from index 2 of the 10 given, "234". The next call fails because 8 + 3 = 11
    // exceeds 10.
    EXPECT_TRUE(stream.append("0123456789", 10, 2, 3, true));
    EXPECT_FALSE(stream.append("0123456789", 10, 8, 3, true));  // start + count beyond the data
    EXPECT_FALSE(stream.append("0123456789", 10, -1, 3, true));
    // Read while the stream is still open, so the append must already have reached the file. The
    // two refused appends add neither bytes nor to the totals.
    EXPECT_EQ(TempDir::read(dir.path() + "w.txt"), "234");
    EXPECT_EQ(stream.tell(), 3);
    EXPECT_EQ(stream.totalWritten(), 3);
    // A second open while one file is open fails; the first stays in use.
    stream.openForWrite("", "other.txt", false, true);
    EXPECT_FALSE(stream.good());
    stream.close();

    // With the third argument true the old "234" is kept and the file becomes "234ab"; with false,
    // as above, the old content was dropped. Writing one byte at 0 then replaces the '2' without
    // moving the rest.
    stream.openForWrite("", "w.txt", true, true);
    EXPECT_TRUE(stream.append("ab", 2, 0, 2, true));
    stream.close();
    stream.openForReadWrite("", "w.txt", false, true);
    EXPECT_TRUE(stream.writeAt(0, "X", 1, 0, 1, true));
    stream.close();
    EXPECT_EQ(TempDir::read(dir.path() + "w.txt"), "X34ab");

    // Input and output on a missing file creates it (and its folders) and keeps what it holds.
    stream.openForReadWrite("sub/", "rw.bin", false, true);
    EXPECT_TRUE(stream.good());
    EXPECT_TRUE(stream.append("hello", 5, 0, 5, true));
    char buffer[8] = {};
    // Eight bytes are asked for but only four follow offset 1, so the count returned is what was
    // really read.
    EXPECT_EQ(stream.readAt(1, buffer, 8), 4);
    EXPECT_EQ(std::string(buffer, 4), "ello");
    stream.close();
    EXPECT_EQ(TempDir::read(dir.path() + "sub/rw.bin"), "hello");
}

TEST(LockedFileStream, FailedOpensAndWritesAreReported) {
    TempDir dir;
    LockedFileStream stream;
    EXPECT_FALSE(stream.openForRead(dir.path() + "missing", false));
    // Exists but cannot be opened for reading: a folder.
    EXPECT_FALSE(stream.openForRead(dir.path(), false));
    EXPECT_FALSE(stream.append("x", 1, 0, 1, true));
    // With nothing open a read gives -1, which differs from the 0 given at the end of an open
    // file.
    EXPECT_EQ(stream.read(nullptr, 0), -1);
    // A file under a plain file cannot be created.
    dir.write("plain", "x");
    stream.openForWrite(dir.path(), "plain/file", false, false);
    EXPECT_FALSE(stream.good());
    EXPECT_FALSE(stream.append("x", 1, 0, 1, true));
    stream.close();
    // A device that takes no bytes: the flush fails, and the append says so.
    if (access("/dev/full", W_OK) == 0) {
        stream.openForWrite("/dev/", "full", false, false);
        ASSERT_TRUE(stream.good());
        EXPECT_FALSE(stream.append("abc", 3, 0, 3, true));
        // The total counts only bytes whose append succeeded, so it stays 0 although three were
        // handed over.
        EXPECT_EQ(stream.totalWritten(), 0);
        stream.close();
    }
}

TEST(LockedFileStream, ReadsAndTheEndOfFileBlock) {
    TempDir dir;
    dir.write("r.txt", "line one\nline two\n");
    LockedFileStream stream;
    EXPECT_EQ(stream.tell(), -1);
    EXPECT_EQ(stream.readAt(0, nullptr, 0), -1);
    EXPECT_EQ(stream.readLine(), "");
    ASSERT_TRUE(stream.openForRead(dir.path() + "r.txt", false));
    EXPECT_EQ(stream.readLine(), "line one");
    EXPECT_EQ(stream.readLine(), "line two");
    // An empty string marks the end of the file here, and is also what an unopened stream gave
    // above, so readLine alone cannot tell the two apart.
    EXPECT_EQ(stream.readLine(), "");
    char buffer[64];
    EXPECT_EQ(stream.read(buffer, sizeof(buffer)), 0);
    // Works although the reads before it have hit the end of the file: readAt moves to offset 5,
    // the "one" of the first line.
    EXPECT_EQ(stream.readAt(5, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "one");
    stream.close();

    // Reading to the end sets the stream's flags: appends refuse until readAt clears them.
    stream.openForReadWrite(dir.path(), "r.txt", false, false);
    // Two lines of 9 bytes make 18, fewer than the 64 asked for, so this read runs into the end.
    EXPECT_EQ(stream.readAt(0, buffer, sizeof(buffer)), 18);
    EXPECT_FALSE(stream.append("x", 1, 0, 1, true));
    // One byte stops well short of the end, so the flags stay clear. The append that follows still
    // lands after the last byte, not at the read position.
    EXPECT_EQ(stream.readAt(0, buffer, 1), 1);
    EXPECT_TRUE(stream.append("x", 1, 0, 1, true));
    stream.close();
    EXPECT_EQ(TempDir::read(dir.path() + "r.txt"), "line one\nline two\nx");
}

TEST(LockedFileStream, ConcurrentAppendsNeverInterleave) {
    TempDir dir;
    LockedFileStream stream;
    stream.openForWrite(dir.path(), "log.txt", false, false);
    constexpr int kThreads = 4;
    constexpr int kLines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&stream, t] {
            // Each thread repeats a letter of its own, 200 times plus a line end, so a record of
            // 201 bytes with mixed letters proves that two appends overlapped.
            const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < kLines; ++i) {
                stream.append(line.data(), static_cast<int64_t>(line.size()), 0, static_cast<int64_t>(line.size()),
                              false);
            }
        });
    }
    // The writers hold the stream by reference, so all must finish before it is closed or goes out
    // of scope.
    for (std::thread& writer : writers) {
        writer.join();
    }
    stream.close();
    const std::string text = TempDir::read(dir.path() + "log.txt");
    // The threads ignore the result of append, so a lost or short one shows up here: 4 * 500 * 201
    // = 402,000 bytes.
    ASSERT_EQ(text.size(), static_cast<size_t>(kThreads * kLines * 201));
    for (size_t at = 0; at < text.size(); at += 201) {
        // The first byte differing from the record's first letter must be the line end, exactly
        // 200 further on.
        ASSERT_EQ(text.find_first_not_of(text[at], at), at + 200) << at;
    }
}

}  // namespace
