/*
 * Session logs go from submit through addLog into a queue, and a chain of steps on the pacing
 * thread takes them out one at a time: sendNext picks a queued log, or a cached one when the queue
 * is empty, and dispatch posts it to the sender thread. The result comes back as a message to the
 * pacing handler, which settles the entry, caches a failed log and stops or restarts the chain by
 * counting net errors. mQueueMutex may be held while mCacheMutex, mMapMutex or mThreadsMutex is
 * taken, not the other way round.
 */
#include "sess_log_manager.h"

#include "compression.h"
#include "file_util.h"
#include "json_util.h"
#include "logger.h"
#include "obscure.h"
#include "params_manager.h"
#include "rzt_config.h"
#include "sess_log_sender.h"

namespace {
const char* const TAG = "SessLogManager";
const char* const QUEUE_TAG = "QueueProHandler";
const int32_t WHAT_SEND = 0;
// SessLogSender::reportResult posts with the literal 1, so the two must stay equal.
const int32_t WHAT_RESULT = 1;
const int32_t WHAT_NEXT = 2;
const int32_t FAILURE_LIMIT = 10;

std::mutex gInstanceMutex;
android::StrongRef<SessLogManager> gInstance;  // guarded by gInstanceMutex

// A missing sid, a sid that is not a string and a value that is no object all give an empty
// string. The isObject test comes first because jsoncpp refuses a lookup by name on other kinds of
// values, such as arrays.
std::string sidOf(const Json::Value& value) {
    return value.isObject() && value["sid"].isString() ? value["sid"].asString() : std::string();
}
}  // namespace

QueueProHandler::QueueProHandler(const android::StrongRef<android::Looper>& looper,
                                 const android::StrongRef<SessLogManager>& manager)
    : xelu::Handler(looper), mManager(manager) {}

void QueueProHandler::post(const Message& message, bool atFront) {
    // The lock spans both the test and the enqueue, so no message can slip in between once quit
    // has set mQuitting. A late one is dropped together with whatever is still queued.
    std::lock_guard<std::mutex> lock(mPostMutex);
    if (mQuitting) {
        removeAllMessages();
        return;
    }
    sendMessage(message, atFront);
}

void QueueProHandler::postDelayed(const Message& message, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mPostMutex);
    if (mQuitting) {
        removeAllMessages();
        return;
    }
    sendMessageDelayed(message, delayMs);
}

// Gives up the handler's hold on the manager. handleMessage keeps mManagerMutex for a whole send
// step, so this waits for a running step to end, and later ones find no manager. The two locks are
// taken one after the other, because a step that holds mManagerMutex takes mPostMutex through
// scheduleNext.
void QueueProHandler::quit() {
    {
        std::lock_guard<std::mutex> lock(mManagerMutex);
        mManager.clear();
    }
    std::lock_guard<std::mutex> lock(mPostMutex);
    mQuitting = true;
}

void QueueProHandler::handleMessage(const Message& message) {
    if (message.what == WHAT_RESULT) {
        handleResult(message);
    } else if (message.what == WHAT_NEXT) {
        std::lock_guard<std::mutex> lock(mManagerMutex);
        if (!mManager) {
            return;
        }
        // The step runs before the net-error test, so a log added while sending is stopped still
        // gets one entry sent, and a success then restarts the chain. Otherwise each step
        // schedules the next: 0 means at once, 500 an idle wait, -1 the end of the chain until
        // addLog or setNetError(false) schedules a step.
        const int64_t delay = mManager->sendNext();
        if (delay == -1 || mManager->isNetError()) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, QUEUE_TAG, __LINE__, "net error or no log to send");
            return;
        }
        mManager->scheduleNext(delay);
    }
}

