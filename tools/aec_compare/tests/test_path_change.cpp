// The echo path change benchmark's parts against closed forms: the energy ratios with their floor,
// the windows, the time back to a level; the path change scenes (a tail change keeps the direct
// sound to the bit), the split of the scenes into a tuning and a measuring set, and the training
// recipe's path scenes (never what the measuring set alone draws).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

#include "echo_recovery.h"
#include "path_scene.h"
#include "train_scene.h"

namespace es = corvane::aec_scene;
namespace sc = corvane::scene;
namespace ta = corvane::trainaes;

namespace {

constexpr size_t kWindow = 1600;

TEST(EchoRecovery, EnergyRatiosWithTheRoundingFloor) {
    const sc::Signal in(kWindow, 100.0f), quiet(kWindow, 1.0f), silent(kWindow, 0.0f);
    // 100^2 over 1^2 per sample: 40 dB.
    EXPECT_NEAR(es::Removed(in, quiet, 0, kWindow).Db(), 40.0, 1e-9);
    // A silent output counts as the rounding of a 16-bit output, 1/12 per sample: 10 log10(12e4).
    EXPECT_NEAR(es::Removed(in, silent, 0, kWindow).Db(), 10.0 * std::log10(12e4), 1e-9);
    // Output 0.1 per sample (0.01 in power) is under the floor and counts as the floor too.
    EXPECT_NEAR(es::Removed(in, sc::Signal(kWindow, 0.1f), 0, kWindow).Db(), 10.0 * std::log10(12e4), 1e-6);
    // Pooled energies, not a mean of decibels: (1e4 + 1e4) / (1 + 1/12) per sample pair.
    es::Pooled p;
    p.Add(es::Removed(in, quiet, 0, kWindow));
    p.Add(es::Removed(in, silent, 0, kWindow));
    EXPECT_NEAR(p.Db(), 10.0 * std::log10(2e4 / (1.0 + 1.0 / 12.0)), 1e-9);
    EXPECT_EQ(es::Pooled().Db(), 0.0);
}

TEST(EchoRecovery, WindowsAndAlignment) {
    // The output falls by 10 dB a window: window k reads 10 k dB over an output that starts level with mic 0.
    sc::Signal in(5 * kWindow, 1000.0f), out(5 * kWindow);
    for (size_t i = 0; i < out.size(); ++i) out[i] = float(1000.0 * std::pow(10.0, -0.5 * double(i / kWindow)));
    const std::vector<es::Pooled> w = es::Windows(in, out, kWindow, kWindow, 3);
    ASSERT_EQ(w.size(), 3u);
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(w[k].Db(), 10.0 * double(k + 1), 1e-4) << k;
    // Output sample j carries scene sample j - lag.
    const sc::Signal a = es::Aligned({1, 2, 3, 4, 5}, 2, 4);
    EXPECT_EQ(a, (sc::Signal{3, 4, 5, 0}));
    EXPECT_EQ(es::Aligned({1, 2, 3}, -1, 3), (sc::Signal{0, 1, 2}));
}

TEST(EchoRecovery, TimeBackToALevel) {
    struct Case {
        std::vector<double> db;
        std::vector<bool> counted;
        size_t back;
    } cases[] = {
        {{45, 50, 41}, {true, true, true}, 0},  // never below
        {{10, 30, 45, 50}, {true, true, true, true}, 2},
        {{10, 45, 20, 45}, {true, true, true, true}, 3},   // a later dip counts
        {{10, 45, 20, 45}, {true, true, false, true}, 1},  // not where the echo is under the noise
        {{45, 45, 39.9}, {true, true, true}, 3},           // below at the end: never back
        {{40, 40}, {true, true}, 0},                       // at the level is back
    };
    for (const Case& c : cases) EXPECT_EQ(es::BackAt(c.db, c.counted, 40.0), c.back);
    EXPECT_EQ(es::Median({3, 1, 2}), 2.0);
    EXPECT_EQ(es::Median({4, 1, 3, 2}), 2.5);
}

double Correlation(const sc::Signal& a, const sc::Signal& b, size_t begin) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = begin; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

sc::Signal Tail(const ta::PathScene& s, int m) {
    sc::Signal t = s.echo[m];
    sc::AddScaled(t, s.echo_direct[m], -1.0);
    return t;
}

TEST(PathScene, ATailChangeKeepsTheDirectSoundAndDrawsANewTail) {
    ta::PathParams p = ta::HardPathParams(ta::SceneSet::kTune);
    p.seconds = 8.0;
    p.change_s = 4.0;
    ta::PathParams unchanged = p;
    unchanged.change_s = 0.0;
    const ta::PathScene a = ta::MakePathScene(p, false), b = ta::MakePathScene(unchanged, false);
    const size_t at = size_t(p.change_s * sc::kSampleRate);
    for (int m = 0; m < sc::kMicCount; ++m) {
        EXPECT_EQ(a.echo_direct[m], b.echo_direct[m]) << "mic " << m;
        EXPECT_TRUE(std::equal(a.echo[m].begin(), a.echo[m].begin() + long(at), b.echo[m].begin())) << "mic " << m;
        // After the change the tail is another draw of the same room: about as loud, and unrelated
        // (the loudspeaker's harmonics leave a few seconds of it only a few degrees of freedom).
        const sc::Signal tailA = Tail(a, m), tailB = Tail(b, m);
        EXPECT_LT(std::fabs(Correlation(tailA, tailB, at)), 0.3) << "mic " << m;
        EXPECT_NEAR(20.0 * std::log10(sc::Rms(tailA, at) / sc::Rms(tailB, at)), 0.0, 4.0) << "mic " << m;
    }
    // The tail carries most of the echo at mic 0.
    EXPECT_GT(std::pow(sc::Rms(Tail(b, 0)) / sc::Rms(b.echo[0]), 2), 0.5);
}

TEST(PathScene, TheMeasuringSetAloneDrawsItsLoudspeakersAndRooms) {
    std::set<ta::SpeakerModel> tuned, measured;
    bool longRoom = false;
    for (int i = 0; i < 2 * ta::PathCombinations(ta::SceneSet::kMeasure); ++i) {
        const ta::PathParams t = ta::DrawPathParams(ta::SceneSet::kTune, i);
        const ta::PathParams m = ta::DrawPathParams(ta::SceneSet::kMeasure, i);
        EXPECT_FALSE(ta::MeasureOnly(t.model)) << t.seed;
        EXPECT_FALSE(ta::MeasureOnlyT60(t.echo_t60)) << t.seed;
        EXPECT_NE(t.seed, m.seed);
        tuned.insert(t.model);
        measured.insert(m.model);
        longRoom = longRoom || ta::MeasureOnlyT60(m.echo_t60);
    }
    EXPECT_EQ(tuned.size() + 2, std::size(ta::kSpeakerModels));
    EXPECT_EQ(measured.size(), std::size(ta::kSpeakerModels));
    EXPECT_TRUE(longRoom);
    // The seed ranges do not meet.
    EXPECT_LE(ta::kTuneSeeds.first + ta::kSetScenes, ta::kTuneSeeds.hard);
    EXPECT_LT(ta::kTuneSeeds.hard, ta::kMeasureSeeds.first);
    EXPECT_LE(ta::kMeasureSeeds.first + ta::kSetScenes, ta::kMeasureSeeds.hard);
    // Nor do the double-talk table's tuning seeds meet either set's (the trainer's lie below both).
    EXPECT_GT(ta::kDtTuneFirst, ta::kTuneSeeds.hard);
    EXPECT_LE(ta::kDtTuneFirst + ta::kDtTuneScenes, ta::kMeasureSeeds.first);
}

// What a path scene leaves as the seed drew it.
auto Shared(const ta::SceneParams& p) {
    return std::make_tuple(p.talker_az, p.talker_t60, p.speaker_az, p.echo_t60, p.echo_db, p.snr_db,
                           p.point_noise_share, p.point_noise_az, p.chief_beam, p.talker_gain_db, p.pink_noise,
                           p.point_noise_speech);
}

TEST(PathScene, TheTrainingRecipeDrawsPathScenesOfTheTrainingSideOnly) {
    std::set<ta::SpeakerModel> models;
    std::set<ta::PathChange> changes;
    int pathScenes = 0, paused = 0, seeds = 0;
    for (uint32_t seed = 1; seed <= 400; ++seed, ++seeds) {
        const ta::SceneParams before = ta::DrawParams(seed, 12.0), p = ta::DrawParams(seed, 12.0, true);
        EXPECT_FALSE(before.path_scene);
        // The draws every scene makes are the same with path scenes as without.
        EXPECT_EQ(Shared(p), Shared(before)) << seed;
        EXPECT_FALSE(ta::MeasureOnlyT60(p.echo_t60)) << seed;
        if (!p.path_scene) {
            EXPECT_EQ(ta::Describe(p), ta::Describe(before));
            continue;
        }
        ++pathScenes;
        EXPECT_FALSE(ta::MeasureOnly(p.speaker)) << seed;
        EXPECT_GT(p.path_change_s, 0.0);
        models.insert(p.speaker);
        changes.insert(p.change);
        if (p.pause_s > 0.0) {
            ++paused;
            EXPECT_LT(p.pause_begin_s, p.path_change_s);
            EXPECT_GT(p.pause_begin_s + p.pause_s, p.path_change_s);
        }
        // A tail change keeps the loudspeaker's point; only a move changes its azimuth.
        const bool samePoint = p.speaker_dist2 == p.speaker_dist && p.speaker_below2 == p.speaker_below;
        EXPECT_EQ(samePoint, p.change == ta::PathChange::kTail) << seed;
        EXPECT_EQ(p.speaker_az2 == p.speaker_az, p.change != ta::PathChange::kMoved) << seed;
    }
    EXPECT_NEAR(double(pathScenes) / seeds, ta::kPathSceneShare, 0.1);
    EXPECT_NEAR(double(paused) / pathScenes, 0.5, 0.15);
    EXPECT_EQ(models.size() + 2, std::size(ta::kSpeakerModels));
    EXPECT_EQ(changes.size(), std::size(ta::kPathChanges));
}

}  // namespace
