/*
 * Uploads data blocks through one connection and files what comes back. write wraps a block in a
 * packet, adds it to its stream, queues it and posts MSG_SEND; sendLoop then takes packets on the
 * sender thread, gives them the stream's ids and sends them. A sent packet that expects an
 * acknowledgement is kept in flight, and a lost link moves it back to the head of the resend
 * queue. Received frames go on to timer tasks or to the session. start must come before write; the
 * queues, flight list, handler, timer and connection have separate mutexes.
 */
#include "data_sender.h"

#include <algorithm>

#include "clocks.h"
#include "data_sender_log.h"
#include "identifiers.h"
#include "json_params.h"
#include "json_util.h"
#include "network_info.h"
#include "obscure.h"
#include "params_manager.h"
#include "stream_stats.h"
#include "ws_connection.h"
#include "xelu_error.h"
#include "xelu_setting.h"

namespace {

std::mutex gTakenTapMutex;
DataSender::TakenTap gTakenTap;  // guarded by gTakenTapMutex

}  // namespace

void DataSender::setTakenTapForTest(const TakenTap& tap) {
    std::lock_guard<std::mutex> lock(gTakenTapMutex);
    gTakenTap = tap;
}

// Runs the send loop on the looper it is given. It holds a strong reference to the sender, which
// in turn holds the handler, so the two keep each other alive until stop clears sendHandler.
class DataSender::SendPacketHandler : public xelu::Handler {
public:
    SendPacketHandler(const android::StrongRef<android::Looper>& looper, DataSender* owner)
        : xelu::Handler(looper), mOwner(owner) {}

    void handleMessage(const Message& message) override {
        if (message.what == MSG_SEND) {
            mOwner->sendLoop();
        }
    }

private:
    const android::StrongRef<DataSender> mOwner;
};

// Passes the connection's callbacks to the sender on whichever thread the connection makes them.
// Its strong reference forms a cycle with upListener, which stop breaks.
class DataSender::UpListener : public ConnectionListener {
public:
    explicit UpListener(DataSender* owner) : mOwner(owner) {}

    void onStatusChanged(int32_t previous, int32_t current) override { mOwner->onUpStatus(previous, current); }
    void onReceived(const uint8_t* data, int32_t length) override { mOwner->onUpReceived(data, length); }
    void onError(int32_t code, const Json::Value& error) override { mOwner->onUpError(code, error); }

private:
    const android::StrongRef<DataSender> mOwner;
};

// Without an owner the session number is 0. The send buffer gets its full size here and is reused
// for each packet, which is why sendPacket checks the size before it serializes.
DataSender::DataSender(const android::StrongRef<TransportSession>& owner, ServerConfig& serverConfig,
                       RztConfig& rztConfig, ConnectionFactory factory)
    : mServerConfig(serverConfig),
      mRztConfig(rztConfig),
      mFactory(std::move(factory)),
      sessionNo(owner ? owner->getSessionNo() : 0),
      sendBuffer(MAX_PACKET_SIZE),
      appId(ParamsManager::getAppId()),
      syncDataTimeout(rztConfig.getInt("xelu", "sync_data_timeout", DEFAULT_SYNC_DATA_TIMEOUT_MS)),
      session(owner),
      streamManager(new StreamManager()) {}

DataSender::~DataSender() = default;

