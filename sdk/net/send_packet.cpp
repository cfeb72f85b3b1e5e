/*
 * Turns one data block into a transport message and tracks its acknowledgement. Construction moves
 * the stream's identifiers out of the block's parameters; pack() then builds the inner data
 * message, compresses it if large, encrypts it and wraps it with the key index the other end
 * needs. Packing can be repeated for a resend, and from the second send on it adds the session's
 * identities. The acknowledgement and its timer id change together under one mutex, so sender and
 * timer threads may arrive in either order.
 */
#include "send_packet.h"

#include <memory>

#include "XELUDataMsg.pb.h"
#include "aes_cipher.h"
#include "compression.h"
#include "logger.h"
#include "recv_packet.h"

namespace pbtp = com::corvane::xelu::api::protocol;

namespace {
const char* const TAG = "SendPacket";
}

SendPacket::SendPacket(const android::StrongRef<DataBlock>& dataBlock) : block(dataBlock) {
    frameId = 0;
    msgType = 0;
    // Without a block the packet is still a valid object: the ids stay at their defaults, pack()
    // returns false and isExpired() is false.
    if (!block) {
        return;
    }
    // A reference, so the take calls below alter the block itself. A second packet built from the
    // same block would find no "stmid" and get an empty stream id.
    xelu::JsonParams& params = block->params;
    if (params.hasKey("vcmsg_type")) {
        msgType = params.getInt("vcmsg_type", 0);
    }
    streamId = params.takeString("stmid", "");
    prepTime = params.takeInt64("prep_time", 0);
    dataFormat = params.takeString("dtf", "");
    dataEncode = params.takeString("dte", "");
    streamNum = 0;
    dataStatus = block->dataStatus;
    // Types outside 0 to 2 collapse to NO_TYPE; a block of type 3, for example, goes out with its
    // type field unset.
    dataType = (block->dataType >= 0 && block->dataType <= 2) ? block->dataType : NO_TYPE;
    encrypted = 0;
    compressed = 0;
    packed = false;
}

SendPacket::~SendPacket() = default;

void SendPacket::setSendTime(int64_t now) {
    // With a prepTime of 1000, a send at 1250 gives 250, one at 900 gives -1 and one at 101001
    // gives -2, while exactly 100000 ms is still kept. A block without "prep_time" counts from 0,
    // so a wall-clock send time gives -2.
    int64_t delay = now - prepTime;
    if (delay < 0) {
        delay = PREP_DELAY_NEGATIVE;
    } else if (delay > PREP_DELAY_LIMIT_MS) {
        delay = PREP_DELAY_TOO_LONG;
    }
    prepDelay = delay;
    sendTime = now;
}

void SendPacket::setAck(const android::StrongRef<RecvPacket>& packet) {
    std::lock_guard<std::mutex> lock(ackMutex);
    ack = packet;
}

// Hands out a strong reference taken under the lock, so the packet stays alive for the caller even
// if the acknowledgement is replaced meanwhile.
android::StrongRef<RecvPacket> SendPacket::getAck() const {
    std::lock_guard<std::mutex> lock(ackMutex);
    return ack;
}

void SendPacket::setAckTaskId(int32_t value) {
    std::lock_guard<std::mutex> lock(ackMutex);
    ackTaskId = value;
}

int32_t SendPacket::getAckTaskId() const {
    std::lock_guard<std::mutex> lock(ackMutex);
    return ackTaskId;
}

// The check and the store share one lock. If the timer is armed first, storeAckTask(7) is true and
// acknowledge() returns 7; if the acknowledgement wins, acknowledge() returns -1 and
// storeAckTask(7) is false. Either way exactly one side learns that timer 7 must be cancelled.
bool SendPacket::storeAckTask(int32_t id) {
    std::lock_guard<std::mutex> lock(ackMutex);
    if (ack) {
        return false;
    }
    ackTaskId = id;
    return true;
}

int32_t SendPacket::acknowledge(const android::StrongRef<RecvPacket>& packet) {
    std::lock_guard<std::mutex> lock(ackMutex);
    ack = packet;
    const int32_t id = ackTaskId;
    // Cleared on hand-over, so a repeated acknowledgement gets -1 and does not cancel the same id
    // twice.
    ackTaskId = -1;
    return id;
}

int32_t SendPacket::takeAckTask() {
    std::lock_guard<std::mutex> lock(ackMutex);
    const int32_t id = ackTaskId;
    ackTaskId = -1;
    return id;
}

int64_t SendPacket::getAckDelay() const {
    const android::StrongRef<RecvPacket> answered = getAck();
    return answered ? answered->getRecvTime() - sendTime : -1;
}

bool SendPacket::isExpired(int64_t now) const { return block ? block->isExpired(now) : false; }

