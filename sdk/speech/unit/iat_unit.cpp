/*
 * Carries audio blocks to the session, encoding them on the way. write posts each block to the
 * handler thread, where processBlock follows the stream from begin to end, rebuilds the begin
 * parameters and logs the PCM, and finishBlock encodes and sends. The stream flag, rewakeup times
 * and codec are used there without a lock, so that work must stay on the one thread. The stream id
 * and the data logger have mutexes of their own because start and stop reach them from other
 * threads.
 */
#include "iat_unit.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "clocks.h"
#include "logger.h"
#include "opus_codec.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "speex_codec.h"
#include "stream_stats.h"
#include "xelu_setting.h"
#include "xelu_speech_module.h"

namespace xelu {

#define IAT_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {

constexpr int kBootClock = 4;
const char* const kSectionSpeech = "speech";

std::mutex gTapMutex;
IatUnit::SendTap gTap;  // guarded by gTapMutex

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string readEngineType() {
    return ParamsManager::getString(kSectionSpeech, XELUConstant::KEY_INTENT_ENGINE_TYPE,
                                    XELUConstant::ENGINE_TYPE_CLOUD);
}

}  // namespace

// Returns the tap it replaces, so that a test can restore it. finishBlock runs the tap under the
// same mutex: once this returns, the old tap is no longer running, and a tap that called this
// would deadlock.
IatUnit::SendTap IatUnit::setSendTapForTest(const SendTap& tap) {
    std::lock_guard<std::mutex> lock(gTapMutex);
    SendTap previous = gTap;
    gTap = tap;
    return previous;
}

void IatUnit::IatHandler::handleMessage(const Message& message) {
    // The local reference keeps the unit alive through processBlock even if detach runs meanwhile.
    // mLock is let go before the work starts, so detach does not wait for a block in progress.
    android::StrongRef<IatUnit> unit;
    {
        std::lock_guard<std::mutex> lock(mLock);
        unit = mUnit;
    }
    if (message.what == 1 && message.obj && unit) {
        unit->processBlock(android::StrongRef<DataBlock>(static_cast<DataBlock*>(message.obj.get())));
    }
}

// Breaks the cycle of the unit holding its handler and the handler holding the unit, which would
// keep both alive.
void IatUnit::IatHandler::detach() {
    std::lock_guard<std::mutex> lock(mLock);
    mUnit.clear();
}

IatUnit::IatUnit(const android::StrongRef<XELUSpeechModule>& module) : AudioFlowUnit(TAG, module) {
    mIntentEngineType = readEngineType();
    android::StrongRef<SchedulerLink> scheduler = module ? module->getScheduler() : android::StrongRef<SchedulerLink>();
    if (scheduler) {
        mSession = scheduler->getSession();
    }
    mDataLogger = new DataLogger();
    mThread = new HandlerThread(THREAD_NAME);
    // If the thread does not start, mHandler stays null and write drops its blocks.
    if (mThread->start(-20) == 0) {
        mHandler = new IatHandler(android::StrongRef<IatUnit>(this), mThread->getLooper());
    }
}

IatUnit::~IatUnit() = default;

int32_t IatUnit::start() {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    if (mStarted) {
        IAT_LOG(LEVEL_INFO, "IatUnit was already started.");
        return 0;
    }
    mStarted = true;
    {
        std::lock_guard<std::mutex> log(mLogMutex);
        mDataLogger->resetWriter();
    }
    IAT_LOG(LEVEL_INFO, "IatUnit started.");
    return 0;
}

std::string IatUnit::getStreamId() {
    std::lock_guard<std::mutex> lock(mStreamIdMutex);
    return mStreamId;
}

void IatUnit::stop() {
    std::lock_guard<std::mutex> lock(mUnitMutex);
    android::StrongRef<AudioBlock> end(new AudioBlock());
    end->dataStatus = DataBlock::STATUS_END;
    end->params.putString("stream_id", getStreamId(), true);
    // Passes false because mUnitMutex is already held here. With no stream open, processBlock
    // finds mInStream false and the end block is not sent.
    write(android::StrongRef<DataBlock>(end.get()), false);
    mStarted = false;
    IAT_LOG(LEVEL_INFO, "IatUnit stopped.");
}

void IatUnit::release() {
    stop();
    android::StrongRef<HandlerThread> thread;
    {
        // Locked only after stop has returned, since stop takes the same mutex.
        std::lock_guard<std::mutex> lock(mUnitMutex);
        if (mThread) {
            mThread->requestExit();
        }
        if (mHandler) {
            mHandler->removeAllMessages();
            mHandler->detach();
            mHandler.clear();
        }
        // The local reference lets join run outside mUnitMutex, so the wait does not hold up a
        // concurrent write or stop.
        thread = mThread;
    }
    // "XELUIAT" may still be working on a block it took before the queue was emptied, reading this unit
    // and the process-wide tables: the owner may drop both once this returns. Released from "XELUIAT"
    // itself, the thread ends when the call returns to its loop.
    if (thread && !thread->isCurrentThread()) {
        thread->join();
    }
}

