/*
 * Turns what the server sends (results, errors, connection changes, sync returns) into events on
 * the scheduler's queue. A result goes through processResult, which reads its JSON description,
 * fetches the binary named by cnt_id, then validates an intent or decodes speech audio. It is
 * posted at once, except that in "mixed" mode asr and nlp results pass through notifyMixedResult,
 * which may hold them back until their counterpart is known. StreamStats supplies times and tags
 * and remembers what was notified. onResult and onError work under one mutex, and the private
 * helpers they call expect it to be held already.
 */
#include "result_scheduler.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "clocks.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "stream_stats.h"
#include "xelu_keys.h"
#include "xelu_message.h"
#include "xelu_messages.h"
#include "xelu_setting.h"

namespace xelu {

// Macros, so that __LINE__ gives the calling line. TAG is looked up where the macro is used, so
// they work only where a TAG is in scope.
#define RS_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)
#define RS_NET_LOG(level, ...) Logger::printLog(true, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {

// Shared by all ResultScheduler objects. std::mutex is not recursive, so a helper that runs under
// it must not call a public method that locks it again.
std::mutex gResultMutex;

constexpr const char* PCM_ENCODING = "pcm";
constexpr const char* PCM_FORMAT = "audio/L16;rate=16000";
constexpr int32_t ERROR_TTS_TOO_LONG = 10117;

bool parseJson(const std::string& text, Json::Value& out) {
    // Reset first, so that empty text leaves a null value and not the caller's earlier content.
    out = Json::Value();
    return !text.empty() && JsonUtil::parse(text, out);
}

// The text of a member, numbers and objects as their compact JSON.
std::string textOf(const Json::Value& value) {
    if (value.isString()) {
        return value.asString();
    }
    // A missing member reads as empty text and not as the word null.
    return value.isNull() ? std::string() : JsonUtil::toString(value);
}

// Status 0 opens an answer, 2 closes it, and 3 does both, so an answer that fits in one block
// passes both tests. Status 1 passes neither.
bool isBegin(int status) { return status == 0 || status == 3; }

bool isEnd(int status) { return status == 2 || status == 3; }

// Splits "prefix-123" into its prefix and number; false without trailing digits.
bool splitStreamNumber(const std::string& id, std::string& prefix, unsigned long long& number) {
    std::size_t end = id.size();
    std::size_t start = end;
    // The cast matters: isdigit is undefined for negative values, which a plain char can hold.
    while (start > 0 && std::isdigit(static_cast<unsigned char>(id[start - 1])) != 0) {
        --start;
    }
    // Eighteen digits fit into unsigned long long, so stoull below cannot throw for range. Ids
    // with a longer run of digits fall back to plain text order.
    if (start == end || end - start > 18) {
        return false;
    }
    prefix = id.substr(0, start);
    number = std::stoull(id.substr(start));
    return true;
}

}  // namespace

// Orders "s-9" before "s-10", which plain text order would reverse. Equal numbers written
// differently, such as "s-7" and "s-07", fall through to text comparison and so remain two
// separate keys.
bool StreamIdOrder::operator()(const std::string& a, const std::string& b) const {
    std::string prefixA;
    std::string prefixB;
    unsigned long long numberA = 0;
    unsigned long long numberB = 0;
    if (splitStreamNumber(a, prefixA, numberA) && splitStreamNumber(b, prefixB, numberB) && prefixA == prefixB &&
        numberA != numberB) {
        return numberA < numberB;
    }
    return a < b;
}

ResultScheduler::ResultScheduler(const android::StrongRef<SchedulerLink>& scheduler)
    : mScheduler(scheduler), mDataLogger(new DataLogger()) {}

ResultScheduler::~ResultScheduler() = default;

void ResultScheduler::updateIntentEngineType() {
    // Read before the lock is taken, so the mutex covers just the assignment.
    const std::string type = ParamsManager::getString(keys::SECTION_SPEECH, "intent_engine_type", "cloud");
    std::lock_guard<std::mutex> lock(gResultMutex);
    mIntentEngineType = type;
}

