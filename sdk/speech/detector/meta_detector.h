// xelu::MetaDetector: the "meta" VAD back-end over the model VAD engine. The model resource ("res_path",
// a plain path or "fo|path|offset|length"; unset, the model installed with the SDK) is read once per
// process and kept; every detector loads it into the engine's slot for its rate and builds its own
// engine over it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <json/value.h>

#include "audio_detector.h"

namespace xelu {

class Buffer;

class MetaDetector : public AudioDetector {
public:
    static constexpr const char* TAG = "MetaDetector";

    // "sample_rate" (16000: the 16 kHz engine, anything else the 8 kHz one) and "res_path" of the
    // "vad" section. A model that cannot be read or fails the engine's checks: getErrorCode() 22002
    // and no engine.
    explicit MetaDetector(const Json::Value& vadSection);
    ~MetaDetector() override;

    bool release() override;
    void reset() override;
    void process(const char* data, int32_t length, bool last, VadResult* result) override;
    void setParam(const std::string& key, const std::string& value) override;

    // The process's model resource (null until a detector has read one).
    static const Buffer* sharedModel();

private:
    // Folds one engine code (a write's or a read's) into the result.
    void applyCode(int code, VadResult* result);
    void fill(VadResult* result);

    int mRateIndex = 1;
};

}  // namespace xelu
