/*
 * Turns the codes and segments of a model-based VAD engine into statuses, positions, confidence
 * and volume. The constructor loads the process-wide model for its rate and then makes an engine;
 * without one, reset() and setParam() return at once. For each block, process() writes the audio,
 * passes the code to applyCode(), then reads segments in a loop, with applyCode() and fill()
 * adding to the same result. The speech state lasts across blocks until reset(), which must come
 * between utterances.
 */
#include "meta_detector.h"

#include <limits>

#include "default_vad_model.h"
#include "file_util.h"
#include "logger.h"
#include "meta_vad.h"
#include "xelu_buffer.h"

// TAG is looked up where the macro is used, so it works in MetaDetector's members but not in the
// free functions above them.
#define META_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace xelu {

namespace {

// Read by the first detector that finds it absent and kept for the life of the process once the
// engine has taken it. Only constructors fill it, and the VAD unit constructs its detector under its
// unit mutex.
Buffer* g_model = nullptr;

const std::map<std::string, std::string>& KeyMap() {
    static const std::map<std::string, std::string> map = {
        {"vad_bos", "vad_starttimeout"}, {"vad_eos", "vad_endtimeout"}, {"threshold", "vad_threshold"}};
    return map;
}

MetaVadEngine* Engine(void* engine) { return static_cast<MetaVadEngine*>(engine); }

}  // namespace

MetaDetector::MetaDetector(const Json::Value& vadSection) {
    mParams = JsonParams(vadSection);
    mSampleRate = mParams.getInt("sample_rate", 16000);
    mRateIndex = mSampleRate == 16000 ? META_VAD_RATE_16K : META_VAD_RATE_8K;
    std::string path = mParams.getString("res_path", "");
    if (path.empty()) {
        path = defaultVadModelPath();
    }
    // Only a model the engine took is kept for the process: keeping a refused one would fail every
    // later detector with 22002, even one given a good path.
    Buffer* model = g_model;
    // Once a model is kept, path is not looked at: a later detector naming another file, even an
    // absent one, still gets the first model.
    if (model == nullptr) {
        FileUtil::ReadStatus status = FileUtil::ReadStatus::Ok;
        model = FileUtil::readResource(path, &status);
        if (model == nullptr) {
            META_LOG(LEVEL_ERROR, "model resource %s could not be read: %s", path.c_str(),
                     FileUtil::readStatusText(status));
            mErrorCode = ERROR_MODEL_NOT_LOADED;
            return;
        }
    }
    // A model the engine refuses is as good as none: the detector reports it like a missing one.
    if (model->size() > std::numeric_limits<uint32_t>::max() ||
        MetaVadLoadModel(mRateIndex, model->data(), static_cast<uint32_t>(model->size())) != 0) {
        META_LOG(LEVEL_ERROR, "model resource of %zu bytes refused", model->size());
        // Other detectors may rely on the kept model, so only a buffer read by this very call is
        // let go.
        if (model != g_model) model->release(0);
        mErrorCode = ERROR_MODEL_NOT_LOADED;
        return;
    }
    g_model = model;
    MetaVadEngine* engine = nullptr;
    if (MetaVadCreate(&engine, mRateIndex) == 0) mEngine = engine;
}

MetaDetector::~MetaDetector() { release(); }

const Buffer* MetaDetector::sharedModel() { return g_model; }

// Having no engine counts as success here. The engine is destroyed before its model is unloaded,
// and the unload pairs with this detector's own load; clearing mEngine keeps a second call, such
// as the destructor's, from unloading again.
bool MetaDetector::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEngine == nullptr) return true;
    const int result = MetaVadDestroy(Engine(mEngine));
    mEngine = nullptr;
    MetaVadUnloadModel(mRateIndex);
    return result == 0;
}

void MetaDetector::reset() {
    if (mEngine == nullptr) return;
    MetaVadReset(Engine(mEngine));
    mSegBegin = mSegEnd = mSegKind = mEnergy = 0;
    mFirstSegment = true;
    mInSpeech = false;
    mSpeechBytes = 0;
    mSavedBegin = 0;
}