// Results and errors may still arrive afterwards. The posting code tests mScheduler and drops its
// event once the pointer is cleared.
void ResultScheduler::detachScheduler() {
    std::lock_guard<std::mutex> lock(gResultMutex);
    mScheduler.clear();
}

void ResultScheduler::onResult(const JsonParams& params, const std::map<std::string, std::string>& contents) {
    processResult(params, contents, systemTimeMillis(0));
}

void ResultScheduler::notifyResult(const std::string& info, const android::StrongRef<DataBundleHolder>& holder) {
    if (!mScheduler) {
        return;
    }
    android::StrongRef<XELUEventHolder> event(
        new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_RESULT, 0, 0, info, holder->getBundle())));
    // The event has only the raw bundle pointer; the attached holder keeps the bundle alive while
    // the event waits in the queue.
    event->setBundleHolder(holder);
    mScheduler->postMessage(SchedulerLink::MSG_RESULT_EVENT, 0, 0, event, 0);
}

void ResultScheduler::postEvent(int32_t what, int32_t type, int32_t arg1, int32_t arg2, const std::string& info,
                                DataBundle* bundle) {
    // The bundle is wrapped before the scheduler is checked, so the caller has given it up whether
    // or not the event is posted. It may be null, as for a disconnect.
    android::StrongRef<DataBundleHolder> holder(new DataBundleHolder(bundle));
    if (!mScheduler) {
        return;
    }
    android::StrongRef<XELUEventHolder> event(new XELUEventHolder(new XELUEvent(type, arg1, arg2, info, bundle)));
    event->setBundleHolder(holder);
    mScheduler->postMessage(what, 0, 0, event, 0);
}

// Valid means that intent.rc is 0 or 3, given as a number or as text: "3" passes and 4 does not. A
// valid result also restarts the interaction timer, so calling this is more than a test.
bool ResultScheduler::isValidIntentResult(const Json::Value& result) {
    if (!result.isObject() || !result.isMember("intent") || !result["intent"].isObject() ||
        !result["intent"].isMember("rc")) {
        return false;
    }
    const Json::Value& rcValue = result["intent"]["rc"];
    const int rc =
        rcValue.isNumeric() ? rcValue.asInt() : static_cast<int>(std::strtol(textOf(rcValue).c_str(), nullptr, 10));
    if (rc != 0 && rc != 3) {
        return false;
    }
    if (mScheduler) {
        mScheduler->postMessage(Message(SchedulerLink::MSG_RESTART_INTERACT_TIMER), true);
    }
    return true;
}

