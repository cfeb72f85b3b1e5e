// The local session-log files: naming, rotation by number and size, and what the index leaves alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_time.h"
#include "log_save_manager.h"
#include "rzt_config.h"
#include "string_util.h"
#include "temp_dir.h"

namespace {

struct Fixture {
    TempDir dir;
    RztConfig config;
    std::string logDir;

    explicit Fixture(const std::string& ini) {
        config.setDir(dir.path());
        config.loadFromText(ini);
        logDir = dir.path() + "sessinfo/";
    }
    // Files made one after another with creation times that grow in that order: the file system's clock
    // is coarse, so a file is made again until its time has moved past the previous one's.
    std::vector<std::string> makeFiles(const std::vector<std::string>& names) {
        std::vector<std::string> paths;
        int64_t previous = -1;
        for (const std::string& name : names) {
            paths.push_back(logDir + name);
            int64_t created = -1;
            do {
                std::filesystem::remove(paths.back());
                std::ofstream(paths.back(), std::ios::binary) << "old\n";
                created = fileCreatedMicros(paths.back());
            } while (created <= previous);
            previous = created;
        }
        return paths;
    }
};

bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace

TEST(LogSaveManagerTest, FirstSaveMakesATimeStampedFileWithTheRecordLine) {
    Fixture f("[xelu]\nsessinfo_file_num = 5\n");
    android::StrongRef<LogSaveManager> manager = new LogSaveManager(f.config);
    EXPECT_EQ(f.logDir, manager->getDirectory());
    manager->loadIndex();
    EXPECT_TRUE(manager->getIndex().empty());

    EXPECT_EQ(1, manager->save("{\"sid\":\"a\"}"));
    EXPECT_EQ(1, manager->save("{\"sid\":\"b\"}"));
    const auto index = manager->getIndex();
    ASSERT_EQ(1u, index.size());
    const std::string name = std::filesystem::path(index[0].path).filename().string();
    EXPECT_TRUE(StringUtil::matchRegexp(name, "^sessinfo_[0-9]{4}(-[0-9]{2}){5}\\.log$")) << name;
    EXPECT_EQ("{\"sid\":\"a\"}\n{\"sid\":\"b\"}\n", TempDir::read(index[0].path));
    // An empty record is refused, and the refusal is what save reports.
    EXPECT_EQ(0, manager->save(""));
}

TEST(LogSaveManagerTest, TrimKeepsTheNewestRowsAndLeavesForeignFiles) {
    struct Case {
        int limit;
        size_t rowsAfter;  // rows after one save
        size_t oldKept;    // how many of the six old files survive (the newest ones)
    };
    for (const Case c : {Case{5, 5, 5}, Case{0, 1, 0}, Case{6, 6, 6}}) {
        Fixture f("[xelu]\nsessinfo_file_num = " + std::to_string(c.limit) + "\n");
        std::filesystem::create_directories(f.logDir);
        const auto paths = f.makeFiles({"sessinfo_1.log", "sessinfo_2.log", "sessinfo_3.log", "sessinfo_4.log",
                                        "sessinfo_5.log", "sessinfo_6.log"});
        const auto foreign = f.makeFiles({"sessinfo_7.log.cache", "other.log", "sessinfo.log"});
        android::StrongRef<LogSaveManager> manager = new LogSaveManager(f.config);
        manager->loadIndex();
        ASSERT_EQ(6u, manager->getIndex().size()) << c.limit;
        EXPECT_EQ(paths[5], manager->getIndex()[0].path);

        EXPECT_EQ(1, manager->save("{\"sid\":\"x\"}"));
        EXPECT_EQ(c.rowsAfter, manager->getIndex().size()) << c.limit;
        for (size_t i = 0; i < paths.size(); ++i) {
            EXPECT_EQ(i >= paths.size() - c.oldKept, exists(paths[i])) << c.limit << " " << paths[i];
        }
        for (const std::string& path : foreign) {
            EXPECT_TRUE(exists(path)) << path;
        }
        if (c.oldKept > 0) {
            // The newest old file that is not full takes the record.
            EXPECT_EQ("old\n{\"sid\":\"x\"}\n", TempDir::read(paths[5]));
        }
    }
}

TEST(LogSaveManagerTest, AFileAtExactlyTheLimitIsFull) {
    Fixture f("[xelu]\nsessinfo_file_size = 1\n");
    std::filesystem::create_directories(f.logDir);
    const std::string atLimit = f.logDir + "sessinfo_a.log";
    const std::string below = f.logDir + "sessinfo_b.log";
    std::ofstream(atLimit, std::ios::binary) << std::string(1 << 20, 'x');
    std::ofstream(below, std::ios::binary) << std::string((1 << 20) - 1, 'x');
    android::StrongRef<SessLogFile> full = new SessLogFile(atLimit, f.config);
    android::StrongRef<SessLogFile> notFull = new SessLogFile(below, f.config);
    EXPECT_TRUE(full->isFull());
    EXPECT_EQ(-1, full->write("r"));
    EXPECT_FALSE(notFull->isFull());
    EXPECT_EQ(0, notFull->write("r"));
    EXPECT_TRUE(notFull->isFull());

    android::StrongRef<LogSaveManager> manager = new LogSaveManager(f.config);
    manager->loadIndex();
    ASSERT_EQ(2u, manager->getIndex().size());
    EXPECT_TRUE(manager->getIndex()[0].full);
    EXPECT_TRUE(manager->getIndex()[1].full);
    // Both indexed files are full: the record goes to a new file.
    EXPECT_EQ(1, manager->save("{\"sid\":\"n\"}"));
    ASSERT_EQ(3u, manager->getIndex().size());
    EXPECT_EQ("{\"sid\":\"n\"}\n", TempDir::read(manager->getIndex()[0].path));
}

TEST(LogSaveManagerTest, ParseSidWantsANonEmptyStringSid) {
    struct Case {
        const char* text;
        int result;
        const char* sid;
    };
    for (const Case c : {Case{"{\"sid\":\"s1\"}", 0, "s1"}, Case{"{\"sid\":\"\"}", -1, "keep"},
                         Case{"{\"sid\":5}", -1, "keep"}, Case{"[\"sid\"]", -1, "keep"}, Case{"{", -1, "keep"}}) {
        std::string sid = "keep";
        EXPECT_EQ(c.result, LogSaveManager::parseSid(c.text, sid)) << c.text;
        EXPECT_EQ(c.sid, sid) << c.text;
    }
}
