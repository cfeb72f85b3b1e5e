/*
 * Holds audio back from the VAD unit until a wake word is heard, then replays what followed it and
 * passes later blocks straight on. writeAudio copies each block into the queue and cuts it into
 * pieces posted to "XELUIVW", where writeToEngine hands them to the library. A wake report comes
 * back through onWakeup, which sets the woken flags and posts a message for locateWakeAudio to
 * trim the queue; the next writeAudio flushes the rest. Pieces need the handler made by start, and
 * blocks need the receiver given to setNextUnit; stop drops both, so each has to be called again
 * afterwards.
 */
#include "ivw_unit.h"

#include "ivw_engine.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "vad_unit.h"
#include "xelu_setting.h"

namespace xelu {

#define IVW_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {
const char* const kSectionIvw = "ivw";
constexpr int32_t kHandlerPriority = -20;

std::mutex gTapMutex;
IvwUnit::ForwardTap gTap;  // guarded by gTapMutex
}  // namespace

IvwUnit::ForwardTap IvwUnit::setForwardTapForTest(const ForwardTap& tap) {
    std::lock_guard<std::mutex> lock(gTapMutex);
    ForwardTap previous = gTap;
    gTap = tap;
    return previous;
}

// The tap runs under gTapMutex, so it must not call setForwardTapForTest. Without a next unit the
// block is dropped and the tap does not see it.
void IvwUnit::forward(const android::StrongRef<DataBlock>& block) {
    if (!mNextUnit) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gTapMutex);
        if (gTap) {
            gTap(*block);
        }
    }
    mNextUnit->write(block);
}

// ---- WakeAudioQueue ----

size_t WakeAudioQueue::size() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEntries.size();
}

void WakeAudioQueue::push(const WakeAudioEntry& entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.push_back(entry);
}

// Copies the entry, whose strong reference keeps the block alive after pop. Each call locks on its
// own, so a sequence such as front then pop relies on the caller's mQueueMutex to keep other users
// of that mutex out.
bool WakeAudioQueue::front(WakeAudioEntry* entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEntries.empty()) {
        return false;
    }
    *entry = mEntries.front();
    return true;
}

bool WakeAudioQueue::back(WakeAudioEntry* entry) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEntries.empty()) {
        return false;
    }
    *entry = mEntries.back();
    return true;
}

void WakeAudioQueue::pop() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mEntries.empty()) {
        mEntries.pop_front();
    }
}

void WakeAudioQueue::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mEntries.clear();
}

// ---- AudioHandler ----

void IvwUnit::AudioHandler::sendMessage(const Message& message, bool atFront) {
    std::lock_guard<std::mutex> lock(mPostMutex);
    // A sender may still hold the handler after stop has detached it; its message is refused here,
    // and whatever is still waiting is thrown away with it.
    if (mClosed) {
        removeAllMessages();
        return;
    }
    Handler::sendMessage(message, atFront);
}

void IvwUnit::AudioHandler::sendMessageDelayed(const Message& message, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mPostMutex);
    if (mClosed) {
        removeAllMessages();
        return;
    }
    Handler::sendMessageDelayed(message, delayMs);
}

// Taking mHandleMutex waits for the message being handled, so on return no write to the engine is
// running and none can start. Clearing mUnit also breaks the cycle in which unit and handler hold
// each other. Must not be called with mHandleMutex held, as from writeToEngine or locateWakeAudio,
// since the mutex is not recursive.
void IvwUnit::AudioHandler::detach() {
    {
        std::lock_guard<std::mutex> lock(mHandleMutex);
        mUnit.clear();
    }
    std::lock_guard<std::mutex> lock(mPostMutex);
    mClosed = true;
}

