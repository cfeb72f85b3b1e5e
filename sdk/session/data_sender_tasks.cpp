// The data sender's timer tasks on "XELUTimer": acknowledgements and their one resend, result
// time-outs and what they do to later streams and the link, session-information records, and the
// reconnect policy of the up connection.
#include <algorithm>

#include "clocks.h"
#include "data_sender.h"
#include "data_sender_log.h"
#include "identifiers.h"
#include "json_params.h"
#include "json_util.h"
#include "sess_info_logger.h"

// Ties a type and an object to one timer entry and hands both back to onTimerTask with the id that
// fired. The sender is held by a strong reference, so a task still waiting in the timer keeps the
// sender alive until that task is released.
class DataSender::SenderTimerTask : public xelu::TimerTask {
public:
    SenderTimerTask(DataSender* sender, int32_t type, const android::StrongRef<android::RefBase>& object)
        : mSender(sender), mType(type), mObject(object) {}

    void onTimer(int32_t id, const android::StrongRef<xelu::HandlerTimer>&) override {
        mSender->onTimerTask(id, mType, mObject);
    }

private:
    const android::StrongRef<DataSender> mSender;
    const int32_t mType;
    const android::StrongRef<android::RefBase> mObject;
};

namespace {

// The cast is checked at run time: an object of another class, or no object, gives an empty
// reference instead of a bad pointer. That is why the handlers called from onTimerTask start by
// testing their argument.
template <typename T>
android::StrongRef<T> as(const android::StrongRef<android::RefBase>& object) {
    return android::StrongRef<T>(dynamic_cast<T*>(object.get()));
}

bool isTtsScene(const std::string& scene) { return scene == DataSender::TTS_SCENE; }

}  // namespace

// Returns -1 when there is no timer, so callers that need the id test for a value above 0. The
// lock spans both the test and the call; otherwise the timer could go away between them.
int32_t DataSender::scheduleTask(const android::StrongRef<xelu::TimerTask>& task, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(timerLock);
    return timer ? timer->schedule(task, delayMs) : -1;
}

// Callers pass either one of the fixed TASK_ ids, which onTimerTask dispatches by id, or 0 for
// tasks that it tells apart by type once they arrive with a generated id.
int32_t DataSender::scheduleTask(int32_t id, int32_t type, const android::StrongRef<android::RefBase>& object,
                                 int64_t delayMs) {
    android::StrongRef<xelu::TimerTask> task(new SenderTimerTask(this, type, object));
    task->setId(id);
    return scheduleTask(task, delayMs);
}

void DataSender::cancelTask(int32_t id) {
    std::lock_guard<std::mutex> lock(timerLock);
    if (timer) {
        timer->cancel(id);
    }
}

void DataSender::cancelTasksFrom(int32_t id) {
    std::lock_guard<std::mutex> lock(timerLock);
    if (timer) {
        timer->cancelFrom(id);
    }
}

// Goes through the timer with no delay, so onResultReceived runs as a timer task like the
// acknowledgement and time-out handlers instead of inside the caller's stack.
void DataSender::postResult(const android::StrongRef<RecvPacket>& packet) {
    scheduleTask(TASK_RESULT, TYPE_NONE, packet, 0);
}

// The id exists only after scheduling, so storing it can race with onAck. Whichever side comes
// second cancels: onAck when acknowledge() hands it the id, this method when storeAckTask()
// refuses it. If scheduling fails the id is -1 and the packet goes without a time-out.
void DataSender::startAckTimer(const android::StrongRef<SendPacket>& packet) {
    const int32_t id = scheduleTask(0, TYPE_ACK_TIMEOUT, packet, mServerConfig.getUpAckTimeout());
    // The acknowledgement may have been handled on the timer thread already; then this timer is
    // not wanted.
    if (id > 0 && !packet->storeAckTask(id)) {
        cancelTask(id);
    }
}

// The message type is tested before the scene, so a stream of type 4 waits syncDataTimeout
// whatever its scene. onResultTimeout treats the same type separately.
int64_t DataSender::resultDelay(const android::StrongRef<DataStream>& stream) {
    if (stream->getVcmsgType() == 4) {
        return syncDataTimeout;
    }
    return isTtsScene(stream->getScene()) ? mServerConfig.getTtsResultTimeout() : mServerConfig.getResultTimeout();
}