// Builds the parts in order of need: the thread before the handler that uses its looper, and the
// listener before the connection that reports to it. Parts that already exist are kept. stateLock
// is held throughout, so start and stop cannot interleave; a second start returns without changing
// anything.
void DataSender::start() {
    SENDER_LOG(LEVEL_INFO, "start sender.");
    std::lock_guard<std::mutex> state(stateLock);
    if (started) {
        SENDER_LOG(LEVEL_ERROR, "already started, invalid operation.");
        return;
    }
    if (!senderThread) {
        senderThread = new xelu::HandlerThread("XELUSender");
        if (senderThread->start(-20) != 0) {
            // A lower priority than asked is better than no send loop.
            senderThread->start(0);
        }
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (!sendHandler) {
            android::StrongRef<android::Looper> looper = senderThread->getLooper();
            if (looper) {
                sendHandler = new SendPacketHandler(looper, this);
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(timerLock);
        if (!timer) {
            // The timer runs on a thread looked up by session number, not on one the sender
            // creates. If the lookup finds none, timer stays null and the sender still starts.
            android::StrongRef<xelu::HandlerThread> shared = xelu::findSessionHandlerThread(sessionNo, "XELUTimer");
            if (shared) {
                timer = new xelu::HandlerTimer(shared);
                timer->start();
            }
        }
    }
    if (!upListener) {
        upListener = new UpListener(this);
    }
    {
        std::lock_guard<std::mutex> lock(connectionLock);
        if (!connection) {
            // A factory passed to the constructor replaces the WebSocket link altogether,
            // including its host name and idle time. No connect happens here: checkConnection
            // schedules one when a packet is waiting.
            if (mFactory) {
                connection = mFactory(sessionNo);
            } else {
                android::StrongRef<WSConnection> ws(new WSConnection(
                    sessionNo, "WSConnection", mServerConfig.getUrl(ServerConfig::UP_URL_KEY), mRztConfig));
                ws->setHostName(ServerConfig::DEFAULT_HOST);
                ws->setFreeTimeout(mServerConfig.getUpFreeTimeout());
                connection = ws;
            }
            if (connection) {
                connection->setListener(upListener);
            }
            hasConnection = static_cast<bool>(connection);
        }
    }
    deferredReconnectDue = 0;
    started = true;
    SENDER_LOG(LEVEL_INFO, "started success.");
}

// Takes the sender apart so that no new work can enter: queues first, then timer and handler, then
// thread and connection. Once the handler is cleared under its lock, triggerSend posts nothing. A
// later start builds the cleared parts anew.
void DataSender::stop() {
    std::lock_guard<std::mutex> state(stateLock);
    if (!started) {
        SENDER_LOG(LEVEL_ERROR, "already stopped, invalid operation.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueLock);
        sendQueue.clear();
        resendQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(flightLock);
        inFlight.clear();
    }
    streamManager->trimStreams(KEEP_STREAMS);
    {
        std::lock_guard<std::mutex> lock(timerLock);
        if (timer) {
            timer->stop();
            timer.clear();
        }
    }
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (sendHandler) {
            sendHandler->removeAllMessages();
            sendHandler.clear();
        }
    }
    if (senderThread) {
        senderThread->requestExit();
        senderThread.clear();
    }
    android::StrongRef<Connection> closing;
    {
        std::lock_guard<std::mutex> lock(connectionLock);
        hasConnection = false;
        // Taking connectionLock waits for a send in progress, because sendPacket holds it across
        // the write. Afterwards sendPacket finds a null connection and returns.
        closing = connection;
        connection.clear();
    }
    // Closed outside the connection lock: close waits for the connect thread, whose reports may need
    // the lock. No send can use the connection any more, so none is cut in the middle.
    if (closing) {
        closing->close();
    }
    upListener.clear();
    started = false;
    SENDER_LOG(LEVEL_INFO, "stopped success.");
}

// Accepts a block on the caller's thread and returns true once it is queued, which does not mean
// sent. The first block of a stream (isBos) creates the stream; a later block whose stream is
// unknown or cleared is refused. The packet joins its stream before the queue, so that
// requeueStream can find it again.
bool DataSender::write(const android::StrongRef<DataBlock>& block, bool toFront) {
    {
        std::lock_guard<std::mutex> state(stateLock);
        if (!started) {
            SENDER_LOG(LEVEL_WARN, "data sender is not started.");
            return false;
        }
    }
    if (!block) {
        SENDER_LOG(LEVEL_WARN, "block is NULL.");
        return false;
    }
    android::StrongRef<SendPacket> packet(new SendPacket(block));
    const std::string streamId = packet->getStreamId();
    android::StrongRef<DataStream> stream = streamManager->getStream(streamId);
    if (!stream && packet->isBos()) {
        stream = new DataStream(streamId);
        streamManager->addStream(stream);
    }
    if (!stream || stream->isCleared()) {
        SENDER_LOG(LEVEL_WARN, "streamId %s, block dropped.", streamId.c_str());
        return false;
    }
    packet->setStreamNum(stream->getKeyIndex());
    if (!stream->addPacket(packet)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(queueLock);
        if (toFront) {
            sendQueue.push_front(packet);
        } else {
            sendQueue.push_back(packet);
        }
    }
    if (packet->isBos()) {
        stream->setScene(block->params.getString(xelu::XELUConstant::KEY_SCENE, ""));
        // The mask 6 is 2 | 4, so the new stream starts with the refused registrations and the
        // network failures that are still unresolved.
        stream->addNetErrors(ErrorList::getInstance().getByType(6));
    }
    int32_t rewakeup = 0;
    if (packet->isBos() || packet->isEos()) {
        rewakeup = block->params.getInt("rewakeup", 0);
        if (rewakeup != 0) {
            SENDER_LOG(LEVEL_WARN, "stream %s is labeled 10142, rewakeup_after_bos=%d.", streamId.c_str(),
                       packet->isEos() ? 1 : 0);
            // The start block clears the statistics before this stream, while the end block clears
            // them all and marks the stream with ERROR_REWAKEUP. That mark later keeps sendPacket
            // from starting a result timer.
            if (packet->isBos()) {
                StreamStats::getInstance().clearStatsBefore(streamId);
            } else {
                StreamStats::getInstance().clearStats();
                stream->setErrorCode("none", ERROR_REWAKEUP);
            }
        }
    }
    if (packet->isEos()) {
        // The result timer starts when the end block has gone out (sendPacket); until then a
        // deadline watches that the upload can still end.
        if (rewakeup == 0) {
            startUploadDeadline(stream);
        }
        startSessLogTimer(stream, -1, true);
    }
    triggerSend();
    return true;
}

// Posts one message per call without checking whether one is pending. A surplus message is
// harmless, since sendLoop ends at once when both queues are empty. After stop there is no handler
// and the call does nothing.
void DataSender::triggerSend() {
    std::lock_guard<std::mutex> lock(handlerLock);
    if (sendHandler) {
        sendHandler->sendMessage(Message(MSG_SEND));
    }
}

void DataSender::postLinkLost(int32_t status) {
    // On the timer thread, behind the acknowledgements that the link delivered before it went.
    scheduleTask(TASK_LINK_LOST, status, android::StrongRef<android::RefBase>(), 0);
}

bool DataSender::hasPackets() {
    std::lock_guard<std::mutex> lock(queueLock);
    return !sendQueue.empty() || !resendQueue.empty();
}

size_t DataSender::getQueuedCount() {
    std::lock_guard<std::mutex> lock(queueLock);
    return sendQueue.size() + resendQueue.size();
}

// Prefers the resend queue, so packets that were tried before go ahead of new ones. The packet
// leaves its queue and becomes taken under the same lock, so isWaitingToGo cannot catch it between
// the two. With both queues empty, taken and the result are null.
android::StrongRef<SendPacket> DataSender::takePacket() {
    std::lock_guard<std::mutex> lock(queueLock);
    android::StrongRef<SendPacket> packet;
    if (!resendQueue.empty()) {
        packet = resendQueue.front();
        resendQueue.pop_front();
    } else if (!sendQueue.empty()) {
        packet = sendQueue.front();
        sendQueue.pop_front();
    }
    taken = packet;
    return packet;
}

bool DataSender::isWaitingToGo(const android::StrongRef<SendPacket>& packet) {
    std::lock_guard<std::mutex> lock(queueLock);
    return packet.get() == taken.get() || isQueuedLocked(packet.get());
}

// Returns true also when the packet was already waiting, in which case it keeps its old place
// whatever toFront says. False means only that the packet was null.
bool DataSender::requeuePacket(const android::StrongRef<SendPacket>& packet, bool toFront) {
    if (!packet) {
        return false;
    }
    std::lock_guard<std::mutex> lock(queueLock);
    // A packet already waiting (requeued when its link was lost) is not queued twice.
    if (isQueuedLocked(packet.get())) {
        return true;
    }
    if (toFront) {
        resendQueue.push_front(packet);
    } else {
        resendQueue.push_back(packet);
    }
    return true;
}

// Takes queueLock itself, so a caller must not hold it: the mutex is not recursive. A packet that
// sendLoop has already taken is in neither queue and is not affected.
void DataSender::removeStreamPackets(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(queueLock);
    for (auto* queue : {&sendQueue, &resendQueue}) {
        for (auto it = queue->cbegin(); it != queue->cend();) {
            it = (*it)->getStreamId() == streamId ? queue->erase(it) : it + 1;
        }
    }
}

bool DataSender::isQueuedLocked(const SendPacket* packet) const {
    for (const auto* queue : {&sendQueue, &resendQueue}) {
        for (const android::StrongRef<SendPacket>& queued : *queue) {
            if (queued.get() == packet) {
                return true;
            }
        }
    }
    return false;
}

bool DataSender::isQueued(const android::StrongRef<SendPacket>& packet) {
    std::lock_guard<std::mutex> lock(queueLock);
    return isQueuedLocked(packet.get());
}

// Compares by identity, not content. Stopping at the first match is enough, because sendPacket
// does not file a packet that is already listed.
void DataSender::forgetInFlight(const android::StrongRef<SendPacket>& packet) {
    std::lock_guard<std::mutex> lock(flightLock);
    for (auto it = inFlight.cbegin(); it != inFlight.cend(); ++it) {
        if (it->get() == packet.get()) {
            inFlight.erase(it);
            return;
        }
    }
}

// Moves what was sent but not acknowledged back to the head of the resend queue after the link has
// gone. Packets that have an acknowledgement, or whose stream is missing, cleared or dropped, are
// left out. The flight list is emptied in one swap, so the filtering runs without connectionLock
// or flightLock.
void DataSender::requeueUnacknowledged(int32_t status) {
    std::vector<android::StrongRef<SendPacket>> again;
    {
        // A send in progress files its packet in flight under connectionLock after the bytes left:
        // taken here too, that packet is either in the swap or filed after it, never lost between.
        std::lock_guard<std::mutex> connectionGuard(connectionLock);
        std::lock_guard<std::mutex> lock(flightLock);
        again.swap(inFlight);
    }
    std::vector<android::StrongRef<SendPacket>> kept;
    for (const android::StrongRef<SendPacket>& packet : again) {
        android::StrongRef<DataStream> stream = streamManager->getStream(packet->getStreamId());
        if (!stream || stream->isCleared() || stream->isDropped() || packet->getAck()) {
            continue;
        }
        // The lost link is not the packet's fault: it goes again without counting an ack time-out.
        const int32_t taskId = packet->takeAckTask();
        if (taskId > 0) {
            cancelTask(taskId);
        }
        packet->setSent(false);
        // pack receives this flag when the packet goes again, so the stream's context is asked for
        // on the new link.
        stream->setContextRequired(true);
        kept.push_back(packet);
    }
    {
        std::lock_guard<std::mutex> lock(queueLock);
        for (auto* queue : {&sendQueue, &resendQueue}) {
            for (auto it = queue->cbegin(); it != queue->cend();) {
                // A kept packet may already wait in a queue, for example after requeueStream.
                // Removing it first means that the insertion below leaves it there once.
                bool found = false;
                for (const android::StrongRef<SendPacket>& packet : kept) {
                    found = found || packet.get() == it->get();
                }
                it = found ? queue->erase(it) : it + 1;
            }
        }
        // Pushing to the front reverses the order, so the list is walked backwards: A, B, C are
        // pushed as C, B, A and the queue then begins A, B, C.
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            resendQueue.push_front(*it);
        }
    }
    if (!kept.empty()) {
        SENDER_LOG(LEVEL_DEBUG, "up link lost, %d unacknowledged packets go again.", static_cast<int>(kept.size()));
    }
    // A close by the peer left data behind: the link comes back for it (a broken link already
    // schedules its reconnect, an idle close leaves nothing behind).
    if (status == Connection::STATUS_DISCONNECTED && hasPackets()) {
        SENDER_LOG(LEVEL_DEBUG, "up closed with data waiting, reconnect.");
        scheduleReconnect(1000);
    }
}

// Discards pending upload work but, unlike stop, leaves the thread, handler and connection in
// place, so the next write can go out without a new start.
void DataSender::clearQueues() {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        sendQueue.clear();
        resendQueue.clear();
    }
    {
        std::lock_guard<std::mutex> lock(flightLock);
        inFlight.clear();
    }
    cancelTasksFrom(TASK_ACK);
    streamManager->trimStreams(KEEP_STREAMS);
}

