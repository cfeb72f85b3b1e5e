// The data sender's receiving side: frames from the up connection parsed and dispatched on the
// connection's receive thread; acknowledgements handed to "XELUTimer", results filed in their stream
// and posted to the session (TTS audio in frame order), sync results reported.
#include "clocks.h"
#include "data_sender.h"
#include "data_sender_log.h"
#include "json_params.h"
#include "json_util.h"
#include "xelu_setting.h"

void DataSender::onUpError(int32_t code, const Json::Value& error) {
    // A failed connect reaches the application once per run of failures, when it happens; the
    // retries are the sender's business. A connect time-out is a network failure to it as well.
    if (code == ERROR_TIMEOUT || code == ERROR_NETWORK) {
        if (connectErrorReported.exchange(true)) {
            return;
        }
        code = ERROR_NETWORK;
    }
    postToSession(
        Message(SESSION_ERROR, code, 0, std::string(),
                android::StrongRef<android::RefBase>(new xelu::JsonParamsHolder(new xelu::JsonParams(error)))));
}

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
        heldTtsTexts[packet.get()] = HeldText{packet, text};
        ready = recvStream->takeReadyPackets();
        for (const android::StrongRef<RecvPacket>& next : ready) {
            auto it = heldTtsTexts.find(next.get());
            texts.push_back(it == heldTtsTexts.cend() ? std::string() : it->second.text);
            if (it != heldTtsTexts.cend()) {
                heldTtsTexts.erase(it);
            }
        }
    }
    for (size_t i = 0; i < ready.size(); ++i) {
        postToSession(Message(SESSION_RESULT, 0, 0, scene,
                              android::StrongRef<android::RefBase>(new RecvResult(ready[i], texts[i]))));
    }
    onTtsProgress(stream, packet, recvStream->isComplete());
}

void DataSender::onSyncResult(const android::StrongRef<RecvPacket>& packet) {
    // The stream is taken before the result task can run: that task removes it from the registry.
    android::StrongRef<DataStream> stream = streamManager->getStream(packet->getStreamId());
    postResult(packet);
    if (!stream) {
        return;
    }
    const std::string sid = packet->getSid();
    const std::string tag = stream->getTag();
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
