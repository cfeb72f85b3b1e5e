/*
 * Runs the audio-unit chain for the scheduler: builds and links the units, feeds them written
 * audio, and stops, resets or releases them. Control arrives two ways: direct calls act on the
 * caller's thread, while messages pass through sendMessage and SpeechHandler to handleMessage on
 * the module's own thread. start builds the chain but starts only the wake unit; the VAD,
 * dictation and local grammar units start when MSG_START_UNITS is handled. writeAudio passes a
 * block to one entry point, chosen by the wake-up mode. The two cached settings steer both routes,
 * and release comes last because it drops the units and the handler.
 */
#include "xelu_speech_module.h"

#include "audio_flow_unit.h"
#include "iat_unit.h"
#include "identifiers.h"
#include "logger.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "stream_stats.h"
#include "uploaders.h"
#include "vad_unit.h"
#include "xelu_keys.h"
#include "xelu_setting.h"

namespace xelu {

// TAG is looked up where the macro is expanded, so it works only inside members of a class that
// has one.
#define SPEECH_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

// The reference is copied under mLock and the call made after unlocking. The copy keeps the module
// alive until the message is done, and detach does not have to wait for a long message.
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

// The module holds the handler and the handler holds the module, so neither count can reach zero
// until this reference is dropped.
void XELUSpeechModule::SpeechHandler::detach() {
    std::lock_guard<std::mutex> lock(mLock);
    mModule.clear();
}

// If the thread does not start, mHandler stays null and sendMessage drops whatever it is given;
// the direct calls do not depend on it.
XELUSpeechModule::XELUSpeechModule(const android::StrongRef<SchedulerLink>& scheduler) : BusinessModule(scheduler) {
    mThread = new HandlerThread(THREAD_NAME);
    if (mThread->start(0) == 0) {
        mHandler = new SpeechHandler(android::StrongRef<XELUSpeechModule>(this), mThread->getLooper());
    }
}

XELUSpeechModule::~XELUSpeechModule() = default;

// Both settings are fetched before the lock and stored together under it, so start and
// updateUnits, which copy the two in one locked step, get a pair from the same read.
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

android::StrongRef<VadUnit> XELUSpeechModule::getVadUnit() {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    return mVadUnit;
}

android::StrongRef<IatUnit> XELUSpeechModule::getIatUnit() {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    return mIatUnit;
}

int32_t XELUSpeechModule::start() {
    readParams();
    std::string wakeupMode, engineType;
    {
        std::lock_guard<std::mutex> lock(mParamsMutex);
        wakeupMode = mWakeupMode;
        engineType = mIntentEngineType;
    }
    android::StrongRef<VadUnit> vad;
    {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        // mVadUnit stands for the whole chain: a later start finds it set and keeps the existing
        // units. A changed engine type is then picked up by updateUnits, not here.
        if (!mVadUnit) {
            mVadUnit = new VadUnit(android::StrongRef<XELUSpeechModule>(this));
            mIatUnit = new IatUnit(android::StrongRef<XELUSpeechModule>(this));
            if (engineType != XELUConstant::ENGINE_TYPE_CLOUD) {
                std::lock_guard<std::mutex> asr(mAsrMutex);
                mAsrUnit = makeAsrUnit();
            }
            mVadUnit->setIatUnit(mIatUnit);
            // The guard in the block above has already let go of mAsrMutex; a std::mutex must not
            // be locked twice by one thread, so that inner scope has to stay. With the cloud
            // engine mAsrUnit is null here.
            std::lock_guard<std::mutex> asr(mAsrMutex);
            mVadUnit->setAsrUnit(mAsrUnit);
        }
        vad = mVadUnit;
    }
    if (wakeupMode == "ivw") {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (!mIvwUnit) {
            mIvwUnit = makeIvwUnit();
        }
        if (mIvwUnit) {
            linkIvwUnit(vad);
            const int32_t r = mIvwUnit->start();
            if (r != 0) {
                // A wake unit that fails to start is only reported; the module still counts as
                // started and start still returns 0.
                notifyError(r, "IvwUnit start error.");
            }
        }
    }
    mStarted = true;
    SPEECH_LOG(LEVEL_DEBUG, "SpeechModule started.");
    return 0;
}

void XELUSpeechModule::stop() {
    android::StrongRef<VadUnit> vad;
    android::StrongRef<IatUnit> iat;
    {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        vad = mVadUnit;
        iat = mIatUnit;
    }
    stopUnits(vad, iat);
    SPEECH_LOG(LEVEL_DEBUG, "SpeechModule stopped.");
}

// The units come in as arguments because the callers differ: stop copies them under mModuleMutex
// and lets go, while release still holds that mutex, so taking it here would deadlock.
void XELUSpeechModule::stopUnits(const android::StrongRef<VadUnit>& vad, const android::StrongRef<IatUnit>& iat) {
    if (vad) {
        vad->stop();
    }
    if (iat) {
        iat->stop();
    }
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            mIvwUnit->stop();
        }
    }
    {
        std::lock_guard<std::mutex> lock(mAsrMutex);
        if (mAsrUnit) {
            mAsrUnit->stop();
        }
    }
    mStarted = false;
}