// Starts the wait for the first result, called once the end packet is acknowledged or given up.
// The stored task id has a second use: onUploadDeadline reads a positive one as the sign that the
// upload has ended and leaves the stream to this timer.
void DataSender::startResultTimer(const android::StrongRef<DataStream>& stream) {
    if (stream->hasResults()) {
        return;
    }
    const int32_t dataType = stream->getDataType();
    // No result is awaited for these types. With a timer they would run into onResultTimeout,
    // which labels later streams as cleared and empties the queues.
    if (dataType == DataBlock::TYPE_NONE || dataType == DataBlock::TYPE_EVENT) {
        return;
    }
    // A resent end block restarts the wait; the earlier timer goes.
    const int32_t previous = stream->getResultTimeoutTaskId();
    // The stream has room for one id. Once it is overwritten the earlier timer could no longer be
    // cancelled by a result, and it would fire on its old schedule.
    if (previous > 0) {
        cancelTask(previous);
    }
    const int64_t delay = resultDelay(stream);
    const int32_t id = scheduleTask(0, TYPE_RESULT_TIMEOUT, stream, delay);
    SENDER_LOG(LEVEL_DEBUG, "set result timeout %ldms for stream %s, taskId=%d.", static_cast<long>(delay),
               stream->getStreamId().c_str(), id);
    if (id > 0) {
        // Store first, then test. The other way round, a result filed between the two steps would
        // find no id to cancel and this method would not see the result either, leaving the timer
        // to report a false time-out.
        stream->setResultTimeoutTaskId(id);
        // A result filed before the id was stored found nothing to cancel.
        if (stream->hasResults()) {
            cancelTask(id);
        }
    }
}

// Bounds the time before the result timer takes over, since that one waits for the end packet.
// Without it a stream whose end cannot be sent would have nothing here to finish it. The task id
// is not kept, so nothing cancels this task by id; onUploadDeadline checks on firing whether it
// still matters.
void DataSender::startUploadDeadline(const android::StrongRef<DataStream>& stream) {
    const int32_t dataType = stream->getDataType();
    if (dataType == DataBlock::TYPE_NONE || dataType == DataBlock::TYPE_EVENT) {
        return;
    }
    scheduleTask(0, TYPE_UPLOAD_DEADLINE, stream, resultDelay(stream));
}

// Decides what becomes of a stream that has no result and no result timer when its deadline fires.
// While the end is pending on a working link it waits again, as often as needed; on a link that is
// not working it gets one longer wait, marked by last; otherwise it ends through onResultTimeout.
void DataSender::onUploadDeadline(const android::StrongRef<DataStream>& stream, bool last) {
    if (!stream || stream->isCleared() || stream->hasResults()) {
        return;
    }
    if (stream->getResultTimeoutTaskId() > 0) {
        return;  // the upload ended; the result timer has it
    }
    const std::vector<android::StrongRef<SendPacket>> packets = stream->getPackets();
    const android::StrongRef<SendPacket> end = packets.empty() ? android::StrongRef<SendPacket>() : packets.back();
    android::StrongRef<Connection> up = getConnection();
    // An outstanding acknowledgement error counts as a link that cannot carry the stream, because
    // sending is held back while it is set, even though the connection itself is up.
    const bool live = up && up->getStatus() == Connection::STATUS_CONNECTED && session && session->isLogined() &&
                      getAckError() == 0;
    // Pending means that the newest packet is still queued, or was sent and has no
    // acknowledgement. A stream without packets has no such packet and goes straight to the
    // time-out below.
    const bool pending = end && (isWaitingToGo(end) || (end->isSent() && !end->getAck()));
    // Checked before last is looked at, so a link that came back during the final wait puts the
    // stream on the ordinary repeating deadline again.
    if (pending && live) {
        SENDER_LOG(LEVEL_DEBUG, "stream %s still uploading, result timer waits for its end.",
                   stream->getStreamId().c_str());
        scheduleTask(0, TYPE_UPLOAD_DEADLINE, stream, resultDelay(stream));
        return;
    }
    // With a result delay of 10000 ms and a connect time-out of 20000 ms, say, the final wait is
    // 30000 ms. It carries TYPE_UPLOAD_LAST, so if the link is still not working when it fires,
    // the stream times out.
    if (pending && !last) {
        // The link is not up (yet): one more wait, as long as a connect may take.
        scheduleTask(0, TYPE_UPLOAD_LAST, stream, resultDelay(stream) + mServerConfig.getNetConnectTimeout());
        return;
    }
    // The link cannot take the rest of the stream: it ends as a stream without result.
    SENDER_LOG(LEVEL_WARN, "stream %s could not be uploaded in time.", stream->getStreamId().c_str());
    onResultTimeout(stream);
}

