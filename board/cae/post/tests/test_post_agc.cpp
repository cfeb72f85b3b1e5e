// Output gain control: the closed-form cases of the start-up, rise, fall and the hard limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ivAGC.h"
#include "ivAGC4MicTV.h"

namespace {

constexpr float kTarget = 10000.0f;
const float kStartUpStep = static_cast<float>(std::pow(10.0, 6.0 / 20.0));  // 6 dB per speech frame

// A fresh instance's peak envelope after k frames of a constant peak p above it (attack 0.25).
double EnvelopeAfter(double p, int k) { return p + (1.0 - p) * std::pow(0.25, k); }

void Init(AGC& agc, AGC_Config& cfg) { agc.Initialization(16000, 256, &cfg); }

// Speech frames x on an instance past its start-up: each frame the gain rises by the steady step
// (0.1 dB), falls by 0.9, or both; once cycling at the target, log(1 / 0.9) / log(1.0111137) = 9.5
// steps apart, 8 or 9 pure rises lie between two falls.
void ExpectSteadyGain(AGC& agc, const std::vector<float>& x, int frames) {
    const float rise = 1.0111137f;
    float last = agc.fGain;
    int run = -1;  // pure rises since the last rise-and-fall frame, -1 before the first
    int cycles = 0;
    for (int k = 0; k < frames; ++k) {
        SCOPED_TRACE(k);
        agc.AuotGainClc(x.data(), 512, 1, 1.0f);
        ASSERT_FALSE(agc.bStartUp);
        const float ratio = agc.fGain / last;
        last = agc.fGain;
        if (std::fabs(ratio - rise) < 1e-6f) {
            if (run >= 0) ++run;
        } else if (std::fabs(ratio - 0.9f * rise) < 1e-6f) {
            if (run >= 0) {
                EXPECT_TRUE(run == 8 || run == 9) << run;
                ++cycles;
            }
            run = 0;
        } else {
            ASSERT_NEAR(0.9f, ratio, 1e-6f);  // still above the target
        }
    }
    EXPECT_GT(cycles, frames / 12);
}

TEST(BaseAgc, InitialState) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    EXPECT_FLOAT_EQ(1.0111137f, agc.fRiseStep);
    EXPECT_EQ(1.0f, agc.fGain);
    EXPECT_EQ(1.0f, agc.fOutGain);
    EXPECT_EQ(1.0f, agc.fEnv);
    EXPECT_EQ(&cfg, agc.pConfig);
    EXPECT_TRUE(agc.bStartUp);
    EXPECT_FLOAT_EQ(kStartUpStep, agc.fStartUpStep);
}

// A silent speech frame: a fresh instance rises by the start-up step, one past its start-up by the
// steady 0.1 dB; the envelope decays alike.
TEST(BaseAgc, SilentSpeechFrameRaisesGain) {
    struct Case {
        bool fresh;
        float gain;
    };
    for (const Case& c : {Case{true, kStartUpStep}, Case{false, 1.0111137f}}) {
        SCOPED_TRACE(c.fresh ? "fresh" : "start-up over");
        AGC_Config cfg;
        AGC agc;
        Init(agc, cfg);
        agc.bStartUp = c.fresh;
        std::vector<float> x(512, 0.0f);
        EXPECT_FLOAT_EQ(c.gain, agc.AuotGainClc(x.data(), 512, 1, 0.5f));
        EXPECT_FLOAT_EQ(0.995f, agc.fEnv);
        EXPECT_FLOAT_EQ(c.gain, agc.fGain);
    }
}

TEST(BaseAgc, SpeechRatioAtThresholdDoesNotRaise) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    std::vector<float> x(512, 0.0f);
    EXPECT_EQ(1.0f, agc.AuotGainClc(x.data(), 512, 1, 0.3f));
    EXPECT_EQ(1.0f, agc.fGain);
}

// A loud first frame falls and is limited on that frame, speech or not; having been over the
// target, the instance's start-up is over.
TEST(BaseAgc, LoudFrameFallsAndIsLimited) {
    for (float speech : {0.0f, 1.0f}) {
        SCOPED_TRACE(speech);
        AGC_Config cfg;
        AGC agc;
        Init(agc, cfg);
        std::vector<float> x(512, 100.0f);
        x[300] = -30000.0f;
        const float g = agc.AuotGainClc(x.data(), 512, 1, speech);
        EXPECT_FLOAT_EQ(22500.25f, agc.fEnv);
        EXPECT_NEAR(15000.0f / 22500.25f, agc.fGain, 1e-6f);  // running gain takes the candidate
        EXPECT_FLOAT_EQ(0.9f, g);                             // output clamped to the minimum
        EXPECT_FLOAT_EQ(0.9f, agc.fOutGain);
        EXPECT_FALSE(agc.bStartUp);
    }
}

