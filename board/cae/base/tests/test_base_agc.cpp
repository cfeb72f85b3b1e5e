// Output gain control: the closed-form cases of rise, fall and the hard limit.
#include <gtest/gtest.h>

#include <vector>

#include "ivAGC.h"
#include "ivAGC4MicTV.h"

namespace {

// Drives the gain calculation with frames whose result can be worked out by hand, each test on a
// freshly initialised object. AuotGainClc returns the output gain, while envelope and running gain
// stay in the object and feed the next call, so Initialization has to come first. The tests read
// those fields directly to tell the running gain from the limited output.
TEST(BaseAgc, InitialState) {
    AGC_Config cfg;
    AGC agc;
    agc.Initialization(16000, 256, &cfg);
    EXPECT_FLOAT_EQ(1.0111137f, agc.fRiseStep);
    EXPECT_EQ(1.0f, agc.fGain);
    EXPECT_EQ(1.0f, agc.fOutGain);
    EXPECT_EQ(1.0f, agc.fEnv);
    EXPECT_EQ(&cfg, agc.pConfig);
}

TEST(BaseAgc, SilentSpeechFrameRaisesGain) {
    AGC_Config cfg;
    AGC agc;
    agc.Initialization(16000, 256, &cfg);
    std::vector<float> x(512, 0.0f);
    EXPECT_FLOAT_EQ(1.0111137f, agc.AuotGainClc(x.data(), 512, 1, 0.5f));
    EXPECT_FLOAT_EQ(0.995f, agc.fEnv);
    EXPECT_FLOAT_EQ(1.0111137f, agc.fGain);
}

TEST(BaseAgc, SpeechRatioAtThresholdDoesNotRaise) {
    AGC_Config cfg;
    AGC agc;
    agc.Initialization(16000, 256, &cfg);
    std::vector<float> x(512, 0.0f);
    // A ratio of exactly 0.3 leaves the gain alone, while 0.5 in the test above raises it.
    EXPECT_EQ(1.0f, agc.AuotGainClc(x.data(), 512, 1, 0.3f));
    EXPECT_EQ(1.0f, agc.fGain);
}

TEST(BaseAgc, LoudFrameFallsAndIsLimited) {
    AGC_Config cfg;
    AGC agc;
    agc.Initialization(16000, 256, &cfg);
    std::vector<float> x(512, 100.0f);
    x[300] = -30000.0f;
    const float g = agc.AuotGainClc(x.data(), 512, 1, 0.0f);
    // The peak counts by magnitude, so the single -30000 sets it: 0.25 * 1 + 0.75 * 30000 =
    // 22500.25.
    EXPECT_FLOAT_EQ(22500.25f, agc.fEnv);
    EXPECT_NEAR(15000.0f / 22500.25f, agc.fGain, 1e-6f);  // running gain takes the candidate
    EXPECT_FLOAT_EQ(0.9f, g);                             // output clamped to the minimum
    EXPECT_FLOAT_EQ(0.9f, agc.fOutGain);
}

TEST(BaseAgc, GainNeverExceedsMaximum) {
    AGC_Config cfg;
    AGC agc;
    agc.Initialization(16000, 256, &cfg);
    std::vector<float> x(512, 1.0f);
    float g = 0.0f;
    // Unlimited, 400 rises would reach 1.0111137^400, about 83; the cap of 20 is met after some
    // 271.
    for (int i = 0; i < 400; ++i) g = agc.AuotGainClc(x.data(), 512, 1, 1.0f);
    EXPECT_FLOAT_EQ(20.0f, g);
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
    // The setter clamps on both sides: 50 becomes 20 and 0.01 becomes 0.2.
    agc.SetCurGainAfterWK(50.0f);
    EXPECT_EQ(20.0f, agc.fGain);
    agc.SetCurGainAfterWK(0.01f);
    EXPECT_EQ(0.2f, agc.fGain);
}

}  // namespace