// A delay of -1 stands for the scene's result time-out plus RESULT_WAIT_EXTRA_MS. The flag picks
// the task: with timeout set, sendSessLog writes the record whatever has arrived; without it, an
// incomplete stream is passed over.
void DataSender::startSessLogTimer(const android::StrongRef<DataStream>& stream, int64_t delayMs, bool timeout) {
    if (delayMs == -1) {
        delayMs =
            (isTtsScene(stream->getScene()) ? mServerConfig.getTtsResultTimeout() : mServerConfig.getResultTimeout()) +
            ServerConfig::RESULT_WAIT_EXTRA_MS;
    }
    scheduleTask(timeout ? TASK_SESSLOG_NOW : TASK_SESSLOG_IF_COMPLETE, TYPE_NONE, stream, delayMs);
}

// Fixed ids are dispatched by id alone. Tasks scheduled with id 0 come back with a generated id
// above FIRST_GENERATED_ID_BASE, and there the type decides, so a new kind of per-packet or
// per-stream task needs its own TYPE_ value and a branch below.
void DataSender::onTimerTask(int32_t id, int32_t type, const android::StrongRef<android::RefBase>& object) {
    switch (id) {
    case TASK_RECONNECT:
        SENDER_LOG(LEVEL_DEBUG, "try to reconnect up.");
        // Must be reset before reconnectUp, which may defer again. If a task fires at 4200 while
        // the due time is 5000, the cancel below drops the deferred task; with 5000 still stored,
        // deferReconnect would take it as pending and schedule nothing.
        deferredReconnectDue = 0;
        cancelTask(TASK_RECONNECT);
        reconnectUp();
        return;
    case TASK_SESSLOG_IF_COMPLETE:
    case TASK_SESSLOG_NOW: sendSessLog(as<DataStream>(object), id == TASK_SESSLOG_NOW); return;
    case TASK_ACK: onAck(as<RecvPacket>(object)); return;
    case TASK_RESULT: onResultReceived(as<RecvPacket>(object)); return;
    case TASK_TTS_STALLED: onTtsReceiveTimeout(as<RecvPacket>(object)); return;
    // Here type is not a task kind but the value that requeueUnacknowledged works with.
    case TASK_LINK_LOST: requeueUnacknowledged(type); return;
    default: break;
    }
    if (id > xelu::HandlerTimer::FIRST_GENERATED_ID_BASE) {
        if (type == TYPE_ACK_TIMEOUT) {
            onAckTimeout(as<SendPacket>(object));
        } else if (type == TYPE_RESULT_TIMEOUT) {
            onResultTimeout(as<DataStream>(object));
        } else if (type == TYPE_UPLOAD_DEADLINE || type == TYPE_UPLOAD_LAST) {
            onUploadDeadline(as<DataStream>(object), type == TYPE_UPLOAD_LAST);
        }
    }
}

// Keeps the current error and the one before it. From 0 and 0, code 11800 sets both to 11800.
// Another 11800 changes neither, so a cleared ackError stays cleared. A different code then
// becomes ackError, and the old ackError moves to lastAckError. Code 0 resets both.
void DataSender::updateAckError(int32_t code) {
    // One lock for the pair: the timer thread writes it, the send loop and the session read and clear it.
    std::lock_guard<std::mutex> lock(ackLock);
    if (code == 0) {
        ackError = 0;
        lastAckError = 0;
    } else if (lastAckError == 0) {
        ackError = code;
        lastAckError = code;
    } else if (code == ERROR_UNKNOWN_CHANNEL && lastAckError == ERROR_UNKNOWN_CHANNEL) {
        // A repeated 11800 after a clear leaves sending enabled.
    } else {
        // lastAckError has to take the old value before it is overwritten. If ackError had been
        // cleared to 0 in the meantime, lastAckError becomes 0 and the next error is treated as a
        // first one, setting both.
        lastAckError = ackError;
        ackError = code;
    }
}

