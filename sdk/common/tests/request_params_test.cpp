/*
 * Checks the parameters that ParamsManager builds for audio, text, event and sync blocks, for the
 * requests made from them and for registration. Each test loads its configuration with setParams
 * before it fills a JsonParams block or builds a body, then compares members with expected values.
 * Configuration, stream numbers, system information and log levels are reached through static or
 * free functions, so they are shared state and not fixtures of one test. Members such as args,
 * attachparams and pers_param hold JSON as text and are parsed again before their content is
 * compared.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "digest.h"
#include "identifiers.h"
#include "json_util.h"
#include "parse_json.h"
#include "logger.h"
#include "network_info.h"
#include "params_manager.h"
#include "server_config.h"
#include "xelu_setting.h"

namespace {

using xelu::JsonParams;

std::string base64(const std::string& text) {
    return base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Without sample_rate the expectation equals that for 16000, and a missing encoding gives
// speex-wb;10. At 8000 with opus the block must come out with dte opus;16000, dtf
// audio/L16;rate=8000 and frame size 320.
TEST(RequestParamsTest, AudioEncodingsFormatsAndFrameSizes) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    struct Row {
        const char* rate;      // empty: not set
        const char* encoding;  // null: not set
        const char* dte;
        const char* dtf;
        const char* frameSize;
    };
    // A number after the semicolon is kept, as in speex-wb;7, while an encoding with nothing after
    // it, as in opus-wb;, is completed to opus-wb;24000. Raw stays without a suffix and has no
    // frame size.
    const std::vector<Row> rows = {
        {"16000", nullptr, "speex-wb;10", "audio/L16;rate=16000", "1280"},
        {"", nullptr, "speex-wb;10", "audio/L16;rate=16000", "1280"},
        {"8000", "opus", "opus;16000", "audio/L16;rate=8000", "320"},
        {"16000", "opus-wb;", "opus-wb;24000", "audio/L16;rate=16000", "640"},
        {"8000", "speex;", "speex;10", "audio/L16;rate=8000", "640"},
        {"16000", "speex-wb;7", "speex-wb;7", "audio/L16;rate=16000", "1280"},
        {"16000", "raw", "raw", "audio/L16;rate=16000", ""},
    };
    for (const Row& row : rows) {
        JsonParams block;
        if (*row.rate != '\0') {
            block.putString("sample_rate", row.rate, true);
        }
        if (row.encoding != nullptr) {
            block.putString("data_encoding", row.encoding, true);
        }
        ParamsManager::fillAudioParams(block);
        // All rows run through the same assertions, so the trace prints the filled block to show
        // which row failed.
        SCOPED_TRACE(JsonUtil::toString(block.getJson()));
        EXPECT_EQ(block.getString("dte", ""), row.dte);
        EXPECT_EQ(block.getString("dtf", ""), row.dtf);
        EXPECT_FALSE(block.hasKey("data_encoding"));
        EXPECT_EQ(block.getString("dtype", ""), "audio");
        EXPECT_EQ(block.getString("dsrc", ""), "user");
        EXPECT_EQ(block.getString("interact_mode", ""), "continuous");
        EXPECT_EQ(block.getString("appid", ""), "a1");
        EXPECT_EQ(block.getString("dev_lang", ""), "cpp");
        Json::Value args = parseJson(block.getString("args", ""));
        EXPECT_EQ(args["cnt_id"].asString(), "0");
        EXPECT_EQ(args["dte"].asString(), row.dte);
        EXPECT_EQ(args["dtf"].asString(), row.dtf);
        // A missing member reads as null, and asString turns null into an empty text, so the raw
        // row passes when frame_size is absent.
        EXPECT_EQ(args["frame_size"].asString(), row.frameSize);
    }
}

// The tmp_audioparams section is used up by the first block filled after the merge, while
// audioparams goes into both. With once=2 merged before two fills, the first block has it and the
// second does not.
TEST(RequestParamsTest, OneShotAudioParamsReachOneBlockOnly) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"},"audioparams":{"every":"1"}})"));
    ASSERT_TRUE(ParamsManager::mergeSection("tmp_audioparams", parseJson(R"({"once":"2"})")));
    JsonParams first;
    ParamsManager::fillAudioParams(first);
    JsonParams second;
    ParamsManager::fillAudioParams(second);
    EXPECT_EQ(first.getString("once", ""), "2");
    EXPECT_FALSE(second.hasKey("once"));
    EXPECT_EQ(first.getString("every", ""), "1");
    EXPECT_EQ(second.getString("every", ""), "1");
}

// The value 700 of cloud_vad_eos must arrive as eos inside iat_params, which is JSON text inside
// the JSON text of attachparams, hence the two parsing steps.
TEST(RequestParamsTest, CloudVadSettingsGoIntoTheAttachedDictationParams) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"vad":{"cloud_vad_eos":"700"}})"));
    JsonParams block;
    ParamsManager::fillAudioParams(block);
    Json::Value attach = parseJson(block.getString("attachparams", ""));
    EXPECT_EQ(JsonUtil::toString(parseJson(attach["iat_params"].asString())), R"({"eos":"700"})");

    // A block's own attach text is kept and completed.
    JsonParams own;
    own.putString("attachparams", R"({"iat_params":"{\"vgap\":\"1\"}","other":"x"})", true);
    ParamsManager::fillAudioParams(own);
    attach = parseJson(own.getString("attachparams", ""));
    EXPECT_EQ(attach["other"].asString(), "x");
    EXPECT_EQ(JsonUtil::toString(parseJson(attach["iat_params"].asString())), R"({"eos":"700","vgap":"1"})");

    // A dictation member that is not text is left alone and reported on the session log.
    CaptureSink sink;
    xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_INFO);
    Json::Value odd = parseJson(R"({"iat_params":{"eos":"1"}})");
    // Json::Value copies deeply, so this snapshot keeps the old content if the call changes odd in
    // place.
    Json::Value before = odd;
    ParamsManager::applyCloudVadParams(odd);
    EXPECT_EQ(odd, before);
    bool logged = false;
    for (const LoggedLine& line : sink.lines()) {
        logged = logged || (line.tag == "ParamsManager" && line.text == "iat_params need a string value.");
    }
    EXPECT_TRUE(logged);
}

// The userparams are added at one of two steps. A text block with the CORVANE.tts scene gets them
// only when the request is built, the other text block gets them at filling, and the three event
// requests carry none.
TEST(RequestParamsTest, TextAndEventBlocksGetUserParamsAsTheirKindSays) {
    ASSERT_TRUE(ParamsManager::setParams(
        R"({"login":{"appid":"a1"},"global":{"scene":"main"},"userparams":{"u":"1"},"speech":{"interact_mode":"oneshot"}})"));
    const std::string userParams = base64(R"({"u":"1"})");

    JsonParams tts;
    tts.putString("scene", "CORVANE.tts", true);
    ParamsManager::fillTextParams(tts);
    EXPECT_FALSE(tts.hasKey("userparams"));
    EXPECT_EQ(tts.getString("dtype", ""), "text");
    JsonParams ttsRequest;
    ParamsManager::buildRequestParams(tts, ttsRequest);
    EXPECT_EQ(ttsRequest.getString("userparams", ""), userParams);
    EXPECT_EQ(ttsRequest.getString("scene", ""), "CORVANE.tts");

    JsonParams text;
    ParamsManager::fillTextParams(text);
    EXPECT_EQ(text.getString("userparams", ""), userParams);
    EXPECT_EQ(text.getString("scene", ""), "main");

    struct Row {
        const char* event;
        bool interactMode;
    };
    // The configured interact_mode oneshot goes only with re_wakeup and wakeup; sleep is the
    // counterexample.
    for (const Row& row : std::vector<Row>{{"re_wakeup", true}, {"wakeup", true}, {"sleep", false}}) {
        JsonParams event;
        event.putString("event", row.event, true);
        event.putString("state", "working", true);
        event.putString("dtype", "null", true);
        JsonParams request;
        ParamsManager::buildRequestParams(event, request);
        const Json::Value& object = request.getJson()["params_json"];
        EXPECT_EQ(object.isMember("interact_mode"), row.interactMode) << row.event;
        if (row.interactMode) {
            EXPECT_EQ(object["interact_mode"].asString(), "oneshot");
        }
        // The flat event and state members turn into status.event.name and status.state.name, and
        // the flat event is removed.
        EXPECT_EQ(object["status"]["event"]["name"].asString(), row.event);
        EXPECT_EQ(object["status"]["state"]["name"].asString(), "working");
        EXPECT_FALSE(object.isMember("event"));
        EXPECT_FALSE(request.hasKey("userparams")) << row.event;
        // The params text is the written form of params_json, so the two have to describe the same
        // object.
        EXPECT_EQ(parseJson(request.getString("params", "")), object);
    }
}

// Identity members inside pers_param are refreshed from the login section only where they already
// exist. The first text has an old appid and gets a1 but no uid, though login has u1; the second
// has only a uid and gets u1 but no appid.
TEST(RequestParamsTest, RequestParamsArgsAndPersonalIdentity) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1","uid":"u1"}})"));
    JsonParams source(parseJson(R"({"dtype":"audio","stmid":"audio-1","dtf":"f","dte":"e","dsrc":"user","extra":"x",
        "pers_param":"{\"appid\":\"old\",\"k\":1}"})"));
    JsonParams request;
    ParamsManager::buildRequestParams(source, request);
    // Both dtf and dte are gathered with a cnt_id into args; dtf also stays a member of the
    // request but is kept out of params_json.
    EXPECT_EQ(parseJson(request.getString("args", "")), parseJson(R"({"cnt_id":"0","dtf":"f","dte":"e"})"));
    EXPECT_EQ(request.getString("dtf", ""), "f");
    EXPECT_EQ(request.getString("stmid", ""), "audio-1");
    const Json::Value& object = request.getJson()["params_json"];
    EXPECT_EQ(object["dsrc"].asString(), "user");
    EXPECT_EQ(object["extra"].asString(), "x");
    EXPECT_EQ(object["context"], parseJson(R"({"sdk_support":["tts","iat","nlp"]})"));
    EXPECT_FALSE(object.isMember("dtf"));
    EXPECT_EQ(parseJson(object["pers_param"].asString()), parseJson(R"({"appid":"a1","k":1})"));

    JsonParams withArgs(parseJson(R"({"args":"{\"own\":1}","pers_param":"{\"uid\":\"old\"}"})"));
    JsonParams request2;
    ParamsManager::buildRequestParams(withArgs, request2);
    // A block that brings its own args keeps that text, and nothing is gathered into it.
    EXPECT_EQ(request2.getString("args", ""), R"({"own":1})");
    EXPECT_EQ(parseJson(request2.getJson()["params_json"]["pers_param"].asString()), parseJson(R"({"uid":"u1"})"));
}

// Each fill takes the next stream number, and the first must be sync-1, so the counter has to be
// at its start when this test runs.
TEST(RequestParamsTest, SyncBlocksCountTheirStreams) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    JsonParams first;
    ParamsManager::fillSyncParams(first);
    JsonParams second;
    ParamsManager::fillSyncParams(second);
    EXPECT_EQ(first.getString("stmid", ""), "sync-1");
    EXPECT_EQ(second.getString("stmid", ""), "sync-2");
    EXPECT_EQ(parseJson(first.getString("params", "")),
              parseJson(R"({"stmid":"sync-1","dtype":"text","dts":"3","appid":"a1"})"));
    EXPECT_EQ(parseJson(first.getString("args", "")), parseJson(R"({"dtf":"text","dte":"utf-8"})"));
}

// An empty login key falls back to default_login_key from the configuration text, and a nonempty
// one wins, as own-key does at the end.
TEST(RegisterParamsTest, BodyCarriesIdentityLoginAndSystemInformation) {
    const std::string configuredKey = "00112233445566778899aabbccddeeff";
    ASSERT_TRUE(xelu::XELUSetting::setRztCfg(("[xelu]\ndefault_login_key=" + configuredKey + "\n").c_str()));
    ASSERT_TRUE(ParamsManager::setParams(
        R"({"login":{"appid":"a1","uid":"u1","encrypt_key":"secret-ek","key":"","pwd":"secret-pwd"}})"));
    putSystemInfo("heart_info", "beat");
    putSystemInfo("net.type", "wifi");
    putSystemInfo("os.imei", "imei-1");

    CaptureSink sink;
    xelu::Logger::setLogLevel(xelu::Logger::LEVEL_INFO);
    xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_INFO);
    Json::Value body = parseJson(ParamsManager::buildRegisterParams());
    EXPECT_TRUE(body["cmd"].isInt());
    EXPECT_EQ(body["cmd"].asInt(), 1);
    EXPECT_EQ(body["appid"].asString(), "a1");
    EXPECT_EQ(body["uid"].asString(), "u1");
    EXPECT_EQ(body["encrypt_key"].asString(), "secret-ek");
    const Json::Value& lgi = body["lgi_params"];
    EXPECT_EQ(lgi["cver"].asString(), "5.5.1059.0000");
    EXPECT_EQ(lgi["key"].asString(), configuredKey);
    EXPECT_EQ(lgi["pwd"].asString(), "secret-pwd");
    EXPECT_EQ(lgi["mac"].asString(), getMacAddress());
    EXPECT_EQ(lgi["unique_id"].asString(), getGlobalUniqueId());
    EXPECT_EQ(lgi["imei"].asString(), "imei-1");
    EXPECT_EQ(lgi["os_sys"].asString(), "Linux");
    EXPECT_EQ(lgi["dev_lang"].asString(), "cpp");
    EXPECT_EQ(lgi["prot_type"].asString(), "pb");
    EXPECT_EQ(lgi["ver_type"].asString(), "desktop_pc");
    EXPECT_EQ(lgi["net.type"].asString(), "wifi");
    EXPECT_FALSE(lgi.isMember("sdk_ver"));
    EXPECT_FALSE(lgi.isMember("heart_info"));
    for (const LoggedLine& line : sink.lines()) {
        // The literals are wrapped so that the list has one element type; otherwise the loop could
        // not deduce it.
        for (const std::string& secret : {configuredKey, std::string("secret-ek"), std::string("secret-pwd")}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }

    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"key":"own-key"}})"));
    EXPECT_EQ(parseJson(ParamsManager::buildRegisterParams())["lgi_params"]["key"].asString(), "own-key");
}

// The expected key is read from ServerConfig when the test runs, so no literal here has to follow
// a change of the default.
TEST(RegisterParamsTest, WithoutAConfiguredKeyTheBuiltInDefaultIsSent) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    EXPECT_EQ(parseJson(ParamsManager::buildRegisterParams())["lgi_params"]["key"].asString(),
              ServerConfig::getInstance().getDefaultLoginKey());
}

}  // namespace
