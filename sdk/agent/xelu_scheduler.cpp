/*
 * Runs the agent's work as messages on one looper thread. Commands, events and timeouts are posted
 * to its queue, and handleMessage takes them one at a time, passing commands to processCommand and
 * events to the application's listener. start() reads the parameters, begins the session and
 * starts the speech module; stop() undoes this, and destroy() also shuts the queue for good. Two
 * locks keep this in order: mRunLock covers the handling of a message or the destruction, mLock
 * covers posting and mStopping, and where both are needed mRunLock is taken first.
 */
#include "xelu_scheduler.h"

#include "audio_detectors.h"
#include "business_module.h"
#include "data_logger.h"
#include "logger.h"
#include "params_manager.h"
#include "rzt_config.h"
#include "uploaders.h"
#include "vad_unit.h"
#include "xelu_keys.h"
#include "xelu_session.h"
#include "xelu_setting.h"

namespace xelu {

#define SCHED_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

// Three of the parts made here receive a strong reference to this object. While one of them keeps
// it, the scheduler cannot be freed by its count, so destroy() has to be called to let go of them.
XELUScheduler::XELUScheduler(const android::StrongRef<android::Looper>& looper, const std::string& params,
                             const android::StrongRef<InnerListener>& listener)
    : SchedulerLink(looper), mInitParams(params), mListener(listener) {
    mSession = new XELUSession();
    mResultScheduler = new ResultScheduler(android::StrongRef<XELUScheduler>(this));
    // The VAD back-ends sit above the unit folder; the chain's owner hands them down.
    VadUnit::setBuiltInDetectorFactory(&createAudioDetector);
    mSpeechModule = new XELUSpeechModule(android::StrongRef<XELUScheduler>(this));
    mSyncDataModule = new SyncDataModule(android::StrongRef<XELUScheduler>(this));
    mEventUploader = new EventUploader(mSession);
    mTextUploader = new TextUploader(mSession);
}

XELUScheduler::~XELUScheduler() = default;

void XELUScheduler::readParams() {
    mInteractTimeout = ParamsManager::getInt("interact", "interact_timeout", INTERACT_TIMEOUT_MIN);
    mIntentEngineType = ParamsManager::getString(keys::SECTION_SPEECH, "intent_engine_type", "cloud");
    mInteractMode = ParamsManager::getString(keys::SECTION_SPEECH, "interact_mode", "continuous");
    mCleanDialogHistory = ParamsManager::getString(keys::SECTION_GLOBAL, "clean_dialog_history", "auto");
    mWakeupMode = ParamsManager::getString(keys::SECTION_SPEECH, "wakeup_mode", "off");
    // The value -1 is exempt from the limits and stays as it is; any other value is brought into
    // the range from INTERACT_TIMEOUT_MIN to INTERACT_TIMEOUT_MAX.
    if (mInteractTimeout != -1) {
        if (mInteractTimeout < INTERACT_TIMEOUT_MIN) {
            mInteractTimeout = INTERACT_TIMEOUT_MIN;
        } else if (mInteractTimeout > INTERACT_TIMEOUT_MAX) {
            mInteractTimeout = INTERACT_TIMEOUT_MAX;
        }
    }
    // The present value is its own default, so reading parameters without this key keeps the last
    // timeout instead of going back to the first.
    mResultTimeout = ParamsManager::getInt("interact", "result_timeout", mResultTimeout);
    applyLogParams();
}

// Only what the parameters ask for is changed: debug_log set to true leaves the log level alone,
// and an empty path leaves the directory alone. A path without a final slash is refused by the
// setter, and the earlier directory stays.
void XELUScheduler::applyLogParams() {
    const bool debugLog = ParamsManager::getBool("log", "debug_log", true);
    const bool saveDataLog = ParamsManager::getBool("log", "save_datalog", false);
    const int dataLogSize = ParamsManager::getInt("log", "datalog_size", -1);
    const std::string dataLogPath = ParamsManager::getString("log", "datalog_path", "");
    const std::string rawAudioPath = ParamsManager::getString("log", "raw_audio_path", "");
    if (!debugLog) {
        XELUSetting::setLogLevel(LOG_ERROR);
    }
    if (saveDataLog) {
        XELUSetting::setSaveDataLog(true, dataLogSize);
        // stop() ends this daemon, so a restart relies on readParams coming through here again.
        DataLogger::startDirDaemon();
    }
    if (!dataLogPath.empty()) {
        XELUSetting::setDataLogDir(dataLogPath.c_str());
    }
    if (!rawAudioPath.empty()) {
        XELUSetting::setRawAudioDir(rawAudioPath.c_str());
    }
}

// Needs readParams to have run, for mResultTimeout. The session's own error code goes out in the
// error event, while the caller sees only -1.
int32_t XELUScheduler::beginSession() {
    JsonParams params = ParamsManager::getSectionParams("xelu_ssb");
    params.putInt("result_timeout", mResultTimeout, false);
    const int32_t ret = mSession->begin(params, android::StrongRef<SessionListener>(mResultScheduler.get()));
    if (ret != 0) {
        notifyError(ret, "session begin error.", nullptr);
        return -1;
    }
    return 0;
}

void XELUScheduler::endSession() {
    // stop() also runs on a scheduler that never started or has already stopped, so a session that
    // has not begun is passed over.
    if (mSession && mSession->hasBegun()) {
        const int32_t ret = mSession->end();
        if (ret != 0) {
            notifyError(ret, "session end error.", nullptr);
        }
    }
}

// Each step needs the one before it, and a failing step sends an error event and returns -1. The
// state becomes ready only at the end, so after a failure it is still idle and start may be called
// again.
int32_t XELUScheduler::start(bool withInitParams) {
    if (mState != STATE_IDLE) {
        SCHED_LOG(LEVEL_INFO, "XELUScheduler already started.");
        return 0;
    }
    if (withInitParams) {
        // A refused rzt.cfg leaves the SDK on its defaults (no CA, no hosts): told now, it is not first
        // seen as a connection that fails seconds later. It goes to the front like the state that
        // follows, or a thread slow to reach the queue would see "ready" first.
        const std::string refusal = RztConfig::getInstance().getLoadRefusal();
        if (!refusal.empty()) {
            postMessage(errorMessage(10106, refusal, nullptr), true);
        }
    }
    if (withInitParams && !ParamsManager::setParams(mInitParams)) {
        notifyError(10106, "Invalid params json format!", nullptr);
        return -1;
    }
    readParams();
    mResultScheduler->updateIntentEngineType();
    if (beginSession() != 0) {
        return -1;
    }
    // Without a speech module this step counts as a success.
    const int32_t ret = mSpeechModule ? mSpeechModule->start() : 0;
    if (ret != 0) {
        notifyError(ret, "SpeechModule error!", nullptr);
        return -1;
    }
    // Set before notifyState, which copies mState into the event.
    mState = STATE_READY;
    notifyState(false);
    SCHED_LOG(LEVEL_INFO, "XELUScheduler started.");
    return 0;
}

// Goes backwards through start(): the speech module stops before the session it works with is
// ended. An error at the end of the session is reported but does not keep the state from becoming
// idle.
void XELUScheduler::stop() {
    if (mSpeechModule) {
        mSpeechModule->stop();
    }
    endSession();
    mState = STATE_IDLE;
    notifyState(false);
    DataLogger::stopDirDaemon();
    SCHED_LOG(LEVEL_INFO, "XELUScheduler stopped.");
}

void XELUScheduler::reset() {
    // A timeout still waiting from before the reset would otherwise strike the restarted
    // scheduler.
    removeMessages(MSG_INTERACT_TIMEOUT);
    stop();
    // With false the initial parameters are not merged again, so changes made to them since the
    // agent was created survive the reset.
    start(false);
    SCHED_LOG(LEVEL_INFO, "XELUScheduler reseted.");
}

void XELUScheduler::clearQueue() {
    for (int32_t code = FIRST_CLEARED_CODE; code <= LAST_CLEARED_CODE; ++code) {
        removeMessages(code);
    }
}

void XELUScheduler::destroy() {
    // Waits for a message being handled on the looper thread. The lock is recursive because a
    // listener may destroy the agent from inside an event, when handleMessage on the same thread
    // already holds it.
    std::lock_guard<std::recursive_mutex> run(mRunLock);
    clearQueue();
    stop();
    {
        // stop() has to come before this block, as it posts a state event and postMessage takes
        // mLock, which is not recursive. The second clearing removes what was posted since the
        // first.
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        clearQueue();
    }
    if (mSpeechModule) {
        mSpeechModule->release();
        mSpeechModule.clear();
    }
    mEventUploader.clear();
    mTextUploader.clear();
    mSyncDataModule.clear();
    if (mResultScheduler) {
        // The session was given a strong reference to the result scheduler as its listener, so
        // clearing the pointer here may not free it. Detaching cuts its way back to this object in
        // either case.
        mResultScheduler->detachScheduler();
        mResultScheduler.clear();
    }
    SCHED_LOG(LEVEL_INFO, "XELUScheduler destroyed.");
}

void XELUScheduler::postMessage(int32_t what, int64_t delayMs) {
    postMessage(what, 0, 0, android::StrongRef<android::RefBase>(), delayMs);
}

void XELUScheduler::postMessage(const Message& message, bool atFront) {
    std::lock_guard<std::mutex> lock(mLock);
    // The test and the sending share one hold of mLock, so no message can slip in after destroy()
    // has set mStopping.
    if (mStopping) {
        clearQueue();
        return;
    }
    sendMessage(message, atFront);
}

void XELUScheduler::postMessage(int32_t what, int32_t arg1, int32_t arg2,
                                const android::StrongRef<android::RefBase>& obj, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStopping) {
        clearQueue();
        return;
    }
    sendMessageDelayed(Message(what, arg1, arg2, std::string(), obj), delayMs);
}

