// The logging facility: line prefix, the level guard (nothing formatted below it), line length,
// stderr copies, the call trace and the unguarded path before initialisation.
#include <errno.h>
#include <gtest/gtest.h>

#include "log/logging.h"
#include "ivw_test_util.h"
#include "perf_log.h"

namespace {

using ivw_test::exists;
using ivw_test::FakeClock;
using ivw_test::lines_of;
using ivw_test::LogTest;
using ivw_test::read_file;

// Counts how often it is formatted into a line.
struct Probe {
    // Points at the test's own counter, because the Probe is a temporary that is gone after the
    // statement.
    int* formatted;
};
std::ostream& operator<<(std::ostream& os, const Probe& p) {
    ++*p.formatted;
    return os << "probe";
}

class Logging : public LogTest {};

TEST_F(Logging, PrefixCarriesSeverityLocalTimeMillisecondsAndThread) {
    // Microseconds are cut, not rounded: 5999 prints as 005, and 999999 as 999 without moving to
    // the next second. The sign in a POSIX TZ string is reversed, so CET-1 is one hour ahead of
    // UTC.
    const struct {
        int64_t us;
        const char* tz;
        const char* prefix;
    } cases[] = {
        {ivw_test::kStartUs, "UTC", "[ERROR][2024/03/05-09:07:03 045][Tx01026] "},
        {1735689600LL * 1000000 + 5999, "UTC", "[ERROR][2025/01/01-00:00:00 005][Tx01026] "},
        {1735689600LL * 1000000 + 999999, "UTC", "[ERROR][2025/01/01-00:00:00 999][Tx01026] "},
        {ivw_test::kStartUs, "CET-1", "[ERROR][2024/03/05-10:07:03 045][Tx01026] "},  // local time
    };
    open_log(0);
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the new TZ; localtime_r is not required to read it again.
        tzset();
        FakeClock::now_us = c.us;
        IVW_LOG(ERROR) << "fn | text";
    }
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], std::string(cases[i].prefix) + "fn | text");
}

TEST_F(Logging, LevelFourWritesNothingAndMakesNoFolder) {
    IVW::google::InitGoogleLogging("ivw");  // what wIvwInitialize does for a level outside 0-3
    IVW::google::GlobalLogController::get_inst().min_log_level_ = 4;
    // Threshold 0 asks for stderr copies from INFO up, so the empty capture shows that the level
    // guard comes before them.
    IVW::google::GlogCfg::get_inst().stderrThreshold = 0;
    int formatted = 0;
    testing::internal::CaptureStderr();
    IVW_LOG(INFO) << Probe{&formatted};
    IVW_LOG(WARNING) << Probe{&formatted};
    IVW_LOG(ERROR) << Probe{&formatted};
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(exists("log"));
}

TEST_F(Logging, EachLineAtOrAboveTheLevelIsWrittenOnce) {
    int formatted = 0;
    open_log(2);
    IVW_LOG(INFO) << Probe{&formatted};
    IVW_LOG(WARNING) << Probe{&formatted};
    IVW_LOG(ERROR) << Probe{&formatted};
    // Level 2 passes only the ERROR line here; a count of 1 also shows that its arguments are
    // evaluated once.
    EXPECT_EQ(formatted, 1);
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(prefix_) + "probe");

    open_log(0);
    IVW_LOG(INFO) << "a";
    IVW_LOG(WARNING) << "b";
    IVW_LOG(ERROR) << "c";
    // The file is appended to: the ERROR line above, a second header, then these.
    lines = logged_lines();
    // logged_lines leaves off just the first header: 1 earlier line, 5 of the second header and 3
    // new ones make 9.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[6], "[INFO][2024/03/05-09:07:03 045][Tx01026] a");
    EXPECT_EQ(lines[7], "[WARNING][2024/03/05-09:07:03 045][Tx01026] b");
    EXPECT_EQ(lines[8], std::string(prefix_) + "c");
}

TEST_F(Logging, LongLinesAreCutAndEveryLineEndsWithOneNewline) {
    open_log(0);
    IVW_LOG(ERROR) << std::string(5000, 'x');
    IVW_LOG(ERROR) << "ends\n";
    IVW_LOG(ERROR) << "";
    IVW::google::ShutdownGoogleLogging();
    std::string text = read_file("./log/ivw.log");
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 8u);
    // The limit of 2998 characters includes the prefix, whose 42 leave room for 2956 of the 5000
    // x. The newline comes on top.
    EXPECT_EQ(lines[5].size(), 2998u);
    EXPECT_EQ(lines[5], std::string(prefix_) + std::string(2998 - strlen(prefix_), 'x'));
    EXPECT_EQ(lines[6], std::string(prefix_) + "ends");
    EXPECT_EQ(lines[7], prefix_);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(Logging, StderrCopies) {
    // INFO is severity 0 and ERROR is 2, so threshold 2 copies the ERROR line alone and 4 copies
    // neither; alsoToStderr copies both in spite of the threshold.
    struct {
        int threshold;
        bool also;
        std::string expect;
    } cases[] = {
        {2, false, std::string(prefix_) + "e\n"},
        {4, false, ""},
        {4, true, "[INFO][2024/03/05-09:07:03 045][Tx01026] i\n" + std::string(prefix_) + "e\n"},
    };
    setenv("TERM", "xterm", 1);  // still uncoloured: no key switches colour on
    for (auto& c : cases) {
        IVW::google::GlogCfg::get_inst().stderrThreshold = c.threshold;
        IVW::google::GlogCfg::get_inst().alsoToStderr = c.also;
        open_log(0);
        testing::internal::CaptureStderr();
        IVW_LOG(INFO) << "i";
        IVW_LOG(ERROR) << "e";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect) << c.threshold;
        IVW::google::ShutdownGoogleLogging();
    }
}