// Settles the packet that the acknowledgement names, then applies the return code. An unknown
// stream or frame skips the bookkeeping, and the delay is logged as -1, but the code still reaches
// the sender's error state.
void DataSender::onAck(const android::StrongRef<RecvPacket>& packet) {
    if (!packet) {
        SENDER_LOG(LEVEL_ERROR, "packet is NULL.");
        return;
    }
    const int32_t code = packet->getRetCode();
    const std::string streamId = packet->getStreamId();
    android::StrongRef<DataStream> stream = streamManager->getStream(streamId);
    int64_t delay = -1;
    if (!stream) {
        SENDER_LOG(LEVEL_WARN, "corresponding stream %s not found.", streamId.c_str());
    } else {
        android::StrongRef<SendPacket> sent = stream->getPacket(packet->getAckedFrameId());
        if (sent) {
            // The send loop may not have stored the timer's id yet: it then cancels it itself.
            const int32_t taskId = sent->acknowledge(packet);
            if (taskId > 0) {
                cancelTask(taskId);
            }
            forgetInFlight(sent);
            delay = sent->getAckDelay();
            // The service holds the end of the stream: the upload has ended.
            if (sent->isEos() && stream->getErrorCode("none") != ERROR_REWAKEUP) {
                startResultTimer(stream);
            }
        }
        if (code != 0) {
            // These two codes do not mark the stream as failed. They are still kept as cloud
            // errors, which makes onResultTimeout hold back its message to the session.
            if (code != ERROR_NOT_LABELLING_1 && code != ERROR_NOT_LABELLING_2) {
                stream->setErrorCode("none", code);
            }
            stream->addCloudError(code);
        }
    }
    SENDER_LOG(LEVEL_DEBUG, "parsed data as ack, s2ack_time=%ldms, info:\n%s", static_cast<long>(delay),
               packet->toString().c_str());
    // Done even when the stream is not found: the error state belongs to the sender, and a later
    // acknowledgement with code 0 is what lifts it here.
    updateAckError(code);
    if (code != 0) {
        reportError(code, streamId, packet->getDescription());
    }
}

// Runs when the timer from startAckTimer expires. A packet that is still sent and unacknowledged,
// on a stream not cleared, is queued again or, once its time-outs are used up, dropped.
void DataSender::onAckTimeout(const android::StrongRef<SendPacket>& packet) {
    if (!packet) {
        SENDER_LOG(LEVEL_ERROR, "packet is NULL.");
        return;
    }
    android::StrongRef<DataStream> stream = streamManager->getStream(packet->getStreamId());
    if (!stream) {
        SENDER_LOG(LEVEL_WARN, "no corresponding stream.");
        return;
    }
    if (stream->isCleared()) {
        SENDER_LOG(LEVEL_DEBUG, "stream was cleared, no need to resend packet.");
        return;
    }
    // An acknowledged packet is never sent again; one whose link was lost waits in a queue already.
    if (packet->getAck() || !packet->isSent()) {
        return;
    }
    // The count holds the time-outs already answered by a resend. With a maximum of 1, the first
    // time-out finds 0, raises it and resends; the second finds 1 and drops the packet.
    if (packet->getAckTimeoutCount() >= MAX_ACK_TIMEOUT_COUNT) {
        SENDER_LOG(LEVEL_WARN, "packet reaches max_ack_timeout_count %d, dropped, info:\n%s", MAX_ACK_TIMEOUT_COUNT,
                   packet->getInfo().c_str());
        forgetInFlight(packet);
        // The end is given up: the upload is over all the same.
        android::StrongRef<DataStream> owner = streamManager->getStream(packet->getStreamId());
        if (packet->isEos() && owner && owner->getErrorCode("none") != ERROR_REWAKEUP) {
            startResultTimer(owner);
        }
        return;
    }
    SENDER_LOG(LEVEL_WARN, "packet ack timeout, resend, info:\n%s", packet->getInfo().c_str());
    // Counted before the packet is queued, since the send loop may take it at once and start a new
    // timer that relies on the count.
    packet->incAckTimeoutCount();
    requeuePacket(packet, false);
    triggerSend();
}

