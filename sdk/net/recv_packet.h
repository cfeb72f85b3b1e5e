// RecvPacket: one frame from the up connection turned into a packet: an acknowledgement of an uploaded
// frame or a result, with the parameters the result JSON and the result merging read. RecvResult pairs
// a result packet with its content text for the session.
// The result JSON and the sub and rstid caches fill on first use without a lock: one thread at a time.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>

#include "XELUDataMsg.pb.h"
#include "XELUPBTP.pb.h"
#include "data_packet.h"

class RecvPacket : public DataPacket {
public:
    enum MsgType { MSG_ACK = 1, MSG_RESULT = 2, MSG_SYNC_RESULT = 5 };

    RecvPacket();
    ~RecvPacket() override;

    // Every frame is outside input: null (with one error line) when it is no envelope, its stream part
    // is unusable, the payload does not decrypt or inflate completely, or it is no data message.
    static android::StrongRef<RecvPacket> parse(const uint8_t* data, size_t length, std::string& content);

    std::string toString() const override;

    int32_t getRetCode() const { return retCode; }
    const std::string& getDescription() const { return description; }
    int32_t getAckedFrameId() const { return ackedFrameId; }
    const std::string& getSvrSub() const { return svrSub; }
    int32_t getContentLength() const { return contentLength; }
    const Json::Value& getIntent() const { return intent; }
    int64_t getRecvTime() const { return recvTime; }
    int64_t getHandleTime() const { return handleTime; }
    int32_t getResultIndex() const { return resultIndex; }
    void setRecvTime(int64_t value) { recvTime = value; }
    void setHandleTime(int64_t value) { handleTime = value; }
    void setResultIndex(int32_t value) { resultIndex = value; }

    // The key's value in the JSON object held as text under "args" of the result data's parameters.
    std::string getArg(const std::string& key) const;
    std::string getSub();
    std::string getRstId();
    std::map<std::string, std::string> getContentParams() const;
    std::string getResultJson();

    // For tests and the session-information records.
    bool hasDataMessage() const { return dataMessageParsed; }
    const XELUDataMsg::XELUCSMsg& getDataMessage() const { return csMsg; }

private:
    bool parseDataMessage(const std::string& bytes, std::string& content);
    const XELUDataMsg::StructData* resultData() const;

    int32_t retCode = 0;
    int32_t resultIndex = 0;
    std::string description;
    int32_t ackedFrameId = 0;
    std::string svrSub;
    std::string resultJson;
    int32_t contentLength = 0;
    Json::Value intent;
    std::string sub;
    std::string rstId;
    int64_t recvTime = 0;
    int64_t handleTime = 0;
    bool dataMessageParsed = false;
    XELUDataMsg::XELUCSMsg csMsg;
    com::corvane::xelu::api::protocol::XELUPBTPMSG pbtpMsg;
};

class RecvResult : public android::RefBase {
public:
    RecvResult(const android::StrongRef<RecvPacket>& packet, const std::string& content)
        : packet(packet), content(content) {}
    ~RecvResult() override = default;

    const android::StrongRef<RecvPacket>& getPacket() const { return packet; }
    const std::string& getContent() const { return content; }

private:
    android::StrongRef<RecvPacket> packet;
    std::string content;
};
