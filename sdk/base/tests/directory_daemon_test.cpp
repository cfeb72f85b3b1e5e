#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory_daemon.h"
#include "events.h"
#include "temp_dir.h"

namespace {

using android::StrongRef;

constexpr int32_t kLongInterval = 600000;  // a second pass never comes within a test

// Signals each finished pass, so that a test knows when to look.
class ObservedDaemon : public xelu::DirectoryDaemon {
public:
    using DirectoryDaemon::DirectoryDaemon;
    Event passed;

protected:
    void onPassDone() override { passed.set(); }
};

// Sets a path's modification time to base + age order: larger order is newer.
void setAge(const std::string& path, int order) {
    const struct timeval times[2] = {{1600000000 + order, 0}, {1600000000 + order, 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

std::string writeKb(const TempDir& dir, const std::string& name, int kb, int order) {
    const std::string path = dir.write(name, std::string(static_cast<size_t>(kb) * 1024, 'x'));
    setAge(path, order);
    return path;
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One pass of a daemon over path, then stop during its wait.
void runOnePass(const std::string& path, uint64_t limitKb, uint64_t marginKb) {
    StrongRef<ObservedDaemon> daemon(new ObservedDaemon(path, limitKb, kLongInterval, marginKb, "index.txt"));
    ASSERT_EQ(0, daemon->start());
    daemon->passed.wait();
    EXPECT_EQ(0, daemon->stop());  // returns at once: the wait ends with the stop
}

struct PurgeCase {
    const char* what;
    uint64_t limitKb;
    uint64_t marginKb;
    std::vector<int> sizesKbOldestFirst;
    size_t kept;  // the newest ones survive
};

TEST(DirectoryDaemonTest, DeletesTheOldestUntilTheMarginBelowTheLimit) {
    const PurgeCase cases[] = {
        {"130 KB over a 100 KB limit stops at 60 KB", 100, 20, {40, 30, 30, 30}, 2},
        {"at the limit nothing goes", 100, 20, {40, 30, 30}, 3},
        {"a lone entry over the limit stays", 100, 20, {200}, 1},
        {"the newest stays even when it alone is over", 100, 20, {10, 150}, 1},
        {"a margin at the limit trims to the newest", 100, 100, {60, 60, 60}, 1},
        {"a margin above the limit trims to the newest", 100, 300, {60, 60, 60}, 1},
    };
    for (const PurgeCase& c : cases) {
        TempDir dir;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.sizesKbOldestFirst.size(); ++i) {
            names.push_back("wake_" + std::to_string(i) + ".pcm");
            writeKb(dir, names.back(), c.sizesKbOldestFirst[i], static_cast<int>(i));
        }
        runOnePass(dir.path(), c.limitKb, c.marginKb);
        const std::vector<std::string> expected(names.end() - static_cast<std::ptrdiff_t>(c.kept), names.end());
        EXPECT_EQ(expected, namesIn(dir.path())) << c.what;
    }
}

TEST(DirectoryDaemonTest, ExcludedNameAndNamesWithoutWakeAreNeverCountedNorTouched) {
    TempDir dir;
    writeKb(dir, "index.txt", 500, 0);
    writeKb(dir, "data_0.pcm", 500, 1);
    writeKb(dir, "Wake_upper.pcm", 500, 2);  // the mark is matched as it is written
    writeKb(dir, "wake_a.pcm", 30, 3);
    writeKb(dir, "wake_b.pcm", 30, 4);
    runOnePass(dir.path(), 100, 20);
    EXPECT_EQ((std::vector<std::string>{"Wake_upper.pcm", "data_0.pcm", "index.txt", "wake_a.pcm", "wake_b.pcm"}),
              namesIn(dir.path()));

    writeKb(dir, "wake_c.pcm", 50, 5);
    runOnePass(dir.path(), 100, 20);
    EXPECT_EQ((std::vector<std::string>{"Wake_upper.pcm", "data_0.pcm", "index.txt", "wake_b.pcm", "wake_c.pcm"}),
              namesIn(dir.path()));
}

TEST(DirectoryDaemonTest, DirectoryCountsWhatLiesBelowItAndGoesWhole) {
    // wake_session/ holds a.pcm, inner/ and inner/b.pcm: it counts a, b and inner's own size, not its
    // own. A newer file brings the sum to exactly the limit, or one byte over it.
    for (const int over : {0, 1}) {
        TempDir dir;
        const std::string session = dir.path() + "wake_session";
        ASSERT_EQ(0, mkdir(session.c_str(), 0755));
        ASSERT_EQ(0, mkdir((session + "/inner").c_str(), 0755));
        dir.write("wake_session/a.pcm", std::string(30000, 'a'));
        dir.write("wake_session/inner/b.pcm", std::string(30000, 'b'));
        struct stat inner;
        ASSERT_EQ(0, lstat((session + "/inner").c_str(), &inner));
        setAge(session, 0);
        const int64_t rest = 100 * 1024 - 60000 - static_cast<int64_t>(inner.st_size) + over;
        setAge(dir.write("wake_new.pcm", std::string(static_cast<size_t>(rest), 'n')), 1);

        runOnePass(dir.path(), 100, 20);
        const std::vector<std::string> expected = over != 0 ? std::vector<std::string>{"wake_new.pcm"}
                                                            : std::vector<std::string>{"wake_new.pcm", "wake_session"};
        EXPECT_EQ(expected, namesIn(dir.path())) << "bytes over the limit: " << over;
    }
}

TEST(DirectoryDaemonTest, PathWithoutSlashAndEntriesThatCannotBeReadAreHandled) {
    TempDir dir;
    // A link whose target is gone reads like an entry that vanished between listing and reading.
    ASSERT_EQ(0, symlink((dir.path() + "gone").c_str(), (dir.path() + "wake_gone").c_str()));
    writeKb(dir, "wake_0.pcm", 80, 0);
    writeKb(dir, "wake_1.pcm", 80, 1);
    std::string path = dir.path();
    path.pop_back();
    runOnePass(path, 100, 20);
    EXPECT_EQ((std::vector<std::string>{"wake_1.pcm", "wake_gone"}), namesIn(dir.path()));
}

TEST(DirectoryDaemonTest, MissingDirectoryIsRetriedAndStopStillEndsTheWait) {
    TempDir dir;
    runOnePass(dir.path() + "not_there/", 100, 20);

    // Stopped at once after starting: the stop is never lost, whether it comes before, during or
    // after the first pass.
    StrongRef<ObservedDaemon> daemon(new ObservedDaemon(dir.path(), 100, kLongInterval, 20, "index.txt"));
    ASSERT_EQ(0, daemon->start());
    EXPECT_EQ(0, daemon->stop());
    // A daemon that was never started stops without waiting.
    StrongRef<ObservedDaemon> idle(new ObservedDaemon(dir.path(), 100, kLongInterval, 20, "index.txt"));
    EXPECT_EQ(0, idle->stop());
}

}  // namespace
