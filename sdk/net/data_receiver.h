// The data receiver keeps the session's push channel alive: it owns the push connection, passes its
// status changes, errors and registration events to the session, reconnects it after failures (2, 4,
// 8 s; 1 s after a link error; at most 3 in a row) and registers anew when the chid expires. Its
// timers run as messages on the session's shared "XELUTimer" thread.
//
// Threading: start and stop on the session's callers (and on "XELUTimer" for a chid expiry); the
// listener on the push connection's threads, where it only posts. Lock order: stateLock, then
// connectionLock, then handlerLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "connection.h"
#include "handler.h"
#include "handler_thread.h"
#include "message.h"
#include "server_config.h"
#include "transport_session.h"

class DataReceiver : public virtual android::RefBase {
public:
    static constexpr const char* TAG = "DataReceiver";
    static constexpr int32_t MSG_RECONNECT = 1;
    static constexpr int32_t MSG_CHID_EXPIRED = 2;
    // Messages to the session.
    static constexpr int32_t SESSION_STATUS = 1;
    static constexpr int32_t SESSION_ERROR = 3;
    static constexpr int32_t ERROR_TIMEOUT = 10114;
    static constexpr int32_t ERROR_NETWORK = 10200;
    static constexpr int32_t SESSION_REGISTERED = 8;
    static constexpr int32_t MAX_AUTO_RECONNECTS = 3;
    static constexpr int64_t MIN_RECONNECT_INTERVAL_MS = 2000;

    // Makes the push connection for a session number (tests give their own).
    using ConnectionFactory = std::function<android::StrongRef<Connection>(int32_t sessionNo)>;

    explicit DataReceiver(const android::StrongRef<TransportSession>& session,
                          ServerConfig& serverConfig = ServerConfig::getInstance(),
                          ConnectionFactory factory = ConnectionFactory());

    void start();
    void stop();
    void startChidExpireTimer();
    void reconnectPush();
    void postToHandler(const Message& message, int64_t delayMs);
    void postToSession(const Message& message);

    // For tests: the current push connection (null when stopped).
    android::StrongRef<Connection> getPushConnection();

protected:
    ~DataReceiver() override = default;

private:
    class PushListener;
    class ReceiverHandler;

    void onPushStatus(int32_t previous, int32_t current);
    void onPushError(int32_t code, const Json::Value& error);
    void scheduleReconnect(int64_t delayMs);

    ServerConfig& mServerConfig;
    const ConnectionFactory mFactory;
    std::mutex mStateLock;
    std::mutex mHandlerLock;
    std::mutex mConnectionLock;
    int64_t mLastReconnectTime = 0;  // guarded by mConnectionLock
    // Read by the listener on the connection's threads, which must not take the locks above.
    std::atomic<bool> mStarted{false};
    std::atomic<int32_t> mReconnectCount{0};
    // A registration that cannot reach the service is reported once per run of failures.
    std::atomic<bool> mFailureReported{false};
    std::atomic<bool> mHasConnection{false};
    android::StrongRef<Connection> mPushConnection;  // guarded by mConnectionLock
    android::StrongRef<TransportSession> mSession;
    android::StrongRef<xelu::HandlerThread> mTimerThread;  // guarded by mStateLock
    android::StrongRef<ConnectionListener> mPushListener;  // guarded by mStateLock
    android::StrongRef<xelu::Handler> mReceiverHandler;    // guarded by mHandlerLock
};