// intArg1 tells where the log came from: nonzero for the cache, where path and slot settle the
// entry, zero for a live log, settled by its key in intArg2. A heartbeat has no entry to settle,
// so its failures matter just for the net-error count.
void QueueProHandler::handleResult(const Message& message) {
    Json::Value result;
    if (!JsonUtil::parse(message.str, result) || !result.isObject()) {
        return;
    }
    const int32_t code = result["log_result"].isInt() ? result["log_result"].asInt() : 0;
    const std::string sid = result["log_sid"].isString() ? result["log_sid"].asString() : std::string();
    std::lock_guard<std::mutex> lock(mManagerMutex);
    if (!mManager) {
        return;
    }
    if (message.intArg1 != 0) {
        const int32_t slot = result["log_index"].isInt() ? result["log_index"].asInt() : -1;
        const std::string path = result["log_path"].isString() ? result["log_path"].asString() : std::string();
        mManager->cacheResult(sid, path, slot, code == 0);
    } else if (message.intArg2 != SessLogManager::HEARTBEAT_KEY) {
        mManager->liveResult(message.intArg2, sid, code == 0);
    }
    // Ten net errors stop nothing, since 10 > 10 is false; the eleventh sets the flag and the
    // count starts again at 0. Net errors that arrive while the flag is set are not counted.
    if (code == SessLogSender::RESULT_NET_ERROR && !mManager->isNetError()) {
        mFailureCount += 1;
    }
    if (mFailureCount > FAILURE_LIMIT) {
        mManager->setNetError(true);
        mFailureCount = 0;
    }
    if (code == 0 && mManager->isNetError()) {
        mManager->setNetError(false);
    }
}

SendLogHandler::SendLogHandler(const android::StrongRef<android::Looper>& looper, RztConfig& config,
                               const android::StrongRef<QueueProHandler>& queueHandler)
    : xelu::Handler(looper) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSender = new SessLogSender(config);
    mSender->setQueueHandler(queueHandler);
}

// mMutex is held for the whole upload, so uploads run one at a time. The cast relies on dispatch,
// which posts a SessLog in obj.
void SendLogHandler::handleMessage(const Message& message) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mSender) {
        android::StrongRef<SessLog> log(static_cast<SessLog*>(message.obj.get()));
        mSender->send(log, message.intArg1, message.intArg2);
    }
}

void SendLogHandler::post(const Message& message, bool atFront) {
    // dispatch may still hold its own reference to this handler when stop calls markQuitting; a
    // message it posts after that is dropped here.
    if (mQuitting) {
        removeAllMessages();
        return;
    }
    sendMessage(message, atFront);
}

void SendLogHandler::markQuitting() { mQuitting = true; }

std::string SessLogManager::defaultCacheDir() {
    const std::string appId = ParamsManager::getAppId();
    LocalCache::init(appId);
    std::string dir = LocalCache::getDir();
    // Without an application id the files get a folder level of their own: "cache/sessinfo/" under
    // the local cache instead of "sessinfo/".
    if (appId.empty()) {
        dir += "cache/";
    }
    return dir + "sessinfo/";
}

void SessLogManager::createInstance() { createInstance(RztConfig::getInstance(), defaultCacheDir()); }

// A call while an instance exists changes nothing, even with another configuration or folder.
// startThreads runs after gInstance holds its reference: it makes a StrongRef to the object, and
// inside the constructor, with no other owner yet, releasing such a reference could delete the
// object.
void SessLogManager::createInstance(RztConfig& config, const std::string& cacheDir) {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance) {
        gInstance = new SessLogManager(config, cacheDir);
        gInstance->startThreads();
    }
}

// Both threads are joined while gInstanceMutex is held, so code on those threads must not call
// submit or anything else that takes this lock: the join would never end. A submit from elsewhere
// waits, then finds no instance.
void SessLogManager::destroyInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance) {
        gInstance->stop();
        gInstance.clear();
    }
}

void SessLogManager::submit(const android::StrongRef<SessLog>& log) {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (gInstance && log) {
        gInstance->addLog(log);
    }
}

android::StrongRef<SessLogManager> SessLogManager::getInstanceForTest() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return gInstance;
}

