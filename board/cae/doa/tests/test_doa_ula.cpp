// Linear-array direction estimator: tables, sub-ranges, the every-fifth-frame response and
// its one-second average, on exact plane-wave spectra of a uniform linear array.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "ULA_DOA_Estimator.h"
#include "ivCAETypes.h"

namespace {

// Builds exact spectra of one plane wave on a line of microphones and feeds them frame by frame to
// a fresh ULA_DOA_Estimator, then compares its answers with the known angle. One test checks the
// tables that Initialize builds. The others cover the running and windowed answers, frames whose
// speech flags binarise to zero, and extreme window lengths. Random draws come from fixed seeds,
// so runs repeat.
constexpr double kPi = 3.14159265358979323846;
constexpr int kFft = 512;
constexpr int kBins = kFft / 2 + 1;
constexpr float kSpacing = 0.035f;

// Spectra of a broadband source whose wave reaches microphone m later by m*d*sin(angle)/c.
void PlaneWaveSpectra(int mics, double angleDeg, std::mt19937 &rng, std::vector<float> &re, std::vector<float> &im) {
    std::normal_distribution<double> g(0.0, 1000.0);
    // Sized by microphone first, then bin: microphone m, bin b sits at m * kBins + b, the layout
    // DO_DOA_estimation is given.
    re.assign(mics * kBins, 0.0f);
    im.assign(mics * kBins, 0.0f);
    const double tau = kSpacing * std::sin(angleDeg * kPi / 180) / 348.0;
    for (int b = 0; b < kBins; ++b) {
        // One complex draw per bin is shared by the microphones, so their spectra differ only by
        // the phase of the delay.
        const double sr = g(rng), si = g(rng);
        const double w = 2 * kPi * 16000.0 / kFft * b;
        // Microphone 0 has phase zero and is the reference. At 30 degrees each further microphone
        // lags by 0.035 * 0.5 / 348, about 50 microseconds.
        for (int m = 0; m < mics; ++m) {
            const double ph = -w * m * tau;
            re[m * kBins + b] = float(sr * std::cos(ph) - si * std::sin(ph));
            im[m * kBins + b] = float(sr * std::sin(ph) + si * std::cos(ph));
        }
    }
}

TEST(DoaUla, TablesAndSubRanges) {
    ULA_DOA_Estimator three;
    ASSERT_EQ(three.Initialize(kFft, 256, 3, kSpacing), CAE_SUCCESS);
    // One second holds 16000 / 256 = 62.5 hops, cut to 62.
    EXPECT_EQ(three.nRingLen, 62);
    EXPECT_EQ(three.nPair, 3);
    // The angle table falls in steps of 5 degrees: entry i is 90 - 5 * i, so entry 18 is 0 and
    // entry 36 is -90.
    EXPECT_EQ(three.fAngle[0], 90.0f);
    EXPECT_EQ(three.fAngle[18], 0.0f);
    EXPECT_EQ(three.fAngle[36], -90.0f);
    struct Range {
        int start, len;
        float first, last;
    } r3[] = {{25, 12, -35, -90}, {12, 13, 30, -30}, {0, 12, 90, 35}};
    // The three ranges share out the 37 angles without overlap: entries 25 to 36, 12 to 24 and 0
    // to 11.
    ASSERT_EQ(three.nRanges, 3);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(three.nRangeStart[r], r3[r].start);
        EXPECT_EQ(three.nRangeLen[r], r3[r].len);
        EXPECT_EQ(three.fAngle[r3[r].start], r3[r].first);
        EXPECT_EQ(three.fAngle[r3[r].start + r3[r].len - 1], r3[r].last);
    }
    ULA_DOA_Estimator two;
    ASSERT_EQ(two.Initialize(kFft, 256, 2, kSpacing), CAE_SUCCESS);
    Range r2[] = {{18, 19, 0, -90}, {0, 18, 90, 5}};
    ASSERT_EQ(two.nRanges, 2);
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(two.nRangeStart[r], r2[r].start);
        EXPECT_EQ(two.nRangeLen[r], r2[r].len);
        EXPECT_EQ(two.fAngle[r2[r].start], r2[r].first);
        EXPECT_EQ(two.fAngle[r2[r].start + r2[r].len - 1], r2[r].last);
    }
    ULA_DOA_Estimator four;
    ASSERT_EQ(four.Initialize(kFft, 256, 4, kSpacing), CAE_SUCCESS);
    EXPECT_EQ(four.nPairA[0], 0);
    EXPECT_EQ(four.nPairB[0], 2);
    EXPECT_EQ(four.nPairA[2], 1);
    EXPECT_EQ(four.nPairB[2], 3);
    // Steering of spacing multiple 1 at 30 degrees, bin 100; nothing below bin 6.
    const float *c = four.pSteerCos + (0 * 37 + 12) * kBins;
    // The phase is about -0.987 rad, so the expected cosine is about 0.55. Angle entry 12 is 30
    // degrees, whose sine is the 0.5 here.
    EXPECT_NEAR(c[100], std::cos(-2 * kPi * 31.25 * 100 * (0.035 * 0.5 / 348.0)), 1e-5);
    EXPECT_EQ(c[5], 0.0f);

    ULA_DOA_Estimator bad;
    // One microphone forms no pair, a zero hop gives no frame rate and a zero spacing gives no
    // delay, so each is refused.
    EXPECT_EQ(bad.Initialize(kFft, 256, 1, kSpacing), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(bad.Initialize(kFft, 0, 4, kSpacing), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(bad.Initialize(kFft, 256, 4, 0.0f), CAE_ERR_INVALID_PARAM);
}

TEST(DoaUla, FindsPlaneWavesAndTheirSubRange) {
    std::mt19937 rng(3);
    for (int mics : {2, 3, 4}) {
        // The angles lie on the 5-degree grid, which is why the checks below can ask for equality.
        for (double angle : {60.0, 0.0, -45.0, 20.0}) {
            ULA_DOA_Estimator ula;
            ASSERT_EQ(ula.Initialize(kFft, 256, mics, kSpacing), CAE_SUCCESS);
            std::vector<float> re, im, flags;
            // Responses are computed on each fifth frame, so ten frames give exactly two.
            for (int f = 0; f < 10; ++f) {
                PlaneWaveSpectra(mics, angle, rng, re, im);
                flags.assign(kBins, 0.8f);  // binarised to 1
                ula.DO_DOA_estimation(re.data(), im.data(), flags.data());
                // The estimator writes the binarised flags back into the caller's array, which is
                // why they are refilled for each frame.
                EXPECT_EQ(flags[3], 1.0f);
            }
            EXPECT_EQ(ula.Get_DOA_est_result(), int(angle)) << mics << " mics at " << angle;
            EXPECT_EQ(ula.fLastResult, float(angle));
            // Frames 5 and 10 sit in ring slots 4 and 9, inside the wake-up window.
            EXPECT_EQ(ula.Get_DOA_est_result(55, 5), int(angle)) << mics;
            // A window that holds neither response frame finds nothing and answers 90.
            EXPECT_EQ(ula.Get_DOA_est_result(2, 40), 90) << mics;
            // A sub-range answers from its own angles only.
            const int other = ula.nRanges - 1;  // the range that starts at 90 degrees
            // The wave may lie outside this range, so only the bounds are checked. With three
            // microphones the last range is entries 0 to 11, 90 down to 35 degrees.
            const int ans = ula.Get_DOA_est_result(other);
            EXPECT_LE(ans, 90);
            EXPECT_GE(ans, int(ula.fAngle[ula.nRangeStart[other] + ula.nRangeLen[other] - 1]));
            // A range the array does not have means all angles, never an index past the table.
            for (int bad : {-1, 5, INT_MAX, INT_MIN}) EXPECT_EQ(ula.Get_DOA_est_result(55, 5, bad), int(angle)) << bad;
        }
    }
}

TEST(DoaUla, SilentFramesContributeNothing) {
    ULA_DOA_Estimator ula;
    ASSERT_EQ(ula.Initialize(kFft, 256, 4, kSpacing), CAE_SUCCESS);
    std::mt19937 rng(4);
    std::vector<float> re, im, flags;
    for (int f = 0; f < 12; ++f) {
        PlaneWaveSpectra(4, 30.0, rng, re, im);
        // The threshold is strict, so a flag of exactly 0.5 counts as no speech.
        flags.assign(kBins, 0.5f);  // not above 0.5: binarised to 0
        ula.DO_DOA_estimation(re.data(), im.data(), flags.data());
        EXPECT_EQ(ula.fFrameWeight, 0.0f);
    }
    // Twelve frames include the response frames 5 and 10, so the zeros show that a response of
    // zero weight leaves the running one unchanged.
    for (int a = 0; a < ULA_DOA_Estimator::kAngles; ++a) EXPECT_EQ(ula.fRunResp[a], 0.0f);
}

TEST(DoaUla, WindowsNeverLeaveTheRing) {
    ULA_DOA_Estimator ula;
    ASSERT_EQ(ula.Initialize(kFft, 256, 4, kSpacing), CAE_SUCCESS);
    // No audio has been fed, so only the range of the answer matters. The extreme integers would
    // overflow window sums formed before the lengths are limited.
    for (int wake : {-100, 0, 55, 1000, INT_MAX})
        for (int kick : {-100, 0, 5, 1000, INT_MIN, INT_MAX}) {
            const int a = ula.Get_DOA_est_result(wake, kick);
            EXPECT_GE(a, -90);
            EXPECT_LE(a, 90);
        }
}

}  // namespace
