/*
 * Writes each audio block to the front VAD library and turns the single code read back into a
 * speech status. The constructor builds the engine on the object's own work buffer; if that fails,
 * mEngine stays null and release(), reset() and setParam() do nothing. mInSpeech turns on at a
 * speech start and is turned off here only by reset(), so reset() has to run between utterances,
 * or the byte count of one carries on into the next.
 */
#include "fix_front_detector.h"

#include <cstdlib>
#include <map>

namespace xelu {

namespace {

// The unit's keys and the front library's parameter codes; filled by the first construction (only
// the VAD unit constructs detectors, under its unit mutex).
std::map<std::string, int32_t> g_keyMap;

UrvoXELUFixFront* Front(void* engine) { return static_cast<UrvoXELUFixFront*>(engine); }

}  // namespace

FixFrontDetector::FixFrontDetector(const Json::Value& vadSection) {
    mParams = JsonParams(vadSection);
    if (g_keyMap.empty()) {
        g_keyMap = {{"vad_bos", URVO_FRONT_PARAM_BOS_MS},
                    {"vad_eos", URVO_FRONT_PARAM_EOS_MS},
                    {"speech_timeout", URVO_FRONT_PARAM_SPEECH_TIMEOUT},
                    {"early_start", URVO_FRONT_PARAM_EARLY_START},
                    {"threshold", URVO_FRONT_PARAM_ENDPOINTER}};
    }
    mSampleRate = mParams.getInt("sample_rate", 16000);
    // The create call receives this struct, so the buffer and its size must be filled in first.
    mUserSys.pWorkBuffer = mWorkBuffer;
    mUserSys.nWorkBufferBytes = WORK_BUFFER_BYTES;
    UrvoXELUFixFront* front = nullptr;
    if (UrvoXELUFixFrontCreate(&front, &mUserSys, mSampleRate) == 0) mEngine = front;
}

FixFrontDetector::~FixFrontDetector() { release(); }

bool FixFrontDetector::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEngine == nullptr) return false;
    UrvoXELUFixFrontDestroy(Front(mEngine));
    mEngine = nullptr;
    return true;
}

void FixFrontDetector::reset() {
    if (mEngine == nullptr) return;
    UrvoXELUFixFrontReset(Front(mEngine));
    mSegBegin = mSegEnd = mSegKind = mEnergy = 0;
    mFirstSegment = true;
    mInSpeech = false;
    mSpeechBytes = 0;
    mSavedBegin = 0;
}

void FixFrontDetector::process(const char* data, int32_t length, bool last, VadResult* result) {
    if (result == nullptr) return;
    if (!acceptBlock(data, length, last, result)) return;
    // A refused write (1) and a full ring (4, audio lost) are errors of this block; the stored end
    // statuses the write repeats (8, 10, 12) come back through the read's code below.
    const int written = UrvoXELUFixFrontWrite(Front(mEngine), data, static_cast<uint32_t>(length));
    // The read below still runs after such an error, so one result can carry both an error and a
    // status.
    if (written == URVO_FRONT_BAD_ARG || written == URVO_FRONT_RING_FULL) result->error = written;
    const void* speech = nullptr;
    uint32_t speechBytes = 0;
    int32_t nearSpeech = 0, eosPhase = 0, eosLeft = 0, bosPhase = 0, bosLeft = 0;
    const int code = UrvoXELUFixFrontRead(Front(mEngine), &speech, &speechBytes, &nearSpeech, &eosPhase, &eosLeft,
                                          &bosPhase, &bosLeft);
    // Counted before the switch, so the block that begins speech is left out: at 16 kHz a 1000 ms
    // limit is 32000 bytes, reached 25 blocks of 1280 bytes after the begin.
    if (mInSpeech) mSpeechBytes += length;
    result->status = VadResult::STATUS_NONE;
    switch (code) {
    case URVO_FRONT_SPEECH_START:
        mInSpeech = true;
        result->status = VadResult::STATUS_BEGIN;
        break;
    case URVO_FRONT_SPEECH_END:
    case URVO_FRONT_START_AND_END: result->status = VadResult::STATUS_END; break;
    case URVO_FRONT_START_TIMEOUT: result->status = VadResult::STATUS_BEGIN_TIMEOUT; break;
    default: break;
    }
    // Comes last and replaces whatever the switch chose, an end included.
    if (mInSpeech && speechTimedOut()) result->status = VadResult::STATUS_SPEECH_TIMEOUT;
}

void FixFrontDetector::setParam(const std::string& key, const std::string& value) {
    if (mEngine == nullptr || key.empty()) return;
    const auto code = g_keyMap.find(key);
    if (code == g_keyMap.end()) return;
    // This key goes two ways: the detector keeps its own byte budget (9000 ms at 16 kHz is 288000
    // bytes) and the library gets the milliseconds.
    if (key == "speech_timeout") setSpeechTimeout(value);
    // strtol stops at the first character that is not a digit, so "0.6" is passed on as 0.
    UrvoXELUFixFrontSetParam(Front(mEngine), code->second,
                             static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10)));
}

}  // namespace xelu
