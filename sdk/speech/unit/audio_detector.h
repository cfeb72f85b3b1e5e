// xelu::AudioDetector: how the VAD unit reaches a detection back-end ("meta" the model VAD, "fixfront"
// the front VAD library). A back-end turns the unit's settings (its own key names, milliseconds as
// text) into engine settings, feeds each block to its engine and condenses the engine's codes into
// one VadResult per block; it also enforces the longest utterance by counting bytes since the begin.
//
// Contract: not reference counted; the VAD unit owns its detector and deletes it through the virtual
// destructor after release. process, reset and setParam are called under the VAD unit's mutex, from
// its worker thread and from the threads that start and stop it; release also takes mMutex.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include <json/value.h>

#include "json_params.h"

namespace xelu {

// What one block gave; the caller makes a fresh one per block.
struct VadResult {
    enum Status : int32_t {
        STATUS_NONE = 0,
        STATUS_BEGIN = 1,
        STATUS_END = 2,
        STATUS_BEGIN_TIMEOUT = 3,
        STATUS_SPEECH_TIMEOUT = 4,
    };
    int32_t status = STATUS_NONE;
    int32_t progress = 0;
    int32_t volume = 0;
    int32_t begin = 0;
    int32_t end = 0;
    int32_t error = 0;
    float confidence = 1.0f;
};

class AudioDetector {
public:
    static constexpr int32_t ERROR_NO_ENGINE = 21003;
    static constexpr int32_t ERROR_BAD_BLOCK = 20012;
    static constexpr int32_t ERROR_MODEL_NOT_LOADED = 22002;
    static constexpr int32_t MAX_BLOCK_BYTES = 32768;
    static constexpr int64_t NO_SPEECH_LIMIT = std::numeric_limits<int64_t>::max();

    AudioDetector(const AudioDetector&) = delete;
    AudioDetector& operator=(const AudioDetector&) = delete;
    virtual ~AudioDetector() = default;

    // Frees the engine; true when it went (or there was none, as a back-end defines).
    virtual bool release() = 0;
    // Forgets the current utterance.
    virtual void reset() = 0;
    // One block (length 1..MAX_BLOCK_BYTES unless last); fills result.
    virtual void process(const char* data, int32_t length, bool last, VadResult* result) = 0;
    // Unit key and text value; what a back-end does not know it ignores or hands on.
    virtual void setParam(const std::string& key, const std::string& value) = 0;

    // 0 when the back-end was made sound, else the code the VAD unit's start returns.
    int32_t getErrorCode() const { return mErrorCode; }
    bool speechTimedOut() const {
        return mSpeechTimeoutBytes > 0 && mSpeechTimeoutBytes != NO_SPEECH_LIMIT && mSpeechBytes >= mSpeechTimeoutBytes;
    }

protected:
    AudioDetector() = default;

    // "speech_timeout" in ms as text: below 1 means no limit, else the bytes of that much 16-bit audio.
    // The checks every back-end makes before its engine sees a block: false (with the error set in
    // result) when there is no engine or the block is refused. A negative length is refused even
    // with the last block: an engine would take it as about 4 GiB.
    bool acceptBlock(const char* data, int32_t length, bool last, VadResult* result) const {
        if (mEngine == nullptr) {
            result->error = ERROR_NO_ENGINE;
            return false;
        }
        if (length < 0 || (!last && (data == nullptr || length < 1 || length > MAX_BLOCK_BYTES))) {
            result->error = ERROR_BAD_BLOCK;
            return false;
        }
        return true;
    }
    void setSpeechTimeout(const std::string& value) {
        const long long ms = std::strtoll(value.c_str(), nullptr, 10);
        mSpeechTimeoutBytes = ms < 1 ? NO_SPEECH_LIMIT : static_cast<int64_t>(mSampleRate) * 2 * ms / 1000;
    }

    std::mutex mMutex;  // taken by release only
    void* mEngine = nullptr;
    int32_t mSampleRate = 0;
    int32_t mSegBegin = 0;
    int32_t mSegEnd = 0;
    int32_t mSegKind = 0;
    int32_t mEnergy = 0;
    JsonParams mParams;
    bool mInSpeech = false;
    bool mFirstSegment = true;
    int64_t mSpeechTimeoutBytes = NO_SPEECH_LIMIT;
    int64_t mSpeechBytes = 0;
    int32_t mSavedBegin = 0;
    int32_t mErrorCode = 0;
};

// Makes the back-end named engineType ("meta" or "fixfront") from the "vad" section; null when this
// build has no such back-end. The VAD unit calls it under its mutex.
using AudioDetectorFactory = AudioDetector* (*)(const std::string& engineType, const Json::Value& vadSection);

}  // namespace xelu
