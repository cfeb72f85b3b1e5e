// OM-LSA estimator: closed-form cases (flags of silence, restart schedule of the
// minimum tracker, noise hold, the noise-only form, the slot form); the numpy
// reference on speech in noise is ref_base_vad.py.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "VadByOmlsa.h"
#include "simd_check.h"

namespace {

// Feeds the estimator small synthetic spectra and reads its public arrays directly, since the
// intermediate values matter as much as the flags. The first tests use inputs whose results can be
// worked out by hand: silence, steady or growing power, one loud spot. Later ones compare two
// routes to the same numbers: the interference form with the plain one, the vector gains with
// libm, and the vector steps with the scalar twin in VadRef. Random inputs come from fixed seeds,
// so a failure repeats.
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
    // Bin 128 sees the whole window, whose weights sum to 1. At the edge 0.58333 still exceeds
    // 0.5, which is why the first and last bins are flagged too.
    EXPECT_NEAR(1.0f, vad.pGainConv[5 + 128], 1e-5f);
}

TEST(BaseVad, HannWeightsOfTheGainSmoothing) {
    VadByOmlsa vad;
    vad.Initialization(512);
    // The first weight is (1 - cos 30°) / 12 = 0.01116 and the middle one 2 / 12 = 0.16667.
    const float w[11] = {0.011164550f, 0.041666668f, 0.083333336f, 0.125f,       0.15550211f, 0.16666667f,
                         0.15550211f,  0.125f,       0.083333336f, 0.041666668f, 0.011164550f};
    for (int i = 0; i < 11; ++i) EXPECT_NEAR(w[i], vad.pGlobalWin[i], 1e-8f);
    // The twelfth tap must stay zero, or the smoothing would reach one bin further on one side.
    EXPECT_EQ(0.0f, vad.pGlobalWinPad[11]);
}

// With a power that grows every hop, the window minimum equals the smoothed
// power only on the hops that restart the window.
TEST(BaseVad, MinimumTrackerRestartSchedule) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::set<int> restarts;
    // 310 frames reach the second restart of the long period, at 300.
    for (int t = 1; t <= 310; ++t) {
        std::vector<float> re(kBins, 1.0f + 0.5f * t), im(kBins, 0.0f);
        vad.UpdataVad_MicDre(re.data(), im.data());
        // Frame 1 is left out because seeding can make the two values equal without a restart.
        // Between restarts the window minimum keeps the lower power of the last restart.
        if (t > 1 && vad.pPowerTmp[100] == vad.pPowerS[100]) restarts.insert(t);
    }
    // 12 is missing because the period is 30 from frame 10 on, and 120 because it is 150 from
    // frame 100 on.
    EXPECT_EQ((std::set<int>{3, 6, 9, 30, 60, 90, 150, 300}), restarts);
}

TEST(BaseVad, LoudBinKeepsItsNoiseEstimate) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::vector<float> re(kBins, 10.0f), im(kBins, 0.0f);
    // Twenty frames of power 100 settle the minimum and the noise near 100.
    for (int t = 0; t < 20; ++t) vad.UpdataVad(re.data(), im.data());
    const float before = vad.pNoisePsd[50];
    // Three adjacent bins are raised so that smoothing across frequency leaves bin 50 at the full
    // 1e8. Its smoothed power becomes about 0.8 * 100 + 0.2 * 1e8, some 2e7, far over five times
    // the minimum.
    re[49] = re[50] = re[51] = 10000.0f;
    vad.UpdataVad(re.data(), im.data());
    EXPECT_GE(vad.pPowerS[50], 5.0f * vad.pPowerMin[50]);
    // Exact equality is meant: a held bin is not recomputed.
    EXPECT_EQ(before, vad.pNoisePsd[50]);
    // The three loud bins have gains near 1 and central weights adding up to 0.478; the others
    // have gains near 0.16. The smoothed gain is about 0.56, just over the threshold, so fewer
    // loud bins would not do.
    EXPECT_EQ(1.0f, vad.pSpeechFlag[50]);
}

TEST(BaseVad, NoiseOnlyFormLeavesFlags) {
    VadByOmlsa vad;
    vad.Initialization(512);
    std::vector<float> zero(kBins, 0.0f), loud(kBins, 300.0f);
    vad.UpdataVad(zero.data(), zero.data());
    // The silent frame leaves ones in the first slot and zeros in the second, so a stray write to
    // either would show.
    const std::vector<float> flags(vad.pSpeechFlag, vad.pSpeechFlag + 2 * kBins);
    vad.UpdataVad_MicDre(loud.data(), loud.data());
    vad.UpdataVad_GscDre(loud.data(), loud.data());
    EXPECT_EQ(flags, std::vector<float>(vad.pSpeechFlag, vad.pSpeechFlag + 2 * kBins));
    EXPECT_EQ(1.0f, vad.fSpeechRatio);
    // The noise-only calls count as frames as well: one full update and two of them make three.
    EXPECT_EQ(3, vad.nFrame);
    EXPECT_FLOAT_EQ(2.0f * 300.0f * 300.0f, vad.pPower[7]);
}

