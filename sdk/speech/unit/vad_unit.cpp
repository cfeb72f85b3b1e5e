/*
 * Cuts written audio into fixed-size chunks, has a detector find where speech begins and ends in
 * them, and passes the labelled blocks to the grammar and dictation units. The writer's thread
 * runs write, which only cuts and posts; a handler thread then takes each block through
 * handleBlock, processBlock or passThrough, and forward. Stream state such as mInSpeech and
 * mStreamId belongs to that handler thread. mUnitMutex covers the detector, start and stop, and
 * the downstream units. mParamsMutex and mLogMutex may be taken while it is held, not the other
 * way round, and none of the three may be taken twice by one thread.
 */
#include "vad_unit.h"

#include <cstring>

#include "clocks.h"
#include "file_util.h"
#include "iat_unit.h"
#include "identifiers.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "xelu_speech_module.h"

namespace xelu {

// A macro so that __LINE__ is the line of the call; TAG must be visible where it is used.
#define VAD_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {

constexpr int kWallClock = 0;
const char* const kSectionVad = "vad";
const char* const kSectionSpeech = "speech";

std::mutex gFactoryMutex;
AudioDetectorFactory gFactory = nullptr;         // guarded by gFactoryMutex; null: the back-ends of this build
AudioDetectorFactory gBuiltInFactory = nullptr;  // guarded by gFactoryMutex; installed from above this folder

// Text shorter than the prefix compares as unequal, so "ic" does not start with "ico".
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

void VadUnit::setBuiltInDetectorFactory(AudioDetectorFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gBuiltInFactory = factory;
}

// Overrides the built-in factory for detectors created from now on; a detector that already exists
// is kept. Null puts the built-in one back in force, and the returned value lets the caller
// restore what was set before.
AudioDetectorFactory VadUnit::setDetectorFactory(AudioDetectorFactory factory) {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    AudioDetectorFactory previous = gFactory;
    gFactory = factory;
    return previous;
}

// Takes its own strong reference to the unit and gives up mLock before working. The unit therefore
// survives the message even if detach runs meanwhile, and release, which calls detach with
// mUnitMutex held, cannot deadlock with a block that is waiting for mUnitMutex.
void VadUnit::VadHandler::handleMessage(const Message& message) {
    android::StrongRef<VadUnit> unit;
    {
        std::lock_guard<std::mutex> lock(mLock);
        unit = mUnit;
    }
    switch (message.what) {
    case MSG_BLOCK: {
        // The cast relies on postBlock being the sender of MSG_BLOCK: it puts a DataBlock in obj.
        android::StrongRef<DataBlock> block(static_cast<DataBlock*>(message.obj.get()));
        if (block && unit) {
            unit->handleBlock(block, mVadEnabled);
        }
        break;
    }
    case MSG_END_OF_AUDIO:
        if (unit) {
            unit->handleEndOfAudio(message.intArg1);
        }
        break;
    default: break;
    }
}

// The handler holds the unit and the unit holds the handler; clearing this side breaks the cycle.
// Messages handled afterwards find no unit and do nothing.
void VadUnit::VadHandler::detach() {
    std::lock_guard<std::mutex> lock(mLock);
    mUnit.clear();
}

VadUnit::VadUnit(const android::StrongRef<XELUSpeechModule>& module) : AudioFlowUnit(TAG, module) {
    mAllLog = new DataLogger();
    mPosLog = new DataLogger();
    mThread = new HandlerThread(THREAD_NAME);
    // If the thread does not start, mHandler stays null and post drops every message.
    if (mThread->start(-20) == 0) {
        mHandler = new VadHandler(android::StrongRef<VadUnit>(this), mThread->getLooper());
    }
}

VadUnit::~VadUnit() = default;

// Takes mParamsMutex itself, so it must not be called with that mutex held.
uint32_t VadUnit::frameBytes() {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    return mFrameBytes;
}

std::string VadUnit::getVadEos() {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    return mVadEos;
}

// Some settings fall back to a fixed default when their key is absent, others to the value already
// held. So after "oneshot" has set vad_eos to 700, going back to "continuous" without a vad_eos
// key leaves it at 700.
void VadUnit::readParams() {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    mVadEnable = ParamsManager::getBool(kSectionVad, "vad_enable", true);
    mWorkMode = ParamsManager::getString(kSectionSpeech, "work_mode", "intent");
    mInteractMode = ParamsManager::getString(kSectionSpeech, "interact_mode", "continuous");
    if (mInteractMode == "oneshot") {
        // Read before "vad_eos", so an explicit value still wins.
        mVadEos = "700";
    }
    mEngineType = ParamsManager::getString(kSectionVad, "engine_type", "meta");
    mResType = ParamsManager::getString(kSectionVad, "res_type", "assets");
    mResPath = ParamsManager::getString(kSectionVad, "res_path", "");
    mSampleRate = ParamsManager::getInt("iat", "sample_rate", mSampleRate);
    mThreshold = ParamsManager::getString(kSectionVad, "threshold", mThreshold);
    mVadBos = ParamsManager::getString(kSectionVad, "vad_bos", mVadBos);
    mVadEos = ParamsManager::getString(kSectionVad, "vad_eos", mVadEos);
    // Every rate other than 8000 gets the 16K sizes. The frame size is the unit of all logged
    // positions: a 1280-byte block counts as 4 frames of 320 bytes.
    if (mSampleRate == 8000) {
        mFrameBytes = 160;
        mChunker.setChunkSize(CHUNK_BYTES_8K);
    } else {
        mFrameBytes = 320;
        mChunker.setChunkSize(CHUNK_BYTES_16K);
    }
}

// Changes nothing: it only tells whether the configuration differs from what readParams last
// stored. The fallbacks here must match those in readParams, or an absent key would be seen as a
// change on every call. The work mode is not compared, since forward reads it again at each
// stream's begin.
bool VadUnit::updateParams() {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    return ParamsManager::getString(kSectionSpeech, "interact_mode", "continuous") != mInteractMode ||
           ParamsManager::getBool(kSectionVad, "vad_enable", true) != mVadEnable ||
           ParamsManager::getString(kSectionVad, "engine_type", "meta") != mEngineType ||
           ParamsManager::getString(kSectionVad, "threshold", mThreshold) != mThreshold ||
           ParamsManager::getString(kSectionVad, "vad_bos", mVadBos) != mVadBos ||
           ParamsManager::getString(kSectionVad, "vad_eos", mVadEos) != mVadEos;
}

// Called by start with mUnitMutex held. Makes the detector if there is none yet, then hands it the
// current settings. Returns 0, or a code that makes start fail.
int32_t VadUnit::createDetector() {
    Json::Value section;
    // A missing or malformed section becomes an empty object, so the factory can look up keys
    // without checking the type first.
    if (!JsonUtil::parse(ParamsManager::getSectionJson(kSectionVad), section) || !section.isObject()) {
        section = Json::Value(Json::objectValue);
    }
    std::string engineType, resType, resPath, vadBos, vadEos, threshold;
    {
        std::lock_guard<std::mutex> lock(mParamsMutex);
        engineType = mEngineType;
        resType = mResType;
        resPath = mResPath;
        vadBos = mVadBos;
        vadEos = mVadEos;
        threshold = mThreshold;
    }
    if (!mDetector) {
        if (engineType != "meta" && engineType != "fixfront") {
            VAD_LOG(LEVEL_ERROR, "invalid vad engine_type value %s.", engineType.c_str());
            return ERROR_INVALID_ENGINE_TYPE;
        }
        // Only the "meta" engine with its resource given as a path is checked here; this failure
        // is also reported through reportError, not just returned.
        if (engineType == "meta" && resType == "path" && !FileUtil::exists(resPath)) {
            reportError(ERROR_RES_NOT_FOUND, resPath + " not found.");
            return -1;
        }
        AudioDetectorFactory factory;
        {
            std::lock_guard<std::mutex> lock(gFactoryMutex);
            // The pointer is copied under the lock and called outside it, so building a detector
            // does not hold up the factory setters.
            factory = gFactory != nullptr ? gFactory : gBuiltInFactory;
        }
        if (factory != nullptr) {
            mDetector.reset(factory(engineType, section));
        }
        if (!mDetector) {
            VAD_LOG(LEVEL_ERROR, "vad engine %s is not part of this build.", engineType.c_str());
            return AudioDetector::ERROR_NO_ENGINE;
        }
    }
    // The settings go to the detector on every start, also to one kept from an earlier start; that
    // is how a changed vad_eos or threshold reaches it. The detector's own error code is returned
    // only after that.
    const int32_t code = mDetector->getErrorCode();
    mDetector->setParam("vad_bos", vadBos);
    mDetector->setParam("vad_eos", vadEos);
    mDetector->setParam("threshold", threshold);
    mDetector->setParam("vad_reduce_flow", "0");
    mDetector->setParam("speech_timeout", mSpeechTimeout);
    return code;
}

// With the VAD enabled, a detector failure returns before anything is marked as started. Calling
// it on a started unit rereads the settings and passes them to the detector, but leaves the logs,
// the frame count and the handler's mode as they were.
int32_t VadUnit::start(bool openLogsToo) {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    readParams();
    bool vadEnable;
    {
        std::lock_guard<std::mutex> params(mParamsMutex);
        vadEnable = mVadEnable;
    }
    if (vadEnable) {
        const int32_t r = createDetector();
        if (r != 0) {
            VAD_LOG(LEVEL_ERROR, "init VadDetector error, error=%d.", r);
            return r;
        }
    }
    if (mStarted) {
        VAD_LOG(LEVEL_INFO, "VadUnit was already started.");
        return 0;
    }
    if (openLogsToo) {
        openLogs();
        // Frame positions count from the opening of the logs. A restart through resetVad passes
        // false, so its positions continue in the same files.
        mFrameCount = 0;
    }
    if (mHandler) {
        // Set before mStarted, because write posts blocks as soon as that is true and the handler
        // chooses its path by this flag.
        mHandler->setVadEnabled(vadEnable);
    }
    mStarted = true;
    VAD_LOG(LEVEL_INFO, "VadUnit started.");
    return 0;
}

// Does nothing unless started, so each start is answered by at most one end of audio. The last
// position is written before the logs close.
void VadUnit::stop(bool closeLogsToo, bool reWakeup) {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    if (!mStarted) {
        return;
    }
    mStarted = false;
    writePosition(mFrameCount, "force_eos", std::string());
    if (closeLogsToo) {
        closeLogs();
    }
    // The handler thread ends the stream, since the stream state is its own. With mStarted already
    // false, processBlock gives the detector no further blocks until the next start, so the reset
    // below is not undone by blocks still queued.
    post(Message(MSG_END_OF_AUDIO, reWakeup ? 1 : 0));
    if (mDetector) {
        mDetector->reset();
    }
    VAD_LOG(LEVEL_INFO, "VadUnit stopped.");
}

// Ends the current stream and begins listening afresh, with the logs left open and the frame count
// running on. The flag travels in the end block as "rewakeup".
void VadUnit::resetVad(bool reWakeup) {
    if (!mStarted) {
        VAD_LOG(LEVEL_INFO, "VadUnit not started, won't reset, re_wakeup=%d.", reWakeup ? 1 : 0);
        return;
    }
    stop(false, reWakeup);
    start(false);
    VAD_LOG(LEVEL_INFO, "VadUnit reseted, re_wakeup=%d.", reWakeup ? 1 : 0);
}

void VadUnit::release() {
    stop(true, false);
    android::StrongRef<HandlerThread> thread;
    {
        std::lock_guard<std::mutex> lock(mUnitMutex);
        if (mDetector) {
            mDetector->release();
            mDetector.reset();
        }
        if (mHandler) {
            // Whatever is still queued is dropped, including the end of audio that stop has just
            // posted if the thread has not taken it yet.
            mHandler->removeMessages(MSG_BLOCK);
            mHandler->removeMessages(MSG_END_OF_AUDIO);
            mHandler->detach();
            mHandler.clear();
        }
        if (mThread) {
            mThread->requestExit();
        }
        thread = mThread;
    }
    // "XELUVAD" may still be working on a block it took before the queue was emptied (and needs
    // mUnitMutex for it, so the wait is outside it): the owner may drop the unit and the next ones once
    // this returns. Released from "XELUVAD" itself, the thread ends when the call returns to its loop.
    if (thread && !thread->isCurrentThread()) {
        thread->join();
    }
}

void VadUnit::setIatUnit(const android::StrongRef<IatUnit>& unit) {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    mIatUnit = unit;
}

void VadUnit::setAsrUnit(const android::StrongRef<AudioFlowUnit>& unit) {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    mAsrUnit = unit;
}

void VadUnit::post(const Message& message) {
    // mHandler changes only in release, under mUnitMutex; the writer's posts race with nothing else.
    android::StrongRef<VadHandler> handler = mHandler;
    // After release there is no handler, and messages are dropped silently.
    if (handler) {
        handler->sendMessage(message, false);
    }
}

// Brings the audio to the chunk size the detector is fed with and posts it in the order written.
// Every path returns 0, so the result does not tell whether a block was kept, posted or dropped.
int32_t VadUnit::write(const android::StrongRef<DataBlock>& block) {
    if (!block) {
        VAD_LOG(LEVEL_ERROR, "audio block is null.");
        return 0;
    }
    if (!mStarted) {
        VAD_LOG(LEVEL_DEBUG, "write before start.");
        mPreStart.push(block);
        return 0;
    }
    // Blocks whose encoding name starts with "speex", "raw" or "opus" are cut into chunks here;
    // "ico" blocks are posted whole. Any other encoding is ignored without an error.
    const std::string encoding = block->params.getString("data_encoding", "speex");
    if (startsWith(encoding, "speex") || startsWith(encoding, "raw") || startsWith(encoding, "opus")) {
        int32_t sampleRate;
        {
            std::lock_guard<std::mutex> lock(mParamsMutex);
            sampleRate = mSampleRate;
        }
        const uint32_t length = block->getDataLen();
        // Bytes still waiting in the chunker or from before the start go ahead of this block: a block
        // that overtook them would reorder the audio, and an end that left them behind would hand the
        // tail of this utterance to the next one.
        const bool waiting = mChunker.buffered() > 0 || mPreStart.byteCount() > 0;
        if (block->dataStatus == DataBlock::STATUS_END) {
            if (waiting) {
                // Null and 0 add nothing new; the call only moves audio kept from before the start
                // into the chunker. With 1280-byte chunks and 1300 bytes written, one chunk has
                // gone out, the 20 left over are posted here as a short block, and the end
                // follows. They carry mTailParams because they came with an earlier block, not
                // with this end.
                feedChunker(nullptr, 0, mTailParams);
                if (Buffer* rest = mChunker.readRest()) {
                    postBlock(new AudioBlock(rest, mTailParams, DataBlock::STATUS_BEGIN, 0, 0));
                }
            }
            postBlock(block.get());
            return 0;
        }
        // With nothing waiting, a block of exactly one chunk can skip the chunker and be posted as
        // it is, with its own status and params.
        if (!waiting &&
            ((length == CHUNK_BYTES_16K && sampleRate == 16000) || (length == CHUNK_BYTES_8K && sampleRate == 8000))) {
            postBlock(block.get());
            return 0;
        }
        feedChunker(reinterpret_cast<const char*>(block->getData()), length, block->params);
        // Leftover bytes remember the params they came with, in case the next thing written is the
        // end.
        if (mChunker.buffered() > 0) {
            mTailParams = block->params;
        }
        return 0;
    }
    if (startsWith(encoding, "ico")) {
        postBlock(block.get());
    }
    return 0;
}

// The reference count lives in the object, so wrapping the raw pointer works both for a block just
// created, which the message then owns, and for one the writer still holds.
void VadUnit::postBlock(DataBlock* block) {
    post(Message(MSG_BLOCK, 0, 0, std::string(), android::StrongRef<android::RefBase>(block)));
}

// Feeds audio kept from before the start first, then the new bytes, and posts every full chunk. A
// chunk gets the params of the current write even if its first bytes came earlier. STATUS_BEGIN is
// only provisional: the handler thread sets the real status, and what counts here is that it is
// not an end.
void VadUnit::feedChunker(const char* data, uint32_t length, const JsonParams& params) {
    if (mPreStart.byteCount() > 0) {
        VAD_LOG(LEVEL_DEBUG, "audio before start, length=%d.", static_cast<int>(mPreStart.byteCount()));
        android::StrongRef<AudioBlock> early = mPreStart.join();
        mChunker.write(reinterpret_cast<const char*>(early->getData()), early->getDataLen());
    }
    mChunker.write(data, length);
    while (Buffer* chunk = mChunker.read()) {
        postBlock(new AudioBlock(chunk, params, DataBlock::STATUS_BEGIN, 0, 0));
    }
}

// Runs on the handler thread. The PCM is logged before the block goes on, because the dictation
// unit later replaces the bytes with their encoding.
void VadUnit::handleBlock(const android::StrongRef<DataBlock>& block, bool vadEnabled) {
    block->params.putInt64("prep_time", systemTimeMillis(kWallClock), false);
    const std::string wakeId = getWakeId();
    if (!wakeId.empty()) {
        block->params.putString("wake_id", wakeId, false);
    }
    {
        std::lock_guard<std::mutex> lock(mLogMutex);
        const char* bytes = reinterpret_cast<const char*>(block->getData());
        const int32_t length = static_cast<int32_t>(block->getDataLen());
        if (bytes != nullptr && length > 0) {
            mAllLog->write(bytes, length, false);
            mAllCopy.append(bytes, length, 0, length, false);
        }
    }
    if (vadEnabled) {
        processBlock(block);
    } else {
        passThrough(block);
    }
}

// Answers stop with an empty end block carrying the latest stream id, and sends it whether or not
// a stream is open. Clearing mInSpeech makes the next speech open a new stream.
void VadUnit::handleEndOfAudio(int32_t reWakeup) {
    android::StrongRef<AudioBlock> end(new AudioBlock());
    end->dataStatus = DataBlock::STATUS_END;
    const int64_t now = systemTimeMillis(kWallClock);
    end->params.putInt64("p_eos", now, false);
    end->params.putInt64("prep_time", now, false);
    end->params.putInt("rewakeup", reWakeup, false);
    end->params.putInt("out_vad_eos", 1, false);
    const std::string wakeId = getWakeId();
    if (!wakeId.empty()) {
        end->params.putString("wake_id", wakeId, false);
    }
    end->params.putString("stream_id", mStreamId, false);
    forward(end);
    mInSpeech = false;
}

void VadUnit::postVadEvent(int32_t kind, int32_t value) {
    postToScheduler(Message(SchedulerLink::MSG_VAD_EVENT, kind, value));
}

void VadUnit::processBlock(const android::StrongRef<DataBlock>& block) {
    // The dictation unit gets this very block and replaces its bytes with their encoding on its own
    // thread: what the pre-speech queue keeps and counts is taken now, sharing the PCM buffer.
    const uint32_t length = block->getDataLen();
    android::StrongRef<DataBlock> kept(new AudioBlock());
    if (length > 0) {
        Buffer* pcm = const_cast<Buffer*>(Buffer::bufferFromData(block->getData()));
        // The extra reference keeps the PCM alive for the pre-speech queue after the dictation
        // unit has swapped the bytes in its block.
        pcm->acquire();
        kept->setData(pcm);
    }
    const bool endOfWriting = block->dataStatus == DataBlock::STATUS_END;
    VadResult result;
    int32_t volume = 0;
    {
        // The lock keeps stop and release from resetting or destroying the detector during the
        // call. It ends with this scope because forward and endStream below take the same mutex.
        std::lock_guard<std::mutex> lock(mUnitMutex);
        // The end of writing carries none of the application's audio (at most the silence the scheduler
        // ends audio with): taken for the start of speech, it would open a stream that nothing ends.
        if (mDetector && mStarted && !endOfWriting && block->getDataLen() > 0) {
            mDetector->process(reinterpret_cast<const char*>(block->getData()),
                               static_cast<int32_t>(block->getDataLen()), false, &result);
            volume = calcVolumeLevel(reinterpret_cast<const char*>(block->getData()),
                                     static_cast<int>(block->getDataLen()));
        }
    }
    // A block with a detector error goes no further: it is not forwarded, counted or queued, and
    // an open stream stays open.
    if (result.error != 0) {
        reportError(result.error, "error from vad!");
        VAD_LOG(LEVEL_ERROR, "vad error=%d.", result.error);
        return;
    }
    std::string vadEos;
    {
        std::lock_guard<std::mutex> lock(mParamsMutex);
        vadEos = mVadEos;
    }
    block->params.putInt64("block_detect_time", systemTimeMillis(kWallClock), false);
    block->params.putString("vad_eos", vadEos, false);

    bool dataEnd = false;
    int32_t status = result.status;
    // Remembered before the switch, since endStream clears mInSpeech and the answer to an end of
    // writing depends on how things stood before it.
    const bool streamOpen = mInSpeech;
    if (mInSpeech) {
        postVadEvent(EVENT_VOLUME, volume);
        // The detector is not asked about an end of writing, so an open stream is closed here by
        // force; dataEnd records that the writer ended it, not the detector.
        if (block->dataStatus == DataBlock::STATUS_END) {
            dataEnd = true;
            status = VadResult::STATUS_END;
        }
    }
    bool counted = true;
    switch (status) {
    // Outside speech the block is not sent; it only joins the pre-speech queue below, from which
    // beginStream can still send it.
    case VadResult::STATUS_NONE:
        if (mInSpeech) {
            block->dataStatus = DataBlock::STATUS_CONTINUE;
            block->params.putString("stream_id", mStreamId, false);
            forward(block);
        }
        break;
    case VadResult::STATUS_BEGIN:
        if (!mInSpeech) {
            beginStream(block);
        } else {
            VAD_LOG(LEVEL_INFO, "sub vad_bos found.");
            block->dataStatus = DataBlock::STATUS_CONTINUE;
            forward(block);
        }
        break;
    case VadResult::STATUS_END:
        VAD_LOG(LEVEL_INFO, "vad_eos found, confidence=%f.", static_cast<double>(result.confidence));
        // Marks the end of this block: with 100 frames counted, 1280 bytes and 320-byte frames, it
        // writes 104.
        writePosition(mFrameCount + length / frameBytes(), "frame_eos", mStreamId);
        counted = endStream(block, dataEnd, result.confidence);
        break;
    case VadResult::STATUS_BEGIN_TIMEOUT:
        VAD_LOG(LEVEL_INFO, "vad_bos timeout.");
        postVadEvent(EVENT_BOS_TIMEOUT, 0);
        // The time-out already counts as the answer, so an end of writing that follows does not
        // post a second one.
        mAnsweredInWrite = true;
        if (mInSpeech) {
            counted = endStream(block, dataEnd, result.confidence);
        } else {
            std::lock_guard<std::mutex> lock(mUnitMutex);
            mInSpeech = false;
            if (mDetector) {
                mDetector->reset();
            }
        }
        break;
    case VadResult::STATUS_SPEECH_TIMEOUT:
        VAD_LOG(LEVEL_INFO, "speech timeout.");
        counted = endStream(block, dataEnd, result.confidence);
        break;
    default: break;
    }
    if (endOfWriting) {
        answerEndOfWriting(streamOpen);
    }
    // endStream found no open stream, so this block is neither counted nor kept.
    if (!counted) {
        return;
    }
    // Whole frames only: 1000 bytes at 320 per frame count as 3. Blocks inside speech are queued
    // too, so a stream that opens soon after a detected end can start with audio from just before
    // it.
    mFrameCount += length / frameBytes();
    mPreSpeech.push(kept);
}

void VadUnit::answerEndOfWriting(bool streamOpen) {
    // Audio that opened no stream (none written, empty or silent) would otherwise get no answer at
    // all: it ends like a begin-of-speech time-out.
    if (!streamOpen && !mAnsweredInWrite) {
        VAD_LOG(LEVEL_INFO, "no speech in the written audio.");
        postVadEvent(EVENT_BOS_TIMEOUT, 0);
    }
    // Cleared for the next writing, which needs an answer of its own.
    mAnsweredInWrite = false;
}

// Opens a stream with the queued pre-speech audio in front, so the start of the first word is not
// cut off. Exactly one block is labelled as the begin: the joined queue if it has bytes, otherwise
// the detected block itself.
void VadUnit::beginStream(const android::StrongRef<DataBlock>& block) {
    mInSpeech = true;
    mAnsweredInWrite = true;
    postVadEvent(EVENT_BOS, 0);
    // Must be worked out before the queue is joined. With 100 frames counted and 6400 bytes queued
    // at 320 per frame, the stream begins at frame 80; the current block is not in the count yet.
    const int64_t bosFrame = mFrameCount - mPreSpeech.byteCount() / frameBytes();
    mStreamId = newStreamId("audio");
    block->params.putString("stream_id", mStreamId, false);
    block->params.putInt64("p_bos", systemTimeMillis(kWallClock), false);
    android::StrongRef<AudioBlock> before = mPreSpeech.join();
    before->dataStatus = DataBlock::STATUS_BEGIN;
    // Copied only after the stream id and p_bos are set, so both blocks carry them.
    before->params = JsonParams(block->params.getJson());
    if (before->getDataLen() > 0) {
        VAD_LOG(LEVEL_INFO, "write audio before bos, length=%d.", static_cast<int>(before->getDataLen()));
        forward(android::StrongRef<DataBlock>(before.get()));
        block->dataStatus = DataBlock::STATUS_CONTINUE;
    } else {
        block->dataStatus = DataBlock::STATUS_BEGIN;
    }
    writePosition(bosFrame, "frame_bos", mStreamId);
    VAD_LOG(LEVEL_INFO, "vad_bos found, stmid=%s.", mStreamId.c_str());
    forward(block);
}

// Closes the open stream with this block and returns false if there is none. out_vad_eos is 1 when
// the writer ended the audio and 0 when the detector did.
bool VadUnit::endStream(const android::StrongRef<DataBlock>& block, bool dataEnd, float confidence) {
    if (!mInSpeech) {
        return false;
    }
    postVadEvent(EVENT_EOS, 0);
    block->params.putString("stream_id", mStreamId, false);
    block->params.putInt64("p_eos", systemTimeMillis(kWallClock), false);
    block->params.putInt("out_vad_eos", dataEnd ? 1 : 0, false);
    // A block that is already an end came from the writer, so there is no detector confidence to
    // attach.
    if (block->dataStatus != DataBlock::STATUS_END) {
        block->dataStatus = DataBlock::STATUS_END;
        block->params.putFloat("confidence", confidence, false);
    }
    forward(block);
    // What is written after an end of writing is separate audio, and must not open with the tail
    // of this one.
    if (dataEnd) {
        mPreSpeech.clear();
    }
    // Locked only now: forward takes mUnitMutex itself, and holding it across that call would
    // deadlock.
    std::lock_guard<std::mutex> lock(mUnitMutex);
    mInSpeech = false;
    if (mDetector) {
        mDetector->reset();
    }
    return true;
}

// Labels blocks when the VAD is off: everything between two ends is one stream. Two blocks and an
// end go out as begin, continue and end under one stream id. An end is forwarded even when no
// stream is open.
void VadUnit::passThrough(const android::StrongRef<DataBlock>& block) {
    if (block->dataStatus == DataBlock::STATUS_END) {
        // Nothing written since the last end: no stream to close, so no result will come.
        answerEndOfWriting(mInSpeech);
        mInSpeech = false;
        block->params.putInt("out_vad_eos", 1, false);
        VAD_LOG(LEVEL_DEBUG, "audio_end found, stmid=%s.", mStreamId.c_str());
    } else if (mInSpeech) {
        block->dataStatus = DataBlock::STATUS_CONTINUE;
    } else {
        mInSpeech = true;
        block->dataStatus = DataBlock::STATUS_BEGIN;
        block->params.putInt64("p_bos", systemTimeMillis(kWallClock), false);
        mStreamId = newStreamId("audio");
        VAD_LOG(LEVEL_DEBUG, "audio_start found, stmid=%s.", mStreamId.c_str());
    }
    block->params.putString("stream_id", mStreamId, true);
    forward(block);
}

// Must be called without mUnitMutex or mParamsMutex held, as it takes both, one after the other.
void VadUnit::forward(const android::StrongRef<DataBlock>& block) {
    {
        std::lock_guard<std::mutex> lock(mParamsMutex);
        // Read again only at a begin, so a changed work_mode normally waits for the next stream
        // instead of cutting one in half. In "rec_only" nothing goes downstream; the audio is only
        // logged.
        if (block->dataStatus == DataBlock::STATUS_BEGIN) {
            mWorkMode = ParamsManager::getString(kSectionSpeech, "work_mode", "intent");
        }
        if (mWorkMode == "rec_only") {
            return;
        }
    }
    std::lock_guard<std::mutex> lock(mUnitMutex);
    if (mAsrUnit) {
        // The grammar unit gets a copy of its own (params and integers too, even without bytes), so what
        // the dictation unit changes in its block never reaches it. It is served first.
        android::StrongRef<AudioBlock> copy(
            new AudioBlock(copyBlockData(*block), block->params, block->dataStatus, block->msgArg1, block->msgArg2));
        writeToAsrUnit(copy);
    }
    if (mIatUnit) {
        // Handed over last, since from here on the dictation unit may change the block on its own
        // thread.
        mIatUnit->write(block, true);
    }
}

// VadUnit::writeToAsrUnit lives with the local grammar unit (sdk/speech/asr).

void VadUnit::openLogs() {
    const std::string copyDir = ParamsManager::getString("log", "allpcm_copy_path", "");
    std::lock_guard<std::mutex> lock(mLogMutex);
    mAllLog->resetWriter();
    mPosLog->resetWriter();
    mAllLog->openFile("all", ".pcm", true);
    mPosLog->openFile("vad_pos", ".txt", true);
    // The extra copy needs both data logging switched on and a configured folder; with log index 3
    // its name is "wake3-all.pcm".
    if (DataLogger::isSaveDataLog() && !copyDir.empty()) {
        mAllCopy.close();
        mAllCopy.setBaseDir(copyDir);
        mAllCopy.openForWrite("", "wake" + std::to_string(DataLogger::getLogIndex()) + "-all.pcm", true, true);
    }
}

void VadUnit::closeLogs() {
    std::lock_guard<std::mutex> lock(mLogMutex);
    mAllLog->close();
    mPosLog->close();
    mAllCopy.close();
}

// Writes one line per event, such as "80 frame_bos" followed by the stream id. stop passes an
// empty id, so its "force_eos" line ends after the tag and a space.
void VadUnit::writePosition(int64_t frame, const char* tag, const std::string& streamId) {
    const std::string line = std::to_string(frame) + " " + tag + " " + streamId + "\n";
    std::lock_guard<std::mutex> lock(mLogMutex);
    mPosLog->write(line.data(), static_cast<int32_t>(line.size()), true);
}

}  // namespace xelu
