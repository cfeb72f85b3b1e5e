// The speech chain end to end: audio written to a real agent becomes cloud streams at the loopback
// service, cut and labelled by the VAD unit (pass-through or a scripted detector) and encoded by the
// dictation unit; the data logs ("all.pcm", "vad_pos.txt", "<stream>.pcm") are read back as oracles.
// Each case is its own process (one agent per process).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chain_fixture.h"
#include "clocks.h"
#include "scripted_detector.h"
#include "speex_synthesis.h"
#include "stream_stats.h"
#include "vad_unit.h"

namespace {

using M = xelu::IXELUMessage;
constexpr int kEventError = 2;
constexpr int kEventVad = 6;

std::vector<int16_t> samplesOf(const std::string& pcm) {
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return samples;
}

void PrintTo(const struct PassRow& row, std::ostream* out);
void PrintTo(const struct VadRow& row, std::ostream* out);
void PrintTo(const struct RewakeupRow& row, std::ostream* out);
void PrintTo(const struct StartErrorRow& row, std::ostream* out);

struct WireStream {
    std::vector<int> statuses;
    std::vector<std::string> encodings;
    std::string content;
    std::map<std::string, std::string> beginParams;
};

WireStream wireStream(ChainFixture& c, const std::string& stream) {
    WireStream out;
    for (const XELUDataMsg::XELUCSMsg& m : c.audioMessages()) {
        const auto& data = m.muploadrequest().mdata();
        if (data.mstreaminfo().mstreamid() != stream) {
            continue;
        }
        out.statuses.push_back(data.mstreaminfo().mdatastatus());
        out.encodings.push_back(data.mcontent().mdataencode());
        out.content += data.mcontent().mcontentdata();
        if (data.mstreaminfo().mdatastatus() == XELUDataMsg::DATA_STATUS_BEGIN) {
            out.beginParams.insert(data.mdataparams().begin(), data.mdataparams().end());
        }
    }
    return out;
}

std::vector<int> statusRun(std::size_t continues) {
    std::vector<int> run{0};
    run.insert(run.end(), continues, 1);
    run.push_back(2);
    return run;
}

// With the VAD off, everything between a write and its stop is one stream, whatever the pieces.
struct PassRow {
    const char* name;
    const char* encodingParam;  // appended to the write params
    const char* wireEncoding;
};

class PassThroughTest : public ::testing::TestWithParam<PassRow> {};

TEST_P(PassThroughTest, WrittenPcmBecomesOneEncodedStream) {
    const PassRow& row = GetParam();
    ChainFixture c;
    c.start();
    // Odd pieces: the chunker holds a remainder across writes and at the end.
    const std::size_t pieces[] = {1000, 1280, 3000, 77, 3363, 1280, 2900};
    std::string pcm;
    int seed = 0;
    for (std::size_t size : pieces) {
        const std::string piece = pcmBytes(size, ++seed);
        pcm += piece;
        c.write(piece, row.encodingParam);
    }
    c.stopWrite();
    ASSERT_TRUE(c.tap.waitStatus(2));
    const std::vector<TappedBlock> blocks = c.tap.blocks();
    ASSERT_FALSE(blocks.empty());
    const std::string stream = blocks.front().stream;
    ASSERT_TRUE(c.waitStreamEnd(stream)) << stream;

    // The stream's PCM: every written byte in order, then the stop's 1280 zero bytes.
    const std::string streamPcm = pcm + std::string(1280, '\0');
    const WireStream wire = wireStream(c, stream);
    // 12900 bytes: ten whole chunks, the 100-byte tail ahead of the end block, the end.
    EXPECT_EQ(wire.statuses, statusRun(10));
    // The begin block chose the encoding of the stream; the stop's end block carries only its own label.
    for (std::size_t i = 0; i + 1 < wire.encodings.size(); ++i) {
        EXPECT_EQ(wire.encodings[i], row.wireEncoding) << i;
    }
    EXPECT_EQ(wire.beginParams.count("uncompress_block_len") ? wire.beginParams.at("uncompress_block_len") : "",
              "1280");
    if (std::string(row.wireEncoding) == "raw") {
        EXPECT_EQ(wire.content, streamPcm);
    } else {
        // libspeex itself over the whole stream: the encoder carries partial frames between blocks.
        EXPECT_EQ(wire.content, cloudsim::speexFrames(samplesOf(streamPcm), true, 10));
    }
    std::size_t uncompressed = 0;
    for (const TappedBlock& b : blocks) {
        if (b.stream == stream && b.sent) {
            uncompressed += std::stoul(b.params["uncompress_block_len"].asString());
        }
    }
    EXPECT_EQ(uncompressed, streamPcm.size());
    const TappedBlock& end = blocks.back();
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.params["out_vad_eos"].asInt(), 1);
    EXPECT_FALSE(end.params.isMember("confidence"));

