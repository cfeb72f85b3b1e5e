#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger.h"
#include "process_logger.h"
#include "rzt_config.h"
#include "temp_dir.h"

namespace {

using xelu::Logger;
using xelu::ProcessLogger;

const char* const kTime = "2019/03/07 10:21:45 123";

int64_t fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

struct RingHeader {
    int32_t capacity;
    int32_t readOffset;
    int32_t writeOffset;
};

// Each test runs in a process of its own: the logger and the configuration are process-wide.
class ProcessLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RztConfig::getInstance().setDir(config_.path()));
        const ProcessLogger::LineFields fields{kTime, 1234, 1235};
        ProcessLogger::setLineFields(&fields);
    }
    void TearDown() override {
        ProcessLogger::closeLogger();
        ProcessLogger::setLineFields(nullptr);
    }
    // Opens the logger with a log file at net level 1.
    void initWithFile() {
        ASSERT_TRUE(RztConfig::getInstance().loadFromText("[logger]\nxelu-level=1\n"));
        ProcessLogger::initLogger(logs_.path(), false);
        ASSERT_TRUE(ProcessLogger::sync());
    }
    std::string logText() { return TempDir::read(config_.path() + "xelu.log"); }
    std::string ringText() {
        const std::string map = TempDir::read(logs_.path() + "log_map");
        RingHeader header{};
        memcpy(&header, map.data(), sizeof(header));
        return map.substr(sizeof(header), header.writeOffset);
    }

    TempDir config_;
    TempDir logs_;
};

TEST(ProcessLoggerLineTest, LineGoldens) {
    const std::string head = std::string("[") + kTime + "] [P0x000004d2] [T0x000004d3] ";
    const std::string tag32(32, 'T');
    const struct {
        bool net;
        const char* letter;
        std::string tag;
        int line;
        std::string expected;
    } cases[] = {
        {true, "D", "DataSender", 412, head + "D/DataSender(line 412)            :text\n"},
        {false, "D", "DataSender", 412, head + "D/DataSender(line 412)            :text\n##end##"},
        {true, "E", tag32, 7, head + "E/" + std::string(24, 'T') + "(line 7):text\n"},
        {false, "I", "", 1, head + "I/(line 1)" + std::string(24, ' ') + ":text\n##end##"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessLogger::buildLine(c.net, c.letter, c.tag, c.line, "text", kTime, 1234, 1235), c.expected)
            << c.tag << " " << c.line;
    }
}

TEST_F(ProcessLoggerTest, NetLinesReachTheLogFileAfterTheBanner) {
    initWithFile();
    Logger::printLog(true, Logger::LEVEL_DEBUG, "DataSender", 412, "sent %d", 3);
    // Arguments are never a format.
    Logger::printLog(true, Logger::LEVEL_WARN, "DataSender", 413, "%s", "100%s%n%d");
    Logger::printLog(true, Logger::LEVEL_INFO, "DataSender", 414, "below the net level");
    ASSERT_TRUE(ProcessLogger::sync());
    const std::string banner(64, '=');
    const std::string text = logText();
    ASSERT_EQ(text.rfind(banner + "\nTime ", 0), 0u) << text;
    const std::string head = std::string("[") + kTime + "] [P0x000004d2] [T0x000004d3] ";
    const size_t lines = text.find(banner + "\n", banner.size() + 1) + banner.size() + 1;
    EXPECT_EQ(text.substr(lines), head + "D/DataSender(line 412)            :sent 3\n" + head +
                                      "W/DataSender(line 413)            :100%s%n%d\n");
}

TEST_F(ProcessLoggerTest, LongTextIsCut) {
    initWithFile();
    const std::string longText(30000, 'x');
    Logger::printLog(true, Logger::LEVEL_ERROR, "Tag", 1, "%s", longText.c_str());
    ASSERT_TRUE(ProcessLogger::sync());
    const std::string text = logText();
    const size_t start = text.find(":x");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.substr(start + 1), std::string(20478, 'x') + "\n");
}