// Lifts the block that makes sendLoop return before it takes a packet. lastAckError keeps its
// value for getLastAckError. Nothing is woken here: packets already queued wait for the next
// MSG_SEND.
void DataSender::clearAckError() {
    {
        std::lock_guard<std::mutex> lock(ackLock);
        ackError = 0;
    }
    SENDER_LOG(LEVEL_DEBUG, "clear ack error.");
}

int32_t DataSender::getAckError() {
    std::lock_guard<std::mutex> lock(ackLock);
    return ackError;
}

int32_t DataSender::getLastAckError() {
    std::lock_guard<std::mutex> lock(ackLock);
    return lastAckError;
}

// Returns a strong reference, so the caller can use the connection without holding the lock even
// if stop detaches it meanwhile; it may then find the connection closed.
android::StrongRef<Connection> DataSender::getConnection() {
    std::lock_guard<std::mutex> lock(connectionLock);
    return connection;
}

// Starts a stream's upload over from the packets it has kept. The ids are cleared so that the
// stream gets new ones when its first block is sent again, and packets still queued are removed so
// that none waits twice. The packets go to the send queue, behind whatever the resend queue holds.
// False means that the stream is unknown.
bool DataSender::requeueStream(const std::string& streamId, bool toFront) {
    android::StrongRef<DataStream> stream = streamManager->getStream(streamId);
    if (!stream) {
        return false;
    }
    stream->setSid("");
    stream->setChid("");
    removeStreamPackets(streamId);
    std::lock_guard<std::mutex> lock(queueLock);
    const std::vector<android::StrongRef<SendPacket>> packets = stream->getPackets();
    if (toFront) {
        // Backwards, because each push lands in front of the one before: for packets 1, 2, 3 the
        // pushes are 3, 2, 1 and the queue begins 1, 2, 3.
        for (auto it = packets.rbegin(); it != packets.rend(); ++it) {
            sendQueue.push_front(*it);
        }
    } else {
        sendQueue.insert(sendQueue.cend(), packets.cbegin(), packets.cend());
    }
    return true;
}

