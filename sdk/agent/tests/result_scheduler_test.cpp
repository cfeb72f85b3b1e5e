// The result scheduler inside the real agent: results handed to it as the session does, events seen by
// the application's listener. Bundle keys, understanding validity, synthesis audio (raw and Speex), the
// mixed-mode ordering, the recent-stream and mixed-stream bounds; session errors, sync and connection
// events.
#include <cmath>
#include <cstring>

#include <speex/speex.h>

#include "agent_fixture.h"
#include "clocks.h"
#include "codec_codes.h"
#include "result_scheduler.h"
#include "speex_codec.h"
#include "speex_synthesis.h"
#include "stream_stats.h"

namespace {

using xelu::JsonParams;

// Compared with SeenEvent::type in seen(). The sync test at the end compares two further types, 8
// and 14, as bare numbers.
constexpr int EVENT_RESULT = 1;
constexpr int EVENT_ERROR = 2;

// Tests fill this by position, as in {"audio-1", "iat", "..."}, so the member order is part of its
// use. The first four are all strings, and swapping two of them would still compile while feeding
// wrong data.
struct ResultInput {
    std::string stream;
    std::string sub;
    std::string content;
    std::string sid = "sid-1";
    Json::Value contentItem = Json::Value(Json::objectValue);  // extra members of content[0]
    Json::Value dataParams = Json::Value(Json::objectValue);
};

class ResultSchedulerTest : public ::testing::Test {
protected:
    // The statistics are a singleton that outlives each test, and tests reuse ids such as audio-1.
    // Without the clearing, begin or end times left by one test would show up in the results of
    // the next.
    void SetUp() override { StreamStats::getInstance().clearStats(); }
    // Must run before feed(), because results is null until then. The timeout is a string of
    // milliseconds: "10000" is what the timer tests check as 10000 * 1000000 ns.
    void create(const std::string& engine, const std::string& interactTimeout = "10000") {
        Json::Value extra(Json::objectValue);
        extra["speech"]["intent_engine_type"] = engine;
        extra["interact"]["interact_timeout"] = interactTimeout;
        f.create(extra);
        results = f.impl()->getScheduler()->getResultScheduler();
        // Inside a helper an ASSERT returns from the helper only; the calling test goes on.
        ASSERT_TRUE(results);
        // Results reach the application only while working.
        f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);
        // The wakeup has to be handled before a test notes listener.size(), or its events would
        // fall into the range that the test examines.
        f.drain();
    }
    // Builds the nested description the session would pass: params.data[0].content[0] describes
    // the block, while stmid, sid and sub stand at the top. The bytes travel apart, in a map keyed
    // by content id. The call runs on the test's thread, so a test drains before it looks at the
    // listener. A now of 0 means the current time and cannot be fed as a real timestamp.
    void feed(const ResultInput& in, int64_t now = 0) {
        Json::Value content = in.contentItem;
        // Set after copying contentItem, so it wins over a cnt_id given there. It must equal the
        // key "0" of the content map passed below, which is how description and bytes are paired.
        content["cnt_id"] = "0";
        Json::Value data(Json::objectValue);
        data["params"] = in.dataParams;
        data["content"].append(content);
        Json::Value description(Json::objectValue);
        description["data"].append(data);
        Json::Value params(Json::objectValue);
        params["params"] = description;
        params["stmid"] = in.stream;
        params["sid"] = in.sid;
        params["sub"] = in.sub;
        results->processResult(JsonParams(params), {{"0", in.content}}, now == 0 ? systemTimeMillis(0) : now);
    }
    // Returns copies in arrival order, so a caller can keep the list while further events come in.
    // The index from is a listener.size() noted earlier.
    std::vector<SeenEvent> seen(std::size_t from, int type) {
        std::vector<SeenEvent> out;
        for (const SeenEvent& e : f.listener.since(from)) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }
    // Cuts the last byte, the NUL that ends a delivered text result, so that the rest parses as
    // JSON. It does not suit synthesis audio: PCM comes without that NUL and would lose half a
    // sample.
    std::vector<std::string> resultContents(std::size_t from) {
        std::vector<std::string> out;
        for (const SeenEvent& e : seen(from, EVENT_RESULT)) {
            out.push_back(e.content.empty() ? std::string() : e.content.substr(0, e.content.size() - 1));
        }
        return out;
    }
    // When the queued message what is due (monotonic clock, ns), -1 when none is; count: how many are queued.
    int64_t queuedDue(int32_t what, int* count = nullptr) {
        // With several matches the time of the last one in the queue is kept, so a test that cares
        // about duplicates asks for count as well.
        int64_t due = -1;
        int n = 0;
        for (const auto& q : f.impl()->getScheduler()->getLooper()->queuedMessages()) {
            if (q.what == what) {
                due = q.uptime;
                ++n;
            }
        }
        if (count != nullptr) {
            *count = n;
        }
        return due;
    }
    // Gives -1 while no timer is armed. Tests assert a positive value first, since -1 would also
    // satisfy a check that the timer was not moved forward.
    int64_t interactTimeoutDue() { return queuedDue(xelu::XELUScheduler::MSG_INTERACT_TIMEOUT); }

