// The cloud session's uploader: wraps every data block in a SendPacket, files it in its data stream,
// queues it and sends it on "XELUSender" over the up connection; waits for acknowledgements and
// results as timer tasks on the session's "XELUTimer" thread (one resend, result time-outs, the
// reconnect policy); parses what comes back on the up connection and posts it to the session.
//
// Threading: the session's callers (write, start, stop, requeue, clear); "XELUSender" (the send loop,
// the only user of sendBuffer and the only sender on the connection); the up connection's threads
// (the listener); "XELUTimer" (the tasks). Lock order: stateLock, then connectionLock, then queueLock;
// timerLock and handlerLock last and alone. The acknowledgement-error pair is guarded by ackLock (taken alone) and the
// packets waiting for their acknowledgement by flightLock (taken alone or inside connectionLock); the counters and times are
// atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "data_block.h"
#include "data_stream.h"
#include "handler.h"
#include "handler_thread.h"
#include "handler_timer.h"
#include "recv_packet.h"
#include "rzt_config.h"
#include "send_packet.h"
#include "server_config.h"
#include "stream_manager.h"
#include "transport_session.h"

class DataSender : public virtual android::RefBase {
public:
    static constexpr const char* TAG = "DataSender";
    static constexpr int32_t MAX_PACKET_SIZE = 512000;
    static constexpr int32_t MSG_SEND = 1;
    static constexpr int32_t KEEP_STREAMS = 20;
    static constexpr int64_t MIN_RETRY_INTERVAL_MS = 2000;
    static constexpr int32_t MAX_AUTO_RECONNECTS = 3;
    static constexpr int32_t RESET_AFTER_FAILS = 5;
    static constexpr int32_t MAX_RESULT_TIMEOUTS = 3;
    static constexpr int32_t MAX_ACK_TIMEOUT_COUNT = 1;
    static constexpr int32_t DEFAULT_SYNC_DATA_TIMEOUT_MS = 3000;
    static constexpr const char* TTS_SCENE = "CORVANE.tts";
    static constexpr const char* TTS_SUB = "tts";

    // Fixed task ids; generated ones start above 1000.
    enum TaskId : int32_t {
        TASK_RECONNECT = 1,
        TASK_SESSLOG_IF_COMPLETE = 2,
        TASK_SESSLOG_NOW = 3,
        TASK_ACK = 4,
        TASK_RESULT = 5,
        TASK_TTS_STALLED = 6,
        // The up link went down (the task's type: its new status): its unacknowledged packets go again.
        TASK_LINK_LOST = 7,
    };
    // TYPE_UPLOAD_DEADLINE: the end block was written that long ago and the service does not hold it
    // yet; TYPE_UPLOAD_LAST: the same after a further grace for a link that was not up.
    enum TaskType : int32_t {
        TYPE_NONE = 0,
        TYPE_ACK_TIMEOUT = 1,
        TYPE_RESULT_TIMEOUT = 2,
        TYPE_UPLOAD_DEADLINE = 3,
        TYPE_UPLOAD_LAST = 4,
    };

    // Session messages the sender posts.
    static constexpr int32_t SESSION_RESULT = 2;
    static constexpr int32_t SESSION_UP_STATUS = 4;
    static constexpr int32_t SESSION_ERROR = 5;
    static constexpr int32_t SESSION_RESULT_TIMEOUT = 6;
    static constexpr int32_t SESSION_SYNC_RESULT = 7;
    static constexpr int32_t SESSION_RESET = 9;

    static constexpr int32_t ERROR_PARSE = 10301;
    static constexpr int32_t ERROR_TIMEOUT = 10114;
    static constexpr int32_t ERROR_RESULT_TIMEOUT = 10120;
    static constexpr int32_t ERROR_CLEARED = 10141;
    static constexpr int32_t ERROR_REWAKEUP = 10142;
    static constexpr int32_t ERROR_NOT_LABELLING_1 = 10146;
    static constexpr int32_t ERROR_NOT_LABELLING_2 = 10147;
    static constexpr int32_t ERROR_UNKNOWN_CHANNEL = 11800;
    static constexpr int32_t ERROR_NETWORK = 10200;
    static constexpr int32_t ERROR_SEND = 10204;
    static constexpr int32_t ERROR_RECV = 10205;
    static constexpr int32_t ERROR_REMOTE_CLOSED = 10212;