// Drains the queues until they are empty or something prevents sending. The acknowledgement error
// and the link are checked before a packet is taken, so a blocked loop leaves the packets queued.
// When the link is not usable, expired packets are dropped before the loop gives up; another
// MSG_SEND is needed to resume.
void DataSender::sendLoop() {
    while (hasPackets()) {
        {
            const int32_t error = getAckError();
            if (error != 0) {
                SENDER_LOG(LEVEL_ERROR, "ack error=%d, won't send packet.", error);
                return;
            }
        }
        if (!checkConnection()) {
            dropExpired();
            return;
        }
        android::StrongRef<SendPacket> packet = takePacket();
        // Between the queue and the link the packet is neither queued nor sent: the upload deadline
        // asks isWaitingToGo, which holds it until this iteration is over.
        struct Release {
            DataSender* sender;
            // As a destructor this runs on the returns below as well as at the normal end of the
            // iteration, so a dropped packet does not stay marked as waiting.
            ~Release() {
                std::lock_guard<std::mutex> lock(sender->queueLock);
                sender->taken.clear();
            }
        } release{this};
        TakenTap tap;
        {
            std::lock_guard<std::mutex> lock(gTakenTapMutex);
            // Copied under the lock and called after it is released, so a tap that runs long or
            // sets another tap does not block on gTakenTapMutex.
            tap = gTakenTap;
        }
        if (packet && tap) {
            tap(*packet);
        }
        if (!packet) {
            SENDER_LOG(LEVEL_WARN, "no packets to send, do nothing.");
            return;
        }
        // Remembered beyond this iteration: if the next check finds the link unusable,
        // checkConnection marks this stream as needing its context.
        currentStreamId = packet->getStreamId();
        android::StrongRef<DataStream> stream = streamManager->getStream(currentStreamId);
        if (!stream) {
            SENDER_LOG(LEVEL_WARN, "no corresponding stream, packet dropped, info:\n%s", packet->toString().c_str());
            return;
        }
        if (!fillPacketInfo(packet, stream)) {
            SENDER_LOG(LEVEL_WARN, "fill packet info failed, packet dropped, info:\n%s", packet->toString().c_str());
            return;
        }
        if (packet->isExpired(systemTimeMillis(4))) {
            SENDER_LOG(LEVEL_WARN, "drop expired packet, info:\n%s", packet->toString().c_str());
            return;
        }
        sendPacket(packet, stream);
    }
}

