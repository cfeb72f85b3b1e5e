/*
 * Turns sync commands into data blocks for the session and sends failures back as command-return
 * events on the scheduler's queue. syncData checks the message's params and data, adds the app id,
 * user id and a fresh client session id where the data type calls for them, and packs the text
 * into a single block. querySyncStatus builds a smaller block that asks about an earlier sync.
 * Both hand the block to sendSyncBlock, which needs a scheduler with a session. The event helpers
 * drop their message when there is no scheduler.
 */
#include "business_module.h"

#include "data_block.h"
#include "identifiers.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "scheduler_link.h"
#include "xelu_keys.h"
#include "xelu_session.h"

namespace xelu {

namespace {

const std::string kTagKey = "tag";
const std::string kParamKey = "param";
const std::string kSyncData = "sync_data";
const std::string kSyncParams = "sync_params";
const std::string kQueryStr = "query_str";
const std::string kQueryType = "query_type";
const std::string kIatUserData = "iat_user_data";
const std::string kNlpUserData = "nlp_user_data";

// A member as text: strings as they are, anything else as compact JSON.
std::string memberText(const Json::Value& value) {
    // A string "abc" comes back without quotes, while the number 5 becomes the text 5, so callers
    // can compare and join ids whichever way the JSON wrote them.
    return value.isString() ? value.asString() : JsonUtil::toString(value);
}

}  // namespace

BusinessModule::BusinessModule(const android::StrongRef<SchedulerLink>& scheduler) : mScheduler(scheduler) {}
BusinessModule::~BusinessModule() = default;

android::StrongRef<SchedulerLink> BusinessModule::getScheduler() const { return mScheduler; }

void BusinessModule::notifyError(int32_t code, const std::string& info) {
    if (mScheduler) {
        mScheduler->notifyError(code, info, nullptr);
    }
}

void BusinessModule::notifyCmdReturn(int32_t cmd, int32_t ret, const std::string& info) {
    android::StrongRef<XELUEventHolder> holder(
        new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_CMD_RETURN, cmd, ret, info, nullptr)));
    if (mScheduler) {
        mScheduler->postMessage(SchedulerLink::MSG_CMD_RETURN_EVENT, 0, 0, holder, 0);
    }
}

void SyncDataModule::notifySyncReturn(int32_t cmd, int32_t dataType, int32_t ret, const std::string& tag,
                                      const std::string& info) {
    if (!mScheduler) {
        return;
    }
    android::StrongRef<DataBundleHolder> bundle(new DataBundleHolder());
    bundle->getBundle()->putInt(keys::SYNC_DTYPE, dataType, true);
    if (!tag.empty()) {
        bundle->getBundle()->putString(kTagKey, tag, false);
    }
    android::StrongRef<XELUEventHolder> holder(
        new XELUEventHolder(new XELUEvent(IXELUEvent::EVENT_CMD_RETURN, cmd, ret, info, bundle->getBundle())));
    // The event holds just the raw bundle pointer, and the local reference ends with this method.
    // Attaching the holder keeps the bundle alive until the queued event has been handled.
    holder->setBundleHolder(bundle);
    mScheduler->postMessage(SchedulerLink::MSG_CMD_RETURN_EVENT, 0, 0, holder, 0);
}

int32_t SyncDataModule::sendSyncBlock(const android::StrongRef<DataBlock>& block) {
    // Without a scheduler or a session the result is -1. syncData reports that like other non-zero
    // codes, so a missing session reaches the application as a failed command.
    if (!mScheduler || !mScheduler->getSession()) {
        return -1;
    }
    const int32_t ret = mScheduler->getSession()->syncData(block);
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "syncData called, ret=%d.", ret);
    return ret;
}

// The two targets may be one object, as for user data, or a nested object and its parent, as for a
// schema. A member already present wins, even over a configured value, and an empty configured
// value is not written into the JSON.
void SyncDataModule::fillIdentity(Json::Value& target, Json::Value& csidTarget, std::string& appId, std::string& uid) {
    if (target.isMember(keys::APPID)) {
        appId = memberText(target[keys::APPID]);
    } else {
        appId = ParamsManager::getAppId();
        if (!appId.empty()) {
            target[keys::APPID] = appId;
        }
    }
    if (target.isMember(keys::UID)) {
        uid = memberText(target[keys::UID]);
    } else {
        uid = ParamsManager::getUid();
        if (!uid.empty()) {
            target[keys::UID] = uid;
        }
    }
    // Comes last because the id is built from the app id and user id settled above. It replaces a
    // csid that the caller may have supplied.
    csidTarget[keys::CSID] = makeRandomSid(appId, "atn", uid);
}