// Follows up a result after its arrival: stops the stream's result timer, excuses the previous
// stream's wait, triggers the session record and resets the time-out count. A packet of an unknown
// stream only causes old streams to be trimmed.
void DataSender::onResultReceived(const android::StrongRef<RecvPacket>& packet) {
    if (!packet) {
        return;
    }
    android::StrongRef<DataStream> previous;
    android::StrongRef<DataStream> stream = streamManager->getStreamAndPrevious(packet->getStreamId(), previous);
    if (!stream) {
        streamManager->trimStreams(KEEP_STREAMS);
        return;
    }
    cancelTask(stream->getResultTimeoutTaskId());
    if (packet->getMsgType() == RecvPacket::MSG_RESULT) {
        // A later stream was answered first, so the service is working and the earlier stream's
        // silence says nothing about the link. Once marked, its time-out no longer clears the
        // queues, labels later streams or counts towards a disconnect. A stream that has already
        // timed out is not marked.
        if (previous && !previous->hasResults() && previous->getErrorCode("none") != ERROR_RESULT_TIMEOUT &&
            !previous->isResultTimeoutIgnored()) {
            SENDER_LOG(LEVEL_DEBUG, "result of %s arrives earlier, will ignore result timeout of %s.",
                       stream->getStreamId().c_str(), previous->getStreamId().c_str());
            previous->setResultTimeoutIgnored(true);
        }
        // Speech synthesis arrives in many packets, and only the last can complete it. Other
        // results trigger the check each time; sendSessLog ignores streams that are incomplete or
        // already recorded.
        if (packet->getSub() != TTS_SUB || packet->isEos()) {
            startSessLogTimer(stream, 0, false);
        }
    } else {
        // Removal only takes the stream out of the manager. The local reference and the one inside
        // the scheduled task keep it alive until its record has been handled.
        streamManager->removeStream(stream->getStreamId());
        startSessLogTimer(stream, 0, false);
    }
    streamManager->trimStreams(KEEP_STREAMS);
    if (stream->getErrorCode("none") == ERROR_RESULT_TIMEOUT) {
        SENDER_LOG(LEVEL_DEBUG, "stream %s received result, but 10120 already exist.", stream->getStreamId().c_str());
    } else {
        SENDER_LOG(LEVEL_DEBUG, "stream %s received result, reset the continued timeout count.",
                   stream->getStreamId().c_str());
        // Also ends the -1 state left by countResultTimeout, so time-outs are counted again. A
        // result that comes after its stream timed out does not get here and leaves the count
        // alone.
        resultTimeoutCount = 0;
    }
}

// One fixed task id serves as watchdog, so each packet replaces the previous wait. It measures the
// gap between packets, not the whole transfer: with a time-out of 5000 ms and packets at 0, 3000
// and 6000, it fires at 11000.
void DataSender::onTtsProgress(const android::StrongRef<DataStream>& stream,
                               const android::StrongRef<RecvPacket>& packet, bool complete) {
    cancelTask(TASK_TTS_STALLED);
    if (complete) {
        SENDER_LOG(LEVEL_DEBUG, "receive stream completed, streamId=%s.", stream->getStreamId().c_str());
        return;
    }
    scheduleTask(TASK_TTS_STALLED, TYPE_NONE, packet, mServerConfig.getTtsResultTimeout());
}