// Rewrites content in place so that it describes PCM, and puts the decoded audio into the bundle.
// A false return makes processResult drop the block without posting it.
bool ResultScheduler::processTtsResult(const std::string& scene, const std::string& sid, Json::Value& content,
                                       DataBundle* bundle, const char* bytes, int32_t length) {
    const std::string cntId = textOf(content["cnt_id"]);
    const std::string encoding = textOf(content["dte"]);
    const int status = content["dts"].isNumeric()
                           ? content["dts"].asInt()
                           : static_cast<int>(std::strtol(textOf(content["dts"]).c_str(), nullptr, 10));
    // Done before any early return, so that even a final block without audio marks the answer
    // complete. StreamStats::clearStats depends on this to know which records it must keep.
    StreamStats::getInstance().setTtsInfo(scene, sid, isEnd(status));
    // The last byte is not audio, so a length of 1 means an empty block. It is still passed on,
    // labelled as PCM like the rest.
    if (length <= 1) {
        content["dte"] = PCM_ENCODING;
        content["dtf"] = PCM_FORMAT;
        return true;
    }
    if (isBegin(status)) {
        // Later blocks are accepted only if they have this sid. Once a new answer begins, leftover
        // blocks of the previous one are dropped below.
        mTtsSid = sid;
        if (encoding != "raw") {
            mTtsDecoder = new SpeexCodec();
            // The test is for a prefix, so "speex-wb" followed by further text also selects mode
            // 1; other encodings get mode 0.
            mTtsDecoder->createDecoder(encoding.rfind("speex-wb", 0) == 0 ? 1 : 0);
        }
    }
    if (sid != mTtsSid) {
        return false;
    }
    // For a length of 641, 640 bytes are treated as audio.
    const int32_t audioLength = length - 1;
    if (encoding == "raw") {
        // The decode buffer is the limit of one block: a longer one is refused, never copied past it.
        if (audioLength > DECODE_BUFFER_BYTES) {
            RS_LOG(LEVEL_ERROR, "tts data too long, length=%d.", audioLength);
            if (mScheduler) {
                mScheduler->notifyError(ERROR_TTS_TOO_LONG, "tts data too long.", nullptr);
            }
            if (isEnd(status)) {
                mTtsDecoder.clear();
            }
            return false;
        }
        content["dte"] = PCM_ENCODING;
        content["dtf"] = PCM_FORMAT;
        std::memcpy(mDecodeBuf, bytes, audioLength);
        bundle->putBinary(cntId, mDecodeBuf, audioLength, true);
    } else {
        // No decoder means that no opening block was seen for this audio, so it cannot be decoded.
        if (!mTtsDecoder) {
            return false;
        }
        // Goes in as the capacity of the buffer and comes back as the number of bytes decoded.
        int32_t produced = DECODE_BUFFER_BYTES;
        const int ret = mTtsDecoder->decode(bytes, audioLength, mDecodeBuf, &produced);
        if (ret != 0) {
            RS_NET_LOG(LEVEL_ERROR, "decode speex data, ret=%d.", ret);
            if (mScheduler) {
                mScheduler->notifyError(ret, "decode speex data error.", nullptr);
            }
        } else {
            // The labels change only after a successful decode, so they agree with the bytes
            // stored next to them.
            content["dte"] = PCM_ENCODING;
            content["dtf"] = PCM_FORMAT;
            bundle->putBinary(cntId, mDecodeBuf, produced, true);
        }
    }
    if (isEnd(status)) {
        mTtsDecoder.clear();
    }
    return true;
}

// Only asr and nlp have a counterpart; any other sub type is returned as its own.
std::string ResultScheduler::getCounterpartSub(const std::string& sub) {
    if (sub == "asr") {
        return "nlp";
    }
    if (sub == "nlp") {
        return "asr";
    }
    return sub;
}

bool ResultScheduler::hasStreamId(const std::string& streamId) {
    for (const std::string& id : mStreamIds) {
        if (id == streamId) {
            return true;
        }
    }
    return false;
}

// Trimming happens when the stream changes, not on each result. The oldest ids go together with
// their StreamStats records, so the two stay in step.
void ResultScheduler::updateLastStream(const std::string& streamId) {
    if (streamId == mLastStreamId) {
        return;
    }
    mLastStreamId = streamId;
    const std::size_t n = mStreamIds.size();
    if (n > STREAM_IDS_TRIM_ABOVE) {
        // The count is taken before the loop because pop_front shrinks the list. STREAM_IDS_KEPT
        // must not exceed STREAM_IDS_TRIM_ABOVE, or this unsigned subtraction could wrap round.
        for (std::size_t i = 0; i < n - STREAM_IDS_KEPT; ++i) {
            StreamStats::getInstance().removeStream(mStreamIds.front());
            mStreamIds.pop_front();
        }
    }
}

void ResultScheduler::saveMixedResult(const std::string& streamId, const Json::Value& dataParams,
                                      const android::StrongRef<MixedRstEntity>& entity) {
    // Looking up an unknown stream inserts an empty reference, which is filled straight away so
    // that no null entry stays in the map.
    android::StrongRef<StreamNlpRstEntity>& stream = mRstMap[streamId];
    if (!stream) {
        stream = new StreamNlpRstEntity();
    }
    stream->addResult(entity, dataParams);
}