// Lets one caller through per interval and records the time of that pass. The difference must
// exceed the interval: if it were 500 ms and last were 1000, a call at 1500 fails and one at 1501
// passes.
bool DataSender::passInterval(std::atomic<int64_t>& last) {
    const int64_t now = systemTimeMillis(4);
    int64_t seen = last.load();
    while (now - seen > MIN_RETRY_INTERVAL_MS) {
        // A failed exchange reloads seen with the current value, so when two threads race, the
        // loser tests against the winner's time and is refused. The loop also covers the spurious
        // failures that the weak form allows.
        if (last.compare_exchange_weak(seen, now)) {
            return true;
        }
    }
    return false;
}

// Returns true only when the session is logged in and the link is connected. Otherwise it arranges
// the repair and returns without waiting. Logged in, it schedules a connect, or defers it if the
// last attempt is too recent; not logged in, it asks the session for a reset. Both requests are
// rate-limited by passInterval, since each queued packet may bring the loop here.
bool DataSender::checkConnection() {
    const bool logined = session && session->isLogined();
    int32_t status = 0;
    {
        std::lock_guard<std::mutex> lock(connectionLock);
        if (!connection) {
            SENDER_LOG(LEVEL_ERROR, "up connection is NULL.");
            return false;
        }
        // Only the status is read under the lock; the stream lookup, the scheduling and the
        // message to the session follow after its release.
        status = connection->getStatus();
    }
    if (logined && status == Connection::STATUS_CONNECTED) {
        return true;
    }
    if (!currentStreamId.empty()) {
        android::StrongRef<DataStream> stream = streamManager->getStream(currentStreamId);
        if (stream) {
            stream->setContextRequired(true);
        }
    }
    if (logined) {
        if (status == Connection::STATUS_CONNECTING) {
            SENDER_LOG(LEVEL_WARN, "up is connecting, won't send packet.");
        } else if (passInterval(lastConnectTryTime)) {
            SENDER_LOG(LEVEL_WARN, "up is non-connected, try to connect right now.");
            scheduleTask(TASK_RECONNECT, TYPE_NONE, android::StrongRef<android::RefBase>(), 0);
        } else {
            deferReconnect(lastConnectTryTime.load());
        }
    } else if (passInterval(lastResetTime)) {
        SENDER_LOG(LEVEL_WARN, "not logined, reset connection.");
        if (session) {
            session->sendMessageDelayed(Message(SESSION_RESET), 0);
        }
    }
    return false;
}

// The session id and its companion are made together in one call and must be stored as a pair,
// because fillPacketInfo copies both into each packet. The statistics learn the same id.
void DataSender::giveSid(const android::StrongRef<DataStream>& stream) {
    std::string chid;
    const std::string sid = makeChidSid(stream->getStreamId(), sessionNo, chid);
    stream->setSid(sid);
    stream->setChid(chid);
    StreamStats::getInstance().setSid(stream->getStreamId(), sid);
}