    // Makes the up connection (tests give their own); the default is a WSConnection on "xelu_up_url".
    using ConnectionFactory = std::function<android::StrongRef<Connection>(int32_t sessionNo)>;

    explicit DataSender(const android::StrongRef<TransportSession>& session,
                        ServerConfig& serverConfig = ServerConfig::getInstance(),
                        RztConfig& rztConfig = RztConfig::getInstance(),
                        ConnectionFactory factory = ConnectionFactory());

    void start();
    void stop();
    bool write(const android::StrongRef<DataBlock>& block, bool toFront);
    bool requeueStream(const std::string& streamId, bool toFront);
    bool resendStream(const std::string& streamId, bool toFront) { return requeueStream(streamId, toFront); }
    void clearQueues();
    void clearAckError();
    void triggerSend();
    void postResult(const android::StrongRef<RecvPacket>& packet);

    // For tests and the session.
    android::StrongRef<Connection> getConnection();
    android::StrongRef<StreamManager> getStreamManager() const { return streamManager; }
    int32_t getAckError();
    int32_t getLastAckError();
    int32_t getResultTimeoutCount() const { return resultTimeoutCount; }
    size_t getQueuedCount();
    // Tests only: called on the send thread with each packet the send loop has taken, before it goes.
    using TakenTap = std::function<void(const SendPacket&)>;
    static void setTakenTapForTest(const TakenTap& tap);
    int64_t getSyncDataTimeout() const { return syncDataTimeout; }

protected:
    ~DataSender() override;

private:
    class SendPacketHandler;
    class UpListener;
    class SenderTimerTask;
    friend class SendPacketHandler;
    friend class UpListener;
    friend class SenderTimerTask;

    // Send loop.
    void sendLoop();
    bool hasPackets();
    android::StrongRef<SendPacket> takePacket();
    bool requeuePacket(const android::StrongRef<SendPacket>& packet, bool toFront);
    void removeStreamPackets(const std::string& streamId);
    void dropExpired();
    bool checkConnection();
    bool fillPacketInfo(const android::StrongRef<SendPacket>& packet, const android::StrongRef<DataStream>& stream);
    void sendPacket(const android::StrongRef<SendPacket>& packet, const android::StrongRef<DataStream>& stream);
    void giveSid(const android::StrongRef<DataStream>& stream);
    void reportError(int32_t code, const std::string& streamId, const std::string& description);
    void postToSession(const Message& message);

    // Timer tasks.
    int32_t scheduleTask(const android::StrongRef<xelu::TimerTask>& task, int64_t delayMs);
    int32_t scheduleTask(int32_t id, int32_t type, const android::StrongRef<android::RefBase>& object, int64_t delayMs);
    void cancelTask(int32_t id);
    void cancelTasksFrom(int32_t id);
    void startAckTimer(const android::StrongRef<SendPacket>& packet);
    void startResultTimer(const android::StrongRef<DataStream>& stream);
    void startUploadDeadline(const android::StrongRef<DataStream>& stream);
    void onUploadDeadline(const android::StrongRef<DataStream>& stream, bool last);
    int64_t resultDelay(const android::StrongRef<DataStream>& stream);
    bool isQueued(const android::StrongRef<SendPacket>& packet);
    // Queued, or taken by the send loop and not yet sent or put back.
    bool isWaitingToGo(const android::StrongRef<SendPacket>& packet);
    bool isQueuedLocked(const SendPacket* packet) const;  // with queueLock held
    // Link lost: the packets sent on it and not acknowledged go again, first, in their order.
    void requeueUnacknowledged(int32_t status);
    void forgetInFlight(const android::StrongRef<SendPacket>& packet);
    // A reconnect asked for inside the retry guard after last (boot clock) runs when the guard ends.
    void deferReconnect(int64_t last);
    void startSessLogTimer(const android::StrongRef<DataStream>& stream, int64_t delayMs, bool timeout);
    void onTimerTask(int32_t id, int32_t type, const android::StrongRef<android::RefBase>& object);
    void onAck(const android::StrongRef<RecvPacket>& packet);
    void onAckTimeout(const android::StrongRef<SendPacket>& packet);
    void onResultReceived(const android::StrongRef<RecvPacket>& packet);
    void onResultTimeout(const android::StrongRef<DataStream>& stream);
    void onTtsProgress(const android::StrongRef<DataStream>& stream, const android::StrongRef<RecvPacket>& packet,
                       bool complete);
    void onTtsReceiveTimeout(const android::StrongRef<RecvPacket>& packet);
    void sendSessLog(const android::StrongRef<DataStream>& stream, bool timeout);
    void countResultTimeout();
    void reconnectUp();
    void updateAckError(int32_t code);