TEST_F(ProcessLoggerTest, ProcessLevelFiltersTheRing) {
    ProcessLogger::initLogger(logs_.path(), false);
    ProcessLogger::setLogLevel(Logger::LEVEL_DEBUG);
    Logger::printLog(false, Logger::LEVEL_INFO, "Tag", 1, "info");
    Logger::printLog(false, Logger::LEVEL_DEBUG, "Tag", 2, "debug");
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 3, "error");
    Logger::printLog(false, 7, "Tag", 4, "seven");
    ProcessLogger::setLogLevel(Logger::LEVEL_INFO);
    Logger::printLog(false, 7, "Tag", 5, "seven");
    ASSERT_TRUE(ProcessLogger::sync());
    const std::string ring = ringText();
    EXPECT_EQ(ring.find(":info"), std::string::npos);
    EXPECT_EQ(ring.find(":seven"), std::string::npos);
    const size_t debug = ring.find(":debug\n##end##[");
    ASSERT_NE(debug, std::string::npos) << ring;
    EXPECT_NE(ring.find(":error\n##end##", debug), std::string::npos);
    EXPECT_EQ(ring.substr(ring.size() - 7), "##end##");
}

// "xelu-level" missing: no log file and no banner; leaving level 4 rebuilds the logger with its file;
// going back to 4 closes it.
TEST_F(ProcessLoggerTest, NetLevelOpensAndClosesTheLogFile) {
    ProcessLogger::initLogger(logs_.path(), false);
    EXPECT_EQ(Logger::getNetLogLevel(), Logger::LEVEL_OFF);
    Logger::printLog(true, Logger::LEVEL_ERROR, "Tag", 1, "dropped");
    ASSERT_TRUE(ProcessLogger::sync());
    EXPECT_EQ(fileSize(config_.path() + "xelu.log"), -1);

    ProcessLogger::setNetLogLevel(Logger::LEVEL_DEBUG);
    Logger::printLog(true, Logger::LEVEL_DEBUG, "Tag", 2, "kept");
    ASSERT_TRUE(ProcessLogger::sync());
    const std::string text = logText();
    EXPECT_EQ(text.rfind(std::string(64, '=') + "\nTime ", 0), 0u);
    EXPECT_NE(text.find(":kept\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);

    ProcessLogger::setNetLogLevel(Logger::LEVEL_OFF);
    EXPECT_FALSE(ProcessLogger::sync());
    EXPECT_EQ(ProcessLogger::ringForTest(nullptr), nullptr);
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 3, "after close");
    Logger::printLog(true, Logger::LEVEL_ERROR, "Tag", 4, "after close");
    EXPECT_EQ(logText(), text);
}

TEST_F(ProcessLoggerTest, SecondInitElsewhereChangesNothing) {
    ProcessLogger::initLogger(logs_.path(), false);
    TempDir other;
    ProcessLogger::initLogger(other.path(), false);
    EXPECT_EQ(fileSize(other.path() + "log_map"), -1);
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 1, "here");
    ASSERT_TRUE(ProcessLogger::sync());
    EXPECT_NE(ringText().find(":here\n"), std::string::npos);
}

// The test is the outside reader: the ring keeps 102399 bytes, cuts the line that crosses that, drops
// later ones, and takes lines again once the read offset moves.
TEST_F(ProcessLoggerTest, RingFillsCutsAndRecoversSpace) {
    ProcessLogger::initLogger(logs_.path(), false);
    int32_t mapped = 0;
    xelu::LogRingBuffer* ring = ProcessLogger::ringForTest(&mapped);
    ASSERT_NE(ring, nullptr);
    const long page = sysconf(_SC_PAGESIZE);
    EXPECT_EQ(mapped, (102412 + page - 1) / page * page);
    EXPECT_EQ(fileSize(logs_.path() + "log_map"), mapped);
    if (page == 4096) {
        EXPECT_EQ(mapped, 106496);
    }
    EXPECT_EQ(ring->capacity, 102400);

    const std::string text(900, 'r');
    for (int i = 0; i < 120; ++i) {
        Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 5, "%d%s", i % 10, text.c_str());
    }
    ASSERT_TRUE(ProcessLogger::sync());
    EXPECT_EQ(ring->writeOffset, 102399);
    const std::string head =
        std::string("[") + kTime + "] [P0x000004d2] [T0x000004d3] E/Tag(line 5)" + std::string(21, ' ') + ":";
    std::string expected;
    for (int i = 0; expected.size() < 102399; ++i) {
        expected += head + std::to_string(i % 10) + text + "\n##end##";
    }
    EXPECT_EQ(ringText(), expected.substr(0, 102399));

    // The reader takes the first 5000 bytes; the next line wraps around the end of the data area.
    __atomic_store_n(&ring->readOffset, 5000, __ATOMIC_SEQ_CST);
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 1, "again");
    ASSERT_TRUE(ProcessLogger::sync());
    const std::string line = std::string("[") + kTime + "] [P0x000004d2] [T0x000004d3] E/Tag(line 1)" +
                             std::string(21, ' ') + ":again\n##end##";
    EXPECT_EQ(ring->writeOffset, static_cast<int32_t>(line.size()) - 1);
    const std::string wrapped = std::string(ring->data + 102399, 1) + std::string(ring->data, line.size() - 1);
    EXPECT_EQ(wrapped, line);
}

