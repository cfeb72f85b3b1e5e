// An agent created with the SDK's default VAD settings (no "vad" section: detection on, engine "meta",
// no model path) finds the model installed with the SDK: a wake-up starts detection without an error,
// and the audio that follows gets the answers it gets with a model named. One table, each row in its
// own process (one agent each).
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "metavad_signals.h"

namespace {

constexpr int kEventError = 2;
constexpr int kEventVad = 6;
constexpr int kVadBegin = 0;
constexpr int kVadEnd = 2;
constexpr int kVadNoSpeech = 3;
constexpr int kVadVolume = 1;  // the volume while in speech, many times

// What a VAD that cannot start reports: the model not loaded, and then each block without an engine.
constexpr int kModelNotLoaded = 22002;
constexpr int kNoVadEngine = 21003;

struct VadRow {
    const char* name;
    std::string audio;           // written in 1280-byte blocks after the wake-up
    bool stopWrite;              // the end of writing after the audio
    std::vector<int> vadEvents;  // the EVENT_VAD argument 1s but the volume, all of them, in order
};

std::string bytesOf(const FramePlan& plan) {
    const std::vector<uint8_t> bytes = plan.Bytes();
    return std::string(bytes.begin(), bytes.end());
}

const std::vector<VadRow>& vadRows() {
    static const std::vector<VadRow> table = {
        {"NoAudioAnswersNoSpeech", "", true, {kVadNoSpeech}},
        {"QuietAudioAnswersNoSpeech", bytesOf(FramePlan().Quiet(60)), true, {kVadNoSpeech}},
        {"SpeechIsCut", bytesOf(FramePlan().Quiet(50).Speech(80).Quiet(150)), false, {kVadBegin, kVadEnd}},
    };
    return table;
}

class DefaultVadTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(DefaultVadTest, WakeUpAndAudioGetTheNormalAnswers) {
    const VadRow& row = vadRows()[GetParam()];
    ChainFixture c;
    Json::Value config = c.f.config();
    config.removeMember("vad");
    c.f.agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config).c_str(), &c.f.listener);
    ASSERT_NE(c.f.agent, nullptr);
    ASSERT_TRUE(c.f.listener.waitFor(3, 2)) << "agent never ready";
    c.wake();
    for (std::size_t at = 0; at + 1280 <= row.audio.size(); at += 1280) {
        c.write(row.audio.substr(at, 1280), ",data_encoding=raw");
    }
    if (row.stopWrite) {
        c.stopWrite();
    }
    for (const int expected : row.vadEvents) {
        EXPECT_TRUE(c.f.listener.waitFor(kEventVad, expected)) << "missing EVENT_VAD " << expected;
    }
    c.f.drain();
    std::vector<int> vad;
    for (const SeenEvent& e : c.f.listener.events()) {
        if (e.type == kEventVad && e.arg1 != kVadVolume) {
            vad.push_back(e.arg1);
        }
        EXPECT_FALSE(e.type == kEventError && (e.arg1 == kModelNotLoaded || e.arg1 == kNoVadEngine))
            << e.arg1 << " " << e.info;
    }
    EXPECT_EQ(vad, row.vadEvents);
}

INSTANTIATE_TEST_SUITE_P(Rows, DefaultVadTest, ::testing::Range<std::size_t>(0, vadRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return vadRows()[info.param].name; });

}  // namespace