void IvwUnit::AudioHandler::handleMessage(const Message& message) {
    {
        std::lock_guard<std::mutex> lock(mHandleMutex);
        if (!mUnit) {
            return;
        }
        switch (message.what) {
        case MSG_CHUNK: {
            android::StrongRef<DataBlock> chunk(static_cast<DataBlock*>(message.obj.get()));
            if (chunk) {
                mUnit->writeToEngine(chunk);
            }
            break;
        }
        case MSG_LOCATE: mUnit->locateWakeAudio(message.str); break;
        default: break;
        }
    }
    // A report the library made inside the write reaches the unit only now, with the handling lock
    // released: a stop waiting for that lock holds the state lock the report needs.
    IVWEngine::deliverHeldReports();
}

// ---- IvwUnit ----

IvwUnit::IvwUnit(const android::StrongRef<XELUSpeechModule>& module) : AudioFlowUnit(TAG, module) {}

IvwUnit::~IvwUnit() = default;

// "fo|" is added once: "/res/wake.bin" becomes "fo|/res/wake.bin", a path that already contains it
// stays as it is, and an empty path stays empty.
std::string IvwUnit::withPrefix(const std::string& resPath) {
    if (!resPath.empty() && resPath.find(PREFIX_RES_PATH) == std::string::npos) {
        return PREFIX_RES_PATH + resPath;
    }
    return resPath;
}

// Takes no lock itself: start calls it with mStateMutex held, which guards these settings and
// cannot be locked twice.
void IvwUnit::readParams() {
    mResPath = withPrefix(ParamsManager::getString(kSectionIvw, XELUConstant::KEY_RES_PATH, ""));
    mLibPath = ParamsManager::getString(kSectionIvw, "rzt_lib_path", "librzt.so");
    mThreshold = ParamsManager::getString(kSectionIvw, XELUConstant::KEY_IVW_THRESHOLD, "0:-20");
    mSst = ParamsManager::getString(kSectionIvw, XELUConstant::KEY_IVW_SST, "wakeup");
}

// Both sides of the comparison carry the prefix, so an unchanged setting does not look changed.
// Only the resource path is compared; a new threshold, sst or library path takes effect when start
// next reads the settings.
bool IvwUnit::updateParams() {
    const std::string resPath = withPrefix(ParamsManager::getString(kSectionIvw, XELUConstant::KEY_RES_PATH, ""));
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (resPath != mResPath) {
        IVW_LOG(LEVEL_DEBUG, "critical params changed.");
        return true;
    }
    return false;
}

// With the defaults and the path "/res/wake.bin" this gives
// "ivw_res_path=fo|/res/wake.bin,ivw_threshold=0:-20,sst=wakeup". It reads the settings without
// locking, as its callers here already hold mStateMutex.
std::string IvwUnit::sessionParams() {
    return "ivw_res_path=" + mResPath + ",ivw_threshold=" + mThreshold + ",sst=" + mSst;
}

uint16_t IvwUnit::queueLimit() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mQueueLimit;
}

void IvwUnit::setNextUnit(const android::StrongRef<VadUnit>& unit) {
    std::lock_guard<std::mutex> lock(mNextMutex);
    mNextUnit = unit;
}

int32_t IvwUnit::start() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    readParams();
    if (createEngine() != 0) {
        return ERROR_NO_ENGINE;
    }
    const int32_t r = beginSession();
    if (r != 0) {
        return r;
    }
    // A second start without a stop keeps the running thread and handler; sessionBegin likewise
    // returns 0 for a session already open.
    if (!mThread) {
        android::StrongRef<HandlerThread> thread(new HandlerThread(THREAD_NAME));
        if (thread->start(kHandlerPriority) == 0) {
            mThread = thread;
            mHandler = new AudioHandler(android::StrongRef<IvwUnit>(this), mThread->getLooper());
        }
    }
    mWoken = false;
    mStarted = true;
    IVW_LOG(LEVEL_DEBUG, "IvwUnit started.");
    return 0;
}

int32_t IvwUnit::createEngine() {
    IVWEngine* engine = IVWEngine::create(mLibPath, android::StrongRef<IvwUnit>(this));
    // Stored even when null, so a failed create leaves no old pointer behind for writeToEngine or
    // stop.
    mEngine = engine;
    if (engine == nullptr) {
        IVW_LOG(LEVEL_ERROR, "create IVWEngine error!");
        return ERROR_NO_ENGINE;
    }
    IVW_LOG(LEVEL_DEBUG, "create IVWEngine success!");
    return 0;
}

