/*
 * Recognizes speech on the device against a grammar named after the current scene. write queues
 * audio blocks for the writer thread, which opens a library session at a begin block, feeds it
 * audio and, after the end block, waits until the session is closed. The library answers through
 * static callbacks that find the unit in gUnit; a result is handed to the result scheduler as
 * JSON, and a second thread closes the session, which wakes the writer. A grammar has to be built
 * before a stream can be recognized. mUnitMutex orders start, stop and write, while mStateMutex
 * guards the flags shared between threads.
 */
#include "asr_unit.h"

#include <cstring>
#include <map>

#include <json/value.h>

#include "clocks.h"
#include "json_params.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "result_scheduler.h"
#include "scheduler_link.h"
#include "stream_stats.h"
#include "xelu_messages.h"
#include "xelu_setting.h"
#include "xelu_speech_module.h"

#define ASR_LOG(level, ...) xelu::Logger::printLog(false, xelu::Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace xelu {

namespace {

constexpr const char *kGrammarDeclaration = "!grammar ";
// With this grammar id an empty result is not turned into ERROR_NO_MATCH; see onEmptyResult.
constexpr const char *kNoMatchGrammar = "sms.irf";

std::mutex gUnitMutex;              // guards gUnit
android::StrongRef<AsrUnit> gUnit;  // the unit the library's callbacks reach

// The resource path as the library takes it: "fo|" in front unless it is empty
// or has one already.
std::string withResourcePrefix(const std::string &path) {
    if (path.empty() || path.find("fo|") != std::string::npos) return path;
    return "fo|" + path;
}

// The declaration "!grammar <name>" replaces the content's own, up to its ';'
// (or the end).
void setGrammarName(std::string &content, const std::string &declaration) {
    const size_t start = content.find(kGrammarDeclaration);
    if (start == std::string::npos) {
        Logger::printLog(false, Logger::LEVEL_DEBUG, AsrUnit::TAG, __LINE__,
                         "grammarContent find warning, can not find start location");
        return;
    }
    size_t end = content.find(';', start);
    if (end == std::string::npos) {
        Logger::printLog(false, Logger::LEVEL_DEBUG, AsrUnit::TAG, __LINE__,
                         "grammarContent find warning, can not find end location");
        end = content.size();
    }
    // The ';' itself stays. With the scene "main", "!grammar old;" followed by rules becomes
    // "!grammar main;" followed by the same rules. Content without a declaration was left
    // unchanged above.
    content.replace(start, end - start, declaration);
}

android::StrongRef<XELUEventHolder> cmdReturnEvent(int32_t cmd, int32_t code, const std::string &text) {
    return android::StrongRef<XELUEventHolder>(
        new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_CMD_RETURN, cmd, code, text, nullptr)));
}

}  // namespace

// Runs processBlock on the writer thread, one block after another. Its strong reference to the
// unit forms a circle with mWriteHandler, which release breaks; stop leaves it in place.
class AsrUnit::AsrHandler : public Handler {
public:
    AsrHandler(const android::StrongRef<AsrUnit> &unit, const android::StrongRef<android::Looper> &looper)
        : Handler(looper), mUnit(unit) {}
    void handleMessage(const Message &message) override {
        if (message.what == MSG_BLOCK) {
            mUnit->processBlock(android::StrongRef<DataBlock>(static_cast<DataBlock *>(message.obj.get())));
        }
    }

private:
    const android::StrongRef<AsrUnit> mUnit;
};

// Closes sessions on a thread of its own. The writer may be blocked in waitForSessionEnd, so a
// message queued there would not be handled before the time-out; this way the library's callback
// can also return without ending the session from inside itself.
class AsrUnit::AsrSessionEndHandler : public Handler {
public:
    AsrSessionEndHandler(const android::StrongRef<AsrUnit> &unit, const android::StrongRef<android::Looper> &looper)
        : Handler(looper), mUnit(unit) {}
    void handleMessage(const Message &message) override {
        if (message.what == MSG_SESSION_END) mUnit->stopRecognizing(message.intArg1);
    }

private:
    const android::StrongRef<AsrUnit> mUnit;
};