android::StrongRef<StreamNlpRstEntity> ResultScheduler::getMixedStream(const std::string& streamId) {
    // Uses find and not the index operator, so asking about a stream does not create an entry for
    // it.
    auto it = mRstMap.find(streamId);
    return it != mRstMap.end() ? it->second : android::StrongRef<StreamNlpRstEntity>();
}

bool ResultScheduler::isMixedStreamComplete(const std::string& streamId) {
    android::StrongRef<StreamNlpRstEntity> stream = getMixedStream(streamId);
    return stream && stream->isComplete();
}

void ResultScheduler::removeMixedStream(const std::string& streamId) {
    mRstMap.erase(streamId);
    // The oldest streams by number go first.
    while (mRstMap.size() > MAX_MIXED_STREAMS) {
        mRstMap.erase(mRstMap.begin());
    }
}

// Returns 1 when the result has to wait, 2 when it was posted, and 3 when it must be discarded.
// processResult uses 2 to mark the statistics entry as notified and leaves no entry for 3. Those
// marks come back here as the notify states of later results.
int ResultScheduler::notifyMixedResult(const std::string& sub, const android::StrongRef<MixedRstEntity>& entity,
                                       const std::string& info, const android::StrongRef<DataBundleHolder>& holder) {
    const std::string stream = entity->getStreamId();
    const bool valid = entity->isValid();
    RS_LOG(LEVEL_DEBUG, "notify mixed result, sub is %s, valid=%d", sub.c_str(), valid ? 1 : 0);
    StreamStats& stats = StreamStats::getInstance();
    const std::string other = getCounterpartSub(sub);
    const int otherState = stats.getNotifyState(stream, other);
    // The first kind to be posted wins the stream: once nlp went out, asr is dropped, and the
    // other way round.
    if (otherState == 2) {
        RS_LOG(LEVEL_DEBUG, "stream %s has already notified %s result, discard this result.", stream.c_str(),
               other.c_str());
        return 3;
    }
    if (sub == "asr") {
        // An invalid asr result is still posted when the nlp side is complete, as there is nothing
        // left to wait for. The nlp results held for the stream are then given up.
        if (valid || isMixedStreamComplete(stream)) {
            notifyResult(info, holder);
            RS_LOG(LEVEL_DEBUG,
                   "%s, current result is valid, or cloud result receive complete,  notify this asr result",
                   stream.c_str());
            removeMixedStream(stream);
            return 2;
        }
        RS_LOG(LEVEL_DEBUG, "stream %s need wait other result.", stream.c_str());
        // processResult records this result as not notified. A later nlp result sees that as state
        // 1, and onError can still post it for code 10120.
        return 1;
    }
    const int nlpState = stats.getNotifyState(stream, "nlp");
    // An nlp result goes out if it is valid, if asr has arrived but was held back, or if an
    // earlier nlp result was posted already. Example: a first invalid nlp is saved, then an
    // invalid asr is held; the next nlp finds state 1 and posts the saved one followed by itself.
    if (valid || otherState == 1 || nlpState == 2) {
        if (android::StrongRef<StreamNlpRstEntity> saved = getMixedStream(stream)) {
            // Earlier results go out before the current one, so the application gets them in the
            // order they were saved.
            const StreamNlpRstEntity::ResultList snapshot = saved->getResults();
            for (const android::StrongRef<MixedRstEntity>& waiting : snapshot) {
                if (!waiting->isNotified()) {
                    notifyResult(waiting->getInfo(), waiting->getHolder());
                    RS_LOG(LEVEL_DEBUG, "%s, notify saved %s result", stream.c_str(), sub.c_str());
                    waiting->setNotified(true);
                }
            }
        }
        // Saved although it is about to be posted, because the stream's completeness is judged
        // from the saved results. The mark keeps a later pass over them from posting it twice.
        entity->setNotified(true);
        saveMixedResult(stream, entity->getParams(), entity);
        if (isMixedStreamComplete(stream)) {
            removeMixedStream(stream);
        }
        notifyResult(info, holder);
        RS_LOG(LEVEL_DEBUG, "notify stream %s %s result", stream.c_str(), sub.c_str());
        return 2;
    }
    saveMixedResult(stream, entity->getParams(), entity);
    RS_LOG(LEVEL_DEBUG, "%s, nlp is waiting for other result", stream.c_str());
    return 1;
}

