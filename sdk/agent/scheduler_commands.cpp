// The scheduler's command switch: what each application command does on the scheduler's thread.
#include <cstring>

#include "business_module.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "stream_stats.h"
#include "uploaders.h"
#include "xelu_keys.h"
#include "xelu_scheduler.h"

namespace xelu {

// The level is written bare at the call, as in SCHED_LOG(LEVEL_DEBUG, ...), and gets its Logger::
// prefix here. This has to be a macro: __LINE__ must give the line of the call.
#define SCHED_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {

// A comma starts a new item only where a key and "=" follow it, so values may hold commas.
const char* const kItemSeparator = ",( )*([0-9a-zA-Z_]|\\.|:|_)+=";

// In "x=1,2,y=3" the first comma belongs to the value, because "2" is followed by a comma and not
// by "=". The second one separates, which leaves x as "1,2" and y as "3".
JsonParams parseItems(const std::string& text) { return ParamsManager::parseKeyValues(text, kItemSeparator, true); }

}  // namespace

// Runs each command to its end or hands it on to a module. A null command and an unknown type are
// both dropped without a log line or an error event. The command is not released here, so it stays
// the caller's to manage.
void XELUScheduler::processCommand(XELUMessage* command) {
    if (command == nullptr) {
        return;
    }
    const std::string& params = command->getParamsString();
    switch (command->getMsgType()) {
    case IXELUMessage::CMD_GET_STATE:
        SCHED_LOG(LEVEL_DEBUG, "CMD_GET_STATE");
        notifyState(true);
        break;
    case IXELUMessage::CMD_WRITE: writeData(command); break;
    case IXELUMessage::CMD_STOP_WRITE: stopWriteData(command); break;
    case IXELUMessage::CMD_RESET:
        SCHED_LOG(LEVEL_DEBUG, "CMD_RESET");
        reset();
        break;
    case IXELUMessage::CMD_START:
        SCHED_LOG(LEVEL_DEBUG, "CMD_START");
        start(false);
        break;
    case IXELUMessage::CMD_STOP:
        SCHED_LOG(LEVEL_DEBUG, "CMD_STOP");
        // Drops everything queued behind the stop. A CMD_START sent right after CMD_STOP, but
        // before this case runs, therefore has no effect, and errors still waiting in the queue do
        // not reach the listener.
        clearQueue();
        stop();
        break;
    case IXELUMessage::CMD_WAKEUP:
        SCHED_LOG(LEVEL_DEBUG, "CMD_WAKEUP, beam=%d.", command->getArg1());
        // Runs the wakeup directly instead of queueing the message. It is packed as a MSG_WAKEUP
        // only because wakeup() takes the same type for wakeups that arrive as messages; the flag
        // tells the two apart.
        wakeup(Message(MSG_WAKEUP, command->getArg1(), command->getArg2()), true);
        break;
    case IXELUMessage::CMD_RESET_WAKEUP:
        SCHED_LOG(LEVEL_DEBUG, "CMD_RESET_WAKEUP, resetType=%d, delayTime=%d.", command->getArg1(), command->getArg2());
        resetWakeupCommand();
        break;
    case IXELUMessage::CMD_SET_BEAM:
        SCHED_LOG(LEVEL_DEBUG, "CMD_SET_BEAM, beam=%d.", command->getArg1());
        if (mSpeechModule) {
            mSpeechModule->setBeam(command->getArg1());
        }
        break;
    case IXELUMessage::CMD_SET_PARAMS:
        // Configuration text can hold credentials, so it is masked before it reaches the log. Keep
        // the mask if this line changes.
        SCHED_LOG(LEVEL_DEBUG, "CMD_SET_PARAMS, params=%s.", maskConfigSecrets(params).c_str());
        // The store has to be updated before the steps below, so that settings read back from
        // ParamsManager are already the new ones.
        ParamsManager::setParams(params);
        readParams();
        if (mResultScheduler) {
            mResultScheduler->updateIntentEngineType();
        }
        sendSpeechMessage(13);
        break;
    case IXELUMessage::CMD_SYNC:
        SCHED_LOG(LEVEL_DEBUG, "CMD_SYNC");
        if (mSyncDataModule) {
            mSyncDataModule->syncData(*command);
        }
        break;
    case IXELUMessage::CMD_START_SAVE:
        SCHED_LOG(LEVEL_DEBUG, "CMD_START_SAVE");
        startSave(params);
        break;
    case IXELUMessage::CMD_STOP_SAVE:
        SCHED_LOG(LEVEL_DEBUG, "CMD_STOP_SAVE");
        stopSave(params);
        break;
    case IXELUMessage::CMD_BUILD_GRAMMAR:
        if (mSpeechModule) {
            mSpeechModule->sendMessage(Message(XELUSpeechModule::MSG_BUILD_GRAMMAR, 0, 0, params));
        }
        break;
    case IXELUMessage::CMD_UPDATE_LOCAL_LEXICON:
        if (mSpeechModule) {
            mSpeechModule->sendMessage(Message(XELUSpeechModule::MSG_UPDATE_LEXICON, 0, 0, params));
        }
        break;
    case IXELUMessage::CMD_START_THROW_AUDIO:
        SCHED_LOG(LEVEL_DEBUG, "CMD_START_THROW_AUDIO");
        if (mSpeechModule) {
            mSpeechModule->sendMessage(Message(XELUSpeechModule::MSG_START_THROW_AUDIO, command->getArg1()));
        }
        break;
    case IXELUMessage::CMD_STOP_THROW_AUDIO:
        SCHED_LOG(LEVEL_DEBUG, "CMD_STOP_THROW_AUDIO");
        sendSpeechMessage(10);
        break;
    case IXELUMessage::CMD_RESULT_VALIDATION_ACK:
        SCHED_LOG(LEVEL_DEBUG, "CMD_RESULT_VALIDATION_ACK");
        // The acknowledgement ends the validation cycle, which would otherwise post itself once
        // more. The interaction timeout is removed as well because restartInteractTimer() only
        // adds a message: without the removal the old timeout would stay pending and could end the
        // interaction early.
        removeMessages(MSG_RESULT_VALIDATION);
        removeMessages(MSG_INTERACT_TIMEOUT);
        restartInteractTimer();
        break;
    case IXELUMessage::CMD_CLEAN_DIALOG_HISTORY:
        SCHED_LOG(LEVEL_DEBUG, "CMD_CLEAN_DIALOG_HISTORY");
        cleanDialogHistory();
        break;
    case IXELUMessage::CMD_START_RECORD:
        SCHED_LOG(LEVEL_DEBUG, "CMD_START_RECORD");
        startRecord(params);
        break;
    case IXELUMessage::CMD_STOP_RECORD:
        SCHED_LOG(LEVEL_DEBUG, "CMD_STOP_RECORD");
        if (mSpeechModule) {
            mSpeechModule->stopRecord();
        }
        break;
    case IXELUMessage::CMD_QUERY_SYNC_STATUS:
        SCHED_LOG(LEVEL_DEBUG, "CMD_QUERY_SYNC_STATUS");
        if (mSyncDataModule) {
            mSyncDataModule->querySyncStatus(*command);
        }
        break;
    case IXELUMessage::CMD_QUERY_PARAMS:
        SCHED_LOG(LEVEL_DEBUG, "CMD_QUERY_PARAMS, queryJsonStr=%s.", params.c_str());
        queryParams(params);
        break;
    case IXELUMessage::CMD_TTS:
        SCHED_LOG(LEVEL_DEBUG, "CMD_TTS");
        handleTts(command);
        break;
    default: break;
    }
}

