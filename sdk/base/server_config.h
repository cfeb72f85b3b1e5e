// The process-wide table of the cloud service's URLs, the channel ids that push registration obtained
// per cloud session, and the network time-outs the sender, receiver and connections read. It only
// stores and hands out values: no thread, no file.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class ServerConfig {
public:
    // URL keys of the table (also keys of the configuration section "xelu").
    static constexpr const char* UP_URL_KEY = "xelu_up_url";
    static constexpr const char* CHID_URL_KEY = "xelu_chid_url";
    static constexpr const char* OPSYNC_URL_KEY = "xelu_opsync_url";
    static constexpr const char* OPSYNC_INS_URL_KEY = "xelu_opsync_ins_url";
    static constexpr const char* SYNC_STATUS_URL_KEY = "xelu_sync_status_url";
    static constexpr const char* SYNC_ACCOUNT_URL_KEY = "xelu_sync_account_url";
    // Read by the session-log sender from the configuration itself; not an entry of the table.
    static constexpr const char* SESSINFO_URL_KEY = "xelu_sessinfo_url";

    // Time-out keys of the configuration section "xelu".
    static constexpr const char* UP_ACK_TIMEOUT_KEY = "up_ack_timeout";
    static constexpr const char* RESULT_TIMEOUT_KEY = "result_timeout";
    static constexpr const char* TTS_RESULT_TIMEOUT_KEY = "tts_result_timeout";
    static constexpr const char* CHID_EXPIRE_TIMEOUT_KEY = "chid_expire_timeout";
    static constexpr const char* UP_FREE_TIMEOUT_KEY = "up_free_timeout";
    static constexpr const char* NET_CONNECT_TIMEOUT_KEY = "net_connect_timeout";
    static constexpr const char* PUSH_PING_INTERVAL_KEY = "push_ping_interval";

    // Deployment values: the cloud service's host, the session-log host and their default URLs.
    static constexpr const char* DEFAULT_HOST = "api.xelu.example";
    static constexpr const char* DEFAULT_LOG_HOST = "log.xelu.example";
    static constexpr const char* DEFAULT_UP_URL = "ws://api.xelu.example:80/xelu/v2.1/upload.do";
    static constexpr const char* DEFAULT_CHID_URL = "https://api.xelu.example:443/v1.1/server/register";
    static constexpr const char* DEFAULT_OPSYNC_URL = "https://api.xelu.example:443/oblath/opsync";
    static constexpr const char* DEFAULT_OPSYNC_INS_URL = "https://api.xelu.example/oblath/instant";
    static constexpr const char* DEFAULT_SYNC_STATUS_URL = "http://api.xelu.example:80/sync/v1/upload.do";
    static constexpr const char* DEFAULT_SYNC_ACCOUNT_URL = "http://api.xelu.example:80/sync/v1/syncthird.do";
    static constexpr const char* DEFAULT_SESSINFO_URL = "https://log.xelu.example:443/log";

    // The registration request's key when the configuration leaves it empty: the member
    // "default_login_key" of section "xelu" of rzt.cfg, else this value. It is a credential: never log it.
    static constexpr const char* LOGIN_KEY_SECTION = "xelu";
    static constexpr const char* LOGIN_KEY_KEY = "default_login_key";
    static constexpr const char* BUILT_IN_LOGIN_KEY = "6b1e9d04c7a35f82e0d4b6a9c13f7e58";

    static constexpr int64_t DEFAULT_UP_ACK_TIMEOUT_MS = 1500;
    static constexpr int64_t DEFAULT_RESULT_TIMEOUT_MS = 5000;
    static constexpr int64_t RESULT_WAIT_EXTRA_MS = 1000;
    static constexpr int64_t DEFAULT_TTS_RESULT_TIMEOUT_MS = 15000;
    static constexpr int64_t DEFAULT_CHID_EXPIRE_TIMEOUT_MS = 36000000;
    static constexpr int64_t DEFAULT_UP_FREE_TIMEOUT_MS = 30000;
    static constexpr int64_t DEFAULT_NET_CONNECT_TIMEOUT_MS = 3000;
    static constexpr int64_t DEFAULT_PUSH_PING_INTERVAL_MS = 10000;

    // The process's configuration, made on first use and never destroyed (network threads may still
    // read it while the process exits).
    static ServerConfig& getInstance();

    // A configuration of its own with the defaults (for tests; the SDK uses getInstance()).
    ServerConfig();
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;

    // Empty text for a key without entry.
    std::string getUrl(const std::string& key);
    // false, and nothing changes, when the key or the URL is empty.
    bool setUrl(const std::string& key, const std::string& url);

    void setChid(int sessionNo, const std::string& chid, int64_t timeMs);
    // Empty text / 0 for a session without entry.
    std::string getChid(int sessionNo);
    int64_t getChidTime(int sessionNo);
    void removeChid(int sessionNo);

    // Time-outs in milliseconds; any value is taken as it is.
    void setUpAckTimeout(int64_t ms) { mUpAckTimeout = ms; }
    int64_t getUpAckTimeout() const { return mUpAckTimeout; }
    // Also sets the result wait to ms + 1000.
    void setResultTimeout(int64_t ms);
    int64_t getResultTimeout() const { return mResultTimeout; }
    int64_t getResultWaitTimeout() const { return mResultWaitTimeout; }
    void setTtsResultTimeout(int64_t ms) { mTtsResultTimeout = ms; }
    int64_t getTtsResultTimeout() const { return mTtsResultTimeout; }
    void setChidExpireTimeout(int64_t ms) { mChidExpireTimeout = ms; }
    int64_t getChidExpireTimeout() const { return mChidExpireTimeout; }
    void setUpFreeTimeout(int64_t ms) { mUpFreeTimeout = ms; }
    int64_t getUpFreeTimeout() const { return mUpFreeTimeout; }
    void setNetConnectTimeout(int64_t ms) { mNetConnectTimeout = ms; }
    int64_t getNetConnectTimeout() const { return mNetConnectTimeout; }
    void setPushPingInterval(int64_t ms) { mPushPingInterval = ms; }
    int64_t getPushPingInterval() const { return mPushPingInterval; }

    std::string getDefaultLoginKey();

private:
    struct ChidEntry {
        std::string chid;
        int64_t timeMs;
    };

    std::mutex mUrlLock;
    std::map<std::string, std::string> mUrls;  // guarded by mUrlLock
    std::mutex mChidLock;                      // never held together with mUrlLock
    std::map<int, ChidEntry> mChids;           // guarded by mChidLock

    // Written by the session's thread at session start, read by the network threads whenever they arm
    // a timer: atomics, so a read never sees half a value.
    std::atomic<int64_t> mUpAckTimeout{DEFAULT_UP_ACK_TIMEOUT_MS};
    std::atomic<int64_t> mResultTimeout{DEFAULT_RESULT_TIMEOUT_MS};
    std::atomic<int64_t> mResultWaitTimeout{DEFAULT_RESULT_TIMEOUT_MS + RESULT_WAIT_EXTRA_MS};
    std::atomic<int64_t> mTtsResultTimeout{DEFAULT_TTS_RESULT_TIMEOUT_MS};
    std::atomic<int64_t> mChidExpireTimeout{DEFAULT_CHID_EXPIRE_TIMEOUT_MS};
    std::atomic<int64_t> mUpFreeTimeout{DEFAULT_UP_FREE_TIMEOUT_MS};
    std::atomic<int64_t> mNetConnectTimeout{DEFAULT_NET_CONNECT_TIMEOUT_MS};
    std::atomic<int64_t> mPushPingInterval{DEFAULT_PUSH_PING_INTERVAL_MS};
};
