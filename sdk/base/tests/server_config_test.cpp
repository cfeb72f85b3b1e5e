/*
 * Checks the settings a session works with: time-outs, the URL table, channel ids by session and
 * the default login key. Most tests build their own ServerConfig, so their changes stay with them.
 * The login key test uses the process-wide ServerConfig and RztConfig instead; as an RztConfig
 * accepts one successful load, nothing may have loaded that instance before it.
 */
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rzt_config.h"
#include "server_config.h"

namespace {

TEST(ServerConfigTest, TimeOutsStartAtTheirDefaultsAndTheResultWaitFollowsTheResultTimeOut) {
    ServerConfig config;
    EXPECT_EQ(1500, config.getUpAckTimeout());
    EXPECT_EQ(5000, config.getResultTimeout());
    // The result wait is the result time-out plus 1000: 5000 gives 6000, and 7000 below gives
    // 8000.
    EXPECT_EQ(6000, config.getResultWaitTimeout());
    EXPECT_EQ(15000, config.getTtsResultTimeout());
    EXPECT_EQ(36000000, config.getChidExpireTimeout());
    EXPECT_EQ(30000, config.getUpFreeTimeout());
    EXPECT_EQ(3000, config.getNetConnectTimeout());
    EXPECT_EQ(10000, config.getPushPingInterval());

    config.setResultTimeout(7000);
    EXPECT_EQ(7000, config.getResultTimeout());
    EXPECT_EQ(8000, config.getResultWaitTimeout());
    // Setting another time-out leaves the result wait alone.
    config.setTtsResultTimeout(9000);
    EXPECT_EQ(8000, config.getResultWaitTimeout());
}

TEST(ServerConfigTest, TimeOutsMayBeReadWhileTheSessionWritesThem) {
    ServerConfig config;
    // Below every value the session writes: a read before its first write must not look like a step back.
    config.setUpAckTimeout(0);
    // Passes whichever thread gets ahead: if the reader finishes first it sees only 0, and if the
    // session does it sees only 2000.
    std::thread session([&config] {
        for (int64_t ms = 1; ms <= 2000; ++ms) {
            config.setResultTimeout(ms);
            config.setUpAckTimeout(ms);
        }
    });
    int64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
        const int64_t seen = config.getUpAckTimeout();
        EXPECT_GE(seen, last);  // never a torn or stale-then-older value
        last = seen;
        // The value moves with the writer and is not checked here; the call is made so that this
        // read overlaps the writes too.
        config.getResultWaitTimeout();
    }
    session.join();
    EXPECT_EQ(2000, config.getUpAckTimeout());
    // After the join the last write stands: 2000 + 1000.
    EXPECT_EQ(3000, config.getResultWaitTimeout());
}

TEST(ServerConfigTest, UrlTableKeepsItsEntryWhenAKeyOrUrlIsEmpty) {
    ServerConfig config;
    const std::string up = config.getUrl(ServerConfig::UP_URL_KEY);
    EXPECT_EQ(ServerConfig::DEFAULT_UP_URL, up);
    for (const char* key :
         {"xelu_chid_url", "xelu_opsync_url", "xelu_opsync_ins_url", "xelu_sync_status_url", "xelu_sync_account_url"}) {
        EXPECT_NE(std::string::npos, config.getUrl(key).find(ServerConfig::DEFAULT_HOST)) << key;
    }
    // The session-log URL is read from the configuration file, never from this table.
    EXPECT_EQ("", config.getUrl("xelu_sessinfo_url"));
    // An unknown key gives an empty text, not an error.
    EXPECT_EQ("", config.getUrl("never_stored"));

    // An empty URL or an empty key is refused and leaves the stored entry as it was.
    EXPECT_FALSE(config.setUrl("xelu_up_url", ""));
    EXPECT_FALSE(config.setUrl("", "ws://127.0.0.1:1/up"));
    EXPECT_EQ(up, config.getUrl("xelu_up_url"));

    EXPECT_TRUE(config.setUrl("xelu_up_url", "ws://127.0.0.1:8080/up"));
    EXPECT_EQ("ws://127.0.0.1:8080/up", config.getUrl("xelu_up_url"));
}

TEST(ServerConfigTest, ChannelIdsArePerSessionAndReplacedWhole) {
    ServerConfig config;
    EXPECT_EQ("", config.getChid(3));
    EXPECT_EQ(0, config.getChidTime(3));

    config.setChid(3, "first", 100);
    config.setChid(4, "other", 400);
    // Id and time are replaced together, so the time goes from 100 to 200 with the new id, and
    // session 4 is untouched.
    config.setChid(3, "second", 200);
    EXPECT_EQ("second", config.getChid(3));
    EXPECT_EQ(200, config.getChidTime(3));

    config.removeChid(3);
    EXPECT_EQ("", config.getChid(3));
    EXPECT_EQ(0, config.getChidTime(3));
    EXPECT_EQ("other", config.getChid(4));
    config.removeChid(3);  // nothing left to remove
}

TEST(ServerConfigTest, DefaultLoginKeyComesFromTheConfigurationWhenItHasOne) {
    ServerConfig& config = ServerConfig::getInstance();
    // Must be read before the load below, while the configuration has no key of its own.
    const std::string builtIn = config.getDefaultLoginKey();
    EXPECT_EQ(32u, builtIn.size());
    EXPECT_EQ(std::string::npos, builtIn.find_first_not_of("0123456789abcdef"));

    // The same instance answers differently after the load, so the key is looked up again and not
    // kept from the first call.
    ASSERT_TRUE(RztConfig::getInstance().loadFromText("[xelu]\ndefault_login_key=00112233445566778899aabbccddeeff\n"));
    EXPECT_EQ("00112233445566778899aabbccddeeff", config.getDefaultLoginKey());
}

}  // namespace
