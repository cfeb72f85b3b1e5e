// The double-talk measures against closed forms: the coherent part of a known mixture, the active
// level of bursts, and the levels the double-talk scene sets.
#include <gtest/gtest.h>

#include <cmath>

#include "echo_scene.h"

namespace es = corvane::aec_scene;
namespace sc = corvane::scene;

namespace {

constexpr size_t kSeconds4 = 4 * sc::kSampleRate;

double Db(double x) { return 10.0 * std::log10(x); }

std::vector<es::SampleSpan> Whole(size_t n) { return {{0, n}}; }

TEST(CoherentPart, HalfTheTalkerUnderIndependentNoise) {
    const sc::Signal s = sc::WhiteNoise(kSeconds4, 1, 1000.0);
    const sc::Signal noise = sc::WhiteNoise(kSeconds4, 2, 500.0);
    sc::Signal y(kSeconds4);
    for (size_t i = 0; i < y.size(); ++i) y[i] = 0.5f * s[i] + noise[i];
    const es::CoherentParts p = es::CoherentPart(y, s, Whole(kSeconds4));
    EXPECT_NEAR(Db(p.coherent / p.reference), -6.02, 0.15);
    // The fit takes three taps' worth of the noise per bin: about 3 / 249 frames of it.
    EXPECT_NEAR(Db(p.rest / es::StftEnergy(noise, Whole(kSeconds4))), 0.0, 0.15);
    EXPECT_NEAR(p.reference, es::StftEnergy(s, Whole(kSeconds4)), 1e-6 * p.reference);
}

TEST(CoherentPart, ADelayAndAShortResponseStayCoherent) {
    const sc::Signal s = sc::WhiteNoise(kSeconds4, 3, 1000.0);
    // Aligned to within a few samples, as the report aligns each signal by its lag first (the
    // window's own overlap would count a delay of a sizeable part of a hop as incoherent).
    constexpr size_t kDelay = 4;
    sc::Signal y(kSeconds4, 0.0f);
    for (size_t i = kDelay + 1; i < y.size(); ++i) y[i] = s[i - kDelay] + 0.5f * s[i - kDelay - 1];
    const es::CoherentParts p = es::CoherentPart(y, s, {{2048, kSeconds4 - 2048}});
    // |1 + 0.5 z^-1|^2 averaged over frequency: 1.25.
    EXPECT_NEAR(Db(p.coherent / p.reference), Db(1.25), 0.3);
    EXPECT_LT(p.rest, 0.1 * p.coherent);
}

TEST(CoherentPart, AGainSwitchedEveryHalfSecondKeepsAQuarter) {
    // y = g s with g 1 and 0 in turn: the best fixed filter is 0.5, its output a quarter of s's
    // energy, the rest another quarter.
    const sc::Signal s = sc::WhiteNoise(kSeconds4, 4, 1000.0);
    sc::Signal y = s;
    for (size_t i = 0; i < y.size(); ++i)
        if ((i / (sc::kSampleRate / 2)) % 2 == 1) y[i] = 0.0f;
    const es::CoherentParts p = es::CoherentPart(y, s, Whole(kSeconds4));
    EXPECT_NEAR(Db(p.coherent / p.reference), -6.02, 0.3);
    EXPECT_NEAR(Db(p.rest / p.reference), -6.02, 0.3);
}

TEST(CoherentPart, OnlyFramesInsideTheSpansCount) {
    const sc::Signal s = sc::WhiteNoise(kSeconds4, 5, 1000.0);
    sc::Signal y = s;
    for (size_t i = 0; i < kSeconds4 / 2; ++i) y[i] = 0.0f;  // silent in the first half only
    const es::CoherentParts p = es::CoherentPart(y, s, {{kSeconds4 / 2 + 512, kSeconds4}});
    EXPECT_NEAR(Db(p.coherent / p.reference), 0.0, 0.05);
}

TEST(ActiveRms, BurstsAndPauses) {
    // A sine of amplitude 1000 for 1 s, then 1 s of a floor 47 dB under it, twice.
    sc::Signal x(kSeconds4);
    const sc::Signal floor = sc::WhiteNoise(kSeconds4, 6, 3.0);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (i / sc::kSampleRate) % 2 == 0 ? 1000.0f * std::sin(0.1 * i) : floor[i];
    EXPECT_NEAR(es::ActiveRms(x), 1000.0 / std::sqrt(2.0), 5.0);
    EXPECT_NEAR(es::ActiveRms(x, 0, sc::kSampleRate), 1000.0 / std::sqrt(2.0), 5.0);
    EXPECT_EQ(es::ActiveRms(sc::Signal(1000, 0.0f)), 0.0);
}

TEST(DoubleTalkScene, LevelsAndStretches) {
    es::DoubleTalkSpec spec;
    spec.seconds = 16.0;
    spec.talker = sc::SpeechLike(5 * sc::kSampleRate, 7, 2000.0);
    spec.played = sc::SpeechLike(10 * sc::kSampleRate, 8, 3000.0);
    spec.echo_db = 10.0;
    spec.snr_db = 80.0;
    const es::DoubleTalkScene d = es::MakeDoubleTalkScene(spec);
    ASSERT_EQ(d.double_talk.size(), 2u);
    ASSERT_EQ(d.far_only.size(), 2u);
    sc::Signal echo = d.mics[0];
    sc::AddScaled(echo, d.talker_mics[0], -1.0);
    // The whole echo's active level against the talker's direct sound (talker_rms).
    EXPECT_NEAR(20.0 * std::log10(es::ActiveRms(echo) / spec.talker_rms), 10.0, 0.1);
    double inside = 0.0, outside = 0.0;
    for (const es::SampleSpan& s : d.double_talk) inside += std::pow(sc::Rms(d.talker_mics[0], s.begin, s.end), 2);
    for (const es::SampleSpan& s : d.far_only) outside += std::pow(sc::Rms(d.talker_mics[0], s.begin, s.end), 2);
    // Outside double talk only the talker's room tail, 0.5 s on, and the plane wave's lead: more than
    // 40 dB down.
    for (const es::SampleSpan& s : d.far_only) EXPECT_GT(s.end, s.begin);
    EXPECT_LT(outside, 1e-4 * inside);
    EXPECT_EQ(d.refs[0].size(), d.mics[0].size());
}

}  // namespace
