// Data streams, their sub-results and result streams, the stream manager and the session's message
// post, with result packets parsed from frames the tests build themselves (wire_codec.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_stream.h"
#include "events.h"
#include "handler_thread.h"
#include "session_listener.h"
#include "session_poster.h"
#include "stream_manager.h"
#include "sub_results.h"
#include "wire_codec.h"

using android::StrongRef;

namespace {

// A result packet of sub with its rstid, frame id and status; lrst "1" marks the last result.
StrongRef<RecvPacket> result(const std::string& sub, int rstId, int frameId, int status, bool lrst = false,
                             const std::string& extraArgs = "") {
    // The packet is sealed into a frame and parsed back, so the tests work with fields as the
    // receiving code reads them, not with values set by hand.
    wire::Result r;
    r.frameId = frameId;
    r.status = status;
    // The arguments are joined as plain text, so extraArgs must bring its own leading comma, as in
    // ,"wpgs":"1". Without lrst the key is left out altogether rather than set to another value.
    r.args = "{\"sub\":\"" + sub + "\",\"rstid\":" + std::to_string(rstId) + (lrst ? ",\"lrst\":\"1\"" : "") +
             extraArgs + "}";
    const std::string frame = wire::seal(wire::resultMessage(r), 1, 0, 0);
    std::string content;
    // The content that parse hands back is not used; each test passes the result text to addResult
    // or addPacket itself.
    StrongRef<RecvPacket> p = RecvPacket::parse(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), content);
    EXPECT_TRUE(p);
    return p;
}

// These two differ only in the innermost w. That one string decides whether a dictation result
// counts as having text.
const std::string kWords = R"({"text":{"ws":[{"cw":[{"w":"hello"}]}]}})";
const std::string kNoWords = R"({"text":{"ws":[{"cw":[{"w":""}]}]}})";

// Keeps the order of the packets, because the tests check the order of hand-over as well as the
// set of ids.
std::vector<int> frameIds(const std::vector<StrongRef<RecvPacket>>& packets) {
    std::vector<int> out;
    for (const auto& p : packets) {
        out.push_back(p->getFrameId());
    }
    return out;
}

StrongRef<SendPacket> sendPacket(const std::string& streamId, int32_t status, int32_t type = DataBlock::TYPE_AUDIO,
                                 size_t bytes = 10, const std::string& tag = "") {
    Json::Value params(Json::objectValue);
    params["stmid"] = streamId;
    params["vcmsg_type"] = 3;
    // The tag key exists only when a tag was asked for, so the other packets look like ones that
    // never had it.
    if (!tag.empty()) {
        params["tag"] = tag;
    }
    StrongRef<DataBlock> block(new DataBlock(xelu::Buffer::alloc(bytes), xelu::JsonParams(params), status, 0, 0));
    block->dataType = type;
    return StrongRef<SendPacket>(new SendPacket(block));
}

TEST(StreamNumbers, OddNumbersFirstThenEvenOnesAfterTheLastOddBelowTheModulus) {
    // Creating a DataStream takes a number from a counter shared by the process, so the test sets
    // the counter first instead of relying on what earlier tests used up.
    setNextStreamNumberForTest(1);
    EXPECT_EQ(StrongRef<DataStream>(new DataStream("a"))->getKeyIndex(), 1);
    EXPECT_EQ(StrongRef<DataStream>(new DataStream("b"))->getKeyIndex(), 3);
    // 2147483645 is the last odd number below the modulus 2147483647. Adding 2 reaches the modulus
    // and wraps to 0, from where the even numbers follow.
    setNextStreamNumberForTest(2147483645);
    EXPECT_EQ(nextStreamNumber(), 2147483645);
    EXPECT_EQ(nextStreamNumber(), 0);
    EXPECT_EQ(nextStreamNumber(), 2);
    // From the last even number the step leads to 2147483648, which wraps to 1 and so back to the
    // odd numbers. That sum no longer fits a signed 32-bit integer.
    setNextStreamNumberForTest(2147483646);
    EXPECT_EQ(nextStreamNumber(), 2147483646);
    EXPECT_EQ(nextStreamNumber(), 1);
}

