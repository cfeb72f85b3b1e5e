// Send and received packets against the tests' own codec (wire_codec.h): what a packet packs opens to
// the fields it was given, what the service sends parses to the packet's fields, and every broken
// frame is refused with its one error line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_sink.h"
#include "data_block.h"
#include "json_util.h"
#include "logger.h"
#include "recv_packet.h"
#include "send_packet.h"
#include "wire_codec.h"

using android::StrongRef;

namespace {

// Fills the buffer with a fixed byte pattern so that a payload which comes back shifted, cut or
// reordered differs from what went in. With withBuffer false the block gets a null buffer and
// bytes is ignored, which stands for a message that carries parameters only. The helper frees
// nothing: the buffer is handed to the block.
StrongRef<DataBlock> makeBlock(const Json::Value& params, int32_t status, int32_t type, size_t bytes,
                               bool withBuffer = true) {
    xelu::Buffer* buffer = nullptr;
    if (withBuffer) {
        buffer = xelu::Buffer::alloc(bytes);
        for (size_t i = 0; i < bytes; ++i) {
            // The cast keeps the low eight bits: index 0 gives 3, index 1 gives 10, and index 37
            // gives 262, stored as 6. The pattern repeats after 256 bytes.
            static_cast<uint8_t*>(buffer->data())[i] = static_cast<uint8_t>(i * 7 + 3);
        }
    }
    StrongRef<DataBlock> block(new DataBlock(buffer, xelu::JsonParams(params), status, 0, 0));
    block->dataType = type;
    return block;
}

Json::Value object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    // Starts as an object and not as null, so object({}) is an empty object. The comparison with a
    // block's leftover params depends on this, because jsoncpp treats null and {} as different
    // values.
    Json::Value v(Json::objectValue);
    for (const auto& m : members) {
        v[m.first] = m.second;
    }
    return v;
}

// Sets every identity and number the field checks look for: the flag returns as mmsgflags, frame
// id 4 appears in both the request and the stream info, and keyIndex, set as the stream number,
// returns as mkeyindex. The tests' codec needs that index to pick the key, so a packet and its
// frame have to agree on it.
StrongRef<SendPacket> makePacket(const StrongRef<DataBlock>& block, int32_t keyIndex = 7) {
    StrongRef<SendPacket> packet(new SendPacket(block));
    packet->setSid("sid1");
    packet->setAppId("app1");
    packet->setUid("uid1");
    packet->setChid("chid1");
    packet->setMsgFlags(DataPacket::FLAG_STREAM);
    packet->setStreamNum(keyIndex);
    packet->setFrameId(4);
    return packet;
}

// Packs, serializes and opens a frame with the tests' codec, and checks on the way that the
// packet's own size equals the serialized length. It uses EXPECT because gtest's ASSERT macros
// need a function that returns void; after a failure the caller still gets a result, and its field
// checks then fail as well.
wire::Opened packAndOpen(SendPacket& packet, bool withContext) {
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    EXPECT_TRUE(packet.pack(msg, withContext));
    const std::string frame = msg.SerializeAsString();
    EXPECT_EQ(packet.getPackedSize(), static_cast<int64_t>(frame.size()));
    wire::Opened opened = wire::open(frame);
    EXPECT_TRUE(opened.ok);
    return opened;
}

// Gives a null reference when the frame is refused, so callers assert on the result before they
// use it. The content argument is an output that only some messages fill: an acknowledgement
// leaves it as it was.
StrongRef<RecvPacket> parseFrame(const std::string& frame, std::string& content) {
    return RecvPacket::parse(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), content);
}

// The error lines of the packets (the ciphers below them log their own).
std::vector<std::string> errorLines(CaptureSink& sink) {
    std::vector<std::string> out;
    for (const LoggedLine& line : sink.lines()) {
        // Cipher lines are dropped so that a failed decryption still counts as one line, the
        // packet's own. Tests can then compare the whole list with a single expected entry.
        if (line.level == "E" && line.tag != "AesCipher") {
            out.push_back(line.tag + ": " + line.text);
        }
    }
    return out;
}

