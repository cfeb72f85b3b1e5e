// DataPacket: what an outgoing and an incoming stream frame share: the session's identities, the
// block's place in its data stream, and the transport header values of its stream part.
// No lock: one thread uses a packet at a time (the data sender's thread or its timer tasks).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "ref_base.h"

// The protocol version every outgoing transport message carries.
int32_t getPbtpVersion();

class DataPacket : public android::RefBase {
public:
    static constexpr int32_t NO_TYPE = std::numeric_limits<int32_t>::min();
    // Bits of the transport message's flags.
    static constexpr int32_t FLAG_PING_PONG = 0x1;
    static constexpr int32_t FLAG_STREAM = 0x100;

    DataPacket() = default;
    ~DataPacket() override = default;

    virtual std::string toString() const;

    void setSid(const std::string& value) { sid = value; }
    void setAppId(const std::string& value) { appId = value; }
    void setUid(const std::string& value) { uid = value; }
    void setChid(const std::string& value) { chid = value; }
    void setMsgFlags(int32_t value) { msgFlags = value; }
    void setStreamNum(int32_t value) { streamNum = value; }

    std::string getSid() const { return sid; }
    const std::string& getAppId() const { return appId; }
    const std::string& getUid() const { return uid; }
    const std::string& getChid() const { return chid; }
    std::string getStreamId() const { return streamId; }
    const std::string& getDataFormat() const { return dataFormat; }
    const std::string& getDataEncode() const { return dataEncode; }
    int32_t getFrameId() const { return frameId; }
    int32_t getDataStatus() const { return dataStatus; }
    int32_t getDataType() const { return dataType; }
    int32_t getMsgType() const { return msgType; }
    int32_t getMsgFlags() const { return msgFlags; }
    int32_t getReceivedVersion() const { return pbtpVersion; }
    int32_t getStreamNum() const { return streamNum; }
    int32_t getEncrypted() const { return encrypted; }
    int32_t getCompressed() const { return compressed; }
    const std::string& getErrorInfo() const { return errorInfo; }
    bool isPacked() const { return packed; }
    bool isBos() const;
    bool isEos() const;

protected:
    std::string sid;
    std::string appId;
    std::string uid;
    std::string chid;
    std::string dataFormat;
    std::string dataEncode;
    std::string streamId;
    int32_t frameId = 0;
    int32_t dataStatus = 0;
    int32_t dataType = NO_TYPE;
    int32_t msgType = NO_TYPE;
    int32_t pingPongValue = 0;
    // The stream part's header values, in the order of its StreamInfo fields 1-9.
    int32_t infoType = 0;
    int32_t streamNum = 0;
    int32_t infoValue3 = 0;
    int32_t infoValue4 = 0;
    int32_t encrypted = 0;
    int32_t compressed = 1;
    int32_t infoValue7 = 0;
    int32_t infoValue8 = 0;
    std::string errorInfo;
    int32_t msgFlags = 0;
    int32_t pbtpVersion = 0;
    bool packed = false;
};
