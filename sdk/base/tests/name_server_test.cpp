#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "clocks.h"
#include "dns_cache.h"
#include "fake_resolver.h"
#include "handler_thread.h"
#include "logger.h"
#include "name_server.h"

namespace {

using android::StrongRef;

class Session : public android::RefBase {};

constexpr int32_t kSessionNo = 4711;

class NameServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        xelu::Logger::setNetLogLevel(0);
        timerThread = xelu::getSessionHandlerThread(kSessionNo, "XELUTimer", 0);
        ASSERT_TRUE(timerThread);
        server = new NameServer(StrongRef<android::RefBase>(new Session()), kSessionNo);
    }
    void TearDown() override {
        server->stop();
        xelu::quitSessionHandlerThreads(kSessionNo);
        timerThread->join();
    }

    // The refreshes waiting on the session's timer thread: their ids and delays from now in ms.
    std::vector<std::pair<int32_t, int64_t>> pending() {
        std::vector<std::pair<int32_t, int64_t>> result;
        const int64_t now = systemTimeNanos(1);
        for (const auto& queued : timerThread->getLooper()->queuedMessages()) {
            result.emplace_back(queued.what, (queued.uptime - now) / 1000000);
        }
        return result;
    }

    // Lines of the name server's log, as "<level> <text>".
    std::vector<std::string> logged() {
        std::vector<std::string> lines;
        for (const LoggedLine& line : sink.lines()) {
            EXPECT_EQ("NameServer", line.tag);
            lines.push_back(line.level + " " + line.text);
        }
        return lines;
    }

    size_t count(const std::string& line) {
        const std::vector<std::string> lines = logged();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    FakeResolver fake;
    CaptureSink sink;
    StrongRef<xelu::HandlerThread> timerThread;
    StrongRef<NameServer> server;
};

TEST_F(NameServerTest, RefreshIsScheduledOnceAndResolvingCancelsIt) {
    server->start();
    server->start();
    EXPECT_EQ(1u, count("D nameserver already started."));

    server->startTask(0);
    auto refreshes = pending();
    ASSERT_EQ(1u, refreshes.size());
    EXPECT_EQ(NameServer::UPDATE_TASK_ID, refreshes[0].first);
    EXPECT_LE(refreshes[0].second, 6000000);
    EXPECT_GT(refreshes[0].second, 6000000 - 60000);
    EXPECT_EQ(1u, count("D startTask, ttl=6000."));

    server->startTask(30);  // replaces the pending one
    refreshes = pending();
    ASSERT_EQ(1u, refreshes.size());
    EXPECT_LE(refreshes[0].second, 30000);
    EXPECT_GT(refreshes[0].second, 30000 - 10000);
    EXPECT_EQ(1u, count("D startTask, ttl=30."));
    server->startTask(-4);
    EXPECT_EQ(2u, count("D startTask, ttl=6000."));

    server->resolveHost("192.0.2.77", 300, false, false);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ("192.0.2.77", DnsCache::getCachedAddress("192.0.2.77").getIp());
    EXPECT_EQ(0, fake.calls());
}

TEST_F(NameServerTest, InvalidArgumentsCancelTheRefreshAndChangeNothing) {
    server->start();
    server->startTask(0);
    server->resolveHost("", 300, false, false);
    EXPECT_TRUE(pending().empty());
    server->startTask(0);
    server->resolveHost("bad.test", -1, false, true);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(1u, count("D resolveHost begin, ignoreCache=1."));
    EXPECT_TRUE(DnsCache::getCachedAddress("bad.test").isEmpty());
    EXPECT_EQ(0, fake.calls());
}

TEST_F(NameServerTest, UnresolvableHostLogsTheFallbackAndTheFailure) {
    server->start();
    server->resolveHost("nowhere.test", 300, false, false);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("D resolveHost begin, ignoreCache=0.", lines[0]);
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(R"(E dns resolve nowhere\.test failed, use default:\[\], spent \d+ms\.)")))
        << lines[1];
    EXPECT_EQ("E error=10214, dns resolve host failed.", lines[2]);
    EXPECT_TRUE(DnsCache::getCachedAddress("nowhere.test").isEmpty());
    // The lines are the same whether the lookup failed within the resolver's 300 ms or its thread had
    // not even asked by then; the question itself is asked in either case.
    fake.waitCalls(1);
    EXPECT_EQ((std::vector<std::string>{"nowhere.test"}), fake.hostsAsked());
}

