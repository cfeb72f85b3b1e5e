// The compiled geometry tables keep the properties the fixed beams and the CGMM masks rely
// on, and the fixed beams form the designed beams from them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "ArrayGeometryTables.h"
#include "FixBeam.h"
#include "test_beam_util.h"

using beamtest::cd;
using beamtest::kBins;
using beamtest::kMics;

namespace {

// The weight tables run beam, microphone, bin, with the bin fastest. Beam 1, microphone 2, bin 64
// is element (1 * 6 + 2) * 257 + 64 = 2120.
cd Weight(int b, int m, int k) {
    const int i = (b * kMics + m) * kBins + k;
    return cd(WeightR_mic6_35mm[i], WeightI_mic6_35mm[i]);
}

// Here the bin is the slowest index, then class, row and column, so one 6 x 6 matrix is
// contiguous. Weight and Det have the bin fastest instead.
cd Rinv(int k, int c, int i, int j) {
    const int n = ((k * kMic6Classes + c) * kMics + i) * kMics + j;
    return cd(RinvR_mic6_35mm[n], RinvI_mic6_35mm[n]);
}

float Det(int c, int k) { return DetRinv_mic6_35mm[c * kBins + k]; }

}  // namespace

// The comparisons are exact because these bins must hold true zeros. The later tests start at bin
// 3 for the same reason: there is no gain to check below it, and the determinant could not be
// divided by.
TEST(BeamTables, LowBinsAreZero) {
    for (int k = 0; k < 3; ++k) {
        for (int b = 0; b < kMic6Beams; ++b)
            for (int m = 0; m < kMics; ++m) EXPECT_EQ(Weight(b, m, k), cd(0.0)) << b << m << k;
        for (int c = 0; c < kMic6Classes; ++c) {
            EXPECT_EQ(Det(c, k), 0.0f);
            for (int i = 0; i < kMics; ++i)
                for (int j = 0; j < kMics; ++j) EXPECT_EQ(Rinv(k, c, i, j), cd(0.0));
        }
    }
}

TEST(BeamTables, BeamsAreOneBeamTurnedAndSymmetric) {
    int bad = 0;
    float maxRe = 0.0f, maxIm = 0.0f;
    for (int k = 0; k < kBins; ++k) {
        for (int b = 0; b < kMic6Beams; ++b)
            for (int m = 0; m < kMics; ++m) bad += Weight(b, m, k) != Weight(0, (m - b + 6) % 6, k);
        // Microphones 1 and 5, and 2 and 4, lie at equal angles on either side of beam 0's axis,
        // so they share a weight. Microphones 1 and 2 sit at 60 and 120 degrees, where the cosines
        // are 0.5 and -0.5; the opposite delays make their weights conjugates.
        bad += Weight(0, 1, k) != Weight(0, 5, k);
        bad += Weight(0, 2, k) != Weight(0, 4, k);
        bad += Weight(0, 1, k) != std::conj(Weight(0, 2, k));
    }
    for (int i = 0; i < kMic6WeightSize; ++i) {
        maxRe = std::max(maxRe, std::fabs(WeightR_mic6_35mm[i]));
        maxIm = std::max(maxIm, std::fabs(WeightI_mic6_35mm[i]));
    }
    EXPECT_EQ(bad, 0);
    EXPECT_LT(maxRe, 0.45f);
    EXPECT_LT(maxIm, 0.57f);
    // The reference weights of beam 0 at bin 64 (2 kHz), to the design's accuracy.
    const cd ref[6] = {{-0.2160, -0.1919}, {0.1988, 0.4020},  {0.1988, -0.4020},
                       {-0.2160, 0.1919},  {0.1988, -0.4020}, {0.1988, 0.4020}};
    for (int m = 0; m < kMics; ++m) EXPECT_LT(std::abs(Weight(0, m, 64) - ref[m]), 0.05) << m;
}