TEST(DataStreamPackets, FrameIdsCountFromOneAndWrapBeforeTheModulus) {
    StrongRef<DataStream> stream(new DataStream("s1"));
    // One begin packet, two continuations and an end packet of 10 bytes each, which gives the data
    // length of 40 checked at the end.
    std::vector<StrongRef<SendPacket>> packets = {sendPacket("s1", 0, 1, 10, "t1"), sendPacket("s1", 1),
                                                  sendPacket("s1", 1), sendPacket("s1", 2)};
    ASSERT_TRUE(stream->addPacket(packets[0]));
    EXPECT_EQ(packets[0]->getFrameId(), 1);
    EXPECT_EQ(stream->getTag(), "t1");
    EXPECT_EQ(stream->getVcmsgType(), 3);
    EXPECT_EQ(stream->getDataType(), DataBlock::TYPE_AUDIO);
    EXPECT_GT(stream->getFirstDataTime(), 0);
    // The highest frame id is 2147483646 and the next is 1, not 0, since 0 is what a packet
    // without an assigned id reports. After the wrap two packets share id 1.
    stream->setNextFrameIdForTest(2147483646);
    ASSERT_TRUE(stream->addPacket(packets[1]));
    ASSERT_TRUE(stream->addPacket(packets[2]));
    EXPECT_EQ(packets[1]->getFrameId(), 2147483646);
    EXPECT_EQ(packets[2]->getFrameId(), 1);
    EXPECT_EQ(stream->getPacket(1), packets[0]);  // the first with the id
    ASSERT_TRUE(stream->addPacket(packets[3]));
    EXPECT_TRUE(stream->isEnded());
    EXPECT_EQ(stream->getDataLength(), 40u);
    // Begin and end may fall on the same clock tick, so a duration of 0 is valid.
    EXPECT_GE(stream->getDataDuration(), 0);
}

TEST(DataStreamPackets, RefusalsChangeNothingAndUseNoFrameId) {
    StrongRef<DataStream> stream(new DataStream("s1"));
    // For a stream that has sent nothing, and for a packet it does not hold, the answer is -1 and
    // not an error.
    EXPECT_EQ(stream->getLastSendTime(), -1);
    EXPECT_EQ(stream->getPacketAckTaskId(1), -1);
    EXPECT_FALSE(stream->addPacket(StrongRef<SendPacket>()));
    // A packet of another stream is refused before it gets an id: it keeps 0, and the first
    // accepted packet below still gets 1.
    StrongRef<SendPacket> other = sendPacket("s2", 0);
    EXPECT_FALSE(stream->addPacket(other));
    EXPECT_EQ(other->getFrameId(), 0);
    StrongRef<SendPacket> first = sendPacket("s1", 1);
    ASSERT_TRUE(stream->addPacket(first));
    EXPECT_EQ(first->getFrameId(), 1);
    // A stream that did not start with a begin packet has no begin fields.
    EXPECT_EQ(stream->getVcmsgType(), DataPacket::NO_TYPE);
    EXPECT_EQ(stream->getDataType(), -1);
    EXPECT_EQ(stream->getFirstDataTime(), 0);
    // Status 3 ends the stream, so the continuation after it is refused and adds nothing to the
    // count of 2 or the 20 bytes.
    ASSERT_TRUE(stream->addPacket(sendPacket("s1", 3)));
    StrongRef<SendPacket> late = sendPacket("s1", 1);
    EXPECT_FALSE(stream->addPacket(late));
    EXPECT_EQ(late->getFrameId(), 0);
    EXPECT_EQ(stream->getPacketCount(), 2u);
    EXPECT_EQ(stream->getDataLength(), 20u);
}