int32_t IvwUnit::beginSession() {
    IVWEngine* engine = mEngine;
    if (engine == nullptr) {
        return 0;
    }
    const std::string params = sessionParams();
    const int32_t r = engine->sessionBegin(nullptr, params);
    IVW_LOG(LEVEL_DEBUG, "ivw ssb params is %s.", params.c_str());
    if (r != 0) {
        IVW_LOG(LEVEL_ERROR, "start IVW agent error!");
    }
    return r;
}

void IvwUnit::stop() {
    android::StrongRef<AudioHandler> handler;
    android::StrongRef<HandlerThread> thread;
    IVWEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mWakeAudio.clear();
        handler = mHandler;
        mHandler.clear();
        thread = mThread;
        mThread.clear();
        // Taken out in one step: later pieces find null and are skipped, while a write that has
        // already read the pointer is waited for by detach below. Only after that may the engine
        // be deleted.
        engine = mEngine.exchange(nullptr);
        mStarted = false;
        mWoken = false;
        mJustWoken = false;
        {
            std::lock_guard<std::mutex> queue(mQueueMutex);
            mByteOffset = 0;
        }
    }
    // Without the state lock: detach waits for a write in progress on "XELUIVW", whose held wake
    // report then finds the unit stopped instead of waiting for this stop.
    if (handler) {
        handler->detach();
        handler->removeAllMessages();
    }
    if (thread) {
        thread->requestExit();
    }
    if (engine != nullptr) {
        IVWEngine::destroy();
    }
    {
        // start does not set the next unit again, so blocks go nowhere after a stop or reset until
        // setNextUnit is called.
        std::lock_guard<std::mutex> lock(mNextMutex);
        mNextUnit.clear();
    }
    IVW_LOG(LEVEL_DEBUG, "IvwUnit stopped.");
}

// stop deletes the engine only when mEngine is set, and a failed create leaves mEngine null; hence
// the second call. An engine that reports to another unit is left alone.
void IvwUnit::release() {
    stop();
    // A start whose library could not be loaded leaves the engine in place with this unit as its
    // listener; the unit is going for good, and that reference would keep it (and its module) alive.
    IVWEngine::destroyIfListener(this);
}

void IvwUnit::reset() {
    stop();
    start();
    IVW_LOG(LEVEL_DEBUG, "IvwUnit reset.");
}

void IvwUnit::writeAudio(const android::StrongRef<DataBlock>& block) {
    if (!block) {
        return;
    }
    std::lock_guard<std::mutex> lock(mStateMutex);
    if (mWoken) {
        // Replays the queue before the current block goes out, so the VAD unit gets the audio in
        // order. A wake set through setWoken does not set mJustWoken, so by itself it causes no
        // replay.
        if (mJustWoken) {
            flushWakeAudio();
            mJustWoken = false;
        }
        std::lock_guard<std::mutex> next(mNextMutex);
        forward(android::StrongRef<DataBlock>(copyAudioBlock(*block).get()));
    }
    // Goes on after a wake-up too, so that a further wake word can be detected and found in the
    // queue.
    cacheAudio(block);
    feedEngine(block);
}

