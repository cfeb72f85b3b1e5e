/*
 * Runs one cloud session: begin works out the service host and sets up the name server, message
 * thread, sender, receiver and syncher, and end takes them down again. Blocks go out through write
 * to the sender, while connection states, results and errors come back as messages that
 * SessionHandler passes to handleMessage on the session's own thread. There they drive the login
 * state, the resets and the calls to the listener. begin has to come before write, and a second
 * begin needs an end in between.
 */
#include "xelu_session.h"

#include <Poco/URI.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "clocks.h"
#include "data_receiver.h"
#include "data_sender.h"
#include "data_syncher.h"
#include "dns_cache.h"
#include "json_util.h"
#include "logger.h"
#include "name_server.h"
#include "params_manager.h"
#include "recv_packet.h"
#include "rzt_config.h"
#include "server_config.h"
#include "sess_info_logger.h"
#include "stream_stats.h"
#include "string_util.h"
#include "xelu_buffer.h"

#define SESSION_LOG(level, ...) \
    xelu::Logger::printLog(true, xelu::Logger::level, XELUSession::TAG, __LINE__, __VA_ARGS__)

namespace {

// Allocated once and left undeleted, so the mutex still exists if a number is drawn while static
// objects are torn down at exit.
std::mutex& sessionNumberLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
int32_t gNextSessionNumber = 1;  // sessionNumberLock

constexpr const char* kUrlKeys[] = {"xelu_chid_url",        "xelu_opsync_ins_url", "xelu_opsync_url",
                                    "xelu_push_url",        "xelu_pushnode_url",   "xelu_sync_account_url",
                                    "xelu_sync_status_url", "xelu_up_url"};

}  // namespace

int32_t nextSessionNumber() {
    std::lock_guard<std::mutex> lock(sessionNumberLock());
    const int32_t value = gNextSessionNumber;
    // The sum is widened to 64 bits because 0x7fffffff + 1 would overflow an int32_t. After
    // 0x7ffffffe comes 0, and a counter set to 0x7fffffff goes on with 1.
    gNextSessionNumber = static_cast<int32_t>((static_cast<int64_t>(value) + 1) % 0x7fffffff);
    return value;
}

void setNextSessionNumberForTest(int32_t value) {
    std::lock_guard<std::mutex> lock(sessionNumberLock());
    gNextSessionNumber = value;
}

// Passes queued messages to the session on the looper's thread. It holds a strong reference to the
// session, which in turn holds the handler, so neither can be freed until end clears
// sessionHandler and breaks the circle.
class XELUSession::SessionHandler : public xelu::Handler {
public:
    SessionHandler(const android::StrongRef<android::Looper>& looper, XELUSession* session)
        : xelu::Handler(looper), mSession(session) {}

    void handleMessage(const Message& message) override {
        if (mSession && message.what <= SESSION_MSG_AFTER_REGISTERED) {
            mSession->handleMessage(*this, message);
        }
    }

    bool heartInfoSent = false;  // this handler's thread only

private:
    const android::StrongRef<XELUSession> mSession;
};

XELUSession::XELUSession() : sessionNo(nextSessionNumber()) {}

XELUSession::~XELUSession() = default;

bool XELUSession::checkRapidRebegin(int64_t t) {
    const std::string old = LocalCache::get(REBEGIN_CACHE_KEY, "");
    LocalCache::put(REBEGIN_CACHE_KEY, StringUtil::formatNumber(static_cast<unsigned long>(t), "%lld"));
    if (old.empty()) {
        return false;
    }
    // With 100000 stored, t = 103000 gives 3000 and counts as rapid, while 105000 gives 5000 and
    // does not. The boot-time clock starts over with a reboot, so the stored time can lie ahead of
    // t; the lower bound turns that negative difference into false.
    const int64_t diff = t - std::strtoll(old.c_str(), nullptr, 10);
    return diff >= 1 && diff < RAPID_REBEGIN_MS;
}

