// The two wire schemas against hand-checked bytes: the service's example frames parse to their fields
// and serialise back (map records in either order), the encoding rules a peer depends on, and the
// refusals of broken input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "XELUDataMsg.pb.h"
#include "XELUPBTP.pb.h"

namespace {

namespace pbtp = com::corvane::xelu::api::protocol;

// Takes ints so that values such as 0xa1 can be listed without a cast, since a char list would
// reject them as narrowing. The string is grown byte by byte, so a 0x00 in the middle is kept,
// where a C string literal would end there.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Walks the data as unsigned char: with a signed char, 0xa1 would be negative and its shift would
// index before the digit table. 0xa1 comes out as "a1 ", with the blank after the last byte too.
std::string toHex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// The service's example envelope: flags 256, version 1, key index 1, AES, context 1 with "chid" -> "c1"
// and "sid" -> "s1", one payload a1 b2 c3.
const std::string kChidRecord = bytes({0x2a, 0x0a, 0x0a, 0x04, 'c', 'h', 'i', 'd', 0x12, 0x02, 'c', '1'});
// 0x2a is field 5, length-delimited. The 9 bytes after the length are the map entry: key tag and
// length (2), "sid" (3), value tag and length (2), "s1" (2).
const std::string kSidRecord = bytes({0x2a, 0x09, 0x0a, 0x03, 's', 'i', 'd', 0x12, 0x02, 's', '1'});
// The two records swap places without touching any length, so both orders share one header.
// Context is 0x19 = 25 bytes (type 2, records 12 + 11), stream 0x28 = 40 (info 6, context 27, data
// 7), the frame 15 + 23 + 9 = 47. The flags 0x80 0x02 read as 0 + 2 * 128 = 256, and the closing
// 0x28 0x01 is the version, outside the stream. Changing a record's size means changing both
// length bytes.
std::string envelope(bool chidFirst) {
    return bytes({0x08, 0x80, 0x02, 0x22, 0x28, 0x0a, 0x04, 0x10, 0x01, 0x28, 0x01, 0x12, 0x19, 0x20, 0x01}) +
           (chidFirst ? kChidRecord + kSidRecord : kSidRecord + kChidRecord) +
           bytes({0x1a, 0x05, 0x12, 0x03, 0xa1, 0xb2, 0xc3, 0x28, 0x01});
}

// ParseFromArray clears the message before reading, so a message can be reused between checks. It
// returns false on malformed bytes, while empty data is a valid message with every field at its
// default.
template <typename Message>
bool parse(Message& message, const std::string& data) {
    return message.ParseFromArray(data.data(), static_cast<int>(data.size()));
}

// Runs once per record order, because a map has no order on the wire and a peer may send either.
TEST(WireEnvelope, TheExampleFrameParsesToItsFieldsAndSerialisesBack) {
    for (bool chidFirst : {true, false}) {
        const std::string frame = envelope(chidFirst);
        // Guards the hand-typed bytes themselves: a slip in them fails here and not as a puzzling
        // field mismatch.
        ASSERT_EQ(frame.size(), 47u);
        pbtp::XELUPBTPMSG msg;
        ASSERT_TRUE(parse(msg, frame));
        EXPECT_EQ(msg.mmsgflags(), 256);
        EXPECT_EQ(msg.mversion(), 1);
        EXPECT_FALSE(msg.has_mpingpong());
        ASSERT_TRUE(msg.has_mstream());
        const pbtp::Stream& stream = msg.mstream();
        EXPECT_EQ(stream.mstreaminfo().mkeyindex(), 1);
        EXPECT_EQ(stream.mstreaminfo().mencrypttype(), pbtp::ENCRYPT_AES_STREAM_KEY);
        EXPECT_EQ(stream.mstreaminfo().mcompresstype(), pbtp::COMPRESS_NONE);
        EXPECT_EQ(stream.mcontext().mcontexttype(), pbtp::CONTEXT_SESSION);
        ASSERT_EQ(stream.mcontext().mstreamcontext().size(), 2u);
        EXPECT_EQ(stream.mcontext().mstreamcontext().at("chid"), "c1");
        EXPECT_EQ(stream.mcontext().mstreamcontext().at("sid"), "s1");
        ASSERT_EQ(stream.mdatalist_size(), 1);
        EXPECT_EQ(stream.mdatalist(0).mpayload(), bytes({0xa1, 0xb2, 0xc3}));

        const std::string out = msg.SerializeAsString();
        // Protobuf does not promise the order in which map records are written, so either frame is
        // a correct result; comparing with the input alone could fail for no reason.
        EXPECT_TRUE(out == envelope(true) || out == envelope(false)) << toHex(out);
    }
}

TEST(WireEnvelope, BuiltLikeTheSenderBuildsItTheExampleComesOut) {
    auto* msg = new pbtp::XELUPBTPMSG;
    msg->set_mmsgflags(pbtp::PBTP_MSG_STREAM);
    msg->set_mversion(1);
    auto* stream = new pbtp::Stream;
    auto* info = new pbtp::StreamInfo;
    info->set_mkeyindex(1);
    info->set_mencrypttype(pbtp::ENCRYPT_AES_STREAM_KEY);
    // The set_allocated calls pass ownership to the parent message. From here on info must not be
    // deleted separately, and the same goes for context and stream below.
    stream->set_allocated_mstreaminfo(info);
    auto* context = new pbtp::StreamContext;
    context->set_mcontexttype(pbtp::CONTEXT_SESSION);
    (*context->mutable_mstreamcontext())["chid"] = "c1";
    (*context->mutable_mstreamcontext())["sid"] = "s1";
    stream->set_allocated_mcontext(context);
    stream->add_mdatalist()->set_mpayload(bytes({0xa1, 0xb2, 0xc3}));
    msg->set_allocated_mstream(stream);

    // The buffer must hold the whole message: SerializeToArray returns false when the given size
    // is too small.
    const size_t size = msg->ByteSizeLong();
    std::string out(size, '\0');
    ASSERT_TRUE(msg->SerializeToArray(&out[0], static_cast<int>(size)));
    EXPECT_TRUE(out == envelope(true) || out == envelope(false)) << toHex(out);
    EXPECT_EQ(msg->GetTypeName(), "com.corvane.xelu.api.protocol.XELUPBTPMSG");
    // Frees the stream, its info and its context as well, since msg owns them through the
    // set_allocated calls.
    delete msg;
}

TEST(WireEnvelope, EncodingRulesAPeerDependsOn) {
    pbtp::XELUPBTPMSG empty;
    // A field at its default value is not written, so a message nobody filled in takes zero bytes,
    // and a reader cannot tell a zero that was set from one that was not.
    EXPECT_EQ(empty.SerializeAsString(), "");
    ASSERT_TRUE(parse(empty, ""));
    EXPECT_EQ(empty.mmsgflags(), 0);
    EXPECT_FALSE(empty.has_mstream());

    pbtp::Stream stream;
    // Calling the mutable accessor is enough to make a submessage present. It is then written as
    // its tag and a zero length, unlike a scalar at its default.
    stream.mutable_mstreaminfo();
    EXPECT_EQ(stream.SerializeAsString(), bytes({0x0a, 0x00}));

    pbtp::StreamInfo info;
    // A negative int32 is sign-extended to 64 bits before encoding, so it takes ten varint bytes:
    // nine 0xff carry 63 bits and the final 0x01 the last one.
    info.set_mkeyindex(-1);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    pbtp::StreamInfo back;
    ASSERT_TRUE(parse(back, info.SerializeAsString()));
    EXPECT_EQ(back.mkeyindex(), -1);

    // Open enums: the flags of a ping-pong and a stream part together are kept as they came.
    pbtp::XELUPBTPMSG both;
    // 0x81 gives 1 and 0x02 gives 2 * 128, so the value is 257.
    ASSERT_TRUE(parse(both, bytes({0x08, 0x81, 0x02})));
    EXPECT_EQ(both.mmsgflags(), 257);
    EXPECT_EQ(both.SerializeAsString(), bytes({0x08, 0x81, 0x02}));
}

TEST(WireEnvelope, ParsingKeepsTheLastOfRepeatsAndSkipsWhatItDoesNotKnow) {
    struct Case {
        const char* name;
        std::string input;
        std::string sid;
        int32_t version;
    };
    const std::string sidX = bytes({0x2a, 0x09, 0x0a, 0x03, 's', 'i', 'd', 0x12, 0x02, 'X', 'X'});
    const std::string sidY = bytes({0x2a, 0x09, 0x0a, 0x03, 's', 'i', 'd', 0x12, 0x02, 'Y', 'Y'});
    // The same entry with its value (tag 0x12) ahead of its key (tag 0x0a); the map entry has to
    // be read whole before it is stored.
    const std::string valueFirst = bytes({0x2a, 0x09, 0x12, 0x02, 'V', 'F', 0x0a, 0x03, 's', 'i', 'd'});
    // Both lengths are written as one byte, which is a valid varint only up to 127, so the records
    // must stay short. Two sid records give a context of 22 bytes and a stream of 24. Whatever is
    // in extra follows the stream, at envelope level.
    auto frame = [](const std::string& records, const std::string& extra) {
        std::string context = records;
        std::string stream = bytes({0x12, static_cast<int>(context.size())}) + context;
        return bytes({0x08, 0x80, 0x02, 0x22, static_cast<int>(stream.size())}) + stream + extra;
    };
    // The extras are tags of the envelope: 0x30 is field 6 and 0x3a field 7, neither known. 0x20
    // is field 4 as a varint, where the stream is length-delimited, so it is skipped and the
    // stream read earlier stays. 0x28 is the version, placed after the odd field to show that
    // reading goes on behind it.
    const Case cases[] = {
        {"two sid records", frame(sidX + sidY, ""), "YY", 0},
        {"value before key", frame(valueFirst, ""), "VF", 0},
        {"unknown field 6", frame(sidX, bytes({0x30, 0x07, 0x28, 0x02})), "XX", 2},
        {"field 4 as a varint", frame(sidX, bytes({0x20, 0x05, 0x28, 0x03})), "XX", 3},
        {"version twice", frame(sidX, bytes({0x28, 0x04, 0x28, 0x05})), "XX", 5},
        {"unknown length-delimited field", frame(sidX, bytes({0x3a, 0x02, 0xff, 0xfe})), "XX", 0},
    };
    for (const Case& c : cases) {
        pbtp::XELUPBTPMSG msg;
        ASSERT_TRUE(parse(msg, c.input)) << c.name;
        const auto& map = msg.mstream().mcontext().mstreamcontext();
        // Has to be an assertion that stops the test, because at() on a missing key aborts the
        // process.
        ASSERT_EQ(map.count("sid"), 1u) << c.name;
        EXPECT_EQ(map.at("sid"), c.sid) << c.name;
        EXPECT_EQ(msg.mversion(), c.version) << c.name;
    }
}

TEST(WireEnvelope, BrokenInputIsRefused) {
    const std::string good = envelope(true);
    struct Case {
        const char* name;
        std::string input;
    };
    // The cut frame announces a 40-byte stream but has 25 bytes after its 5-byte start. 0x80 asks
    // for another varint byte that never comes, and the overlong varint runs to eleven bytes where
    // ten is the limit. In the UTF-8 cases the lengths are right, so only the text is at fault:
    // 0xc3 opens a two-byte character that 0x28 cannot continue. 0x0c closes a group that was
    // never opened.
    const Case cases[] = {
        {"truncated", good.substr(0, 30)},
        {"cut inside a varint", bytes({0x08, 0x80})},
        {"overlong varint", bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {"length past the end", bytes({0x22, 0x7f, 0x0a, 0x00})},
        {"huge length", bytes({0x22, 0xff, 0xff, 0xff, 0xff, 0x0f})},
        {"invalid UTF-8 in a map value",
         bytes({0x22, 0x0d, 0x12, 0x0b, 0x2a, 0x09, 0x0a, 0x03, 's', 'i', 'd', 0x12, 0x02, 0xc3, 0x28})},
        {"invalid UTF-8 in a string", bytes({0x22, 0x06, 0x0a, 0x04, 0x4a, 0x02, 0xff, 0xfe})},
        {"end-group tag", bytes({0x0c})},
        {"field number 0", bytes({0x00, 0x01})},
    };
    for (const Case& c : cases) {
        pbtp::XELUPBTPMSG msg;
        EXPECT_FALSE(parse(msg, c.input)) << c.name;
    }
    // Bytes fields carry anything.
    pbtp::StreamData data;
    EXPECT_TRUE(parse(data, bytes({0x12, 0x02, 0xff, 0xfe})));
}

TEST(WireDataMessages, TheContinuePacketAndTheAcknowledgementMatchTheServiceBytes) {
    const std::string continuePacket = bytes({0x1a, 0x16, 0x12, 0x12, 0x08, 0x01, 0x12, 0x08, 0x08, 0x01, 0x10, 0x02,
                                              0x1a, 0x02, 's',  '1',  0x1a, 0x04, 0x2a, 0x02, 0x01, 0x02, 0x18, 0x02});
    // Checks the typed bytes before use: tag and length, then 0x16 = 22 bytes of upload request.
    ASSERT_EQ(continuePacket.size(), 24u);
    XELUDataMsg::XELUCSMsg upload;
    // The message type is left unset on purpose of the comparison: upload data is the enum's zero
    // value, so no byte for field 1 appears in the packet, and the parsed packet below still reads
    // as that type.
    upload.mutable_muploadrequest()->set_mframeid(2);
    XELUDataMsg::StructData* data = upload.mutable_muploadrequest()->mutable_mdata();
    data->set_mdatatype(XELUDataMsg::DATA_TYPE_AUDIO);
    data->mutable_mstreaminfo()->set_mdatastatus(XELUDataMsg::DATA_STATUS_CONTINUE);
    data->mutable_mstreaminfo()->set_mframeid(2);
    data->mutable_mstreaminfo()->set_mstreamid("s1");
    data->mutable_mcontent()->set_mcontentdata(bytes({0x01, 0x02}));
    // Exact equality holds here because the packet has no map. The acknowledgement below has a map
    // with a single record, which leaves no order to vary either.
    EXPECT_EQ(upload.SerializeAsString(), continuePacket);

    XELUDataMsg::XELUCSMsg parsed;
    ASSERT_TRUE(parse(parsed, continuePacket));
    EXPECT_EQ(parsed.mmsgtype(), XELUDataMsg::CS_MSG_UPLOAD_DATA);
    EXPECT_FALSE(parsed.has_mmetadata());
    EXPECT_EQ(parsed.muploadrequest().mdata().mstreaminfo().mstreamid(), "s1");
    EXPECT_EQ(parsed.muploadrequest().mdata().mcontent().mcontentdata(), bytes({0x01, 0x02}));
    EXPECT_EQ(parsed.SerializeAsString(), continuePacket);

    const std::string ack = bytes(
        {0x08, 0x01, 0x22, 0x0f, 0x18, 0x02, 0x22, 0x0b, 0x0a, 0x05, 's', 't', 'm', 'i', 'd', 0x12, 0x02, 's', '1'});
    ASSERT_EQ(ack.size(), 19u);
    XELUDataMsg::XELUCSMsg ackMsg;
    ASSERT_TRUE(parse(ackMsg, ack));
    EXPECT_EQ(ackMsg.mmsgtype(), XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    // The return code is absent from the bytes and reads as 0, so success costs nothing on the
    // wire.
    EXPECT_EQ(ackMsg.muploadresponse().mretcode(), 0);
    EXPECT_EQ(ackMsg.muploadresponse().mframeid(), 2);
    EXPECT_EQ(ackMsg.muploadresponse().muploadparams().at("stmid"), "s1");
    EXPECT_EQ(ackMsg.SerializeAsString(), ack);
    EXPECT_EQ(ackMsg.GetTypeName(), "XELUDataMsg.XELUCSMsg");
}

TEST(WireDataMessages, AbsentPartsReadAsDefaults) {
    // A result without data: type 0, status 0, frame 0, no stream id, no content.
    XELUDataMsg::XELUCSMsg result;
    ASSERT_TRUE(parse(result, bytes({0x08, 0x02, 0x2a, 0x00})));
    EXPECT_EQ(result.mmsgtype(), XELUDataMsg::CS_MSG_DOWNLOAD_RESULT);
    // A getter on an absent submessage returns a shared default instance, so the chain of calls
    // below needs no presence checks.
    const XELUDataMsg::StructData& data = result.mdownloadresult().mdata();
    EXPECT_EQ(data.mdatatype(), 0);
    EXPECT_EQ(data.mstreaminfo().mdatastatus(), 0);
    EXPECT_EQ(data.mstreaminfo().mframeid(), 0);
    EXPECT_EQ(data.mstreaminfo().mstreamid(), "");
    EXPECT_EQ(data.mcontent().mcontentdata(), "");
    EXPECT_EQ(result.muploadresponse().muploadparams().count("stmid"), 0u);
    // Types the up connection drops still parse: the dispatch decides.
    for (int type : {3, 6}) {
        XELUDataMsg::XELUCSMsg other;
        ASSERT_TRUE(parse(other, bytes({0x08, type})));
        EXPECT_EQ(other.mmsgtype(), type);
    }
}

}  // namespace