// Pass lock as false only with mUnitMutex held, as stop does: the mutex keeps release from
// clearing mHandler during the post, and locking it twice would deadlock.
void IatUnit::write(const android::StrongRef<DataBlock>& block, bool lock) {
    if (!lock) {
        if (mHandler) {
            mHandler->sendMessage(Message(1, 0, 0, std::string(), android::StrongRef<android::RefBase>(block.get())),
                                  false);
        }
        return;
    }
    std::lock_guard<std::mutex> guard(mUnitMutex);
    if (!mHandler) {
        return;
    }
    // Read before the post: from then on "XELUIAT" may replace the block's bytes with their encoding.
    const int length = block ? static_cast<int>(block->getDataLen()) : 0;
    mHandler->sendMessage(Message(1, 0, 0, std::string(), android::StrongRef<android::RefBase>(block.get())), false);
    IAT_LOG(LEVEL_DEBUG, "write audio, length=%d.", length);
}

void IatUnit::processBlock(const android::StrongRef<DataBlock>& block) {
    const std::string streamId = block->params.getString("stream_id", "");
    ParamsManager::fillAudioParams(block->params);
    const int64_t now = systemTimeMillis(kBootClock);

    if (block->dataStatus == DataBlock::STATUS_END) {
        const int32_t rewakeup = block->params.getInt("rewakeup", 0);
        // Saved before mInStream is cleared below, so that the end block of an open stream still
        // goes out.
        const bool send = mInStream;
        if (mInStream) {
            mRewakeupTime = 0;
            block->createTime = now;
            block->timeout = BLOCK_TIMEOUT_MS;
            const float confidence = block->params.getFloat("confidence", 0.0f);
            const int64_t eos = block->params.takeInt64("p_eos", 0);
            mLastEosTime = now;
            // The statistics go to the stream that the begin block opened, whatever stream_id this
            // end block carries.
            const std::string current = getStreamId();
            StreamStats::getInstance().setEosTime(current, eos);
            StreamStats::getInstance().setConfidence(current, confidence);
        } else if (rewakeup != 0 && now - mLastEosTime <= REWAKEUP_END_WINDOW_MS) {
            // Remembers a rewakeup that closely follows a stream's end, for the next begin block
            // to pick up. Say a stream ends at 10000 and a rewakeup end comes at 10200: it is
            // stamped if the end window spans at least 200 ms. A begin at 10500 is then marked if
            // the begin window spans at least 300 ms, and clears the stamp so that it marks one
            // stream.
            mRewakeupTime = now;
        }
        mInStream = false;
        {
            std::lock_guard<std::mutex> log(mLogMutex);
            mDataLogger->close();
        }
        finishBlock(block, send);
        return;
    }

    if (block->dataStatus == DataBlock::STATUS_BEGIN) {
        mInStream = true;
        {
            std::lock_guard<std::mutex> lock(mStreamIdMutex);
            mStreamId = streamId;
        }
        // Read again for each stream, so a changed setting takes effect at the next begin and not
        // in mid-stream.
        mIntentEngineType = readEngineType();
        const std::string tag = block->params.getString("tag", "");
        // These values are read before the request replaces block->params. prep_time,
        // block_detect_time and vad_eos are then put back, while the tag and p_bos go to
        // StreamStats.
        const int64_t prepTime = block->params.takeInt64("prep_time", 0);
        const int64_t detectTime = block->params.takeInt64("block_detect_time", 0);
        const std::string vadEos = block->params.takeString("vad_eos", "");
        const int64_t bos = block->params.takeInt64("p_bos", 0);
        JsonParams request;
        ParamsManager::buildRequestParams(block->params, request);
        block->params = request;
        block->params.putInt64("prep_time", prepTime, false);
        block->params.putString("vad_eos", vadEos, false);
        block->params.putInt64("block_detect_time", detectTime, false);
        if (now - mRewakeupTime <= REWAKEUP_BEGIN_WINDOW_MS) {
            block->params.putInt("rewakeup", 1, false);
            mRewakeupTime = 0;
        }
        StreamStats::getInstance().addStream(streamId, bos);
        if (!tag.empty()) {
            StreamStats::getInstance().setTag(streamId, tag);
        }
        // Held to the end of this branch and free again before the write below locks it. The file
        // is opened first so that the begin block's own audio is logged too.
        std::lock_guard<std::mutex> log(mLogMutex);
        mDataLogger->openFile(streamId, ".pcm", false);
    }

    {
        std::lock_guard<std::mutex> log(mLogMutex);
        // Logging comes before finishBlock, which may replace the PCM with its encoding.
        if (block->getDataLen() > 0) {
            mDataLogger->write(reinterpret_cast<const char*>(block->getData()),
                               static_cast<int32_t>(block->getDataLen()), false);
        }
    }
    block->createTime = now;
    block->timeout = BLOCK_TIMEOUT_MS;
    finishBlock(block, mInStream);
}