// Builds the session in three locked steps, as sessionLock and handlerLock must not overlap: host
// and name server, then the message thread, then sender, receiver and syncher. A call on a session
// that has already begun gets ERROR_INVALID_OPERATION and leaves its components as they are.
int32_t XELUSession::begin(const xelu::JsonParams& beginParams, const android::StrongRef<SessionListener>& listener) {
    SESSION_LOG(LEVEL_INFO, "session begin, sessionNo=%d.", sessionNo);
    const int64_t startTime = systemTimeMillis(4);
    LocalCache::init(ParamsManager::getAppId());
    rapidRebegin = checkRapidRebegin(startTime);
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        if (begun) {
            SESSION_LOG(LEVEL_WARN, "already began, invalid operation.");
            return ERROR_INVALID_OPERATION;
        }
        createTimerThread();
        params = beginParams.getJson();
        sessionListener = listener;
        // Must run before the host is worked out below, because it puts the URLs from the config
        // file and the parameters into ServerConfig, where getUrl reads them.
        applyServerConfig();
        loadHostSections();
        host.clear();
        try {
            host = Poco::URI(ServerConfig::getInstance().getUrl(ServerConfig::UP_URL_KEY)).getHost();
        } catch (const Poco::Exception&) {
            host.clear();
        }
        // Covers a URL that did not parse, which left the host empty, and one for which
        // getIpVersion answers with something other than -1. Both fall back to the default host.
        if (host.empty() || getIpVersion(host) != -1) {
            host = ServerConfig::DEFAULT_HOST;
        }
        if (nameServer) {
            nameServer->stop();
        }
        nameServer = new NameServer(android::StrongRef<android::RefBase>(this), sessionNo);
        nameServer->start();
        nameServer->resolveHost(host, RESOLVE_LIMIT_MS, false, false);
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        // The handler has to stand before the sender and the receiver start: sendMessage drops a
        // message when there is no handler, so an early connection status would be lost.
        if (!handlerThread) {
            handlerThread = new xelu::HandlerThread("XELUSession");
            handlerThread->start(0);
        }
        if (!sessionHandler) {
            android::StrongRef<android::Looper> looper = handlerThread->getLooper();
            if (looper) {
                sessionHandler = new SessionHandler(looper, this);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        if (!dataSender) {
            dataSender = new DataSender(android::StrongRef<TransportSession>(this));
            dataSender->start();
        }
        if (!dataReceiver) {
            dataReceiver = new DataReceiver(android::StrongRef<TransportSession>(this));
            dataReceiver->start();
        }
        if (!dataSyncher) {
            dataSyncher = new DataSyncher(android::StrongRef<TransportSession>(this));
        }
        // Set after the components exist, so a write that passes the begun check finds a sender.
        begun = true;
        writing = false;
    }
    SESSION_LOG(LEVEL_INFO, "session has begun, spent %lldms.",
                static_cast<long long>(systemTimeMillis(4) - startTime));
    return 0;
}

// Logs out and drops the message handler first, then stops the components and lets go of the
// listener. On a session that has not begun, the first steps find nothing to take down and the
// call returns ERROR_INVALID_OPERATION.
int32_t XELUSession::end() {
    SESSION_LOG(LEVEL_INFO, "session end.");
    const int64_t startTime = systemTimeMillis(4);
    setLoginStatus(1);
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (sessionHandler) {
            // Queued messages go, but one already being handled may run on beside the rest of end.
            // Code called from handleMessage therefore has to test the listener and the components
            // for null.
            sessionHandler->removeAllMessages();
            sessionHandler.clear();
        }
        if (handlerThread) {
            handlerThread->requestExit();
            handlerThread.clear();
        }
    }
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        if (!begun) {
            SESSION_LOG(LEVEL_WARN, "had already ended, invalid operation.");
            return ERROR_INVALID_OPERATION;
        }
        if (dataSender) {
            dataSender->stop();
            dataSender.clear();
        }
        if (dataReceiver) {
            dataReceiver->stop();
            dataReceiver.clear();
        }
        dataSyncher.clear();
        if (nameServer) {
            nameServer->stop();
            nameServer.clear();
        }
        sessionListener.clear();
        begun = false;
        writing = false;
        StreamStats::getInstance().clearStats();
    }
    ServerConfig::getInstance().removeChid(sessionNo);
    SESSION_LOG(LEVEL_INFO, "session has ended, sessionNo=%d, spent %lldms.", sessionNo,
                static_cast<long long>(systemTimeMillis(4) - startTime));
    // Lets the components' last posts to the timer thread land before it goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    xelu::quitSessionHandlerThreads(sessionNo);
    return 0;
}

