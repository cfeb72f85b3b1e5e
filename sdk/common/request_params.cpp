// The ParamsManager builders that complete the parameters of data blocks from the configuration
// store, and the registration request body.
#include "params_manager.h"

#include "digest.h"
#include "identifiers.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "server_config.h"
#include "xelu_setting.h"

using xelu::JsonParams;
namespace keys = xelu::keys;

namespace {

constexpr const char* kTag = "ParamsManager";
constexpr int kWideBandRate = 16000;

// The block's scene, or the configured one when the block has none; written back into the block.
std::string fillScene(JsonParams& params) {
    std::string scene = params.getString(keys::SCENE, "");
    // The put overwrites because the block may hold an empty scene, which a put without overwrite
    // would leave in place.
    if (scene.empty()) {
        scene = ParamsManager::getString(keys::SECTION_GLOBAL, keys::SCENE, "");
        params.putString(keys::SCENE, scene, true);
    }
    return scene;
}

// Completes an encoding name with its default parameter and gives the bytes per encoded frame.
void completeEncoding(std::string& encoding, int rate, std::string& frameSize) {
    // Matching is by prefix, so longer names with the same start count too. If "name" stands for
    // an Opus name at rate 16000, the frame size is 640 and both "name" and "name;" become
    // "name;24000", while "name;16000" keeps its own parameter. Any rate other than 16000 takes
    // the second of each pair of values.
    std::string suffix;
    if (encoding.compare(0, keys::ENC_SPEEX.size(), keys::ENC_SPEEX) == 0) {
        frameSize = rate == kWideBandRate ? "1280" : "640";
        suffix = "10";
    } else if (encoding.compare(0, keys::ENC_OPUS.size(), keys::ENC_OPUS) == 0) {
        frameSize = rate == kWideBandRate ? "640" : "320";
        suffix = rate == kWideBandRate ? "24000" : "16000";
    } else {
        // Other encodings keep their name as it is, and the frame size is empty.
        frameSize.clear();
        return;
    }
    size_t semicolon = encoding.find(';');
    if (semicolon == std::string::npos) {
        encoding += ";" + suffix;
    } else if (semicolon + 1 == encoding.size()) {
        encoding += suffix;
    }
}

}  // namespace