AsrUnit::AsrUnit(const android::StrongRef<XELUSpeechModule> &module)
    : AudioFlowUnit(TAG, module),
      mGrammarDir(std::string(getXELUDir()) + "asr/grammar/"),
      mIsrSessionPtr(new IsrSession()),
      mWriterThread(new HandlerThread(WRITER_THREAD_NAME)),
      mSessionEndThread(new HandlerThread(SESSION_END_THREAD_NAME)) {
    mWriterThread->start(-20);
    mSessionEndThread->start(0);
    android::StrongRef<AsrUnit> previous;
    {
        std::lock_guard<std::mutex> lock(gUnitMutex);
        previous = gUnit;
        // gUnit owns a reference, so the unit stays alive when other holders let go, until release
        // runs or a newer unit takes its place.
        gUnit = this;
    }
    // An earlier unit, if this was its last reference, goes outside the lock.
}

AsrUnit::~AsrUnit() {
    mWriterThread->requestExit();
    mSessionEndThread->requestExit();
}

// Callers get a reference of their own, which keeps the unit alive for the length of a callback
// even if release runs meanwhile.
android::StrongRef<AsrUnit> AsrUnit::currentUnit() {
    std::lock_guard<std::mutex> lock(gUnitMutex);
    return gUnit;
}

bool AsrUnit::isRunning() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mStarted;
}

std::string AsrUnit::getGrammarId() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mGrammarId;
}

void AsrUnit::readResParams() {
    std::string resPath = withResourcePrefix(ParamsManager::getString("asr", "res_path", ""));
    std::string threshold = ParamsManager::getString("asr", "threshold", "");
    std::lock_guard<std::mutex> lock(mStateMutex);
    mResPath = resPath;
    mThreshold = threshold;
}

// Writes the library's parameter text for a grammar build, a recognition session or a lexicon
// update. The last two need a grammar id, and without one the text is empty. mStateMutex is held
// just for copying the three strings.
std::string AsrUnit::buildParams(int mode) {
    std::string grammarId, resPath, threshold;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        grammarId = mGrammarId;
        resPath = mResPath;
        threshold = mThreshold;
    }
    if (mode != MODE_BUILD && grammarId.empty()) {
        ASR_LOG(LEVEL_ERROR, "grammarId not exist, build grammar first.");
        return std::string();
    }
    std::map<std::string, std::string> entries;
    entries["asr_res_path"] = resPath;
    entries["engine_type"] = "local";
    entries["grm_build_path"] = mGrammarDir + grammarId;
    entries["sample_rate"] = std::to_string(mSampleRate);
    entries["text_encoding"] = "utf-8";
    if (mode == MODE_SESSION) {
        entries["asr_threshold"] = threshold;
        entries["audio_source"] = "-1";
        entries["local_grammar"] = grammarId;
        entries["request_audio_focus"] = "0";
        entries["result_type"] = "json";
        entries["vad_enable"] = "0";
    } else if (mode == MODE_LEXICON) {
        entries["grammar_list"] = grammarId;
    }
    std::string text;
    // The map puts the keys in alphabetical order, and each entry ends in a comma, the last one
    // too: "asr_res_path=...,engine_type=local,grm_build_path=...,".
    for (const auto &entry : entries) text += entry.first + "=" + entry.second + ",";
    return text;
}

int32_t AsrUnit::start() {
    std::lock_guard<std::mutex> unitLock(mUnitMutex);
    if (isRunning()) {
        ASR_LOG(LEVEL_ERROR, "already started.");
        return 0;
    }
    android::StrongRef<android::Looper> writerLooper = mWriterThread->getLooper();
    if (!writerLooper) {
        ASR_LOG(LEVEL_ERROR, "mWriteHandler is null in start.");
        return -1;
    }
    mWriteHandler = new AsrHandler(this, writerLooper);
    android::StrongRef<android::Looper> endLooper = mSessionEndThread->getLooper();
    if (!endLooper) {
        ASR_LOG(LEVEL_ERROR, "mAsrSessionEndHandler is null in start.");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mAsrSessionEndHandler = new AsrSessionEndHandler(this, endLooper);
        mStarted = true;
        mAudioOpen = false;
    }
    // mStarted is already true, but write waits for mUnitMutex, so no new block is queued before
    // the fresh resource path and threshold are in.
    readResParams();
    ASR_LOG(LEVEL_INFO, "started success.");
    return 0;
}