// sessionLock is held throughout, so end cannot take the sender away in the middle. The begun
// check comes first: a null block on a session that has not begun gives ERROR_INVALID_OPERATION,
// not ERROR_NULL_BLOCK.
int32_t XELUSession::write(const android::StrongRef<DataBlock>& block) {
    std::lock_guard<std::mutex> lock(sessionLock);
    if (!begun) {
        SESSION_LOG(LEVEL_ERROR, "session has not begun, invalid operation.");
        return ERROR_INVALID_OPERATION;
    }
    if (!block) {
        SESSION_LOG(LEVEL_ERROR, "block is NULL.");
        return ERROR_NULL_BLOCK;
    }
    if (dataSender) {
        dataSender->write(block, false);
    }
    if (block->dataStatus == DataBlock::STATUS_BEGIN) {
        writing = true;
    } else if (block->dataStatus == DataBlock::STATUS_END) {
        writing = false;
    }
    return 0;
}

// Sends sync data by one of two ways. With sync_dtype 0 it is wrapped as a status message and
// written to the sender like other blocks; a different or absent type goes to the syncher, which
// needs a user id.
int32_t XELUSession::syncData(const android::StrongRef<DataBlock>& block) {
    const int32_t dtype = block ? block->params.getInt("sync_dtype", -1) : -1;
    if (block && dtype == 0) {
        block->params.remove("sync_params");
        ParamsManager::fillSyncParams(block->params);
        // Read out before its parameter is removed, since the data travels in the block's body.
        // For sync_data "on" the body is an object with sync_dtype "status" and content "on";
        // content stays a string even when the data is itself JSON.
        const std::string data = block->params.getString("sync_data", "");
        block->params.remove("sync_data");
        Json::Value wrapper(Json::objectValue);
        wrapper["sync_dtype"] = "status";
        wrapper["content"] = data;
        const std::string text = JsonUtil::toString(wrapper);
        xelu::Buffer* buffer = xelu::Buffer::alloc(text.size());
        if (buffer != nullptr) {
            std::memcpy(buffer->data(), text.data(), text.size());
        }
        block->setData(buffer);
        block->params.putInt("vcmsg_type", 4, false);
        // write takes sessionLock itself and std::mutex is not recursive, so this branch has to
        // finish before the lock below is taken.
        write(block);
        return 0;
    }
    std::lock_guard<std::mutex> lock(sessionLock);
    if (ParamsManager::getUid().empty()) {
        SESSION_LOG(LEVEL_ERROR, "sync data error=%d, uid is empty.", ERROR_INVALID_OPERATION);
        return ERROR_INVALID_OPERATION;
    }
    if (!dataSyncher) {
        SESSION_LOG(LEVEL_ERROR, "sync data error=%d, syncher is NULL.", ERROR_INVALID_OPERATION);
        return ERROR_INVALID_OPERATION;
    }
    dataSyncher->sync(block);
    return 0;
}

void XELUSession::clearData() {
    StreamStats::getInstance().clearStats();
    std::lock_guard<std::mutex> lock(sessionLock);
    if (dataSender) {
        SESSION_LOG(LEVEL_DEBUG, "clear session data.");
        dataSender->clearQueues();
    }
}

bool XELUSession::hasBegun() {
    std::lock_guard<std::mutex> lock(sessionLock);
    return begun;
}

bool XELUSession::isWriting() {
    std::lock_guard<std::mutex> lock(sessionLock);
    return writing;
}