void IatUnit::finishBlock(const android::StrongRef<DataBlock>& block, bool inStream) {
    // Blocks outside a stream, or under the "local" engine, are neither encoded nor sent, though
    // the tap still sees them.
    const bool send = inStream && mSession && mIntentEngineType != "local";
    if (send) {
        // As text, so that the service finds it among the begin block's parameters.
        block->params.putString("uncompress_block_len", std::to_string(block->getDataLen()), false);
        // Must follow the length entry above, because encoding replaces the bytes: a 1280-byte
        // block encoded to 100 bytes still reports 1280.
        encodeBlock(*block);
    }
    {
        std::lock_guard<std::mutex> lock(gTapMutex);
        if (gTap) {
            gTap(*block, inStream, send);
        }
    }
    if (send) {
        mSession->write(block);
    }
}

void IatUnit::encodeBlock(DataBlock& block) {
    if (block.dataStatus == DataBlock::STATUS_BEGIN) {
        const std::string encoding = block.params.getString("dte", "");
        // The codec is rebuilt only when the encoding text changes, so consecutive streams with
        // the same "dte" share one encoder.
        if (encoding != mEncoding) {
            mCodec.clear();
            if (startsWith(encoding, "speex") || startsWith(encoding, "opus")) {
                std::vector<std::string> pieces;
                std::stringstream stream(encoding);
                std::string piece;
                while (std::getline(stream, piece, ';')) {
                    if (!piece.empty()) {
                        pieces.push_back(piece);
                    }
                }
                // For example, "speex-wb;7" splits into "speex-wb" and "7": the encoder is created
                // with mode 1 and mEncoderParam becomes 7. Without exactly two parts mEncoderParam
                // keeps its former value.
                if (pieces.size() == 2) {
                    mEncoderParam = static_cast<int32_t>(std::strtol(pieces[1].c_str(), nullptr, 10));
                }
                int ret;
                if (startsWith(encoding, "speex")) {
                    mCodec = new SpeexCodec();
                    ret = mCodec->createEncoder(startsWith(encoding, "speex-wb") ? 1 : 0);
                } else {
                    mCodec = new OpusCodec();
                    ret = mCodec->createEncoder(startsWith(encoding, "opus-wb") ? 1 : 0);
                }
                if (ret != 0) {
                    IAT_LOG(LEVEL_ERROR, "AudioCodec init failed.");
                }
            }
            mEncoding = encoding;
        }
    }
    // Decided by the remembered mEncoding, since "dte" is read from begin blocks alone. With
    // another encoding the bytes stay as they are.
    if (!(startsWith(mEncoding, "speex") || startsWith(mEncoding, "opus")) || block.getDataLen() == 0 || !mCodec) {
        return;
    }
    // Goes in as the buffer's capacity and is read afterwards as the number of bytes written.
    int outLength = ENCODE_BUFFER_SIZE;
    const int ret = mCodec->encode(reinterpret_cast<const char*>(block.getData()), static_cast<int>(block.getDataLen()),
                                   mEncodeBuffer, &outLength, static_cast<int16_t>(mEncoderParam));
    if (ret != 0) {
        // Only whole frames written before the failure are defined; a failed encoder wrote none. The
        // block still goes (its status ends or continues the stream), carrying just those frames.
        IAT_LOG(LEVEL_ERROR, "encode audio error, ret=%d.", ret);
        if (outLength < 0 || outLength > ENCODE_BUFFER_SIZE) {
            outLength = 0;
        }
    }
    Buffer* encoded = outLength > 0 ? Buffer::alloc(static_cast<size_t>(outLength)) : nullptr;
    if (encoded != nullptr) {
        std::memcpy(encoded->data(), mEncodeBuffer, static_cast<size_t>(outLength));
    }
    // The PCM is dropped even when there is no encoding to replace it, so raw bytes do not go out
    // in place of encoded ones.
    block.releaseData();
    if (encoded != nullptr) {
        block.setData(encoded);
    }
}

}  // namespace xelu