// Speech synthesis stopped before its last packet. Only the result named by the packet's rstId
// gets the error code; the stream's own code stays as it is, and no queues or later streams are
// touched, unlike in onResultTimeout.
void DataSender::onTtsReceiveTimeout(const android::StrongRef<RecvPacket>& packet) {
    android::StrongRef<DataStream> stream =
        packet ? streamManager->getStream(packet->getStreamId()) : android::StrongRef<DataStream>();
    if (!stream) {
        SENDER_LOG(LEVEL_ERROR, "stream is NULL.");
        return;
    }
    stream->setRecvStreamErrorCode(TTS_SUB, packet->getRstId(), ERROR_RESULT_TIMEOUT);
    const std::string scene = stream->getScene();
    const std::string sid = stream->getSid();
    const std::string streamId = stream->getStreamId();
    SENDER_LOG(LEVEL_ERROR, "error=%d, result timeout, scene=%s, sid=%s, streamId=%s.", ERROR_RESULT_TIMEOUT,
               scene.c_str(), sid.c_str(), streamId.c_str());
    xelu::JsonParams* params = new xelu::JsonParams();
    params->putString("des", "result timeout, scene=" + scene + "&sid=" + sid + ".", true);
    params->putString("sid", sid, true);
    params->putString("stmid", streamId, true);
    cancelTasksFrom(TASK_ACK);
    postToSession(Message(SESSION_RESULT_TIMEOUT, ERROR_RESULT_TIMEOUT, 0, std::string(),
                          android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(params))));
    countResultTimeout();
}

// Ends a stream that got no result, in one of three ways. Type 4 is reported by its own message
// and removed. An ignored time-out is reported but has no effect on other streams. Any other
// clears the queues, labels the later streams and counts towards a disconnect.
void DataSender::onResultTimeout(const android::StrongRef<DataStream>& stream) {
    if (!stream) {
        SENDER_LOG(LEVEL_ERROR, "stream is NULL.");
        return;
    }
    const std::string streamId = stream->getStreamId();
    const std::string scene = stream->getScene();
    std::string sid = stream->getSid();
    // No sid has been set, so one is built from the app id and stream id. It is stored so that the
    // messages here and later readers of the stream see the same value.
    if (sid.empty()) {
        sid = makeUidSid(appId, "scs", streamId);
        stream->setSid(sid);
    }
    if (stream->getVcmsgType() == 4) {
        stream->setErrorCode("none", ERROR_TIMEOUT);
        Json::Value sidObject(Json::objectValue);
        sidObject["sid"] = sid;
        xelu::JsonParams* params = new xelu::JsonParams(sidObject);
        const std::string tag = stream->getTag();
        if (!tag.empty()) {
            params->putString("tag", tag, true);
        }
        xelu::JsonParams streamParams(stream->getParams());
        postToSession(Message(SESSION_SYNC_RESULT, streamParams.getInt("sync_dtype", -1), ERROR_TIMEOUT,
                              JsonUtil::toString(sidObject),
                              android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(params))));
        streamManager->removeStream(streamId);
        SENDER_LOG(LEVEL_ERROR, "error=%d, sync data timeout, scene=%s, sid=%s, streamId=%s.", ERROR_TIMEOUT,
                   scene.c_str(), sid.c_str(), streamId.c_str());
        return;
    }
    // An error set earlier, for example by onAck, is the more precise cause and is kept.
    if (stream->getErrorCode("none") == 0) {
        stream->setErrorCode("none", ERROR_RESULT_TIMEOUT);
    }
    const bool ignored = stream->isResultTimeoutIgnored();
    SENDER_LOG(LEVEL_ERROR, "error=%d, result timeout, scene=%s, sid=%s, streamId=%s, ignored=%d.",
               ERROR_RESULT_TIMEOUT, scene.c_str(), sid.c_str(), streamId.c_str(), ignored ? 1 : 0);
    xelu::JsonParams* params = new xelu::JsonParams();
    params->putString("des", "result timeout, scene=" + scene + "&sid=" + sid, true);
    params->putString("sid", sid, true);
    params->putString("stmid", streamId, true);
    params->putInt("ignored", ignored ? 1 : 0, true);
    const Message message(SESSION_RESULT_TIMEOUT, ERROR_RESULT_TIMEOUT, 0, std::string(),
                          android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(params)));
    if (!ignored) {
        std::vector<android::StrongRef<DataStream>> later;
        // The later streams are marked as cleared so that onAckTimeout does not put their packets
        // back into the emptied queues and onUploadDeadline leaves them alone. Each still gets its
        // session record after the default delay, complete or not.
        streamManager->getStreamsAfter(streamId, stream->getDataType(), later);
        for (const android::StrongRef<DataStream>& next : later) {
            SENDER_LOG(LEVEL_WARN, "stream %s is labeled 10141.", next->getStreamId().c_str());
            next->setErrorCode("none", ERROR_CLEARED);
            next->setCleared(true);
            startSessLogTimer(next, -1, true);
        }
        SENDER_LOG(LEVEL_WARN, "clear all packets in queue.");
        clearQueues();
    }
    // Sending resumes only once the timed-out stream's packets are gone: a write in between would
    // otherwise send them.
    clearAckError();
    // With a cloud error on the stream the session is not told about the time-out as well; onAck
    // has already passed such codes to reportError.
    if (!stream->hasCloudErrors()) {
        postToSession(message);
    }
    if (!ignored) {
        countResultTimeout();
    }
}