// handlerLock keeps end from clearing the handler during the call. Before begin and after end
// there is no handler, and the message is dropped without telling the caller.
void XELUSession::sendMessage(const Message& message, bool atFront) {
    std::lock_guard<std::mutex> lock(handlerLock);
    if (sessionHandler) {
        sessionHandler->sendMessage(message, atFront);
    }
}

void XELUSession::sendMessageDelayed(const Message& message, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(handlerLock);
    if (sessionHandler) {
        sessionHandler->sendMessageDelayed(message, delayMs);
    }
}

bool XELUSession::isLogined() {
    std::lock_guard<std::mutex> lock(loginLock);
    return loginStatus == 0;
}

android::StrongRef<DataSender> XELUSession::getDataSender() {
    std::lock_guard<std::mutex> lock(sessionLock);
    return dataSender;
}

android::StrongRef<DataReceiver> XELUSession::getDataReceiver() {
    std::lock_guard<std::mutex> lock(sessionLock);
    return dataReceiver;
}

std::string XELUSession::getHost() {
    std::lock_guard<std::mutex> lock(sessionLock);
    return host;
}

void XELUSession::setLoginStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(loginLock);
    // 0 means logged in and other values logged out. Logging out also zeroes loginTime, from which
    // isLoginWithin measures.
    loginStatus = status;
    loginTime = status != 0 ? 0 : systemTimeMillis(4);
}

bool XELUSession::isLoginWithin(int64_t ms) {
    std::lock_guard<std::mutex> lock(loginLock);
    // A login at 50000 with ms = 2000 still counts at 52000 and no longer at 52001. While logged
    // out loginTime is 0, so the whole clock reading is compared, and the answer is false once
    // that reading has passed ms.
    return systemTimeMillis(4) - loginTime <= ms;
}

// Tells the listener of a lost connection, once for each announced one: connectAnnounced says
// whether it knows of a connection to lose. The listener is copied out and called with sessionLock
// released.
void XELUSession::onServerDisconnected() {
    android::StrongRef<SessionListener> listener;
    {
        std::lock_guard<std::mutex> lock(sessionLock);
        listener = sessionListener;
    }
    if (listener && connectAnnounced) {
        SESSION_LOG(LEVEL_INFO, "server disconnected.");
        listener->onConnectionChanged(0);
    }
    // After a push loss the caller has already set pushConnected to false, so this clears the
    // flag. After an up link error the push may still be connected, and that caller clears the
    // flag itself.
    connectAnnounced = pushConnected;
}

void XELUSession::notifyError(int32_t code, const xelu::JsonParams& errorParams) {
    std::lock_guard<std::mutex> lock(sessionLock);
    if (sessionListener) {
        sessionListener->onError(code, errorParams);
    }
}

void XELUSession::resumeSending() {
    android::StrongRef<DataSender> sender = getDataSender();
    if (sender) {
        sender->clearAckError();
        sender->triggerSend();
    }
}

void XELUSession::startChidExpireTimer() {
    std::lock_guard<std::mutex> lock(sessionLock);
    if (dataReceiver) {
        dataReceiver->startChidExpireTimer();
    }
}

void XELUSession::createTimerThread() { xelu::getSessionHandlerThread(sessionNo, "XELUTimer", 0); }