    // Receiving side (the up connection's threads).
    void onUpStatus(int32_t previous, int32_t current);
    void onUpReceived(const uint8_t* data, int32_t length);
    void onUpError(int32_t code, const Json::Value& error);
    void onResult(const android::StrongRef<RecvPacket>& packet, const std::string& text);
    void onSyncResult(const android::StrongRef<RecvPacket>& packet);
    // A result with the result id and frame id of one the stream holds already.
    static bool isFiled(const android::StrongRef<DataStream>& stream, const android::StrongRef<RecvPacket>& packet);
    void scheduleReconnect(int64_t delayMs);
    void postLinkLost(int32_t status);
    // True once per MIN_RETRY_INTERVAL_MS: moves last to now when more than that has passed.
    static bool passInterval(std::atomic<int64_t>& last);

    ServerConfig& mServerConfig;
    RztConfig& mRztConfig;
    const ConnectionFactory mFactory;
    const int32_t sessionNo;
    std::vector<uint8_t> sendBuffer;  // "XELUSender" only
    const std::string appId;
    std::string currentStreamId;  // "XELUSender" only
    const int64_t syncDataTimeout;

    std::atomic<bool> started{false};  // written under stateLock
    std::mutex ackLock;
    int32_t ackError = 0;      // ackLock
    int32_t lastAckError = 0;  // ackLock
    std::atomic<int32_t> reconnectCount{0};
    std::atomic<int32_t> resultTimeoutCount{0};
    std::atomic<int32_t> connectFailCount{0};
    std::atomic<int64_t> lastResetTime{0};
    std::atomic<int64_t> lastReconnectTime{0};
    std::atomic<int64_t> lastConnectTryTime{0};
    std::atomic<int64_t> deferredReconnectDue{0};       // boot clock; 0: none pending
    std::atomic<bool> connectErrorReported{false};      // since the link was last connected

    std::mutex stateLock;
    std::mutex connectionLock;
    std::mutex timerLock;
    std::mutex handlerLock;
    std::mutex queueLock;
    android::StrongRef<TransportSession> session;
    android::StrongRef<Connection> connection;               // connectionLock
    std::atomic<bool> hasConnection{false};                  // mirrors connection for the listener
    std::deque<android::StrongRef<SendPacket>> sendQueue;    // queueLock
    std::deque<android::StrongRef<SendPacket>> resendQueue;  // queueLock
    android::StrongRef<SendPacket> taken;                    // queueLock: in the send loop's hands
    std::mutex flightLock;
    std::vector<android::StrongRef<SendPacket>> inFlight;  // flightLock: sent, waiting for their ack
    const android::StrongRef<StreamManager> streamManager;
    android::StrongRef<xelu::HandlerThread> senderThread;  // stateLock
    android::StrongRef<xelu::Handler> sendHandler;         // handlerLock
    android::StrongRef<ConnectionListener> upListener;     // stateLock
    android::StrongRef<xelu::HandlerTimer> timer;          // timerLock

    struct HeldText {
        android::StrongRef<RecvPacket> packet;
        std::string text;
    };
    std::mutex ttsLock;
    std::map<const RecvPacket*, HeldText> heldTtsTexts;  // ttsLock: TTS packets not yet posted
};