TEST_F(Logging, ErrnoSurvivesAStatement) {
    open_log(0);
    // Writing a line makes library calls that may set errno, and a caller may log a failure before
    // it reads errno.
    errno = EAGAIN;
    IVW_LOG(ERROR) << "x";
    EXPECT_EQ(errno, EAGAIN);
}

void traced_leaf() { PerfLogRpt trace(__FUNCTION__); }

// The leaf leaves the fake clock alone and reports 0 ms; the outer trace spans the nested call and
// reports 7 + 5 = 12 ms.
void traced_outer() {
    PerfLogRpt trace(__FUNCTION__);
    FakeClock::now_us += 7000;
    traced_leaf();
    FakeClock::now_us += 5000;
}

// One second back is -1000 ms, printed as an unsigned 64-bit value: 2^64 - 1000 =
// 18446744073709550616.
void traced_clock_set_back() {
    PerfLogRpt trace(__FUNCTION__);
    FakeClock::now_us -= 1000000;
}

TEST_F(Logging, CallTraceEntersAndLeaves) {
    open_log(0);
    traced_leaf();
    traced_outer();
    traced_clock_set_back();
    { PerfLogRpt trace(nullptr); }
    std::vector<std::string> lines = logged_lines();
    std::vector<std::string> texts;
    // Cuts the prefix off after the thread field. With a null name nothing follows it, and substr
    // at the very end of a string gives an empty text.
    for (const std::string& l : lines) texts.push_back(l.substr(l.find("] ", l.find("[Tx")) + 2));
    std::vector<std::string> expect = {
        "traced_leaf | enter.",
        "traced_leaf | leave.Elapsed time: 0ms.",
        "traced_outer | enter.",
        "traced_leaf | enter.",
        "traced_leaf | leave.Elapsed time: 0ms.",
        "traced_outer | leave.Elapsed time: 12ms.",
        "traced_clock_set_back | enter.",
        "traced_clock_set_back | leave.Elapsed time: 18446744073709550616ms.",
        "",  // a null name leaves only the prefix
        "",
    };
    EXPECT_EQ(texts, expect);
}

TEST_F(Logging, CallTraceIsSilentAboveInfo) {
    open_log(2);
    traced_outer();
    IVW_LOG(ERROR) << "fn | failed ret = 5 ERROR: ret = 5";
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The traces are not written, but traced_outer still moves the clock by 12 ms, so 045 becomes
    // 057.
    EXPECT_EQ(lines[0], "[ERROR][2024/03/05-09:07:03 057][Tx01026] fn | failed ret = 5 ERROR: ret = 5");
}

TEST_F(Logging, BeforeInitialisationLinesGoToStderrAfterOneWarning) {
    testing::internal::CaptureStderr();
    // LogMessage is built directly, which bypasses the level guard of IVW_LOG. Without a severity
    // argument, as in the next statement, it logs as INFO.
    IVW::google::LogMessage(__FILE__, __LINE__, IVW::google::ERROR).stream() << "early";
    IVW::google::LogMessage(__FILE__, __LINE__).stream() << "again";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "WARNING: Logging before InitGoogleLogging() is written to STDERR\n" + std::string(prefix_) +
                       "early\n[INFO][2024/03/05-09:07:03 045][Tx01026] again\n");
    EXPECT_FALSE(exists("log"));
}

TEST_F(Logging, FatalLineIsWrittenAndEndsTheProcess) {
    // EXPECT_DEATH runs the block in a child process, so this one goes on and reads the file.
    // Finding the line there shows that it was written out before the child ended.
    EXPECT_DEATH(
        {
            open_log(0);
            IVW_LOG(FATAL) << "fn | cannot go on";
        },
        "Check failure stack trace");
    std::string text = read_file("./log/ivw.log");
    EXPECT_NE(text.find("[FATAL][2024/03/05-09:07:03 045][Tx01026] fn | cannot go on\n"), std::string::npos);
}

TEST(LogSeverity, NamesAndRange) {
    EXPECT_STREQ(IVW::google::GetLogSeverityName(IVW::google::INFO), "INFO");
    EXPECT_STREQ(IVW::google::GetLogSeverityName(IVW::google::FATAL), "FATAL");
    // Valid severities are 0 to 3; the values just outside, 4 and -1, must stop the process.
    EXPECT_DEATH(IVW::google::GetLogSeverityName(4), "severity >= 0 && severity < NUM_SEVERITIES");
    EXPECT_DEATH(IVW::google::LogMessage(__FILE__, __LINE__, -1), "severity >= 0 && severity < NUM_SEVERITIES");
}

}  // namespace