// Fills the ServerConfig singleton. For a URL the config file wins over the begin parameters, and
// with neither the value already in ServerConfig stands. Among the timeouts, result_timeout alone
// can also come from the parameters; the others take the file's value or the default. It may write
// into params, so begin calls it with sessionLock held.
void XELUSession::applyServerConfig() {
    RztConfig& config = RztConfig::getInstance();
    ServerConfig& server = ServerConfig::getInstance();
    for (const char* key : kUrlKeys) {
        const std::string fromFile = config.getString("xelu", key, "");
        if (!fromFile.empty()) {
            params[key] = fromFile;
        }
        // isMember is asked before params[key] is read, because the non-const operator[] of
        // jsoncpp adds a null member for a missing key.
        if (params.isObject() && params.isMember(key) && params[key].isString() && !params[key].asString().empty()) {
            server.setUrl(key, params[key].asString());
        }
    }
    const xelu::JsonParams given(params);
    server.setResultTimeout(config.getLong("xelu", "result_timeout",
                                           given.getLong("result_timeout", ServerConfig::DEFAULT_RESULT_TIMEOUT_MS)));
    server.setTtsResultTimeout(
        config.getLong("xelu", "tts_result_timeout", ServerConfig::DEFAULT_TTS_RESULT_TIMEOUT_MS));
    server.setNetConnectTimeout(
        config.getLong("xelu", "net_connect_timeout", ServerConfig::DEFAULT_NET_CONNECT_TIMEOUT_MS));
    server.setUpAckTimeout(config.getLong("xelu", "up_ack_timeout", ServerConfig::DEFAULT_UP_ACK_TIMEOUT_MS));
    server.setPushPingInterval(
        config.getLong("xelu", "push_ping_interval", ServerConfig::DEFAULT_PUSH_PING_INTERVAL_MS));
    server.setChidExpireTimeout(
        config.getLong("xelu", "chid_expire_timeout", ServerConfig::DEFAULT_CHID_EXPIRE_TIMEOUT_MS));
    server.setUpFreeTimeout(config.getLong("xelu", "up_free_timeout", ServerConfig::DEFAULT_UP_FREE_TIMEOUT_MS));
}

void XELUSession::loadHostSections() {
    loadHostSection("host", DnsCache::SOURCE_CONFIGURED);
    loadHostSection("def_host", DnsCache::SOURCE_FALLBACK);
}

// Files the addresses of each host in a config section. An entry value of "a1, a2,a3" is cut at
// each comma, together with the blanks after it, into a1, a2 and a3; the list goes into DnsCache
// under the entry's key and the given source.
void XELUSession::loadHostSection(const std::string& section, int source) {
    const IniSection entries = RztConfig::getInstance().getSection(section);
    for (const auto& entry : entries.getEntries()) {
        std::vector<std::string> pieces;
        StringUtil::splitRegexp(entry.second.getValue(), ",(\\s)*", pieces);
        HostAddressList list;
        list.setSource(source);
        for (const std::string& piece : pieces) {
            list.add(piece, 0);
        }
        DnsCache::setAddresses(source, entry.first, list);
    }
}

void XELUSession::reset() {
    std::lock_guard<std::mutex> lock(sessionLock);
    // The address is chosen before the push reconnects at the end. If all have failed, the host is
    // resolved anew; otherwise the name server's task is started with the cached address's ttl.
    const bool allFailed = DnsCache::selectAddress(host);
    SESSION_LOG(LEVEL_DEBUG, "reset connection, allFailed=%d.", allFailed ? 1 : 0);
    if (nameServer) {
        if (allFailed) {
            ++allFailedCount;
            if (allFailedCount > MAX_ALL_FAILED) {
                SESSION_LOG(LEVEL_DEBUG, "allFailed count reaches %d, ignore ns cache.", MAX_ALL_FAILED);
            }
            nameServer->start();
            // With MAX_ALL_FAILED at 5, the first five failed rounds may still use the cache, and
            // from the sixth on it is ignored until a registration sets the count back to 0.
            nameServer->resolveHost(host, RESOLVE_LIMIT_MS, true, allFailedCount > MAX_ALL_FAILED);
        } else {
            nameServer->startTask(DnsCache::getCachedAddress(host).getTtl());
        }
    }
    if (dataReceiver) {
        dataReceiver->reconnectPush();
    }
}