// The ring holds the process's log lines: only its owner may read or write it, whether the file is
// made here (under a permissive umask) or was left by an earlier run with every permission.
TEST_F(ProcessLoggerTest, RingFileIsTheOwnersOnly) {
    const std::string map = logs_.path() + "log_map";
    for (const bool leftBefore : {false, true}) {
        if (leftBefore) {
            ProcessLogger::closeLogger();
            ASSERT_EQ(chmod(map.c_str(), 0777), 0);
        }
        const mode_t umaskBefore = umask(0);
        ProcessLogger::initLogger(logs_.path(), false);
        umask(umaskBefore);
        ASSERT_NE(ProcessLogger::ringForTest(nullptr), nullptr) << leftBefore;
        struct stat info {};
        ASSERT_EQ(stat(map.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(0600)) << leftBefore;
    }
}

// A log folder below a regular file: no ring, no crash; the log file still works.
TEST_F(ProcessLoggerTest, UnmakeableLogFolderLeavesTheRingOut) {
    const std::string blocker = logs_.write("file", "x");
    ASSERT_TRUE(RztConfig::getInstance().loadFromText("[logger]\nxelu-level=3\n"));
    ProcessLogger::initLogger(blocker + "/log/", false);
    EXPECT_EQ(ProcessLogger::ringForTest(nullptr), nullptr);
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 1, "nowhere");
    Logger::printLog(true, Logger::LEVEL_ERROR, "Tag", 2, "file");
    ASSERT_TRUE(ProcessLogger::sync());
    EXPECT_NE(logText().find(":file\n"), std::string::npos);
}

std::mutex gCopyLock;
std::condition_variable gCopyChanged;
bool gInCopy = false;         // guarded by gCopyLock
bool gCloseReturned = false;  // guarded by gCopyLock

// Holds the logger thread inside its ring copy until close has returned, or for a while when close is
// (rightly) kept waiting for the copy.
void holdCopy() {
    std::unique_lock<std::mutex> lock(gCopyLock);
    gInCopy = true;
    gCopyChanged.notify_all();
    gCopyChanged.wait_for(lock, std::chrono::milliseconds(300), [] { return gCloseReturned; });
}

// close must not unmap the ring while "XELULogger" copies a line into it.
TEST_F(ProcessLoggerTest, CloseWaitsForTheRingCopy) {
    ProcessLogger::initLogger(logs_.path(), false);
    ProcessLogger::setRingCopyHook(holdCopy);
    Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", 1, "copied while closing");
    {
        std::unique_lock<std::mutex> lock(gCopyLock);
        gCopyChanged.wait(lock, [] { return gInCopy; });
    }
    ProcessLogger::closeLogger();
    {
        std::lock_guard<std::mutex> lock(gCopyLock);
        gCloseReturned = true;
        gCopyChanged.notify_all();
    }
    ProcessLogger::setRingCopyHook(nullptr);
    EXPECT_FALSE(ProcessLogger::sync());
}

// Lines keep coming from several threads while the logger is closed and rebuilt: the ring must never be
// unmapped under a copy (the sanitizer builds catch it).
TEST_F(ProcessLoggerTest, CloseWhileLinesAreWritten) {
    ProcessLogger::initLogger(logs_.path(), false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop, t] {
            const std::string text(2000, 'c');
            while (!stop.load()) {
                Logger::printLog(false, Logger::LEVEL_ERROR, "Tag", t, "%s", text.c_str());
            }
        });
    }
    for (int i = 0; i < 30; ++i) {
        ProcessLogger::closeLogger();
        ProcessLogger::initLogger(logs_.path(), true);
    }
    stop.store(true);
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_TRUE(ProcessLogger::sync());
}

}  // namespace