bool SendPacket::pack(pbtp::XELUPBTPMSG& message, bool withContext) {
    if (!block) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "pack CsMsg failed, send data is null.");
        return false;
    }
    const bool begin = isBos();
    XELUDataMsg::XELUCSMsg csMsg;
    XELUDataMsg::StructUploadDataRequest* request = csMsg.mutable_muploadrequest();
    XELUDataMsg::StructData* data = request->mutable_mdata();
    XELUDataMsg::StructDataContent* content = data->mutable_mcontent();
    content->set_mdataformat(dataFormat);
    content->set_mdataencode(dataEncode);
    const uint8_t* bytes = block->getData();
    if (bytes != nullptr) {
        content->set_mcontentdata(bytes, block->getDataLen());
    }
    XELUDataMsg::StructDataStreamInfo* streamInfo = data->mutable_mstreaminfo();
    streamInfo->set_mdatastatus(static_cast<XELUDataMsg::DataStatus>(dataStatus));
    streamInfo->set_mframeid(frameId);
    streamInfo->set_mstreamid(streamId);

    info = "streamId=" + streamId + "\nframeId=" + std::to_string(frameId) + "\nsid=" + sid +
           "\ndataType=" + std::to_string(dataType) + "\ndataStatus=" + std::to_string(dataStatus) +
           "\ndataLen=" + std::to_string(block->getDataLen());
    if (begin) {
        // The takes below work on a copy, since a resend packs again and must still find these
        // values in the block.
        xelu::JsonParams copy(block->params.getJson());
        const std::string args = copy.takeString("args", "");
        const std::string userParams = copy.takeString("userparams", "");
        const std::string params = copy.takeString("params", "");
        (*content->mutable_mdatacontentparams())["args"] = args;
        info += "\nargs=" + args + "\nparams=" + params + "\nuserParams=" + userParams;
        const Json::Value& rest = copy.getJson();
        // What is left after the takes is forwarded by name, but only string values; numbers and
        // nested objects are skipped. The object check matters because JsonCpp refuses to list the
        // members of an array or a scalar.
        if (rest.isObject()) {
            for (const std::string& name : rest.getMemberNames()) {
                if (rest[name].isString()) {
                    (*data->mutable_mdataparams())[name] = rest[name].asString();
                }
            }
        }
        (*request->mutable_muploadparams())["userparams"] = userParams;
        (*request->mutable_muploadparams())["params"] = params;
    }
    if (dataType != NO_TYPE) {
        data->set_mdatatype(static_cast<XELUDataMsg::DataType>(dataType));
    }
    request->set_mframeid(frameId);

    // Later frames normally travel without identities. Frame 5 on its first send has none, but
    // once sendCount is 1 its resend carries them, as it may go out on a connection that has not
    // seen the stream's beginning.
    const bool withIdentity = begin || sendCount >= 1 || withContext;
    if (withIdentity) {
        XELUDataMsg::StructMetaData* meta = csMsg.mutable_mmetadata();
        meta->set_msessionid(sid);
        meta->set_mappid(appId);
        meta->set_muid(uid);
        meta->set_msvrinstid(chid);
    }
    csMsg.set_mmsgtype(static_cast<XELUDataMsg::CsMsgType>(msgType));

    // The caller's message may hold an earlier packet, so it is emptied before any field is set.
    message.Clear();
    message.set_mmsgflags(static_cast<pbtp::PbtpMsgFlag>(msgFlags));
    message.set_mversion(getPbtpVersion());
    if ((msgFlags & FLAG_PING_PONG) != 0) {
        message.mutable_mpingpong()->set_mpingpongtype(static_cast<pbtp::PingPongType>(pingPongValue));
    }
    // Only this flag puts the data message on the wire. The ping-pong flag is independent, so one
    // message can carry both.
    if ((msgFlags & FLAG_STREAM) != 0) {
        pbtp::Stream* stream = message.mutable_mstream();
        pbtp::StreamInfo* header = stream->mutable_mstreaminfo();
        header->set_minfotype(pbtp::STREAM_INFO_DEFAULT);
        // Must be the same number that buildAesKey() gets below, as it tells the receiver which
        // key opens the payload.
        header->set_mkeyindex(streamNum);
        header->set_mvalue3(0);
        header->set_mvalue4(0);

        const std::string serialised = csMsg.SerializeAsString();
        std::string plain;
        // 512 bytes go as they are, 513 are compressed. Compression has to come before encryption
        // because ciphertext hardly shrinks.
        if (serialised.size() <= COMPRESS_THRESHOLD) {
            plain = serialised;
            compressed = 0;
        } else {
            compressData(serialised.data(), static_cast<int>(serialised.size()), plain, false, -1);
            compressed = 1;
        }
        AesCipher cipher(buildAesKey(streamNum), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
        const std::string sealed =
            cipher.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()));
        if (sealed.empty()) {
            // A payload that cannot be sealed must not leave in the clear or as an empty frame.
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                                   "pack CsMsg failed, encrypt failed.");
            message.Clear();
            return false;
        }
        encrypted = 1;
        stream->add_mdatalist()->set_mpayload(sealed);
        header->set_mencrypttype(static_cast<pbtp::EncryptType>(encrypted));
        header->set_mcompresstype(static_cast<pbtp::CompressType>(compressed));
        // Repeats the ids outside the encrypted payload, where they can be read before it is
        // opened.
        if (withIdentity) {
            pbtp::StreamContext* context = stream->mutable_mcontext();
            context->set_mcontexttype(pbtp::CONTEXT_SESSION);
            (*context->mutable_mstreamcontext())["chid"] = chid;
            (*context->mutable_mstreamcontext())["sid"] = sid;
        }
    }
    // Measured last, so it covers the headers and the encrypted payload, not the size of the
    // block's data.
    packedSize = static_cast<int64_t>(message.ByteSizeLong());
    packed = true;
    return true;
}
