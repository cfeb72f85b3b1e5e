// The wakeup cycle against the real agent and the loopback cloud: wakeup events, the interaction timer
// and its postponement, oneshot sleeps on the VAD's end of speech (test clock), reset, and a wakeup with
// no network in a private network namespace. Each case is its own process; the two long timers run as
// separate tests so they overlap under ctest -j.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "agent_fixture.h"
#include "clocks.h"
#include "stream_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

Json::Value interactConfig(const std::string& mode, const std::string& timeout) {
    Json::Value extra(Json::objectValue);
    extra["speech"]["interact_mode"] = mode;
    extra["interact"]["interact_timeout"] = timeout;
    return extra;
}

// The wake-cycle events (state, wakeup, sleep, VAD, error) since from, as "type arg1 arg2 [info]".
std::vector<std::string> cycleEvents(AgentFixture& f, std::size_t from) {
    std::vector<std::string> out;
    for (const SeenEvent& e : f.listener.since(from)) {
        if (e.type == 3 || e.type == 4 || e.type == 5 || e.type == 6 || e.type == 2) {
            out.push_back(e.text() + (e.info.empty() ? "" : " " + e.info));
        }
    }
    return out;
}

void setTestClockMillis(int64_t ms) { setTestClockOffsetNanos(ms * 1000000); }

TEST(AgentWakeupTest, WakeupWithBeamThenSleepAtTheInteractTimeout) {
    AgentFixture f;
    f.create(interactConfig("continuous", "10000"));
    const std::size_t from = f.listener.size();
    const auto woke = Clock::now();
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 2);
    ASSERT_TRUE(f.listener.waitFor(3, 2, 2, 30000)) << "never slept";
    const auto slept = Clock::now();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(slept - woke).count(), 9900);
    const std::vector<std::string> expected = {
        "4 1 0 {\"power\":-1,\"beam\":2,\"angle\":-1,\"channel\":-1,\"CMScore\":-1}", "3 3 0", "5 0 0", "3 2 0"};
    std::vector<std::string> seen = cycleEvents(f, from);
    seen.erase(std::remove(seen.begin(), seen.end(), "2 20001 0 no network."), seen.end());
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(1, f.sink->count("interact timeout."));
}

TEST(AgentWakeupTest, ALastStreamWithoutResultPostponesTheSleepOnce) {
    AgentFixture f;
    f.create(interactConfig("continuous", "10000"));
    const std::size_t from = f.listener.size();
    const auto woke = Clock::now();
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    ASSERT_TRUE(f.listener.waitFor(3, 3));
    // The latest stream has no result yet: the first expiry is put off, the second is not.
    StreamStats::getInstance().addStream("audio-1", systemTimeMillis(4));
    ASSERT_TRUE(f.listener.waitFor(5, 0, 1, 45000)) << "never slept";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - woke).count(), 19900);
    ASSERT_TRUE(f.listener.waitFor(3, 2, 2));
    EXPECT_EQ(1, f.sink->count("interact timeout."));
    (void)from;
}

TEST(AgentWakeupTest, OneshotSleepsOnlyOnAnEndOfSpeechLaterThanOneSecond) {
    AgentFixture f;
    f.create(interactConfig("oneshot", "10000"));
    auto scheduler = f.impl()->getScheduler();
    // The wakeup is taken at +10 s on the test clock; each VAD event below is at the offset it names.
    setTestClockMillis(10000);
    const auto sent = Clock::now();
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    ASSERT_TRUE(f.listener.waitFor(3, 3));
    struct Row {
        int64_t atMs;
        int kind;
        int value;
        bool sleeps;
    };
    const Row rows[] = {
        {500, 2, 0, false}, {1500, 0, 0, false}, {1500, 1, 57, false},
        {1500, 2, 0, true}, {2500, 3, 0, true},  // no state test: ready sleeps again
    };
    for (const Row& row : rows) {
        // The real time since the wakeup is taken back out, so "500 ms" stays near 500 on a busy machine.
        setTestClockMillis(10000 + row.atMs -
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count());
        const std::size_t from = f.listener.size();
        scheduler->postMessage(xelu::XELUScheduler::MSG_VAD_EVENT, row.kind, row.value,
                               android::StrongRef<android::RefBase>(), 0);
        f.drain();
        std::vector<std::string> expected = {"6 " + std::to_string(row.kind) + " " + std::to_string(row.value)};
        if (row.sleeps) {
            expected.push_back("5 0 0");
            expected.push_back("3 2 0");
        }
        EXPECT_EQ(expected, cycleEvents(f, from)) << "VAD kind " << row.kind << " at " << row.atMs;
    }
    EXPECT_EQ(0, f.sink->count("interact timeout."));
    setTestClockMillis(0);
}