// Sorts the errors: ERROR_UNKNOWN_CHANNEL is dealt with here and not shown to the listener,
// ERROR_TIMEOUT is dropped, and the rest go on to notifyError, which takes sessionLock and so is
// called without it.
void XELUSession::handleError(int32_t code, const xelu::JsonParams& errorParams) {
    if (code == ERROR_UNKNOWN_CHANNEL) {
        SESSION_LOG(LEVEL_DEBUG, "handle error, error=11800.");
        std::lock_guard<std::mutex> lock(sessionLock);
        // For a login at 10000, an 11800 handled at 11500 is ignored, while one at 12500 can start
        // a rebuild.
        if (isLoginWithin(LOGIN_GRACE_MS)) {
            SESSION_LOG(LEVEL_DEBUG, "interval less than 2000ms, ignore 11800.");
        } else if (!pushRebuilding) {
            // Stays set until SESSION_MSG_REGISTERED clears it, so further 11800 errors do not
            // stop a receiver that is still registering.
            pushRebuilding = true;
            setLoginStatus(1);
            if (dataReceiver) {
                SESSION_LOG(LEVEL_DEBUG, "error=11800, rebuild push connection.");
                dataReceiver->stop();
                dataReceiver->start();
            }
            if (dataSender) {
                dataSender->resendStream(errorParams.getString("stream_id", ""), true);
            }
        } else {
            SESSION_LOG(LEVEL_DEBUG, "error=11800, push connection is rebuilding.");
        }
        return;
    }
    if (code == ERROR_TIMEOUT) {
        return;
    }
    notifyError(code, errorParams);
}

// A return code of 0 goes to onResult and then to the sender, which gets the packet even when
// there is no listener. Other codes reach the listener through onError, and the sender is not
// told.
void XELUSession::handleResult(const android::StrongRef<RecvResult>& result, const std::string& scene) {
    std::lock_guard<std::mutex> lock(sessionLock);
    const android::StrongRef<RecvPacket>& packet = result->getPacket();
    if (!packet || packet->getMsgType() != RecvPacket::MSG_RESULT) {
        SESSION_LOG(LEVEL_ERROR, "unsupported push result type.");
        return;
    }
    if (packet->getRetCode() == 0) {
        if (sessionListener) {
            std::map<std::string, std::string> contents;
            contents["0"] = result->getContent();
            xelu::JsonParams resultParams;
            Json::Value description;
            Json::Value parsed;
            if (JsonUtil::parse(packet->getResultJson(), parsed)) {
                description = parsed;
            }
            resultParams.putValue("params", description, true);
            resultParams.putString("stmid", packet->getStreamId(), true);
            resultParams.putString("sid", packet->getSid(), true);
            resultParams.putString("scene", scene, true);
            resultParams.putString("sub", packet->getSub(), true);
            packet->setHandleTime(systemTimeMillis(0));
            sessionListener->onResult(resultParams, contents);
        }
        if (dataSender) {
            dataSender->postResult(packet);
        }
    } else if (sessionListener) {
        xelu::JsonParams errorParams;
        errorParams.putString("stmid", packet->getStreamId(), true);
        errorParams.putString("sid", packet->getSid(), true);
        errorParams.putString("des", packet->getDescription(), true);
        sessionListener->onError(packet->getRetCode(), errorParams);
    }
}