    c.sleepAndCloseLogs();
    EXPECT_EQ(c.logFile("all.pcm"), streamPcm);
    EXPECT_EQ(c.logFile(stream + ".pcm"), pcm);
    // Without detection no frame is counted; the stop marks where the audio was cut.
    EXPECT_EQ(c.logFile("vad_pos.txt"), "0 force_eos \n");
    EXPECT_EQ(c.f.listener.count(kEventVad), 0u);
}

INSTANTIATE_TEST_SUITE_P(Encodings, PassThroughTest,
                         ::testing::Values(PassRow{"SpeexWideband", "", "speex-wb;10"},
                                           PassRow{"Raw", ",data_encoding=raw", "raw"}),
                         [](const ::testing::TestParamInfo<PassRow>& info) { return info.param.name; });

// With a detector, the stream is what the detector marks, with up to 15 blocks from before its begin.
struct VadRow {
    const char* name;
    std::map<int, int> script;   // block number -> detector status
    int blocks;                  // 1280-byte writes before the stop
    int firstStreamBlock;        // first written block in the stream (pre-speech included)
    int lastStreamBlock;         // last written block in the stream
    bool endsWithStop;           // the stop's block ends the stream
    std::vector<int> statuses;   // on the wire
    std::string positions;       // vad_pos.txt after the interaction
    std::vector<int> vadEvents;  // kinds of EVENT_VAD, volume events left out
    std::size_t volumeEvents;
};

class VadScriptTest : public ::testing::TestWithParam<VadRow> {};

TEST_P(VadScriptTest, TheDetectorCutsTheStream) {
    const VadRow& row = GetParam();
    xelu::VadUnit::setDetectorFactory(&ScriptedDetector::make);
    DetectorScript script;
    script.status = row.script;
    ScriptedDetector::setScript(script);
    ChainFixture c;
    Json::Value extra(Json::objectValue);
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = "meta";
    extra["vad"]["vad_eos"] = "800";
    c.start(extra);
    std::vector<std::string> written;
    for (int i = 0; i < row.blocks; ++i) {
        written.push_back(pcmBytes(1280, i + 1));
        c.write(written.back(), ",data_encoding=raw");
    }
    c.stopWrite();
    ASSERT_TRUE(c.tap.waitStatus(2));
    const std::string stream = c.tap.blocks().front().stream;
    ASSERT_TRUE(c.waitStreamEnd(stream));

    std::string expected;
    for (int i = row.firstStreamBlock; i <= row.lastStreamBlock; ++i) {
        expected += written[static_cast<std::size_t>(i)];
    }
    if (row.endsWithStop) {
        expected += std::string(1280, '\0');
    }
    const WireStream wire = wireStream(c, stream);
    EXPECT_EQ(wire.statuses, row.statuses);
    EXPECT_EQ(wire.content, expected);
    const TappedBlock end = c.tap.blocks().back();
    EXPECT_EQ(end.params["out_vad_eos"].asInt(), row.endsWithStop ? 1 : 0);
    EXPECT_EQ(end.params.isMember("confidence"), !row.endsWithStop);
    EXPECT_EQ(end.params["vad_eos"].asString(), "800");

    c.sleepAndCloseLogs();
    std::string all;
    for (const std::string& block : written) {
        all += block;
    }
    EXPECT_EQ(c.logFile("all.pcm"), all + std::string(1280, '\0'));
    EXPECT_EQ(c.logFile("vad_pos.txt"), row.positions);
    // The stream's own log holds its blocks up to, not including, the end block.
    EXPECT_EQ(c.logFile(stream + ".pcm"), expected.substr(0, expected.size() - 1280));
    c.f.drain();
    std::vector<int> kinds;
    std::size_t volumes = 0;
    for (const SeenEvent& e : c.f.listener.events()) {
        if (e.type == kEventVad) {
            if (e.arg1 == 1) {
                ++volumes;
            } else {
                kinds.push_back(e.arg1);
            }
        }
    }
    EXPECT_EQ(kinds, row.vadEvents);
    EXPECT_EQ(volumes, row.volumeEvents);
    EXPECT_EQ(ScriptedDetector::misuse(), 0);
    const auto params = ScriptedDetector::params();
    ASSERT_GE(params.size(), 5u);
    EXPECT_EQ(params[1], std::make_pair(std::string("vad_eos"), std::string("800")));
    EXPECT_EQ(params[4], std::make_pair(std::string("speech_timeout"), std::string("60000")));
}

