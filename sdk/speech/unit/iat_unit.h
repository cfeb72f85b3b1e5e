// xelu::IatUnit: the cloud dictation stage. It takes every block of an utterance from the VAD unit,
// completes its request parameters, encodes the audio ("dte", Speex or Opus) and hands it to the
// agent's cloud session; it keeps the utterance's raw audio in the data log ("<stream id>.pcm") and
// flags an utterance that follows a re-wakeup. Block work runs on its own thread "XELUIAT".
//
// Threading: write is called on the VAD unit's thread, start/stop/release on the speech module's or
// the scheduler's; processBlock and the encoder run on "XELUIAT" only. mUnitMutex serialises start,
// stop and the posting of blocks, so the end block of stop queues behind the blocks already posted.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "audio_codec.h"
#include "audio_flow_unit.h"
#include "data_logger.h"
#include "handler.h"
#include "handler_thread.h"
#include "xelu_session.h"

namespace xelu {

class IatUnit : public AudioFlowUnit {
public:
    static constexpr const char* TAG = "IatUnit";
    static constexpr const char* THREAD_NAME = "XELUIAT";
    static constexpr int32_t ENCODE_BUFFER_SIZE = 10240;
    static constexpr int64_t BLOCK_TIMEOUT_MS = 5000;
    // A second end within this of the last one marks a re-wakeup; a begin within the next window
    // carries it to the service.
    static constexpr int64_t REWAKEUP_END_WINDOW_MS = 99;
    static constexpr int64_t REWAKEUP_BEGIN_WINDOW_MS = 599;

    class IatHandler : public Handler {
    public:
        IatHandler(const android::StrongRef<IatUnit>& unit, const android::StrongRef<android::Looper>& looper)
            : Handler(looper), mUnit(unit) {}
        void handleMessage(const Message& message) override;
        void detach();

    private:
        std::mutex mLock;
        android::StrongRef<IatUnit> mUnit;  // guarded by mLock
    };

    explicit IatUnit(const android::StrongRef<XELUSpeechModule>& module);

    int32_t start() override;
    void stop() override;
    void release() override;
    void readParams() override {}
    // Posts the block to "XELUIAT"; lock false only from stop, which holds the unit mutex already.
    void write(const android::StrongRef<DataBlock>& block, bool lock);

    // The stream now being sent (any thread).
    std::string getStreamId();

    // Tests only: sees every block the unit has processed as it leaves the unit: inStream when it
    // belongs to an open stream, sent when it goes to the session now (encoded, with its final
    // params). Returns the previous tap.
    using SendTap = std::function<void(const DataBlock&, bool inStream, bool sent)>;
    static SendTap setSendTapForTest(const SendTap& tap);

protected:
    ~IatUnit() override;

private:
    void processBlock(const android::StrongRef<DataBlock>& block);
    void encodeBlock(DataBlock& block);
    // Encodes and sends the block when the stream goes to the cloud; the test tap sees it either way.
    void finishBlock(const android::StrongRef<DataBlock>& block, bool inStream);

    int64_t mRewakeupTime = 0;  // "XELUIAT" only
    int64_t mLastEosTime = 0;   // "XELUIAT" only
    std::mutex mUnitMutex;      // guards mStarted, mHandler and the posting of blocks
    std::string mIntentEngineType;
    std::mutex mStreamIdMutex;  // a leaf lock: mStreamId is written on "XELUIAT" and read by stop
    std::string mStreamId;
    android::StrongRef<XELUSession> mSession;
    android::StrongRef<HandlerThread> mThread;
    android::StrongRef<IatHandler> mHandler;
    std::mutex mLogMutex;  // a leaf lock: start replaces the logger's writer while "XELUIAT" writes
    android::StrongRef<DataLogger> mDataLogger;
    android::StrongRef<AudioCodec> mCodec;  // "XELUIAT" only, like the encoding state below
    char mEncodeBuffer[ENCODE_BUFFER_SIZE];
    std::string mEncoding;
    int32_t mEncoderParam = 0;
    bool mInStream = false;
};

}  // namespace xelu