// The log level is shared by the whole process, so each test saves it, works at LEVEL_INFO and
// puts the old level back in TearDown. A test that left its own level behind would change what
// later tests in the same binary capture.
class PacketTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel = xelu::Logger::getNetLogLevel();
        xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_INFO);
    }
    void TearDown() override { xelu::Logger::setNetLogLevel(savedLevel); }
    int savedLevel = 0;
};

// The constructor moves stmid, dtf, dte and prep_time out of the block's params into the packet.
// It reads vcmsg_type too but leaves it in place, so that is the one member still in the block at
// the end.
TEST_F(PacketTest, ConstructionTakesTheStreamMembersOutOfTheBlock) {
    StrongRef<DataBlock> block = makeBlock(object({{"stmid", "s1"},
                                                   {"dtf", "audio/L16;rate=16000"},
                                                   {"prep_time", Json::Int64(100)},
                                                   {"vcmsg_type", 4},
                                                   {"dte", "raw"}}),
                                           DataBlock::STATUS_CONTINUE, DataBlock::TYPE_AUDIO, 8);
    SendPacket packet(block);
    EXPECT_EQ(packet.getStreamId(), "s1");
    EXPECT_EQ(packet.getDataFormat(), "audio/L16;rate=16000");
    EXPECT_EQ(packet.getDataEncode(), "raw");
    EXPECT_EQ(packet.getPrepTime(), 100);
    EXPECT_EQ(packet.getMsgType(), 4);
    EXPECT_EQ(packet.getDataType(), DataBlock::TYPE_AUDIO);
    EXPECT_EQ(packet.getDataStatus(), DataBlock::STATUS_CONTINUE);
    EXPECT_EQ(block->params.getJson(), object({{"vcmsg_type", 4}}));

    // The inner parentheses matter: without them C++ would read this line as the declaration of a
    // function named none. A packet without a block can be built and queried; it reports message
    // type 0 and NO_TYPE as data type, and only pack refuses it, with one error line.
    SendPacket none((StrongRef<DataBlock>()));
    EXPECT_EQ(none.getMsgType(), 0);
    EXPECT_EQ(none.getDataType(), DataPacket::NO_TYPE);
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    CaptureSink sink;
    EXPECT_FALSE(none.pack(msg, true));
    EXPECT_EQ(errorLines(sink), std::vector<std::string>{"SendPacket: pack CsMsg failed, send data is null."});
}

