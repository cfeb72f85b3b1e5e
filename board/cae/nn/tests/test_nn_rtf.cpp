// Transfer-function beamformer: distortionless initial weights, transfer-function tracking on speech
// bins with its magnitude limits, and MVDR nulling of a directional noise learnt from noise frames.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "ivRTF.h"

namespace {

using cf = std::complex<double>;
const double kPi = 3.14159265358979323846;
const int M = 6, F = 512, K = F / 2 + 1;

// Plane-wave phase of microphone m at bin k for a source at `deg`, in the beamformer's convention.
cf Steer(int m, int k, double deg) {
    const double pos = m * 0.035 - (M - 1) * 0.035 / 2;
    const double tau = std::cos(deg * kPi / 180) * pos / 340;
    return std::polar(1.0, 2 * kPi * (16000.0 / F) * k * tau);
}

// sum_m conj(w_m(k)) * v_m
cf Response(const RTF& r, const float* wRe, const float* wIm, int beam, int k, double deg) {
    cf s = 0;
    for (int m = 0; m < M; ++m) {
        const size_t i = (static_cast<size_t>(beam) * M + m) * K + k;
        s += std::conj(cf(wRe[i], wIm[i])) * Steer(m, k, deg);
    }
    (void)r;
    return s;
}

struct Frame {
    std::vector<float> re, im, mask;
    Frame() : re(M * K), im(M * K), mask(5 * K, 0.05f) {}
    void Add(int m, int k, cf v) {
        re[m * K + k] += static_cast<float>(v.real());
        im[m * K + k] += static_cast<float>(v.imag());
    }
    void Clear() {
        std::fill(re.begin(), re.end(), 0.0f);
        std::fill(im.begin(), im.end(), 0.0f);
    }
};

}  // namespace

TEST(NNRtf, ConstructionSetsTheSpacingOnly) {
    RTF r;
    EXPECT_FLOAT_EQ(0.035f, r.fMicDist);
    EXPECT_FALSE(r.bInit);
    float out[6 * K] = {};
    r.GetOutput(out, out);  // nothing allocated: nothing done
    r.GSC_Rtf();
    EXPECT_EQ(-1, r.Initialization(1, 512, 3, nullptr));
    EXPECT_EQ(-1, r.Initialization(6, 500, 3, nullptr));
    EXPECT_EQ(-1, r.Initialization(6, 512, 4, nullptr));
}

TEST(NNRtf, InitialWeightsAreDistortionlessTowardsTheirLook) {
    RTF r;
    ASSERT_EQ(0, r.Initialization(M, F, 3, nullptr));
    EXPECT_EQ(156, r.nL1);
    EXPECT_EQ(75, r.nL2);
    EXPECT_EQ(37, r.nL3);
    EXPECT_EQ(44, r.nL4);
    const double looks[3] = {45, 90, 135};
    for (int b = 0; b < 3; ++b) {
        for (int k = 0; k < K; ++k) {
            const cf g = Response(r, r.pW1Re, r.pW1Im, b, k, looks[b]);
            if (k < 3) {
                EXPECT_EQ(0.0, std::abs(g));
            } else {
                EXPECT_NEAR(1.0, g.real(), 1e-4) << b << "," << k;
                EXPECT_NEAR(0.0, g.imag(), 1e-4) << b << "," << k;
            }
        }
        // Transfer functions start as the free-field ones relative to microphone 0.
        const size_t i = (static_cast<size_t>(b) * M + 3) * K + 50;
        const cf h = Steer(3, 50, looks[b]) * std::conj(Steer(0, 50, looks[b]));
        EXPECT_NEAR(h.real(), r.pHRe[i], 1e-4);
        EXPECT_NEAR(h.imag(), r.pHIm[i], 1e-4);
    }
    // A broadside wave through beam 1 comes out unchanged from bin 3 on.
    Frame f;
    for (int m = 0; m < M; ++m)
        for (int k = 0; k < K; ++k) f.Add(m, k, cf(1.0 + k * 0.01, -0.5));
    r.pMicRe = f.re.data();
    r.pMicIm = f.im.data();
    std::vector<float> re(6 * K, 9.0f), im(6 * K, 9.0f);
    r.GetOutput(re.data(), im.data());
    for (int k = 0; k < K; ++k) {
        EXPECT_NEAR(k < 3 ? 0.0 : 1.0 + k * 0.01, re[K + k], 1e-4) << k;
        EXPECT_NEAR(k < 3 ? 0.0 : -0.5, im[K + k], 1e-4) << k;
        EXPECT_NEAR(re[K + k], re[4 * K + k], 1e-6);  // set 2 starts equal to set 1
    }
}

