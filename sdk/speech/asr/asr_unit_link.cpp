// Where the speech module and the VAD unit reach the local grammar unit: the chain holds it as an
// AudioFlowUnit, and only makeAsrUnit makes one, so the casts below always hold an AsrUnit.
#include "asr_unit.h"
#include "vad_unit.h"
#include "xelu_speech_module.h"

namespace xelu {

android::StrongRef<AudioFlowUnit> XELUSpeechModule::makeAsrUnit() {
    return android::StrongRef<AudioFlowUnit>(new AsrUnit(android::StrongRef<XELUSpeechModule>(this)));
}

int32_t XELUSpeechModule::asrBuildGrammar(const std::string& text, std::string& info) {
    return static_cast<AsrUnit*>(mAsrUnit.get())->buildGrammar(text, info);
}

int32_t XELUSpeechModule::asrUpdateLexicon(const std::string& text, std::string& info) {
    return static_cast<AsrUnit*>(mAsrUnit.get())->updateLexicon(text, info);
}

void VadUnit::writeToAsrUnit(const android::StrongRef<AudioBlock>& copy) {
    static_cast<AsrUnit*>(mAsrUnit.get())->write(android::StrongRef<DataBlock>(copy));
}

}  // namespace xelu