SessLogManager::SessLogManager(RztConfig& config, const std::string& cacheDir) : mConfig(config), mCache(cacheDir) {
    mSaveManager = LogSaveManager::getInstance(config);
    mSaveManager->loadIndex();
    FileUtil::makeDirs(cacheDir);
    mCache.load();
    // Decided once, here: a configuration file that appears later does not turn on local copies
    // for this object.
    mSavingEnabled = LogSaveManager::configFileExists(config);
}

// The pacing side comes first because SendLogHandler needs its handler to post results to. Each
// thread is started before its looper is asked for.
void SessLogManager::startThreads() {
    std::lock_guard<std::mutex> lock(mThreadsMutex);
    mPacingThread = new xelu::HandlerThread("XELUSLogMngr");
    mPacingThread->start(-20);
    mPacingHandler = new QueueProHandler(mPacingThread->getLooper(), android::StrongRef<SessLogManager>(this));
    mSenderThread = new xelu::HandlerThread("XELUSLogSender");
    mSenderThread->start(-20);
    mSendHandler = new SendLogHandler(mSenderThread->getLooper(), mConfig, mPacingHandler);
}

// Heartbeats go straight into the queue, with no local copy, sid test or limit. A normal log is
// saved locally before its sid is tested, so one without a sid can still have a local copy though
// it is not uploaded.
void SessLogManager::addLog(const android::StrongRef<SessLog>& log) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (log->type == SessLog::TYPE_HEARTBEAT) {
        mQueue.push_back(log);
        scheduleNext(0);
        return;
    }
    const std::string text = log->toString();
    if (mSavingEnabled && mSaveManager) {
        mSaveManager->save(text);
    }
    const std::string sid = sidOf(log->value);
    if (sid.empty()) {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "parse sid from log fail.");
        return;
    }
    // Heartbeats do not count against the limit. With 199 normal logs waiting the new one is
    // queued as the 200th; with 200 waiting it goes to the cache.
    size_t normal = 0;
    for (const auto& queued : mQueue) {
        normal += queued->type == SessLog::TYPE_HEARTBEAT ? 0 : 1;
    }
    if (normal < QUEUE_LIMIT) {
        mQueue.push_back(log);
        scheduleNext(0);
        return;
    }
    std::string path;
    const int32_t slot = saveToCache(text, sid, path);
    if (slot != -1) {
        // A log that was not tried yet is recorded like a failed upload, which leaves it for
        // sendNext to find once the queue is empty.
        cacheResult(sid, path, slot, false);
        scheduleNext(0);
    } else {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "save log to file error!");
    }
}

// Handles one log per call and returns the delay before the next call: 0 after any work, even a
// discarded entry. mQueueMutex stays locked throughout, so addLog waits meanwhile.
int64_t SessLogManager::sendNext() {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    if (!mQueue.empty()) {
        android::StrongRef<SessLog> log = mQueue.front();
        mQueue.pop_front();
        if (log->type == SessLog::TYPE_HEARTBEAT) {
            dispatch(log, 0);
            return 0;
        }
        const std::string text = log->toString();
        const std::string sid = sidOf(log->value);
        if (sid.empty()) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "parse sid from log fail.");
            return 0;
        }
        // The sender reads the sid and text from this wrapper, and liveResult takes log_data from
        // it to cache a failed log. It replaces the value of the submitted object itself, so a
        // producer that keeps its reference sees the change.
        Json::Value wrapper(Json::objectValue);
        wrapper["log_sid"] = sid;
        wrapper["log_data"] = text;
        log->value = wrapper;
        dispatch(log, 0);
        return 0;
    }
    std::string sid, bytes, path;
    int slot = -1;
    bool found = false;
    {
        // The lock ends with this block because setRejected below needs it again, and one thread
        // cannot lock a std::mutex twice.
        std::lock_guard<std::mutex> cacheLock(mCacheMutex);
        found = mCache.getNextUnsent(sid, bytes, path, slot);
    }
    if (found) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "get one unsent log, index=%d", slot);
        std::string text;
        Json::Value record;
        // Undoes saveToCache: the mask comes off first, then the bytes are inflated, and the text
        // must parse to a JSON object.
        if (sid.empty() || !xorAndInflate(bytes, static_cast<int>(bytes.size()), kObscureMask, text) ||
            !JsonUtil::parse(text, record) || !record.isObject()) {
            // It can never be uploaded: kept apart from the sent entries, so the file can still finish
            // without counting it as delivered.
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                                   "file log undecodable, kept apart, index=%d, sid=%s, length=%d, file=%s", slot,
                                   sid.c_str(), static_cast<int>(bytes.size()), path.c_str());
            std::lock_guard<std::mutex> cacheLock(mCacheMutex);
            mCache.setRejected(path, slot);
            return 0;
        }
        android::StrongRef<SessLog> log = new SessLog();
        Json::Value wrapper(Json::objectValue);
        wrapper["log_sid"] = sid;
        wrapper["log_data"] = text;
        // Path and slot come back in the upload's result, where cacheResult uses them to find the
        // entry.
        wrapper["log_path"] = path;
        wrapper["log_index"] = slot;
        log->value = wrapper;
        dispatch(log, 1);
        return 0;
    }
    xelu::Logger::printLog(false, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                           "no log right row, slow the process thread.");
    // Empty polls 1 to 12 each ask for another look in 500 ms, 6 seconds in all for a single
    // chain. The thirteenth resets the count and returns -1, which ends the chain.
    if (mIdlePolls < IDLE_POLL_LIMIT) {
        mIdlePolls += 1;
        return IDLE_POLL_DELAY_MS;
    }
    mIdlePolls = 0;
    return -1;
}