bool DataSender::fillPacketInfo(const android::StrongRef<SendPacket>& packet,
                                const android::StrongRef<DataStream>& stream) {
    if (stream->isDropped()) {
        SENDER_LOG(LEVEL_WARN, "stream %s has been dropped, drop packet, info:\n%s", currentStreamId.c_str(),
                   packet->toString().c_str());
        return false;
    }
    // A stream without an id can only begin with its first block. This holds for a new stream and
    // for one whose ids requeueStream has cleared, so the first block has to leave the queue
    // before the others.
    if (stream->getSid().empty()) {
        if (!packet->isBos()) {
            return false;
        }
        giveSid(stream);
    }
    packet->setAppId(appId);
    packet->setUid(getSystemInfo(xelu::XELUConstant::KEY_UID));
    packet->setSid(stream->getSid());
    packet->setChid(stream->getChid());
    packet->setMsgFlags(DataPacket::FLAG_STREAM);
    return true;
}

// Packs, serializes and writes one packet, then decides by the returned byte count. Only a count
// equal to the message size is a success; a short or negative one puts the packet at the head of
// the resend queue. Packets that cannot be packed, are too large or fail to serialize are not
// queued again.
void DataSender::sendPacket(const android::StrongRef<SendPacket>& packet,
                            const android::StrongRef<DataStream>& stream) {
    com::corvane::xelu::api::protocol::XELUPBTPMSG message;
    if (!packet->pack(message, stream->isContextRequired())) {
        return;
    }
    const size_t size = message.ByteSizeLong();
    if (size > static_cast<size_t>(MAX_PACKET_SIZE)) {
        SENDER_LOG(LEVEL_ERROR, "packet size is bigger than %d bytes, dropped.", MAX_PACKET_SIZE);
        return;
    }
    if (!message.SerializeToArray(sendBuffer.data(), static_cast<int>(size))) {
        SENDER_LOG(LEVEL_ERROR, "XELUPBTPMSG serialize failed, info:\n%s", packet->getInfo().c_str());
        return;
    }
    bool fullySent = false;
    {
        // Held from the write until the packet is filed in flight or requeued, so a lost link is
        // handled before or after the whole step. flightLock and queueLock are taken inside it;
        // code that holds either of them must not wait for connectionLock, or the two threads
        // could deadlock.
        std::lock_guard<std::mutex> lock(connectionLock);
        if (!connection) {
            return;
        }
        const int32_t ret = connection->send(sendBuffer.data(), static_cast<int32_t>(size));
        fullySent = ret == static_cast<int32_t>(size);
        // Runs whatever the write returned, so the time marks an attempt to send the first block
        // and not its success.
        if (packet->isBos()) {
            stream->setFirstSendTime(systemTimeMillis(0));
        }
        packet->incSendCount();
        std::string info = packet->getInfo();
        if (info.find("appid") != std::string::npos) {
            info = makeEnlogText(info);
        }
        SENDER_LOG(LEVEL_DEBUG, "send packet, ret=%d, need_resend=%d, send_cnt=%d, sessionNo=%d, info:\n%s\n", ret,
                   fullySent ? 0 : 1, packet->getSendCount(), sessionNo, info.c_str());
        if (fullySent) {
            if (packet->isBos()) {
                stream->removeNetErrors("UpSendError");
            }
            stream->addSentBytes(static_cast<int32_t>(size));
            packet->setSent(true);
            packet->setSendTime(systemTimeMillis(0));
            // Message type 0 is the kind that waits for an acknowledgement; other types are
            // finished with the write and are not kept for a lost link.
            if (packet->getMsgType() == 0) {
                // A packet sent again after its acknowledgement time-out is still one packet waiting:
                // filed twice, a lost link would queue it twice and the service would get it twice.
                std::lock_guard<std::mutex> flight(flightLock);
                if (std::find(inFlight.cbegin(), inFlight.cend(), packet) == inFlight.cend()) {
                    inFlight.push_back(packet);
                }
            }
        } else {
            stream->setContextRequired(true);
            requeuePacket(packet, true);
            SENDER_LOG(LEVEL_DEBUG, "add to resend queue.");
        }
    }
    // Started only after connectionLock is released, so scheduling the timer does not hold up
    // other users of the connection.
    if (fullySent && packet->getMsgType() == 0) {
        startAckTimer(packet);
    }
    // The upload has ended when the service holds the end (its acknowledgement, onAck); an end that
    // waits for no acknowledgement has ended with its send.
    if (fullySent && packet->isEos() && packet->getMsgType() != 0 && stream->getErrorCode("none") != ERROR_REWAKEUP) {
        startResultTimer(stream);
    }
}