// Clearing the flags and notifying comes first: it wakes a writer waiting for a result, and from
// then on onResult and onError ignore what the library still sends. After that the queued blocks
// are dropped and the session is ended on the caller's thread.
void AsrUnit::stop() {
    std::lock_guard<std::mutex> unitLock(mUnitMutex);
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (!mStarted) {
            ASR_LOG(LEVEL_DEBUG, "already stopped.");
            return;
        }
        mWaitingResult = false;
        mStarted = false;
        mSessionEnded.notify_all();
    }
    if (mWriteHandler) mWriteHandler->removeAllMessages();
    stopRecognizing(0);
    ASR_LOG(LEVEL_INFO, "stopped success.");
}

// stop and start each take mUnitMutex, so it cannot be held across both; blocks written between
// them are dropped. start also reads the changed parameters.
void AsrUnit::reset() {
    stop();
    start();
}

// Ends the unit for good: both threads are told to exit and both handlers are cleared, which ends
// their references to the unit.
void AsrUnit::release() {
    stop();
    mWriterThread->requestExit();
    {
        std::lock_guard<std::mutex> unitLock(mUnitMutex);
        if (mWriteHandler) {
            mWriteHandler->removeAllMessages();
            mWriteHandler.clear();
        }
    }
    mSessionEndThread->requestExit();
    android::StrongRef<AsrSessionEndHandler> endHandler;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        // The copy lets the last reference to the handler, and with it the handler's reference to
        // the unit, go after mStateMutex is released.
        endHandler = mAsrSessionEndHandler;
        mAsrSessionEndHandler.clear();
    }
    if (endHandler) endHandler->removeAllMessages();
    android::StrongRef<AsrUnit> self;
    {
        std::lock_guard<std::mutex> lock(gUnitMutex);
        // A newer unit may have taken the place already and must stay. The reference held in self
        // goes when release returns and may be the last, so nothing may use the unit's members
        // after that.
        if (gUnit == this) {
            self = gUnit;  // let go outside the lock
            gUnit.clear();
        }
    }
}

// Compares without storing anything: true tells the caller that the resource path or threshold
// differs, and the new values come in with the next readResParams, as in reset.
bool AsrUnit::updateParams() {
    const std::string resPath = withResourcePrefix(ParamsManager::getString("asr", "res_path", ""));
    const std::string threshold = ParamsManager::getString("asr", "threshold", "");
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (resPath != mResPath || threshold != mThreshold) {
        ASR_LOG(LEVEL_DEBUG, "critical params changed.");
        return true;
    }
    return false;
}

// Queues the block and returns at once. While the writer waits for a result, blocks of the next
// stream pile up in its queue in order.
void AsrUnit::write(const android::StrongRef<DataBlock> &block) {
    std::lock_guard<std::mutex> unitLock(mUnitMutex);
    if (!isRunning()) {
        ASR_LOG(LEVEL_DEBUG, "AsrUnit not started.");
        return;
    }
    if (!mWriteHandler) {
        ASR_LOG(LEVEL_ERROR, "WriteHandler is NULL.");
        return;
    }
    mWriteHandler->sendMessage(Message(MSG_BLOCK, 0, 0, std::string(), block));
}