TEST(DataStreamFields, FirstSendTimeErrorsAndNetErrors) {
    StrongRef<DataStream> stream(new DataStream("s1"));
    // A time of 0 does not count as set. The first real value, 500, is kept and the later 900 is
    // ignored.
    stream->setFirstSendTime(0);
    stream->setFirstSendTime(500);
    stream->setFirstSendTime(900);
    EXPECT_EQ(stream->getFirstSendTime(), 500);
    // A sub without a recorded error reads as 0.
    EXPECT_EQ(stream->getErrorCode("nlp"), 0);
    stream->setErrorCode("none", 10142);
    stream->setErrorCode("none", 10142);
    EXPECT_EQ(stream->getErrorCode("none"), 10142);

    StrongRef<XELUError> send1(new XELUError("UpConn", XELUError::TYPE_NETWORK, 10204, "send", "UpSendError"));
    // A separate object with the same fields as send1, to show that duplicates are found by
    // content and not by pointer.
    StrongRef<XELUError> send1Again(new XELUError("UpConn", XELUError::TYPE_NETWORK, 10204, "send", "UpSendError"));
    StrongRef<XELUError> recv(new XELUError("UpConn", XELUError::TYPE_NETWORK, 10205, "recv", "UpRecvError"));
    StrongRef<XELUError> send2(new XELUError("UpConn", XELUError::TYPE_NETWORK, 10200, "net", "UpSendError"));
    // Of the five errors added, three stay: send1 once, recv, and send2, which has the same name
    // as send1 but another code and so is no duplicate.
    stream->addNetErrors({send1, send1, recv});
    stream->addNetErrors({send1Again, send2});
    ASSERT_EQ(stream->getNetErrors().size(), 3u);
    // An empty name matches nothing and does not clear the list; a real name removes each error
    // that carries it, here both send errors.
    stream->removeNetErrors("");
    EXPECT_EQ(stream->getNetErrors().size(), 3u);
    stream->removeNetErrors("UpSendError");
    ASSERT_EQ(stream->getNetErrors().size(), 1u);
    EXPECT_EQ(stream->getNetErrors()[0], recv);
}

TEST(DataStreamResults, ExpectedSubsAreSetOnceWithKcAsNlp) {
    // The command is split at the dashes, kc is stored as nlp and empty parts are dropped, so
    // iat--nlp gives two subs.
    const struct {
        const char* cmd;
        std::vector<std::string> subs;
    } cases[] = {{"iat-kc", {"iat", "nlp"}}, {"iat--nlp", {"iat", "nlp"}}, {"tts", {"tts"}}, {"", {}}};
    for (const auto& c : cases) {
        StrongRef<DataStream> stream(new DataStream("s1"));
        stream->setExpectedSubs(c.cmd);
        // The second call has an effect only where the first left the list empty: after iat-kc the
        // list stays iat, nlp, while after an empty command it becomes tts, nlp.
        stream->setExpectedSubs("tts-kc");
        EXPECT_EQ(stream->getExpectedSubs(), (c.subs.empty() ? std::vector<std::string>{"tts", "nlp"} : c.subs))
            << c.cmd;
    }
}

TEST(DataStreamResults, ResultIndexesSkipSpeechSynthesisContinuations) {
    StrongRef<DataStream> stream(new DataStream("s1"));
    // Both subs get the same shape, one rstid with statuses 0, 1 and 2, so a difference in the
    // indexes can come only from the sub.
    std::vector<StrongRef<RecvPacket>> tts = {result("tts", 1, 1, 0), result("tts", 1, 2, 1), result("tts", 1, 3, 2)};
    std::vector<StrongRef<RecvPacket>> nlp = {result("nlp", 1, 1, 0), result("nlp", 1, 2, 1), result("nlp", 1, 3, 2)};
    for (const auto& p : tts) {
        stream->addResult(p, "");
    }
    for (const auto& p : nlp) {
        stream->addResult(p, "");
    }
    // Only the opening tts packet takes an index. Its continuations stay at 0 and use none up, so
    // the three nlp packets get 2, 3 and 4.
    EXPECT_EQ(tts[0]->getResultIndex(), 1);
    EXPECT_EQ(tts[1]->getResultIndex(), 0);
    EXPECT_EQ(tts[2]->getResultIndex(), 0);
    EXPECT_EQ(nlp[0]->getResultIndex(), 2);
    EXPECT_EQ(nlp[2]->getResultIndex(), 4);
    // Packets with the same sub and rstid are filed into one receive stream. It is looked up by
    // the rstid as text, although the packet arguments carry a number.
    EXPECT_EQ(stream->getRecvStreams("nlp").size(), 1u);
    EXPECT_TRUE(stream->getRecvStream("tts", "1"));
    EXPECT_FALSE(stream->getRecvStream("iat", "1"));
    stream->setRecvStreamErrorCode("nlp", "1", 10120);
    EXPECT_EQ(stream->getRecvStream("nlp", "1")->getErrorCode(), 10120);
}