// Counts time-outs in a row and drops the up connection at the limit. With a limit of 3, the third
// sets the count to -1, which stops further counting until onResultReceived puts it back to 0.
// Nothing is counted while there is no link.
void DataSender::countResultTimeout() {
    android::StrongRef<Connection> up = getConnection();
    if (!up || up->getStatus() == Connection::STATUS_DISCONNECTED || resultTimeoutCount.load() == -1) {
        return;
    }
    if (++resultTimeoutCount >= MAX_RESULT_TIMEOUTS) {
        resultTimeoutCount = -1;
        SENDER_LOG(LEVEL_DEBUG, "10120 error reaches %d times, disconnect up connection.", MAX_RESULT_TIMEOUTS);
        up->setStatus(Connection::STATUS_DISCONNECTED);
    }
}

// Writes at most one record per stream, and none for message types other than 0. Events have no
// results to wait for and are recorded at once. An incomplete stream is left unmarked, so a later
// result or the TASK_SESSLOG_NOW task can still record it.
void DataSender::sendSessLog(const android::StrongRef<DataStream>& stream, bool timeout) {
    if (!stream || stream->isSessLogSent() || stream->getVcmsgType() != 0) {
        return;
    }
    if (stream->getDataType() == DataBlock::TYPE_EVENT) {
        SessInfoLogger::getInstance().sendEventLog(stream);
        stream->setSessLogSent(true);
        return;
    }
    if (timeout) {
        SENDER_LOG(LEVEL_DEBUG, "sesslog timer of %s timeout, send now.", stream->getStreamId().c_str());
    } else if (stream->isResultComplete()) {
        SENDER_LOG(LEVEL_DEBUG, "results of %s received completely, send sesslog.", stream->getStreamId().c_str());
    } else {
        return;
    }
    SessInfoLogger::getInstance().sendSessInfoLog(stream);
    stream->setSessLogSent(true);
}

// Reconnects if the minimum interval has passed, otherwise leaves it to a deferred task. The
// deferral happens after connectionLock is released, because scheduling takes timerLock and the
// two are thereby not nested here.
void DataSender::reconnectUp() {
    bool deferred = false;
    {
        std::lock_guard<std::mutex> lock(connectionLock);
        if (!connection) {
            SENDER_LOG(LEVEL_ERROR, "up connection is NULL.");
            return;
        }
        if (passInterval(lastReconnectTime)) {
            connection->reconnect();
        } else {
            const int32_t status = connection->getStatus();
            // Inside the interval, a link that is connecting or connected needs no further
            // attempt, and one that is closing or closed is left down. Other states get the
            // deferred one.
            deferred = status != Connection::STATUS_CONNECTING && status != Connection::STATUS_CONNECTED &&
                       status != Connection::STATUS_CLOSING && status != Connection::STATUS_CLOSED;
        }
    }
    if (deferred) {
        deferReconnect(lastReconnectTime.load());
    }
}

