#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "log_file.h"
#include "process_logger.h"
#include "temp_dir.h"

namespace {

using android::StrongRef;
using xelu::LogFile;

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

TEST(LogFileTest, ConfiguredSizeLimits) {
    const struct {
        int32_t configured;
        int32_t limit;
    } cases[] = {{1000, 2097152},    {0, 2097152},       {-2, 2097152},         {-1, -1},
                 {2097152, 2097152}, {3000000, 3000000}, {104857600, 104857600}};
    for (const auto& c : cases) {
        EXPECT_EQ(xelu::ProcessLogger::sizeLimitFor(c.configured), c.limit) << c.configured;
    }
}

TEST(LogFileTest, NoLimitNeverSwitches) {
    TempDir dir;
    const std::string path = dir.path() + "xelu.log";
    StrongRef<LogFile> file(new LogFile(path, -1));
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(file->write(chunk.data(), chunk.size()));
    }
    EXPECT_EQ(file->size(), 8 * 4096);
    EXPECT_FALSE(exists(path + ".cache"));
}

// A file exactly at the limit keeps taking lines; the first write that finds it larger goes to the side
// file while "XELUDeleter" removes the old one, and the next write moves the side file into place.
TEST(LogFileTest, SwitchesToTheSideFileAndBack) {
    TempDir dir;
    const std::string path = dir.path() + "xelu.log";
    const int32_t limit = 2097152;
    StrongRef<LogFile> file(new LogFile(path, limit));
    const std::string filler(limit, 'a');
    ASSERT_TRUE(file->write(filler.data(), filler.size()));
    ASSERT_TRUE(file->write("b\n", 2));  // at the limit: still the old file
    EXPECT_EQ(TempDir::read(path).size(), static_cast<size_t>(limit) + 2);
    ASSERT_TRUE(file->write("c\n", 2));  // above it: the side file
    // Unless the deleter was quicker than this write: then the side file already took the old one's place.
    const bool deleterWasQuicker = !exists(path + ".cache");
    EXPECT_EQ(TempDir::read(deleterWasQuicker ? path : path + ".cache"), "c\n");
    ASSERT_TRUE(file->waitDeleted(10000));
    ASSERT_TRUE(file->write("d\n", 2));
    EXPECT_FALSE(exists(path + ".cache"));
    EXPECT_EQ(TempDir::read(path), "c\nd\n");
}

// When the side file cannot take the file's place, lines keep going into it and the move is retried.
TEST(LogFileTest, FailedRenameKeepsWritingAndRetries) {
    TempDir dir;
    const std::string path = dir.path() + "xelu.log";
    StrongRef<LogFile> file(new LogFile(path, 2097152));
    const std::string filler(2097153, 'a');
    // The deleter can finish within the write that switched, and the side file then takes the file's
    // place at once; switch again until the side file stays.
    uint32_t switches = 0;
    do {
        ASSERT_TRUE(file->write(filler.data(), filler.size()));
        ASSERT_TRUE(file->write("c\n", 2));
        ASSERT_TRUE(file->waitDeleted(10000, ++switches));
    } while (!exists(path + ".cache") && switches < 20);
    ASSERT_TRUE(exists(path + ".cache"));
    // A non-empty folder in the file's place makes the rename fail.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    dir.write("xelu.log/keep", "k");
    ASSERT_TRUE(file->write("d\n", 2));
    EXPECT_EQ(TempDir::read(path + ".cache"), "c\nd\n");
    ASSERT_EQ(remove((path + "/keep").c_str()), 0);
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_TRUE(file->write("e\n", 2));
    EXPECT_FALSE(exists(path + ".cache"));
    EXPECT_EQ(TempDir::read(path), "c\nd\ne\n");
}

TEST(LogFileTest, FailedOpenMakesEveryWriteFalse) {
    TempDir dir;
    StrongRef<LogFile> file(new LogFile(dir.path() + "missing/xelu.log", -1));
    EXPECT_FALSE(file->write("a\n", 2));
    EXPECT_FALSE(file->write("b\n", 2));
    EXPECT_EQ(file->size(), 0);
}

}  // namespace