void ResultScheduler::saveResultLog(const std::string& streamId, const std::string& sid, int64_t bosRslt,
                                    int64_t eosRslt, const std::string& sub, const Json::Value& result) {
    if (!DataLogger::isSaveDataLog()) {
        return;
    }
    mDataLogger->resetWriter();
    mDataLogger->openFile(streamId, ".txt", true);
    std::string text = "sid=" + sid + "\n";
    // The two times are written for these three sub types; others get just the sid and the JSON.
    if (sub == "nlp" || sub == "iat" || sub == "asr") {
        text += "bos_" + sub + "=" + std::to_string(bosRslt) + "\n";
        text += "eos_" + sub + "=" + std::to_string(eosRslt) + "\n";
    }
    text += JsonUtil::toString(result) + "\n\n";
    mDataLogger->write(text.data(), static_cast<int32_t>(text.size()), false);
    mDataLogger->close();
}

void ResultScheduler::processResult(const JsonParams& params, const std::map<std::string, std::string>& contents,
                                    int64_t now) {
    std::lock_guard<std::mutex> lock(gResultMutex);
    StreamStats& stats = StreamStats::getInstance();
    const Json::Value& whole = params.getJson();
    // This text becomes the info of the event. For speech audio it is built again further down,
    // after the description was changed.
    std::string info = whole.isObject() && whole.isMember("params") ? textOf(whole["params"]) : std::string();
    const std::string streamId = params.getString("stmid", "");
    std::string sid = params.getString("sid", "");
    const std::string scene = params.getString(XELUConstant::KEY_SCENE, "");
    const std::string sub = params.getString("sub", "");
    if (sid.empty()) {
        sid = stats.getSid(streamId);
    }
    android::StrongRef<DataBundleHolder> holder(new DataBundleHolder(contents));
    DataBundle* bundle = holder->getBundle();
    // The first result sets the id directly, so updateLastStream does not take it for a change of
    // stream.
    if (mLastStreamId.empty()) {
        mLastStreamId = streamId;
    }
    if (!hasStreamId(streamId)) {
        mStreamIds.push_back(streamId);
    }
    const int64_t bos = stats.getBosTime(streamId);
    const int64_t eos = stats.getEosTime(streamId);
    // An unknown begin gives 0 and an unknown end gives -1, which keeps "no end yet" apart from 0
    // ms. With now 5000, begin 3000 and end 4500 the bundle gets 2000 and 500.
    const int64_t bosRslt = bos == 0 ? 0 : now - bos;
    const int64_t eosRslt = eos == 0 ? -1 : now - eos;
    bundle->putString("sid", sid, false);
    bundle->putString("stream_id", streamId, false);
    bundle->putString("sub", sub, false);
    bundle->putLong("bos_rslt", bosRslt, false);
    bundle->putLong("eos_rslt", eosRslt, false);
    const std::string tag = stats.getTag(streamId);
    if (!tag.empty()) {
        bundle->putString("tag", tag, false);
    }
    Json::Value description;
    parseJson(info, description);
    Json::Value nullValue;
    // Pointers are used here and for content so that processTtsResult edits the description
    // itself. They start at a null value, so the type checks below work even when the JSON lacks
    // these parts.
    Json::Value* data = &nullValue;
    if (description.isObject() && description["data"].isArray() && !description["data"].empty()) {
        data = &description["data"][0];
    }
    const Json::Value dataParams = data->isObject() ? (*data)["params"] : Json::Value();
    Json::Value* content = &nullValue;
    if (data->isObject() && (*data)[XELUConstant::KEY_CONTENT].isArray() &&
        !(*data)[XELUConstant::KEY_CONTENT].empty()) {
        content = &(*data)[XELUConstant::KEY_CONTENT][0];
    }
    bool found = false;
    const bool ended = stats.isStreamEnded(streamId, found);
    // Without a cnt_id there is no way to find the binary, so nothing is posted. The stream id has
    // been added to the list by now, so it still counts for trimming.
    if (!content->isObject() || !content->isMember("cnt_id")) {
        return;
    }
    const std::string cntId = textOf((*content)["cnt_id"]);
    int32_t length = 0;
    const char* bytes = bundle->getBinary(cntId, &length);
    if (!sub.empty()) {
        bundle->putString("cnt_id", cntId, false);
    }
    Json::Value result;
    if (bytes != nullptr) {
        if (sub == "tts") {
            RS_LOG(LEVEL_DEBUG, "sub=tts, binary result.");
        } else {
            // Reads up to the first zero byte and ignores length, so the binary has to end with
            // one.
            const std::string text(bytes);
            parseJson(text, result);
            if (mScheduler) {
                mScheduler->postMessage(Message(SchedulerLink::MSG_RESULT_VALIDATION, 0, 0), true);
            }
            RS_LOG(LEVEL_DEBUG, "sub=%s, result=%s.", sub.c_str(), text.c_str());
        }
    } else {
        // Processing goes on with a null result, which counts as invalid for asr and nlp.
        RS_LOG(LEVEL_ERROR, "content data is null.");
    }
    bool valid = false;
    if (sub == "nlp" || sub == "asr") {
        valid = isValidIntentResult(result);
    } else if (sub == "tts") {
        if (!processTtsResult(scene, sid, *content, bundle, bytes, length)) {
            return;
        }
        // Serialised again so that the new dte and dtf values reach the application; info was
        // taken before they were set.
        info = JsonUtil::toString(description);
    }
    if (sub != "tts") {
        saveResultLog(streamId, sid, bosRslt, eosRslt, sub, result);
    }
    // Results of unknown or ended streams are not delivered, though they have been written to the
    // data log above, and the stream bookkeeping below still runs.
    if (!found || ended) {
        RS_LOG(LEVEL_DEBUG, "no %s in statistic list, ignore this %s result.", streamId.c_str(), sub.c_str());
    } else {
        android::StrongRef<ResultEntity> entity(new ResultEntity(sub, "", info, streamId, holder, now, false));
        entity->setValid(valid);
        // Only asr and nlp compete in mixed mode. Other sub types, and all of them in other modes,
        // are posted immediately.
        if (mIntentEngineType == "mixed" && (sub == "nlp" || sub == "asr")) {
            RS_LOG(LEVEL_DEBUG, "%s sub:%s params:%s isValid:%d", streamId.c_str(), sub.c_str(),
                   JsonUtil::toString(dataParams).c_str(), valid ? 1 : 0);
            android::StrongRef<MixedRstEntity> mixed(
                new MixedRstEntity(sid, streamId, tag, info, now, bosRslt, eosRslt, valid, dataParams, holder));
            const int outcome = notifyMixedResult(sub, mixed, info, holder);
            if (outcome == 3) {
                return;
            }
            entity->setNotified(outcome == 2);
        } else {
            entity->setNotified(true);
            notifyResult(info, holder);
        }
        // Recorded after the outcome is known, so the notify state seen by the next result
        // reflects what was really posted.
        if (sub != "tts") {
            stats.addResult(streamId, sub, entity);
        }
    }
    updateLastStream(streamId);
    RS_LOG(LEVEL_DEBUG, "stat size=%d.", static_cast<int>(stats.size()));
    RS_LOG(LEVEL_DEBUG, "rstMap size=%d.", static_cast<int>(mRstMap.size()));
    RS_LOG(LEVEL_DEBUG, "sid=%s.", sid.c_str());
    RS_LOG(LEVEL_DEBUG, "streamId=%s.", streamId.c_str());
    RS_LOG(LEVEL_DEBUG, "bizParam=%s.", info.c_str());
}

