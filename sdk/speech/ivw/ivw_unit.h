// xelu::IvwUnit: the wake stage in front of the VAD unit (wake-up mode "ivw"). Every written block
// goes, in 960-byte pieces, to the wake session of the outside speech-client library and into a
// queue of the last 5 s of audio; nothing reaches the VAD unit until the library reports a wake-up.
// Then the scheduler hears of it, the audio up to the end of the wake word leaves the queue, and the
// next write hands the VAD unit what followed the wake word (less its three oldest blocks) and from
// then on every block.
//
// Threading: the speech module calls every public operation under its wake mutex; "XELUIVW" writes to
// the engine and finds the wake word in the queue; the library reports wake-ups on its own thread (or,
// held back by the engine, on "XELUIVW" after the write). Locks in order: mStateMutex, then
// mQueueMutex or mNextMutex, mQueueMutex before mNextMutex; the queue's own lock innermost. stop lets
// go of mStateMutex before it waits for the handler, so a wake report waiting for mStateMutex never
// holds it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "audio_chunker.h"
#include "audio_flow_unit.h"
#include "handler.h"
#include "handler_thread.h"
#include "message.h"

namespace xelu {

class IVWEngine;
class VadUnit;

class IVWListener {
public:
    virtual ~IVWListener() = default;
    virtual void onWakeup(const std::string& result) = 0;
    virtual void onError(int32_t code, const std::string& description) = 0;
};

// One block of the wake-audio queue.
struct WakeAudioEntry {
    uint16_t index = 0;
    int64_t offset = 0;  // stream position of the block's first byte since the session began
    android::StrongRef<AudioBlock> block;
};

// First in, first out; each operation under the queue's own lock.
class WakeAudioQueue {
public:
    size_t size();
    void push(const WakeAudioEntry& entry);
    // False when empty.
    bool front(WakeAudioEntry* entry);
    bool back(WakeAudioEntry* entry);
    void pop();
    void clear();

private:
    std::mutex mMutex;
    std::deque<WakeAudioEntry> mEntries;  // guarded by mMutex
};

class IvwUnit : public AudioFlowUnit, public IVWListener {
public:
    static constexpr const char* TAG = "IvwUnit";
    static constexpr const char* THREAD_NAME = "XELUIVW";
    static constexpr uint32_t CHUNK_BYTES = 960;     // 30 ms of 16-bit audio at 16 kHz
    static constexpr uint32_t QUEUE_BYTES = 160000;  // 5 s of 16-bit audio at 16 kHz
    static constexpr size_t QUEUE_CAP = 200;         // one more entry than this at most
    static constexpr size_t FLUSH_DROPPED = 3;       // oldest entries not handed on after a wake-up
    static constexpr int64_t BYTES_PER_MS = 32;
    static constexpr int32_t ERROR_NO_ENGINE = 2;  // start: the engine cannot be created
    static constexpr const char* PREFIX_RES_PATH = "fo|";

    enum What : int32_t { MSG_CHUNK = 1, MSG_LOCATE = 2 };

    class AudioHandler : public Handler {
    public:
        AudioHandler(const android::StrongRef<IvwUnit>& unit, const android::StrongRef<android::Looper>& looper)
            : Handler(looper), mUnit(unit) {}
        void sendMessage(const Message& message, bool atFront);
        void sendMessageDelayed(const Message& message, int64_t delayMs);
        void detach();
        void handleMessage(const Message& message) override;

    private:
        std::mutex mHandleMutex;  // held while a message is handled; guards mUnit
        std::mutex mPostMutex;    // guards mClosed
        android::StrongRef<IvwUnit> mUnit;
        bool mClosed = false;
    };

    explicit IvwUnit(const android::StrongRef<XELUSpeechModule>& module);

    int32_t start() override;
    void stop() override;
    void reset() override;
    void release() override;
    void readParams() override;
    bool updateParams() override;
    void onWakeup(const std::string& result) override;
    void onError(int32_t code, const std::string& description) override;

    void setNextUnit(const android::StrongRef<VadUnit>& unit);
    // A wake-up that did not come from the engine: audio goes on from the next write.
    void setWoken(bool woken) { mWoken = woken; }
    void writeAudio(const android::StrongRef<DataBlock>& block);
    void resetWakeup();

    // Tests see every block the unit hands to the next unit, as it is handed over. Returns the previous tap.
    using ForwardTap = std::function<void(const DataBlock&)>;
    static ForwardTap setForwardTapForTest(const ForwardTap& tap);

    // The session's parameter text.
    std::string sessionParams();
    // For tests.
    size_t queueSize() { return mWakeAudio.size(); }
    uint16_t queueLimit();
    bool isWoken() const { return mWoken; }

protected:
    ~IvwUnit() override;

private:
    void cacheAudio(const android::StrongRef<DataBlock>& block);
    void feedEngine(const android::StrongRef<DataBlock>& block);
    void writeToEngine(const android::StrongRef<DataBlock>& chunk);
    void locateWakeAudio(const std::string& result);
    void flushWakeAudio();
    bool parseWakeResult(const std::string& result, int32_t* bos, int32_t* eos);
    int32_t createEngine();
    int32_t beginSession();
    static std::string withPrefix(const std::string& resPath);
    void forward(const android::StrongRef<DataBlock>& block);  // under mNextMutex

    std::mutex mStateMutex;
    // Set and cleared under mStateMutex; read by "XELUIVW" while its handler is attached, and stop
    // destroys the engine only after detaching the handler.
    std::atomic<IVWEngine*> mEngine{nullptr};
    android::StrongRef<HandlerThread> mThread;  // guarded by mStateMutex
    android::StrongRef<AudioHandler> mHandler;  // guarded by mStateMutex
    std::mutex mNextMutex;
    std::mutex mQueueMutex;
    android::StrongRef<VadUnit> mNextUnit;  // guarded by mNextMutex
    std::string mResPath;                   // settings: guarded by mStateMutex
    std::string mThreshold;
    std::string mSst;
    std::string mLibPath;
    std::atomic<bool> mWoken{false};  // also set by setWoken without the state lock
    bool mJustWoken = false;          // guarded by mStateMutex
    uint16_t mQueueLimit = 0;         // guarded by mQueueMutex
    int64_t mByteOffset = 0;          // guarded by mQueueMutex
    WakeAudioQueue mWakeAudio;
    AudioChunker mChunker{CHUNK_BYTES};
};

}  // namespace xelu