TEST(BaseVad, SlotFormReadsTheSecondHalfIntoItsSlot) {
    VadByOmlsa vad;
    vad.Initialization(512);
    // The first half is loud and the second silent, which tells the halves apart. On a first frame
    // the loud half would seed its own noise, get an SNR of 1 and a gain near 0.16, and raise no
    // flag; silence flags every bin.
    std::vector<float> re(2 * kBins, 1e4f), im(2 * kBins, 0.0f);
    for (int k = kBins; k < 2 * kBins; ++k) re[k] = 0.0f;
    vad.UpdataVad(re.data(), im.data(), 1);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(0.0f, vad.pSpeechFlag[k]);
        EXPECT_EQ(1.0f, vad.pSpeechFlag[kBins + k]);
    }
    EXPECT_EQ(1.0f, vad.fSlotRatio[1]);
    // The untouched ratios show that slot 1 writes neither the other slot nor the result of the
    // plain form.
    EXPECT_EQ(0.0f, vad.fSlotRatio[0]);
    EXPECT_EQ(0.0f, vad.fSpeechRatio);
    vad.UpdataVad(re.data(), im.data(), 2);  // no such slot
    // The refused slot must not advance the frame counter.
    EXPECT_EQ(1, vad.nFrame);
}

// Without interference the five-argument form follows the full update.
TEST(BaseVad, InterferenceFormWithoutInterferenceMatchesFullUpdate) {
    VadByOmlsa a, b;
    a.Initialization(512);
    b.Initialization(512);
    std::vector<float> re(kBins), im(kBins), zero(kBins, 0.0f);
    // Sixty frames pass the restarts at 3, 6, 9, 30 and 60, so both forms are compared across
    // several windows.
    for (int t = 0; t < 60; ++t) {
        for (int k = 0; k < kBins; ++k) {
            // After frame 30, bins 3, 23, 43 and so on get a strong burst, which exercises the
            // held noise as well as the updated one.
            re[k] = 100.0f * std::sin(0.7f * k * t + 1.0f) + (t > 30 && k % 20 == 3 ? 5000.0f : 0.0f);
            im[k] = 100.0f * std::cos(1.3f * k + 0.1f * t);
        }
        a.UpdataVad(re.data(), im.data());
        // A zero reference keeps the interference floor at 0, so the denominators of both forms
        // agree.
        b.UpdataVad(re.data(), im.data(), zero.data(), zero.data(), 1.0f);
        for (int k = 0; k < kBins; ++k) {
            // The full convolution is offset by half a window against the centred copy. A
            // tolerance is needed because the two forms add their terms in a different order.
            ASSERT_NEAR(a.pGainConv[k + 5], b.pGainCentred[k], 1e-4f) << t << " " << k;
            EXPECT_NEAR(a.pGain[k] * a.pGain[k], b.pGainSq[k], 1e-4f);
        }
    }
    // Rounding may move a gain across the threshold; up to about three bins may differ.
    EXPECT_NEAR(a.fSpeechRatio, b.fSpeechRatio, 3.0f / kBins);
}

TEST(BaseVad, TinyTransformsDoNotOverrun) {
    VadByOmlsa vad;
    // Eight points give 5 bins but 15 smoothed gains, more than the transform length.
    vad.Initialization(8);
    std::vector<float> zero(5, 0.0f);
    vad.UpdataVad(zero.data(), zero.data());
    // Bin 0 has five weights inside the band, together 0.572, still above the threshold.
    EXPECT_EQ(1.0f, vad.fSpeechRatio);
    vad.Uninitialization();
    // Releasing twice must be harmless, as the destructor releases once more.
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
    // Drawing the logarithms uniformly spreads the samples evenly over the decades.
    std::uniform_real_distribution<float> logv(std::log(1e-5f), std::log(1e4f)), logxi(std::log(0.05f), std::log(1e4f));
    const float edges[] = {0.0f, 1e-3f, 0.0999999f, 0.1f, 0.999999f, 1.0f, 1e3f, 2e3f, INFINITY, NAN};
    // Sizes 0 to 5 cover the empty call and the possible tails of a four-lane loop; the large ones
    // supply many samples.
    for (int n : {0, 1, 2, 3, 4, 5, 257, 4001}) {
        std::vector<float> xi(n), v(n), a(n), b(n);
        for (int k = 0; k < n; ++k) {
            xi[k] = std::exp(logxi(rng));
            // About one sample in eight is an edge value.
            v[k] = rng() % 8 == 0 ? edges[rng() % 10] : std::exp(logv(rng));
        }
        OmlsaGainsRef(xi.data(), v.data(), a.data(), n);
        OmlsaGains(xi.data(), v.data(), b.data(), n);
        for (int k = 0; k < n; ++k) {
            if (a[k] == b[k]) continue;
            // Undoes xi / (1 + xi), which leaves E / 2 for a gain below the cap.
            const double e = std::log(a[k] * (1.0 + xi[k]) / xi[k]);
            const double tol =
                (6.0 * std::fabs(e) + 2.0) * std::ldexp(1.0, -23) * a[k] + 4.0 * std::ldexp(1.0, std::ilogb(a[k]) - 23);
            EXPECT_LE(std::fabs(static_cast<double>(a[k]) - b[k]), tol)
                << "[" << k << "] v " << v[k] << " xi " << xi[k] << " ref " << a[k] << " got " << b[k];
        }
    }
}

