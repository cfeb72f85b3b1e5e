// The scheduler's wakeup cycle: wakeups, sleeps, the interaction timer, result validation and the
// VAD-driven sleep of oneshot interactions. Everything here runs on the scheduler thread; the events it
// sends go to the listener at once, so they come before anything still queued (errors included).
#include "clocks.h"
#include "data_logger.h"
#include "identifiers.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "params_manager.h"
#include "stream_stats.h"
#include "xelu_keys.h"
#include "xelu_scheduler.h"

namespace xelu {

#define SCHED_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {
// For measuring the time since a wakeup: setting the system time must not stretch or shrink that
// interval.
constexpr int kBootClock = 4;
// Goes into the wake id only, not into any interval.
constexpr int kWallClock = 0;
// A oneshot interaction is not ended by an end of speech this soon after its wakeup.
constexpr int64_t ONESHOT_MIN_AWAKE_MS = 1000;
constexpr int64_t RESULT_VALIDATION_WINDOW_MS = 5000;
// Reported at wakeup if intents are resolved in the cloud and there is no network; the wakeup goes
// on regardless.
constexpr int32_t ERROR_NO_NETWORK = 20001;
}  // namespace

namespace {
// The wake information in its own member order (the JSON writer would sort the keys).
std::string wakeInfoText(int32_t beam) {
    const Json::Value info = makeWakeInfo(beam);
    std::string text = "{";
    for (const char* key : {"power", "beam", "angle", "channel", "CMScore"}) {
        // The text is longer than the opening brace only after the first member, so the first key
        // gets no comma and the later ones do.
        text += std::string(text.size() > 1 ? "," : "") + "\"" + key + "\":" + JsonUtil::toString(info[key]);
    }
    return text + "}";
}
}  // namespace

// The first event argument tells the listener where the wakeup came from: 1 for the application's
// command, 0 for a MSG_WAKEUP message.
void XELUScheduler::notifyWakeup(const std::string& info, bool outer) {
    notifyListener(XELUEvent(IXELUEvent::EVENT_WAKEUP, outer ? 1 : 0, 0, info, nullptr));
}

// Enters the working state from any state. The listener gets the wakeup event first and then the
// state. A wakeup while already working continues the same interaction: it clears the session data
// and restarts the timer, but makes no new wake id.
void XELUScheduler::wakeup(const Message& message, bool outer) {
    SCHED_LOG(LEVEL_DEBUG, "wakeup, isOutter=%d.", outer ? 1 : 0);
    mWakeupTime = systemTimeMillis(kBootClock);
    if (outer) {
        if (mSpeechModule) {
            mSpeechModule->setBeam(message.intArg1);
        }
        notifyWakeup(wakeInfoText(message.intArg1), true);
    } else {
        notifyWakeup(message.str, false);
    }
    // Kept before the overwrite, because the branch below must tell a new interaction from a
    // repeated wakeup.
    const int32_t previous = mState;
    mState = STATE_WORKING;
    notifyState(true);
    if (ParamsManager::getString(keys::SECTION_SPEECH, "work_mode", "intent") == "intent") {
        mIntentEngineType = ParamsManager::getString(keys::SECTION_SPEECH, "intent_engine_type", "cloud");
        if (mIntentEngineType == "cloud" && !NetworkUtil::isNetworkAvailable()) {
            notifyError(ERROR_NO_NETWORK, "no network.", nullptr);
        }
    }
    const std::string source = outer ? "user" : "sdk";
    if (previous == STATE_WORKING) {
        if (mSession) {
            mSession->clearData();
        }
    } else {
        newWakeId(systemTimeMillis(kWallClock));
        DataLogger::prepareSaveDir(std::string(), "wake");
        // Tests the mode as the last command left it; restartInteractTimer() below reads it again
        // from the params, so moving that call up could change the outcome.
        if (mInteractMode == "continuous" && mCleanDialogHistory == "auto" && mEventUploader) {
            mEventUploader->uploadEvent(std::string(), "cmd", "working", "ready", std::string("clean_history"), nullptr,
                                        0, std::string(), source);
        }
    }
    // restartInteractTimer() does not remove an older timeout, so a repeated wakeup would
    // otherwise leave two pending.
    removeMessages(MSG_INTERACT_TIMEOUT);
    restartInteractTimer();
    if (outer) {
        if (mSpeechModule) {
            mSpeechModule->resetVad(true);
        }
        if (mWakeupMode == "ivw") {
            sendSpeechMessage(16);
        }
    }
    sendSpeechMessage(1);
}