// Identities mean the metadata of the inner message and the context of the stream. They are
// expected when a stream begins, when a packet was sent before, or when the caller asks for them;
// a first send of a continue or end block goes without. Each case packs the same parameters, so
// only status, type, buffer and send count decide the outcome.
TEST_F(PacketTest, PackedFramesOpenToTheirFieldsWithIdentitiesOnlyWhereAsked) {
    struct Case {
        const char* name;
        int32_t status;
        int32_t type;
        bool withBuffer;
        // Number of incSendCount calls made before packing. A count of 1 makes the pack a resend,
        // which brings the identities back even for a continue block.
        int sendsBefore;
        bool withContext;
        bool identities;
    };
    const Case cases[] = {
        {"begin", DataBlock::STATUS_BEGIN, DataBlock::TYPE_AUDIO, true, 0, false, true},
        {"continue, first send", DataBlock::STATUS_CONTINUE, DataBlock::TYPE_AUDIO, true, 0, false, false},
        {"continue, resend", DataBlock::STATUS_CONTINUE, DataBlock::TYPE_AUDIO, true, 1, false, true},
        {"continue, context asked", DataBlock::STATUS_CONTINUE, DataBlock::TYPE_AUDIO, true, 0, true, true},
        {"end of video", DataBlock::STATUS_END, DataBlock::TYPE_VIDEO, true, 0, false, false},
        {"begin-end text without buffer", DataBlock::STATUS_BEGIN_END, DataBlock::TYPE_TEXT, false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each member tests a different route: args goes to the content parameters, params and
        // userparams go to the upload parameters, and scene stays among the data parameters. The
        // rate is a number and not a string, so it must not reach the wire.
        StrongRef<DataBlock> block = makeBlock(object({{"stmid", "s1"},
                                                       {"dtf", "fmt"},
                                                       {"args", "{\"a\":1}"},
                                                       {"params", "p=1"},
                                                       {"userparams", "u"},
                                                       {"scene", "main"},
                                                       {"rate", 16000}}),
                                               c.status, c.type, 40, c.withBuffer);
        StrongRef<SendPacket> packet = makePacket(block);
        for (int i = 0; i < c.sendsBefore; ++i) {
            packet->incSendCount();
        }
        const wire::Opened o = packAndOpen(*packet, c.withContext);
        const auto& stream = o.envelope.mstream();
        EXPECT_EQ(o.envelope.mmsgflags(), 0x100);
        EXPECT_EQ(o.envelope.mversion(), 1);
        EXPECT_FALSE(o.envelope.has_mpingpong());
        EXPECT_EQ(stream.mstreaminfo().mkeyindex(), 7);
        EXPECT_EQ(stream.mstreaminfo().mencrypttype(), 1);
        EXPECT_EQ(stream.mstreaminfo().mcompresstype(), 0);
        EXPECT_TRUE(stream.mdatalist(0).mdatainfo().empty());

        const auto& request = o.message.muploadrequest();
        const auto& data = request.mdata();
        EXPECT_EQ(o.message.mmsgtype(), 0);
        EXPECT_EQ(request.mframeid(), 4);
        EXPECT_EQ(data.mstreaminfo().mframeid(), 4);
        EXPECT_EQ(data.mstreaminfo().mstreamid(), "s1");
        EXPECT_EQ(static_cast<int>(data.mstreaminfo().mdatastatus()), c.status);
        // Video travels as data type 0, while the other types used here keep their own number.
        // Comparing with c.type alone would fail for the video case.
        EXPECT_EQ(static_cast<int>(data.mdatatype()), c.type == DataBlock::TYPE_VIDEO ? 0 : c.type);
        EXPECT_EQ(data.mcontent().mdataformat(), "fmt");
        // Stays empty for the case without a buffer, where the content must be present as zero
        // bytes and the info text must say dataLen=0. The other cases expect 40 bytes.
        std::string expectedBytes;
        if (c.withBuffer) {
            expectedBytes.assign(reinterpret_cast<const char*>(block->getData()), block->getDataLen());
        }
        EXPECT_EQ(data.mcontent().mcontentdata(), expectedBytes);

        // Parameters travel with the first block of a stream only, so BEGIN and BEGIN_END expect
        // them and the other statuses expect all three maps empty. The resend case shows the
        // difference from identities: it has identities but no parameters.
        const bool begin = c.status == DataBlock::STATUS_BEGIN || c.status == DataBlock::STATUS_BEGIN_END;
        if (begin) {
            EXPECT_EQ(data.mcontent().mdatacontentparams().at("args"), "{\"a\":1}");
            EXPECT_EQ(request.muploadparams().at("params"), "p=1");
            EXPECT_EQ(request.muploadparams().at("userparams"), "u");
            // Only the remaining string members travel.
            ASSERT_EQ(data.mdataparams().size(), 1u);
            EXPECT_EQ(data.mdataparams().at("scene"), "main");
            EXPECT_NE(packet->getInfo().find("args={\"a\":1}\nparams=p=1\nuserParams=u"), std::string::npos);
        } else {
            EXPECT_TRUE(data.mcontent().mdatacontentparams().empty());
            EXPECT_TRUE(data.mdataparams().empty());
            EXPECT_TRUE(request.muploadparams().empty());
        }
        // The two places must agree: the inner message is encrypted with the payload, the stream
        // context lies in the envelope, and both appear or are missing together.
        EXPECT_EQ(o.message.has_mmetadata(), c.identities);
        EXPECT_EQ(stream.has_mcontext(), c.identities);
        if (c.identities) {
            EXPECT_EQ(o.message.mmetadata().msessionid(), "sid1");
            EXPECT_EQ(o.message.mmetadata().mappid(), "app1");
            EXPECT_EQ(o.message.mmetadata().muid(), "uid1");
            EXPECT_EQ(o.message.mmetadata().msvrinstid(), "chid1");
            EXPECT_EQ(stream.mcontext().mcontexttype(), 1);
            EXPECT_EQ(stream.mcontext().mstreamcontext().at("chid"), "chid1");
            EXPECT_EQ(stream.mcontext().mstreamcontext().at("sid"), "sid1");
        }
        const std::string info = "streamId=s1\nframeId=4\nsid=sid1\ndataType=" + std::to_string(packet->getDataType()) +
                                 "\ndataStatus=" + std::to_string(c.status) +
                                 "\ndataLen=" + std::to_string(expectedBytes.size());
        // Compares just the leading part of the info text, because a begin packet adds its args,
        // params and userParams lines as well.
        EXPECT_EQ(packet->getInfo().substr(0, info.size()), info);
    }
}

// Compression starts strictly above 512 bytes of the inner message, not of the audio: a message of
// 512 bytes goes out as it is, one of 513 is deflated. The content size is checked after opening,
// so both routes must give back all the bytes.
TEST_F(PacketTest, DataMessagesAbove512BytesAreDeflatedBeforeEncryption) {
    bool saw512 = false;
    bool saw513 = false;
    // The fields around the audio add a fixed number of bytes, so the loop varies the audio until
    // the message crosses the limit. All lengths in this range take two bytes in the protobuf
    // encoding, so one more audio byte makes the message exactly one byte longer and no size is
    // skipped.
    for (size_t bytes = 460; bytes < 520; ++bytes) {
        StrongRef<SendPacket> packet =
            makePacket(makeBlock(object({{"stmid", "s1"}}), DataBlock::STATUS_CONTINUE, DataBlock::TYPE_AUDIO, bytes));
        const wire::Opened o = packAndOpen(*packet, false);
        const bool large = o.messageSize > 512;
        EXPECT_EQ(o.envelope.mstream().mstreaminfo().mcompresstype(), large ? 1 : 0) << o.messageSize;
        EXPECT_EQ(packet->getCompressed(), large ? 1 : 0);
        EXPECT_EQ(o.message.muploadrequest().mdata().mcontent().mcontentdata().size(), bytes);
        saw512 |= o.messageSize == 512;
        saw513 |= o.messageSize == 513;
    }
    // Guards the test itself: if the surrounding fields grew or shrank so far that the loop missed
    // either side of the limit, the checks above would pass without having tested the boundary.
    EXPECT_TRUE(saw512 && saw513);
}

// With a prep time of 100, a send at 150 gives a delay of 50 and a send at 100 gives 0. The
// largest delay reported is 100000, at 100100; one more gives -2, and a send before the prep time,
// such as 99, gives -1. The send time itself is kept even when the delay is out of bounds.
TEST_F(PacketTest, PrepDelayIsTheSendTimeMinusThePrepTimeWithinItsBounds) {
    const struct {
        int64_t sendTime;
        int64_t delay;
    } cases[] = {{150, 50}, {100, 0}, {100100, 100000}, {100101, -2}, {200100, -2}, {99, -1}};
    for (const auto& c : cases) {
        SendPacket packet(makeBlock(object({{"prep_time", Json::Int64(100)}}), 1, 1, 4));
        packet.setSendTime(c.sendTime);
        EXPECT_EQ(packet.getPrepDelay(), c.delay) << c.sendTime;
        EXPECT_EQ(packet.getSendTime(), c.sendTime);
    }
}

// The send loop arms the acknowledgement timer after the send; the timer thread may handle the
// acknowledgement first. Either order leaves exactly one side to cancel the timer, and threads that meet
// here from both sides (TSan build) find the pair ordered.
TEST_F(PacketTest, AcknowledgementAndItsTimerMeetInEitherOrder) {
    StrongRef<RecvPacket> ack(new RecvPacket());
    // If the timer is armed first, storeAckTask keeps id 1001 and acknowledge hands it back for
    // cancelling. If the acknowledgement is first, it finds no id and returns -1, and storeAckTask
    // then refuses the id, which tells the arming side to cancel its own timer.
    const struct {
        const char* name;
        bool ackFirst;
        bool stored;        // storeAckTask: the arming side keeps its timer
        int32_t toCancel;   // acknowledge: the id the acknowledging side cancels
    } cases[] = {{"timer armed first", false, true, 1001}, {"acknowledgement first", true, false, -1}};
    for (const auto& c : cases) {
        SendPacket packet(makeBlock(object({}), 1, 1, 4));
        // Starts at -2, a value acknowledge is not expected to return, so it can't be confused
        // with -1, which means there was no timer to cancel.
        int32_t cancelled = -2;
        bool stored = false;
        if (c.ackFirst) {
            cancelled = packet.acknowledge(ack);
            stored = packet.storeAckTask(1001);
        } else {
            stored = packet.storeAckTask(1001);
            cancelled = packet.acknowledge(ack);
        }
        EXPECT_EQ(stored, c.stored) << c.name;
        EXPECT_EQ(cancelled, c.toCancel) << c.name;
        // Whatever the order, no id stays pending and the acknowledgement is kept, so a later
        // takeAckTask has nothing left to cancel a second time.
        EXPECT_EQ(packet.getAckTaskId(), -1) << c.name;
        EXPECT_EQ(packet.getAck().get(), ack.get()) << c.name;
    }
    // A lost link takes the pending id back once.
    SendPacket lost(makeBlock(object({}), 1, 1, 4));
    EXPECT_TRUE(lost.storeAckTask(1002));
    EXPECT_EQ(lost.takeAckTask(), 1002);
    EXPECT_EQ(lost.takeAckTask(), -1);
    // Both threads at once, many times: the timer is always cancelled by exactly one of them (the
    // acknowledging side when it was stored, else the arming side, which was refused).
    for (int round = 0; round < 200; ++round) {
        StrongRef<SendPacket> raced(new SendPacket(makeBlock(object({}), 1, 1, 4)));
        bool kept = false;
        int32_t taken = -2;
        // The lambda writes taken through a reference, so taken may be read only after the join
        // below. The packet and ack also have to outlive the thread, which the same join ensures.
        std::thread timer([&] { taken = raced->acknowledge(ack); });
        kept = raced->storeAckTask(2000 + round);
        timer.join();
        // Ties the two results together: a kept id must be the one acknowledge returned, and a
        // refused id must go with some other result. The next check narrows that other result to
        // -1.
        EXPECT_EQ(kept, taken == 2000 + round) << round;
        EXPECT_TRUE(taken == -1 || taken == 2000 + round) << round;
    }
}

// Joins the two production sides directly, with no test codec between them. The 2000 bytes of
// content put the message above the 512-byte limit, so the round trip covers compression as well
// as encryption. The stream number is two below the largest int32_t and must come back unchanged.
TEST_F(PacketTest, WhatAPacketPacksParsesBackThroughTheReceivedSide) {
    StrongRef<SendPacket> packet =
        makePacket(makeBlock(object({{"stmid", "s9"}, {"vcmsg_type", 0}}), 0, 1, 2000), 2147483645);
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    ASSERT_TRUE(packet->pack(msg, false));
    const std::string frame = msg.SerializeAsString();
    std::string content;
    StrongRef<RecvPacket> parsed =
        RecvPacket::parse(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), content);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->isPacked());
    EXPECT_EQ(parsed->getStreamNum(), 2147483645);
    EXPECT_EQ(parsed->getEncrypted(), 1);
    EXPECT_EQ(parsed->getCompressed(), 1);
    EXPECT_EQ(parsed->getMsgType(), 0);
    EXPECT_EQ(parsed->getSid(), "sid1");
    EXPECT_EQ(parsed->getChid(), "chid1");
    EXPECT_EQ(parsed->getDataMessage().muploadrequest().mdata().mcontent().mcontentdata().size(), 2000u);
}