namespace {

// The scalar forms of the estimator's per-bin steps, which the vector loops must follow bit for
// bit on normal numbers.
struct VadRef {
    // The caller must already have advanced nFrame. Frame 1 is not covered, since there is no
    // seeding step here.
    static void Track(VadByOmlsa &v, const float *re, const float *im) {
        const int n = v.nBin;
        for (int k = 0; k < n; ++k) v.pPower[k] = re[k] * re[k] + im[k] * im[k];
        const float *P = v.pPower;
        v.pPowerF[0] = P[0];
        for (int k = 1; k < n - 1; ++k)
            v.pPowerF[k] = v.pLocalWin[0] * P[k - 1] + v.pLocalWin[1] * P[k] + v.pLocalWin[2] * P[k + 1];
        v.pPowerF[n - 1] = P[n - 1];
        for (int k = 0; k < n; ++k) v.pPowerS[k] = 0.8f * v.pPowerS[k] + (1.0f - 0.8f) * v.pPowerF[k];
        // The schedule and the factors are written as literals, so changing a constant of the
        // estimator shows up as a mismatch.
        const int period = v.nFrame <= 9 ? 3 : v.nFrame <= 99 ? 30 : 150;
        for (int k = 0; k < n; ++k) {
            if (v.nFrame % period == 0) {
                v.pPowerMin[k] = fminf(v.pPowerTmp[k], v.pPowerS[k]);
                v.pPowerTmp[k] = v.pPowerS[k];
            } else {
                v.pPowerMin[k] = fminf(v.pPowerMin[k], v.pPowerS[k]);
                v.pPowerTmp[k] = fminf(v.pPowerTmp[k], v.pPowerS[k]);
            }
        }
    }
    static void Lamda(VadByOmlsa &v) {
        for (int k = 0; k < v.nBin; ++k) {
            if (v.pPowerS[k] < 5.0f * v.pPowerMin[k])
                v.pNoisePsd[k] = 0.8f * v.pNoisePsd[k] + (1.0f - 0.8f) * v.pPower[k];
            v.pNoisePsd[k] = fmaxf(v.pNoisePsd[k], 0.00001f);
        }
    }
    static void Prior(VadByOmlsa &v) {
        for (int k = 0; k < v.nBin; ++k) {
            v.pPostSnr[k] = v.pPower[k] / v.pNoisePsd[k];
            const float g = v.pGain[k];
            // The product runs left to right as in the estimator; regrouping it would break the
            // bit comparison.
            const float xi = 0.8f * g * g * v.pPostSnrPrev[k] + (1.0f - 0.8f) * fmaxf(v.pPostSnr[k] - 1.0f, 0.0f);
            v.pPrioriSnr[k] = fmaxf(xi, 0.05f);
            v.pPostSnrPrev[k] = v.pPostSnr[k];
            const float x = v.pPrioriSnr[k] * v.pPostSnr[k] / (1.0f + v.pPrioriSnr[k]);
            v.pV[k] = x < 0.001f ? 0.001f : (x > 1000.0f ? 1000.0f : x);
        }
    }
    static void Conv(VadByOmlsa &v) {
        for (int k = 0; k < v.nBin; ++k)
            v.pGainSmooth[k] = v.fGainAlpha * v.pGainSmooth[k] + (1.0f - v.fGainAlpha) * v.pGain[k];
        for (int k = 0; k < v.nBin; ++k) v.pGainPad[10 + k] = v.pGainSmooth[k];
        // Ten outputs more than bins: half a window on both sides.
        for (int i = 0; i < v.nBin + 10; ++i) {
            float s = 0.0f;
            for (int j = 0; j < 12; ++j) s += v.pGlobalWinPad[j] * v.pGainPad[i + j];
            v.pGainConv[i] = s;
        }
    }
};

std::vector<float> Copy(const float *p, int n) { return std::vector<float>(p, p + n); }

}  // namespace