INSTANTIATE_TEST_SUITE_P(Scripts, VadScriptTest,
                         ::testing::Values(
                             // Begin after 20 blocks: 15 blocks before it open the stream, the stop ends it.
                             VadRow{"BeginLateEndByStop",
                                    {{20, 1}},
                                    30,
                                    5,
                                    29,
                                    true,
                                    statusRun(10),
                                    "20 frame_bos audio-1\n124 frame_eos audio-1\n124 force_eos \n",
                                    {0, 2},
                                    10},
                             // Begin on the first block (nothing before it), end found on block 5; later blocks and the
                             // stop are outside any stream.
                             VadRow{"BeginFirstEndDetected",
                                    {{0, 1}, {5, 2}},
                                    10,
                                    0,
                                    5,
                                    false,
                                    statusRun(4),
                                    "0 frame_bos audio-1\n24 frame_eos audio-1\n44 force_eos \n",
                                    {0, 2},
                                    5}),
                         [](const ::testing::TestParamInfo<VadRow>& info) { return info.param.name; });

// A second end within 99 ms of an utterance's end marks a re-wakeup; the next begin within 599 ms of
// it carries "rewakeup" 1. On the frozen test clock the limits hold to the millisecond.
struct RewakeupRow {
    const char* name;
    int endGapMs;
    int beginGapMs;
    bool flagged;
};

class RewakeupTest : public ::testing::TestWithParam<RewakeupRow> {};

TEST_P(RewakeupTest, FlagOnlyWithinTheLimits) {
    const RewakeupRow& row = GetParam();
    ChainFixture c;
    c.start();
    setTestClockFrozen(true);
    c.write(pcmBytes(1280, 1));
    c.stopWrite();
    ASSERT_TRUE(c.tap.waitStatus(2, 1));
    setTestClockOffsetNanos(int64_t{row.endGapMs} * 1000000);
    // A wakeup while working ends the VAD unit's utterance with a re-wakeup end block.
    c.wake();
    ASSERT_TRUE(c.tap.waitStatus(2, 2));
    EXPECT_EQ(c.tap.blocks().back().params["rewakeup"].asInt(), 1);
    EXPECT_FALSE(c.tap.blocks().back().sent);
    setTestClockOffsetNanos(int64_t{row.endGapMs + row.beginGapMs} * 1000000);
    c.write(pcmBytes(1280, 2));
    ASSERT_TRUE(c.tap.waitStatus(0, 2));
    TappedBlock begin{};
    for (const TappedBlock& b : c.tap.blocks()) {
        if (b.status == 0) {
            begin = b;
        }
    }
    EXPECT_EQ(begin.params.isMember("rewakeup") && begin.params["rewakeup"].asInt() == 1, row.flagged);
    setTestClockFrozen(false);
    setTestClockOffsetNanos(0);
}

INSTANTIATE_TEST_SUITE_P(Limits, RewakeupTest,
                         ::testing::Values(RewakeupRow{"At99And599", 99, 599, true},
                                           RewakeupRow{"EndAt100", 100, 0, false},
                                           RewakeupRow{"BeginAt600", 99, 600, false}),
                         [](const ::testing::TestParamInfo<RewakeupRow>& info) { return info.param.name; });

