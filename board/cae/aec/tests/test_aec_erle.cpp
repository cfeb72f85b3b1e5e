// Echo removal on a synthesised scene: a speech-like loudspeaker signal through a
// 1024-tap decaying random room response into the six microphones at 30 dB
// echo-to-noise, then a near-end talker over the echo (double talk), then far end again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "echo_scene.h"

namespace {

namespace aec = corvane::aec_scene;
namespace scene = corvane::scene;

size_t At(double seconds) { return static_cast<size_t>(seconds * scene::kSampleRate); }

// One scene, one run (the synthesis dominates the test's time), three measures.
TEST(AecErle, EchoRemovedAndNearEndKept) {
    const aec::EchoSceneSpec spec;
    ASSERT_GE(spec.room_taps, 1024u);
    ASSERT_EQ(spec.echo_to_noise_db, 30.0);
    const aec::EchoScene s = aec::MakeEchoScene(spec);
    const aec::Channels out = aec::RunEchoCanceller(s, 5);

    // Far end only, after convergence.
    const double erle = aec::Erle(s.mics, out, At(10.0), s.double_talk_begin);
    const double first_10db = aec::ConvergenceSeconds(s, out, 10.0, s.double_talk_begin);
    const double settled = aec::ConvergenceSeconds(s, out, erle - 3.0, s.double_talk_begin);
    // The ERLE is bounded by the 30 dB noise floor; the echo alone shows the filter itself.
    const double echo_alone = aec::EchoAttenuation(s, out, At(10.0), s.double_talk_begin);
    std::printf(
        "ERLE after convergence %.2f dB (echo alone %.2f dB); 10 dB at %.2f s;"
        " within 3 dB of it at %.2f s\n",
        erle, echo_alone, first_10db, settled);
    RecordProperty("erle_db", std::to_string(erle));
    RecordProperty("echo_alone_db", std::to_string(echo_alone));
    RecordProperty("first_10db_s", std::to_string(first_10db));
    RecordProperty("settled_s", std::to_string(settled));
    EXPECT_GE(erle, 18.5);  // 19.5 dB measured; SpeexDSP's canceller reaches 22.5 dB here
    EXPECT_GT(first_10db, 0.0);
    EXPECT_LE(first_10db, 2.0);
    EXPECT_GT(settled, 0.0);
    EXPECT_LE(settled, 8.0);

    // Double talk: the talker comes through nearly intact, and the filter is not wrecked.
    const double residual = aec::NearEndDistortionDb(s, out);
    const double after = aec::Erle(s.mics, out, s.double_talk_end + At(1.0), s.ref.size());
    std::printf("near-end residual in double talk %.2f dB; ERLE after double talk %.2f dB\n", residual, after);
    RecordProperty("near_end_residual_db", std::to_string(residual));
    RecordProperty("erle_after_double_talk_db", std::to_string(after));
    EXPECT_LE(residual, -9.0);
    EXPECT_GE(after, 22.5);  // 23.6 dB measured

    // No microphone comes out louder than it went in.
    for (int m = 0; m < scene::kMicCount; ++m) {
        EXPECT_LT(scene::Rms(out[m]), scene::Rms(s.mics[m])) << m;
    }
}

// A loud loudspeaker: the same scene 8 dB louder at the microphones, which clip at the 16-bit limits
// on most hops of the far end. The filter must keep adapting through the clipped hops.
TEST(AecErle, EchoRemovedWhileTheMicrophonesClip) {
    aec::EchoSceneSpec spec;
    spec.seconds = 20.0;
    spec.double_talk_begin = spec.double_talk_end = spec.seconds;  // far end only
    aec::EchoScene s = aec::MakeEchoScene(spec);
    const float gain = 2.5f;
    size_t clipped = 0;
    for (auto& mic : s.mics) {
        for (float& x : mic) {
            x = std::max(-32768.0f, std::min(32767.0f, std::nearbyint(gain * x)));
            if (std::fabs(x) >= 32000.0f) ++clipped;
        }
    }
    const aec::Channels out = aec::RunEchoCanceller(s, 5);
    const double erle = aec::Erle(s.mics, out, At(10.0), s.ref.size());
    std::printf("ERLE with clipping microphones %.2f dB (%.2f %% of the samples clipped)\n", erle,
                100.0 * double(clipped) / double(s.mics.size() * s.mics[0].size()));
    RecordProperty("erle_clipping_db", std::to_string(erle));
    EXPECT_GE(erle, 14.0);
}

// A loudspeaker driven into saturation, soft-clipped on both halves or on the positive half only:
// no linear filter follows its echo, so the canceller learns the loudspeaker's drive curve, a bend
// per half. A linear loudspeaker, and a silent one whose reference still plays (a muted
// loudspeaker), must leave the reference as it comes: the output is the same to the sample as with
// no curve at all.
TEST(AecErle, DriveCurveOfASaturatingLoudspeaker) {
    aec::EchoSceneSpec spec;
    spec.seconds = 20.0;
    spec.double_talk_begin = spec.double_talk_end = spec.seconds;  // far end only
    // one_bend_db: the ERLE the curve with one bend for both halves left on the same one-sided scene
    // (at 0.8 it never engaged; at 1.2 it engaged and did worse than no curve); 0 where it did well.
    const struct {
        const char* what;
        double clip;
        bool one_sided;
        double one_bend_db;
    } cases[] = {
        {"soft clip", 0.8, false, 0.0},
        {"one-sided soft clip", 0.8, true, 9.15},
        {"one-sided soft clip, milder", 1.2, true, 9.25},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        spec.speaker_clip = k.clip;
        spec.speaker_one_sided = k.one_sided;
        const aec::EchoScene saturating = aec::MakeEchoScene(spec);
        float v[2] = {0.0f, 0.0f};
        const aec::Channels curved = aec::RunEchoCanceller(saturating, 5, nullptr, true, v);
        const aec::Channels straight = aec::RunEchoCanceller(saturating, 5, nullptr, false);
        const double with = aec::Erle(saturating.mics, curved, At(10.0), saturating.ref.size());
        const double without = aec::Erle(saturating.mics, straight, At(10.0), saturating.ref.size());
        ASSERT_GT(v[0], 0.0f);
        const double limit = spec.speaker_clip * spec.far_rms;
        const double limit_pos = 1.0 / std::sqrt(static_cast<double>(v[0]));
        std::printf("%s: ERLE %.2f dB with the drive curve, %.2f dB without; limits %.0f, %.0f (%.0f)\n", k.what, with,
                    without, limit_pos, 1.0 / std::sqrt(static_cast<double>(v[1])), limit);
        EXPECT_GE(with, without + 6.0);
        EXPECT_GE(with, k.one_bend_db + 6.0);
        EXPECT_NEAR(limit_pos / limit, 1.0, 0.15);
        if (k.one_sided) {
            EXPECT_LT(v[1], 0.01f * v[0]);  // the negative half passes nearly straight
        } else {
            EXPECT_NEAR(v[1] / v[0], 1.0, 0.1);
            RecordProperty("erle_saturating_db", std::to_string(with));
        }
    }

    spec.speaker_clip = 0.0;
    spec.speaker_one_sided = false;
    aec::EchoScene linear = aec::MakeEchoScene(spec);
    aec::EchoScene muted = linear;
    for (int m = 0; m < scene::kMicCount; ++m) muted.mics[m] = muted.noise[m];
    // A reverberant room whose echo outlasts the filters, with a talker: the error left then
    // correlates with the slope by chance, which must not engage the curve either.
    spec.room_t60 = 0.6;
    spec.room_taps = 9600;
    spec.double_talk_begin = 10.0;
    const aec::EchoScene long_tail = aec::MakeEchoScene(spec);
    const std::pair<const aec::EchoScene*, const char*> straight_cases[] = {
        {&linear, "linear"}, {&muted, "muted"}, {&long_tail, "long tail with a talker"}};
    for (const auto& c : straight_cases) {
        EXPECT_EQ(aec::RunEchoCanceller(*c.first, 5, nullptr, true), aec::RunEchoCanceller(*c.first, 5, nullptr, false))
            << c.second;
    }
}

// A loudspeaker that adds an even term (one half expands, the other compresses): the bends alone
// follow the compressed half only; the curve's even term c K tanh(x / K)^2 (K the reference's rms)
// takes the rest, up to the ERLE a linear loudspeaker leaves. The scene's term limit/2 tanh(x /
// limit)^2 with a limit of 2K is x^2 / 4K on the quiet samples (c 1/4) and K on the loudest (c 1).
TEST(AecErle, EvenTermOfALoudspeakerThatExpandsOneHalf) {
    aec::EchoSceneSpec spec;
    spec.seconds = 20.0;
    spec.double_talk_begin = spec.double_talk_end = spec.seconds;  // far end only
    spec.speaker_even = 2.0;
    const aec::EchoScene scene = aec::MakeEchoScene(spec);
    float v[2] = {0.0f, 0.0f}, c = 0.0f;
    aec::EchoSceneSpec linear_spec = spec;
    linear_spec.speaker_even = 0.0;
    const aec::EchoScene linear = aec::MakeEchoScene(linear_spec);
    const double ceiling =
        aec::Erle(linear.mics, aec::RunEchoCanceller(linear, 5, nullptr, true), At(10.0), linear.ref.size());
    const aec::Channels curved = aec::RunEchoCanceller(scene, 5, nullptr, true, v, &c);
    const aec::Channels straight = aec::RunEchoCanceller(scene, 5, nullptr, false);
    const double with = aec::Erle(scene.mics, curved, At(10.0), scene.ref.size());
    const double without = aec::Erle(scene.mics, straight, At(10.0), scene.ref.size());
    std::printf("even term: ERLE %.2f dB with the drive curve, %.2f dB without, %.2f with a linear loudspeaker; c %.3f\n",
                with, without, ceiling, c);
    EXPECT_GE(with, without + 3.0);
    EXPECT_GE(with, ceiling - 2.0);
    EXPECT_GT(c, 0.25f);
    EXPECT_LT(c, 1.0f);
}

}  // namespace
