/*
 * Matches the back-end name exactly, case included; a detector whose engine could not be made is
 * still returned.
 */
#include "audio_detectors.h"

#include "fix_front_detector.h"
#include "meta_detector.h"

namespace xelu {

AudioDetector* createAudioDetector(const std::string& engineType, const Json::Value& vadSection) {
    if (engineType == "meta") return new MetaDetector(vadSection);
    if (engineType == "fixfront") return new FixFrontDetector(vadSection);
    return nullptr;
}

}  // namespace xelu