// Sweeps both queues while the link is down, using the same clock that sendLoop passes to
// isExpired. An expired first block condemns its stream: the stream is marked dropped, so
// fillPacketInfo refuses the blocks that follow even if they are not expired themselves.
void DataSender::dropExpired() {
    const int64_t now = systemTimeMillis(4);
    std::lock_guard<std::mutex> lock(queueLock);
    for (auto* queue : {&sendQueue, &resendQueue}) {
        for (auto it = queue->cbegin(); it != queue->cend();) {
            const android::StrongRef<SendPacket>& packet = *it;
            if (!packet->isExpired(now)) {
                ++it;
                continue;
            }
            if (packet->isBos()) {
                SENDER_LOG(LEVEL_WARN, "stream data expired and dropped, streamId=%s.", packet->getStreamId().c_str());
                android::StrongRef<DataStream> stream = streamManager->getStream(packet->getStreamId());
                if (stream) {
                    // The stream may expire before sendLoop ever gave it an id, so it gets one
                    // here and its statistics can still be tied to an id.
                    if (stream->getSid().empty()) {
                        giveSid(stream);
                    }
                    stream->setDropped(true);
                }
            }
            // The erase comes last because packet is a reference into the queue and is invalid
            // afterwards.
            it = queue->erase(it);
        }
    }
}

void DataSender::reportError(int32_t code, const std::string& streamId, const std::string& description) {
    SENDER_LOG(LEVEL_ERROR, "error=%d, des=%s, streamId=%s.", code, description.c_str(), streamId.c_str());
    xelu::JsonParams* params = new xelu::JsonParams();
    params->putString("stmid", streamId, true);
    params->putString("des", description, true);
    postToSession(Message(SESSION_ERROR, code, 0, std::string(),
                          android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(params))));
}

void DataSender::postToSession(const Message& message) {
    if (session) {
        session->sendMessage(message);
    }
}

// The data sender's receiving side: frames from the up connection parsed and dispatched on the
// connection's receive thread; acknowledgements handed to "XELUTimer", results filed in their stream
// and posted to the session (TTS audio in frame order), sync results reported.

void DataSender::onUpError(int32_t code, const Json::Value& error) {
    // A failed connect reaches the application once per run of failures, when it happens; the
    // retries are the sender's business. A connect time-out is a network failure to it as well.
    if (code == ERROR_TIMEOUT || code == ERROR_NETWORK) {
        // exchange returns the previous value, so only the first failure of a run gets past this
        // line. A time-out followed by a network error gives one message, with ERROR_NETWORK.
        // Other codes skip this branch and are posted each time.
        if (connectErrorReported.exchange(true)) {
            return;
        }
        code = ERROR_NETWORK;
    }
    postToSession(
        Message(SESSION_ERROR, code, 0, std::string(),
                android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(new xelu::JsonParams(error)))));
}

// Recognizes a repeated result by sub, result id and frame number together. It must run before
// addResult files the packet, or the packet would match itself.
bool DataSender::isFiled(const android::StrongRef<DataStream>& stream, const android::StrongRef<RecvPacket>& packet) {
    const android::StrongRef<RecvStream> filed = stream->getRecvStream(packet->getSub(), packet->getRstId());
    if (!filed) {
        return false;
    }
    for (const android::StrongRef<RecvPacket>& earlier : filed->getPackets()) {
        if (earlier->getFrameId() == packet->getFrameId()) {
            return true;
        }
    }
    return false;
}

// Null or empty data takes the same path as bytes that do not parse: the session gets an error and
// the link is set to STATUS_TRANS_ERROR. Results are handled right here on the calling thread,
// whereas acknowledgements become tasks, which keeps them in line with the task that postLinkLost
// schedules.
void DataSender::onUpReceived(const uint8_t* data, int32_t length) {
    std::string text;
    android::StrongRef<RecvPacket> packet = data && length > 0
                                                ? RecvPacket::parse(data, static_cast<size_t>(length), text)
                                                : android::StrongRef<RecvPacket>();
    if (!packet) {
        SENDER_LOG(LEVEL_ERROR, "parse received pbtp data failed.");
        reportError(ERROR_PARSE, std::string(), "parse received pbtp data failed.");
        android::StrongRef<Connection> up = getConnection();
        if (up) {
            up->setStatusQuietly(Connection::STATUS_TRANS_ERROR);
        }
        return;
    }
    packet->setRecvTime(systemTimeMillis(0));
    switch (packet->getMsgType()) {
    case RecvPacket::MSG_ACK: scheduleTask(TASK_ACK, TYPE_NONE, packet, 0); break;
    case RecvPacket::MSG_RESULT: onResult(packet, text); break;
    case RecvPacket::MSG_SYNC_RESULT: onSyncResult(packet); break;
    default: SENDER_LOG(LEVEL_ERROR, "unsupported pbtp message type, dropped."); break;
    }
}