TEST(LocalEngineTest, NothingGoesToTheCloudButTheStreamIsRecorded) {
    // Detected begin and end give the stream its "p_bos" and "p_eos"; block 2 begins a later stream.
    xelu::VadUnit::setDetectorFactory(&ScriptedDetector::make);
    DetectorScript script;
    script.status = {{0, 1}, {1, 2}, {2, 1}};
    ScriptedDetector::setScript(script);
    ChainFixture c;
    Json::Value extra(Json::objectValue);
    extra["speech"]["intent_engine_type"] = "local";
    extra["vad"]["vad_enable"] = "1";
    c.start(extra);
    const int64_t before = systemTimeMillis(0);
    c.write(pcmBytes(1280, 1));
    c.write(pcmBytes(1280, 2));
    ASSERT_TRUE(c.tap.waitStatus(2));
    const std::vector<TappedBlock> local = c.tap.blocks();
    ASSERT_EQ(local.size(), 2u);
    const std::string stream = local.front().stream;
    for (const TappedBlock& b : local) {
        EXPECT_TRUE(b.inStream);
        EXPECT_FALSE(b.sent);
    }
    StreamStats& stats = StreamStats::getInstance();
    EXPECT_GE(stats.getBosTime(stream), before);
    EXPECT_GE(stats.getEosTime(stream), stats.getBosTime(stream));
    EXPECT_EQ(c.logFile(stream + ".pcm"), pcmBytes(1280, 1));

    // A cloud stream after it arrives alone: the local one never entered the sender's queue ahead of it.
    c.f.send(M::CMD_SET_PARAMS, 0, 0, R"({"speech":{"intent_engine_type":"cloud"}})");
    c.f.drain();
    c.write(pcmBytes(1280, 3));
    c.stopWrite();
    ASSERT_TRUE(c.tap.waitStatus(2, 2));
    const std::string cloud = c.tap.blocks().back().stream;
    ASSERT_NE(cloud, stream);
    ASSERT_TRUE(c.waitStreamEnd(cloud));
    for (const XELUDataMsg::XELUCSMsg& m : c.audioMessages()) {
        EXPECT_EQ(m.muploadrequest().mdata().mstreaminfo().mstreamid(), cloud);
    }
}

TEST(SpeechModuleAgentTest, GrammarAndLexiconWithoutLocalRecognitionAnswerAsrNotStart) {
    ChainFixture c;
    c.start();
    const std::size_t from = c.f.listener.size();
    c.f.send(M::CMD_BUILD_GRAMMAR, 0, 0, "#BNF+IAT 1.0;");
    c.f.send(M::CMD_UPDATE_LOCAL_LEXICON, 0, 0, "");
    ASSERT_TRUE(c.f.listener.waitFor(8, 17));
    c.f.drain();
    EXPECT_EQ(c.f.eventsSince(from), (std::vector<std::string>{"8 16 -1 ASR not start", "8 17 -1 ASR not start"}));
}

// A detector that cannot start is reported at each wakeup; the dictation unit starts all the same.
struct StartErrorRow {
    const char* name;
    const char* engineType;
    const char* resType;
    std::vector<std::string> errors;  // EVENT_ERROR texts in order
    const char* logged;
};

class VadStartErrorTest : public ::testing::TestWithParam<StartErrorRow> {};

TEST_P(VadStartErrorTest, ReportedOnWakeup) {
    const StartErrorRow& row = GetParam();
    ChainFixture c;
    Json::Value extra(Json::objectValue);
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = row.engineType;
    extra["vad"]["res_type"] = row.resType;
    extra["vad"]["res_path"] = "/nonexistent/vad.bin";
    c.start(extra);
    ASSERT_TRUE(c.f.listener.waitFor(kEventError, -999, row.errors.size()));
    std::vector<std::string> errors;
    for (const SeenEvent& e : c.f.listener.events()) {
        if (e.type == kEventError) {
            errors.push_back(std::to_string(e.arg1) + " " + e.info);
        }
    }
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(c.sink->count(row.logged), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, VadStartErrorTest,
    ::testing::Values(
        StartErrorRow{
            "UnknownEngine", "xyz", "assets", {"24001 start VadUnit error."}, "invalid vad engine_type value xyz."},
        StartErrorRow{"MissingModelFile",
                      "meta",
                      "path",
                      {"10102 /nonexistent/vad.bin not found.", "-1 start VadUnit error."},
                      "init VadDetector error, error=-1."}),
    [](const ::testing::TestParamInfo<StartErrorRow>& info) { return info.param.name; });

void PrintTo(const PassRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const VadRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const RewakeupRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const StartErrorRow& row, std::ostream* out) { *out << row.name; }

}  // namespace
