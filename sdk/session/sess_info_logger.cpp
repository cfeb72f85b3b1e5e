/*
 * Turns an ended upload stream into a JSON log record and hands it to SessLogManager.
 * buildSessInfoRecord gathers the stream's packets, errors and results into one nested record,
 * while buildEventRecord makes a flat, shorter one. The matching send methods build and submit
 * under mMutex, which also guards the started flag, so start must come first or they return false.
 * Both builders read lists the stream offers only to readers after its end, so they must not run
 * on a stream that is still growing. The heartbeat log instead takes its JSON ready-made from the
 * system information.
 */
#include "sess_info_logger.h"

#include <cstdlib>

#include "clocks.h"
#include "data_block.h"
#include "identifiers.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "params_manager.h"
#include "recv_packet.h"
#include "sess_log.h"
#include "sess_log_manager.h"
#include "sub_results.h"

namespace {
const char* const TAG = "SessInfoLogger";
const char* const LOG_VERSION = "3.0";
// The order matters: "cmd" is taken from the first packet met in this order, so an "iat" packet
// takes precedence over the others.
const char* const RESULT_SUBS[] = {"iat", "nlp", "tpp", "tts", "itrans"};

// Text without a leading number, the empty text included, gives 0, and anything after the digits
// is ignored: "12ab" gives 12.
int32_t toInt(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

Json::Value errorsJson(const android::StrongRef<DataStream>& stream) {
    Json::Value errors(Json::arrayValue);
    for (const auto& error : stream->getNetErrors()) {
        Json::Value item;
        if (error) {
            error->toJson(item);
        }
        errors.append(item);
    }
    // An empty list is logged as [null], so the array always has at least one element. A null
    // entry in the list also becomes null.
    if (errors.empty()) {
        errors.append(Json::Value());
    }
    return errors;
}

std::string recordSid(const android::StrongRef<DataStream>& stream) {
    std::string sid = stream->getSid();
    // A stream that has no sid yet gets one made from the app id and stream id, so its record
    // still carries an identifier.
    if (sid.empty()) {
        sid = makeUidSid(ParamsManager::getAppId(), "scs", stream->getStreamId());
    }
    return sid;
}

// The time of the last block that still carried voice: walk back from the last frame until vad_eos ms of
// 16 kHz 16-bit audio lie behind, and take the detect time of the block before that.
int64_t lastVoiceTime(const android::StrongRef<DataStream>& stream, int64_t vadEos) {
    const auto& packets = stream->getPacketList();
    if (!stream->isEnded() || packets.empty() || !packets.back()) {
        return -1;
    }
    int32_t frame = packets.back()->getFrameId();
    if (frame == 0) {
        frame = -1;
    }
    // 16000 samples of 2 bytes a second are 32 bytes per millisecond, so a vad_eos of 1000 ms
    // means 32000 bytes.
    const int64_t target = vadEos * 32;
    int64_t sum = 0;
    int32_t reached = -1;
    // With blocks of 1280 bytes, 32000 bytes take 25 blocks: from a last frame of 100 the walk
    // stops at 76, and the time comes from frame 75. A target of 0 is met at the last frame at
    // once, giving the one before it.
    for (int32_t f = frame; f >= 1; --f) {
        android::StrongRef<SendPacket> packet = stream->getPacket(f);
        if (packet && packet->getDataBlock()) {
            // The length before compression is needed, since only raw audio converts to time. The
            // default of 1280 bytes is 40 ms.
            sum += packet->getDataBlock()->params.getInt("uncompress_block_len", 1280);
        }
        if (sum >= target) {
            reached = f;
            break;
        }
    }
    // The whole stream is shorter than the trailing silence asked for, so there is no earlier
    // block to name.
    if (reached < 0) {
        return -1;
    }
    // Frame ids start at 1, so a walk that ends only at frame 1 has no block before it and the
    // result is -1.
    android::StrongRef<SendPacket> before = stream->getPacket(reached - 1);
    if (!before || !before->getDataBlock()) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "last valid send block not found.");
        return -1;
    }
    return before->getDataBlock()->params.getInt64("block_detect_time", -1);
}