int32_t SessLogManager::dispatch(const android::StrongRef<SessLog>& log, int32_t cached) {
    android::StrongRef<SendLogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mThreadsMutex);
        handler = mSendHandler;
    }
    // Leaves before anything is recorded when stop has taken the handler, so no in-flight entry
    // waits for a result that cannot come.
    if (!handler) {
        return -1;
    }
    Message message(WHAT_SEND, cached, HEARTBEAT_KEY, std::string(), log);
    if (log->type != SessLog::TYPE_HEARTBEAT) {
        // The entry is recorded before the message is posted. The sender thread may finish at
        // once, and liveResult would then find no entry for the key and could not cache a failed
        // log.
        std::lock_guard<std::mutex> lock(mMapMutex);
        if (cached != 0) {
            message.intArg2 = 0;
            mCachedInFlight.insert({log->value["log_path"].asString(), log->value["log_index"].asInt()});
        } else {
            message.intArg2 = mNextKey;
            mInFlight[mNextKey] = log;
            // Keys stay non-negative: the heartbeat key is never reused.
            mNextKey = mNextKey == INT32_MAX ? 0 : mNextKey + 1;
        }
    }
    handler->post(message, false);
    return 0;
}

// The handler is copied under the lock and used outside it, so mThreadsMutex is not held while
// postDelayed waits for its own lock. After stop there is no handler and the call does nothing.
void SessLogManager::scheduleNext(int64_t delayMs) {
    android::StrongRef<QueueProHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mThreadsMutex);
        handler = mPacingHandler;
    }
    if (handler) {
        handler->postDelayed(Message(WHAT_NEXT), delayMs);
    }
}

void SessLogManager::liveResult(int32_t key, const std::string& sid, bool success) {
    android::StrongRef<SessLog> log;
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        auto found = mInFlight.find(key);
        if (found == mInFlight.cend()) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "log not in the map!");
            return;
        }
        // The key is settled either way: the log is sent, cached or queued again below.
        log = found->second;
        mInFlight.erase(found);
    }
    if (success) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "sess log send success, sid=%s",
                               sid.c_str());
        return;
    }
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "sess log send error, sid=%s", sid.c_str());
    // The value is the wrapper made by sendNext, so the record itself comes from log_data, and it
    // must still yield a sid before it is cached.
    const Json::Value& value = log->value;
    const std::string data = value["log_data"].isString() ? value["log_data"].asString() : std::string();
    std::string recordSid;
    if (LogSaveManager::parseSid(data, recordSid) != 0) {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "parse sid from log fail.");
        return;
    }
    std::string path;
    const int32_t slot = saveToCache(data, sid, path);
    if (slot != -1) {
        cacheResult(sid, path, slot, false);
        return;
    }
    // The cache refused: the record goes back to the queue rather than being lost.
    android::StrongRef<SessLog> retry = new SessLog();
    // Parsing into a new object restores the record without its wrapper; its type is normal by
    // default. QUEUE_LIMIT is not tested here, so the queue can pass 200.
    JsonUtil::parse(data, retry->value);
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mQueue.push_back(retry);
}