void AsrUnit::processBlock(const android::StrongRef<DataBlock> &block) {
    if (!block) return;
    const void *data = block->getData();
    const uint32_t length = block->getDataLen();
    switch (block->dataStatus) {
    case DataBlock::STATUS_BEGIN: {
        const int32_t ret = startRecognizing();
        if (ret != 0) {
            ASR_LOG(LEVEL_ERROR, "startRecognizing error,errorCode=%d", ret);
            return;
        }
        const std::string streamId = block->params.getString("stream_id", "");
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            // Stored before the first audio goes in, because onResult and deliverIntent label the
            // library's answer with it.
            mStreamId = streamId;
        }
        // The result scheduler takes only results of streams it knows. The dictation unit records the
        // stream on its own thread, which may not have seen this begin yet when the library answers;
        // the same record with the same begin time is made here then.
        StreamStats &stats = StreamStats::getInstance();
        if (!stats.hasStream(streamId)) stats.addStream(streamId, block->params.getInt64("p_bos", 0));
        if (mIsrSessionPtr->writeAudio(data, length) != 0) {
            ASR_LOG(LEVEL_DEBUG, "pushAudioData Fail, engine stopped.");
        }
        break;
    }
    case DataBlock::STATUS_CONTINUE: {
        bool open;
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            // The flag is copied and the lock released before the library is called: onResult
            // takes mStateMutex, so a callback made from within writeAudio would otherwise
            // deadlock.
            open = mAudioOpen;
        }
        if (open) {
            const int32_t ret = mIsrSessionPtr->writeAudio(data, length);
            if (ret != 0) ASR_LOG(LEVEL_ERROR, "pushAudioData error,errorCode=%d", ret);
        }
        break;
    }
    case DataBlock::STATUS_END: {
        bool open;
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            open = mAudioOpen;
            if (open) {
                // Set before writeLastAudio, so a session end that follows at once finds
                // mWaitingResult true and can clear it. If the session was closed before this
                // block arrived, there is nothing to wait for.
                mAudioOpen = false;
                mEndPushed = true;
                mWaitingResult = !mSessionClosed;
            }
        }
        if (open) {
            const int32_t ret = mIsrSessionPtr->writeLastAudio();
            if (ret != 0) ASR_LOG(LEVEL_ERROR, "pushEndFlag error,errorCode=%d", ret);
        }
        break;
    }
    default: break;
    }
    waitForSessionEnd();
}

// The writer holds back the next block until the session has ended, the unit is
// stopped, or the result time-out has passed; then the session is ended here
// with an error event, so that a library that never answers cannot stall local
// recognition for good.
void AsrUnit::waitForSessionEnd() {
    int timeoutMs = ParamsManager::getInt("interact", "result_timeout", DEFAULT_RESULT_TIMEOUT_MS);
    if (timeoutMs <= 0) timeoutMs = DEFAULT_RESULT_TIMEOUT_MS;
    std::string streamId;
    {
        std::unique_lock<std::mutex> lock(mStateMutex);
        // The condition is tested before sleeping, so begin and continue blocks, which leave
        // mWaitingResult false, pass at once. The mutex is free during the sleep, which lets stop
        // or stopRecognizing clear the flag.
        if (mSessionEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !mWaitingResult; })) {
            return;
        }
        mWaitingResult = false;
        streamId = mStreamId;
    }
    ASR_LOG(LEVEL_ERROR, "result of streamId=%s timeout after %dms.", streamId.c_str(), timeoutMs);
    // Takes mStateMutex itself, so it has to be called after the block above has released it.
    stopRecognizing(ERROR_RESULT_TIMEOUT);
    reportError(ERROR_RESULT_TIMEOUT, "asr result timeout.");
}

int32_t AsrUnit::startRecognizing() {
    const std::string params = buildParams(MODE_SESSION);
    const std::string grammarId = getGrammarId();
    if (grammarId.empty()) {
        ASR_LOG(LEVEL_ERROR, "grammar id is empty, build grammar first.");
        return -1;
    }
    int32_t ret = mIsrSessionPtr->sessionBegin(grammarId, params);
    if (ret != 0) {
        ASR_LOG(LEVEL_INFO, "sessionBegin error, errorCode :%d", ret);
        return ret;
    }
    {
        // The flags are reset before the callbacks are registered, so the first callback of the
        // new session does not meet those of the last one.
        std::lock_guard<std::mutex> lock(mStateMutex);
        mAudioOpen = true;
        mEndPushed = false;
        mSessionClosed = false;
        mWaitingResult = false;
    }
    ret = mIsrSessionPtr->registerNotify(isrResultCallback, isrStatusCallback, isrErrorCallback);
    if (ret != 0) {
        ASR_LOG(LEVEL_INFO, "registerNotify error, errorCode :%d", ret);
        return ret;
    }
    return 0;
}