void fillSessionBase(Json::Value& info, const android::StrongRef<DataStream>& stream) {
    info["appid"] = ParamsManager::getAppId();
    info["chid"] = stream->getChid();
    info["uid"] = getSystemInfo("uid");
}

}  // namespace

SessInfoLogger& SessInfoLogger::getInstance() {
    static SessInfoLogger instance;
    return instance;
}

std::string SessInfoLogger::macText(const std::string& mac) {
    if (!mac.empty() && mac.find("rzt_mac") != std::string::npos) {
        // Cuts at the first colon only, so the colons inside the address survive:
        // "rzt_mac:00:11:22" gives "00:11:22". Text without the marker, or with it but without a
        // colon, comes back unchanged.
        const size_t colon = mac.find(':');
        if (colon != std::string::npos) {
            return mac.substr(colon + 1);
        }
    }
    return mac;
}

void SessInfoLogger::start() {
    std::lock_guard<std::mutex> lock(mMutex);
    // Repeated starts do nothing and are not counted, so a single stop ends logging however often
    // start was called.
    if (!mStarted) {
        SessLogManager::createInstance();
        mStarted = true;
    }
}

void SessInfoLogger::stop() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStarted) {
        SessLogManager::destroyInstance();
        mStarted = false;
    }
}

bool SessInfoLogger::isStarted() {
    std::lock_guard<std::mutex> lock(mMutex);
    // The answer may be out of date as soon as the lock is released, which is why the send methods
    // test the flag themselves under the same lock.
    return mStarted;
}