// Holds mModuleMutex to the end, so a concurrent writeAudio, resetVad or sendMessage finishes
// first or finds the pointers null. Units are released even if stop ran earlier, since stop leaves
// them built.
void XELUSpeechModule::release() {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    if (mStarted) {
        stopUnits(mVadUnit, mIatUnit);
        SPEECH_LOG(LEVEL_DEBUG, "SpeechModule stopped.");
    }
    if (mVadUnit) {
        mVadUnit->release();
        mVadUnit.clear();
    }
    if (mIatUnit) {
        mIatUnit->release();
        mIatUnit.clear();
    }
    {
        std::lock_guard<std::mutex> asr(mAsrMutex);
        if (mAsrUnit) {
            mAsrUnit->release();
            mAsrUnit.clear();
        }
    }
    {
        std::lock_guard<std::mutex> wake(mWakeMutex);
        if (mIvwUnit) {
            mIvwUnit->release();
            mIvwUnit.clear();
        }
    }
    if (mHandler) {
        // Queued messages go first, then the module reference: a message already taken from the
        // queue but not yet handled finds no module and does nothing.
        mHandler->removeAllMessages();
        mHandler->detach();
        mHandler.clear();
    }
    if (mThread) {
        mThread->requestExit();
    }
}

void XELUSpeechModule::writeAudio(Buffer* audio, const JsonParams& params, int32_t dataStatus, int32_t arg1,
                                  int32_t arg2) {
    if (!mStarted) {
        SPEECH_LOG(LEVEL_WARN, "SpeechModule not started, writeAudio failed.");
        return;
    }
    // A null buffer is accepted only as the end of writing; with any other status there is nothing
    // to pass on.
    if (audio == nullptr && dataStatus != DataBlock::STATUS_END) {
        return;
    }
    const int32_t rate = params.getInt(XELUConstant::KEY_SAMPLE_RATE, 16000);
    // Other rates are dropped without a log or an error, for example 44100. A missing rate counts
    // as 16000, and the check applies to an end of writing too.
    if (rate != 16000 && rate != 8000) {
        return;
    }
    // Called only once a receiving unit is found, so the bytes are not copied for nothing. An end
    // without a buffer carries the status alone: params, arg1 and arg2 are left out of its block.
    auto makeBlock = [&]() {
        android::StrongRef<AudioBlock> block;
        if (audio == nullptr) {
            block = new AudioBlock();
            block->dataStatus = DataBlock::STATUS_END;
        } else {
            block = new AudioBlock(audio->copy(), params, dataStatus, arg1, arg2);
        }
        return android::StrongRef<DataBlock>(block.get());
    };
    const std::string wakeupMode = getWakeupMode();
    if (wakeupMode == "off") {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        if (mVadUnit) {
            mVadUnit->write(makeBlock());
        }
    } else if (wakeupMode == "ivw") {
        // In this mode the VAD unit is not written to from here; the block goes to the wake unit
        // alone. A mode other than "off" or "ivw" drops the audio.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            writeToIvwUnit(makeBlock());
        }
    }
}