namespace ParamsManager {

std::string getUserParamsBase64() {
    Json::Value section = getSection(keys::SECTION_USERPARAMS);
    // Only an absent or null section gives the empty string; one emptied with {} is still encoded.
    if (section.isNull()) {
        return "";
    }
    std::string text = JsonUtil::toString(section);
    return base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

Json::Value buildSdkSupport() {
    Json::Value support(Json::arrayValue);
    support.append(keys::SUB_TTS);
    support.append(keys::SUB_IAT);
    support.append(keys::SUB_NLP);
    Json::Value context(Json::objectValue);
    context[keys::SDK_SUPPORT] = support;
    return context;
}

// Members the block already has win, apart from an empty scene, since the other puts do not
// overwrite. The scene is completed before it is tested below, so a configured scene decides about
// the user parameters as well.
void fillTextParams(JsonParams& params) {
    params.putString(keys::APPID, getAppId(), false);
    std::string scene = fillScene(params);
    Json::Value attach = getSection(keys::SECTION_ATTACHPARAMS);
    if (!xelu::isEmptyJson(attach)) {
        params.putString(keys::ATTACHPARAMS, JsonUtil::toStringFlattened(attach, 1), false);
    }
    // Synthesis requests carry no user parameters.
    if (scene != keys::SCENE_TTS) {
        params.putString(keys::USERPARAMS, getUserParamsBase64(), false);
    }
    params.putString(keys::DATA_TYPE, keys::TYPE_TEXT, false);
    // Renaming comes last because the puts above look for the long names; a value put under a long
    // name afterwards would keep that name.
    params.renameToShortKeys();
}

void fillSyncParams(JsonParams& params) {
    std::string streamId = newStreamId(keys::TYPE_SYNC);
    params.putString(keys::STMID, streamId, false);
    fillScene(params);
    params.putString(keys::DTF, keys::TYPE_TEXT, false);
    params.putString(keys::DTE, keys::ENCODING_UTF8, false);
    // The nested parameters and arguments are stored as JSON text, not as objects, so each is
    // built whole and then serialised.
    Json::Value inner(Json::objectValue);
    inner[keys::STMID] = streamId;
    inner[keys::DTYPE] = keys::TYPE_TEXT;
    inner[keys::DTS] = "3";
    inner[keys::APPID] = getAppId();
    params.putString(keys::PARAMS, JsonUtil::toString(inner), false);
    Json::Value args(Json::objectValue);
    args[keys::DTF] = keys::TYPE_TEXT;
    args[keys::DTE] = keys::ENCODING_UTF8;
    params.putString(keys::ARGS, JsonUtil::toString(args), false);
    params.renameToShortKeys();
}

// Later sources win in the merges: the temporary audio parameters replace the block's members, the
// configured ones replace both, and the SDK information replaces all of them. With a sample rate
// of 8000 in the temporary section and 16000 in the configured one, the block gets 16000. The
// attach parameters, rate and encoding are read after these merges so that they see the result.
void fillAudioParams(JsonParams& params) {
    params.putString(keys::APPID, getAppId(), false);
    // Merging the null that stands for an absent section changes nothing.
    mergeInto(takeSection(keys::SECTION_TMP_AUDIOPARAMS), params.getJson());
    mergeInto(getSection(keys::SECTION_AUDIOPARAMS), params.getJson());
    fillSdkInfo(params);

    Json::Value attach;
    // Attach parameters in the block, which may have come from the merges above, are used instead
    // of the configured section, not combined with it.
    if (params.hasKey(keys::ATTACHPARAMS)) {
        JsonUtil::parse(params.getString(keys::ATTACHPARAMS, ""), attach);
    } else {
        attach = getSection(keys::SECTION_ATTACHPARAMS);
    }
    applyCloudVadParams(attach);
    if (!xelu::isEmptyJson(attach)) {
        // Overwrites, so that cloud settings added to the block's own attach parameters reach the
        // block.
        params.putString(keys::ATTACHPARAMS, JsonUtil::toStringFlattened(attach, 1), true);
    }

    int rate = params.getInt(keys::SAMPLE_RATE, kWideBandRate);
    std::string source = getString(keys::SECTION_SPEECH, keys::DATA_SOURCE, keys::SOURCE_USER);
    std::string mode = getString(keys::SECTION_SPEECH, keys::INTERACT_MODE, keys::INTERACT_CONTINUOUS);
    std::string format = keys::AUDIO_FORMAT_PREFIX + std::to_string(rate);
    params.putString(keys::DATA_TYPE, keys::TYPE_AUDIO, false);
    params.putString(keys::DATA_SOURCE, source, false);
    params.putString(keys::DATA_FORMAT, format, false);
    params.putString(keys::INTERACT_MODE, mode, false);

    // Taken out so that the completed name can go back in: the put below does not overwrite and
    // would otherwise keep the incomplete one.
    std::string encoding = params.takeString(keys::DATA_ENCODING, keys::ENC_SPEEX_WB);
    std::string frameSize;
    completeEncoding(encoding, rate, frameSize);
    params.putString(keys::DATA_ENCODING, encoding, false);
    params.renameToShortKeys();

    // Built from the local values, because the block's members may have been renamed above.
    Json::Value args(Json::objectValue);
    args[keys::CNT_ID] = "0";
    args[keys::DTF] = format;
    args[keys::DTE] = encoding;
    args[keys::FRAME_SIZE] = frameSize;
    params.putString(keys::ARGS, JsonUtil::toString(args), false);
}

// The iat_params member is JSON text inside attach, so it is parsed, changed and serialised again.
// attach is written only by the last statement, so an early return leaves it as it was, and a null
// attach becomes an object there. A configured eos of "800" replaces an eos already in the text,
// while unrelated members stay.
void applyCloudVadParams(Json::Value& attach) {
    std::string eos = getString(keys::SECTION_VAD, keys::CLOUD_VAD_EOS, "");
    std::string gap = getString(keys::SECTION_VAD, keys::CLOUD_VAD_GAP, "");
    if (eos.empty() && gap.empty()) {
        return;
    }
    // Attach text that is not an object has no member to set.
    if (!attach.isNull() && !attach.isObject()) {
        return;
    }
    Json::Value iat(Json::objectValue);
    const Json::Value* present =
        attach.isObject() ? attach.find(keys::IAT_PARAMS.data(), keys::IAT_PARAMS.data() + keys::IAT_PARAMS.size())
                          : nullptr;
    if (present != nullptr) {
        if (!present->isString()) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, kTag, __LINE__, "iat_params need a string value.");
            return;
        }
        // Text holding null is accepted, since setting a member turns null into an object.
        if (!JsonUtil::parse(present->asString(), iat) || !(iat.isObject() || iat.isNull())) {
            return;
        }
    }
    if (!eos.empty()) {
        iat[keys::EOS] = eos;
    }
    if (!gap.empty()) {
        iat[keys::VGAP] = gap;
    }
    attach[keys::IAT_PARAMS] = JsonUtil::toString(iat);
}