// Path and slot together name the new entry; a return of -1 means the cache refused it.
int32_t SessLogManager::saveToCache(const std::string& text, const std::string& sid, std::string& path) {
    std::lock_guard<std::mutex> lock(mCacheMutex);
    std::string bytes;
    deflateAndXor(text.data(), static_cast<int>(text.size()), kObscureMask, bytes);
    int slot = -1;
    if (mCache.add(sid, bytes, path, slot)) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                               "save log to file success, sid=%s, index=%d.", sid.c_str(), slot);
        return slot;
    }
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "save log to file error, sid=%s",
                           sid.c_str());
    return -1;
}

// Also called for entries just added, for which the erase normally finds nothing. The two locks
// are held in turn, not nested.
void SessLogManager::cacheResult(const std::string& sid, const std::string& path, int32_t slot, bool success) {
    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        mCachedInFlight.erase({path, slot});
    }
    std::lock_guard<std::mutex> lock(mCacheMutex);
    mCache.setResult(path, slot, success);
    if (success && !sid.empty()) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                               "file log send success, index=%d, sid=%s", slot, sid.c_str());
    } else {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "file log send error, index=%d, sid=%s",
                               slot, sid.c_str());
    }
}

void SessLogManager::setNetError(bool flag) {
    if (flag) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "net disconnected, stop send log");
    } else {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "net connected, restart send log");
        // When handleResult makes this call, the new step has to wait for the same thread, so it
        // finds the flag already cleared although it is stored below.
        scheduleNext(0);
    }
    mNetError = flag;
}

bool SessLogManager::isNetError() { return mNetError; }

size_t SessLogManager::queueSize() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueue.size();
}

size_t SessLogManager::inFlightSize() {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mInFlight.size();
}

size_t SessLogManager::cachedInFlightSize() {
    std::lock_guard<std::mutex> lock(mMapMutex);
    return mCachedInFlight.size();
}

void SessLogManager::stop() {
    android::StrongRef<SendLogHandler> sendHandler;
    android::StrongRef<xelu::HandlerThread> senderThread, pacingThread;
    android::StrongRef<QueueProHandler> pacingHandler;
    {
        // The references are moved out under the lock and the joins come after its release: a
        // running step may need mThreadsMutex in dispatch or scheduleNext, and would never end if
        // it were held here.
        std::lock_guard<std::mutex> lock(mThreadsMutex);
        sendHandler = mSendHandler;
        senderThread = mSenderThread;
        pacingHandler = mPacingHandler;
        pacingThread = mPacingThread;
        mSendHandler.clear();
        mSenderThread.clear();
        mPacingHandler.clear();
        mPacingThread.clear();
    }
    if (sendHandler) {
        sendHandler->removeAllMessages();
        sendHandler->markQuitting();
    }
    if (senderThread) {
        // The sender ends first. An upload in progress is waited for and still has a pacing
        // handler to post its result to. Since both threads are joined, stop must not run on
        // either of them.
        senderThread->requestExit();
        senderThread->join();
    }
    if (pacingHandler) {
        pacingHandler->quit();
        pacingHandler->removeAllMessages();
    }
    if (pacingThread) {
        pacingThread->requestExit();
        pacingThread->join();
    }
    LogSaveManager::releaseInstance();
    mSaveManager.clear();
    // Both threads have ended by now, so no step can be using the cache when it closes.
    std::lock_guard<std::mutex> lock(mCacheMutex);
    mCache.close();
}
