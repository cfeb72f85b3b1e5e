/*
 * Turns one received frame into a packet and answers questions about it. parse reads the protobuf
 * envelope, copies its stream header, has openPayload decrypt and then inflate the data, and hands
 * the plain bytes to parseDataMessage, which fills the fields by message type. The parsed message
 * stays in the packet, and the later getters look up parameters in it through resultData. The
 * values of getSub, getRstId and getResultJson are worked out from it on request and kept.
 */
#include "recv_packet.h"

#include <climits>

#include "aes_cipher.h"
#include "compression.h"
#include "json_util.h"
#include "logger.h"

namespace pbtp = com::corvane::xelu::api::protocol;

namespace {

const char* const TAG = "RecvPacket";

// The caller passes its own __LINE__, since one taken here would be the same for each failure.
void logError(int line, const char* text) {
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, line, "%s", text);
}

// Decrypts and inflates as the stream header says; the empty string when either step fails.
std::string openPayload(const std::string& payload, int32_t encrypted, int32_t compressed, int32_t keyIndex) {
    std::string plain;
    // Any other encryption value leaves plain empty, so a frame marked 2, for example, ends as a
    // failure in parse instead of being read as clear text.
    if (encrypted == 0) {
        plain = payload;
    } else if (encrypted == 1) {
        AesCipher cipher(buildAesKey(keyIndex), AesCipher::DECRYPT, AesCipher::MODE_CBC);
        plain = stripPkcs7Padding(
            cipher.decrypt(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size())));
    }
    if (compressed != 1) {
        return plain;
    }
    std::string inflated;
    // A stream that stops short is damaged data, not a shorter result.
    if (plain.empty() || !decompressData(plain.data(), static_cast<int>(plain.size()), inflated, false)) {
        return std::string();
    }
    return inflated;
}

}  // namespace

// A frame without a stream part keeps these two values, as parse replaces them only from a stream
// header.
RecvPacket::RecvPacket() {
    encrypted = 0;
    compressed = 1;
}

RecvPacket::~RecvPacket() = default;

std::string RecvPacket::toString() const {
    return "streamId=" + streamId + "\n" + "frameId=" + std::to_string(frameId) + "\n" +
           "retCode=" + std::to_string(retCode) + "\n";
}

// The content string is written only for result messages. After an acknowledgement or an early
// failure it still holds what the caller put in, so text from a previous frame would survive in a
// reused string.
android::StrongRef<RecvPacket> RecvPacket::parse(const uint8_t* data, size_t length, std::string& content) {
    android::StrongRef<RecvPacket> packet(new RecvPacket());
    pbtp::XELUPBTPMSG& msg = packet->pbtpMsg;
    // ParseFromArray takes an int, so a larger size_t would change its value in the cast; it is
    // refused before the call.
    if (data == nullptr || length > static_cast<size_t>(INT_MAX) ||
        !msg.ParseFromArray(data, static_cast<int>(length))) {
        logError(__LINE__, "parse pbtp data failed.");
        return android::StrongRef<RecvPacket>();
    }
    packet->msgFlags = msg.mmsgflags();
    packet->pbtpVersion = msg.mversion();
    // A frame without the stream flag is a valid packet that carries only the flags and the
    // version; hasDataMessage stays false for it and the result getters find no data.
    if ((packet->msgFlags & FLAG_STREAM) == 0) {
        packet->packed = true;
        return packet;
    }
    const pbtp::Stream& stream = msg.mstream();
    // A stream part without data is as unreadable as a broken envelope.
    if (stream.mdatalist_size() == 0) {
        logError(__LINE__, "parse pbtp data failed.");
        return android::StrongRef<RecvPacket>();
    }
    const pbtp::StreamInfo& header = stream.mstreaminfo();
    packet->infoType = header.minfotype();
    packet->streamNum = header.mkeyindex();
    packet->infoValue3 = header.mvalue3();
    packet->infoValue4 = header.mvalue4();
    packet->encrypted = header.mencrypttype();
    packet->compressed = header.mcompresstype();
    packet->infoValue7 = header.mvalue7();
    packet->infoValue8 = header.mvalue8();
    packet->errorInfo = header.merrorinfo();

    const std::string plain =
        openPayload(stream.mdatalist(0).mpayload(), packet->encrypted, packet->compressed, packet->streamNum);
    // A payload that opens to nothing counts as a failure too, since the empty string is the only
    // error sign openPayload has.
    if (plain.empty()) {
        logError(__LINE__, "decrypt or decompress failed.");
        return android::StrongRef<RecvPacket>();
    }
    if (!packet->parseDataMessage(plain, content)) {
        logError(__LINE__, "parse XELUCsMsg failed.");
        return android::StrongRef<RecvPacket>();
    }
    packet->packed = true;
    return packet;
}