// The wake lock is let go before mModuleMutex is taken, as the lock order demands. mStarted stays
// true, so writeAudio keeps accepting audio; the local grammar unit is not stopped here.
void XELUSpeechModule::resetWakeup() {
    clearWakeId();
    {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            resetIvwWakeup();
        }
    }
    android::StrongRef<VadUnit> vad;
    android::StrongRef<IatUnit> iat;
    {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        vad = mVadUnit;
        iat = mIatUnit;
    }
    if (vad) {
        vad->stop();
    }
    if (iat) {
        iat->stop();
    }
}

void XELUSpeechModule::resetVad(bool reWakeup) {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    if (mVadUnit) {
        mVadUnit->resetVad(reWakeup);
    }
}

void XELUSpeechModule::sendMessage(const Message& message) {
    std::lock_guard<std::mutex> lock(mModuleMutex);
    if (mHandler) {
        mHandler->sendMessage(message, false);
    }
}

void XELUSpeechModule::setBeam(int32_t beam) { sendMessage(Message(MSG_SET_BEAM, beam)); }

// Without an uploader it returns before making an id, so the caller's params and the statistics
// stay untouched. Otherwise the caller's params object itself is changed.
void XELUSpeechModule::startTts(JsonParams& params, const char* data, int32_t length) {
    android::StrongRef<SchedulerLink> scheduler = getScheduler();
    android::StrongRef<TextUploader> uploader =
        scheduler ? scheduler->getTextUploader() : android::StrongRef<TextUploader>();
    if (!uploader) {
        return;
    }
    const std::string streamId = newStreamId("text");
    StreamStats::getInstance().setTtsStreamId(streamId);
    params.putString("stream_id", streamId, true);
    params.putString(XELUConstant::KEY_SCENE, "CORVANE.tts", true);
    params.putString(XELUConstant::KEY_DATA_TYPE, "text", true);
    uploader->uploadText(params, data, length);
}

void XELUSpeechModule::cancelTts(const std::string& scene, const std::string& sid, bool byUser) {
    android::StrongRef<SchedulerLink> scheduler = getScheduler();
    if (!scheduler) {
        return;
    }
    // The statistics entry goes even when no event follows; the cancel event needs both an
    // uploader and a non-empty sid.
    StreamStats::getInstance().removeStream(StreamStats::getInstance().getTtsStreamId());
    android::StrongRef<EventUploader> uploader = scheduler->getEventUploader();
    if (uploader && !sid.empty()) {
        Json::Value operation(Json::objectValue);
        operation["sid"] = sid;
        operation[XELUConstant::KEY_NAME] = "cancel_tts";
        uploader->uploadEvent(scene, "cmd", "", "", operation, nullptr, 0, "", byUser ? "user" : "sdk");
    }
}

void XELUSpeechModule::handleMessage(const Message& message) {
    switch (message.what) {
    case MSG_START_UNITS: startUnits(); break;
    case MSG_BUILD_GRAMMAR: buildGrammar(message.str); break;
    case MSG_UPDATE_LEXICON: updateLexicon(message.str); break;
    case MSG_PARAMS_CHANGED:
        // Ignored while stopped: start reads these settings again itself.
        if (mStarted) {
            readParams();
            updateUnits();
        }
        break;
    case MSG_OUTER_WAKEUP: {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            setIvwWoken();
        }
        break;
    }
    default: break;
    }
}

// The references are copied so that mModuleMutex is not held while the units start, which would
// block writeAudio. A VAD failure is reported and the other units are started all the same.
void XELUSpeechModule::startUnits() {
    android::StrongRef<VadUnit> vad;
    android::StrongRef<IatUnit> iat;
    {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        vad = mVadUnit;
        iat = mIatUnit;
    }
    if (vad) {
        const int32_t r = vad->start();
        if (r != 0) {
            android::StrongRef<SchedulerLink> scheduler = getScheduler();
            if (scheduler) {
                scheduler->notifyError(r, "start VadUnit error.", nullptr);
            }
        }
    }
    if (iat) {
        iat->start();
    }
    std::lock_guard<std::mutex> lock(mAsrMutex);
    if (mAsrUnit) {
        mAsrUnit->start();
    }
}

