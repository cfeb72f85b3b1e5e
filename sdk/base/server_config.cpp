/*
 * Fills the URL table with built-in defaults on construction and lets the setters overwrite
 * entries in memory. URLs and channel ids have separate mutexes, so work on one does not block the
 * other. Lookups return copies, which stay valid after another thread replaces or removes the
 * entry.
 */
#include "server_config.h"

#include "rzt_config.h"

ServerConfig& ServerConfig::getInstance() {
    // The language makes this initialisation run once even with concurrent first callers, so no
    // explicit mutex is needed.
    static ServerConfig* const instance = new ServerConfig();
    return *instance;
}

ServerConfig::ServerConfig()
    : mUrls{{UP_URL_KEY, DEFAULT_UP_URL},
            {CHID_URL_KEY, DEFAULT_CHID_URL},
            {OPSYNC_URL_KEY, DEFAULT_OPSYNC_URL},
            {OPSYNC_INS_URL_KEY, DEFAULT_OPSYNC_INS_URL},
            {SYNC_STATUS_URL_KEY, DEFAULT_SYNC_STATUS_URL},
            {SYNC_ACCOUNT_URL_KEY, DEFAULT_SYNC_ACCOUNT_URL}} {}

std::string ServerConfig::getUrl(const std::string& key) {
    std::lock_guard<std::mutex> lock(mUrlLock);
    const auto found = mUrls.find(key);
    return found == mUrls.end() ? std::string() : found->second;
}

bool ServerConfig::setUrl(const std::string& key, const std::string& url) {
    if (key.empty() || url.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mUrlLock);
    // Replaces an entry or adds one, so keys beyond the six defaults are accepted.
    mUrls[key] = url;
    return true;
}

void ServerConfig::setChid(int sessionNo, const std::string& chid, int64_t timeMs) {
    std::lock_guard<std::mutex> lock(mChidLock);
    mChids[sessionNo] = ChidEntry{chid, timeMs};
}

std::string ServerConfig::getChid(int sessionNo) {
    std::lock_guard<std::mutex> lock(mChidLock);
    const auto found = mChids.find(sessionNo);
    return found == mChids.end() ? std::string() : found->second.chid;
}

int64_t ServerConfig::getChidTime(int sessionNo) {
    std::lock_guard<std::mutex> lock(mChidLock);
    const auto found = mChids.find(sessionNo);
    return found == mChids.end() ? 0 : found->second.timeMs;
}

void ServerConfig::removeChid(int sessionNo) {
    std::lock_guard<std::mutex> lock(mChidLock);
    mChids.erase(sessionNo);
}

void ServerConfig::setResultTimeout(int64_t ms) {
    mResultTimeout = ms;
    // Keeps the wait longer than the time-out itself: 8000 gives 9000.
    mResultWaitTimeout = ms + RESULT_WAIT_EXTRA_MS;
}

std::string ServerConfig::getDefaultLoginKey() {
    // Looked up on each call, so a configuration loaded later takes effect from the next call.
    return RztConfig::getInstance().getString(LOGIN_KEY_SECTION, LOGIN_KEY_KEY, BUILT_IN_LOGIN_KEY);
}