void XELUSession::handleMessage(SessionHandler& handler, const Message& message) {
    const xelu::JsonParams none;
    // Gives the parameters held by the message, or the empty ones above if it carries none. The
    // reference points into the message or this stack frame, so it must not be kept after the
    // call.
    auto heldParams = [&]() -> const xelu::JsonParams& {
        xelu::JsonParamsHolder* holder = dynamic_cast<xelu::JsonParamsHolder*>(message.obj.get());
        return holder && holder->getParams() ? *holder->getParams() : none;
    };
    switch (message.what) {
    case SESSION_MSG_PUSH_STATUS:
        // Status 5 is noted but not announced: the listener hears of the connection when
        // SESSION_MSG_REGISTERED arrives.
        if (message.intArg2 == 5) {
            pushConnected = true;
        } else if (message.intArg2 == 6 || message.intArg2 == 7) {
            // Must be cleared before onServerDisconnected, which copies it into connectAnnounced.
            pushConnected = false;
            onServerDisconnected();
            setLoginStatus(1);
        }
        break;
    case SESSION_MSG_RESULT: {
        RecvResult* result = dynamic_cast<RecvResult*>(message.obj.get());
        if (result) {
            handleResult(android::StrongRef<RecvResult>(result), message.str);
            startChidExpireTimer();
        }
        break;
    }
    case SESSION_MSG_PUSH_ERROR:
        setLoginStatus(1);
        handleError(message.intArg1, heldParams());
        break;
    case SESSION_MSG_UP_STATUS:
        if (message.intArg2 == 5) {
            // The up link works again, so a reset still waiting in the queue would needlessly
            // reconnect the push and log the session out.
            handler.removeMessages(SESSION_MSG_RESET);
            if (upLinkLost) {
                upLinkLost = false;
                android::StrongRef<SessionListener> listener;
                {
                    std::lock_guard<std::mutex> lock(sessionLock);
                    listener = sessionListener;
                }
                // With the push down or the login still open nothing is said here; the next
                // registration makes the announcement.
                if (listener && pushConnected && isLogined()) {
                    SESSION_LOG(LEVEL_INFO, "connected to server.");
                    listener->onConnectionChanged(1);
                    connectAnnounced = true;
                }
            }
        }
        break;
    case SESSION_MSG_SEND_ERROR:
        // The service closed or broke the up link: the application hears it is disconnected (and
        // connected again when the sender has the link back); the data goes again on the new link.
        if (message.intArg1 == 10204 || message.intArg1 == 10205 || message.intArg1 == 10212) {
            if (!upLinkLost) {
                upLinkLost = true;
                onServerDisconnected();
                // onServerDisconnected has just copied pushConnected into this flag, which may
                // have made it true. Left so, a later loss of the push would announce a second
                // disconnection.
                connectAnnounced = false;
            }
            break;
        }
        handleError(message.intArg1, heldParams());
        break;
    case SESSION_MSG_RESULT_TIMEOUT: handleError(message.intArg1, heldParams()); break;
    case SESSION_MSG_SYNC_RESULT: {
        xelu::JsonParams syncParams;
        syncParams.putInt("dtype", message.intArg1, true);
        syncParams.putString("result", message.str, true);
        xelu::JsonParamsHolder* holder = dynamic_cast<xelu::JsonParamsHolder*>(message.obj.get());
        if (holder && holder->getParams()) {
            const std::string tag = holder->getParams()->getString("tag", "");
            if (!tag.empty()) {
                syncParams.putString("tag", tag, true);
            }
            // Copied just when present, so the listener can tell a missing time from a time of 0.
            if (holder->getParams()->getJson().isMember("time_spent")) {
                syncParams.putInt64("time_spent", holder->getParams()->getInt64("time_spent", 0), true);
            }
        }
        android::StrongRef<SessionListener> listener;
        {
            std::lock_guard<std::mutex> lock(sessionLock);
            listener = sessionListener;
        }
        if (listener) {
            listener->onSyncResult(syncParams, message.intArg2);
        }
        break;
    }
    case SESSION_MSG_REGISTERED: {
        connectAnnounced = pushConnected;
        android::StrongRef<SessionListener> listener;
        {
            std::lock_guard<std::mutex> lock(sessionLock);
            listener = sessionListener;
            allFailedCount = 0;
        }
        pushRebuilding = false;
        // Logged in before the listener hears of it: a block it writes at once must not find the
        // session logged out (which would ask for a reset and a second registration).
        setLoginStatus(0);
        if (listener && pushConnected) {
            SESSION_LOG(LEVEL_INFO, "connected to server.");
            listener->onConnectionChanged(1);
        }
        resumeSending();
        handler.sendMessageDelayed(Message(SESSION_MSG_AFTER_REGISTERED), AFTER_REGISTERED_DELAY_MS);
        break;
    }
    case SESSION_MSG_RESET:
        // Resets queued meanwhile are covered by this one; left in, each would reconnect the push
        // once more.
        handler.removeMessages(SESSION_MSG_RESET);
        setLoginStatus(1);
        reset();
        break;
    case SESSION_MSG_AFTER_REGISTERED:
        if (!handler.heartInfoSent) {
            handler.heartInfoSent = true;
            SessInfoLogger::getInstance().sendHeartInfoLog();
        }
        break;
    default: break;
    }
}