    // Declared before results on purpose of lifetime: members are destroyed in reverse order, so
    // the reference to the scheduler is released before the agent fixture goes.
    AgentFixture f;
    android::StrongRef<xelu::ResultScheduler> results;
};

// Both results arrive at 1250. The first stream began at 1000, giving bosRslt 250; the second
// ended at 1100, giving eosRslt 150. The missing counterparts differ: an unknown begin gives 0, an
// unknown end gives -1.
TEST_F(ResultSchedulerTest, BundleCarriesContentWithItsNulAndTimesFromTheStatistics) {
    create("cloud");
    StreamStats& stats = StreamStats::getInstance();
    stats.addStream("audio-1", 1000);
    stats.addStream("audio-2", 0);
    stats.setEosTime("audio-2", 1100);
    const std::size_t from = f.listener.size();
    feed({"audio-1", "iat", "{\"text\":\"hi\"}"}, 1250);
    feed({"audio-2", "iat", "{\"text\":\"ho\"}"}, 1250);
    f.drain();
    auto events = seen(from, EVENT_RESULT);
    ASSERT_EQ(2u, events.size());
    // The JSON has 13 characters and the NUL makes 14. The explicit length is needed, since a
    // string built from the literal alone would stop before the NUL.
    EXPECT_EQ(std::string("{\"text\":\"hi\"}\0", 14), events[0].content);
    EXPECT_EQ("sid-1", events[0].sid);
    EXPECT_EQ("audio-1", events[0].streamId);
    EXPECT_EQ("iat", events[0].sub);
    EXPECT_EQ(250, events[0].bosRslt);
    EXPECT_EQ(-1, events[0].eosRslt) << "no end of speech known";
    EXPECT_EQ(0, events[1].bosRslt) << "no begin of speech known";
    EXPECT_EQ(150, events[1].eosRslt);
}

// Valid rows stand first and last with two invalid ones between them, so the timer is seen to
// move, stay twice, and move again within one interaction.
TEST_F(ResultSchedulerTest, UnderstandingValidOnlyForRc0And3AndThenRestartsTheInteraction) {
    create("cloud");
    struct Row {
        std::string content;
        bool restarts;
    };
    const Row rows[] = {{"{\"intent\":{\"rc\":3}}", true},
                        {"{\"intent\":{\"rc\":4}}", false},
                        {"{\"x\":1}", false},
                        {"{\"intent\":{\"rc\":0}}", true}};
    int n = 0;
    for (const Row& row : rows) {
        const std::string stream = "audio-" + std::to_string(++n);
        StreamStats::getInstance().addStream(stream, 1);
        // Guards the false rows: with no timer armed, the -1 would pass for "not restarted".
        ASSERT_GT(interactTimeoutDue(), 0);
        // A restart re-arms the full timeout from a moment after this one; the timer armed earlier is due sooner.
        const int64_t fedAt = systemTimeNanos(1);
        feed({stream, "nlp", row.content});
        f.drain();
        // 10000 ms are 10,000,000,000 ns, more than a 32-bit int holds, hence the LL.
        EXPECT_EQ(row.restarts, interactTimeoutDue() >= fedAt + 10000LL * 1000000) << row.content;
    }
}