// Builds the full session record; a null stream gives an empty object. It takes no lock because
// sendSessInfoLog calls it with mMutex held, and locking that mutex again on the same thread would
// be an error.
Json::Value SessInfoLogger::buildSessInfoRecord(const android::StrongRef<DataStream>& stream) {
    Json::Value record(Json::objectValue);
    if (!stream) {
        return record;
    }
    record["log_ver"] = LOG_VERSION;
    record["sid"] = recordSid(stream);
    Json::Value sess(Json::objectValue);
    fillSessionBase(sess, stream);
    const bool vadEnable = ParamsManager::getBool("vad", "vad_enable", true);
    sess["vad_enable"] = vadEnable ? 1 : 0;
    ParamsManager::fillSdkInfo(sess);
    sess["mic_type"] = -1;
    sess["mac"] = macText(getMacAddress());
    sess["stmid"] = stream->getStreamId();
    sess["rslt_src"] = "up";

    Json::Value up(Json::objectValue);
    up["n_datal"] = static_cast<Json::Int>(stream->getDataLength());
    up["n_fdt"] = static_cast<Json::Int64>(stream->getFirstSendTime());
    up["n_ldt"] = static_cast<Json::Int64>(stream->getLastSendTime());
    up["n_pckl"] = static_cast<Json::Int>(stream->getSentBytes());

    const int32_t dataType = stream->getDataType();
    std::string scene;
    std::string interactMode = "continuous";
    int64_t vadEos = 0;
    int32_t outVadEos = 0;
    // These start as null and turn into arrays at the first append, so a stream without usable
    // packets logs null here, not an empty array.
    Json::Value dls, upT, sendCount;
    for (const auto& packet : stream->getPacketList()) {
        // Skipping the packet for all three lists together keeps them in step: the same position
        // in each belongs to the same packet.
        if (!packet || !packet->getDataBlock()) {
            continue;
        }
        const auto& block = packet->getDataBlock();
        dls.append(static_cast<Json::UInt>(block->getDataLen()));
        upT.append(static_cast<Json::Int64>(packet->getAckDelay()));
        sendCount.append(packet->getSendCount());
        if (packet->isBos()) {
            Json::Value params;
            const std::string text = block->params.getString("params", "");
            // The begin packet holds its parameters as JSON text. If that is missing, unreadable
            // or no object, the scene stays empty and the mode stays "continuous".
            if (!text.empty() && JsonUtil::parse(text, params) && params.isObject()) {
                if (params.isMember("scene")) {
                    scene = params["scene"].asString();
                }
                if (params.isMember("interact_mode")) {
                    interactMode = params["interact_mode"].asString();
                }
            }
            vadEos = toInt(block->params.getString("vad_eos", "0"));
        }
        // Only an audio end packet can bring this value. When it is non-zero, the walk back
        // through the blocks further down is skipped and "u_lvdt" stays -1.
        if (packet->isEos() && block->dataType == DataBlock::TYPE_AUDIO) {
            outVadEos = block->params.getInt("out_vad_eos", 0);
            up["out_vad_eos"] = outVadEos;
        }
    }
    if (vadEnable && dataType == DataBlock::TYPE_AUDIO) {
        up["vad_eos"] = static_cast<Json::Int>(vadEos);
    }
    up["n_dls"] = dls;
    up["n_up_t"] = upT;
    up["n_snd_cnt"] = sendCount;
    up["u_datal"] = static_cast<Json::Int>(stream->getDataLength());
    up["ntt"] = getSystemInfo("net_type");
    up["dtype"] = DataBlock::getDataTypeName(dataType);
    const int64_t firstData = stream->getFirstDataTime();
    const int64_t duration = stream->getDataDuration();
    up["u_fdt"] = static_cast<Json::Int64>(firstData);
    // This is the duration as the stream reports it, not a point in time; "p_eos" below adds it to
    // the first data time. A first time of 5000 and a duration of 1200 give 6200.
    up["u_ldt"] = static_cast<Json::Int64>(duration);
    int64_t lastVoice = -1;
    if (outVadEos == 0 && dataType == DataBlock::TYPE_AUDIO) {
        lastVoice = lastVoiceTime(stream, vadEos);
    }
    up["u_lvdt"] = static_cast<Json::Int64>(lastVoice);
    up["p_eos"] = static_cast<Json::Int64>(firstData + duration);
    up["net_errors"] = errorsJson(stream);
    Json::Value cloudErrors(Json::arrayValue);
    for (int32_t code : stream->getCloudErrors()) {
        cloudErrors.append(code);
    }
    if (cloudErrors.empty()) {
        cloudErrors.append(Json::Value());
    }
    up["cloud_errors"] = cloudErrors;
    // An error of the whole stream wins. Only without one does the first "tts" result stream with
    // a non-zero code supply the value, so errors of other subs do not show here.
    int32_t ret = stream->getErrorCode("none");
    if (ret == 0) {
        for (const auto& recv : stream->getRecvStreams("tts")) {
            if (recv && recv->getErrorCode() != 0) {
                ret = recv->getErrorCode();
                break;
            }
        }
    }
    up["ret"] = ret;
    record["up_info"] = up;

    bool wpgsSet = false, cmdSet = false;
    std::string wpgs, cmd;
    for (const char* sub : RESULT_SUBS) {
        const auto recvStreams = stream->getRecvStreams(sub);
        // A sub without result streams gets no key in the record at all, whereas one whose streams
        // hold no packets is logged as null.
        if (recvStreams.empty()) {
            continue;
        }
        Json::Value entries;
        const std::string subName = sub;
        for (const auto& recv : recvStreams) {
            if (!recv) {
                continue;
            }
            for (const auto& packet : recv->getPackets()) {
                if (!packet) {
                    continue;
                }
                // One entry per received packet, not per result stream; the packets of all streams
                // of a sub end up in a single list.
                Json::Value entry(Json::objectValue);
                entry["n_rstl"] = packet->getContentLength();
                entry["ret"] = packet->getRetCode();
                entry["n_rst"] = static_cast<Json::Int64>(packet->getRecvTime());
                entry["lrst"] = toInt(packet->getArg("lrst"));
                entry["rstid"] = toInt(packet->getArg("rstid"));
                if (subName == "iat") {
                    // Asked of the whole result stream, so a packet without text of its own is
                    // still marked 0 when its stream has some.
                    entry["isEmpty"] = recv->hasText() ? 0 : 1;
                    // The flag, not the text, marks the value as taken: if the first "iat" packet
                    // has an empty one, later packets do not replace it and "-1" is logged.
                    if (!wpgsSet) {
                        wpgs = packet->getArg("wpgs");
                        wpgsSet = true;
                    }
                }
                // The delay from the stream's first data to this packet, under a key named after
                // the sub, such as "bos_iat": received at 1500 with first data at 1200 gives 300.
                // Without a first data time it is 0, not the raw clock value.
                entry["bos_" + subName] =
                    firstData == 0 ? 0
                                   : static_cast<Json::Int>(static_cast<int32_t>(packet->getRecvTime() - firstData));
                if (subName == "nlp") {
                    const Json::Value& intent = packet->getIntent();
                    // Members may be looked up only on an object; JsonCpp treats a lookup by name
                    // on a string or number as an error. Without a usable value the service is
                    // empty and "rc" is -1.
                    const bool object = intent.isObject();
                    entry["service"] = object && intent["service"].isString() ? intent["service"].asString() : "";
                    entry["rc"] = object && intent.isMember("rc") && intent["rc"].isInt() ? intent["rc"].asInt() : -1;
                }
                if (!cmdSet) {
                    cmd = packet->getArg("cmd");
                    cmdSet = true;
                }
                entries.append(entry);
            }
        }
        record[subName] = entries;
    }
    // These four are known only after both loops, and assigning to the record copies the object,
    // so they must be set before "sess_info" is stored.
    sess["scene"] = scene;
    sess["interact_mode"] = interactMode;
    sess["cmd"] = cmd;
    sess["wpgs"] = wpgs.empty() ? "-1" : wpgs;
    record["sess_info"] = sess;
    record["log_time"] = static_cast<Json::Int64>(systemTimeMillis(0));
    return record;
}