void ResultScheduler::reportError(int32_t code, const std::string& info, const std::string& sid,
                                  const std::string& tag) {
    // Checked before the bundle is allocated, because without a scheduler nobody would take it
    // over.
    if (!mScheduler) {
        return;
    }
    auto* bundle = new DataBundle();
    bundle->putString("sid", sid, false);
    bundle->putString("tag", tag, false);
    mScheduler->notifyError(code, info, bundle);
}

// Code 10120 gets its own path: it may release a held asr result, or be ignored, and it ends the
// stream in the statistics. Other codes are reported directly, except the range that mixed and
// local modes keep to themselves.
void ResultScheduler::onError(int32_t code, const JsonParams& params) {
    std::string des = params.getString("des", "");
    const std::string streamId = params.getString("stmid", "");
    const std::string sid = params.getString("sid", "");
    const int32_t ignored = params.getInt("ignored", 0);
    StreamStats& stats = StreamStats::getInstance();
    // Read before the 10120 path clears the statistics, after which the record holding the tag may
    // be gone.
    const std::string tag = stats.getTag(streamId);
    {
        std::lock_guard<std::mutex> lock(gResultMutex);
        if (code == 10120) {
            des += std::string("&") + XELUConstant::KEY_INTENT_ENGINE_TYPE + "=" + mIntentEngineType;
            if (mIntentEngineType == "mixed") {
                // The list is the caller's own copy but shares its entities with the table, so
                // setNotified below also changes the state that later results see.
                const StreamStats::ResultList list = stats.getResults(streamId, "asr");
                if (list.empty()) {
                    reportError(code, des, sid, tag);
                } else {
                    bool allInvalid = true;
                    for (const android::StrongRef<ResultEntity>& entity : list) {
                        if (entity->isValid()) {
                            allInvalid = false;
                        }
                        if (!entity->isNotified()) {
                            entity->setNotified(true);
                            notifyResult(entity->getInfo(), entity->getHolder());
                            RS_LOG(LEVEL_DEBUG, "%s, nlp 10120, notified saved asr result.", streamId.c_str());
                            break;
                        }
                    }
                    // If the stream had a valid asr result that was already posted, no error is
                    // sent. If its single result is invalid and still held, that result is posted
                    // and the error follows.
                    if (allInvalid) {
                        reportError(code, des, sid, tag);
                    }
                }
            } else {
                const bool vad = ParamsManager::getBool("vad", XELUConstant::KEY_VAD_ENABLE, true);
                bool considered = !vad;
                if (vad) {
                    if (stats.hasStream(streamId)) {
                        const float confidence = stats.getConfidence(streamId);
                        // With voice detection on, a confidence above 0.7 lets the error through,
                        // and so does exactly 0.0. A value such as 0.5 is logged and the error
                        // ignored.
                        if (confidence > 0.7f || confidence == 0.0f) {
                            considered = true;
                        } else {
                            RS_NET_LOG(LEVEL_WARN, "%s has low confidence of %f, ignore 10120 error.", streamId.c_str(),
                                       confidence);
                        }
                    } else {
                        RS_NET_LOG(LEVEL_WARN, "no record of stream %s in stats, ignore 10120 error.",
                                   streamId.c_str());
                    }
                }
                if (considered && mScheduler) {
                    if (ignored != 0) {
                        RS_NET_LOG(LEVEL_WARN, "%s has ignore=%d, ignore 10120 error.", streamId.c_str(), 1);
                    } else {
                        reportError(code, des, sid, tag);
                    }
                }
            }
            // Must come before clearStats, which spares an unfinished text-to-speech request.
            // Marked as ended, this stream is cleared with the others.
            stats.setStreamEnded(streamId, true);
            stats.clearStats();
        } else if (!((mIntentEngineType == "mixed" || mIntentEngineType == "local") && code >= 10200 &&
                     code <= 10215)) {
            reportError(code, des, sid, tag);
        }
        // A stream may fail before it has produced a result. Listing it here lets the normal
        // trimming remove its record too.
        if (!streamId.empty() && !hasStreamId(streamId)) {
            mStreamIds.push_back(streamId);
            updateLastStream(streamId);
        }
    }
    RS_LOG(LEVEL_ERROR, "errorCode=%d, %s.", code, des.c_str());
}