// A text result opens a 5000 ms window for the application's acknowledgement; a later one moves it, a
// synthesis block does not open one. The expiry (delivered here as the timer would) removes it and changes
// nothing else; an acknowledgement closes it and gives the interaction a full new timeout.
TEST_F(ResultSchedulerTest, TextResultsOpenAValidationWindowThatExpiresQuietly) {
    create("cloud");
    constexpr int64_t kMs = 1000000;
    constexpr int32_t VALIDATION = xelu::XELUScheduler::MSG_RESULT_VALIDATION;
    StreamStats::getInstance().addStream("audio-1", 1);
    int queued = 0;
    int64_t fedAt = systemTimeNanos(1);
    feed({"audio-1", "iat", "{\"text\":\"a\"}"});
    f.drain();
    int64_t due = queuedDue(VALIDATION, &queued);
    EXPECT_EQ(1, queued);
    EXPECT_GE(due, fedAt + 5000 * kMs);
    // The deadline was set between fedAt and now, so it lies between those two times plus 5000 ms.
    // The + 1 makes the strict comparison include the upper end.
    EXPECT_LT(due, systemTimeNanos(1) + 5000 * kMs + 1);
    fedAt = systemTimeNanos(1);
    feed({"audio-1", "iat", "{\"text\":\"b\"}"});
    // Fed after the second text result with no drain between, so the single window counted below
    // is checked with both of them handled.
    ResultInput raw{"audio-1", "tts", std::string(640, '\x01'), "tts-1"};
    raw.contentItem["dte"] = "raw";
    raw.contentItem["dts"] = 3;
    feed(raw);
    f.drain();
    EXPECT_GE(queuedDue(VALIDATION, &queued), fedAt + 5000 * kMs) << "moved by the later text result";
    EXPECT_EQ(1, queued) << "one window at a time";

    // Noted before the expiry, so that an equal value afterwards proves the timer was neither
    // re-armed nor removed.
    const int64_t interactDue = interactTimeoutDue();
    ASSERT_GT(interactDue, 0);
    const std::size_t from = f.listener.size();
    // Posted by hand to spare a wait of 5 seconds. The real timer message is still queued at this
    // point, so the -1 below means that it is gone too.
    f.impl()->getScheduler()->postMessage(Message(VALIDATION, 1, 0), true);
    f.drain();
    EXPECT_EQ(-1, queuedDue(VALIDATION));
    EXPECT_EQ(interactDue, interactTimeoutDue()) << "the interaction timer is left alone";
    EXPECT_TRUE(f.eventsSince(from).empty()) << "no sleep, no event";

    // The expiry has removed the window, so a new text result is needed to give the
    // acknowledgement something to close.
    feed({"audio-1", "iat", "{\"text\":\"c\"}"});
    f.drain();
    ASSERT_GT(queuedDue(VALIDATION), 0);
    // Taken before the command is sent: a timeout restarted by it is then due no earlier than this
    // time plus the full 10000 ms.
    const int64_t ackedAt = systemTimeNanos(1);
    f.send(xelu::IXELUMessage::CMD_RESULT_VALIDATION_ACK);
    f.drain();
    EXPECT_EQ(-1, queuedDue(VALIDATION));
    EXPECT_GE(interactTimeoutDue(), ackedAt + 10000 * kMs);
}