// Each row files finished one-packet streams and asks whether the whole answer has arrived. When
// iat is announced it must be final and have text, and the other subs must answer each rstid that
// has text; without iat, each announced sub must be complete.
TEST(DataStreamResults, CompletenessFollowsDictationAndTheAnnouncedSubs) {
    struct Filed {
        std::string sub;
        int rstId;
        std::string text;
        bool lrst;
    };
    struct Case {
        const char* name;
        std::string cmd;
        std::vector<Filed> results;  // each a complete one-packet result stream
        bool complete;
    };
    // In the second row iat has text at 1 and 2 but nlp covers only 2, so the answer is
    // incomplete. Having nothing left to wait for is not enough either: iat alone, or an empty
    // announcement, stays incomplete.
    const Case cases[] = {
        {"iat with text at 1 and 2, nlp answers both",
         "iat-nlp",
         {{"iat", 1, kWords, false}, {"iat", 2, kWords, true}, {"nlp", 1, "", false}, {"nlp", 2, "", true}},
         true},
        {"iat with text at 1 and 2, nlp answers only 2",
         "iat-nlp",
         {{"iat", 1, kWords, false}, {"iat", 2, kWords, true}, {"nlp", 2, "", true}},
         false},
        {"iat without any text", "iat-nlp", {{"iat", 1, kNoWords, true}, {"nlp", 1, "", true}}, false},
        {"iat the only announced sub", "iat", {{"iat", 1, kWords, true}}, false},
        {"iat not yet final", "iat-nlp", {{"iat", 1, kWords, false}, {"nlp", 1, "", true}}, false},
        {"nlp and tts, tts complete, nlp not", "nlp-tts", {{"tts", 1, "", true}, {"nlp", 1, "", false}}, false},
        {"nlp and tts both complete", "nlp-tts", {{"tts", 1, "", true}, {"nlp", 1, "", true}}, true},
        {"nothing announced", "", {{"nlp", 1, "", true}}, false},
    };
    for (const Case& c : cases) {
        StrongRef<DataStream> stream(new DataStream("s1"));
        // The announced subs are set before any result is filed, because completeness is judged
        // against them.
        stream->setExpectedSubs(c.cmd);
        for (const Filed& f : c.results) {
            // Frame id 1 with status 3 makes each result a finished stream of its own, so a row
            // turns only on rstids, text and the lrst mark.
            stream->addResult(result(f.sub, f.rstId, 1, 3, f.lrst), f.text);
        }
        EXPECT_EQ(stream->isResultComplete(), c.complete) << c.name;
    }
}

// With wpgs the last rstid counts even without text: iat ends at 2 with no words, and nlp must
// still answer 2. An nlp answer to 1 alone is not enough.
TEST(DataStreamResults, WpgsDictationNeedsTheOtherSubsForItsLastRstIdAndOnceCompleteStaysSo) {
    StrongRef<DataStream> stream(new DataStream("s1"));
    stream->setExpectedSubs("iat-nlp");
    stream->addResult(result("iat", 1, 1, 3, false, ",\"wpgs\":\"1\""), kWords);
    stream->addResult(result("iat", 2, 1, 3, true, ",\"wpgs\":\"1\""), kNoWords);
    EXPECT_FALSE(stream->isResultComplete());
    stream->addResult(result("nlp", 1, 1, 3, false), "");
    EXPECT_FALSE(stream->isResultComplete());
    stream->addResult(result("nlp", 2, 1, 3, true), "");
    EXPECT_TRUE(stream->isResultComplete());
    // A late iat packet with status 0 opens an unfinished stream, yet the earlier verdict stays.
    // Completeness does not go back to false once reached.
    stream->addResult(result("iat", 3, 1, 0, false, ",\"wpgs\":\"1\""), kWords);
    EXPECT_TRUE(stream->isResultComplete());
}

