/*
 * Ties a push connection to its session: connection reports become session messages, and failures
 * and registrations become delayed messages on a timer thread, which later call back into
 * reconnectPush or a stop and start. start builds the listener, handler and connection in that
 * order, and stop takes the connection down first. The listener's path reads atomics and takes at
 * most the handler lock, because stop holds the state and connection locks while closing the
 * connection, which can wait for a thread that is still reporting.
 */
#include "data_receiver.h"

#include "clocks.h"
#include "json_params.h"
#include "logger.h"
#include "push_connection.h"

namespace {

#define RECV_LOG(level, ...) xelu::Logger::printLog(true, xelu::Logger::level, DataReceiver::TAG, __LINE__, __VA_ARGS__)

}  // namespace

// Holds a strong reference to the receiver while the receiver holds one to it, so the two keep
// each other alive until stop clears mPushListener.
class DataReceiver::PushListener : public ConnectionListener {
public:
    explicit PushListener(DataReceiver* owner) : mOwner(owner) {}

    void onStatusChanged(int32_t previous, int32_t current) override { mOwner->onPushStatus(previous, current); }
    void onReceived(const uint8_t*, int32_t) override {}
    void onError(int32_t code, const Json::Value& error) override { mOwner->onPushError(code, error); }
    void onEvent(int32_t type, const std::string&) override {
        if (type != Connection::EVENT_REGISTERED) {
            return;
        }
        mOwner->postToSession(Message(SESSION_REGISTERED));
        mOwner->startChidExpireTimer();
    }

private:
    const android::StrongRef<DataReceiver> mOwner;
};

// Turns timer messages into calls on the receiver. It forms the same reference cycle as the
// listener, which stop breaks by clearing mReceiverHandler. A chid expiry runs stop and start back
// to back, since each takes the state lock itself.
class DataReceiver::ReceiverHandler : public xelu::Handler {
public:
    ReceiverHandler(const android::StrongRef<android::Looper>& looper, DataReceiver* owner)
        : xelu::Handler(looper), mOwner(owner) {}

    void handleMessage(const Message& message) override {
        if (message.what == MSG_RECONNECT) {
            mOwner->reconnectPush();
        } else if (message.what == MSG_CHID_EXPIRED) {
            RECV_LOG(LEVEL_WARN, "chid expired, rebuild push connection.");
            mOwner->stop();
            mOwner->start();
        }
    }

private:
    const android::StrongRef<DataReceiver> mOwner;
};

DataReceiver::DataReceiver(const android::StrongRef<TransportSession>& session, ServerConfig& serverConfig,
                           ConnectionFactory factory)
    : mServerConfig(serverConfig), mFactory(std::move(factory)), mSession(session) {}

void DataReceiver::start() {
    RECV_LOG(LEVEL_INFO, "start receiver.");
    std::lock_guard<std::mutex> state(mStateLock);
    if (mStarted) {
        RECV_LOG(LEVEL_WARN, "already started, invalid operation.");
        return;
    }
    if (!mPushListener) {
        mPushListener = new PushListener(this);
    }
    const int32_t sessionNo = mSession ? mSession->getSessionNo() : 0;
    if (!mTimerThread) {
        mTimerThread = xelu::findSessionHandlerThread(sessionNo, "XELUTimer");
        if (!mTimerThread) {
            // Without the session's timer thread no reconnect or expiry can be scheduled.
            RECV_LOG(LEVEL_ERROR, "no timer thread, no reconnect or chid expiry.");
        }
    }
    {
        std::lock_guard<std::mutex> lock(mHandlerLock);
        if (!mReceiverHandler && mTimerThread) {
            mReceiverHandler = new ReceiverHandler(mTimerThread->getLooper(), this);
        }
    }
    // Takes mHandlerLock itself, and a std::mutex is not recursive, so the block above has to end
    // first. This timer also covers a registration that has not come yet.
    startChidExpireTimer();
    // Started before the first connect: its thread can fail at once, and the failure's report and
    // reconnect must find the receiver started and its handler in place.
    mStarted = true;
    {
        std::lock_guard<std::mutex> lock(mConnectionLock);
        if (!mPushConnection) {
            mPushConnection = mFactory ? mFactory(sessionNo)
                                       : android::StrongRef<Connection>(new PushConnection(sessionNo, mServerConfig));
            // Lets onPushStatus see whether a connection exists without taking mConnectionLock. It
            // is set before connect, so a first attempt that fails at once still schedules its
            // retry.
            mHasConnection = static_cast<bool>(mPushConnection);
        }
        if (mPushConnection) {
            if (mSession && mSession->isRapidRebegin()) {
                // A rapid re-begin attaches the listener and starts no attempt here.
                mPushConnection->setListener(mPushListener);
            } else {
                mPushConnection->connect(mPushListener);
            }
        }
    }
    RECV_LOG(LEVEL_INFO, "started success.");
}