// Does the shared clean-up only: it neither changes mState nor tells the listener, which is left
// to the callers. The forced flag just shows up in the log.
void XELUScheduler::resetWakeup(bool forced, bool clearSession) {
    removeMessages(MSG_INTERACT_TIMEOUT);
    if (clearSession && mSession) {
        mSession->clearData();
    }
    if (mSpeechModule) {
        mSpeechModule->resetWakeup();
    }
    SCHED_LOG(LEVEL_INFO, "wakeup status reseted, forced=%d.", forced ? 1 : 0);
}

// The application's own way to sleep. The sleep event carries 1, against 0 from sleepToReady(),
// and is sent only if an interaction was running. The state event follows in any case, even if the
// scheduler was already ready.
void XELUScheduler::resetWakeupCommand() {
    removeMessages(MSG_INTERACT_TIMEOUT);
    if (mState == STATE_WORKING) {
        notifyListener(XELUEvent(IXELUEvent::EVENT_SLEEP, 1, 0));
    }
    resetWakeup(true, true);
    mState = STATE_READY;
    notifyState(true);
}

// Posts a timeout unless the mode is oneshot or the timeout is -1, which means none. Callers must
// first remove a pending MSG_INTERACT_TIMEOUT. Reading the mode here also discards one set by a
// write or record command.
void XELUScheduler::restartInteractTimer() {
    mInteractMode = ParamsManager::getString(keys::SECTION_SPEECH, "interact_mode", "continuous");
    if (mInteractMode != "oneshot" && mInteractTimeout != -1) {
        postMessage(MSG_INTERACT_TIMEOUT, 0, 0, android::StrongRef<android::RefBase>(), mInteractTimeout);
    }
}

// Ends an interaction from inside the scheduler. The listener sees the sleep event before the new
// state, and the timer is gone before the state changes.
void XELUScheduler::sleepToReady(bool clearSession) {
    notifyListener(XELUEvent(IXELUEvent::EVENT_SLEEP, 0, 0));
    resetWakeup(false, clearSession);
    mState = STATE_READY;
    notifyState(true);
}

void XELUScheduler::handleWakeupCycleMessage(const Message& message) {
    switch (message.what) {
    case MSG_WAKEUP: wakeup(message, false); break;
    case MSG_INTERACT_TIMEOUT:
        // An argument of 0 marks the first expiry. With a timeout of 20000 ms and a stream still
        // being written, the first expiry at 20 s posts the message again with 1, and the one at
        // 40 s ends the interaction unless the timer was restarted in between.
        if (message.intArg1 == 0 &&
            ((mSession && mSession->isWriting()) || StreamStats::getInstance().isLastStreamWaiting())) {
            // Postponed once: the second expiry ends the interaction whatever the stream does.
            sendMessageDelayed(Message(MSG_INTERACT_TIMEOUT, 1, 0), mInteractTimeout);
            break;
        }
        // A timeout that comes when the scheduler is already ready must not send a second sleep
        // event.
        if (mState == STATE_READY) {
            break;
        }
        SCHED_LOG(LEVEL_INFO, "interact timeout.");
        sleepToReady(mInteractMode != "oneshot");
        break;
    case MSG_RESTART_INTERACT_TIMER:
        removeMessages(MSG_INTERACT_TIMEOUT);
        restartInteractTimer();
        break;
    case MSG_VAD_EVENT:
        notifyListener(XELUEvent(IXELUEvent::EVENT_VAD, message.intArg1, message.intArg2));
        // The listener has the VAD event before any sleep that follows from it. In oneshot mode an
        // end 800 ms after the wakeup is passed over, while one at 1200 ms puts the scheduler to
        // sleep. The session data is kept in that case.
        if ((message.intArg1 == 2 || message.intArg1 == 3) && mInteractMode == "oneshot" &&
            systemTimeMillis(kBootClock) - mWakeupTime > ONESHOT_MIN_AWAKE_MS) {
            sleepToReady(false);
        }
        break;
    case MSG_RESULT_VALIDATION:
        // Keeps at most one validation pending, so a new message with 0 starts the window afresh.
        // The message posted with 1 finds nothing more to do when it arrives, which ends the
        // cycle.
        removeMessages(MSG_RESULT_VALIDATION);
        if (message.intArg1 == 0) {
            sendMessageDelayed(Message(MSG_RESULT_VALIDATION, 1, 0), RESULT_VALIDATION_WINDOW_MS);
        }
        break;
    default: break;
    }
}

}  // namespace xelu
