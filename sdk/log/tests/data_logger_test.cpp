/*
 * Drives DataLogger against real files in temporary folders and checks what lands on disk:
 * numbered folders and their index file, what writers append, that nothing is written while
 * logging is off, and which old folders the daemon trims. The settings are static and must be made
 * before the step that uses them: the root folder and the logging switch first, then
 * prepareSaveDir, and then a writer's resetWriter, openFile, write and close. The trimming test
 * learns of the daemon's work through inotify instead of sleeping for a fixed time.
 */
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "data_logger.h"
#include "temp_dir.h"

namespace {

using android::StrongRef;
using xelu::DataLogger;

// Each test runs in a process of its own: the data logger's settings are process-wide.
TEST(DataLoggerTest, NumberedFoldersFollowTheIndexFile) {
    // The number in the index file names the folder, and the file is left holding the next one: 7
    // gives wake7/ and then 8. Text after the number is dropped, text without a number counts as
    // 0, and a missing file as 1.
    const struct {
        const char* index;  // null: no index file
        const char* dir;
        int32_t logIndex;
        const char* next;
    } cases[] = {
        {nullptr, "wake1/", 1, "2"},
        {"7", "wake7/", 7, "8"},
        {"12\nrest", "wake12/", 12, "13"},
        {"none", "wake0/", 0, "1"},
    };
    DataLogger::setSaveDataLog(true, -1);
    for (const auto& c : cases) {
        // A fresh root for each case, or the index file left by the previous one would decide the
        // number.
        TempDir root;
        if (c.index != nullptr) {
            root.write("index.txt", c.index);
        }
        DataLogger::setDataLogDir(root.path());
        DataLogger::prepareSaveDir("", "wake");
        EXPECT_EQ(DataLogger::getCurrentDir(), root.path() + c.dir);
        EXPECT_EQ(DataLogger::getLogIndex(), c.logIndex);
        EXPECT_EQ(TempDir::read(root.path() + "index.txt"), c.next);
    }
}

TEST(DataLoggerTest, WritersWriteIntoTheCurrentFolder) {
    TempDir root;
    DataLogger::setSaveDataLog(true, -1);
    DataLogger::setDataLogDir(root.path());
    DataLogger::prepareSaveDir("", "wake");
    StrongRef<DataLogger> logger(new DataLogger());
    EXPECT_FALSE(logger->write("x", 1, true));  // no writer yet
    logger->resetWriter();
    logger->openFile("all", ".pcm", true);
    EXPECT_TRUE(logger->write("abc", 3, false));
    logger->close();
    // Opening the same file again goes on at its end, hence "abcdef" below. Whether the last
    // argument of write is false or true, the bytes must be there after close.
    logger->openFile("all", ".pcm", true);
    EXPECT_TRUE(logger->write("def", 3, true));
    logger->close();
    EXPECT_EQ(TempDir::read(root.path() + "wake1/all.pcm"), "abcdef");
    logger->openFile("vad_pos", ".txt", false);
    EXPECT_TRUE(logger->write("12", 2, true));
    logger->close();
    EXPECT_EQ(TempDir::read(root.path() + "wake1/vad_pos.txt"), "12");
    // A given folder is taken as it is.
    DataLogger::prepareSaveDir(root.path() + "given/", "wake");
    EXPECT_EQ(DataLogger::getCurrentDir(), root.path() + "given/");
}

TEST(DataLoggerTest, LoggingOffDoesNothing) {
    TempDir root;
    DataLogger::setDataLogDir(root.path());
    // This checks the default, as nothing in this test switches logging on; a setting left over
    // from another test would break it.
    EXPECT_FALSE(DataLogger::isSaveDataLog());
    DataLogger::prepareSaveDir("", "wake");
    EXPECT_EQ(DataLogger::getCurrentDir(), "");
    // With logging on, the same call would have left "2" here, as in the first test.
    EXPECT_EQ(TempDir::read(root.path() + "index.txt"), "");
    StrongRef<DataLogger> logger(new DataLogger());
    logger->resetWriter();
    logger->openFile("all", ".pcm", true);
    EXPECT_FALSE(logger->write("abc", 3, true));
    EXPECT_FALSE(DataLogger::startDirDaemon());
}

TEST(DataLoggerTest, DaemonRunsOnlyWithALimit) {
    TempDir root;
    DataLogger::setDataLogDir(root.path());
    DataLogger::setSaveDataLog(true, -1);
    // Logging is on, so it is the limit of -1 alone that keeps the daemon from starting.
    EXPECT_FALSE(DataLogger::startDirDaemon());
    DataLogger::setSaveDataLog(true, 500);
    EXPECT_TRUE(DataLogger::startDirDaemon());
    // A second start while the daemon runs still reports true, and a second stop must do no harm.
    EXPECT_TRUE(DataLogger::startDirDaemon());
    DataLogger::stopDirDaemon();
    DataLogger::stopDirDaemon();
}

// A "wake" folder holding one sparse file of the given size, aged by order (larger is newer).
void makeWakeDir(const TempDir& root, const std::string& name, int64_t bytes, int order) {
    const std::string dir = root.path() + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // Growing the file with truncate writes no data, so hundreds of megabytes cost next to no disk
    // space or time.
    ASSERT_EQ(truncate(root.write(name + "/all.pcm", "").c_str(), bytes), 0);
    const struct timeval times[2] = {{1600000000 + order, 0}, {1600000000 + order, 0}};
    // Must come last: creating all.pcm inside the folder sets the folder's modification time to
    // now, and the intended age would be lost.
    ASSERT_EQ(utimes(dir.c_str(), times), 0);
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// "datalog_size" 500: the folders are trimmed once above 512000 KB, down to 501760 KB, oldest first;
// the index file neither counts nor goes.
TEST(DataLoggerTest, DaemonTrimsTheRootToItsMargin) {
    TempDir root;
    const int64_t mb = 1024 * 1024;
    // The three folders make 500 MB and one byte, just over 512000 KB. Without wake1, 490 MB
    // remain, which is exactly 501760 KB, so wake2 must stay.
    makeWakeDir(root, "wake1", 10 * mb + 1, 1);
    makeWakeDir(root, "wake2", 480 * mb, 2);
    makeWakeDir(root, "wake3", 10 * mb, 3);
    // Were these 100 MB counted, 590 MB would remain after wake1 and wake2 would have to go as
    // well.
    ASSERT_EQ(truncate(root.write("index.txt", "4").c_str(), 100 * mb), 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watched before the daemon starts, so that the deletion cannot be missed. The watch covers
    // the root's direct entries only, not the files inside wake1.
    ASSERT_GE(inotify_add_watch(watch, root.path().c_str(), IN_DELETE), 0);

    DataLogger::setDataLogDir(root.path());
    DataLogger::setSaveDataLog(true, 500);
    ASSERT_TRUE(DataLogger::startDirDaemon());
    // Wait for the oldest folder to go, then let the pass finish.
    bool deleted = false;
    while (!deleted) {
        pollfd ready{watch, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the oldest folder was never deleted";
        // The bytes are read through inotify_event pointers below, so the buffer needs that type's
        // alignment.
        alignas(inotify_event) char events[4096];
        const ssize_t length = read(watch, events, sizeof(events));
        ASSERT_GT(length, 0);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            deleted = deleted || (event->len > 0 && std::string(event->name) == "wake1");
            // One read can return several events, each followed by a name field of len bytes, so
            // the step differs from event to event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    DataLogger::stopDirDaemon();
    close(watch);
    EXPECT_FALSE(exists(root.path() + "wake1"));
    EXPECT_TRUE(exists(root.path() + "wake2/all.pcm"));
    EXPECT_TRUE(exists(root.path() + "wake3/all.pcm"));
    EXPECT_TRUE(exists(root.path() + "index.txt"));
}

}  // namespace
