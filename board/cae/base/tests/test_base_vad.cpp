// OM-LSA estimator: closed-form cases (flags of silence, restart schedule of the
// minimum tracker, noise hold, the noise-only form, the slot form); the numpy
// reference on speech in noise is ref_base_vad.py.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "VadByOmlsa.h"

namespace {

constexpr int kBins = 257;

TEST(BaseVad, SilenceFlagsEveryBin) {
    VadByOmlsa vad;
    vad.Initialization(512);
    ASSERT_EQ(kBins, vad.nBin);
    std::vector<float> zero(kBins, 0.0f);
    vad.UpdataVad(zero.data(), zero.data());
    for (int k = 0; k < kBins; ++k) {
        EXPECT_FLOAT_EQ(0.00001f, vad.pNoisePsd[k]);
        EXPECT_EQ(0.0f, vad.pPostSnr[k]);
        EXPECT_FLOAT_EQ(0.05f, vad.pPrioriSnr[k]);
        EXPECT_FLOAT_EQ(0.001f, vad.pV[k]);
        EXPECT_EQ(1.0f, vad.pGain[k]);
        EXPECT_EQ(1.0f, vad.pSpeechFlag[k]);
    }
    EXPECT_EQ(1.0f, vad.fSpeechRatio);
    // the band edges see zeros beyond the band: six weights inside
    EXPECT_NEAR(0.58333f, vad.pGainConv[5], 1e-5f);
    EXPECT_NEAR(1.0f, vad.pGainConv[5 + 128], 1e-5f);
}

TEST(BaseVad, HannWeightsOfTheGainSmoothing) {
    VadByOmlsa vad;
    vad.Initialization(512);
    const float w[11] = {0.011164550f, 0.041666668f, 0.083333336f, 0.125f,       0.15550211f, 0.16666667f,
                         0.15550211f,  0.125f,       0.083333336f, 0.041666668f, 0.011164550f};
    for (int i = 0; i < 11; ++i) EXPECT_NEAR(w[i], vad.pGlobalWin[i], 1e-8f);
    EXPECT_EQ(0.0f, vad.pGlobalWinPad[11]);
}

// With a power that grows every hop, the window minimum equals the smoothed
// power only on the hops that restart the window.
TEST(BaseVad, MinimumTrackerRestartSchedule) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::set<int> restarts;
    for (int t = 1; t <= 310; ++t) {
        std::vector<float> re(kBins, 1.0f + 0.5f * t), im(kBins, 0.0f);
        vad.UpdataVad_MicDre(re.data(), im.data());
        if (t > 1 && vad.pPowerTmp[100] == vad.pPowerS[100]) restarts.insert(t);
    }
    EXPECT_EQ((std::set<int>{3, 6, 9, 30, 60, 90, 150, 300}), restarts);
}

TEST(BaseVad, LoudBinKeepsItsNoiseEstimate) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::vector<float> re(kBins, 10.0f), im(kBins, 0.0f);
    for (int t = 0; t < 20; ++t) vad.UpdataVad(re.data(), im.data());
    const float before = vad.pNoisePsd[50];
    re[49] = re[50] = re[51] = 10000.0f;
    vad.UpdataVad(re.data(), im.data());
    EXPECT_GE(vad.pPowerS[50], 5.0f * vad.pPowerMin[50]);
    EXPECT_EQ(before, vad.pNoisePsd[50]);
    EXPECT_EQ(1.0f, vad.pSpeechFlag[50]);
}

TEST(BaseVad, NoiseOnlyFormLeavesFlags) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::vector<float> zero(kBins, 0.0f), loud(kBins, 300.0f);
    vad.UpdataVad(zero.data(), zero.data());
    const std::vector<float> flags(vad.pSpeechFlag, vad.pSpeechFlag + 2 * kBins);
    vad.UpdataVad_MicDre(loud.data(), loud.data());
    vad.UpdataVad_GscDre(loud.data(), loud.data());
    EXPECT_EQ(flags, std::vector<float>(vad.pSpeechFlag, vad.pSpeechFlag + 2 * kBins));
    EXPECT_EQ(1.0f, vad.fSpeechRatio);
    EXPECT_EQ(3, vad.nFrame);
    EXPECT_FLOAT_EQ(2.0f * 300.0f * 300.0f, vad.pPower[7]);
}