// Three blocks go in and two results come out. The 3200 raw bytes pass unchanged, the oversized
// block yields only an error, and the empty one is still delivered.
TEST_F(ResultSchedulerTest, RawSynthesisDeliveredAsPcmAndTooLongABlockIsRefused) {
    create("cloud");
    StreamStats::getInstance().addStream("audio-tts", 1);
    const std::size_t from = f.listener.size();
    ResultInput raw{"audio-tts", "tts", std::string(3200, '\x11'), "tts-1"};
    raw.contentItem["dte"] = "raw";
    raw.contentItem["dts"] = 3;
    feed(raw);
    // One byte more than the decode buffer holds: an error, never a copy past it.
    ResultInput big = raw;
    // Derived from the scheduler's own constant, so the test stays exactly one byte over the limit
    // if the buffer size changes.
    big.content.assign(xelu::ResultScheduler::DECODE_BUFFER_BYTES + 1, '\x22');
    feed(big);
    // An empty block has nothing to decode, yet it reaches the application labelled as PCM like
    // the others, even though its input says speex.
    ResultInput empty = raw;
    empty.content.clear();
    empty.contentItem["dte"] = "speex";
    feed(empty);
    f.drain();
    auto events = seen(from, EVENT_RESULT);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(std::string(3200, '\x11'), events[0].content);
    for (const SeenEvent& e : events) {
        EXPECT_NE(std::string::npos, e.info.find("\"dte\":\"pcm\"")) << e.info;
        EXPECT_NE(std::string::npos, e.info.find("\"dtf\":\"audio/L16;rate=16000\"")) << e.info;
    }
    auto errors = seen(from, EVENT_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(xelu::codec::ERROR_NO_ENOUGH_BUFFER, errors[0].arg1);
}

TEST_F(ResultSchedulerTest, SpeexSynthesisDecodedBadFrameReportedAndOtherSidDropped) {
    create("cloud");
    StreamStats::getInstance().addStream("audio-tts", 1);
    // The service's audio: narrowband Speex in our framing, cut into three blocks.
    android::StrongRef<xelu::SpeexCodec> enc(new xelu::SpeexCodec);
    ASSERT_EQ(0, enc->createEncoder(0));
    // Twelve whole narrowband frames of 160 samples, so no partial frame is left over at the end.
    std::vector<int16_t> pcm(160 * 12);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(3000 * std::sin(0.05 * i));
    }
    std::vector<char> stream(8192);
    // In and out: the capacity of the buffer on entry, the number of bytes written on return. The
    // m passed to decode below works the same way.
    int n = static_cast<int>(stream.size());
    ASSERT_EQ(0, enc->encode(reinterpret_cast<const char*>(pcm.data()), static_cast<int>(pcm.size() * 2), stream.data(),
                             &n, 8));
    stream.resize(n);
    // A separate decoder run over the uncut stream gives the reference. Speex is lossy, so the
    // delivered audio cannot be compared with the original samples.
    android::StrongRef<xelu::SpeexCodec> dec(new xelu::SpeexCodec);
    ASSERT_EQ(0, dec->createDecoder(0));
    std::vector<char> expected(64000);
    int m = static_cast<int>(expected.size());
    ASSERT_EQ(0, dec->decode(stream.data(), n, expected.data(), &m));

    const std::size_t from = f.listener.size();
    // Integer division may leave a remainder, which the last block takes by running from 2 * third
    // to the end of the stream.
    const std::size_t third = stream.size() / 3;
    // In these tests dts is 0 for the first block, 1 for a middle one, 2 for the last, and 3 for a
    // synthesis that comes as one block.
    auto block = [&](const std::string& sid, int dts, const std::string& bytes) {
        ResultInput in{"audio-tts", "tts", bytes, sid};
        in.contentItem["dte"] = "speex;8";
        in.contentItem["dts"] = dts;
        feed(in);
    };
    block("tts-1", 0, std::string(stream.data(), third));
    // Repeats the bytes of the first block under another sid. Were it let through, there would be
    // a fifth event and the joined audio would no longer match.
    block("tts-0", 1, std::string(stream.data(), third));  // another synthesis: dropped
    block("tts-1", 1, std::string(stream.data() + third, third));
    block("tts-1", 2, std::string(stream.data() + 2 * third, stream.size() - 2 * third));
    // A new synthesis whose first frame length byte is not positive.
    const std::string bad("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
    block("tts-2", 3, bad);
    f.drain();
    auto events = seen(from, EVENT_RESULT);
    ASSERT_EQ(4u, events.size());
    std::string decoded;
    for (int i = 0; i < 3; ++i) {
        // Only the joined audio is compared, because the split of PCM between events need not
        // follow the split of the input.
        decoded += events[i].content;
    }
    // Up to 6 trailing bytes of a block wait for the next one; the end block flushes them.
    EXPECT_EQ(std::string(expected.data(), m), decoded);
    // Unlike decoded audio, the block comes with a trailing NUL and keeps its own dte, so the
    // application can see that it was not turned into PCM.
    EXPECT_EQ(bad + std::string(1, '\0'), events[3].content) << "the bad block is still delivered, as received";
    EXPECT_NE(std::string::npos, events[3].info.find("speex;8"));
    auto errors = seen(from, EVENT_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(10109, errors[0].arg1);
    EXPECT_EQ("decode speex data error.", errors[0].info);
}

// Our framing decoded frame by frame with libspeex itself: what the application must hear.
std::string libspeexDecode(const std::string& frames, bool wideband) {
    void* state = speex_decoder_init(wideband ? &speex_wb_mode : &speex_nb_mode);
    int frameSamples = 0;
    speex_decoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frameSamples);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::string pcm;
    // Sized by what the decoder reports: 160 samples per narrowband frame, 320 per wideband frame.
    std::vector<spx_int16_t> samples(static_cast<std::size_t>(frameSamples));
    for (std::size_t at = 0; at < frames.size();) {
        // Read as unsigned, since a length above 127 would turn negative where char is signed. The
        // length is not checked against what remains, so the caller must pass whole frames.
        const int n = static_cast<unsigned char>(frames[at]);
        speex_bits_read_from(&bits, const_cast<char*>(frames.data() + at + 1), n);
        EXPECT_EQ(0, speex_decode_int(state, &bits, samples.data()));
        pcm.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
        // Steps over the length byte and the frame behind it: a frame of 70 bytes moves the
        // position by 71.
        at += 1 + static_cast<std::size_t>(n);
    }
    speex_bits_destroy(&bits);
    speex_decoder_destroy(state);
    return pcm;
}

// The whole way: a text request to the loopback service, its synthesis answer in wideband Speex made by
// the service with libspeex and cut mid-frame into three frames, through the session and the result
// scheduler to the application as PCM; then a synthesis whose first length byte is broken.
TEST_F(ResultSchedulerTest, SpeexSynthesisFromTheServiceReachesTheApplicationAsPcm) {
    // 25 whole wideband frames, 8000 samples in all. With no padding needed, the decoded audio
    // must be exactly 16000 bytes, which is checked below.
    std::vector<int16_t> pcm(320 * 25);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // The two tones peak at 8000 together, well within 16 bits, so nothing wraps in the cast.
        pcm[i] = static_cast<int16_t>(6000 * std::sin(0.031 * i) + 2000 * std::sin(0.17 * i));
    }
    cloudsim::UpScript script;
    // Keyed by stream id: the answer is found by the stream_id that the write command below
    // carries.
    script.results["text-tts"] = cloudsim::speexSynthesis(pcm, true, 8, 3);
    std::vector<cloudsim::ScriptedResult> bad = cloudsim::speexSynthesis(pcm, true, 8, 1);
    // Breaks the length byte of the first frame. The copy for the later comparison is taken after
    // this change, since the block must arrive just as it was sent.
    bad[0].content[0] = '\0';
    const std::string badBlock = bad[0].content;
    script.results["text-bad"] = bad;
    f.up.setScript(script);
    // A longer interaction timeout than the default here, so that the interaction does not run out
    // during the round trips to the service.
    create("cloud", "60000");
    const std::size_t from = f.listener.size();
    // The waits below name totals relative to this count: three blocks of the good synthesis, then
    // one more for the broken one.
    const std::size_t before = f.listener.count(EVENT_RESULT);

    f.send(xelu::IXELUMessage::CMD_WRITE, 0, 0, "data_type=text,stream_id=text-tts", "say it");
    ASSERT_TRUE(f.listener.waitFor(EVENT_RESULT, -999, before + 3)) << "synthesis never delivered";
    auto events = seen(from, EVENT_RESULT);
    ASSERT_EQ(3u, events.size());
    std::string decoded;
    for (const SeenEvent& e : events) {
        EXPECT_EQ("tts", e.sub);
        EXPECT_EQ("text-tts", e.streamId);
        EXPECT_NE(std::string::npos, e.info.find("\"dte\":\"pcm\"")) << e.info;
        EXPECT_NE(std::string::npos, e.info.find("\"dtf\":\"audio/L16;rate=16000\"")) << e.info;
        decoded += e.content;
    }
    EXPECT_EQ(libspeexDecode(cloudsim::speexFrames(pcm, true, 8), true), decoded);
    EXPECT_EQ(pcm.size() * 2, decoded.size());
    EXPECT_TRUE(seen(from, EVENT_ERROR).empty());

    f.send(xelu::IXELUMessage::CMD_WRITE, 0, 0, "data_type=text,stream_id=text-bad", "and this");
    ASSERT_TRUE(f.listener.waitFor(EVENT_RESULT, -999, before + 4)) << "broken synthesis block not delivered";
    // The wait ends with the result alone. Draining lets the error that belongs to it arrive
    // before the errors are counted.
    f.drain();
    events = seen(from, EVENT_RESULT);
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(badBlock + std::string(1, '\0'), events[3].content) << "delivered as received";
    EXPECT_NE(std::string::npos, events[3].info.find("\"dte\":\"speex-wb;8\"")) << events[3].info;
    auto errors = seen(from, EVENT_ERROR);
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ(10109, errors[0].arg1);
    EXPECT_EQ("decode speex data error.", errors[0].info);
}

