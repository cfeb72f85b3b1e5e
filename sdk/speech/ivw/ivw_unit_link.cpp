// Where the speech module reaches the wake unit: the module holds it as an AudioFlowUnit, and only
// makeIvwUnit makes one, so the casts below always hold an IvwUnit.
#include "ivw_unit.h"
#include "vad_unit.h"
#include "xelu_speech_module.h"

namespace xelu {

namespace {
IvwUnit* asIvwUnit(const android::StrongRef<AudioFlowUnit>& unit) { return static_cast<IvwUnit*>(unit.get()); }
}  // namespace

android::StrongRef<AudioFlowUnit> XELUSpeechModule::makeIvwUnit() {
    return android::StrongRef<AudioFlowUnit>(new IvwUnit(android::StrongRef<XELUSpeechModule>(this)));
}

void XELUSpeechModule::linkIvwUnit(const android::StrongRef<VadUnit>& vad) { asIvwUnit(mIvwUnit)->setNextUnit(vad); }

void XELUSpeechModule::writeToIvwUnit(const android::StrongRef<DataBlock>& block) {
    asIvwUnit(mIvwUnit)->writeAudio(block);
}

void XELUSpeechModule::resetIvwWakeup() { asIvwUnit(mIvwUnit)->resetWakeup(); }

void XELUSpeechModule::setIvwWoken() { asIvwUnit(mIvwUnit)->setWoken(true); }

}  // namespace xelu
