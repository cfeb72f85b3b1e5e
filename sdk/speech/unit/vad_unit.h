// xelu::VadUnit: turns the continuous audio feed into utterance streams. Written blocks are re-cut
// into 40 ms chunks and run through a detection back-end (xelu::AudioDetector) on the unit's thread
// "XELUVAD"; every block of an utterance gets the status begin, continue or end and a stream id
// ("audio-N"), up to 15 blocks from just before the begin go ahead of the stream, VAD events go to
// the scheduler, and the blocks go on to the local grammar unit (a copy) and the cloud dictation unit.
// With "vad_enable" false everything between a begin and an end of writing is one stream.
//
// Threading: write runs on the writer's thread and takes no unit lock (the chunker has its own, the
// pre-start queue is the writer's alone); handleMessage and what it calls run on "XELUVAD", where
// mInSpeech, mStreamId and mPreSpeech change; start, stop, resetVad, updateParams and release come
// from the speech module (resetVad also from the wake unit). Lock order: mUnitMutex before
// mParamsMutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio_block_queue.h"
#include "audio_chunker.h"
#include "audio_detector.h"
#include "audio_flow_unit.h"
#include "data_logger.h"
#include "handler.h"
#include "handler_thread.h"
#include "locked_file_stream.h"

namespace xelu {

class IatUnit;

class VadUnit : public AudioFlowUnit {
public:
    static constexpr const char* TAG = "VadUnit";
    static constexpr const char* THREAD_NAME = "XELUVAD";
    static constexpr int32_t ERROR_INVALID_ENGINE_TYPE = 24001;
    static constexpr int32_t ERROR_RES_NOT_FOUND = 10102;
    static constexpr uint32_t PRE_SPEECH_BLOCKS = 15;
    static constexpr uint32_t CHUNK_BYTES_16K = 1280;
    static constexpr uint32_t CHUNK_BYTES_8K = 640;

    enum What : int32_t { MSG_BLOCK = 1, MSG_END_OF_AUDIO = 2 };
    // First argument of the scheduler's VAD event.
    enum VadEvent : int32_t { EVENT_BOS = 0, EVENT_VOLUME = 1, EVENT_EOS = 2, EVENT_BOS_TIMEOUT = 3 };

    class VadHandler : public Handler {
    public:
        VadHandler(const android::StrongRef<VadUnit>& unit, const android::StrongRef<android::Looper>& looper)
            : Handler(looper), mUnit(unit) {}
        void handleMessage(const Message& message) override;
        void setVadEnabled(bool on) { mVadEnabled = on; }
        void detach();

    private:
        std::mutex mLock;
        android::StrongRef<VadUnit> mUnit;  // guarded by mLock
        std::atomic<bool> mVadEnabled{true};
    };

    explicit VadUnit(const android::StrongRef<XELUSpeechModule>& module);

    int32_t start() override { return start(true); }
    int32_t start(bool openLogs);
    void stop() override { stop(true, false); }
    void stop(bool closeLogs, bool reWakeup);
    void resetVad(bool reWakeup);
    void release() override;
    void readParams() override;
    bool updateParams() override;
    void setIatUnit(const android::StrongRef<IatUnit>& unit);
    // The local grammar unit (null when recognition is cloud-only).
    void setAsrUnit(const android::StrongRef<AudioFlowUnit>& unit);
    // Always 0; a null block or a block while stopped is logged (the latter kept for the start).
    int32_t write(const android::StrongRef<DataBlock>& block);

    // The back-ends this build makes ("meta", "fixfront"). They live in a folder above this one, so
    // whoever builds the chain (the agent's scheduler) installs them.
    static void setBuiltInDetectorFactory(AudioDetectorFactory factory);
    // Tests put a scripted back-end in place of the built-in ones (null: the built-in ones again).
    // Returns the previous one.
    static AudioDetectorFactory setDetectorFactory(AudioDetectorFactory factory);

    // For tests: the settings now in force.
    std::string getVadEos();

protected:
    ~VadUnit() override;

private:
    void handleBlock(const android::StrongRef<DataBlock>& block, bool vadEnabled);
    void handleEndOfAudio(int32_t reWakeup);
    int32_t createDetector();
    void processBlock(const android::StrongRef<DataBlock>& block);
    // At the application's end of writing: "no speech" when the written audio opened no stream.
    void answerEndOfWriting(bool streamOpen);
    void passThrough(const android::StrongRef<DataBlock>& block);
    void beginStream(const android::StrongRef<DataBlock>& block);
    // False when no stream was open and the block was dropped.
    bool endStream(const android::StrongRef<DataBlock>& block, bool dataEnd, float confidence);
    void forward(const android::StrongRef<DataBlock>& block);
    void writeToAsrUnit(const android::StrongRef<AudioBlock>& copy);
    void postVadEvent(int32_t kind, int32_t value);
    void post(const Message& message);
    void postBlock(DataBlock* block);
    // Pre-start audio first, then data; every whole chunk goes to "XELUVAD" with a copy of params.
    void feedChunker(const char* data, uint32_t length, const JsonParams& params);
    void openLogs();
    void closeLogs();
    void writePosition(int64_t frame, const char* tag, const std::string& streamId);
    uint32_t frameBytes();

    // Settings, guarded by mParamsMutex.
    std::mutex mParamsMutex;
    int32_t mSampleRate = 16000;
    bool mVadEnable = true;
    std::string mEngineType;
    std::string mResType;
    std::string mResPath;
    std::string mThreshold = "0.6";
    std::string mVadBos = "5000";
    std::string mVadEos = "1000";
    const std::string mSpeechTimeout = "60000";
    std::string mWorkMode = "intent";
    std::string mInteractMode;
    uint32_t mFrameBytes = 320;

    // Guards mDetector, mStarted, the next units, mHandler and every state change.
    std::mutex mUnitMutex;
    std::unique_ptr<AudioDetector> mDetector;
    android::StrongRef<IatUnit> mIatUnit;
    android::StrongRef<AudioFlowUnit> mAsrUnit;
    android::StrongRef<HandlerThread> mThread;
    android::StrongRef<VadHandler> mHandler;
    std::atomic<int64_t> mFrameCount{0};  // grows on "XELUVAD"; reset by start and read by stop

    // "XELUVAD" only.
    bool mInSpeech = false;
    // "XELUVAD" only: since the application's last end of writing, a stream began or "no speech" was
    // told; an end of writing without either answers "no speech" (begin-of-speech time-out).
    bool mAnsweredInWrite = false;
    std::string mStreamId;
    AudioBlockQueue mPreSpeech{PRE_SPEECH_BLOCKS};

    // The writer's thread only.
    AudioChunker mChunker{CHUNK_BYTES_16K};
    AudioBlockQueue mPreStart{PRE_SPEECH_BLOCKS};
    JsonParams mTailParams;  // of the write whose bytes wait in the chunker

    // The logs are opened and closed by start and stop while "XELUVAD" writes them: every use of the
    // three is under mLogMutex (a leaf lock), so a writer is never replaced under a write.
    std::mutex mLogMutex;
    android::StrongRef<DataLogger> mAllLog;
    android::StrongRef<DataLogger> mPosLog;
    LockedFileStream mAllCopy;
};

}  // namespace xelu
