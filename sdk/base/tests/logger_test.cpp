/*
 * Checks which log lines reach an installed sink and in what form. Logger keeps its two
 * thresholds, one for the process log and one for the session log, as state shared by the whole
 * process. A CaptureSink receives lines while it is in scope, so each test creates one before it
 * logs and reads the lines afterwards.
 */
#include <string>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "logger.h"

namespace {

using xelu::Logger;

// Puts both thresholds back after each test, because the test of the defaults needs the values the
// process started with, whatever order the tests run in.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = Logger::getLogLevel();
        savedNetLevel_ = Logger::getNetLogLevel();
    }
    void TearDown() override {
        Logger::setLogLevel(savedLevel_);
        Logger::setNetLogLevel(savedNetLevel_);
    }

private:
    int savedLevel_ = 0;
    int savedNetLevel_ = 0;
};

// No threshold is set here: an info line passes the process log while even an error is stopped on
// the session log.
TEST_F(LoggerTest, DefaultThresholdsPassTheProcessLogAndStopTheSessionLog) {
    CaptureSink sink;
    Logger::printLog(false, Logger::LEVEL_INFO, "Tag", 12, "value %d", 7);
    Logger::printLog(true, Logger::LEVEL_ERROR, "Tag", 13, "session");
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "I");
    EXPECT_EQ(lines[0].tag, "Tag");
    EXPECT_EQ(lines[0].line, 12);
    EXPECT_EQ(lines[0].text, "value 7");
}

// A level passes when it is at least the threshold. Levels 4 and -1 are dropped even at threshold
// 0, so only 0 to 3 are valid for a line.
TEST_F(LoggerTest, LinesPassOnlyAtOrAboveTheirChannelsLevel) {
    struct Case {
        bool net;
        int level;
        int threshold;
        const char* letter;  // nullptr: dropped
    };
    const Case cases[] = {
        {false, 0, 0, "I"},     {false, 1, 2, nullptr}, {false, 2, 2, "W"},
        {false, 3, 4, nullptr}, {true, 1, 1, "D"},      {true, 3, 4, nullptr},
        {true, 3, 3, "E"},      {false, 4, 0, nullptr}, {false, -1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "net " << c.net << " level " << c.level << " threshold " << c.threshold);
        CaptureSink sink;
        if (c.net) {
            Logger::setNetLogLevel(c.threshold);
            // The other channel gets the opposite setting: if Logger consulted the wrong
            // threshold, session lines would vanish here, and process lines that should be dropped
            // would appear below.
            Logger::setLogLevel(Logger::LEVEL_OFF);  // the other channel must not matter
        } else {
            Logger::setLogLevel(c.threshold);
            Logger::setNetLogLevel(Logger::LEVEL_INFO);
        }
        Logger::printLogStr(c.net, c.level, std::string("T"), 1, "x");
        const auto lines = sink.lines();
        if (c.letter == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            // Has to stop the test on failure, as lines[0] does not exist in an empty list.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, c.letter);
        }
    }
}

TEST_F(LoggerTest, LongTextIsCutTwoShortOfTheBuffer) {
    CaptureSink sink;
    // Must be longer than the line buffer, or nothing would be cut.
    const std::string longText(30000, 'a');
    Logger::printLog(false, Logger::LEVEL_WARN, "T", 1, "%s", longText.c_str());
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(Logger::LINE_BUFFER_SIZE - 2));
}

TEST_F(LoggerTest, WithoutASinkNothingIsWrittenAndAnUninstalledSinkHearsNoMore) {
    {
        // The inner scope ends the sink's life, so the next call finds none installed.
        CaptureSink sink;
        Logger::printLog(false, Logger::LEVEL_ERROR, "T", 1, "kept");
        EXPECT_EQ(sink.lines().size(), 1u);
    }
    // No sink now: must simply do nothing.
    Logger::printLog(false, Logger::LEVEL_ERROR, nullptr, 1, "dropped");
    // A sink installed later must start empty: a line logged without a sink is not kept for it.
    CaptureSink later;
    EXPECT_TRUE(later.lines().empty());
}

}  // namespace
