// CGMM masks: silent input, the class-to-beam rule, the whole-beam rules and the speech
// gate of the mask step, and the top-two search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ArrayGeometryTables.h"
#include "CGMM.h"
#include "CGMMKernels.h"

namespace {

constexpr int kBins = 257;
constexpr int kBeams = 6;
constexpr int kClasses = 12;

class BeamCgmm : public ::testing::Test {
protected:
    void SetUp() override {
        cgmm.Initialization(6, 512, kClasses, kBeams, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
        micR.assign(6 * kBins, 0.0f);
        micI.assign(6 * kBins, 0.0f);
        flags.assign(kBins, 1.0f);
    }
    void Hop() {
        io = CGMMIO{};
        io.pMicR = micR.data();
        io.pMicI = micI.data();
        io.pSpeechFlag = flags.data();
        cgmm.CalcMASK(&io);
    }
    // Smoothed and instant posteriors: `best` at 0.9 in the listed bins, `rest` elsewhere.
    void Posteriors(const std::vector<int> &bestOfBin) {
        for (int c = 0; c < kClasses; ++c) {
            for (int k = 0; k < kBins; ++k) {
                const float v = bestOfBin[k] == c ? 0.9f : 0.01f;
                cgmm.pPostS[c * kBins + k] = v;
                cgmm.pPost[c * kBins + k] = v;
            }
        }
        cgmm.pSpeechFlag = flags.data();
        cgmm.GMMMask_To_BeamMask();
    }
    float Noise(int b, int k) const { return cgmm.pNoiseMask[b * kBins + k]; }
    float Source(int b, int k) const { return cgmm.pSourceMask[b * kBins + k]; }
    CGMM cgmm;
    CGMMIO io{};
    std::vector<float> micR, micI, flags;
};

}  // namespace

// Silence: every distance is 1e-8/6, so only the normalisations separate the classes; the
// six beam classes tie and the last two of them (10 and 8) win.
TEST_F(BeamCgmm, SilentInputFavoursClassesTenAndEight) {
    Hop();
    for (int c = 0; c < kClasses; ++c) {
        for (int k = 0; k < kBins; ++k) {
            const float expected = k < 3 ? 0.0f : static_cast<float>(1e-8 * (1.0 / 6.0));
            ASSERT_FLOAT_EQ(cgmm.pDist[c * kBins + k], expected) << c << " " << k;
        }
    }
    EXPECT_EQ(cgmm.pTopIdxS[0], 10);
    EXPECT_EQ(cgmm.pTopIdxS[1], 8);
    for (int b = 0; b < kBeams; ++b) {
        for (int k = 0; k < kBins; ++k) {
            // Beam 5 (class 10) dominates the most low bins and beam 4 (class 8, close
            // second above bin 15) more than 78 of them: both are cleared whole.
            ASSERT_EQ(Noise(b, k), b >= 4 ? 0.0f : 1.0f) << b << " " << k;
            const bool src = (b == 5 && k >= 3) || (b == 4 && k >= 16);
            ASSERT_EQ(Source(b, k), src ? 1.0f : 0.0f) << b << " " << k;
            if (k < 3) {
                ASSERT_EQ(io.pBeamPostSmooth[b * kBins + k], 0.0f);
                ASSERT_EQ(io.pBeamPostInst[b * kBins + k], 0.0f);
            }
        }
        EXPECT_EQ(io.pBeamFlag1[b], 1);
        EXPECT_EQ(io.pBeamFlag2[b], 1);
        EXPECT_EQ(io.pBeamScore2[b], 0.0f);
    }
    // Beam scores: 0.5, 1, 0.5 of the class scores; even classes share one score.
    EXPECT_FLOAT_EQ(io.pBeamScore[0], io.pBeamScore[3]);
    EXPECT_GT(io.pBeamScore[0], 0.0f);
}

TEST_F(BeamCgmm, NoSpeechOpensEveryCanceller) {
    std::fill(flags.begin(), flags.end(), 0.0f);
    Hop();
    for (int i = 0; i < kBeams * kBins; ++i) {
        ASSERT_EQ(cgmm.pNoiseMask[i], 1.0f);
        ASSERT_EQ(cgmm.pSourceMask[i], 0.0f);
    }
}

// Class 11 lies between beams 5 and 0, class 0 on beam 0 alone; the beam that dominates
// most low bins (class 6: beam 3) is cleared whole.
TEST_F(BeamCgmm, ClassToBeamRule) {
    std::vector<int> best(kBins, 6);
    best[50] = 11;
    best[60] = 0;
    Posteriors(best);
    for (int b = 0; b < kBeams; ++b) {
        for (int k = 0; k < kBins; ++k) {
            bool zero = b == 3;
            zero |= k == 50 && (b == 5 || b == 0);
            zero |= k == 60 && b == 0;
            ASSERT_EQ(Noise(b, k), zero ? 0.0f : 1.0f) << b << " " << k;
        }
    }
}

// A run of 45 dominated bins keeps the beam's mask; 46 clear the whole beam.
TEST_F(BeamCgmm, LongRunsClearTheWholeBeam) {
    for (int run : {45, 46}) {
        std::vector<int> best(kBins, 6);
        for (int k = 120; k < 120 + run; ++k) best[k] = 0;
        Posteriors(best);
        int zeros = 0;
        for (int k = 0; k < kBins; ++k) zeros += Noise(0, k) == 0.0f;
        EXPECT_EQ(zeros, run == 45 ? 45 : kBins) << run;
    }
}

// Bins without speech open every canceller, even in the beam cleared for dominating, as
// long as the beam is not cleared again for dominating after the speech gate.
TEST_F(BeamCgmm, SpeechGateReopensBins) {
    for (int k = 0; k < kBins; ++k) flags[k] = k % 2 ? 1.0f : 0.0f;
    Posteriors(std::vector<int>(kBins, 6));
    for (int b = 0; b < kBeams; ++b) {
        for (int k = 0; k < kBins; ++k) {
            const bool zero = b == 3 && k % 2 == 1;
            ASSERT_EQ(Noise(b, k), zero ? 0.0f : 1.0f) << b << " " << k;
            if (k % 2 == 0) {
                ASSERT_EQ(Source(b, k), 0.0f);
            }
        }
    }
    // Speech in 90 of bins 0..111: more than 78.4 dominated bins clear beam 3 whole.
    for (int k = 0; k < kBins; ++k) flags[k] = (k < 112 && k % 5 == 0) ? 0.0f : 1.0f;
    Posteriors(std::vector<int>(kBins, 6));
    for (int k = 0; k < kBins; ++k) ASSERT_EQ(Noise(3, k), 0.0f) << k;
}

TEST(BeamCgmmTopTwo, LastOfEqualMaximaWins) {
    struct Case {
        std::vector<float> values;
        short first, second;
        float max1, max2;
    };
    const std::vector<Case> cases = {
        {{0.1f, 0.5f, 0.2f, 0.5f}, 3, 1, 0.5f, 0.5f},
        {{0.9f, 0.1f, 0.3f}, 0, 2, 0.9f, 0.3f},
        {{0.2f, 0.2f, 0.2f}, 2, 1, 0.2f, 0.2f},
        {{0.7f}, 0, 0, 0.7f, -1.0f},
    };
    for (const Case &c : cases) {
        std::vector<float> v = c.values;
        short idx[2] = {-5, -5};
        float mx[2] = {0.0f, 0.0f};
        CGMM::GetMaxIndex2(v.data(), idx, mx, static_cast<int>(v.size()));
        EXPECT_EQ(idx[0], c.first);
        EXPECT_EQ(idx[1], c.second);
        EXPECT_EQ(mx[0], c.max1);
        EXPECT_EQ(mx[1], c.max2);
        EXPECT_EQ(v[c.first], -1.0f);
        if (v.size() > 1) {
            EXPECT_EQ(v[c.second], -1.0f);
        }
    }
}

// The column kernel (vector and scalar forms) against GetMaxIndex2 on each column: posteriors with
// ties, zeros of both signs and NaNs, for 0 .. 13 classes and column counts with tails.
TEST(BeamCgmmTopTwo, ColumnKernelsAgreeWithGetMaxIndex2) {
    std::mt19937 rng(7);
    const float pick[] = {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 1e-3f, NAN, 3e38f};
    for (int classes = 0; classes <= 13; ++classes)
        for (int count : {0, 1, 4, 7, 254})
            for (int rep = 0; rep < 4; ++rep) {
                std::vector<float> v(static_cast<size_t>(std::max(classes, 1)) * std::max(count, 1));
                for (float &x : v) {
                    const unsigned r = rng() % 16;
                    x = r < 8 ? pick[r] : static_cast<float>(rng() % 1000) / 999.0f;  // ties likely
                }
                const int n = std::max(count, 0);
                std::vector<int> f(n), s(n), fr(n), sr(n);
                std::vector<float> t(n), x(n), tr(n), xr(n);
                cgmmkern::TopTwo(v.data(), classes, count, count, f.data(), s.data(), t.data(), x.data());
                cgmmkern::TopTwoRef(v.data(), classes, count, count, fr.data(), sr.data(), tr.data(), xr.data());
                for (int l = 0; l < count && classes > 0; ++l) {
                    std::vector<float> col(classes);
                    for (int c = 0; c < classes; ++c) col[c] = v[c * count + l];
                    short idx[2];
                    float mx[2];
                    CGMM::GetMaxIndex2(col.data(), idx, mx, classes);
                    const std::string what = "classes " + std::to_string(classes) + " column " + std::to_string(l);
                    for (const auto *form : {&f, &fr}) EXPECT_EQ(idx[0], (*form)[l]) << what;
                    for (const auto *form : {&s, &sr}) EXPECT_EQ(idx[1], (*form)[l]) << what;
                    for (const auto *form : {&t, &tr})
                        EXPECT_TRUE(std::memcmp(&mx[0], &(*form)[l], sizeof(float)) == 0) << what;
                    for (const auto *form : {&x, &xr})
                        EXPECT_TRUE(std::memcmp(&mx[1], &(*form)[l], sizeof(float)) == 0) << what;
                }
            }
}