// Closes the library session. It is called from the session-end thread, from stop on the caller's
// thread and from the writer after a time-out; the code is passed to the library as text.
void AsrUnit::stopRecognizing(int32_t code) {
    if (!mIsrSessionPtr) {
        ASR_LOG(LEVEL_ERROR, "exit error, mIsrSessionPtr is null.");
        return;
    }
    bool open;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        open = mAudioOpen;
    }
    if (open) mIsrSessionPtr->writeLastAudio();
    if (mIsrSessionPtr->sessionEnd(std::to_string(code)) != 0) {
        // The flags stay as they are when sessionEnd fails, so a waiting writer goes on only at
        // its time-out or at stop.
        ASR_LOG(LEVEL_ERROR, "sessionEnd error in exit, errorCode=%d", code);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mWaitingResult = false;
        // Remembers a session closed before its end block. If the library answers early,
        // mEndPushed is false and this becomes true, so the later end block sets mWaitingResult to
        // false and the writer does not wait. If the end block came first, this stays false and
        // the notify below wakes the writer.
        mSessionClosed = !mEndPushed;
        mSessionEnded.notify_all();
    }
    ASR_LOG(LEVEL_INFO, "stopRecognizing success.");
}

void AsrUnit::postSessionEnd(int32_t code) {
    android::StrongRef<AsrSessionEndHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        handler = mAsrSessionEndHandler;
    }
    if (handler) handler->sendMessage(Message(MSG_SESSION_END, code));
}

// Hands a local result on with the keys XELUSession::handleResult uses for cloud results,
// "params", "stmid" and "sub", and with the text under "0". Without a module, scheduler or result
// scheduler it is dropped.
void AsrUnit::deliverIntent(const std::string &text, int64_t now) {
    std::string streamId;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        streamId = mStreamId;
    }
    JsonParams params;
    params.putString("params", ParamsManager::getAsrResultTemplate(), true);
    params.putString("stmid", streamId, true);
    params.putString("sub", "asr", true);
    android::StrongRef<SchedulerLink> scheduler =
        mModule ? mModule->getScheduler() : android::StrongRef<SchedulerLink>();
    android::StrongRef<ResultScheduler> results =
        scheduler ? scheduler->getResultScheduler() : android::StrongRef<ResultScheduler>();
    if (results) results->processResult(params, {{"0", text}}, now);
}

void AsrUnit::onResult(const char *result, int length, int resultStatus, int64_t now) {
    if (!isRunning()) {
        ASR_LOG(LEVEL_ERROR, "asrUnit has stopped");
        return;
    }
    if (result == nullptr || length <= 0) {
        onEmptyResult(resultStatus, now);
        return;
    }
    android::StrongRef<AsrSessionEndHandler> handler;
    std::string streamId;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        handler = mAsrSessionEndHandler;
        streamId = mStreamId;
    }
    if (!handler) {
        ASR_LOG(LEVEL_ERROR, "mAsrSessionEndHandler is null in isrSessionRsltCallBack.");
        return;
    }
    // Posted before the text is parsed, so the session ends and the writer goes on even when the
    // result is not valid JSON.
    handler->sendMessage(Message(MSG_SESSION_END, resultStatus));
    // The text ends at its length or at an earlier NUL, whichever comes first.
    const std::string text(result, strnlen(result, static_cast<size_t>(length)));
    ASR_LOG(LEVEL_INFO, "the result of streamId=%s is %s.", streamId.c_str(), text.c_str());
    Json::Value intent;
    if (!JsonUtil::parse(text, intent)) {
        ASR_LOG(LEVEL_ERROR, "json parse error in isrSessionRsltCallBack.");
        intent = Json::Value();
    }
    // Only an object takes "rc": any other JSON value counts as an empty one.
    if (!intent.isObject()) intent = Json::Value(Json::objectValue);
    // Overwrites an "rc" from the library. The text {"a":1} is delivered as
    // {"intent":{"a":1,"rc":0}}, while [1] or broken JSON gives {"intent":{"rc":0}}.
    intent["rc"] = 0;
    Json::Value whole(Json::objectValue);
    whole["intent"] = intent;
    deliverIntent(JsonUtil::toString(whole), now);
}

