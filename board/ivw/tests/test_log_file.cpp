// The engine log file: header, rotation by size and by process id, the name of the rotated copy,
// pruning of the rotated copies, folder creation and failures to create the file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "ivw_test_util.h"
#include "log/logging.h"

namespace {

using ivw_test::exists;
using ivw_test::FakeClock;
using ivw_test::lines_of;
using ivw_test::LogTest;
using ivw_test::read_file;
using ivw_test::write_file;

// Opens and closes the header, so in a new file the first logged line is index 5.
const std::string kRule(60, '=');

// A folder that cannot be opened gives an empty list. Names are sorted because readdir promises no
// order and the tests compare whole lists.
std::vector<std::string> folder(const char* dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir);
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The size is -1 when stat fails, which is below the lower bounds in the tests, so a missing file
// fails them.
off_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// write_line takes the prefix and the newline off the length: for 1000 bytes the 42-byte prefix
// leaves 957 'y'. `len` must exceed the prefix length, or the unsigned subtraction wraps to a huge
// string size.
class LogFile : public LogTest {
protected:
    // One ERROR line of exactly `len` bytes with its newline.
    void write_line(size_t len) { IVW_LOG(ERROR) << std::string(len - strlen(prefix_) - 1, 'y'); }
};

TEST_F(LogFile, NewFileStartsWithTheFiveHeaderLines) {
    open_log(0);
    IVW_LOG(ERROR) << "fn | first";
    IVW::google::ShutdownGoogleLogging();
    EXPECT_EQ(read_file("./log/ivw.log"), kRule + "\n" +
                                              "Log file created at: 2024/03/05 09:07:03\n"
                                              "Running on machine: boardhost\n"
                                              "Log line format: [IWEF]mmdd hh:mm:ss.mmm threadid: msg\n" +
                                              kRule + "\n" + prefix_ + "fn | first\n");
    struct stat st;
    ASSERT_EQ(stat("log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat("log/ivw.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0664 under the test's umask 022

    // The host name is held in the destination as well as in the fake, so both are emptied before
    // the header shows (unknown).
    FakeClock::host.clear();
    IVW::google::LogDestination::get_inst().hostname_.clear();
    open_log(0, "./other.log");  // a bare file name in the working folder
    IVW_LOG(ERROR) << "x";
    IVW::google::ShutdownGoogleLogging();
    EXPECT_EQ(lines_of(read_file("other.log"))[2], "Running on machine: (unknown)");
}

TEST_F(LogFile, RotatesWhenTheFileHasReachedItsLimit) {
    for (int limit : {0, 1, 2}) {
        IVW::google::GlogCfg::get_inst().maxFileMb = limit;
        // A limit of 0 counts as 1 MB, so the cases expect 1048576, 1048576 and 2097152 bytes.
        const off_t bytes = (limit <= 0 ? 1 : limit) * (1 << 20);
        open_log(0);
        FakeClock::now_us = ivw_test::kStartUs + limit * 1000000LL;  // a copy name of its own per case
        const std::string copy = "./log/ivw.log20240305-09070" + std::to_string(3 + limit) + ".812";
        int lines = 0;
        while (!exists(copy)) {
            write_line(1000);
            // The cap turns a rotation that never comes into a failure instead of an endless loop.
            // The 2 MB case needs about 2100 lines of 1000 bytes.
            ASSERT_LT(++lines, 4000);
        }
        IVW::google::ShutdownGoogleLogging();
        // The copy was rotated at the first write that found it at the limit.
        EXPECT_GE(file_size(copy), bytes) << limit;
        // The last line added to the copy started below the limit, so it carries the file past it
        // by less than its own 1000 bytes.
        EXPECT_LT(file_size(copy), bytes + 1000) << limit;
        std::vector<std::string> live = lines_of(read_file("./log/ivw.log"));
        // Five header lines and the one line whose write caused the rotation.
        ASSERT_EQ(live.size(), 6u);
        EXPECT_EQ(live[0], kRule);
        EXPECT_EQ(live[5].size(), 999u);
        // A live file left behind would be appended to by the next case, and its 1.2 KB, which do
        // not count toward the limit, would push the next copy over the upper bound.
        remove(copy.c_str());
        remove("./log/ivw.log");
    }
}

TEST_F(LogFile, EarlierContentDoesNotCountTowardTheLimit) {
    IVW::google::GlogCfg::get_inst().maxFileMb = 1;
    ASSERT_EQ(mkdir("log", 0755), 0);
    write_file("./log/ivw.log", std::string(3 << 20, 'z'));
    open_log(0);
    write_line(1000);
    // This line is written with the file already open; a count that included the 3 MB found at
    // opening would rotate here.
    write_line(1000);
    IVW::google::ShutdownGoogleLogging();
    EXPECT_EQ(folder("log"), std::vector<std::string>{"ivw.log"});
    EXPECT_GT(file_size("./log/ivw.log"), 3 << 20);
}

TEST_F(LogFile, ANewProcessIdRotatesAtOnce) {
    open_log(2);
    IVW_LOG(ERROR) << "parent";
    // The next line finds a process id other than the one the file was opened under. The copy is
    // named after the process that rotates, so the parent's line ends up under .813.
    FakeClock::pid = 813;
    IVW_LOG(ERROR) << "child";
    IVW_LOG(ERROR) << "child again";
    IVW::google::ShutdownGoogleLogging();
    EXPECT_EQ(folder("log"), (std::vector<std::string>{"ivw.log", "ivw.log20240305-090703.813"}));
    std::vector<std::string> old_lines = lines_of(read_file("./log/ivw.log20240305-090703.813"));
    ASSERT_EQ(old_lines.size(), 6u);
    EXPECT_EQ(old_lines[5], std::string(prefix_) + "parent");
    std::vector<std::string> new_lines = lines_of(read_file("./log/ivw.log"));
    ASSERT_EQ(new_lines.size(), 7u);
    EXPECT_EQ(new_lines[5], std::string(prefix_) + "child");
}

TEST_F(LogFile, PruningKeepsTheNewestCopiesAndNothingElseIsTouched) {
    IVW::google::GlogCfg::get_inst().fileCount = 3;
    ASSERT_EQ(mkdir("log", 0755), 0);
    // Files that sort before the copies: resources beside the log, and a name that only looks alike.
    write_file("./log/aaa_resource.bin", "keep");
    write_file("./log/ivw.log.bak", "keep");
    write_file("./log/ivw.log2024", "keep");
    open_log(0);
    for (int i = 0; i < 6; ++i) {
        // The first pass creates the live file and the other five rotate it, making copies .901 to
        // .905. With fileCount 3 the last three stay, and the live file is not counted among them.
        FakeClock::now_us = ivw_test::kStartUs + i * 1000000LL;
        FakeClock::pid = 900 + i;  // each new process id rotates the live file
        IVW_LOG(ERROR) << "line " << i;
    }
    IVW::google::ShutdownGoogleLogging();
    EXPECT_EQ(folder("log"), (std::vector<std::string>{"aaa_resource.bin", "ivw.log", "ivw.log.bak", "ivw.log2024",
                                                       "ivw.log20240305-090706.903", "ivw.log20240305-090707.904",
                                                       "ivw.log20240305-090708.905"}));
}

TEST_F(LogFile, DirectoryTreeOfAPath) {
    // Trees list parents before children, the order in which folders have to be made. Both kinds
    // of slash split, a trailing one adds no entry, and a leading root or drive stays joined to
    // the first name.
    const struct {
        std::string path;
        std::vector<std::string> tree;
    } cases[] = {
        {"./log", {".", "./log"}},
        {"/var/log/ivw", {"/var", "/var/log", "/var/log/ivw"}},
        {"a/b/", {"a", "a/b"}},
        {"\\\\srv\\d", {"\\\\srv", "\\\\srv\\d"}},
        {"c:\\x\\y", {"c:\\x", "c:\\x\\y"}},
        {std::string(300, 'd'), {std::string(300, 'd')}},  // no fixed-size buffer
    };
    for (const auto& c : cases) {
        std::vector<std::string> tree;
        EXPECT_EQ(IVW::google::LogFileObject::path_to_dir_tree(c.path.c_str(), tree), 0);
        EXPECT_EQ(tree, c.tree) << c.path;
    }
    std::vector<std::string> tree;
    EXPECT_EQ(IVW::google::LogFileObject::path_to_dir_tree("", tree), -1);
    EXPECT_EQ(IVW::google::LogFileObject::path_to_dir_tree(nullptr, tree), -1);
}

TEST_F(LogFile, DeepMissingFoldersAreCreated) {
    // Names of 150 characters stay below the usual 255-byte limit for one name, while the whole
    // path passes 300.
    std::string deep = "./" + std::string(150, 'p') + "/" + std::string(150, 'q') + "/ivw.log";
    open_log(0, deep.c_str());
    IVW_LOG(ERROR) << "deep";
    IVW::google::ShutdownGoogleLogging();
    EXPECT_NE(read_file(deep).find("deep\n"), std::string::npos);
}

TEST_F(LogFile, AFileThatCannotBeCreatedIsReportedOncePer32Lines) {
    write_file("notadir", "");  // a file where the log folder should be
    open_log(0, "./notadir/ivw.log");
    testing::internal::CaptureStdout();
    // 64 lines give two reports, each naming the folder first and then the file.
    for (int i = 0; i < 64; ++i) IVW_LOG(ERROR) << "lost";
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "log can't create dir:./notadir\nlog can't create file:./notadir/ivw.log\n"
              "log can't create dir:./notadir\nlog can't create file:./notadir/ivw.log\n");
}

TEST_F(LogFile, AFullDiskStopsWritingUntilTheNextFlushTime) {
    IVW::google::GlobalLogController& controller = IVW::google::GlobalLogController::get_inst();
    // Linux fails every write to this device with ENOSPC, so the test needs no disk that is really
    // full.
    open_log(0, "/dev/full");
    // INFO lines wait in the stdio buffer; the write that overflows it meets the full disk.
    int lines = 0;
    while (!controller.stop_writing_) {
        IVW_LOG(INFO) << std::string(1000, 'i');
        ASSERT_LT(++lines, 100);
    }
    // An unchanged LogSize is how the test sees that a line was dropped.
    uint32_t size = IVW::google::LogDestination::log_destination(0)->fileobject_.LogSize();
    IVW_LOG(INFO) << std::string(1000, 'i');  // dropped
    EXPECT_EQ(IVW::google::LogDestination::log_destination(0)->fileobject_.LogSize(), size);
    EXPECT_TRUE(controller.stop_writing_);
    FakeClock::now_us += 3 * 1000000LL;       // past the next flush time (2 s)
    IVW_LOG(INFO) << std::string(1000, 'i');  // clears the flag, still dropped
    EXPECT_FALSE(controller.stop_writing_);
    EXPECT_EQ(IVW::google::LogDestination::log_destination(0)->fileobject_.LogSize(), size);
}

TEST_F(LogFile, ThreadsWriteWholeLines) {
    open_log(0);
    const int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) IVW_LOG(INFO) << "worker | thread " << t << " line " << i;
        });
    }
    for (std::thread& th : threads) th.join();
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The thread id in the prefix is the same for all threads here, so the number in the text
    // tells them apart. next[t] is the line number due from thread t; a lost, repeated or
    // reordered line fails, while threads may interleave freely.
    std::vector<int> next(kThreads, 0);
    for (const std::string& l : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(l.c_str(), "[INFO][2024/03/05-09:07:03 045][Tx01026] worker | thread %d line %d", &t, &i), 2)
            << l;
        ASSERT_EQ(i, next[t]++);  // each thread's lines in its order
    }
}

}  // namespace