// Filters, files and forwards one result. The duplicate test comes first, so a repeated error is
// not reported twice while its stream exists. A non-zero code is reported even when the stream is
// unknown, but its packet is not posted as a result.
void DataSender::onResult(const android::StrongRef<RecvPacket>& packet, const std::string& text) {
    const std::string sub = packet->getSub();
    const std::string rstId = packet->getRstId();
    const std::string streamId = packet->getStreamId();
    const std::string sid = packet->getSid();
    const std::string json = packet->getResultJson();
    const int32_t code = packet->getRetCode();
    SENDER_LOG(LEVEL_DEBUG, "parsed data as result, stmid=%s, sid=%s, retCode=%d, params:\n%s\n", streamId.c_str(),
               sid.c_str(), code, json.c_str());
    android::StrongRef<DataStream> stream = streamManager->getStream(streamId);
    // The service may send a result again (the same result id and frame, twice in a row or after the
    // stream went again on a new link): it reaches the application once.
    if (stream && isFiled(stream, packet)) {
        SENDER_LOG(LEVEL_WARN, "result already received, stmid=%s, sub=%s, rstid=%s, frameId=%d, dropped.",
                   streamId.c_str(), sub.c_str(), rstId.c_str(), packet->getFrameId());
        return;
    }
    if (code != 0) {
        reportError(code, streamId, "sub=" + sub + ", sid=" + sid);
    }
    if (!stream) {
        SENDER_LOG(LEVEL_ERROR, "no corresponding stream, result dropped.");
        return;
    }
    stream->addResult(packet, text);
    stream->setExpectedSubs(packet->getArg("cmd"));
    if (code != 0) {
        // These two codes are still reported and counted as cloud errors, but they do not become
        // the stream's error code.
        if (code != ERROR_NOT_LABELLING_1 && code != ERROR_NOT_LABELLING_2) {
            stream->setErrorCode("none", code);
        }
        stream->addCloudError(code);
        return;
    }
    const std::string scene = stream->getScene();
    if (sub != TTS_SUB) {
        postToSession(
            Message(SESSION_RESULT, 0, 0, scene, android::StrongRef<android::RefBase>(new RecvResult(packet, text))));
        return;
    }
    android::StrongRef<RecvStream> recvStream = stream->getRecvStream(sub, rstId);
    if (!recvStream) {
        return;
    }
    // The stream keeps the packets in frame order but not their texts: the held ones wait here.
    std::vector<android::StrongRef<RecvPacket>> ready;
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(ttsLock);
        // The map is keyed by the packet's address, and the entry also holds a reference to the
        // packet. While the text waits, that address cannot be reused by another packet.
        heldTtsTexts[packet.get()] = HeldText{packet, text};
        // May return no packet or several. If frame 3 arrives before frame 2, its text is held and
        // nothing is posted; when frame 2 comes, both are ready and go out as 2, 3.
        ready = recvStream->takeReadyPackets();
        for (const android::StrongRef<RecvPacket>& next : ready) {
            auto it = heldTtsTexts.find(next.get());
            texts.push_back(it == heldTtsTexts.cend() ? std::string() : it->second.text);
            if (it != heldTtsTexts.cend()) {
                heldTtsTexts.erase(it);
            }
        }
    }
    // Posted after ttsLock is released; ready and texts were filled together, so the same index
    // gives a packet and its own text.
    for (size_t i = 0; i < ready.size(); ++i) {
        postToSession(Message(SESSION_RESULT, 0, 0, scene,
                              android::StrongRef<android::RefBase>(new RecvResult(ready[i], texts[i]))));
    }
    onTtsProgress(stream, packet, recvStream->isComplete());
}

// Hands the packet on even when its stream is unknown; only the report to the session needs the
// stream, for its tag, its parameters and the time of its first data.
void DataSender::onSyncResult(const android::StrongRef<RecvPacket>& packet) {
    // The stream is taken before the result task can run: that task removes it from the registry.
    android::StrongRef<DataStream> stream = streamManager->getStream(packet->getStreamId());
    postResult(packet);
    if (!stream) {
        return;
    }
    const std::string sid = packet->getSid();
    const std::string tag = stream->getTag();
    // Minus one stands for a stream whose parameters carry no sync_dtype; it travels to the
    // session as the message's first number, with the return code as the second.
    const int32_t dtype = xelu::JsonParams(stream->getParams()).getInt("sync_dtype", -1);
    const int32_t code = packet->getRetCode();
    SENDER_LOG(LEVEL_DEBUG, "parsed data as sync result, stmid=%s, sid=%s, retCode=%d.", packet->getStreamId().c_str(),
               sid.c_str(), code);
    Json::Value sidObject(Json::objectValue);
    sidObject["sid"] = sid;
    const std::string result = JsonUtil::toString(sidObject);
    xelu::JsonParams* params = new xelu::JsonParams();
    params->putInt64("time_spent", systemTimeMillis(0) - stream->getFirstDataTime(), true);
    params->putString("result", result, true);
    if (!tag.empty()) {
        params->putString(xelu::XELUConstant::KEY_TAG, tag, true);
    }
    postToSession(Message(SESSION_SYNC_RESULT, dtype, code, result,
                          android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(params))));
}