void DataSender::deferReconnect(int64_t last) {
    const int64_t now = systemTimeMillis(4);
    // One deferred reconnect at a time; the reconnect task cancels every other one when it runs.
    const int64_t pending = deferredReconnectDue.load();
    if (pending != 0 && pending >= now) {
        return;
    }
    // Aims 1 ms past the interval. With an interval of 500 ms, last at 10000 and now at 10200, the
    // delay is 301 ms and the due time 10501. The lower bound of 0 covers an interval that ran out
    // since reconnectUp tested it.
    const int64_t delay = std::max<int64_t>(last + MIN_RETRY_INTERVAL_MS + 1 - now, 0);
    deferredReconnectDue = now + delay;
    SENDER_LOG(LEVEL_DEBUG, "reconnect within %dms of the last one, deferred %ldms.",
               static_cast<int>(MIN_RETRY_INTERVAL_MS), static_cast<long>(delay));
    scheduleTask(TASK_RECONNECT, TYPE_NONE, android::StrongRef<android::RefBase>(), delay);
}

// Each scheduled attempt uses up one of MAX_AUTO_RECONNECTS, whether or not it later succeeds.
// Once they are spent nothing is scheduled until a successful connect resets the count in
// onUpStatus.
void DataSender::scheduleReconnect(int64_t delayMs) {
    if (reconnectCount.load() > MAX_AUTO_RECONNECTS - 1) {
        SENDER_LOG(LEVEL_WARN, "reconnect count reaches %d, won't auto reconnect.", MAX_AUTO_RECONNECTS);
        return;
    }
    SENDER_LOG(LEVEL_DEBUG, "auto reconnect up in %ds.", static_cast<int>(delayMs / 1000));
    scheduleTask(TASK_RECONNECT, TYPE_NONE, android::StrongRef<android::RefBase>(), delayMs);
    ++reconnectCount;
}

// Turns a status change of the up connection into reconnects, resends and counter resets, then
// reports every change to the session, including those that need no action here.
void DataSender::onUpStatus(int32_t previous, int32_t current) {
    switch (current) {
    case Connection::STATUS_CONNECT_TIMEOUT:
    case Connection::STATUS_CONNECT_FAILED: {
        if (current == Connection::STATUS_CONNECT_TIMEOUT) {
            SENDER_LOG(LEVEL_ERROR, "up connect timeout.");
        } else {
            SENDER_LOG(LEVEL_ERROR, "up connect failed.");
        }
        if (hasConnection) {
            // The wait doubles from the count before this attempt is added: 0 gives 2000 ms, 1
            // gives 4000 ms, 2 and above stay at 8000 ms.
            scheduleReconnect((int64_t{1} << (std::min<int32_t>(reconnectCount.load(), 2) + 1)) * 1000);
            const int32_t fails = ++connectFailCount;
            // The count restarts even if the last reset was too recent to ask for another. A
            // further full run of failures is then needed before the session is asked again.
            if (fails > RESET_AFTER_FAILS - 1) {
                connectFailCount = 0;
                if (passInterval(lastResetTime)) {
                    SENDER_LOG(LEVEL_DEBUG, "continued fail count reaches %d, reset connection.", RESET_AFTER_FAILS);
                    if (session) {
                        session->sendMessageDelayed(Message(SESSION_RESET), 0);
                    }
                }
            } else {
                SENDER_LOG(LEVEL_DEBUG, "continued connect fail count is %d.", fails);
            }
        }
        break;
    }
    case Connection::STATUS_CONNECTED:
        SENDER_LOG(LEVEL_DEBUG, "up connected, try to send packet.");
        connectFailCount = 0;
        reconnectCount = 0;
        connectErrorReported = false;
        triggerSend();
        break;
    case Connection::STATUS_TRANS_ERROR:
        SENDER_LOG(LEVEL_ERROR, "up send or receive error.");
        // A fixed wait of one second without back-off, but it draws on the same limited number of
        // automatic attempts as the connect failures.
        scheduleReconnect(1000);
        postLinkLost(current);
        break;
    // Unlike a transfer error, this schedules no reconnect of its own. countResultTimeout sets
    // this status on purpose, and an automatic attempt here would undo it.
    case Connection::STATUS_DISCONNECTED:
        SENDER_LOG(LEVEL_WARN, "up disconnected.");
        postLinkLost(current);
        break;
    default: break;
    }
    postToSession(Message(SESSION_UP_STATUS, previous, current));
}