void XELUSpeechModule::updateUnits() {
    std::string wakeupMode, engineType;
    {
        std::lock_guard<std::mutex> lock(mParamsMutex);
        wakeupMode = mWakeupMode;
        engineType = mIntentEngineType;
    }
    android::StrongRef<VadUnit> vad;
    {
        std::lock_guard<std::mutex> lock(mModuleMutex);
        vad = mVadUnit;
    }
    if (vad && vad->updateParams()) {
        vad->resetVad(false);
    }
    if (wakeupMode == "ivw") {
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            // An existing wake unit is reset and linked again only when updateParams returns true;
            // a missing one is built, linked and started below.
            if (mIvwUnit->updateParams()) {
                mIvwUnit->reset();
                linkIvwUnit(vad);
            }
        } else {
            mIvwUnit = makeIvwUnit();
            if (mIvwUnit) {
                linkIvwUnit(vad);
                const int32_t r = mIvwUnit->start();
                if (r != 0) {
                    notifyError(r, "start IvwUnit error.");
                }
            }
        }
    } else if (wakeupMode == "off") {
        // The wake unit is reset but kept for a switch back to "ivw". This branch runs at every
        // settings change in "off" mode once such a unit exists, not just at the switch.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        if (mIvwUnit) {
            resetIvwWakeup();
            if (vad) {
                // Calls the unit directly: the module's own resetVad would take mModuleMutex under
                // mWakeMutex, against the lock order.
                vad->resetVad(false);
            }
        }
    }
    if (engineType == XELUConstant::ENGINE_TYPE_CLOUD) {
        std::lock_guard<std::mutex> lock(mAsrMutex);
        if (mAsrUnit) {
            mAsrUnit->stop();
        }
    } else {
        std::lock_guard<std::mutex> lock(mAsrMutex);
        // The cloud branch stops the unit without dropping it, so after a switch back it is still
        // linked to the VAD unit and needs only a start. If none could be made, the next settings
        // change tries again.
        if (!mAsrUnit) {
            mAsrUnit = makeAsrUnit();
            if (vad) {
                vad->setAsrUnit(mAsrUnit);
            }
        }
        if (mAsrUnit) {
            mAsrUnit->start();
        }
    }
}

void XELUSpeechModule::buildGrammar(const std::string& text) {
    asrCommand(CMD_BUILD_GRAMMAR, text, "grammar content is null", &XELUSpeechModule::asrBuildGrammar);
}

void XELUSpeechModule::updateLexicon(const std::string& text) {
    asrCommand(CMD_UPDATE_LOCAL_LEXICON, text, "update content is null", &XELUSpeechModule::asrUpdateLexicon);
}

// The missing unit is checked first: command 16 with empty text answers -1 with "ASR not start"
// when there is no unit, and "grammar content is null" when there is one. mAsrMutex is held
// through the call, so the unit cannot be released under it.
void XELUSpeechModule::asrCommand(int32_t cmd, const std::string& text, const char* emptyInfo,
                                  int32_t (XELUSpeechModule::*call)(const std::string&, std::string&)) {
    std::lock_guard<std::mutex> lock(mAsrMutex);
    if (!mAsrUnit) {
        notifyCmdReturn(cmd, -1, "ASR not start");
        return;
    }
    if (text.empty()) {
        notifyCmdReturn(cmd, -1, emptyInfo);
        return;
    }
    std::string info;
    const int32_t r = (this->*call)(text, info);
    // A zero result sends no answer from here.
    if (r != 0) {
        notifyCmdReturn(cmd, r, info);
    }
}

// The local grammar unit and the wake unit are built in their own folders: makeAsrUnit,
// asrBuildGrammar and asrUpdateLexicon live with the local grammar unit (sdk/speech/asr), makeIvwUnit
// and the wake unit's calls with the wake unit (sdk/speech/ivw).

}  // namespace xelu