void DataReceiver::stop() {
    std::lock_guard<std::mutex> state(mStateLock);
    if (!mStarted) {
        RECV_LOG(LEVEL_WARN, "already stopped, invalid operation.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mConnectionLock);
        // Cleared before close, so a connect failure reported while close waits does not schedule
        // another reconnect.
        mHasConnection = false;
        if (mPushConnection) {
            mPushConnection->close();
            mPushConnection.clear();
        }
    }
    {
        // Done after the close, because a link error reported during it can still post
        // MSG_RECONNECT while mStarted is true.
        std::lock_guard<std::mutex> lock(mHandlerLock);
        if (mReceiverHandler) {
            mReceiverHandler->removeAllMessages();
            mReceiverHandler.clear();
        }
    }
    mTimerThread.clear();
    mPushListener.clear();
    mStarted = false;
    RECV_LOG(LEVEL_INFO, "stopped success.");
}

void DataReceiver::startChidExpireTimer() {
    std::lock_guard<std::mutex> lock(mHandlerLock);
    if (mReceiverHandler) {
        // Replaces the pending expiry, so one is queued at a time and each registration starts the
        // full period again.
        mReceiverHandler->removeMessages(MSG_CHID_EXPIRED);
        mReceiverHandler->sendMessageDelayed(Message(MSG_CHID_EXPIRED), mServerConfig.getChidExpireTimeout());
    }
}

void DataReceiver::reconnectPush() {
    std::lock_guard<std::mutex> lock(mConnectionLock);
    if (!mPushConnection) {
        RECV_LOG(LEVEL_ERROR, "push connection is NULL.");
        return;
    }
    const int64_t now = systemTimeMillis(4);
    // A call 2000 ms after the last accepted one is dropped and not queued; at 2001 ms it goes
    // through.
    if (now - mLastReconnectTime <= MIN_RECONNECT_INTERVAL_MS) {
        return;
    }
    {
        std::lock_guard<std::mutex> handlerLock(mHandlerLock);
        if (mReceiverHandler) {
            // A reconnect going ahead now makes the queued one redundant.
            mReceiverHandler->removeMessages(MSG_RECONNECT);
        }
    }
    mLastReconnectTime = now;
    mPushConnection->reconnect();
}

void DataReceiver::postToHandler(const Message& message, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mHandlerLock);
    if (mReceiverHandler) {
        mReceiverHandler->sendMessageDelayed(message, delayMs);
    }
}

void DataReceiver::postToSession(const Message& message) {
    if (mStarted && mSession) {
        mSession->sendMessage(message);
    }
}

android::StrongRef<Connection> DataReceiver::getPushConnection() {
    std::lock_guard<std::mutex> lock(mConnectionLock);
    return mPushConnection;
}

void DataReceiver::scheduleReconnect(int64_t delayMs) {
    // One reader-modifier at a time: the statuses of one connection come from its one connect thread.
    if (mReconnectCount.load() > MAX_AUTO_RECONNECTS - 1) {
        RECV_LOG(LEVEL_WARN, "reconnect count reaches %d, won't auto reconnect.", MAX_AUTO_RECONNECTS);
        return;
    }
    RECV_LOG(LEVEL_DEBUG, "auto reconnect push in %ds if not broken.", static_cast<int>(delayMs / 1000));
    postToHandler(Message(MSG_RECONNECT), delayMs);
    ++mReconnectCount;
}

void DataReceiver::onPushError(int32_t code, const Json::Value& error) {
    // The service unreachable (no server, a refused certificate, a time-out): the application hears it
    // once, as a network failure, while the retries go on; refusals by the service come every time.
    if (code == ERROR_TIMEOUT || code == ERROR_NETWORK) {
        if (mFailureReported.exchange(true)) {
            return;
        }
        code = ERROR_NETWORK;
    }
    // The holder is reference counted, so the parsed error travels with the message and outlives
    // this call.
    android::StrongRef<android::RefBase> holder(new xelu::JsonParamsHolder(new xelu::JsonParams(error)));
    postToSession(Message(SESSION_ERROR, code, 0, std::string(), holder));
}

void DataReceiver::onPushStatus(int32_t previous, int32_t current) {
    switch (current) {
    case Connection::STATUS_CONNECT_TIMEOUT:
    case Connection::STATUS_CONNECT_FAILED:
        if (current == Connection::STATUS_CONNECT_TIMEOUT) {
            RECV_LOG(LEVEL_ERROR, "push connect timeout.");
        } else {
            RECV_LOG(LEVEL_ERROR, "push connect failed.");
        }
        if (mHasConnection) {
            // The wait doubles with the retries so far: count 0 gives 1 << 1, so 2000 ms, count 1
            // gives 4000 and count 2 gives 8000. The min stops the shift growing; at count 3
            // scheduleReconnect refuses anyway.
            scheduleReconnect((int64_t{1} << (std::min<int32_t>(mReconnectCount.load(), 2) + 1)) * 1000);
        }
        break;
    case Connection::STATUS_CONNECTED:
        RECV_LOG(LEVEL_DEBUG, "push connected.");
        // A connect ends the run of failures: the three retries are available again and the next
        // outage is reported once more.
        mReconnectCount = 0;
        mFailureReported = false;
        break;
    case Connection::STATUS_TRANS_ERROR:
    case Connection::STATUS_DISCONNECTED:
        if (!mStarted) {
            RECV_LOG(LEVEL_WARN, "receiver is not started, status change ignored.");
            return;
        }
        if (current == Connection::STATUS_TRANS_ERROR) {
            RECV_LOG(LEVEL_ERROR, "push send or receive error.");
        } else {
            RECV_LOG(LEVEL_ERROR, "push disconnected.");
        }
        scheduleReconnect(1000);
        break;
    default: break;
    }
    postToSession(Message(SESSION_STATUS, previous, current));
}