TEST(RecvStreams, PacketsAreHandedOnInFrameOrderOnce) {
    RecvStream stream;
    // Frame 2 arrives first and is held back. Once frame 1 is filed, both come out in order, and a
    // second take does not return them again.
    stream.addPacket(result("iat", 1, 2, 1), "");
    EXPECT_TRUE(stream.takeReadyPackets().empty());
    stream.addPacket(result("iat", 1, 1, 0), kWords);
    EXPECT_EQ(frameIds(stream.takeReadyPackets()), (std::vector<int>{1, 2}));
    EXPECT_FALSE(stream.isComplete());
    // Status 2 closes the stream, and with frames 1 to 3 filed it is complete. Before this packet
    // it had no gap but also no end.
    stream.addPacket(result("iat", 1, 3, 2, true), "");
    EXPECT_EQ(frameIds(stream.takeReadyPackets()), (std::vector<int>{3}));
    EXPECT_TRUE(stream.takeReadyPackets().empty());
    EXPECT_TRUE(stream.isComplete());
    EXPECT_TRUE(stream.isLastResult());
    EXPECT_TRUE(stream.hasText());

    // The end frame 3 is here but 2 is missing, so the stream is not complete and only frame 1 is
    // handed on; frame 3 has to wait behind the gap.
    RecvStream gap;
    gap.addPacket(result("nlp", 1, 1, 0), kWords);
    gap.addPacket(result("nlp", 1, 3, 2), "");
    EXPECT_FALSE(gap.isComplete());
    EXPECT_EQ(frameIds(gap.takeReadyPackets()), (std::vector<int>{1}));
    // Filling the gap completes the stream although frames 2 and 3 have not been taken yet:
    // completeness depends on what was filed, not on what was handed on.
    gap.addPacket(result("nlp", 1, 2, 1), "");
    EXPECT_TRUE(gap.isComplete());
    EXPECT_FALSE(gap.isLastResult());  // no "lrst"
    EXPECT_FALSE(gap.hasText());       // only dictation has text

    RecvStream single;
    // One packet with frame id 1 and status 3 is a complete stream, and an rstid of 0 does not
    // prevent that.
    single.addPacket(result("iat", 0, 1, 3), "");
    EXPECT_TRUE(single.isComplete());
}

TEST(RecvStreams, DictationTextCountsOnlyWhenItHoldsWords) {
    // One non-empty w anywhere is enough, even after an empty one. Wrong shapes, such as a cw that
    // is a string or a w that is a number, and text that is not JSON count as empty instead of
    // failing.
    const struct {
        const char* text;
        bool empty;
    } cases[] = {
        {R"({"text":{"ws":[{"cw":[{"w":"hi"}]}]}})", false},
        {R"({"text":{"ws":[{"cw":[{"w":""}]},{"cw":[{"w":"x"}]}]}})", false},
        {R"({"text":{"ws":[]}})", true},
        {R"({"text":{"ws":[{"cw":[{"w":""}]}]}})", true},
        {R"({"text":{"ws":[{"cw":[]},{"cw":"odd"},{"cw":[{"w":5}]}]}})", true},
        {R"({"text":"plain"})", true},
        {R"([1,2])", true},
        {"not json", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecvStream::isTextEmpty(c.text), c.empty) << c.text;
    }
}

TEST(SubResultsCompleteness, HighestRstIdMustEqualThePacketsFiled) {
    struct Case {
        const char* name;
        std::vector<int> rstIds;  // one single-packet stream each; the last one is marked lrst
        bool complete;
    };
    // For 1 and 3 the highest rstid is 3 but only two packets are filed, so one is missing. A lone
    // 0 is complete although 0 does not equal its count of one. For 3, 1, 2 the count fits, but
    // lrst sits on rstid 2 and not on 3.
    const Case cases[] = {
        {"1, 2, 3", {1, 2, 3}, true},
        {"1, 3 (2 missing)", {1, 3}, false},
        {"all 0", {0}, true},
        {"3, 1, 2 in arrival order", {3, 1, 2}, false},  // the stream of the highest is not the last result
    };
    for (const Case& c : cases) {
        SubResults sub;
        for (size_t i = 0; i < c.rstIds.size(); ++i) {
            // The last packet to arrive gets lrst, whatever its rstid, which is what makes the 3,
            // 1, 2 row fail.
            sub.addPacket(result("nlp", c.rstIds[i], 1, 3, i + 1 == c.rstIds.size()), "");
        }
        EXPECT_EQ(sub.isComplete(), c.complete) << c.name;
    }
    // Before the first packet there is no last rstid (-1), and an empty set is not complete.
    SubResults fresh;
    EXPECT_EQ(fresh.getLastRstId(), -1);
    EXPECT_FALSE(fresh.isComplete());
    EXPECT_TRUE(fresh.addPacket(result("nlp", 1, 1, 3), ""));
    // The first packet fixed the sub as nlp, so a tts packet is refused and the last rstid stays
    // 1.
    EXPECT_FALSE(fresh.addPacket(result("tts", 1, 1, 3), ""));
    EXPECT_EQ(fresh.getLastRstId(), 1);
}