// Builds the event record with all fields at the top level. A null stream gives a null value here,
// not the empty object of the session record.
Json::Value SessInfoLogger::buildEventRecord(const android::StrongRef<DataStream>& stream) {
    if (!stream) {
        return Json::Value();
    }
    Json::Value record(Json::objectValue);
    record["tran"] = "event";
    record["log_ver"] = LOG_VERSION;
    fillSessionBase(record, stream);
    record["sid"] = recordSid(stream);
    record["stmid"] = stream->getStreamId();
    record["mac"] = macText(getMacAddress());
    record["rslt_src"] = "up";
    record["ret"] = stream->getErrorCode("none");
    ParamsManager::fillSdkInfo(record);
    // Taken from the current settings, not from the stream's begin packet as in the session
    // record, so the two records of one stream can differ.
    record["interact_mode"] = ParamsManager::getString("speech", "interact_mode", "continuous");
    record["ntt"] = getSystemInfo("net_type");
    record["net_errors"] = errorsJson(stream);
    record["mic_type"] = -1;
    const Json::Value& params = stream->getParams();
    // Since params is const, looking up a missing key yields null and adds nothing to the stream's
    // own data.
    if (params.isObject() && params["params_json"].isObject()) {
        const Json::Value& json = params["params_json"];
        if (json.isMember("event_only")) {
            std::string text;
            // The event is stored as text whatever its JSON type, while "status" below keeps the
            // type it had.
            xelu::jsonTextForm(json["event_only"], text);
            record["event_only"] = text;
        }
        if (json.isMember("status")) {
            record["status"] = json["status"];
        }
    }
    return record;
}

bool SessInfoLogger::sendSessInfoLog(const android::StrongRef<DataStream>& stream) {
    // Held until after the submit, so stop cannot destroy the log manager between the check and
    // the hand-over. True means only that the record was submitted.
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted) {
        return false;
    }
    android::StrongRef<SessLog> log = new SessLog();
    log->value = buildSessInfoRecord(stream);
    SessLogManager::submit(log);
    return true;
}

// Works as sendSessInfoLog does, under the same lock, but submits the event record.
bool SessInfoLogger::sendEventLog(const android::StrongRef<DataStream>& stream) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStarted) {
        return false;
    }
    android::StrongRef<SessLog> log = new SessLog();
    log->value = buildEventRecord(stream);
    SessLogManager::submit(log);
    return true;
}

bool SessInfoLogger::sendHeartInfoLog() {
    const std::string text = getSystemInfo("heart_info");
    if (text.empty()) {
        return false;
    }
    Json::Value value;
    // The text must be valid JSON as it stands. Empty or unreadable text submits nothing and
    // returns false.
    if (!JsonUtil::parse(text, value)) {
        return false;
    }
    android::StrongRef<SessLog> log = new SessLog();
    // The type sets this log apart from the session and event logs, which keep the default one.
    log->type = SessLog::TYPE_HEARTBEAT;
    log->value = value;
    SessLogManager::submit(log);
    return true;
}