TEST_F(PacketTest, AcknowledgementsAndResultsParseToTheirFields) {
    XELUDataMsg::XELUCSMsg ack;
    ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    ack.mutable_muploadresponse()->set_mretcode(10141);
    ack.mutable_muploadresponse()->set_mdescripion("cleared");
    ack.mutable_muploadresponse()->set_mframeid(12);
    // Both passes share one message, so the order matters: the first pass runs before stmid is
    // added, and the second adds it for good. Without it the stream id is an empty string.
    for (bool withStmid : {false, true}) {
        if (withStmid) {
            (*ack.mutable_muploadresponse()->mutable_muploadparams())["stmid"] = "s3";
        }
        const std::string frame = wire::seal(ack, 5);
        std::string content = "untouched";
        StrongRef<RecvPacket> p = parseFrame(frame, content);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getMsgType(), 1);
        EXPECT_EQ(p->getRetCode(), 10141);
        EXPECT_EQ(p->getDescription(), "cleared");
        // The single frame id of the response, 12, is reported both as the acknowledged frame and
        // as the packet's own frame id.
        EXPECT_EQ(p->getAckedFrameId(), 12);
        EXPECT_EQ(p->getFrameId(), 12);
        EXPECT_EQ(p->getStreamId(), withStmid ? "s3" : "");
        EXPECT_EQ(p->getStreamNum(), 5);
        EXPECT_EQ(content, "untouched");
    }

    struct Case {
        const char* name;
        wire::Result result;
        int encrypted;
        int compressed;
        int frameId;
        int status;
        std::string json;
        bool intent;
    };
    // Frame id 2 with status 1 is passed through unchanged. Its args become the params of the
    // result JSON, its content arguments are merged next to cnt_id, and its intent is an object,
    // so getIntent returns one.
    wire::Result numbered;
    numbered.frameId = 2;
    numbered.status = 1;
    numbered.args = "{\"sub\":\"iat\",\"rstid\":2}";
    numbered.contentArgs = "{\"k\":\"v\"}";
    numbered.content = "{\"intent\":{\"service\":\"weather\"}}";
    // With frame id 0 the packet reports frame 1 and status 3 in place of the 0 and 1 that were
    // sent. The intent here is a string, so getIntent must not return an object.
    wire::Result unnumbered;
    unnumbered.frameId = 0;
    unnumbered.status = 1;
    unnumbered.content = "{\"intent\":\"not an object\"}";
    // Copied from unnumbered, so frame 0 again becomes 1 with status 3. The args that do not parse
    // give null params, and the content arguments, an array and not an object, add nothing beside
    // cnt_id; neither makes the parse fail.
    wire::Result notJson = unnumbered;
    notJson.content = "plain words";
    notJson.args = "{broken";
    notJson.contentArgs = "[1,2]";
    const Case cases[] = {
        {"numbered, compressed", numbered, 1, 1, 2, 1,
         R"({"data":[{"content":[{"cnt_id":"0","k":"v"}],"params":{"rstid":2,"sub":"iat"}}]})", true},
        {"frame id 0 is a stream of one", unnumbered, 1, 0, 1, 3,
         R"({"data":[{"content":[{"cnt_id":"0"}],"params":null}]})", false},
        {"clear payload, content not JSON", notJson, 0, 0, 1, 3,
         R"({"data":[{"content":[{"cnt_id":"0"}],"params":null}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = wire::seal(wire::resultMessage(c.result), 3, c.encrypted, c.compressed);
        std::string content;
        StrongRef<RecvPacket> p = parseFrame(frame, content);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->getMsgType(), 2);
        EXPECT_EQ(p->getFrameId(), c.frameId);
        EXPECT_EQ(p->getDataStatus(), c.status);
        EXPECT_EQ(p->getStreamId(), "stm1");
        EXPECT_EQ(p->getSvrSub(), "svr");
        EXPECT_EQ(p->getSid(), "sid1");
        // The content comes back byte for byte, also when it is not JSON; only the intent depends
        // on whether it parses.
        EXPECT_EQ(content, c.result.content);
        EXPECT_EQ(p->getContentLength(), static_cast<int32_t>(c.result.content.size()));
        EXPECT_EQ(p->getIntent().isObject(), c.intent);
        Json::Value expected;
        Json::Value actual;
        // Both texts are parsed before they are compared, so key order and spacing do not matter.
        // The line break check further down is separate, because parsing would hide it.
        ASSERT_TRUE(JsonUtil::parse(c.json, expected));
        ASSERT_TRUE(JsonUtil::parse(p->getResultJson(), actual)) << p->getResultJson();
        EXPECT_EQ(actual, expected) << p->getResultJson();
        EXPECT_EQ(p->getResultJson().find('\n'), std::string::npos);
    }
}