// The event's holder also keeps the holder of the bundle, so the bundle stays reachable as long as
// the message does. The bundle may be null.
Message XELUScheduler::errorMessage(int32_t code, const std::string& info, DataBundle* bundle) {
    android::StrongRef<DataBundleHolder> bundleHolder(new DataBundleHolder(bundle));
    android::StrongRef<XELUEventHolder> holder(
        new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_ERROR, code, 0, info, bundle)));
    holder->setBundleHolder(bundleHolder);
    return Message(MSG_ERROR_EVENT, 0, 0, std::string(), holder);
}

void XELUScheduler::notifyError(int32_t code, const std::string& info, DataBundle* bundle) {
    postMessage(errorMessage(code, info, bundle), false);
}

void XELUScheduler::notifyListener(const XELUEvent& event) {
    if (mListener) {
        mListener->onEvent(event);
    }
}

// The direct form calls the listener at once on the calling thread. The other form goes to the
// front of the queue and carries the state as it is now, not as it will be on delivery.
void XELUScheduler::notifyState(bool direct) {
    if (direct) {
        notifyListener(XELUEvent(IXELUEvent::EVENT_STATE, mState, 0));
        return;
    }
    android::StrongRef<XELUEventHolder> holder(new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_STATE, mState, 0)));
    postMessage(Message(MSG_EVENT, 0, 0, std::string(), holder), true);
}