// Called for the write and again for each read of a block, so it must respect what earlier calls
// put in the result. Code 4 depends on the state: an end once speech has begun, a begin time-out
// before that. Codes above 6 become errors, while negative ones change nothing.
void MetaDetector::applyCode(int code, VadResult* result) {
    switch (code) {
    case 0:
    case 6:
        result->error = 0;
        // Cancels the segment process() has just stored, so fill() then sets only the volume.
        mSegKind = 0;
        break;
    case 1:
    case 2: result->progress = 1; break;
    case 3: result->progress = 2; break;
    case 5: result->progress = 3; break;
    case 4:
        if (mInSpeech) {
            result->status = VadResult::STATUS_END;
            return;
        }
        result->status = VadResult::STATUS_BEGIN_TIMEOUT;
        break;
    default:
        if (code > 6) result->error = code;
        break;
    }
    // Only the first progress of an utterance makes a begin: code 1 gives STATUS_BEGIN, and a
    // later code 3 just raises progress to 2.
    if (!mInSpeech && result->progress != 0) {
        mInSpeech = true;
        if (result->status == VadResult::STATUS_NONE) result->status = VadResult::STATUS_BEGIN;
    }
    // The time-out gives way to a status already set, so an end or a begin in the same block wins.
    if (mInSpeech && result->status == VadResult::STATUS_NONE && speechTimedOut())
        result->status = VadResult::STATUS_SPEECH_TIMEOUT;
}

void MetaDetector::fill(VadResult* result) {
    if (mSegKind != 0) {
        result->progress = 3;
        // mSegKind is 1 for an opening segment and 3 for a closing one. The begin is saved at the
        // opening one, as the closing one may arrive blocks later; if the closing segment is also
        // the first, its own begin is used.
        if (mSegKind == 1 || (mFirstSegment && mSegKind == 3)) result->begin = mSavedBegin = mSegBegin;
        if (mSegKind == 3) {
            float confidence = 1.0f;
            MetaVadConfidence(Engine(mEngine), &confidence);
            result->confidence = confidence;
            result->begin = mSavedBegin;
            result->end = mSegEnd;
        }
        mFirstSegment = false;
    }
    // Scales the level by 30/7 and cuts the fraction: level 6 gives 25, level 7 gives 30.
    result->volume = static_cast<int32_t>(static_cast<float>(mEnergy) * 30.0f / 7.0f);
}

void MetaDetector::process(const char* data, int32_t length, bool last, VadResult* result) {
    if (result == nullptr) return;
    if (!acceptBlock(data, length, last, result)) return;
    const int code = MetaVadWrite(Engine(mEngine), data, static_cast<uint32_t>(length), last ? 1 : 0, &mEnergy);
    // Added before applyCode() can set mInSpeech, so the block that begins speech does not count
    // towards the limit.
    if (mInSpeech) mSpeechBytes += length;
    applyCode(code, result);
    if (result->error != 0) return;
    for (;;) {
        // Kind -1 stands for no segment: if the read leaves it as it is, mSegKind becomes 0.
        MetaVadSegment segment{0, 0, -1};
        const int read = MetaVadRead(Engine(mEngine), &segment);
        // Stored before applyCode() runs, because that call may clear mSegKind again.
        mSegBegin = segment.begin;
        mSegEnd = segment.end;
        mSegKind = segment.kind >= 0 && segment.kind <= 2 ? segment.kind + 1 : 0;
        applyCode(read, result);
        if (result->error != 0) break;
        fill(result);
        // Stops at the closing segment even if more could be read, since a further one could
        // overwrite this utterance's positions. As the test follows fill(), the volume is set even
        // when no segment was waiting.
        if (mSegKind == 3 || read != META_VAD_SEGMENT) break;
    }
}

void MetaDetector::setParam(const std::string& key, const std::string& value) {
    if (mEngine == nullptr || key.empty()) return;
    const auto mapped = KeyMap().find(key);
    if (mapped != KeyMap().end()) {
        MetaVadSetParam(Engine(mEngine), mapped->second.c_str(), value.c_str());
    } else if (key == "speech_timeout") {
        setSpeechTimeout(value);
    } else {
        // Any other key, such as "vad_reduce_flow", reaches the engine under its own name.
        MetaVadSetParam(Engine(mEngine), key.c_str(), value.c_str());
    }
}

}  // namespace xelu