void IvwUnit::cacheAudio(const android::StrongRef<DataBlock>& block) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    android::StrongRef<AudioBlock> copy = copyAudioBlock(*block);
    const uint32_t length = copy->getDataLen();
    // Worked out from the first block that has data and kept until resetWakeup: blocks of 1280
    // bytes give 160000 / 1280 = 125 entries.
    if (mQueueLimit == 0 && length != 0) {
        mQueueLimit = static_cast<uint16_t>(QUEUE_BYTES / length);
    }
    const size_t size = mWakeAudio.size();
    // Drops the oldest entry to make room for the new one. Blocks of 640 bytes give a limit of
    // 250, but there the second test acts first: at 201 entries one is popped before the push, so
    // the queue stays at 201.
    if (mQueueLimit != 0 && size >= mQueueLimit) {
        mWakeAudio.pop();
    } else if (size > QUEUE_CAP) {
        mWakeAudio.pop();
    }
    WakeAudioEntry entry;
    WakeAudioEntry last;
    if (mWakeAudio.back(&last)) {
        // Wraps from 65535 to 0, so positions are reckoned from offset, which runs on without
        // gaps: blocks of 1280 bytes start at 0, 1280, 2560.
        entry.index = static_cast<uint16_t>(last.index + 1);
        entry.offset = last.offset + last.block->getDataLen();
    } else {
        entry.index = 1;
        entry.offset = mByteOffset == 0 ? 0 : mByteOffset + length;
    }
    entry.block = copy;
    // Remembered outside the queue because locateWakeAudio or flushWakeAudio may empty it, leaving
    // no last entry to count on from.
    mByteOffset = entry.offset;
    mWakeAudio.push(entry);
}

void IvwUnit::feedEngine(const android::StrongRef<DataBlock>& block) {
    if (block->getDataLen() == 0) {
        return;
    }
    mChunker.write(reinterpret_cast<const char*>(block->getData()), block->getDataLen());
    // Reads until the chunker has no more, since one block may give no piece or several. This
    // happens even without a handler, so pieces do not pile up.
    while (Buffer* piece = mChunker.read()) {
        android::StrongRef<AudioBlock> chunk(new AudioBlock(piece, block->params, DataBlock::STATUS_BEGIN, 0, 0));
        if (mHandler) {
            mHandler->sendMessageDelayed(
                Message(MSG_CHUNK, 0, 0, std::string(), android::StrongRef<android::RefBase>(chunk.get())), 0);
        }
    }
}

void IvwUnit::writeToEngine(const android::StrongRef<DataBlock>& chunk) {
    IVWEngine* engine = mEngine;
    if (engine != nullptr) {
        engine->audioWrite(chunk->getData(), chunk->getDataLen(), IVWEngine::AUDIO_STATUS_CONTINUE);
    }
}

void IvwUnit::onWakeup(const std::string& result) {
    std::lock_guard<std::mutex> lock(mStateMutex);
    // Reached when a held report is delivered after stop has let go of the state lock; acting on
    // it would mark a stopped unit as woken.
    if (!mStarted) {
        // The session is being ended by stop.
        return;
    }
    mJustWoken = true;
    // A wake word heard while audio is already flowing resets the VAD unit; the first one has
    // nothing to reset.
    if (mWoken) {
        std::lock_guard<std::mutex> next(mNextMutex);
        if (mNextUnit) {
            mNextUnit->resetVad(true);
        }
    } else {
        mWoken = true;
    }
    if (mHandler) {
        // Posted to the thread that writes to the engine, not run here: locateWakeAudio then waits
        // its turn behind the messages already due, and this report does not have to take
        // mQueueMutex.
        mHandler->sendMessage(Message(MSG_LOCATE, 0, 0, result), false);
    }
    IVW_LOG(LEVEL_DEBUG, "ivw wakeup, info=%s.", result.c_str());
    postToScheduler(Message(SchedulerLink::MSG_WAKEUP, 0, 0, result));
}

// Must not take mStateMutex: when the library cannot be loaded, create calls this from inside
// start, which already holds it.
void IvwUnit::onError(int32_t code, const std::string& description) {
    reportError(code, description);
    IVW_LOG(LEVEL_ERROR, "ivw error=%d, des is %s.", code, description.c_str());
}

