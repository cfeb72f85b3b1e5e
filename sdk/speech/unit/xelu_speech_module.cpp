#include "xelu_speech_module.h"

#include "audio_flow_unit.h"
#include "iat_unit.h"
#include "logger.h"
#include "params_manager.h"
#include "vad_unit.h"
#include "xelu_keys.h"
#include "xelu_scheduler.h"
#include "xelu_setting.h"

namespace xelu {

#define SPEECH_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

void XELUSpeechModule::SpeechHandler::handleMessage(const Message& message) {
    android::StrongRef<XELUSpeechModule> module;
    {
        std::lock_guard<std::mutex> lock(mLock);
        module = mModule;
    }
    if (module) {
        module->handleMessage(message);
    }
}

void XELUSpeechModule::SpeechHandler::detach() {
    std::lock_guard<std::mutex> lock(mLock);
    mModule.clear();
}

XELUSpeechModule::XELUSpeechModule(const android::StrongRef<XELUScheduler>& scheduler) : BusinessModule(scheduler) {
    mThread = new HandlerThread(THREAD_NAME);
    if (mThread->start(0) == 0) {
        mHandler = new SpeechHandler(android::StrongRef<XELUSpeechModule>(this), mThread->getLooper());
    }
}

XELUSpeechModule::~XELUSpeechModule() = default;

void XELUSpeechModule::readParams() {
    const std::string wakeupMode = ParamsManager::getString(keys::SECTION_SPEECH, XELUConstant::KEY_WAKEUP_MODE, "off");
    const std::string engineType = ParamsManager::getString(keys::SECTION_SPEECH, XELUConstant::KEY_INTENT_ENGINE_TYPE,
                                                            XELUConstant::ENGINE_TYPE_CLOUD);
    std::lock_guard<std::mutex> lock(mParamsMutex);
    mWakeupMode = wakeupMode;
    mIntentEngineType = engineType;
}

std::string XELUSpeechModule::getWakeupMode() {
    std::lock_guard<std::mutex> lock(mParamsMutex);
    return mWakeupMode;
}

bool XELUSpeechModule::isStarted() { return mStarted; }

int32_t XELUSpeechModule::start() {
    readParams();
    mStarted = true;
    SPEECH_LOG(LEVEL_DEBUG, "SpeechModule started.");
    return 0;
}

void XELUSpeechModule::stop() {
    mStarted = false;
    SPEECH_LOG(LEVEL_DEBUG, "SpeechModule stopped.");
}

void XELUSpeechModule::release() {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    if (mStarted) {
        stop();
    }
    if (mHandler) {
        mHandler->removeAllMessages();
        mHandler->detach();
        mHandler.clear();
    }
    if (mThread) {
        mThread->requestExit();
    }
}

void XELUSpeechModule::writeAudio(Buffer* /*audio*/, const JsonParams& /*params*/, int32_t /*dataStatus*/,
                                  int32_t /*arg1*/, int32_t /*arg2*/) {
    if (!mStarted) {
        SPEECH_LOG(LEVEL_WARN, "SpeechModule not started, writeAudio failed.");
    }
}

void XELUSpeechModule::resetWakeup() {}

void XELUSpeechModule::resetVad(bool /*reWakeup*/) {}

void XELUSpeechModule::sendMessage(const Message& message) {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    if (mHandler) {
        mHandler->sendMessage(message, false);
    }
}

void XELUSpeechModule::setBeam(int32_t beam) { sendMessage(Message(MSG_SET_BEAM, beam)); }

void XELUSpeechModule::startTts(JsonParams& /*params*/, const char* /*data*/, int32_t /*length*/) {}

void XELUSpeechModule::cancelTts(const std::string& /*scene*/, const std::string& /*sid*/, bool /*byUser*/) {}

void XELUSpeechModule::handleMessage(const Message& message) {
    switch (message.what) {
    case MSG_BUILD_GRAMMAR: buildGrammar(message.str); break;
    case MSG_UPDATE_LEXICON: updateLexicon(message.str); break;
    default: break;
    }
}

void XELUSpeechModule::buildGrammar(const std::string& text) {
    std::lock_guard<std::mutex> lock(mAsrMutex);
    if (!mAsrUnit) {
        notifyCmdReturn(CMD_BUILD_GRAMMAR, -1, "ASR not start");
        return;
    }
    if (text.empty()) {
        notifyCmdReturn(CMD_BUILD_GRAMMAR, -1, "grammar content is null");
    }
}

void XELUSpeechModule::updateLexicon(const std::string& text) {
    std::lock_guard<std::mutex> lock(mAsrMutex);
    if (!mAsrUnit) {
        notifyCmdReturn(CMD_UPDATE_LOCAL_LEXICON, -1, "ASR not start");
        return;
    }
    if (text.empty()) {
        notifyCmdReturn(CMD_UPDATE_LOCAL_LEXICON, -1, "update content is null");
    }
}

android::StrongRef<AudioFlowUnit> XELUSpeechModule::makeAsrUnit() { return android::StrongRef<AudioFlowUnit>(); }

android::StrongRef<AudioFlowUnit> XELUSpeechModule::makeIvwUnit() { return android::StrongRef<AudioFlowUnit>(); }

}  // namespace xelu
