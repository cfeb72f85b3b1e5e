// The VAD back-ends this build makes, in the form of the VAD unit's detector factory.
#pragma once

#include <string>

#include <json/value.h>

#include "audio_detector.h"

namespace xelu {

// "meta" a MetaDetector, "fixfront" a FixFrontDetector, both from the "vad" section; null for any
// other name. The caller owns the detector.
AudioDetector* createAudioDetector(const std::string& engineType, const Json::Value& vadSection);

}  // namespace xelu