// The application and user ids are replaced only where the value already names them; one without
// them does not gain them. The result is stored as text even if the member was an object.
void fillPersParams(JsonParams& params) {
    std::string text = params.getString(keys::PERS_PARAM, "");
    if (text.empty()) {
        return;
    }
    Json::Value pers;
    JsonUtil::parse(text, pers);
    if (JsonUtil::hasMember(pers, keys::APPID)) {
        pers[keys::APPID] = getAppId();
    }
    if (JsonUtil::hasMember(pers, keys::UID)) {
        pers[keys::UID] = getUid();
    }
    params.putString(keys::PERS_PARAM, JsonUtil::toString(pers), true);
}

// Moves known members out of source into destination or object, then merges what is left of source
// into object. Taking a member out is what keeps that merge from copying it again. Since the puts
// into destination do not overwrite, values the caller placed there beforehand stay.
void buildRequestParams(JsonParams& source, JsonParams& destination) {
    Json::Value object(Json::objectValue);
    std::string dtype = source.takeString(keys::DTYPE, "");
    std::string stmid = source.takeString(keys::STMID, "");
    destination.putString(keys::DTYPE, dtype, false);
    destination.putString(keys::STMID, stmid, false);
    object[keys::DTYPE] = dtype;
    object[keys::STMID] = stmid;
    object[keys::CONTEXT] = buildSdkSupport();

    std::string scene = source.getString(keys::SCENE, "");
    if (scene.empty()) {
        scene = getString(keys::SECTION_GLOBAL, keys::SCENE, "");
    }
    object[keys::SCENE] = scene;
    destination.putString(keys::SCENE, scene, false);

    // takeObject wraps any member, so the value keeps its JSON type.
    for (const std::string& key : {keys::DSRC, keys::WAKE_ID}) {
        if (source.hasKey(key)) {
            object[key] = source.takeObject(key, JsonParams()).getJson();
        }
    }
    // The longitude decides for both. With it, a missing latitude becomes an empty text; without
    // it, a lone latitude stays in source and passes through the final merge unchanged. Numbers
    // become text here.
    if (source.hasKey(keys::LOCATION_LNG)) {
        object[keys::LOCATION_LNG] = source.takeString(keys::LOCATION_LNG, "");
        object[keys::LOCATION_LAT] = source.takeString(keys::LOCATION_LAT, "");
    }

    // The flat event members are regrouped under status, split between the event and the state.
    // Missing texts become empty and a missing operation becomes null.
    if (source.hasKey(keys::EVENT)) {
        std::string event = source.takeString(keys::EVENT, "");
        std::string state = source.takeString(keys::STATE, "");
        std::string lastState = source.takeString(keys::LAST_STATE, "");
        std::string eventOnly = source.takeString(keys::EVENT_ONLY, "");
        std::string eventSource = source.takeString(keys::SOURCE, "");
        Json::Value operation = source.takeObject(keys::OPERATION, JsonParams()).getJson();
        Json::Value status(Json::objectValue);
        status[keys::EVENT][keys::NAME] = event;
        status[keys::EVENT][keys::OPERATION] = operation;
        status[keys::EVENT][keys::SOURCE] = eventSource;
        status[keys::STATE][keys::NAME] = state;
        status[keys::STATE][keys::LAST_STATE] = lastState;
        object[keys::STATUS] = status;
        object[keys::EVENT_ONLY] = eventOnly;
        // Just these two events get the configured interaction mode.
        if (event == keys::EVENT_WAKEUP || event == keys::EVENT_REWAKEUP) {
            object[keys::INTERACT_MODE] =
                getString(keys::SECTION_SPEECH, keys::INTERACT_MODE, keys::INTERACT_CONTINUOUS);
        }
    } else {
        // The configured user parameters are looked up only for requests without an event, and
        // only when the block brings none of its own.
        std::string userParams = source.takeString(keys::USERPARAMS, "");
        if (userParams.empty()) {
            userParams = getUserParamsBase64();
        }
        destination.putString(keys::USERPARAMS, userParams, false);
    }

    std::string dtf = source.takeString(keys::DTF, "");
    std::string dte = source.takeString(keys::DTE, "");
    destination.putString(keys::DTF, dtf, false);
    destination.putString(keys::DTE, dte, false);
    // Has to come before the merge, which copies the completed member from source into object.
    fillPersParams(source);

    if (source.hasKey(keys::ARGS)) {
        destination.putString(keys::ARGS, source.getString(keys::ARGS, ""), false);
        // Removed so that the merge does not put the arguments into object as well.
        source.remove(keys::ARGS);
    } else {
        Json::Value args(Json::objectValue);
        args[keys::CNT_ID] = "0";
        args[keys::DTF] = dtf;
        args[keys::DTE] = dte;
        destination.putString(keys::ARGS, JsonUtil::toString(args), false);
    }

    // The remaining members replace those set above, so a block with its own context overrides the
    // one built here. They are copied, so source still holds them afterwards.
    mergeInto(source.getJson(), object);
    // The text is serialised now, so a later change to the JSON value does not reach it.
    destination.putValue(keys::PARAMS_JSON, object, false);
    destination.putString(keys::PARAMS, JsonUtil::toString(object), false);
}