void ResultScheduler::onConnectionChanged(int32_t connected) {
    static const char* const CONNECTION_TAG = "ServerConnection";
    if (connected != 0) {
        Logger::printLog(false, Logger::LEVEL_DEBUG, CONNECTION_TAG, __LINE__, "connect to server success.");
        auto* bundle = new DataBundle();
        // The uid is read when the connection comes up, so the event carries the value in force at
        // that moment.
        bundle->putString("uid", getSystemInfo(XELUConstant::KEY_UID), false);
        postEvent(SchedulerLink::MSG_EVENT, IXELUEvent::EVENT_CONNECTED_TO_SERVER, 0, 0, "connect to server success.",
                  bundle);
    } else {
        Logger::printLog(false, Logger::LEVEL_ERROR, CONNECTION_TAG, __LINE__, "server disconnected.");
        postEvent(SchedulerLink::MSG_EVENT, IXELUEvent::EVENT_SERVER_DISCONNECTED, 0, 0, "server disconnected.",
                  nullptr);
    }
}

// Builds the command return that the application gets for a sync or a status query. A missing type
// or time is passed on as -1, so the receiver can tell it from a real 0.
void ResultScheduler::onSyncResult(const JsonParams& params, int32_t code) {
    const int32_t type = params.getInt("dtype", -1);
    const std::string result = params.getString("result", "");
    const std::string tag = params.getString("tag", "");
    const int64_t timeSpent = params.getInt64("time_spent", -1);
    RS_LOG(LEVEL_DEBUG, "sync data, ret=%d, result=%s, dataType=%d.", code, result.c_str(), type);
    auto* bundle = new DataBundle();
    bundle->putInt("sync_dtype", type, true);
    bundle->putString("result", result, false);
    if (!tag.empty()) {
        bundle->putString("tag", tag, false);
    }
    bundle->putLong("time_spent", timeSpent, false);
    // For these types the sid is taken out of the result JSON when it parses to an object; one
    // without a sid gives empty text. Types 1 and 4 get no sid entry.
    if (type == 0 || type == 2 || type == 3 || type == 5) {
        Json::Value parsed;
        if (parseJson(result, parsed) && parsed.isObject()) {
            bundle->putString("sid", textOf(parsed["sid"]), false);
        }
    }
    std::string info;
    int32_t command = IXELUMessage::CMD_SYNC;
    // Type 4 is what SyncDataModule::querySyncStatus puts on its block, so the answer is reported
    // under the query command and not under CMD_SYNC.
    if (type == 4) {
        info = code == 0 ? "query sync status success." : "query sync status error.";
        command = IXELUMessage::CMD_QUERY_SYNC_STATUS;
    } else {
        // The type is part of the text: a failed sync of type 5 gives "sync data error,
        // dataType=5".
        info = std::string(code == 0 ? "sync data sucess, dataType=" : "sync data error, dataType=") +
               std::to_string(type);
    }
    postEvent(SchedulerLink::MSG_CMD_RETURN_EVENT, IXELUEvent::EVENT_CMD_RETURN, command, code, info, bundle);
}

std::deque<std::string> ResultScheduler::getStreamIds() {
    std::lock_guard<std::mutex> lock(gResultMutex);
    // The copy is made while the lock is held, so the caller can walk through it while results
    // keep arriving.
    return mStreamIds;
}

std::vector<std::string> ResultScheduler::getMixedStreamIds() {
    std::lock_guard<std::mutex> lock(gResultMutex);
    std::vector<std::string> ids;
    // The ids come out in the order of the map, which is also the order in which removeMixedStream
    // discards surplus streams.
    for (const auto& entry : mRstMap) {
        ids.push_back(entry.first);
    }
    return ids;
}

}  // namespace xelu