// Both members must be integers, as in {"bos":300,"eos":1500}, although bos is only logged. *eos
// may already be written when a missing bos makes this return false, so callers use the values
// only on true.
bool IvwUnit::parseWakeResult(const std::string& result, int32_t* bos, int32_t* eos) {
    Json::Value value;
    if (!JsonUtil::parse(result, value) || !value.isObject()) {
        IVW_LOG(LEVEL_DEBUG, "wakeup result is invalid json.");
        return false;
    }
    // A member that is no integer counts as missing: reading it as one would throw.
    if (!value.isMember("eos") || !value["eos"].isInt()) {
        IVW_LOG(LEVEL_ERROR, "wakeup result has no key 'eos'.");
        return false;
    }
    *eos = value["eos"].asInt();
    if (!value.isMember("bos") || !value["bos"].isInt()) {
        IVW_LOG(LEVEL_ERROR, "wakeup result has no key 'bos'.");
        return false;
    }
    *bos = value["bos"].asInt();
    IVW_LOG(LEVEL_DEBUG, "wakeup result bos is %d, eos is %d.", *bos, *eos);
    return true;
}

void IvwUnit::locateWakeAudio(const std::string& result) {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    if (mWakeAudio.size() == 0) {
        IVW_LOG(LEVEL_DEBUG, "audio queue is empty.");
        return;
    }
    int32_t bos = -1;
    int32_t eos = -1;
    if (!parseWakeResult(result, &bos, &eos)) {
        IVW_LOG(LEVEL_ERROR, "invalid wakeup result!");
        return;
    }
    // 64 bits: a 32-bit product wraps for wake words past about 18.6 hours of session audio.
    const int64_t target = static_cast<int64_t>(eos) * BYTES_PER_MS;
    // Drops entries up to and including the one that holds the end of the wake word. With eos 1500
    // the target is 1500 * 32 = 48000; a block of 1280 bytes at 46080 ends at 47360 and is passed
    // over, the next ends at 48640 and stops the loop. That one has been popped as well, so the
    // replay begins at 48640.
    for (;;) {
        WakeAudioEntry oldest;
        // Also covers a stop or resetWakeup clearing the queue halfway, since they do so without
        // mQueueMutex. A target beyond the newest block ends here too, with the queue empty.
        if (!mWakeAudio.front(&oldest)) {
            IVW_LOG(LEVEL_DEBUG, "can not find wakeup audio in queue.");
            return;
        }
        const int64_t end = oldest.offset + oldest.block->getDataLen();
        mWakeAudio.pop();
        if (target > end) {
            continue;
        }
        IVW_LOG(LEVEL_DEBUG, "wake up audio found");
        return;
    }
}

void IvwUnit::flushWakeAudio() {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // True from three entries on: ten entries leave seven to forward, three leave none, while two
    // are both forwarded.
    if (mWakeAudio.size() > FLUSH_DROPPED - 1) {
        for (size_t i = 0; i < FLUSH_DROPPED; ++i) {
            mWakeAudio.pop();
        }
    }
    WakeAudioEntry oldest;
    // mQueueMutex stays held throughout, so locateWakeAudio cannot pop entries between front and
    // pop; mNextMutex is taken inside it, in the agreed order.
    while (mWakeAudio.front(&oldest)) {
        {
            std::lock_guard<std::mutex> next(mNextMutex);
            forward(android::StrongRef<DataBlock>(oldest.block.get()));
        }
        mWakeAudio.pop();
    }
}

void IvwUnit::resetWakeup() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mWakeAudio.clear();
    mWoken = false;
    {
        std::lock_guard<std::mutex> queue(mQueueMutex);
        // Lets the next block set the limit afresh, in case its length differs. The byte offset
        // returns to 0 because the restarted session counts its wake times from its own beginning.
        mQueueLimit = 0;
        mByteOffset = 0;
    }
    mJustWoken = false;
    IVWEngine* engine = mEngine;
    if (engine != nullptr) {
        // Runs under mStateMutex and waits for a write in progress. This is why a report made
        // inside a write is held back: delivered there, it would wait for mStateMutex while the
        // write kept this call waiting.
        engine->sessionRestart(nullptr, sessionParams());
    }
    IVW_LOG(LEVEL_DEBUG, "IvwUnit resetWakeup.");
}

}  // namespace xelu