TEST_F(PacketTest, ResultArgumentsAreReadFromTheArgsTextAndCachedOnceFound) {
    wire::Result r;
    r.args = "{\"sub\":\"nlp\",\"rstid\":\"3\",\"lrst\":1}";
    const std::string frame = wire::seal(wire::resultMessage(r), 1);
    std::string content;
    StrongRef<RecvPacket> p = parseFrame(frame, content);
    ASSERT_TRUE(p);
    // Asked twice so that both the first lookup and the one after it are covered. The same goes
    // for the bare result below, where the answer is empty both times. Arguments are returned as
    // text whatever their JSON type, so the number 1 in lrst reads as \"1\", and a missing name
    // reads as empty.
    EXPECT_EQ(p->getSub(), "nlp");
    EXPECT_EQ(p->getSub(), "nlp");
    EXPECT_EQ(p->getRstId(), "3");
    EXPECT_EQ(p->getArg("lrst"), "1");
    EXPECT_EQ(p->getArg("missing"), "");

    wire::Result bare;
    const std::string bareFrame = wire::seal(wire::resultMessage(bare), 1);
    StrongRef<RecvPacket> q =
        RecvPacket::parse(reinterpret_cast<const uint8_t*>(bareFrame.data()), bareFrame.size(), content);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->getSub(), "");
    EXPECT_EQ(q->getSub(), "");
    EXPECT_TRUE(q->getContentParams().empty());
}

