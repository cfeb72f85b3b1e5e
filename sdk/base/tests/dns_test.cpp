/*
 * Tests the path of a host's addresses from lookup to choice: HostAddressList ranks addresses by
 * their failures, DnsCache keeps lists per host and source, and DNSResolver fills the cache from
 * lookups that FakeResolver answers. In these tests source 0 holds configured addresses, 2 the
 * resolver's and 3 the fallbacks. DnsCache is reached through static calls and outlives a single
 * test, so tests store their entries under separate host names. Tests of late answers order the
 * threads with FakeResolver's gate and counters instead of sleeping.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_cache.h"
#include "dns_resolver.h"
#include "fake_resolver.h"
#include "server_config.h"

namespace {

using android::StrongRef;
using Poco::Net::IPAddress;

// The source is set before the addresses are added, because an entry keeps the source its list had
// at that moment. Each add must succeed, repeated addresses included.
HostAddressList listOf(int source, const std::vector<std::string>& ips) {
    HostAddressList list;
    list.setSource(source);
    for (const std::string& ip : ips) {
        EXPECT_TRUE(list.add(ip, 0)) << ip;
    }
    return list;
}

std::vector<std::string> ipsOf(const HostAddressList& list) {
    std::vector<std::string> ips;
    for (const HostAddress& entry : list.entries()) {
        ips.push_back(entry.getIp());
    }
    return ips;
}

// Uses a new resolver for each call, so whatever one call leaves for the next has to come through
// DnsCache.
HostAddressList resolve(const std::string& host, int64_t limitMs) {
    StrongRef<DNSResolver> resolver(new DNSResolver());
    return resolver->resolve(host, limitMs);
}

TEST(HostAddressListTest, PicksTheLeastFailedOfAFamilyAndCountsTheFirstMatchOnly) {
    HostAddressList list = listOf(2, {"10.0.0.1", "10.0.0.1", "10.0.0.2", "2001:db8::1"});
    EXPECT_EQ("[10.0.0.1, 10.0.0.1, 10.0.0.2, 2001:db8::1]", list.toString());
    EXPECT_EQ(2, list.entries()[0].getSource());

    // The address is in the list twice, but both failures counted here land on the first entry,
    // giving counts of 2 and 0.
    list.countFailure("10.0.0.1");
    EXPECT_EQ(1, list.entries()[0].getFailures());
    EXPECT_EQ(0, list.entries()[1].getFailures());
    list.countFailure("10.0.0.1");
    list.countFailure("10.0.0.9");  // no such entry
    EXPECT_EQ(2, list.entries()[0].getFailures());
    EXPECT_EQ(0, list.entries()[1].getFailures());
    // The least failed IPv4 entry, the earliest of equals: the second 10.0.0.1, never counted.
    const HostAddress best = list.pickBest();
    EXPECT_EQ("10.0.0.1", best.getIp());
    EXPECT_EQ(0, best.getFailures());

    HostAddressList distinct = listOf(2, {"10.0.0.1", "10.0.0.2", "2001:db8::1"});
    distinct.countFailure("10.0.0.1");
    EXPECT_EQ("10.0.0.2", distinct.pickBest().getIp());
    EXPECT_FALSE(distinct.allFailed(IPAddress::IPv4));
    distinct.countFailure("10.0.0.2");
    EXPECT_TRUE(distinct.allFailed(IPAddress::IPv4));
    EXPECT_FALSE(distinct.allFailed(IPAddress::IPv6));
    // The IPv6 entry has no failure at all, yet an IPv4 entry with one is picked: while the list
    // has IPv4 entries, the choice is made among those.
    EXPECT_EQ("10.0.0.1", distinct.pickBest().getIp());  // all failed once: the earliest
    distinct.resetFailures();
    EXPECT_FALSE(distinct.allFailed(IPAddress::IPv4));

    // Without an IPv4 entry the choice falls to IPv6, by the same rule of fewest failures.
    HostAddressList v6 = listOf(3, {"2001:db8::1", "2001:db8::2"});
    v6.countFailure("2001:db8::1");
    EXPECT_EQ("2001:db8::2", v6.pickBest().getIp());

    // An empty list counts as all failed, and its best address is an empty one, so a caller has to
    // check isEmpty on the result. A list whose source was never set reports 3.
    const HostAddressList empty;
    EXPECT_TRUE(empty.pickBest().isEmpty());
    EXPECT_TRUE(empty.allFailed(IPAddress::IPv4));
    EXPECT_EQ("[]", empty.toString());
    EXPECT_EQ(3, empty.getSource());
}

TEST(HostAddressListTest, OnlyLiteralAddressesAreTakenAndCompareWithoutOrder) {
    HostAddressList list;
    EXPECT_FALSE(list.add("host.example", 0));
    EXPECT_FALSE(list.add("", 0));
    // One add takes one address; a comma-separated text is refused as a whole.
    EXPECT_FALSE(list.add("10.0.0.1, 10.0.0.2", 0));
    EXPECT_TRUE(list.isEmpty());

    const HostAddressList ab = listOf(3, {"10.0.0.1", "10.0.0.2"});
    // The two lists differ in source (3 and 2) and in order, and neither matters to the
    // comparison.
    EXPECT_TRUE(ab.sameAddresses(listOf(2, {"10.0.0.2", "10.0.0.1"})));
    EXPECT_FALSE(ab.sameAddresses(listOf(2, {"10.0.0.1"})));
    EXPECT_FALSE(ab.sameAddresses(listOf(2, {"10.0.0.1", "10.0.0.2", "10.0.0.3"})));
    // The same IPs as ab, but one has port 80 instead of 0: the port is part of an address here.
    HostAddressList otherPort;
    otherPort.add("10.0.0.1", 80);
    otherPort.add("10.0.0.2", 0);
    EXPECT_FALSE(ab.sameAddresses(otherPort));

    const struct {
        const char* text;
        int version;
    } cases[] = {{"192.0.2.1", 4}, {"::1", 6}, {"2001:db8::7", 6}, {"", -1}, {"localhost", -1}, {"1.2.3.4.5", -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.version, getIpVersion(c.text)) << c.text;
    }
}

TEST(DnsCacheTest, ConfiguredAddressesAlternateUntilAllHaveFailed) {
    const std::string host = "configured.test";
    HostAddressList configured = listOf(0, {"10.1.0.1", "10.1.0.2"});
    DnsCache::setAddresses(0, host, configured);
    // selectAddress starts from the cached address, so the test has to put one there first.
    DnsCache::setCachedAddress(host, configured.entries()[0]);

    EXPECT_FALSE(DnsCache::selectAddress(host));
    EXPECT_EQ("10.1.0.2", DnsCache::getCachedAddress(host).getIp());
    EXPECT_TRUE(DnsCache::selectAddress(host));
    EXPECT_EQ("10.1.0.1", DnsCache::getCachedAddress(host).getIp());
    EXPECT_EQ(0, DnsCache::getCachedAddress(host).getSource());
}

TEST(DnsCacheTest, ResolverAddressesThenFallbackAddressesAreWalkedInTurn) {
    FakeResolver fake;
    const std::string host = "walk.test";
    fake.answer(host, {"10.2.0.1", "10.2.0.2"});
    const HostAddressList resolved = resolve(host, 10000);
    // An assertion that ends the test, since entries()[0] is read below and an empty list has no
    // such element.
    ASSERT_EQ((std::vector<std::string>{"10.2.0.1", "10.2.0.2"}), ipsOf(resolved));
    HostAddressList fallback = listOf(3, {"10.3.0.1", "10.3.0.2"});
    DnsCache::setAddresses(3, host, fallback);
    DnsCache::setCachedAddress(host, resolved.entries()[0]);

    const struct {
        const char* cached;
        bool result;
    } steps[] = {{"10.2.0.2", false}, {"10.3.0.1", false}, {"10.3.0.2", false}, {"10.3.0.1", true}};
    for (const auto& step : steps) {
        EXPECT_EQ(step.result, DnsCache::selectAddress(host)) << step.cached;
        EXPECT_EQ(step.cached, DnsCache::getCachedAddress(host).getIp());
    }
    // selectAddress left an empty configured list behind, which now answers for the host.
    const HostAddressList usable = DnsCache::getAddresses(host);
    EXPECT_TRUE(usable.isEmpty());
    EXPECT_EQ(3, usable.getSource());
}

TEST(DnsCacheTest, ListsAreChosenByPrecedenceAndUsableIpv4) {
    const std::string host = "order.test";
    EXPECT_TRUE(DnsCache::getAddresses(host).isEmpty());
    HostAddressList fallback = listOf(3, {"10.5.0.3"});
    DnsCache::setAddresses(3, host, fallback);
    EXPECT_EQ((std::vector<std::string>{"10.5.0.3"}), ipsOf(DnsCache::getAddresses(host)));
    HostAddressList resolver = listOf(3, {"10.5.0.2"});
    DnsCache::setAddresses(2, host, resolver);
    // setAddresses also writes the source into the caller's list, which was made with 3.
    EXPECT_EQ(2, resolver.getSource());
    EXPECT_EQ((std::vector<std::string>{"10.5.0.2"}), ipsOf(DnsCache::getAddresses(host)));
    DnsCache::countFailure(2, host, "10.5.0.2");  // the resolver's only address failed: fall back
    EXPECT_EQ((std::vector<std::string>{"10.5.0.3"}), ipsOf(DnsCache::getAddresses(host)));
    HostAddressList configured = listOf(3, {"10.5.0.1"});
    DnsCache::setAddresses(0, host, configured);
    DnsCache::countFailure(0, host, "10.5.0.1");  // configured addresses win even when failed
    EXPECT_EQ((std::vector<std::string>{"10.5.0.1"}), ipsOf(DnsCache::getAddresses(host)));

    // Failure counts of sources 0-2 are reset; fallback counts stay.
    DnsCache::countFailure(3, host, "10.5.0.3");
    // Each of the three sources has one counted failure at this point, so the reset shows which of
    // them it reaches.
    DnsCache::resetFailures(host);
    EXPECT_EQ(0, DnsCache::getSourceAddresses(0, host).entries()[0].getFailures());
    EXPECT_EQ(0, DnsCache::getSourceAddresses(2, host).entries()[0].getFailures());
    EXPECT_EQ(1, DnsCache::getDefaultAddresses(host).entries()[0].getFailures());
}

TEST(DnsCacheTest, SourceOutsideTheFourChangesNeitherTheCacheNorTheList) {
    const std::string host = "five.test";
    HostAddressList list = listOf(0, {"10.6.0.1"});
    DnsCache::setAddresses(5, host, list);
    DnsCache::setAddresses(-1, host, list);
    // A valid source would have been written into the list; a refused one leaves its 0 in place.
    EXPECT_EQ(0, list.getSource());
    EXPECT_TRUE(DnsCache::getAddresses(host).isEmpty());
    for (int source = 0; source < 3; ++source) {
        EXPECT_TRUE(DnsCache::getSourceAddresses(source, host).isEmpty()) << source;
    }
    EXPECT_TRUE(DnsCache::getCachedAddress(host).isEmpty());
}

TEST(DnsCacheTest, ResolverAddressesAreForgottenOnlyOnceAllHaveFailed) {
    const std::string host = "forget.test";
    HostAddressList list = listOf(2, {"10.7.0.1", "10.7.0.2"});
    DnsCache::setAddresses(2, host, list);
    DnsCache::countFailure(2, host, "10.7.0.1");
    // One of two addresses has failed, so both stay. After the second failure the same call drops
    // the list.
    DnsCache::forgetFailedResolverAddresses(host);
    EXPECT_EQ(2u, DnsCache::getSourceAddresses(2, host).size());
    DnsCache::countFailure(2, host, "10.7.0.2");
    DnsCache::forgetFailedResolverAddresses(host);
    EXPECT_TRUE(DnsCache::getSourceAddresses(2, host).isEmpty());
    // The empty list returned for a missing entry still carries the source that was asked for.
    EXPECT_EQ(2, DnsCache::getSourceAddresses(2, host).getSource());

    DnsCache::setAddresses(2, host, list);
    // Unlike forgetFailedResolverAddresses, this needs no failures to be counted first.
    DnsCache::removeResolved(host);
    EXPECT_TRUE(DnsCache::getSourceAddresses(2, host).isEmpty());
}

TEST(DnsCacheTest, BuiltInFallbacksJoinBehindConfiguredOnes) {
    HostAddressList configured = listOf(3, {"10.8.0.1"});
    DnsCache::setAddresses(3, ServerConfig::DEFAULT_HOST, configured);
    // Just the configured address comes back, with nothing added to it.
    EXPECT_EQ((std::vector<std::string>{"10.8.0.1"}), ipsOf(DnsCache::getDefaultAddresses(ServerConfig::DEFAULT_HOST)));
    // Nothing was stored for this host by the test, so its single fallback is a built-in one.
    const HostAddressList builtIn = DnsCache::getDefaultAddresses("ops.xelu.example");
    EXPECT_EQ(1u, builtIn.size());
    EXPECT_EQ(3, builtIn.getSource());
    EXPECT_TRUE(DnsCache::getDefaultAddresses("unknown.test").isEmpty());
}

TEST(DNSResolverTest, LiteralAddressIsItsOwnAnswer) {
    FakeResolver fake;
    const HostAddressList list = resolve("192.0.2.55", 300);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ("192.0.2.55", list.entries()[0].getIp());
    EXPECT_EQ(0, list.entries()[0].getAddress().port());
    EXPECT_EQ(3, list.getSource());
    EXPECT_EQ(3, list.entries()[0].getSource());
    // The literal is answered without a lookup and isn't stored as a resolver answer either.
    EXPECT_EQ(0, fake.calls());
    EXPECT_TRUE(DnsCache::getSourceAddresses(2, "192.0.2.55").isEmpty());
}

TEST(DNSResolverTest, CallerStopsWaitingAndTheLateAnswerServesTheNextCall) {
    FakeResolver fake;
    fake.hold();
    fake.answer("slow.test", {"10.9.0.1", "10.9.0.2"});
    // Returns although the lookup is held until after it has returned.
    EXPECT_TRUE(resolve("slow.test", 20).isEmpty());
    // The caller may give up before the lookup's thread has even asked (a loaded machine).
    fake.waitCalls(1);
    fake.open(1);
    // Without this wait the second resolve could run before the answer is in the cache and start a
    // lookup of its own, making calls() 2.
    fake.waitStored(1);
    EXPECT_EQ((std::vector<std::string>{"10.9.0.1", "10.9.0.2"}), ipsOf(resolve("slow.test", 20)));
    EXPECT_EQ(1, fake.calls());
}

TEST(DNSResolverTest, SameAnswerKeepsFailureCountsAndAnotherStartsAfresh) {
    FakeResolver fake;
    const std::string host = "keep.test";
    fake.hold();
    // Three resolutions of the empty host each start a lookup; they answer one after the other.
    for (int i = 0; i < 3; ++i) {
        // All three lookups have to start while the cache is still empty, since a host with stored
        // addresses is answered from there. The limit of 0 keeps the caller from waiting on the
        // closed gate.
        EXPECT_TRUE(resolve(host, 0).isEmpty());
    }
    fake.waitCalls(3);

    // A held lookup reads the table only after its gate opens, so the answer set here goes to the
    // lookup released next. Waiting for it to be stored keeps the next change of the table from
    // reaching it.
    fake.answer(host, {"10.10.0.1", "10.10.0.2"});
    fake.open(1);
    fake.waitStored(1);
    DnsCache::countFailure(2, host, "10.10.0.1");

    // The same two addresses in reverse order count as the same answer: the stored list keeps its
    // old order and the failure of 10.10.0.1.
    fake.answer(host, {"10.10.0.2", "10.10.0.1"});
    fake.open(2);
    fake.waitStored(2);
    HostAddressList stored = DnsCache::getSourceAddresses(2, host);
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("10.10.0.1", stored.entries()[0].getIp());
    EXPECT_EQ(1, stored.entries()[0].getFailures());

    // A third address makes it a different answer, so the list is replaced and the count of 1 is
    // gone.
    fake.answer(host, {"10.10.0.1", "10.10.0.2", "10.10.0.3"});
    fake.open(3);
    fake.waitStored(3);
    stored = DnsCache::getSourceAddresses(2, host);
    ASSERT_EQ(3u, stored.size());
    for (const HostAddress& entry : stored.entries()) {
        EXPECT_EQ(0, entry.getFailures()) << entry.getIp();
        EXPECT_EQ(3, entry.getSource()) << entry.getIp();  // entries keep the source they were made with
    }
    EXPECT_EQ(2, stored.getSource());
}

TEST(DNSResolverTest, FailedLookupStoresNothing) {
    FakeResolver fake;
    EXPECT_TRUE(resolve("unknown.test", 10000).isEmpty());
    // One call in all: the failure isn't followed by another try within the limit.
    EXPECT_EQ(1, fake.calls());
    EXPECT_TRUE(DnsCache::getSourceAddresses(2, "unknown.test").isEmpty());
}

}  // namespace