void XELUScheduler::deliver(const Message& message) {
    auto* holder = static_cast<XELUEventHolder*>(message.obj.get());
    XELUEvent* event = holder != nullptr ? holder->getEvent() : nullptr;
    if (event == nullptr) {
        return;
    }
    if (message.what == MSG_RESULT_EVENT) {
        DataBundle* bundle = event->getBundle();
        const std::string sub = bundle != nullptr ? bundle->getString(keys::SUB, std::string()) : std::string();
        // In continuous mode a result counts only while the scheduler is working; speech output
        // passes in any state. With STATE_READY, a result whose sub is "tts" is delivered, while
        // one with another sub, or with no bundle and so an empty sub, is dropped.
        if (sub != "tts" && mInteractMode == "continuous" && mState != STATE_WORKING) {
            return;
        }
    }
    notifyListener(*event);
    // The application hears of the error first. For these two codes a stop command then follows
    // through the queue, so it is handled like one sent by the application.
    if (message.what == MSG_ERROR_EVENT && (event->getArg1() == 11216 || event->getArg1() == 10407)) {
        android::StrongRef<XELUMessageHolder> stop(new XELUMessageHolder(new XELUMessage(IXELUMessage::CMD_STOP)));
        postMessage(MSG_COMMAND, 0, 0, stop, 0);
    }
}

void XELUScheduler::handleMessage(const Message& message) {
    std::lock_guard<std::recursive_mutex> run(mRunLock);
    {
        // A message already taken off the queue when destroy() ran is not handled.
        std::lock_guard<std::mutex> lock(mLock);
        // mLock is released again before the message is handled, because handlers post messages
        // themselves and would block on it.
        if (mStopping) {
            return;
        }
    }
    switch (message.what) {
    case MSG_COMMAND: {
        auto* holder = static_cast<XELUMessageHolder*>(message.obj.get());
        XELUMessage* command = holder != nullptr ? holder->getMessage() : nullptr;
        if (command == nullptr) {
            return;
        }
        const int32_t type = command->getMsgType();
        // Without a session only asking for the state and starting are possible. Any other command
        // is dropped with a log line, and no error event is sent.
        if (type == IXELUMessage::CMD_GET_STATE || type == IXELUMessage::CMD_START || mSession->hasBegun()) {
            processCommand(command);
        } else {
            SCHED_LOG(LEVEL_ERROR, "XELUSession has not began yet.");
        }
        break;
    }
    case MSG_RESULT_EVENT:
    case MSG_ERROR_EVENT:
    case MSG_CMD_RETURN_EVENT:
    case MSG_EVENT: deliver(message); break;
    case MSG_WAKEUP:
    case MSG_INTERACT_TIMEOUT:
    case MSG_RESTART_INTERACT_TIMER:
    case MSG_VAD_EVENT:
    case MSG_RESULT_VALIDATION: handleWakeupCycleMessage(message); break;
    default: break;
    }
}

}  // namespace xelu