// Routes application data by its data_type. Empty params are answered with error 10106, while
// params with a missing or unknown data_type are ignored without an error. Audio is passed on in
// every state, but text is refused with 21022 unless the scheduler is working.
void XELUScheduler::writeData(XELUMessage* command) {
    const std::string& text = command->getParamsString();
    if (text.empty()) {
        notifyError(10106, "empty write data params.", nullptr);
        return;
    }
    JsonParams params = parseItems(text);
    const std::string dataType = params.getString(keys::DATA_TYPE, "");
    // Taken over before the type is looked at, so it applies even if the data itself is then
    // ignored. Without the item the present mode stays. The value lasts only until
    // restartInteractTimer() reads the mode from the speech section again.
    mInteractMode = params.getString(keys::INTERACT_MODE, mInteractMode);
    if (dataType == "audio") {
        // The speech module refuses audio while it is not started.
        if (mAudioTap) {
            // The tap sees the same arguments as the speech module and runs whether or not that
            // module exists. Status 0 marks ordinary data, in contrast to the 2 sent by
            // stopWriteData(). The buffer pointer is passed unchecked, so a tap must expect null.
            mAudioTap(command->getData(), params, 0, command->getArg1(), command->getArg2());
        }
        if (mSpeechModule) {
            mSpeechModule->writeAudio(command->getData(), params, 0, command->getArg1(), command->getArg2());
        }
        return;
    }
    if (dataType == "text") {
        if (mState != STATE_WORKING) {
            notifyError(21022, "XELU not working, please wakeup first.", nullptr);
            return;
        }
        const Buffer* data = command->getData();
        // A command without a buffer is skipped silently. The text travels with its length, so it
        // needs no terminating zero.
        if (mTextUploader && data != nullptr) {
            mTextUploader->uploadText(params, static_cast<const char*>(data->data()),
                                      static_cast<int32_t>(data->size()));
        }
    }
}