void SyncDataModule::syncData(const XELUMessage& message) {
    const int32_t cmd = message.getMsgType();
    const int32_t dataType = message.getArg1();
    const std::string& paramsText = message.getParamsString();
    Json::Value params;
    // Empty params are accepted and leave the value null; text that is present but does not parse
    // ends the command with 10106.
    if (!paramsText.empty() && !JsonUtil::parse(paramsText, params)) {
        notifySyncReturn(cmd, dataType, 10106, "", "sync data: params invalid json format.");
        return;
    }
    std::string tag;
    // The object test has to come first, because JsonCpp does not allow member lookup on an array
    // or a plain value.
    if (params.isObject() && params.isMember(kTagKey)) {
        tag = memberText(params[kTagKey]);
    }
    std::string data;
    const Buffer* buffer = message.getData();
    if (buffer != nullptr) {
        // Copied by size, so zero bytes inside the data do not cut it short.
        data.assign(static_cast<const char*>(buffer->data()), buffer->size());
    }

    // These two types must be JSON objects because ids are written into them. Data of other types
    // goes into the block unchanged and unparsed.
    if (dataType == SYNC_SCHEMA || dataType == SYNC_USER_DATA) {
        Json::Value object;
        if (!JsonUtil::parse(data, object) || !object.isObject()) {
            notifySyncReturn(cmd, dataType, 10107, tag, "sync data error: invalid data json format.");
            return;
        }
        std::string appId;
        std::string uid;
        if (dataType == SYNC_SCHEMA) {
            // This is a reference into object, so what is set on param below ends up in the text
            // serialised from object. A missing or non-object member is replaced by an empty
            // object first.
            Json::Value& param = object[kParamKey];
            if (!param.isObject()) {
                param = Json::Value(Json::objectValue);
            }
            fillIdentity(param, object, appId, uid);
            if (param.isMember(keys::ID_NAME)) {
                const std::string idName = memberText(param[keys::ID_NAME]);
                // An absent value and an empty one count alike. If the id name is the app id key
                // and no value came with it, the app id in use is filled in; the user id works the
                // same way, and other names are left alone.
                const bool noValue = !param.isMember(keys::ID_VALUE) || memberText(param[keys::ID_VALUE]).empty();
                if (idName == keys::APPID && noValue) {
                    param[keys::ID_VALUE] = appId;
                } else if (idName == keys::UID && noValue) {
                    param[keys::ID_VALUE] = uid;
                }
            }
            data = JsonUtil::toString(object);
        } else {
            if (object.isMember(kIatUserData)) {
                // This part is not sent: it is stored among the audio parameters. If the message
                // holds no nlp part as well, the method ends below without a block.
                ParamsManager::putString(keys::SECTION_AUDIOPARAMS, keys::REC_USER_DATA,
                                         JsonUtil::toString(object[kIatUserData]));
            }
            if (!object.isMember(kNlpUserData)) {
                return;
            }
            Json::Value nlp = object[kNlpUserData];
            if (!nlp.isObject()) {
                nlp = Json::Value(Json::objectValue);
            }
            // Only the nlp part is sent, so it has to carry the csid itself; hence the same object
            // in both places.
            fillIdentity(nlp, nlp, appId, uid);
            data = JsonUtil::toString(nlp);
            Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "nlp_user_data: %s", data.c_str());
        }
    }
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "sync data=%s, length=%d, dataType=%d.", data.c_str(),
                     static_cast<int>(data.size() + 1), dataType);
    JsonParams blockParams;
    blockParams.putInt(keys::SYNC_DTYPE, dataType, true);
    blockParams.putString(kSyncData, data, true);
    // The caller's params go along as the original text, not as the parsed value.
    blockParams.putString(kSyncParams, paramsText, true);
    if (!tag.empty()) {
        blockParams.putString(kTagKey, tag, true);
    }
    // The content travels in the block's params, so the block has no buffer, and one block is both
    // the beginning and the end.
    android::StrongRef<DataBlock> block(new DataBlock(nullptr, blockParams, DataBlock::STATUS_BEGIN_END, 0, 0));
    block->dataType = DataBlock::TYPE_TEXT;
    const int32_t ret = sendSyncBlock(block);
    // Success posts nothing here. The command return for a finished sync is posted by
    // ResultScheduler::onSyncResult.
    if (ret != 0) {
        notifySyncReturn(cmd, dataType, ret, tag, "sync data error.");
    }
}

void SyncDataModule::querySyncStatus(const XELUMessage& message) {
    const int32_t cmd = message.getMsgType();
    const int32_t queryType = message.getArg1();
    android::StrongRef<DataBlock> block(new DataBlock());
    Json::Value params;
    if (!JsonUtil::parse(message.getParamsString(), params)) {
        notifySyncReturn(cmd, queryType, 10106, "", "query sync: params invalid json format.");
        return;
    }
    if (queryType == QUERY_SCHEMA) {
        if (!params.isObject() || !params.isMember(keys::SID)) {
            Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "schema query params does not have sid.");
            return;
        }
        // The sid given by the caller is matched against the csid that syncData generated. For sid
        // "abc" the query is the csid key followed by "=abc".
        block->params.putString(kQueryStr, keys::CSID + "=" + memberText(params[keys::SID]), true);
        block->params.putInt(kQueryType, QUERY_SCHEMA, true);
    }
    // The block's own type is 4 whatever is being queried; the subject goes in query_type.
    // onSyncResult treats 4 as the answer to a query rather than to a sync.
    block->params.putInt(keys::SYNC_DTYPE, SYNC_QUERY_STATUS, true);
    sendSyncBlock(block);
}

}  // namespace xelu
