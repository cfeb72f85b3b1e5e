// The process's error list: one record per distinct failure with the latest time, the last 100
// remembered, removal by tag, selection by type, and records as JSON.
#include <gtest/gtest.h>

#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clocks.h"
#include "xelu_error.h"

namespace {

using android::StrongRef;

// Each call makes a separate object held only by the returned reference, so tests can compare
// pointers to see which object the list kept.
StrongRef<XELUError> makeError(const std::string& tag, int32_t type, int32_t code, const std::string& text,
                               const std::string& extra = "") {
    return StrongRef<XELUError>(new XELUError(tag, type, code, text, extra));
}

class ErrorListTest : public ::testing::Test {
protected:
    // The list is one object for the whole process. Records left by an earlier test would shift
    // every count and position below, so it is emptied before and after each test.
    void SetUp() override { ErrorList::getInstance().clear(); }
    void TearDown() override { ErrorList::getInstance().clear(); }
    ErrorList& list = ErrorList::getInstance();
};

TEST_F(ErrorListTest, TheSameFailureKeepsOneRecordWithTheLatestTime) {
    const std::string tag = "up.cpp, line:10, func:send";
    auto first = makeError(tag, 4, 10204, "send failed", "UpSendError");
    first->setTime(1000);
    list.add(first);
    list.add(makeError("other", 2, 11800, "refused"));
    // Differs only in type and extra: still the same failure.
    auto again = makeError(tag, 2, 10204, "send failed");
    again->setTime(5000);
    list.add(again);
    // The argument is a bit mask: 6 is 2 | 4, so records of both types come back.
    auto all = list.getByType(6);
    ASSERT_EQ(all.size(), 2u);
    // Comparing pointers shows that the stored object was updated in place. If the repeat had
    // replaced it, the type would be 2 and the extra text empty.
    EXPECT_EQ(all[0].get(), first.get());  // keeps its place, oldest first
    EXPECT_EQ(all[0]->getTime(), 5000);
    EXPECT_EQ(all[0]->getType(), 4);
    EXPECT_EQ(all[0]->getExtra(), "UpSendError");

    // A different code or text is a different failure.
    list.add(makeError(tag, 4, 10205, "send failed"));
    // Only the trailing space differs, so the text is compared exactly. With the changed code
    // above, the two records become four.
    list.add(makeError(tag, 4, 10204, "send failed "));
    EXPECT_EQ(list.size(), 4u);
    // A null reference is ignored and takes no place in the list.
    list.add(StrongRef<XELUError>());
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(ErrorListTest, KeepsTheLast100DistinctFailures) {
    // 101 distinct texts, numbered 0 to 100, are one more than the list holds. The oldest,
    // "failure 0", drops out and 1 to 100 remain.
    for (int i = 0; i < 101; ++i) {
        list.add(makeError("tag", 4, 10200, "failure " + std::to_string(i)));
    }
    auto all = list.getByType(4);
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(all.front()->getDescription(), "failure 1");
    EXPECT_EQ(all.back()->getDescription(), "failure 100");
    // Repeating a remembered failure does not push anything out.
    list.add(makeError("tag", 4, 10200, "failure 1"));
    // The list is full here. Had the repeat been counted as a new record, "failure 1" would have
    // been pushed out as the oldest and "failure 2" would stand in front.
    EXPECT_EQ(list.getByType(4).front()->getDescription(), "failure 1");
}

TEST_F(ErrorListTest, RemovesByExactTagAndSelectsByTypeBits) {
    list.add(makeError("push", 2, 11800, "refused"));
    list.add(makeError("up", 4, 10114, "time-out"));
    list.add(makeError("up", 4, 10212, "closed"));
    list.add(makeError("up2", 4, 10200, "network"));
    struct Case {
        int32_t mask;
        size_t count;
    };
    // A record is chosen when its type shares a bit with the mask. Mask 6 takes the one record of
    // type 2 and the three of type 4, while 0 and 1 share no bit with either type.
    for (Case c : {Case{2, 1}, Case{4, 3}, Case{6, 4}, Case{0, 0}, Case{1, 0}}) {
        EXPECT_EQ(list.getByType(c.mask).size(), c.count) << "mask " << c.mask;
    }
    EXPECT_EQ(list.getByType(2).front()->getCode(), 11800);

    list.removeByTag("nobody");
    EXPECT_EQ(list.size(), 4u);
    // This drops both "up" records and leaves "up2", so a tag that merely starts with the given
    // text is not matched. The survivors keep their order.
    list.removeByTag("up");
    auto left = list.getByType(6);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]->getTag(), "push");
    EXPECT_EQ(left[1]->getTag(), "up2");
}

TEST_F(ErrorListTest, RecordsAsJsonAndTheirWallClockTime) {
    // Two clock readings bracket the construction, which shows that a new record is stamped with
    // the current time without a call to setTime.
    const int64_t before = systemTimeMillis(0);
    auto error = makeError("up", 4, 10114, "connect time-out");
    const int64_t after = systemTimeMillis(0);
    EXPECT_GE(error->getTime(), before);
    EXPECT_LE(error->getTime(), after);
    // The value needs more than 32 bits, so a time narrowed on its way into the JSON would fail
    // the check below.
    error->setTime(1702000000123LL);
    Json::Value json;
    error->toJson(json);
    // Three members mean that the tag, type and extra text stay out of the JSON.
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json["error"].asInt(), 10114);
    EXPECT_EQ(json["des"].asString(), "connect time-out");
    EXPECT_EQ(json["time"].asInt64(), 1702000000123LL);
    EXPECT_FALSE(error->equals(StrongRef<XELUError>()));
}

TEST_F(ErrorListTest, HandedOutRecordsStayReadableWhileConnectionsReportAndRecover) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 3; ++t) {
        // The index is captured by value because the loop changes it and then ends. The references
        // stay valid because the threads are joined before the test returns.
        reporters.emplace_back([&, t] {
            const std::string tag = "conn" + std::to_string(t);
            while (!stop.load()) {
                list.add(makeError(tag, 4, 10200, "network"));
                list.add(makeError(tag, 4, 10200, "network"));  // refreshes the listed record's time
                // The reading loop may still hold this record. Its own reference must keep the
                // object alive after the list lets go of it.
                list.removeByTag(tag);
            }
        });
    }
    int64_t newest = 0;
    for (int i = 0; i < 20000; ++i) {
        for (const auto& e : list.getByType(6)) {
            newest = std::max(newest, e->getTime());
            EXPECT_EQ(e->getCode(), 10200);
        }
    }
    // The reporters loop until they see this flag, so it must be set before the joins or they
    // would wait forever.
    stop = true;
    for (auto& t : reporters) {
        t.join();
    }
    // No record can be stamped later than now, so a time garbled by a concurrent update could show
    // up here as one in the future.
    EXPECT_LE(newest, systemTimeMillis(0));
}

}  // namespace