// Each vector step against its scalar form on the same state: random powers and gains, zeros,
// subnormals, large values and mixtures, for bin counts with every tail length and both branches
// of the minimum tracker.
TEST(BaseVad, VectorStepsFollowTheirScalarForms) {
    using simdcheck::Kind;
    for (const auto &kn : simdcheck::kKinds) {
        // These lengths give 2, 3, 4, 5, 8 and 257 bins, hence tails of 2, 3, 0, 1, 0 and 1 after
        // groups of four.
        for (int fft : {2, 4, 6, 8, 14, 512}) {
            // The update advances the counter first: 29 becomes 30, a restart, and 30 becomes 31,
            // an ordinary frame.
            for (int frame : {29, 30}) {
                std::mt19937 rng(fft * 7 + frame);
                VadByOmlsa a, b;
                a.Initialization(fft);
                b.Initialization(fft);
                const int n = a.nBin;
                float *const arrays[] = {a.pPowerS,   a.pPowerMin,    a.pPowerTmp,
                                         a.pNoisePsd, a.pPostSnrPrev, a.pGainSmooth};
                float *const twins[] = {b.pPowerS,   b.pPowerMin,    b.pPowerTmp,
                                        b.pNoisePsd, b.pPostSnrPrev, b.pGainSmooth};
                // Both objects get identical state, so a difference can come from the steps alone.
                for (int j = 0; j < 6; ++j) {
                    const std::vector<float> x = simdcheck::Magnitudes(kn.kind, n, rng, 100.0f, 1e15f);
                    std::copy(x.begin(), x.end(), arrays[j]);
                    std::copy(x.begin(), x.end(), twins[j]);
                }
                const std::vector<float> gains = simdcheck::Magnitudes(kn.kind, n, rng, 1.0f, 1.0f);
                std::copy(gains.begin(), gains.end(), a.pGain);
                std::copy(gains.begin(), gains.end(), b.pGain);
                // A nonzero factor makes the old smoothed gains count in Calc_conv.
                a.fGainAlpha = b.fGainAlpha = 0.3f;
                a.nFrame = b.nFrame = frame;
                const std::vector<float> re = simdcheck::Values(kn.kind, n, rng, 10.0f, 1e7f),
                                         im = simdcheck::Values(kn.kind, n, rng, 10.0f, 1e7f);
                a.UpdataVad_MicDre(re.data(), im.data());
                // VadRef does not touch the counter, so it is advanced by hand.
                ++b.nFrame;
                VadRef::Track(b, re.data(), im.data());
                VadRef::Lamda(b);
                // Calc_math is left out: its vector exponential is not bit-equal to libm, and both
                // sides must keep the same random gains for the smoothing.
                a.Calc_prior();
                VadRef::Prior(b);
                a.Calc_conv();
                VadRef::Conv(b);
                const double flush = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(kn.kind, 100.0f, 1e15f), 2);
                const std::string what =
                    std::string(kn.name) + " fft " + std::to_string(fft) + " frame " + std::to_string(frame) + ": ";
                simdcheck::ExpectAgree(Copy(b.pPowerF, n), Copy(a.pPowerF, n), 0, flush, what + "PowerF");
                simdcheck::ExpectAgree(Copy(b.pPowerS, n), Copy(a.pPowerS, n), 0, flush, what + "PowerS");
                simdcheck::ExpectAgree(Copy(b.pPowerMin, n), Copy(a.pPowerMin, n), 0, flush, what + "PowerMin");
                simdcheck::ExpectAgree(Copy(b.pPowerTmp, n), Copy(a.pPowerTmp, n), 0, flush, what + "PowerTmp");
                simdcheck::ExpectAgree(Copy(b.pNoisePsd, n), Copy(a.pNoisePsd, n), 0, flush, what + "NoisePsd");
                // quotients of flushed values are compared by their relative size
                simdcheck::ExpectAgree(Copy(b.pPostSnr, n), Copy(a.pPostSnr, n), 0, flush * 1e5, what + "PostSnr");
                simdcheck::ExpectAgree(Copy(b.pPrioriSnr, n), Copy(a.pPrioriSnr, n), 0, flush * 1e5, what + "Prior");
                simdcheck::ExpectAgree(Copy(b.pV, n), Copy(a.pV, n), 0, flush * 1e5, what + "V");
                simdcheck::ExpectAgree(Copy(b.pGainConv, n + 10), Copy(a.pGainConv, n + 10), 0, flush,
                                       what + "GainConv");
            }
        }
    }
}