TEST(SubResultsCompleteness, RstIdsWithTextComeHighestFirst) {
    SubResults sub;
    sub.addPacket(result("iat", 1, 1, 3), kWords);
    // The rstid without words is left out of the list but still counts as filed, so 1, 2, 3
    // remains without a gap and the set is complete.
    sub.addPacket(result("iat", 2, 1, 3), kNoWords);
    sub.addPacket(result("iat", 3, 1, 3, true), kWords);
    EXPECT_EQ(sub.getRstIdsWithText(), (std::vector<int32_t>{3, 1}));
    EXPECT_TRUE(sub.isComplete());
    EXPECT_FALSE(sub.isWpgs());
}

// The begin packet (status 0) is what gives the stream its data type; without it the type would be
// -1 and lookups by kind would not work. Scene is set separately, because it does not come from
// the packet.
StrongRef<DataStream> openedStream(const std::string& id, int32_t type, const std::string& scene) {
    StrongRef<DataStream> stream(new DataStream(id));
    stream->addPacket(sendPacket(id, 0, type));
    stream->setScene(scene);
    return stream;
}

std::vector<std::string> ids(const std::vector<StrongRef<DataStream>>& streams) {
    std::vector<std::string> out;
    for (const auto& s : streams) {
        out.push_back(s->getStreamId());
    }
    return out;
}

TEST(StreamManagerRegistry, TrimKeepsTheNewestAndRemoveTakesEveryCopy) {
    // Three streams are trimmed to more than there are, to fewer, and to none. Keeping 5 leaves
    // all 3, keeping 2 drops S1 as the oldest, and keeping 0 empties the manager.
    for (int keep : {5, 2, 0}) {
        StreamManager manager;
        for (const char* id : {"S1", "S2", "S3"}) {
            manager.addStream(StrongRef<DataStream>(new DataStream(id)));
        }
        manager.trimStreams(keep);
        std::vector<StrongRef<DataStream>> after;
        StrongRef<DataStream> first = manager.getStream("S1");
        EXPECT_EQ(manager.getStreamCount(), static_cast<size_t>(std::min(keep, 3))) << keep;
        EXPECT_EQ(static_cast<bool>(first), keep >= 3) << keep;
        EXPECT_EQ(static_cast<bool>(manager.getStream("S2")), keep >= 2) << keep;
        EXPECT_EQ(static_cast<bool>(manager.getStream("S3")), keep >= 1) << keep;
    }
    StreamManager manager;
    EXPECT_FALSE(manager.getStream("S1"));
    StrongRef<DataStream> a(new DataStream("S1"));
    manager.addStream(a);
    manager.addStream(StrongRef<DataStream>(new DataStream("S2")));
    // The manager accepts a second stream with an id it already holds. A lookup returns the older
    // one, and removal by id takes both, leaving only S2.
    manager.addStream(StrongRef<DataStream>(new DataStream("S1")));
    EXPECT_EQ(manager.getStream("S1"), a);  // the oldest
    manager.removeStream("S1");
    EXPECT_FALSE(manager.getStream("S1"));
    EXPECT_EQ(manager.getStreamCount(), 1u);
}

