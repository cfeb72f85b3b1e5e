// End to end on a synthesised room: a talker at a known angle, the loudspeaker's echo and
// diffuse noise, laid out in stretches so that echo and noise suppression are measured apart
// against microphone 0; and the wake-up direction query on the talker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "demo_measure.h"
#include "test_engine_util.h"

using namespace engine_test;
namespace sc = corvane::scene;

namespace {

constexpr double kSeconds = 20.0;
constexpr double kSnrDb = 15.0;
constexpr double kEchoDb = 0.0;
constexpr double kSettleSeconds = 1.0;
constexpr long kMaxLag = 8192;
// Margins the engine must keep (measured values are printed with the test).
constexpr double kMinEchoReductionDb = 20.0;
constexpr double kMinNoiseReductionDb = 6.0;
constexpr double kMinTalkerDb = -10.0;  // attenuated by the filters, not muted
constexpr int kAngleTolerance = 15;
// Output timing: half a 512-point window, half a 1024-point window and the one-call pairing.
constexpr long kEngineLatency = 256 + 512 + 512;

int AngleError(int a, double b) {
    double d = std::fmod(std::fabs(a - b), 360.0);
    return static_cast<int>(std::lround(d > 180.0 ? 360.0 - d : d));
}

struct Talker {
    double azimuth;
    int beam;  // the chief beam the host would pick: fixed beam b looks at 60*b degrees
};

class EngineScene : public ::testing::TestWithParam<Talker> {};

TEST_P(EngineScene, SuppressesEchoAndNoiseAndFindsTheTalker) {
    const double azimuth = GetParam().azimuth;
    const int beam = GetParam().beam;
    const sc::StretchScene scene = sc::MakeStretchScene(kSeconds, azimuth, kSnrDb, kEchoDb, 7);
    const std::string ini = Ini({{"nChiefBeam", std::to_string(beam)}});
    Handle first(ini), second(ini);
    ASSERT_EQ(first.status(), 0);
    ASSERT_EQ(second.status(), 0);

    // When the talker-only stretch ends, the direction is asked as the daemon asks it.
    double talkerEnd = 0.0;
    for (const sc::Stretch& s : scene.stretches)
        if (s.kind == sc::kStretchTalker) talkerEnd = s.end_s;
    const size_t askAt = static_cast<size_t>(talkerEnd * sc::kSampleRate) / kFrames;

    sc::Signal out;
    ParamBlock block;
    int16_t angle = -1;
    tagBeamInfor chosen{};
    for (size_t b = 0; b < BlockCount(scene.mics); ++b) {
        const std::vector<float> frames = Block(scene.mics, scene.refs, b);
        ASSERT_EQ(CAEAppendAudioData(first.get(), frames.data(), kFrames), 0);
        ASSERT_EQ(CAERunStep_Thread1(first.get(), block.param()), 0);
        ivPointer pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        ASSERT_EQ(CAERunStep_Thread2(second.get(), block.param(), &pcm, &n, &ch), 0);
        ASSERT_EQ(ch, kOutChannels);
        const int16_t* chief = static_cast<const int16_t*>(pcm) + 3 * kFrames;
        for (int i = 0; i < n; ++i) out.push_back(chief[i]);
        if (b == askAt) {
            chosen.fPower = -1.0f;
            for (int16_t k = 0; k < 3; ++k) {
                tagBeamInfor info{};
                ASSERT_EQ(CAEGetBeamStatus(second.get(), &info, k), 0);
                if (info.fPower > chosen.fPower) chosen = info;
            }
            TCAEInforDOA request{55, 5, chosen.nPhysical};
            ASSERT_EQ(CAEGetAngleByWakeUP(second.get(), &request, &angle), 0);
        }
    }
    const long lag = corvane::demo::FindLag(out, scene.talker, kMaxLag);
    const corvane::demo::Suppression s =
        corvane::demo::Measure(out, scene.mics[0], scene.stretches, lag, kSettleSeconds);
    std::printf("engine: %s; wake-up angle %d (talker %.0f, beam %d)\n", corvane::demo::Describe(s).c_str(), angle,
                azimuth, chosen.nPhysical);
    RecordProperty("echo_reduction_db", std::to_string(s.echo_db));
    RecordProperty("noise_reduction_db", std::to_string(s.noise_db));
    RecordProperty("talker_db", std::to_string(s.talker_db));
    RecordProperty("wakeup_angle", angle);
    ASSERT_TRUE(s.complete);
    EXPECT_NEAR(s.lag, kEngineLatency, 2);
    EXPECT_GT(s.echo_db, kMinEchoReductionDb);
    EXPECT_GT(s.noise_db, kMinNoiseReductionDb);
    EXPECT_GT(s.talker_db, kMinTalkerDb);
    EXPECT_LE(AngleError(angle, azimuth), kAngleTolerance) << "angle " << angle;
}

// On a beam's axis, and ten degrees off one; named by the talker's angle.
INSTANTIATE_TEST_SUITE_P(Talkers, EngineScene, ::testing::Values(Talker{120.0, 2}, Talker{250.0, 4}),
                         [](const ::testing::TestParamInfo<Talker>& info) {
                             return "At" + std::to_string(static_cast<int>(info.param.azimuth));
                         });

// The fixture and the measurement themselves, against what they must give by construction, so
// that the margins above measure the engine.
TEST(EngineSceneFixture, StretchesHoldWhatTheirNamesSay) {
    const double snr = 12.0;
    const sc::StretchScene scene = sc::MakeStretchScene(10.0, 45.0, snr, 0.0, 3);
    ASSERT_EQ(scene.stretches.size(), 5u);
    double talkerLevel = 0.0, quietLevel = 0.0;
    const sc::Signal talker0 = sc::PlaneWave(scene.talker, 45.0)[0];
    for (const sc::Stretch& s : scene.stretches) {
        const size_t b = static_cast<size_t>(s.begin_s * sc::kSampleRate);
        const size_t e = static_cast<size_t>(s.end_s * sc::kSampleRate);
        const bool talks = s.kind == sc::kStretchTalker || s.kind == sc::kStretchDoubleTalk;
        const bool plays = s.kind == sc::kStretchFarEnd || s.kind == sc::kStretchDoubleTalk;
        EXPECT_EQ(sc::Rms(scene.talker, b, e) > 0.0, talks) << s.kind;
        EXPECT_EQ(sc::Rms(scene.speaker, b, e) > 0.0, plays) << s.kind;
        EXPECT_EQ(sc::Rms(scene.refs[0], b, e), sc::Rms(scene.speaker, b, e));
        if (s.kind == sc::kStretchTalker) talkerLevel = sc::Rms(talker0, b, e);
        if (s.kind == sc::kStretchQuiet) quietLevel = sc::Rms(scene.mics[0], b, e);
    }
    EXPECT_NEAR(20.0 * std::log10(talkerLevel / quietLevel), snr, 1.0);
    const std::string path = ::testing::TempDir() + "engine_stretches.txt";
    ASSERT_TRUE(sc::WriteStretches(path, scene.stretches));
    std::vector<sc::Stretch> back;
    ASSERT_TRUE(sc::ReadStretches(path, &back));
    std::remove(path.c_str());
    ASSERT_EQ(back.size(), scene.stretches.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].kind, scene.stretches[i].kind);
        EXPECT_NEAR(back[i].end_s, scene.stretches[i].end_s, 1e-3);
    }
}

TEST(EngineSceneFixture, LagAndLevelsOfAKnownOutput) {
    // From 90 degrees the talker reaches microphone 0 when it reaches the array's centre.
    const sc::StretchScene scene = sc::MakeStretchScene(10.0, 90.0, 15.0, 0.0, 5);
    for (long lag : {777L, -300L, 0L}) {
        // The output: microphone 0 at a tenth of its amplitude, shifted by lag samples.
        sc::Signal out(scene.mics[0].size(), 0.0f);
        for (long j = 0; j < static_cast<long>(out.size()); ++j)
            if (j - lag >= 0 && j - lag < static_cast<long>(out.size())) out[j] = 0.1f * scene.mics[0][j - lag];
        EXPECT_EQ(corvane::demo::FindLag(out, scene.talker, 2000, 1000), lag);
        const corvane::demo::Suppression s = corvane::demo::Measure(out, scene.mics[0], scene.stretches, lag, 0.5);
        ASSERT_TRUE(s.complete);
        EXPECT_NEAR(s.echo_db, 20.0, 0.01);
        EXPECT_NEAR(s.noise_db, 20.0, 0.01);
        EXPECT_NEAR(s.talker_db, -20.0, 0.01);
    }
}

}  // namespace
