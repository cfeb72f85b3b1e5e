// The back-ends the agent itself hands to its VAD unit, against the loopback cloud: an utterance cut by
// "meta" (with the writer's energy network) and by "fixfront" gives EVENT_VAD begin and end, and its
// stream reaches the service with its end; the end of writing with no audio is answered as without
// detection; a model file the engine cannot read is an error event 22002. Each case in its own process
// (one agent per process).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "metavad_model_writer.h"
#include "metavad_signals.h"

namespace {

constexpr int kEventError = 2;
constexpr int kEventVad = 6;

// 16 kHz: quiet noise, a 1 kHz tone, quiet noise (frames of 10 ms).
std::string ToneUtterance(int quiet, int loud, int after) {
    std::string out;
    uint32_t seed = 9;
    for (int n = 0; n < (quiet + loud + after) * 160; ++n) {
        const int frame = n / 160;
        seed = seed * 1664525u + 1013904223u;
        double v = static_cast<double>(static_cast<int32_t>((seed >> 8) % 129u) - 64);
        if (frame >= quiet && frame < quiet + loud) v = 3000.0 * std::sin(2.0 * M_PI * n / 16.0);
        const int16_t s = static_cast<int16_t>(std::lround(v));
        out.push_back(static_cast<char>(s & 0xFF));
        out.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    return out;
}

// The "vad" section for that back-end, with the writer's energy network as the model file.
Json::Value detection(ChainFixture& c, const char* vadEnable, const char* engineType) {
    const std::string model = c.f.fixture->dir.path() + "/metavad.bin";
    EXPECT_TRUE(mvw::WriteFile(model, mvw::WriteModel(mvw::EnergyModel())));
    Json::Value extra(Json::objectValue);
    extra["vad"]["vad_enable"] = vadEnable;
    extra["vad"]["engine_type"] = engineType;
    extra["vad"]["res_type"] = "path";
    extra["vad"]["res_path"] = model;
    return extra;
}

struct BackEndRow {
    const char* name;
    const char* engineType;
};

class BackEndChainTest : public ::testing::TestWithParam<BackEndRow> {};

TEST_P(BackEndChainTest, UtteranceReachesTheService) {
    const BackEndRow& row = GetParam();
    ChainFixture c;
    Json::Value extra = detection(c, "1", row.engineType);
    extra["vad"]["vad_eos"] = "500";
    // The loopback cloud answers no dictation: its result time-out is not what this test is about,
    // and a loaded machine can take longer than the default from the stream's end to the check.
    extra["interact"]["result_timeout"] = "60000";
    c.start(extra);

    std::string pcm;
    if (std::string(row.engineType) == "meta") {
        const std::vector<uint8_t> bytes = FramePlan().Quiet(50).Speech(80).Quiet(150).Bytes();
        pcm.assign(bytes.begin(), bytes.end());
    } else {
        pcm = ToneUtterance(100, 100, 300);
    }
    for (std::size_t at = 0; at + 1280 <= pcm.size(); at += 1280) c.write(pcm.substr(at, 1280), ",data_encoding=raw");

    ASSERT_TRUE(c.f.listener.waitFor(kEventVad, 0)) << "no begin of speech";
    ASSERT_TRUE(c.f.listener.waitFor(kEventVad, 2)) << "no end of speech";
    ASSERT_TRUE(c.tap.waitStatus(2));
    const std::vector<TappedBlock> blocks = c.tap.blocks();
    const std::string stream = blocks.front().stream;
    ASSERT_TRUE(c.waitStreamEnd(stream));
    std::vector<std::string> errors;
    for (const std::string& e : c.f.eventsSince(0)) {
        if (e.rfind("2 ", 0) == 0) errors.push_back(e);
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    if (std::string(row.engineType) == "meta") {
        EXPECT_TRUE(blocks.back().params.isMember("confidence"));
    }
    c.stopWrite();
}

TEST(BackEndChainErrorTest, AnUnreadableModelIsAnErrorEvent) {
    ChainFixture c;
    const std::string model = c.f.fixture->dir.path() + "/metavad.bin";
    ASSERT_TRUE(mvw::WriteFile(model, std::vector<uint8_t>(64, 0x5A)));
    Json::Value extra(Json::objectValue);
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = "meta";
    extra["vad"]["res_type"] = "path";
    extra["vad"]["res_path"] = model;
    c.start(extra);
    EXPECT_TRUE(c.f.listener.waitFor(kEventError, 22002));
    EXPECT_EQ(c.f.listener.count(kEventError, 21003), 0u) << "the back-ends are part of the agent";
}

struct EmptyAudioRow {
    const char* name;
    const char* vadEnable;
    const char* engineType;
};

void PrintTo(const EmptyAudioRow& row, std::ostream* out) { *out << row.name; }

class EmptyAudioTest : public ::testing::TestWithParam<EmptyAudioRow> {};

// A wake-up and then the end of writing with nothing written: whatever detects speech, there is none
// (the silence the end of writing carries is not the application's audio), and the answer is the one
// without detection, the begin-of-speech time-out, and nothing else. No stream is begun, so no
// dictation result is waited for.
TEST_P(EmptyAudioTest, EndOfWritingWithoutAudioAnswersNoSpeech) {
    const EmptyAudioRow& row = GetParam();
    ChainFixture c;
    c.start(detection(c, row.vadEnable, row.engineType));
    const std::size_t from = c.f.listener.size();
    c.stopWrite();

    ASSERT_TRUE(c.f.listener.waitFor(kEventVad, 3)) << "no answer";
    c.f.drain();
    EXPECT_EQ(c.f.eventsSince(from), std::vector<std::string>{"6 3 0"});
    EXPECT_EQ(c.sink->count("vad_bos found"), 0);
    // The end of writing may still be on its way to the dictation unit, which lets it go unsent.
    for (const TappedBlock& block : c.tap.blocks()) {
        EXPECT_FALSE(block.inStream) << "a stream of " << block.bytes.size() << " bytes, status " << block.status;
        EXPECT_FALSE(block.sent) << "status " << block.status;
    }
}

INSTANTIATE_TEST_SUITE_P(Detection, EmptyAudioTest,
                         ::testing::Values(EmptyAudioRow{"VadOff", "0", "meta"}, EmptyAudioRow{"Meta", "1", "meta"},
                                           EmptyAudioRow{"FixFront", "1", "fixfront"}),
                         [](const ::testing::TestParamInfo<EmptyAudioRow>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(BackEnds, BackEndChainTest,
                         ::testing::Values(BackEndRow{"Meta", "meta"}, BackEndRow{"FixFront", "fixfront"}),
                         [](const ::testing::TestParamInfo<BackEndRow>& info) { return info.param.name; });

}  // namespace