TEST(NNRtf, TracksTransferFunctionsOnSpeechBinsWithinItsLimits) {
    RTF r;
    ASSERT_EQ(0, r.Initialization(M, F, 3, nullptr));
    std::mt19937 gen(4);
    std::normal_distribution<double> n(0, 1);
    // Microphone m hears the source with gain g_m and phase m * 0.3 relative to microphone 0;
    // microphone 5 five times louder than the limit allows.
    auto rtf = [](int m, int k) {
        const double g = m == 5 ? 5.0 : 0.5 + 0.2 * m;
        return std::polar(g, m * 0.3 + k * 0.001);
    };
    Frame f;
    for (int row = 0; row < 5; ++row)
        for (int k = 0; k < K; ++k) f.mask[row * K + k] = row == 2 ? 0.9f : 0.05f;
    r.pMicRe = f.re.data();
    r.pMicIm = f.im.data();
    r.pMask = f.mask.data();
    for (int t = 0; t < 1500; ++t) {
        f.Clear();
        for (int k = 0; k < K; ++k) {
            const cf s(n(gen), n(gen));
            for (int m = 0; m < M; ++m) f.Add(m, k, s * (m == 0 ? cf(1) : rtf(m, k)));
        }
        r.MaskCalc(f.mask.data());
        ++r.nFrame;
    }
    for (int m = 1; m < M; ++m) {
        for (int k : {10, 100, 200}) {
            const size_t i = (static_cast<size_t>(1) * M + m) * K + k;
            const cf h(r.pHRe[i], r.pHIm[i]);
            const cf want = m == 5 ? std::polar(3.0, std::arg(rtf(m, k))) : rtf(m, k);
            EXPECT_NEAR(0.0, std::abs(h - want), 0.02 * std::abs(want)) << "mic " << m << " bin " << k;
        }
    }
    // Beams 0 and 2 never had speech bins: their transfer functions are untouched.
    const size_t i0 = (static_cast<size_t>(0) * M + 2) * K + 100;
    const cf h0 = Steer(2, 100, 45) * std::conj(Steer(0, 100, 45));
    EXPECT_NEAR(h0.real(), r.pHRe[i0], 1e-4);
}

TEST(NNRtf, LearnsToNullADirectionalNoise) {
    RTF r;
    ASSERT_EQ(0, r.Initialization(M, F, 3, nullptr));
    std::mt19937 gen(9);
    std::normal_distribution<double> n(0, 1);
    Frame f;  // all masks low: every frame is noise for every beam
    r.pMicRe = f.re.data();
    r.pMicIm = f.im.data();
    r.pMask = f.mask.data();
    const double interferer = 120;
    for (int t = 0; t < r.nL1 + 10; ++t) {
        f.Clear();
        for (int k = 0; k < K; ++k) {
            const cf s(10 * n(gen), 10 * n(gen));
            for (int m = 0; m < M; ++m) f.Add(m, k, s * Steer(m, k, interferer) + cf(n(gen), n(gen)));
        }
        r.GSC_Rtf();
    }
    ASSERT_GT(r.pSlotsFilled[1], 0);
    for (int k : {60, 120, 200}) {
        const cf look = Response(r, r.pW1Re, r.pW1Im, 1, k, 90);
        EXPECT_NEAR(1.0, look.real(), 1e-3) << k;
        EXPECT_NEAR(0.0, look.imag(), 1e-3) << k;
        const double mvdr = std::abs(Response(r, r.pW1Re, r.pW1Im, 1, k, interferer));
        cf ds = 0;
        for (int m = 0; m < M; ++m) ds += std::conj(Steer(m, k, 90)) * Steer(m, k, interferer) / double(M);
        EXPECT_LT(mvdr, 0.1 * std::abs(ds)) << "bin " << k;
    }
    // The recording weights follow the latest set 1 and set 2.
    std::vector<float> re(2 * K), im(2 * K), all(6 * K), allIm(6 * K);
    r.GetRecOutput(re.data(), im.data(), 1);
    r.GetOutput(all.data(), allIm.data());
    for (int k = 0; k < K; ++k) {
        EXPECT_FLOAT_EQ(all[K + k], re[k]);
        EXPECT_FLOAT_EQ(all[4 * K + k], re[K + k]);
    }
}

TEST(NNRtf, StrongestBeamPicksTheFirstOnTies) {
    RTF r;
    ASSERT_EQ(0, r.Initialization(M, F, 3, nullptr));
    std::vector<float> masks(3 * K, 0.5f);
    masks[2 * K + 7] = 0.9f;
    masks[K + 8] = 0.6f;
    masks[2 * K + 8] = 0.6f;
    std::vector<int> idx(K);
    r.GetMaxIndex(masks.data(), idx.data());
    EXPECT_EQ(0, idx[0]);
    EXPECT_EQ(2, idx[7]);
    EXPECT_EQ(1, idx[8]);
}