int queuedCount(AgentFixture& f, int32_t what) {
    int n = 0;
    for (const auto& q : f.impl()->getScheduler()->getLooper()->queuedMessages()) {
        n += q.what == what ? 1 : 0;
    }
    return n;
}

// Without a timer nothing can end the interaction: none is armed by the wakeup, by a restart, by an
// acknowledged result, and an end of speech 200 s later (test clock) does not end a continuous one.
TEST(AgentWakeupTest, InteractTimeoutMinusOneNeverArmsTheTimer) {
    AgentFixture f;
    f.create(interactConfig("continuous", "-1"));
    auto scheduler = f.impl()->getScheduler();
    const std::size_t from = f.listener.size();
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    f.drain();
    EXPECT_EQ(0, queuedCount(f, xelu::XELUScheduler::MSG_INTERACT_TIMEOUT)) << "after the wakeup";
    scheduler->postMessage(Message(xelu::XELUScheduler::MSG_RESTART_INTERACT_TIMER), true);
    f.drain();
    EXPECT_EQ(0, queuedCount(f, xelu::XELUScheduler::MSG_INTERACT_TIMEOUT)) << "after a restart";
    f.send(xelu::IXELUMessage::CMD_RESULT_VALIDATION_ACK);
    f.drain();
    EXPECT_EQ(0, queuedCount(f, xelu::XELUScheduler::MSG_INTERACT_TIMEOUT)) << "after an acknowledgement";
    setTestClockMillis(200000);
    scheduler->postMessage(xelu::XELUScheduler::MSG_VAD_EVENT, 2, 0, android::StrongRef<android::RefBase>(), 0);
    f.drain();
    setTestClockMillis(0);
    std::vector<std::string> seen = cycleEvents(f, from);
    seen.erase(std::remove(seen.begin(), seen.end(), "2 20001 0 no network."), seen.end());
    EXPECT_EQ((std::vector<std::string>{"4 1 0 {\"power\":-1,\"beam\":0,\"angle\":-1,\"channel\":-1,\"CMScore\":-1}",
                                        "3 3 0", "6 2 0"}),
              seen);
    EXPECT_EQ(0, f.sink->count("interact timeout."));
}

TEST(AgentWakeupTest, ResetWakeupSleepsWithOneOnlyWhenWorking) {
    AgentFixture f;
    f.create(interactConfig("continuous", "-1"));
    std::size_t from = f.listener.size();
    f.send(xelu::IXELUMessage::CMD_RESET_WAKEUP);
    f.drain();
    EXPECT_EQ(std::vector<std::string>{"3 2 0"}, cycleEvents(f, from));
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    f.drain();
    from = f.listener.size();
    f.send(xelu::IXELUMessage::CMD_RESET_WAKEUP);
    f.drain();
    EXPECT_EQ((std::vector<std::string>{"5 1 0", "3 2 0"}), cycleEvents(f, from));
    EXPECT_EQ(2, f.sink->count("wakeup status reseted, forced=1."));
    EXPECT_EQ(2u, f.listener.count(4, 1)) << "a wakeup while working wakes again";
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Moves this process into a network namespace of its own with only loopback up. Empty on success.
std::string enterLoopbackOnlyNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            return std::string("no private network namespace here: ") + std::strerror(errno);
        }
        if (!writeFile("/proc/self/setgroups", "deny") ||
            !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return "no identity mapping in the user namespace";
        }
    }
    if (std::system("ip link set lo up") != 0) {
        return "cannot bring loopback up in the private network namespace";
    }
    return "";
}

TEST(AgentWakeupTest, NoNetworkWithACloudEngineReportsAfterTheWakeup) {
    // Before any thread starts: a user namespace needs a single-threaded process.
    const std::string skipped = enterLoopbackOnlyNetwork();
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
    AgentFixture f;
    Json::Value extra = interactConfig("continuous", "-1");
    extra["speech"]["intent_engine_type"] = "cloud";
    f.create(extra);
    const std::size_t from = f.listener.size();
    f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
    ASSERT_TRUE(f.listener.waitFor(2, 20001)) << ::testing::PrintToString(f.eventsSince(from));
    f.drain();
    EXPECT_EQ((std::vector<std::string>{"4 1 0 {\"power\":-1,\"beam\":0,\"angle\":-1,\"channel\":-1,\"CMScore\":-1}",
                                        "3 3 0", "2 20001 0 no network."}),
              cycleEvents(f, from));
}

}  // namespace