// An envelope with nothing but a version is valid, unlike one whose stream part has no data, which
// is refused. Callers therefore have to ask hasDataMessage before they rely on the inner message.
TEST_F(PacketTest, FramesWithoutAStreamPartParseWithoutADataMessage) {
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    msg.set_mversion(1);
    const std::string frame = msg.SerializeAsString();
    std::string content;
    StrongRef<RecvPacket> p = parseFrame(frame, content);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isPacked());
    EXPECT_FALSE(p->hasDataMessage());
    EXPECT_EQ(p->getMsgType(), DataPacket::NO_TYPE);
    EXPECT_EQ(p->getReceivedVersion(), 1);
    EXPECT_EQ(p->getMsgFlags(), 0);
}

TEST_F(PacketTest, BrokenFramesAreRefusedWithTheirOneErrorLine) {
    wire::Result r;
    r.args = "{\"sub\":\"iat\"}";
    r.content = std::string(3000, 'x');
    const XELUDataMsg::XELUCSMsg result = wire::resultMessage(r);
    // Each damaged frame starts from this kind of sealed message, with key index 9. The check that
    // it opens shows that a later refusal comes from the damage and not from the sealing.
    const std::string good = wire::seal(result, 9, 1, 1);
    ASSERT_TRUE(wire::open(good).ok);

    // The deflated stream cut short, then sealed again: decrypts fine, inflates only in part.
    std::string deflated = wire::deflateBytes(result.SerializeAsString());
    deflated.resize(deflated.size() - 6);
    com::corvane::xelu::api::protocol::XELUPBTPMSG truncated;
    truncated.ParseFromString(good);
    truncated.mutable_mstream()->mutable_mdatalist(0)->set_mpayload(wire::cbc(true, 9, deflated));

    com::corvane::xelu::api::protocol::XELUPBTPMSG noData;
    noData.ParseFromString(good);
    noData.mutable_mstream()->clear_mdatalist();

    com::corvane::xelu::api::protocol::XELUPBTPMSG wrongKey;
    wrongKey.ParseFromString(good);
    // Only the index in the envelope changes; the payload is still encrypted for index 9.
    // Decrypting with the key for 11 gives wrong bytes, and whether decryption or inflation
    // notices it, the error line is the same.
    wrongKey.mutable_mstream()->mutable_mstreaminfo()->set_mkeyindex(11);

    com::corvane::xelu::api::protocol::XELUPBTPMSG notAMessage;
    // Sealed without compression, so the replaced payload decrypts and goes straight to the
    // message parser. With the compression flag set, it would fail at inflation and give the other
    // error line.
    notAMessage.ParseFromString(wire::seal(result, 9, 1, 0));
    notAMessage.mutable_mstream()->mutable_mdatalist(0)->set_mpayload(
        wire::cbc(true, 9, std::string("\xff\xff\xff", 3)));

    com::corvane::xelu::api::protocol::XELUPBTPMSG oddLength;
    oddLength.ParseFromString(good);
    // Removes one ciphertext byte. AES in CBC mode works on blocks of 16 bytes, so the length no
    // longer fits.
    oddLength.mutable_mstream()->mutable_mdatalist(0)->mutable_mpayload()->pop_back();

    // The lines follow the stages of parsing: first the envelope and its data part, then
    // decryption and inflation, which share one line, and last the inner message. A frame stops at
    // its first failing stage, hence one line each.
    const struct {
        const char* name;
        std::string frame;
        const char* line;
    } cases[] = {
        {"not an envelope", std::string("\x0a\xff\xff\xff", 4), "parse pbtp data failed."},
        {"stream part without data", noData.SerializeAsString(), "parse pbtp data failed."},
        {"inflation stops short", truncated.SerializeAsString(), "decrypt or decompress failed."},
        {"ciphertext not whole blocks", oddLength.SerializeAsString(), "decrypt or decompress failed."},
        {"wrong stream key", wrongKey.SerializeAsString(), "decrypt or decompress failed."},
        {"payload is no data message", notAMessage.SerializeAsString(), "parse XELUCsMsg failed."},
    };
    for (const auto& c : cases) {
        CaptureSink sink;
        std::string content;
        EXPECT_FALSE(RecvPacket::parse(reinterpret_cast<const uint8_t*>(c.frame.data()), c.frame.size(), content))
            << c.name;
        EXPECT_EQ(errorLines(sink), std::vector<std::string>{std::string("RecvPacket: ") + c.line}) << c.name;
    }
    std::string content;
    // A null pointer is refused even though the length says 4 bytes, so the pointer has to be
    // checked before anything is read.
    EXPECT_FALSE(RecvPacket::parse(nullptr, 4, content));
}

}  // namespace