TEST_F(NameServerTest, ConfiguredAddressReplacesTheCachedOne) {
    const std::string host = "configured.ns.test";
    HostAddressList configured;
    configured.setSource(0);
    configured.add("10.20.0.1", 0);
    configured.add("10.20.0.2", 0);
    DnsCache::setAddresses(0, host, configured);
    DnsCache::countFailure(0, host, "10.20.0.1");
    HostAddressList other;
    other.add("10.20.9.9", 0);
    DnsCache::setCachedAddress(host, other.entries()[0]);
    fake.answer(host, {"10.20.5.5"});

    server->resolveHost(host, 300, false, false);
    EXPECT_EQ("10.20.0.2", DnsCache::getCachedAddress(host).getIp());
    // With the failures reset, the first configured address is the best again.
    server->resolveHost(host, 300, true, false);
    EXPECT_EQ("10.20.0.1", DnsCache::getCachedAddress(host).getIp());
}

TEST_F(NameServerTest, ResolvedAddressIsCachedOnlyWhenTheHostHasNone) {
    const std::string host = "resolved.ns.test";
    fake.answer(host, {"10.21.0.1"});
    // The system resolver's answer is stored first, so that it is there whatever the 300 ms the name
    // server waits for a lookup thread: this test is about what it does with the answer.
    StrongRef<DNSResolver>(new DNSResolver())->resolve(host, 0);
    fake.waitStored(1);
    server->resolveHost(host, 300, false, false);
    EXPECT_EQ("10.21.0.1", DnsCache::getCachedAddress(host).getIp());
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(R"(D dns resolve resolved\.ns\.test as \[10\.21\.0\.1\], spent \d+ms\.)")))
        << lines[1];

    HostAddressList chosen;
    chosen.add("10.21.7.7", 0);
    DnsCache::setCachedAddress(host, chosen.entries()[0]);
    server->resolveHost(host, 300, false, false);
    EXPECT_EQ("10.21.7.7", DnsCache::getCachedAddress(host).getIp());
    EXPECT_EQ(1, fake.calls());  // the stored answer served the second call
}

TEST_F(NameServerTest, RefreshStoresNewResolverAddressesAndLeavesTheCachedOne) {
    const std::string host = "refresh.ns.test";
    HostAddressList fallback;
    fallback.add("10.22.0.1", 0);
    DnsCache::setAddresses(3, host, fallback);
    server->start();
    server->resolveHost(host, 300, false, false);  // the system resolver does not know it yet
    EXPECT_EQ("10.22.0.1", DnsCache::getCachedAddress(host).getIp());
    // A lookup thread that has not asked yet (the name server waits for it 300 ms only) would find the
    // answer below and store it in place of the refresh.
    fake.waitCalls(1);

    fake.answer(host, {"10.22.5.1", "10.22.5.2"});
    server->startTask(1);
    fake.waitStored(1);
    EXPECT_EQ("10.22.0.1", DnsCache::getCachedAddress(host).getIp());
    const HostAddressList resolved = DnsCache::getSourceAddresses(2, host);
    EXPECT_EQ("[10.22.5.1, 10.22.5.2]", resolved.toString());
    EXPECT_EQ(2, fake.calls());
    EXPECT_TRUE(pending().empty());  // a refresh is not repeated by itself
}

TEST(NameServerWithoutTimerTest, SessionWithoutTimerThreadNeverSchedules) {
    constexpr int32_t kNoTimerSession = 4712;
    xelu::Logger::setNetLogLevel(0);
    CaptureSink sink;
    StrongRef<NameServer> server(new NameServer(StrongRef<android::RefBase>(new Session()), kNoTimerSession));
    server->stop();  // never started: nothing to stop
    EXPECT_EQ(1, server->getStrongCount());
    server->start();
    EXPECT_EQ(2, server->getStrongCount());  // its refresh task holds it
    server->startTask(0);
    server->stop();
    EXPECT_EQ(1, server->getStrongCount());  // stop lets the task go although no timer ever ran it
    server->start();
    server->stop();
    EXPECT_EQ(1, server->getStrongCount());

    // The refresh was asked for, and neither a timer thread nor a second start came of it.
    EXPECT_FALSE(xelu::findSessionHandlerThread(kNoTimerSession, "XELUTimer"));
    std::vector<std::string> lines;
    for (const LoggedLine& line : sink.lines()) {
        lines.push_back(line.level + " " + line.text);
    }
    EXPECT_EQ((std::vector<std::string>{"D startTask, ttl=6000."}), lines);
}

}  // namespace