TEST(StreamManagerRegistry, ThePreviousStreamIsTheNearestEarlierOfTheSameKind) {
    // Same kind means equal data type and equal scene. S3 passes over the text stream S2 and finds
    // S1, but in scene Y it finds nothing.
    const struct {
        const char* name;
        const char* s3Scene;
        const char* query;
        const char* previous;  // "" none
    } cases[] = {
        {"S3 after S1 over S2", "X", "S3", "S1"}, {"S2 is text", "X", "S2", ""}, {"S1 is first", "X", "S1", ""},
        {"S3 in another scene", "Y", "S3", ""},   {"unknown id", "X", "S9", ""}, {"empty id", "X", "", ""},
    };
    for (const auto& c : cases) {
        StreamManager manager;
        manager.addStream(openedStream("S1", DataBlock::TYPE_AUDIO, "X"));
        manager.addStream(openedStream("S2", DataBlock::TYPE_TEXT, "X"));
        manager.addStream(openedStream("S3", DataBlock::TYPE_AUDIO, c.s3Scene));
        // The output reference starts out filled, so a row without a previous stream also shows
        // that the call clears it instead of leaving the old value.
        StrongRef<DataStream> previous(new DataStream("stale"));
        StrongRef<DataStream> found = manager.getStreamAndPrevious(c.query, previous);
        // The stream itself is found by its id whether or not it has a predecessor; only the
        // unknown S9 and the empty id give none.
        EXPECT_EQ(found ? found->getStreamId() : "", std::string(c.query == std::string("S9") ? "" : c.query))
            << c.name;
        EXPECT_EQ(previous ? previous->getStreamId() : "", c.previous) << c.name;
    }
    StreamManager manager;
    for (const char* id : {"S1", "S2", "S3"}) {
        const int32_t type = std::string(id) == "S2" ? DataBlock::TYPE_TEXT : DataBlock::TYPE_AUDIO;
        manager.addStream(openedStream(id, type, "X"));
    }
    // The list already holds S2. The call appends to it: S3 is added as the later audio stream,
    // while S2 is text and is not added a second time.
    std::vector<StrongRef<DataStream>> after = {manager.getStream("S2")};
    manager.getStreamsAfter("S1", DataBlock::TYPE_AUDIO, after);
    EXPECT_EQ(ids(after), (std::vector<std::string>{"S2", "S3"}));
    // An id the manager does not hold adds nothing, and the list keeps its two entries.
    manager.getStreamsAfter("S9", DataBlock::TYPE_AUDIO, after);
    EXPECT_EQ(after.size(), 2u);
}

// Notes the messages that reach the session's handler. handleMessage runs on the looper thread
// while the test reads from its own, so both sides take the mutex.
class Recorder : public xelu::Handler {
public:
    explicit Recorder(const StrongRef<android::Looper>& looper) : xelu::Handler(looper) {}
    void handleMessage(const Message& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        whats.push_back(message.what);
        // The number is stored before the event is set, so a test woken by done finds this message
        // in the list.
        if (message.what == SESSION_MSG_AFTER_REGISTERED) {
            done.set();
        }
    }
    // Returns a copy made under the lock, so the caller can compare it while the looper thread
    // goes on.
    std::vector<int> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return whats;
    }
    // Set when SESSION_MSG_AFTER_REGISTERED arrives, which the test below posts as its last
    // message before it waits.
    Event done;

private:
    std::mutex mutex;
    std::vector<int> whats;  // guarded by mutex
};

TEST(SessionMessages, PostsBeforeBeginAndAfterEndAreDropped) {
    StrongRef<xelu::HandlerThread> thread(new xelu::HandlerThread("XELUSession"));
    // The thread has to run before its looper is handed to the recorder.
    ASSERT_EQ(0, thread->start(0));
    StrongRef<Recorder> recorder(new Recorder(thread->getLooper()));
    SessionPoster poster;
    // No handler is attached yet, so these two posts are dropped and not kept for later; the list
    // compared below has neither.
    poster.sendMessage(Message(SESSION_MSG_RESULT), false);
    poster.sendMessageDelayed(Message(SESSION_MSG_RESET), 0);
    poster.attach(recorder);
    poster.sendMessage(Message(SESSION_MSG_UP_STATUS, 0, 1), false);
    // Posted last and with a delay, so when it arrives the status message before it has been
    // handled too.
    poster.sendMessageDelayed(Message(SESSION_MSG_AFTER_REGISTERED), 1);
    recorder->done.wait();
    // Detaching comes only after the wait, so both accepted messages are already recorded; the
    // send error posted afterwards must not appear.
    poster.detach();
    EXPECT_FALSE(poster.isAttached());
    poster.sendMessage(Message(SESSION_MSG_SEND_ERROR), true);
    EXPECT_EQ(recorder->received(), (std::vector<int>{SESSION_MSG_UP_STATUS, SESSION_MSG_AFTER_REGISTERED}));
    // The looper is stopped and joined before the count below, which leaves the test's own
    // reference as the only one.
    thread->requestExit();
    EXPECT_EQ(0, thread->join());
    // Detached, the poster holds no reference to the session's handler (checked once the looper,
    // which holds one while it dispatches, has stopped).
    EXPECT_EQ(recorder->getStrongCount(), 1);
}

}  // namespace