std::string buildRegisterParams() {
    Json::Value body(Json::objectValue);
    body[keys::CMD] = 1;
    body[keys::APPID] = getAppId();
    body[keys::UID] = getUid();
    body[keys::ENCRYPT_KEY] = getEncryptKey();

    // One copy of the section serves the key and the account fields below, so they belong together
    // even if another thread changes the store meanwhile. The ids above are read separately, each
    // under its own lock.
    JsonParams login(getSection(keys::SECTION_LOGIN));
    std::string key = login.getString(keys::KEY, "");
    if (key.empty()) {
        key = ServerConfig::getInstance().getDefaultLoginKey();
    }
    Json::Value lgi(Json::objectValue);
    lgi[keys::CVER] = xelu::getVersion();
    lgi[keys::KEY] = key;
    lgi[keys::USR] = login.getString(keys::USR, "");
    lgi[keys::PWD] = login.getString(keys::PWD, "");
    lgi[keys::AUTH_ID] = login.getString(keys::AUTH_ID, "");
    lgi[keys::MAC] = getMacAddress();
    lgi[keys::APP_NAME] = getProcessName();
    lgi[keys::APP_PATH] = getCurrentDir();
    lgi[keys::UNIQUE_ID] = getGlobalUniqueId();
    lgi[keys::OPENUDID] = "";
    lgi[keys::IMEI] = getSystemInfo(keys::OS_IMEI);
    fillSdkInfo(lgi);
    // fillSdkInfo sets the version again, but the login parameters already carry it under their
    // own key.
    lgi.removeMember(keys::SDK_VER);
    // The heartbeat information goes to the session log, not to the login.
    for (const auto& entry : getAllSystemInfo()) {
        if (entry.first != keys::HEART_INFO) {
            // This loop runs last, so system information replaces a member of the same name set
            // above.
            lgi[entry.first] = entry.second;
        }
    }
    // Nested as a JSON object, whereas the data blocks carry their parameters as text.
    body[keys::LGI_PARAMS] = lgi;
    return JsonUtil::toString(body);
}

}  // namespace ParamsManager