// One arriving result: valid is turned into rc 0 or rc 4, and name marks the result so that it can
// be recognised after delivery.
struct MixedStep {
    std::string sub;
    bool valid;
    std::string name;
};

// Each case: the results of one stream in arrival order, and the names delivered in order.
TEST_F(ResultSchedulerTest, MixedModeDeliversOneSidePerStream) {
    create("mixed");
    struct Case {
        std::vector<MixedStep> steps;
        std::vector<std::string> delivered;
    };
    // In the first case asr1 is not valid and waits; nlp1 is not valid either but settles the
    // stream, so even the valid asr2 is dropped afterwards. In the third, nlp1 and nlp2 are held
    // until nlp3 arrives valid, and all three come out in order. In the other two the first valid
    // result decides, and the other side is dropped.
    const Case cases[] = {
        {{{"asr", false, "asr1"}, {"nlp", false, "nlp1"}, {"asr", true, "asr2"}}, {"nlp1"}},
        {{{"nlp", true, "nlp1"}, {"asr", true, "asr1"}}, {"nlp1"}},
        {{{"nlp", false, "nlp1"}, {"nlp", false, "nlp2"}, {"nlp", true, "nlp3"}}, {"nlp1", "nlp2", "nlp3"}},
        {{{"asr", true, "asr1"}, {"nlp", true, "nlp1"}}, {"asr1"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new stream for each case, because the side once chosen for a stream stays chosen.
        const std::string stream = "audio-" + std::to_string(++n);
        StreamStats::getInstance().addStream(stream, 1);
        const std::size_t from = f.listener.size();
        for (const MixedStep& step : c.steps) {
            const std::string rc = step.valid ? "0" : "4";
            feed({stream, step.sub, "{\"intent\":{\"rc\":" + rc + "},\"name\":\"" + step.name + "\"}"});
        }
        f.drain();
        std::vector<std::string> names;
        for (const std::string& content : resultContents(from)) {
            Json::Value v;
            ASSERT_TRUE(JsonUtil::parse(content, v));
            names.push_back(v["name"].asString());
        }
        EXPECT_EQ(c.delivered, names) << stream;
    }
    EXPECT_GE(f.sink->count("need wait other result."), 1);
    EXPECT_GE(f.sink->count("has already notified"), 2);
}

TEST_F(ResultSchedulerTest, ElevenStreamsLeaveThreeIdsAndTheirStatisticsGo) {
    create("cloud");
    StreamStats& stats = StreamStats::getInstance();
    for (int i = 1; i <= 11; ++i) {
        const std::string stream = "audio-" + std::to_string(i);
        stats.addStream(stream, 1);
        feed({stream, "iat", "{}"});
    }
    // Read without a drain: feed() calls processResult on this thread, and the list is already
    // updated when it returns.
    const std::deque<std::string> ids = results->getStreamIds();
    EXPECT_EQ((std::deque<std::string>{"audio-9", "audio-10", "audio-11"}), ids);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_FALSE(stats.hasStream("audio-" + std::to_string(i))) << i;
    }
    EXPECT_TRUE(stats.hasStream("audio-9"));
}

// Streams 5 to 11 make seven waiting entries. Resolving audio-6 leaves six, and the cut to five
// then drops audio-5, the lowest number. Compared as text, audio-10 and audio-11 would sort before
// audio-5 and be lost instead.
TEST_F(ResultSchedulerTest, AtMostFiveMixedStreamsAndTheNewestByNumberStay) {
    create("mixed");
    // Seven streams whose cloud result waits; ids cross a digit boundary (audio-9, audio-10).
    for (int i = 5; i <= 11; ++i) {
        const std::string stream = "audio-" + std::to_string(i);
        StreamStats::getInstance().addStream(stream, 1);
        feed({stream, "nlp", "{\"intent\":{\"rc\":4}}"});
    }
    // The bound is not applied while waiting streams are added, so all seven are still here; the
    // cut shows only after the next result.
    EXPECT_EQ(7u, results->getMixedStreamIds().size());
    // A valid local result resolves one of them.
    feed({"audio-6", "asr", "{\"intent\":{\"rc\":0}}"});
    EXPECT_EQ((std::vector<std::string>{"audio-7", "audio-8", "audio-9", "audio-10", "audio-11"}),
              results->getMixedStreamIds());
}

// The des text becomes the start of the reported error message, and stmid selects the stream whose
// statistics and waiting results are affected.
JsonParams errorParams(const std::string& stream, int ignored) {
    Json::Value p(Json::objectValue);
    p["des"] = "result timeout";
    p["stmid"] = stream;
    p["sid"] = "sid-e";
    p["ignored"] = ignored;
    return JsonParams(p);
}

// Each row ends differently: 0.5 counts as low confidence, 0.8 passes that rule and is stopped by
// the ignored flag, and 0.0 is not treated as low, so the error is reported.
TEST_F(ResultSchedulerTest, ResultTimeoutByConfidenceIgnoredFlagAndMode) {
    create("cloud");
    // The confidence rule holds while the VAD is on (the fixture's agent runs without detection).
    Json::Value vad(Json::objectValue);
    vad["vad_enable"] = "1";
    ASSERT_TRUE(ParamsManager::mergeSection("vad", vad));
    // The warnings go to the session log channel.
    xelu::Logger::setNetLogLevel(0);
    StreamStats& stats = StreamStats::getInstance();
    struct Row {
        float confidence;
        int ignored;
        bool reported;
        std::string logged;
    };
    const Row rows[] = {
        {0.5f, 0, false, "has low confidence of 0.500000, ignore 10120 error."},
        {0.8f, 1, false, "has ignore=1, ignore 10120 error."},
        {0.0f, 0, true, ""},
    };
    int n = 0;
    for (const Row& row : rows) {
        const std::string stream = "audio-" + std::to_string(++n);
        stats.addStream(stream, 1);
        stats.setConfidence(stream, row.confidence);
        const std::size_t from = f.listener.size();
        results->onError(10120, errorParams(stream, row.ignored));
        f.drain();
        // Only the time-out's own report counts: turning the VAD on may make the speech chain report
        // its own start failure at any moment.
        std::vector<SeenEvent> errors;
        for (const SeenEvent& e : seen(from, EVENT_ERROR)) {
            if (e.arg1 == 10120) {
                errors.push_back(e);
            }
        }
        // Fatal rather than EXPECT, because errors[0] is read below when the row is a reported
        // one.
        ASSERT_EQ(row.reported ? 1u : 0u, errors.size()) << stream;
        if (row.reported) {
            EXPECT_EQ("result timeout&intent_engine_type=cloud", errors[0].info);
            EXPECT_EQ("sid-e", errors[0].sid);
        } else {
            // The stream id at the front ties the warning to this row, and the exact count shows
            // that it was logged once.
            EXPECT_EQ(1, f.sink->count(stream + " " + row.logged)) << stream;
        }
        // Holds for all three rows: a time-out ends the stream whether or not the application
        // hears of it.
        EXPECT_FALSE(stats.hasStream(stream)) << "ended and cleared";
    }
}

// The local result has rc 4, so it is held for the cloud side. The time-out means no cloud answer
// will come, and the held result goes out before the error.
TEST_F(ResultSchedulerTest, MixedTimeoutReleasesTheWaitingLocalResultFirst) {
    create("mixed");
    StreamStats::getInstance().addStream("audio-1", 1);
    feed({"audio-1", "asr", "{\"intent\":{\"rc\":4},\"name\":\"asr1\"}"});
    const std::size_t from = f.listener.size();
    results->onError(10120, errorParams("audio-1", 0));
    f.drain();
    std::vector<int> types;
    for (const SeenEvent& e : f.listener.since(from)) {
        // Other events of the running agent may fall in between, so only the order of these two
        // types is compared.
        if (e.type == EVENT_RESULT || e.type == EVENT_ERROR) {
            types.push_back(e.type);
        }
    }
    EXPECT_EQ((std::vector<int>{EVENT_RESULT, EVENT_ERROR}), types);
    EXPECT_EQ(1, f.sink->count("audio-1, nlp 10120, notified saved asr result."));
}

TEST_F(ResultSchedulerTest, ConnectionErrorsOnlyLoggedInLocalMode) {
    create("local");
    const std::size_t from = f.listener.size();
    // The stream id is empty, since a connection error belongs to no single stream.
    results->onError(10205, errorParams("", 0));
    f.drain();
    EXPECT_TRUE(seen(from, EVENT_ERROR).empty());
    EXPECT_EQ(1, f.sink->count("errorCode=10205, result timeout."));
    // The same code in cloud mode is reported.
    f.send(xelu::IXELUMessage::CMD_SET_PARAMS, 0, 0, "{\"speech\":{\"intent_engine_type\":\"cloud\"}}");
    // The mode change has to be handled before onError is called, or the error would still be
    // judged by the local mode.
    f.drain();
    results->onError(10205, errorParams("", 0));
    f.drain();
    EXPECT_EQ(1u, seen(from, EVENT_ERROR).size());
}

TEST_F(ResultSchedulerTest, SyncOutcomesAndDisconnection) {
    create("cloud");
    const std::size_t from = f.listener.size();
    Json::Value q(Json::objectValue);
    q["dtype"] = 4;
    // A string that itself contains JSON, not a nested object.
    q["result"] = "{\"sid\":\"s4\"}";
    results->onSyncResult(JsonParams(q), 0);
    Json::Value s(Json::objectValue);
    s["dtype"] = 1;
    s["result"] = "{\"sid\":\"s1\"}";
    results->onSyncResult(JsonParams(s), 3);
    results->onConnectionChanged(0);
    f.drain();
    std::vector<SeenEvent> events;
    for (const SeenEvent& e : f.listener.since(from)) {
        // Leaves out what else the running agent may send, including type 8 events with arg1 25,
        // so that just the three provoked events remain.
        if ((e.type == 8 && e.arg1 != 25) || e.type == 14) {
            events.push_back(e);
        }
    }
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ("8 24 0 query sync status success.", events[0].text() + " " + events[0].info);
    EXPECT_EQ(4, events[0].syncDtype);
    EXPECT_EQ("8 13 3 sync data error, dataType=1", events[1].text() + " " + events[1].info);
    // The result did hold the sid s1, so the empty value shows that it is held back for this data
    // type, not that it was absent.
    EXPECT_EQ("", events[1].sid) << "no sid for data type 1";
    EXPECT_EQ("14 0 0 server disconnected.", events[2].text() + " " + events[2].info);
    EXPECT_EQ(-1, events[2].syncDtype) << "no bundle";
}

}  // namespace