// Closes an audio stream by sending one last block instead of a separate signal. For a data_type
// other than audio the block is allocated and released again without being sent, so such a command
// has no visible effect. If the allocation fails, no end block goes out.
void XELUScheduler::stopWriteData(XELUMessage* command) {
    JsonParams params = parseItems(command->getParamsString());
    const std::string dataType = params.getString(keys::DATA_TYPE, "");
    Buffer* silence = Buffer::alloc(STOP_WRITE_BYTES);
    if (silence == nullptr) {
        return;
    }
    std::memset(silence->data(), 0, STOP_WRITE_BYTES);
    // Audio ends with this block of silence at data status 2 (end of the data).
    if (dataType == "audio" && mAudioTap) {
        mAudioTap(silence, params, 2, command->getArg1(), command->getArg2());
    }
    if (dataType == "audio" && mSpeechModule) {
        mSpeechModule->writeAudio(silence, params, 2, command->getArg1(), command->getArg2());
    }
    // Balances the alloc() above on each path that got a buffer. The tap and the speech module
    // have returned by now; a tap that wants to keep the bytes has to copy them during its call.
    silence->release(0);
}

// Only raw_audio is acted on; another or a missing data_type is ignored without an error.
// stopSave() applies the same test, so a start and its stop must both name the type.
void XELUScheduler::startSave(const std::string& text) {
    if (parseItems(text).getString(keys::DATA_TYPE, "") == "raw_audio") {
        sendSpeechMessage(4);
    }
}

void XELUScheduler::stopSave(const std::string& text) {
    if (parseItems(text).getString(keys::DATA_TYPE, "") == "raw_audio") {
        sendSpeechMessage(5);
    }
}

// The first argument selects the action: 1 starts a synthesis, 4 cancels the current one, and
// other values do nothing. A missing buffer and an empty one are the same error, 10602, which is
// reported even when there is no speech module.
void XELUScheduler::handleTts(XELUMessage* command) {
    if (command->getArg1() == 1) {
        JsonParams params = parseItems(command->getParamsString());
        const Buffer* data = command->getData();
        if (data == nullptr || data->size() == 0) {
            notifyError(10602, "TTS text is empty!", nullptr);
        } else if (mSpeechModule) {
            mSpeechModule->startTts(params, static_cast<const char*>(data->data()), static_cast<int32_t>(data->size()));
        }
    } else if (command->getArg1() == 4 && mSpeechModule) {
        StreamStats& stats = StreamStats::getInstance();
        // A cancel that arrives after the synthesis has ended is dropped. The scene and sid come
        // from StreamStats because the command does not carry them. A second argument of 0 is
        // passed on as true.
        if (!stats.isTtsEnded()) {
            mSpeechModule->cancelTts(stats.getTtsScene(), stats.getTtsSid(), command->getArg2() == 0);
        }
    }
}

// Answers {"params_type":"interact"} with an EVENT_CMD_RETURN event that holds the JSON of that
// section. Malformed queries get no answer at all, so an application must not wait for one without
// a limit.
void XELUScheduler::queryParams(const std::string& text) {
    if (text.empty()) {
        return;
    }
    Json::Value query;
    // The order of the tests matters: isMember() may only be asked of an object or null, so an
    // array such as [1] has to be turned away first.
    if (!JsonUtil::parse(text, query) || !query.isObject() || !query.isMember("params_type")) {
        return;
    }
    const Json::Value& member = query["params_type"];
    // A params_type that is not a string is not refused; its JSON text serves as the section name.
    const std::string type = member.isString() ? member.asString() : JsonUtil::toString(member);
    if (type.empty()) {
        return;
    }
    notifyListener(XELUEvent(IXELUEvent::EVENT_CMD_RETURN, IXELUMessage::CMD_QUERY_PARAMS, 0,
                             ParamsManager::getSectionJson(type), nullptr));
}

// Starts recording for any non-empty params, whatever their data_type; only audio params are also
// merged into the temporary audio section. Empty params do nothing.
void XELUScheduler::startRecord(const std::string& text) {
    if (text.empty()) {
        return;
    }
    JsonParams params = parseItems(text);
    mInteractMode = params.getString(keys::INTERACT_MODE, mInteractMode);
    // takeString() also removes the item, so data_type does not end up among the merged audio
    // params.
    const std::string dataType = params.takeString(keys::DATA_TYPE, "");
    if (dataType == "audio") {
        ParamsManager::mergeSection(keys::SECTION_TMP_AUDIOPARAMS, params.getJson());
    }
    if (mSpeechModule) {
        mSpeechModule->startRecord();
    }
}

// Uploads a clean_history event that gives the current state both as the state and as the last
// state, since nothing changes here. In the ready state both read "ready".
void XELUScheduler::cleanDialogHistory() {
    const std::string name = EventUploader::stateName(mState);
    if (mEventUploader) {
        mEventUploader->uploadEvent("", "cmd", name, name, std::string("clean_history"), nullptr, 0, "", "sdk");
    }
}

// For messages that need no arguments. Without a speech module the message is dropped, so callers
// need no check of their own.
void XELUScheduler::sendSpeechMessage(int32_t what) {
    if (mSpeechModule) {
        mSpeechModule->sendMessage(Message(what));
    }
}

}  // namespace xelu
