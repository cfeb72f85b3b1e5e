// The engine with the shipped neural model against the same engine without it, on held-out scenes
// of the training recipe (the recipe's synthetic speech, seeds the trainer never reads): a linear
// echo path, and a hard one (soft-clipped loudspeaker, echo path moved during the talker's turn).
// The model must take far more echo off than the linear canceller leaves, and keep the talker.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "demo_measure.h"
#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEEngine.h"
#include "train_scene.h"

namespace {

namespace sc = corvane::scene;
namespace ta = corvane::trainaes;

constexpr int kFrames = 512;
constexpr int kMics = 6;
constexpr int kRefs = 2;
constexpr double kSeconds = 16.0;
constexpr long kEngineLatency = 256 + 512 + 512;
constexpr double kSettleSeconds = 1.0;

// The chief-beam output of the engine on the scene, with or without the shipped model.
sc::Signal RunEngine(const ta::TrainScene& s, bool withModel) {
    std::string ini;
    EXPECT_TRUE(corvane::caeini::CaeIniText(
        {{"nChiefBeam", std::to_string(s.p.chief_beam)}, {"aes_model", withModel ? CORVANE_AES_MODEL : ""}}, &ini));
    ivHandle h = nullptr;
    EXPECT_EQ(CAECreate(&h, ini.c_str()), 0);
    sc::Signal out;
    if (h == nullptr) return out;
    // The model's own share: the output gate, which drops what is left far under the echo
    // estimate with or without the model, stays open, the masks have no floor or guard and clipped
    // hops are heard.
    CAEEngine& engine = static_cast<CAEHandleRecord*>(h)->engine;
    engine.fEchoGate = 0.0f;
    engine.fMaskFloor = 0.0f;
    engine.fTalkerGuard = 0.0f;
    engine.bMuteClipped = false;
    std::vector<float> f(static_cast<size_t>(kFrames) * (kMics + kRefs));
    for (size_t b = 0; b < s.mics[0].size() / kFrames; ++b) {
        for (size_t i = 0; i < kFrames; ++i) {
            const size_t t = b * kFrames + i;
            for (int m = 0; m < kMics; ++m) f[i * (kMics + kRefs) + m] = s.mics[m][t];
            for (int r = 0; r < kRefs; ++r) f[i * (kMics + kRefs) + kMics + r] = s.refs[r][t];
        }
        ivPInt16 pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        EXPECT_EQ(CAEAppendAudioData(h, f.data(), kFrames), 0);
        EXPECT_EQ(CAERunStep(h, &pcm, &n, &ch), 0);
        const int16_t* chief = pcm + 3 * kFrames;
        out.insert(out.end(), chief, chief + n);
    }
    CAEDel(h);
    return out;
}

struct Case {
    const char* name;
    uint32_t seed;
    bool hard;
    double minGainDb;  // echo reduction the model must add to the engine's own
};

// Names the case in test output (the default printer would show the name pointer's bytes).
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ShippedModel : public ::testing::TestWithParam<Case> {};

TEST_P(ShippedModel, TakesOffResidualEchoAndKeepsTheTalker) {
    const Case c = GetParam();
    ta::SceneParams p = ta::DrawParams(c.seed, kSeconds);
    p.snr_db = 60.0;  // next to no noise: the echo is what is measured
    p.echo_db = 6.0;
    p.clip_level = c.hard ? 0.8 : 0.0;
    p.path_change_s = c.hard ? 0.5 * kSeconds : 0.0;  // during the talker's turn
    const ta::TrainScene s = ta::MakeScene(p, {}, {});

    const corvane::demo::Suppression off =
        corvane::demo::Measure(RunEngine(s, false), s.mics[0], s.stretches, kEngineLatency, kSettleSeconds);
    const corvane::demo::Suppression on =
        corvane::demo::Measure(RunEngine(s, true), s.mics[0], s.stretches, kEngineLatency, kSettleSeconds);
    std::printf("%s (%s)\n  without the model: %s\n  with the model:    %s\n", c.name, ta::Describe(p).c_str(),
                corvane::demo::Describe(off).c_str(), corvane::demo::Describe(on).c_str());
    RecordProperty("echo_db_without", std::to_string(off.echo_db));
    RecordProperty("echo_db_with", std::to_string(on.echo_db));
    ASSERT_TRUE(off.complete && on.complete);
    EXPECT_GT(on.echo_db, off.echo_db + c.minGainDb);
    // Alone, the talker is left as it was (the network only runs while the loudspeaker plays).
    EXPECT_NEAR(on.talker_db, off.talker_db, 1.0);
}

INSTANTIATE_TEST_SUITE_P(HeldOut, ShippedModel,
                         // Measured when the model was committed: 9.0 and 18.2 dB more than without it.
                         ::testing::Values(Case{"linear echo path", 2005, false, 5.0},
                                           Case{"saturated loudspeaker, echo path change", 2006, true, 12.0}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.hard ? "Hard" : "Linear"; });

}  // namespace
