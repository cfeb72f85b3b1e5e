// Session-information and event records built from streams made by the test.
#include <gtest/gtest.h>

#include "xelu_buffer.h"
#include "data_block.h"
#include "data_stream.h"
#include "identifiers.h"
#include "json_util.h"
#include "network_info.h"
#include "params_manager.h"
#include "send_packet.h"
#include "sess_info_logger.h"

using android::StrongRef;

namespace {

// Checks the JSON records SessInfoLogger builds for a stream, and when it agrees to hand one over.
// The helpers make packets whose JSON parameters carry stream id and detect time, and join them
// into an ended stream that buildSessInfoRecord turns into a record to be read field by field.
// ParamsManager settings and putSystemInfo values are shared by the whole process, so each test
// that builds a record sets the login appid first. A generated sid contains the time, so the tests
// bracket it between two ids made around the call instead of comparing it with a constant.
StrongRef<SendPacket> audioPacket(const std::string& streamId, int32_t status, int64_t detectTime,
                                  const Json::Value& extra = Json::Value(Json::objectValue)) {
    // Copied first and then overwritten, so extra can add keys but cannot replace the fixed ones
    // below.
    Json::Value params = extra;
    params["stmid"] = streamId;
    params["vcmsg_type"] = 3;
    params["uncompress_block_len"] = 1280;
    params["block_detect_time"] = static_cast<Json::Int64>(detectTime);
    // The buffer is as long as uncompress_block_len says. Keep both at 1280, since the tests count
    // on it: 25 packets make 32000 bytes.
    StrongRef<DataBlock> block(new DataBlock(xelu::Buffer::alloc(1280), xelu::JsonParams(params), status, 0, 0));
    block->dataType = DataBlock::TYPE_AUDIO;
    return StrongRef<SendPacket>(new SendPacket(block));
}

// An ended audio stream of count packets; frame f carries block_detect_time 1000 + f.
StrongRef<DataStream> audioStream(const std::string& streamId, int count, int outVadEos) {
    StrongRef<DataStream> stream(new DataStream(streamId));
    for (int f = 1; f <= count; ++f) {
        Json::Value extra(Json::objectValue);
        int32_t status = DataBlock::STATUS_CONTINUE;
        // With a count of 1 this branch wins and the stream gets no end packet, so callers need a
        // count of at least 2.
        if (f == 1) {
            status = DataBlock::STATUS_BEGIN;
            extra["vad_eos"] = "1000";
            extra["params"] = R"({"scene":"main","interact_mode":"oneshot"})";
        } else if (f == count) {
            status = DataBlock::STATUS_END;
            extra["out_vad_eos"] = outVadEos;
        }
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a stream.
        EXPECT_TRUE(stream->addPacket(audioPacket(streamId, status, 1000 + f, extra)));
    }
    return stream;
}

// A sid made while the record was built: makeUidSid's made just before and just after differ from it at
// most in their time field (whole seconds, fixed-width hex), so it lies between them; a second may turn
// between the calls on a loaded machine.
void expectSidMadeBetween(const std::string& before, const std::string& sid, const std::string& after) {
    // Text order matches time order only while both ids have the same length, so the size is
    // compared too.
    EXPECT_EQ(before.size(), sid.size()) << sid;
    EXPECT_LE(before, sid);
    EXPECT_GE(after, sid);
}

}  // namespace

TEST(SessInfoRecord, AudioStreamRecord) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"app1"}})"));
    putSystemInfo("net.mac", "rzt_mac:aa-bb");
    putSystemInfo("uid", "u1");
    // The walk back from frame 30 reaches 1000 ms (32000 bytes) at frame 6, 25 packets; the record then takes
    // the detect time of frame 5.
    struct Case {
        int outVadEos;
        int64_t lastVoice;
    };
    // The same 30 packets give 1005 (1000 + frame 5) while out_vad_eos is 0, and -1 once it is 1.
    for (const Case c : {Case{0, 1005}, Case{1, -1}}) {
        StrongRef<DataStream> stream = audioStream("stm-a", 30, c.outVadEos);
        ASSERT_TRUE(stream->isEnded());
        const std::string before = makeUidSid("app1", "scs", "stm-a");
        const Json::Value record = SessInfoLogger::buildSessInfoRecord(stream);
        const std::string after = makeUidSid("app1", "scs", "stm-a");
        Json::Value parsed;
        // Going through text and back checks what a reader of the serialised record gets, not just
        // the value in memory.
        ASSERT_TRUE(JsonUtil::parse(JsonUtil::toString(record), parsed));
        EXPECT_EQ("3.0", parsed["log_ver"].asString());
        expectSidMadeBetween(before, parsed["sid"].asString(), after);
        const Json::Value& up = parsed["up_info"];
        EXPECT_EQ(c.lastVoice, up["u_lvdt"].asInt64()) << c.outVadEos;
        EXPECT_EQ(1000, up["vad_eos"].asInt());
        EXPECT_EQ(c.outVadEos, up["out_vad_eos"].asInt());
        EXPECT_EQ(30u, up["n_dls"].size());
        EXPECT_EQ(1280u, up["n_dls"][0].asUInt());
        EXPECT_EQ(-1, up["n_up_t"][0].asInt64());
        EXPECT_EQ("audio", up["dtype"].asString());
        // A stream without errors is recorded as an array holding one null, not as an empty array.
        ASSERT_EQ(1u, up["net_errors"].size());
        EXPECT_TRUE(up["net_errors"][0].isNull());
        ASSERT_EQ(1u, up["cloud_errors"].size());
        EXPECT_TRUE(up["cloud_errors"][0].isNull());
        const Json::Value& sess = parsed["sess_info"];
        EXPECT_EQ("app1", sess["appid"].asString());
        EXPECT_EQ("u1", sess["uid"].asString());
        EXPECT_EQ("aa-bb", sess["mac"].asString());
        EXPECT_EQ("main", sess["scene"].asString());
        EXPECT_EQ("oneshot", sess["interact_mode"].asString());
        EXPECT_EQ("-1", sess["wpgs"].asString());
        EXPECT_EQ("", sess["cmd"].asString());
        EXPECT_EQ(-1, sess["mic_type"].asInt());
        EXPECT_EQ("up", sess["rslt_src"].asString());
        EXPECT_FALSE(parsed.isMember("iat"));
    }
}

