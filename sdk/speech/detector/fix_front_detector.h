// xelu::FixFrontDetector: the "fixfront" VAD back-end over the front VAD library. The library keeps
// all its memory in the 1 MiB work buffer inside this object, so a detector never allocates per block;
// make it on the heap.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "audio_detector.h"
#include "urvo_fix_front.h"

namespace xelu {

class FixFrontDetector : public AudioDetector {
public:
    static constexpr const char* TAG = "FixFrontDetector";
    static constexpr uint32_t WORK_BUFFER_BYTES = URVO_FIX_FRONT_WORK_BUFFER_BYTES;

    // "sample_rate" of the "vad" section (16000 or 8000; any other leaves the detector without engine).
    explicit FixFrontDetector(const Json::Value& vadSection);
    ~FixFrontDetector() override;

    bool release() override;
    void reset() override;
    void process(const char* data, int32_t length, bool last, VadResult* result) override;
    // "vad_bos", "vad_eos", "speech_timeout", "early_start" and "threshold" (the endpointer), each as a
    // base-10 integer; other keys are ignored.
    void setParam(const std::string& key, const std::string& value) override;

private:
    alignas(8) uint8_t mWorkBuffer[WORK_BUFFER_BYTES];
    ivUserSys mUserSys{};
};

}  // namespace xelu
