// The stream statistics table: records by stream id, results by sub type, pruning by begin of speech,
// clearing around a text-to-speech answer, and results handed out while another thread changes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "capture_sink.h"
#include "logger.h"
#include "stream_stats.h"

namespace {

using android::StrongRef;
using xelu::ResultEntity;

// The entity names stream "s", but the tests file it under whatever id they pass to addResult, so
// the table has to go by that id. It has no bundle holder; its info "{}" is what the threading
// test compares.
StrongRef<ResultEntity> result(bool notified) {
    return StrongRef<ResultEntity>(
        new ResultEntity("iat", "", "{}", "s", StrongRef<xelu::DataBundleHolder>(), 0, notified));
}

// StreamStats is one instance for the whole process, so records left by one test would reach the
// next. Resetting on both sides also shields these tests from others in the same binary.
class StreamStatsTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    void reset() {
        // The answer is marked complete before clearStats runs, because clearStats spares
        // unfinished text-to-speech records. The last call puts the flag back to unfinished for
        // the test that follows.
        stats.setTtsInfo("", "", true);
        stats.setTtsStreamId("");
        stats.clearStats();
        stats.setTtsInfo("", "", false);
    }
    StreamStats& stats = StreamStats::getInstance();
};

TEST_F(StreamStatsTest, AddingAKnownStreamOnlyReplacesItsBos) {
    stats.addStream("a", 100);
    stats.setSid("a", "sid-a");
    stats.setTag("a", "tag-a");
    stats.setConfidence("a", 0.5f);
    stats.addResult("a", "iat", result(false));
    stats.addStream("b", 150);
    // If adding "a" again made it the latest stream, the last check would fail, since "a" already
    // has a result and "b" has none.
    stats.addStream("a", 200);
    EXPECT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats.getBosTime("a"), 200);
    EXPECT_EQ(stats.getSid("a"), "sid-a");
    EXPECT_EQ(stats.getTag("a"), "tag-a");
    EXPECT_FLOAT_EQ(stats.getConfidence("a"), 0.5f);
    EXPECT_EQ(stats.getResults("a", "iat").size(), 1u);
    // "b" stays the latest stream, and it has no result yet.
    EXPECT_TRUE(stats.isLastStreamWaiting());
}

TEST_F(StreamStatsTest, UnknownStreamsReadAsNothingAndIgnoreSetters) {
    stats.addStream("a", 100);
    // Zero stands for an end of speech that has not been set; ResultScheduler::processResult
    // relies on this when it works out its times.
    EXPECT_EQ(stats.getEosTime("a"), 0);
    stats.setEosTime("a", 900);
    EXPECT_EQ(stats.getEosTime("a"), 900);
    stats.setEosTime("zz", 1);
    stats.setSid("zz", "x");
    stats.addResult("zz", "iat", result(false));
    EXPECT_FALSE(stats.hasStream("zz"));
    EXPECT_EQ(stats.getEosTime("zz"), 0);
    EXPECT_EQ(stats.getBosTime("zz"), 0);
    EXPECT_EQ(stats.getSid("zz"), "");
    EXPECT_EQ(stats.getTag("zz"), "");
    EXPECT_EQ(stats.getConfidence("zz"), 0.0f);
    EXPECT_TRUE(stats.getResults("zz", "iat").empty());
    // Starts as true so that the check on found passes only if the call writes false for an
    // unknown stream.
    bool found = true;
    EXPECT_FALSE(stats.isStreamEnded("zz", found));
    EXPECT_FALSE(found);
    stats.setStreamEnded("a", true);
    EXPECT_TRUE(stats.isStreamEnded("a", found));
    EXPECT_TRUE(found);
}

TEST_F(StreamStatsTest, ClearStatsBeforeDropsEarlierBosOnly) {
    xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_INFO);
    CaptureSink sink;
    stats.addStream("s100", 100);
    stats.addStream("s200", 200);
    // Shares begin time 200 with the stream named in the call below. It must survive, which pins
    // the comparison to strictly earlier.
    stats.addStream("s200b", 200);
    stats.addStream("s300", 300);
    stats.clearStatsBefore("unknown");
    EXPECT_EQ(stats.size(), 4u);
    stats.clearStatsBefore("s200");
    EXPECT_FALSE(stats.hasStream("s100"));
    EXPECT_TRUE(stats.hasStream("s200"));
    EXPECT_TRUE(stats.hasStream("s200b"));
    EXPECT_TRUE(stats.hasStream("s300"));
    // Two lines are expected by now, and the second must name s200.
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "clearStatsBefore--> stream id is s200");
    EXPECT_EQ(lines[1].level, "D");
    EXPECT_EQ(lines[1].tag, "StreamStats");
    // The level is static state of Logger, so it is switched off here rather than left on for
    // later tests.
    xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_OFF);
}