TEST(SessInfoRecord, ShortAndTextStreamsHaveNoLastVoiceTime) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"app1"}})"));
    // 20 packets hold only 25600 bytes: the walk passes frame 1.
    StrongRef<DataStream> shortStream = audioStream("stm-b", 20, 0);
    EXPECT_EQ(-1, SessInfoLogger::buildSessInfoRecord(shortStream)["up_info"]["u_lvdt"].asInt64());

    StrongRef<DataStream> text(new DataStream("stm-t"));
    Json::Value params(Json::objectValue);
    params["stmid"] = "stm-t";
    params["vcmsg_type"] = 3;
    // One packet with status 3 is the whole stream here, and the record still finds its data type.
    StrongRef<DataBlock> block(new DataBlock(xelu::Buffer::alloc(4), xelu::JsonParams(params), 3, 0, 0));
    block->dataType = DataBlock::TYPE_TEXT;
    ASSERT_TRUE(text->addPacket(StrongRef<SendPacket>(new SendPacket(block))));
    // A sid set on the stream goes into the record unchanged; without one, as in the audio test,
    // the record gets a newly made sid.
    text->setSid("sid-given");
    const Json::Value record = SessInfoLogger::buildSessInfoRecord(text);
    EXPECT_EQ("sid-given", record["sid"].asString());
    EXPECT_FALSE(record["up_info"].isMember("vad_eos"));
    EXPECT_FALSE(record["up_info"].isMember("out_vad_eos"));
    EXPECT_EQ(-1, record["up_info"]["u_lvdt"].asInt64());
    EXPECT_EQ("text", record["up_info"]["dtype"].asString());
}

TEST(SessInfoRecord, EventRecordAndMacText) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"app2"}})"));
    StrongRef<DataStream> stream(new DataStream("stm-e"));
    const std::string before = makeUidSid("app2", "scs", "stm-e");
    // The stream has no packets, which an event record does not need.
    const Json::Value record = SessInfoLogger::buildEventRecord(stream);
    const std::string after = makeUidSid("app2", "scs", "stm-e");
    EXPECT_EQ("event", record["tran"].asString());
    EXPECT_EQ("3.0", record["log_ver"].asString());
    expectSidMadeBetween(before, record["sid"].asString(), after);
    EXPECT_TRUE(record["net_errors"][0].isNull());
    EXPECT_TRUE(SessInfoLogger::buildEventRecord(StrongRef<DataStream>()).isNull());

    struct Case {
        const char* mac;
        const char* text;
    };
    // Text is cut only when it holds both rzt_mac and a colon, and then after the first colon:
    // x:rzt_mac:yy gives rzt_mac:yy, not yy. With only one of the two, as in rzt_mac or aa:bb, it
    // stays whole.
    for (const Case c : {Case{"rzt_mac:xx", "xx"}, Case{"rzt_mac", "rzt_mac"}, Case{"aa:bb", "aa:bb"}, Case{"", ""},
                         Case{"x:rzt_mac:yy", "rzt_mac:yy"}}) {
        EXPECT_EQ(c.text, SessInfoLogger::macText(c.mac)) << c.mac;
    }
}

TEST(SessInfoRecord, NothingIsHandedOverBeforeStart) {
    SessInfoLogger& logger = SessInfoLogger::getInstance();
    // The logger is one instance for the process, so this test holds only while no earlier test in
    // the same run has started it.
    ASSERT_FALSE(logger.isStarted());
    StrongRef<DataStream> stream(new DataStream("stm-x"));
    EXPECT_FALSE(logger.sendSessInfoLog(stream));
    EXPECT_FALSE(logger.sendEventLog(stream));
    // Empty and unparsable heart_info are refused because of their content. Valid JSON is accepted
    // below although the logger is still not started, unlike the two stream logs above.
    putSystemInfo("heart_info", "");
    EXPECT_FALSE(logger.sendHeartInfoLog());
    putSystemInfo("heart_info", "{not json");
    EXPECT_FALSE(logger.sendHeartInfoLog());
    putSystemInfo("heart_info", R"({"hb":1})");
    // Handed to a manager that does not exist: dropped, but handed over.
    EXPECT_TRUE(logger.sendHeartInfoLog());
}