TEST(BaseAgc, GainNeverExceedsMaximum) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    std::vector<float> x(512, 1.0f);
    float g = 0.0f;
    for (int i = 0; i < 400; ++i) g = agc.AuotGainClc(x.data(), 512, 1, 1.0f);
    EXPECT_FLOAT_EQ(20.0f, g);
}

// Speech of a constant peak of 1000 (20 dB below the target): the start-up rises 6 dB a frame
// while that stays below the target, then exactly to it (frame 4), and the start-up is over;
// from then on the gain only rises by the steady step (0.1 dB) and falls by 0.9.
TEST(BaseAgc, StartUpReachesTheTargetThenRisesSteadily) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    const double peak = 1000.0;
    std::vector<float> x(512, 0.0f);
    x[17] = static_cast<float>(peak);
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(std::pow(10.0, 6.0 * k / 20.0), agc.AuotGainClc(x.data(), 512, 1, 1.0f), 1e-4);
        EXPECT_TRUE(agc.bStartUp);
    }
    const double atTarget = kTarget / EnvelopeAfter(peak, 4);
    const float g4 = agc.AuotGainClc(x.data(), 512, 1, 1.0f);
    // Exactly at the target; a rounding past it takes the fall of the same frame.
    EXPECT_TRUE(std::fabs(g4 - atTarget) < 1e-4 * atTarget || std::fabs(g4 - 0.9 * atTarget) < 1e-4 * atTarget) << g4;
    EXPECT_FALSE(agc.bStartUp);

    ExpectSteadyGain(agc, x, 400);
}

// Frames that are not speech (ratio at or below 0.3) neither raise the gain nor use up the
// start-up, however many; the first speech frame after them takes the start-up step.
TEST(BaseAgc, StartUpWaitsForSpeech) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    std::vector<float> x(512, 0.0f);
    x[0] = 100.0f;
    for (int k = 0; k < 200; ++k) {
        EXPECT_EQ(1.0f, agc.AuotGainClc(x.data(), 512, 1, k % 2 ? 0.3f : 0.0f));
    }
    EXPECT_TRUE(agc.bStartUp);
    EXPECT_EQ(0, agc.nStartUpCount);
    EXPECT_FLOAT_EQ(kStartUpStep, agc.AuotGainClc(x.data(), 512, 1, 0.31f));
}

// A talker too quiet for the target even at the maximum gain: the start-up ends after 64 speech
// frames (frames without speech between them do not count) and never comes back: a louder talker
// then pulls the gain down and the steady rise and fall alone bring it to the target.
TEST(BaseAgc, StartUpEndsAfterItsSpeechFramesForGood) {
    AGC_Config cfg;
    AGC agc;
    Init(agc, cfg);
    std::vector<float> quiet(512, 0.0f), louder(512, 0.0f);
    quiet[5] = 10.0f;
    louder[5] = 2000.0f;
    for (int k = 1; k <= 64; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(agc.bStartUp);
        const float g = agc.AuotGainClc(quiet.data(), 512, 1, 1.0f);
        EXPECT_NEAR(std::min(20.0, std::pow(10.0, 6.0 * k / 20.0)), g, 1e-4);
        agc.AuotGainClc(quiet.data(), 512, 1, 0.0f);
    }
    EXPECT_FALSE(agc.bStartUp);
    ExpectSteadyGain(agc, louder, 400);
    EXPECT_NEAR(kTarget / 2000.0, agc.fGain, 0.1 * kTarget / 2000.0);
}

TEST(BaseAgc, WakeUpVariantUsesEnvelopeHistory) {
    AGC_Config cfg;
    AGC4MicTV agc;
    agc.Initialization(16000, 256, &cfg);
    EXPECT_EQ(10.0f, agc.fGain);
    std::vector<float> x(512, 0.0f);
    x[0] = 4000.0f;
    agc.AuotGainClc(x.data(), 512, 1, 0.5f, 0.5f);  // envelope 0.25 + 0.75*4000
    EXPECT_FLOAT_EQ(20000.0f / 3000.0f, agc.CalcGainAfterWK());
    agc.SetCurGainAfterWK(50.0f);
    EXPECT_EQ(20.0f, agc.fGain);
    agc.SetCurGainAfterWK(0.01f);
    EXPECT_EQ(0.2f, agc.fGain);
}

}  // namespace