// Picks the outcome of an answer without text. A grammar other than kNoMatchGrammar gives
// ERROR_NO_MATCH, which the application sees as a result with rc 4; otherwise asr_nomatch_error,
// on by default, decides between ERROR_EMPTY_RESULT and a quiet end.
void AsrUnit::onEmptyResult(int resultStatus, int64_t now) {
    const std::string grammarId = getGrammarId();
    if (!grammarId.empty() && grammarId != kNoMatchGrammar) {
        onError(ERROR_NO_MATCH, now);
    } else if (ParamsManager::getBool("asr", "asr_nomatch_error", true)) {
        onError(ERROR_EMPTY_RESULT, now);
    } else {
        // Nothing for the application, but the session ends all the same: the
        // writer waits for it.
        ASR_LOG(LEVEL_DEBUG, "empty result, session ended.");
        postSessionEnd(resultStatus);
    }
}

// Takes errors from the library and from onEmptyResult. The session end is posted for each code;
// the two no-match codes also deliver {"intent":{"rc":4}} as a normal result, and other codes are
// logged.
void AsrUnit::onError(int32_t code, int64_t now) {
    if (!isRunning()) {
        ASR_LOG(LEVEL_DEBUG, "asrUnit has stopped");
        return;
    }
    android::StrongRef<AsrSessionEndHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        handler = mAsrSessionEndHandler;
    }
    if (!handler) {
        ASR_LOG(LEVEL_ERROR, "mAsrSessionEndHandler is null in isrSessionRsltCallBack.");
        return;
    }
    handler->sendMessage(Message(MSG_SESSION_END, code));
    if (code == ERROR_NO_MATCH || code == ERROR_NO_MATCH_OTHER) {
        Json::Value intent(Json::objectValue);
        intent["rc"] = 4;
        Json::Value whole(Json::objectValue);
        whole["intent"] = intent;
        deliverIntent(JsonUtil::toString(whole), now);
    } else {
        ASR_LOG(LEVEL_ERROR, "get result error, errorCode=%d.", code);
    }
}

// Builds the grammar under the scene's name, so scene "main" gives "!grammar main" and a build
// path ending in "asr/grammar/main". mGrammarId is set first because buildParams reads it. The
// outcome is reported through grammarCallback.
int32_t AsrUnit::buildGrammar(const std::string &content, std::string &errorText) {
    const std::string scene = ParamsManager::getString("global", XELUConstant::KEY_SCENE, "");
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mGrammarId = scene;
    }
    std::string grammar = content;
    setGrammarName(grammar, kGrammarDeclaration + scene);
    readResParams();
    const std::string params = buildParams(MODE_BUILD);
    if (scene.empty()) {
        errorText = "scene is null, please check your xelu.cfg.";
        return -1;
    }
    ASR_LOG(LEVEL_DEBUG, "build grammar params=%s.", params.c_str());
    ASR_LOG(LEVEL_DEBUG, "build grammar content=%s.", grammar.c_str());
    const int32_t ret = mIsrSessionPtr->buildGrammar(GRAMMAR_TYPE, grammar, params, grammarCallback, errorText);
    if (ret != 0) {
        ASR_LOG(LEVEL_ERROR, "build grammar error, errorCode=%d", ret);
        return ret;
    }
    return 0;
}