TEST_F(StreamStatsTest, ClearStatsKeepsTheUnfinishedTextToSpeechRecords) {
    stats.setTtsInfo("main", "X", false);
    stats.setTtsStreamId("req");
    stats.addStream("answer", 1);
    stats.setSid("answer", "X");
    // Has the same sid as "answer" but has ended, so it shows that a matching sid alone does not
    // save a record.
    stats.addStream("answerEnded", 2);
    stats.setSid("answerEnded", "X");
    stats.setStreamEnded("answerEnded", true);
    stats.addStream("req", 3);
    stats.setSid("req", "R");
    stats.addStream("other", 4);
    stats.setSid("other", "O");
    stats.clearStats();
    EXPECT_TRUE(stats.hasStream("answer"));
    EXPECT_FALSE(stats.hasStream("answerEnded"));
    EXPECT_TRUE(stats.hasStream("req"));
    EXPECT_FALSE(stats.hasStream("other"));
    // "other" was the latest stream and has just been dropped. The surviving "req" has no result
    // either, yet it does not take over as the stream being waited for.
    EXPECT_FALSE(stats.isLastStreamWaiting());

    // Once the answer is complete, only the unfinished request survives; an ended request goes too.
    stats.setTtsInfo("main", "X", true);
    stats.clearStats();
    EXPECT_FALSE(stats.hasStream("answer"));
    EXPECT_TRUE(stats.hasStream("req"));
    stats.setStreamEnded("req", true);
    stats.clearStats();
    EXPECT_EQ(stats.size(), 0u);
}

// The notify state is 0 with no result of that sub type, 1 when results are held but none was
// notified, and 2 once one was. ResultScheduler::notifyMixedResult decides on these numbers.
TEST_F(StreamStatsTest, WaitingAndNotifyState) {
    EXPECT_FALSE(stats.isLastStreamWaiting());
    stats.addStream("a", 1);
    EXPECT_TRUE(stats.isLastStreamWaiting());
    EXPECT_EQ(stats.getNotifyState("a", "iat"), 0);
    stats.addResult("a", "iat", result(false));
    EXPECT_FALSE(stats.isLastStreamWaiting());
    EXPECT_EQ(stats.getNotifyState("a", "iat"), 1);
    EXPECT_EQ(stats.getNotifyState("a", "nlp"), 0);
    stats.addResult("a", "iat", result(true));
    // A later result that was not notified must not pull the state back from 2 to 1.
    stats.addResult("a", "iat", result(false));
    EXPECT_EQ(stats.getNotifyState("a", "iat"), 2);
    EXPECT_EQ(stats.getNotifyState("zz", "iat"), 0);
    stats.removeStream("a");
    EXPECT_FALSE(stats.isLastStreamWaiting());
}

TEST_F(StreamStatsTest, HandedOutResultsStayValidWhileAnotherThreadDropsTheStream) {
    // A list handed out is the caller's: dropping the stream leaves its results whole and theirs alone.
    stats.addStream("a", 1);
    for (int i = 0; i < 20; ++i) {
        stats.addResult("a", "iat", result(false));
    }
    const StreamStats::ResultList held = stats.getResults("a", "iat");
    stats.removeStream("a");
    EXPECT_TRUE(stats.getResults("a", "iat").empty());
    ASSERT_EQ(held.size(), 20u);
    for (const auto& r : held) {
        EXPECT_EQ(r->getInfo(), "{}");
        // A count of 1 means the held list is the sole owner: the table let go of its reference
        // and kept no hidden copy.
        EXPECT_EQ(r->getStrongCount(), 1);
    }

    stats.addStream("a", 1);
    std::atomic<int> cycles{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            for (int i = 0; i < 20; ++i) {
                stats.addResult("a", "iat", result(false));
            }
            // Between removal and re-adding the stream is unknown, so the reader may get an empty
            // list. That is why the reader checks an upper bound and not an exact size.
            stats.removeStream("a");
            stats.addStream("a", 1);
            cycles.fetch_add(1);
        }
    });
    // Reads until the writer has dropped the stream many times under the reader's feet: every list is
    // one the writer made (at most its 20 results), every result in it intact.
    size_t longest = 0;
    size_t damaged = 0;
    // The loop ends on the writer's progress rather than on a number of reads, which makes the two
    // threads overlap for 3000 cycles however they are scheduled.
    while (cycles.load() < 3000) {
        const StreamStats::ResultList seen = stats.getResults("a", "iat");
        longest = std::max(longest, seen.size());
        for (const auto& r : seen) {
            damaged += r->getInfo() != "{}" || r->isNotified();
        }
    }
    // Must come before join, because the writer leaves its loop only when it sees this flag.
    stop = true;
    writer.join();
    EXPECT_LE(longest, 20u);
    EXPECT_EQ(damaged, 0u);
}

}  // namespace