TEST(BaseVad, SlotFormReadsTheSecondHalfIntoItsSlot) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::vector<float> re(2 * kBins, 1e4f), im(2 * kBins, 0.0f);
    for (int k = kBins; k < 2 * kBins; ++k) re[k] = 0.0f;
    vad.UpdataVad(re.data(), im.data(), 1);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(0.0f, vad.pSpeechFlag[k]);
        EXPECT_EQ(1.0f, vad.pSpeechFlag[kBins + k]);
    }
    EXPECT_EQ(1.0f, vad.fSlotRatio[1]);
    EXPECT_EQ(0.0f, vad.fSlotRatio[0]);
    EXPECT_EQ(0.0f, vad.fSpeechRatio);
    vad.UpdataVad(re.data(), im.data(), 2);  // no such slot
    EXPECT_EQ(1, vad.nFrame);
}

// Without interference the five-argument form follows the full update.
TEST(BaseVad, InterferenceFormWithoutInterferenceMatchesFullUpdate) {
    VadByOmlsa a, b;
    a.Initialization(512);
    b.Initialization(512);
    std::vector<float> re(kBins), im(kBins), zero(kBins, 0.0f);
    for (int t = 0; t < 60; ++t) {
        for (int k = 0; k < kBins; ++k) {
            re[k] = 100.0f * std::sin(0.7f * k * t + 1.0f) + (t > 30 && k % 20 == 3 ? 5000.0f : 0.0f);
            im[k] = 100.0f * std::cos(1.3f * k + 0.1f * t);
        }
        a.UpdataVad(re.data(), im.data());
        b.UpdataVad(re.data(), im.data(), zero.data(), zero.data(), 1.0f);
        for (int k = 0; k < kBins; ++k) {
            ASSERT_NEAR(a.pGainConv[k + 5], b.pGainCentred[k], 1e-4f) << t << " " << k;
            EXPECT_NEAR(a.pGain[k] * a.pGain[k], b.pGainSq[k], 1e-4f);
        }
    }
    EXPECT_NEAR(a.fSpeechRatio, b.fSpeechRatio, 3.0f / kBins);
}

TEST(BaseVad, TinyTransformsDoNotOverrun) {
    VadByOmlsa vad;
    vad.Initialization(8);
    std::vector<float> zero(5, 0.0f);
    vad.UpdataVad(zero.data(), zero.data());
    EXPECT_EQ(1.0f, vad.fSpeechRatio);
    vad.Uninitialization();
    vad.Uninitialization();
}

}  // namespace

// The vector gains against libm's. exp turns E/2's absolute error into the gain's relative one:
// 0.5 * 2.3 |log10 v| times the two logarithms' errors (2.5 and 0.5 ULP, ivVecMath.h) plus each
// side's roundings of the product and difference stay below 6 |E/2| + 2 ULP of 1 (|log10 v| <=
// (|E| + 0.6) / 2.3); the exps, quotient and product add 4 ULP of the gain. v and xi cover the
// clamp, the branch edges of E and NaN.
TEST(BaseVad, VectorGainsFollowLibm) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> logv(std::log(1e-5f), std::log(1e4f)), logxi(std::log(0.05f), std::log(1e4f));
    const float edges[] = {0.0f, 1e-3f, 0.0999999f, 0.1f, 0.999999f, 1.0f, 1e3f, 2e3f, INFINITY, NAN};
    for (int n : {0, 1, 2, 3, 4, 5, 257, 4001}) {
        std::vector<float> xi(n), v(n), a(n), b(n);
        for (int k = 0; k < n; ++k) {
            xi[k] = std::exp(logxi(rng));
            v[k] = rng() % 8 == 0 ? edges[rng() % 10] : std::exp(logv(rng));
        }
        OmlsaGainsRef(xi.data(), v.data(), a.data(), n);
        OmlsaGains(xi.data(), v.data(), b.data(), n);
        for (int k = 0; k < n; ++k) {
            if (a[k] == b[k]) continue;
            const double e = std::log(a[k] * (1.0 + xi[k]) / xi[k]);
            const double tol =
                (6.0 * std::fabs(e) + 2.0) * std::ldexp(1.0, -23) * a[k] + 4.0 * std::ldexp(1.0, std::ilogb(a[k]) - 23);
            EXPECT_LE(std::fabs(static_cast<double>(a[k]) - b[k]), tol)
                << "[" << k << "] v " << v[k] << " xi " << xi[k] << " ref " << a[k] << " got " << b[k];
        }
    }
}