// Expects a JSON object whose "name" is the slot and whose "content" holds its words. Both must be
// non-empty strings; a number, for instance, counts as missing. The outcome is reported through
// lexiconCallback.
int32_t AsrUnit::updateLexicon(const std::string &text, std::string &errorText) {
    if (getGrammarId().empty() || !mIsrSessionPtr) {
        errorText = "Asr not start success.";
        return -1;
    }
    Json::Value value;
    std::string name, content;
    if (JsonUtil::parse(text, value) && value.isObject()) {
        if (value["name"].isString()) name = value["name"].asString();
        if (value["content"].isString()) content = value["content"].asString();
    }
    if (name.empty() || content.empty()) {
        Logger::printLog(true, Logger::LEVEL_ERROR, TAG, __LINE__, "update local lexicon fail, parms wrong!");
        errorText = "params wrong, slot name or content is null.";
        return -1;
    }
    const std::string params = buildParams(MODE_LEXICON);
    const int32_t ret = mIsrSessionPtr->updateLexicon(name, content, params, lexiconCallback, errorText);
    ASR_LOG(LEVEL_DEBUG, "update lexicon done, return=%d.", ret);
    return ret;
}

// Tells the scheduler how the build went. For code 0 and info "main" the text is "build grammar
// success, grammar id is main"; with a null info the id is still the scene set by buildGrammar.
void AsrUnit::onGrammarBuilt(int32_t code, const char *info) {
    std::string text;
    std::string grammarId;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (info != nullptr) mGrammarId = info;
        grammarId = mGrammarId;
    }
    if (info != nullptr) {
        text = code == 0 ? "build grammar success, grammar id is " + grammarId : std::string(info);
    } else {
        text = code == 0 ? "build grammar success, grammar id is " + grammarId : "build grammar error.";
    }
    ASR_LOG(LEVEL_DEBUG, "grammarId=%s.", grammarId.c_str());
    postToScheduler(Message(SchedulerLink::MSG_CMD_RETURN_EVENT, 0, 0, std::string(),
                            cmdReturnEvent(CMD_BUILD_GRAMMAR, code, text)));
}

// The time is taken before anything that may wait for a lock, so it marks the library's answer.
// The user pointer is not used: the unit comes from currentUnit, and after release the answer is
// dropped.
void AsrUnit::isrResultCallback(const char *, const char *result, int length, int resultStatus, void *) {
    const int64_t now = systemTimeMillis(0);
    android::StrongRef<AsrUnit> unit = currentUnit();
    if (unit) unit->onResult(result, length, resultStatus, now);
}

void AsrUnit::isrStatusCallback(const char *, int type, int status, int, const void *, void *) {
    if (currentUnit()) ASR_LOG(LEVEL_DEBUG, "isrSessionStusCallBack, stusCb:%d, type:%d.", status, type);
}

void AsrUnit::isrErrorCallback(const char *, int errorCode, const char *, void *) {
    const int64_t now = systemTimeMillis(0);
    android::StrongRef<AsrUnit> unit = currentUnit();
    if (unit) unit->onError(errorCode, now);
}

int AsrUnit::grammarCallback(int errorCode, const char *info, void *) {
    android::StrongRef<AsrUnit> unit = currentUnit();
    if (unit) unit->onGrammarBuilt(errorCode, info);
    return 0;
}

// The library's info is used for the text just when errorCode is not 0, with a fixed message if it
// is null. The scheduler gets the outcome as a command return event.
int AsrUnit::lexiconCallback(int errorCode, const char *info, void *) {
    android::StrongRef<AsrUnit> unit = currentUnit();
    if (!unit) {
        Logger::printLog(false, Logger::LEVEL_DEBUG, "update_lexicon_cb", __LINE__, "global pointer is null. ");
        return 0;
    }
    std::string text = "update lexicon success.";
    if (errorCode != 0) text = info != nullptr ? info : "update lexicon error.";
    android::StrongRef<SchedulerLink> scheduler =
        unit->mModule ? unit->mModule->getScheduler() : android::StrongRef<SchedulerLink>();
    if (scheduler) {
        scheduler->postMessage(Message(SchedulerLink::MSG_EVENT, 0, 0, std::string(),
                                       cmdReturnEvent(CMD_UPDATE_LOCAL_LEXICON, errorCode, text)),
                               false);
    }
    return 0;
}

}  // namespace xelu