bool RecvPacket::parseDataMessage(const std::string& bytes, std::string& content) {
    if (!csMsg.ParseFromString(bytes)) {
        return false;
    }
    dataMessageParsed = true;
    msgType = csMsg.mmsgtype();
    const XELUDataMsg::StructMetaData& meta = csMsg.mmetadata();
    sid = meta.msessionid();
    appId = meta.mappid();
    uid = meta.muid();
    chid = meta.msvrinstid();
    if (msgType == MSG_ACK) {
        const XELUDataMsg::StructUploadDataResponse& response = csMsg.muploadresponse();
        retCode = response.mretcode();
        description = response.mdescripion();
        ackedFrameId = response.mframeid();
        frameId = ackedFrameId;
        const auto found = response.muploadparams().find("stmid");
        if (found != response.muploadparams().cend()) {
            streamId = found->second;
        }
    } else if (msgType == MSG_RESULT || msgType == MSG_SYNC_RESULT) {
        const XELUDataMsg::StructDownloadDataResult& result = csMsg.mdownloadresult();
        retCode = result.mretcode();
        svrSub = result.msvrsub();
        description = result.mdescripion();
        const XELUDataMsg::StructData& data = result.mdata();
        dataType = data.mdatatype();
        dataStatus = data.mstreaminfo().mdatastatus();
        frameId = data.mstreaminfo().mframeid();
        streamId = data.mstreaminfo().mstreamid();
        // For example, frame id 0 with status 0 becomes 1 and 3, whereas frame id 4 with status 1
        // is kept as received.
        if (frameId == 0) {
            // A result without frame numbering is a stream of one.
            frameId = 1;
            dataStatus = 3;
        }
        dataFormat = data.mcontent().mdataformat();
        dataEncode = data.mcontent().mdataencode();
        content = data.mcontent().mcontentdata();
        contentLength = static_cast<int32_t>(content.size());
        Json::Value parsed;
        if (JsonUtil::parse(content, parsed) && parsed.isObject() && parsed.isMember("intent") &&
            parsed["intent"].isObject()) {
            intent = parsed["intent"];
        }
    }
    return true;
}

// A protobuf getter returns a default message for an absent part, so the has_ checks are what
// tells "no result" from a result with empty fields. The pointer leads into csMsg and is valid
// only as long as the packet.
const XELUDataMsg::StructData* RecvPacket::resultData() const {
    if (!dataMessageParsed || !csMsg.has_mdownloadresult() || !csMsg.mdownloadresult().has_mdata()) {
        return nullptr;
    }
    return &csMsg.mdownloadresult().mdata();
}

// With args {"n":5,"o":{"a":1},"z":null}, "n" gives the text 5, "o" gives its JSON text and "z"
// gives the empty string. A missing key, unreadable args and an empty value look the same to the
// caller.
std::string RecvPacket::getArg(const std::string& key) const {
    const XELUDataMsg::StructData* data = resultData();
    if (data == nullptr) {
        return std::string();
    }
    const auto found = data->mdataparams().find("args");
    if (found == data->mdataparams().cend()) {
        return std::string();
    }
    Json::Value args;
    if (!JsonUtil::parse(found->second, args) || !args.isObject() || !args.isMember(key)) {
        return std::string();
    }
    const Json::Value& value = args[key];
    if (value.isString()) {
        return value.asString();
    }
    if (value.isObject() || value.isArray()) {
        return JsonUtil::toString(value);
    }
    return value.isNull() ? std::string() : value.asString();
}

std::string RecvPacket::getSub() {
    // An empty answer is not remembered: a packet without this argument parses args again on every
    // call.
    if (sub.empty()) {
        sub = getArg("sub");
    }
    return sub;
}

std::string RecvPacket::getRstId() {
    if (rstId.empty()) {
        rstId = getArg("rstid");
    }
    return rstId;
}

std::map<std::string, std::string> RecvPacket::getContentParams() const {
    std::map<std::string, std::string> out;
    const XELUDataMsg::StructData* data = resultData();
    if (data != nullptr) {
        out.insert(data->mcontent().mdatacontentparams().cbegin(), data->mcontent().mdatacontentparams().cend());
    }
    return out;
}

// Args {"sub":"x"} with content args {"a":1} give one data entry whose params is {"sub":"x"} and
// whose content array holds {"a":1,"cnt_id":"0"}. With neither text present, params is null and
// the content object holds cnt_id alone.
std::string RecvPacket::getResultJson() {
    if (!resultJson.empty()) {
        return resultJson;
    }
    std::string paramsText;
    std::string contentText;
    const XELUDataMsg::StructData* data = resultData();
    if (data != nullptr) {
        const auto params = data->mdataparams().find("args");
        if (params != data->mdataparams().cend()) {
            paramsText = params->second;
        }
        const auto contentArgs = data->mcontent().mdatacontentparams().find("args");
        if (contentArgs != data->mcontent().mdatacontentparams().cend()) {
            contentText = contentArgs->second;
        }
    }
    Json::Value params;
    Json::Value contentObject;
    if (paramsText.empty() || !JsonUtil::parse(paramsText, params)) {
        params = Json::Value();
    }
    if (contentText.empty() || !JsonUtil::parse(contentText, contentObject)) {
        contentObject = Json::Value();
    }
    // A content that parsed to something other than an object cannot take the id; it starts afresh.
    if (!contentObject.isObject() && !contentObject.isNull()) {
        contentObject = Json::Value(Json::objectValue);
    }
    // Indexing a null value by name turns it into an object in JsonCpp, so absent content works
    // here too; a cnt_id that came with the content is overwritten.
    contentObject["cnt_id"] = "0";
    Json::Value entry(Json::objectValue);
    entry["params"] = params;
    entry["content"] = Json::Value(Json::arrayValue);
    entry["content"].append(contentObject);
    Json::Value root(Json::objectValue);
    root["data"] = Json::Value(Json::arrayValue);
    root["data"].append(entry);
    resultJson = JsonUtil::toString(root);
    return resultJson;
}