TEST(BeamTables, ClassMatricesAreHermitianTurnedAndNormalised) {
    int bad = 0;
    double worstDet = 0.0;
    for (int k = 3; k < kBins; ++k) {
        for (int c = 0; c < kMic6Classes; ++c) {
            std::vector<cd> a(36);
            for (int i = 0; i < kMics; ++i) {
                for (int j = 0; j < kMics; ++j) {
                    a[i * 6 + j] = Rinv(k, c, i, j);
                    // With i equal to j this also requires the diagonal to be purely real.
                    bad += Rinv(k, c, i, j) != std::conj(Rinv(k, c, j, i));
                    // Two classes further on is a turn by one microphone, and adding 5 modulo 6
                    // steps an index back by one. Entry (0, 1) of class 2 must equal entry (5, 0)
                    // of class 0.
                    bad += Rinv(k, (c + 2) % 12, i, j) != Rinv(k, c, (i + 5) % 6, (j + 5) % 6);
                }
            }
            // Turning only reorders rows and columns alike, which leaves a determinant unchanged,
            // so just the parity of the class can matter.
            bad += Det(c, k) != Det(c % 2, k);
            // The table holds the determinant of the stored matrix divided by pi to the sixth. It
            // is recomputed in double from the float entries and compared by relative error.
            const double det = beamtest::Determinant(a, 6).real() / std::pow(beamtest::kPi, 6);
            worstDet = std::max(worstDet, std::fabs(det - Det(c, k)) / Det(c, k));
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_LT(worstDet, 1e-5);
    EXPECT_NEAR(Det(0, 3), 445.73f, 0.005f);
    EXPECT_NEAR(Det(1, 3), 229.58f, 0.005f);
    EXPECT_NEAR(Det(0, 64), 425.41f, 0.005f);
    EXPECT_NEAR(Det(1, 64), 205.93f, 0.005f);
    EXPECT_NEAR(Rinv(64, 0, 0, 0).real(), 8.9275, 0.05);
    EXPECT_LT(std::abs(Rinv(64, 0, 0, 1) - cd(-0.8834, 0.4685)), 0.05);
}

class BeamFixBeam : public ::testing::Test {
protected:
    void SetUp() override {
        fix.Initialization(6, 512, 6, WeightR_mic6_35mm, WeightI_mic6_35mm);
        outR.assign(6 * kBins, 0.0f);
        outI.assign(6 * kBins, 0.0f);
    }
    // The outputs are not cleared between calls, so anything DoFix added to or left over from an
    // earlier call would show in the next result.
    void Run(const std::vector<float> &inR, const std::vector<float> &inI) {
        FixBeamIO io{inR.data(), inI.data(), outR.data(), outI.data()};
        fix.DoFix(&io);
    }
    cd Out(int b, int k) const { return cd(outR[b * kBins + k], outI[b * kBins + k]); }
    FixBeam fix;
    std::vector<float> outR, outI;
};

// A plane wave from a beam's own direction comes out of that beam as it is at the array
// centre (the beams are distortionless), and weaker from every other beam between 1 and
// 4 kHz (above 5 kHz the 35 mm spacing aliases).
TEST_F(BeamFixBeam, PlaneWaveFromBeamDirectionPassesUnchanged) {
    std::vector<cd> s(kBins);
    // Magnitude and phase differ from bin to bin, so a result taken from a neighbouring bin cannot
    // pass.
    for (int k = 0; k < kBins; ++k) s[k] = std::polar(1000.0 + k, 0.1 * k);
    for (int b = 0; b < 6; ++b) {
        std::vector<float> re, im;
        // Beam b looks towards 60 * b degrees, which is also where Steering places microphone b.
        beamtest::PlaneWaveSpectra(s, 60.0 * b, &re, &im);
        Run(re, im);
        for (int k = 3; k < kBins; ++k) {
            ASSERT_LT(std::abs(Out(b, k) - s[k]), 1e-3 * std::abs(s[k])) << b << " " << k;
            // A bin is 31.25 Hz wide, so bins 32 to 128 are 1 to 4 kHz. Outside them the loop body
            // never runs.
            for (int o = 0; o < 6 && k >= 32 && k <= 128; ++o) {
                if (o != b) {
                    ASSERT_LT(std::abs(Out(o, k)), 0.75 * std::abs(s[k])) << b << o << k;
                }
            }
        }
    }
}

TEST_F(BeamFixBeam, LowBinsZeroAndRotationAndNoCarryOver) {
    std::vector<float> re(6 * kBins, 0.0f), im(6 * kBins, 0.0f);
    // The products modulo 2001 give repeatable whole numbers from -1000 to 1000. The low bins
    // carry input too, so their zero output must come from the weights.
    for (int i = 0; i < 6 * kBins; ++i) {
        re[i] = static_cast<float>((i * 7919) % 2001 - 1000);
        im[i] = static_cast<float>((i * 104729) % 2001 - 1000);
    }
    Run(re, im);
    for (int b = 0; b < 6; ++b)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(Out(b, k), cd(0.0));

    // Only microphone m sounds: beam b gives conj(W[b][m]) X, and beam b+1 for mic m+1 the same.
    for (int m = 0; m < 6; ++m) {
        std::vector<float> r1(6 * kBins, 0.0f), i1(6 * kBins, 0.0f), r2 = r1, i2 = i1;
        for (int k = 0; k < kBins; ++k) {
            r1[m * kBins + k] = r2[((m + 1) % 6) * kBins + k] = 300.0f + k;
            i1[m * kBins + k] = i2[((m + 1) % 6) * kBins + k] = -2.0f * k;
        }
        Run(r1, i1);
        std::vector<float> first = outR, firstI = outI;
        for (int b = 0; b < 6; ++b) {
            for (int k = 0; k < kBins; ++k) {
                const cd x(r1[m * kBins + k], i1[m * kBins + k]);
                const cd w(WeightR_mic6_35mm[(b * 6 + m) * kBins + k], WeightI_mic6_35mm[(b * 6 + m) * kBins + k]);
                ASSERT_LT(std::abs(Out(b, k) - std::conj(w) * x), 1e-3) << m << b << k;
            }
        }
        Run(r2, i2);  // also shows that nothing of the previous call remains
        for (int b = 0; b < 6; ++b) {
            for (int k = 0; k < kBins; ++k) {
                // Equality is exact because both runs multiply the same input by the same table
                // values, just one beam and one microphone further round.
                ASSERT_EQ(outR[((b + 1) % 6) * kBins + k], first[b * kBins + k]);
                ASSERT_EQ(outI[((b + 1) % 6) * kBins + k], firstI[b * kBins + k]);
            }
        }
    }
}
