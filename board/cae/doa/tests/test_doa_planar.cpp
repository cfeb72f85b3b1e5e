// Planar direction estimator: the set-up tables for the 35 mm six-microphone circle, the
// least-squares direction, the peak search, the tracker, and the wake-up window and sectors.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

#include "PlanarArrayDoaEst.h"
#include "ivCAETypes.h"
#include "test_doa_util.h"

namespace {

constexpr int kMics = 6;
constexpr double kPi = 3.14159265358979323846;

using doatest::CirclePositions;

class DoaCircle : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<float> pos = CirclePositions(0.035f);
        ASSERT_EQ(doa.Initialization(kMics, 512, pos.data()), 0);
    }
    void TearDown() override { doa.Uninitialization(); }
    // Fills the whole history with one direction of confidence `conf`.
    void FillHistory(int az, float conf) {
        for (int t = 0; t < PlanarArrayDoaEst::kHistLen; ++t) {
            doa.nAzHist[t] = az;
            doa.nElHist[t] = 10;
            doa.fConfHist[t] = conf;
        }
    }
    PlanarArrayDoaEst doa;
};

TEST_F(DoaCircle, PairFamiliesGroupsAndGrid) {
    ASSERT_EQ(doa.nFamily, 4);
    struct Fam {
        int members;
        int a[3], b[3], group[3];
        int gridStart;
    } expect[4] = {
        {3, {0, 5, 4}, {1, 2, 3}, {0, 1, 0}, 12},  // led by (0,1)
        {3, {0, 1, 5}, {3, 2, 4}, {1, 0, 0}, 12},  // led by (0,3)
        {3, {0, 1, 2}, {5, 4, 3}, {0, 1, 0}, 12},  // led by (0,5)
        {2, {0, 5}, {2, 3}, {0, 0}, 0},            // led by (0,2)
    };
    for (int k = 0; k < 4; ++k) {
        const DoaPairFamily &f = doa.family[k];
        ASSERT_EQ(f.nMember, expect[k].members) << k;
        for (int m = 0; m < f.nMember; ++m) {
            EXPECT_EQ(f.nMicA[m], expect[k].a[m]) << k << "/" << m;
            EXPECT_EQ(f.nMicB[m], expect[k].b[m]) << k << "/" << m;
            EXPECT_EQ(f.nGroup[m], expect[k].group[m]) << k << "/" << m;
        }
        EXPECT_EQ(f.nGridStart, expect[k].gridStart) << k;
        EXPECT_EQ(f.nGridEnd, 61 - expect[k].gridStart) << k;
        EXPECT_EQ(f.fDirZ, 0.0f);
        // The family direction is the leader's, from its first to its second microphone.
        const double la = f.nMicA[0] * kPi / 3, lb = f.nMicB[0] * kPi / 3;
        const double dx = std::cos(lb) - std::cos(la), dy = std::sin(lb) - std::sin(la);
        EXPECT_NEAR(f.fDirX, dx / std::hypot(dx, dy), 1e-5);
        EXPECT_NEAR(f.fDirY, dy / std::hypot(dx, dy), 1e-5);
    }
    EXPECT_NEAR(doa.family[0].fMinLen, 0.035, 1e-6);
    EXPECT_NEAR(doa.family[0].fMaxLen, 0.070, 1e-6);
    EXPECT_NEAR(doa.family[0].fTotalLen, 0.140, 1e-6);
    EXPECT_NEAR(doa.family[3].fMinLen, 0.035 * std::sqrt(3.0), 1e-6);
    ASSERT_EQ(doa.nGroupCount, 2);
    EXPECT_NEAR(doa.fGroupRatio[0], 1.0, 1e-5);
    EXPECT_NEAR(doa.fGroupRatio[1], 2.0, 1e-5);

    const double D = 0.035 * std::sqrt(3.0) / 340.0;
    EXPECT_NEAR(doa.family[3].fMaxTdoa, D, 1e-9);
    EXPECT_NEAR(doa.family[0].fMaxTdoa, 0.035 / 340.0, 1e-9);
    EXPECT_NEAR(doa.fTdoaGrid[0], -D, 1e-9);
    EXPECT_EQ(doa.fTdoaGrid[30], 0.0f);
    EXPECT_NEAR(doa.fTdoaGrid[60], D, 1e-9);
    EXPECT_NEAR(doa.fTdoaGrid[45], D / 2, 1e-9);

    // Steering rows: zero below bin 8, cos and -sin of the phase of the group's delay.
    const int nBin = doa.nBin;
    EXPECT_EQ(doa.pCosTab[1][5 * nBin + 7], 0.0f);
    const double ph = 100 * 2 * kPi * 16000 / 512 * doa.fTdoaGrid[5] * 2.0;
    EXPECT_NEAR(doa.pCosTab[1][5 * nBin + 100], std::cos(ph), 1e-4);
    EXPECT_NEAR(doa.pSinTab[1][5 * nBin + 100], -std::sin(ph), 1e-4);

    for (int k = 0; k < 11; ++k) EXPECT_NEAR(doa.fSmoothWin[k], (1 - std::cos(2 * kPi * (k + 1) / 12)) / 2, 1e-6);
    EXPECT_EQ(doa.nCurSrc, 1);
    EXPECT_EQ(doa.nCandSrc, 1);
}

TEST_F(DoaCircle, LeastSquaresDirectionOfExactDelays) {
    for (int az = -170; az <= 170; az += 10) {
        const double sx = std::cos(az * kPi / 180), sy = std::sin(az * kPi / 180);
        for (int k = 0; k < doa.nFamily; ++k) {
            doa.fTdoaNorm[k] = float(-(doa.family[k].fDirX * sx + doa.family[k].fDirY * sy));
            doa.fFamilyW[k] = 0.25f * (k + 1);
        }
        doa.Doa_Estimation();
        // Below |X| = 0.001 the azimuth is atan(Y / 0.001): 89.94 degrees, not 90.
        const double expect = std::fabs(sx) < 0.001 ? std::atan(sy / 0.001) * 180 / kPi : az;
        EXPECT_NEAR(doa.fAzimuth, expect, 0.01) << az;
        EXPECT_NEAR(doa.fElevation, 0.0, 0.5) << az;
        EXPECT_NEAR(doa.fConf, 1.0, 1e-4) << az;
        EXPECT_EQ(doa.nAzHist[PlanarArrayDoaEst::kHistLen - 1], az) << az;
    }
    // Exactly opposite microphone 0 is stored as 180, never -180.
    for (int k = 0; k < doa.nFamily; ++k) doa.fTdoaNorm[k] = doa.family[k].fDirX;
    doa.Doa_Estimation();
    EXPECT_EQ(doa.nAzHist[PlanarArrayDoaEst::kHistLen - 1], 180);
    // Half the delays: the source is raised 60 degrees above the plane.
    for (int k = 0; k < doa.nFamily; ++k) doa.fTdoaNorm[k] = -0.5f * doa.family[k].fDirY;
    doa.Doa_Estimation();
    EXPECT_NEAR(doa.fAzimuth, std::atan(0.5 / 0.001) * 180 / kPi, 1e-3);  // |X| below 0.001
    EXPECT_NEAR(doa.fElevation, 60.0, 0.01);
    EXPECT_EQ(doa.nElHist[PlanarArrayDoaEst::kHistLen - 1], 60);
}

TEST(DoaSetup, DegenerateAndOversizedGeometries) {
    PlanarArrayDoaEst doa;
    std::vector<float> centre(3 * kMics, 0.0f);
    ASSERT_EQ(doa.Initialization(kMics, 512, centre.data()), 0);
    EXPECT_EQ(doa.nFamily, 0);
    std::vector<float> re(kMics * 257, 1.0f), im(kMics * 257, 0.0f), flags(257, 1.0f);
    doa.UpdateDoaEst(re.data(), im.data(), flags.data());
    EXPECT_EQ(doa.fAzimuth, 0.0f);
    EXPECT_EQ(doa.fElevation, 90.0f);
    EXPECT_EQ(doa.fConf, 1.0f);
    doa.Uninitialization();

    // Ten microphones in a line make families of more than eight parallel pairs.
    std::vector<float> line(30, 0.0f);
    for (int i = 0; i < 10; ++i) line[3 * i] = 0.01f * i;
    EXPECT_EQ(doa.Initialization(10, 512, line.data()), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(doa.Initialization(kMics, 512, nullptr), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(doa.Initialization(kMics, 1024, centre.data()), CAE_ERR_INVALID_PARAM);
}

TEST_F(DoaCircle, PeakSearchLobeAndRatio) {
    std::fill(doa.fGcc, doa.fGcc + 61, 0.0f);
    doa.fGcc[17] = 7.0f;
    doa.fGcc[18] = 6.0f;
    doa.fGcc[19] = 6.0f;  // equal values stay in the lobe
    doa.fGcc[20] = 10.0f;
    doa.fGcc[21] = 2.0f;  // the lobe runs down to the end of the grid on this side
    float ratio = 0.0f;
    EXPECT_EQ(doa.Rgcc_Peak_search(&ratio), 20);
    EXPECT_FLOAT_EQ(ratio, 10.0f / 7.0f);

    std::fill(doa.fGcc, doa.fGcc + 61, 0.0f);
    EXPECT_EQ(doa.Rgcc_Peak_search(&ratio), 0);  // the first of equal values
    EXPECT_FLOAT_EQ(ratio, 0.0f);
}

TEST_F(DoaCircle, SilentFlagsPickTheFirstGridEntry) {
    std::vector<float> re(kMics * 257), im(kMics * 257), flags(257, 0.0f);
    for (size_t i = 0; i < re.size(); ++i) {
        re[i] = float(i % 7) - 3.0f;
        im[i] = float(i % 5) - 2.0f;
    }
    doa.UpdateDoaEst(re.data(), im.data(), flags.data());
    for (int k = 0; k < doa.nFamily; ++k) EXPECT_EQ(doa.fTdoa[k], doa.fTdoaGrid[0]) << k;
    for (int b = 1; b < 257; ++b) EXPECT_EQ(flags[b], 0.0f);
}

TEST_F(DoaCircle, TrackerFollowsTheStrongerSource) {
    auto feed = [&](float az, float conf, float ratio, int hops) {
        for (int i = 0; i < hops; ++i) {
            doa.fAzimuth = az;
            doa.fConf = conf;
            doa.fSpeechRatio = ratio;
            doa.UpdateTracker();
        }
    };
    feed(90.0f, 1.0f, 0.9f, 5);
    EXPECT_EQ(doa.bTracking, 0);  // 0.9 per hop needs a few more hops to pass 6
    feed(90.0f, 1.0f, 0.9f, 10);
    EXPECT_EQ(doa.bTracking, 1);
    EXPECT_EQ(doa.GetDoaEstResult(), 90);
    feed(-120.0f, 1.0f, 0.9f, 40);
    EXPECT_EQ(doa.GetDoaEstResult(), -120);
    // Speech below the threshold feeds nothing; the report holds until the energy falls.
    feed(0.0f, 1.0f, 0.3f, 200);
    EXPECT_EQ(doa.bTracking, 0);
    EXPECT_EQ(doa.GetDoaEstResult(), -120);
    // Two directions 20 degrees apart merge into one source between them.
    PlanarArrayDoaEst t;
    for (int i = 0; i < 20; ++i) {
        t.fAzimuth = i % 2 ? 170.0f : -170.0f;  // across the +-180 seam
        t.fConf = 1.0f;
        t.fSpeechRatio = 0.9f;
        t.UpdateTracker();
    }
    EXPECT_NEAR(std::fabs(t.fResult), 180.0f, 6.0f);
}

TEST_F(DoaCircle, WakeUpWindows) {
    struct Case {
        int wake, kick, start, end;
    } cases[] = {{55, 5, 49, 104}, {109, 1, 0, 108}, {31, 19, 59, 90}, {200, 5, 0, 104}};
    for (const Case &c : cases) {
        doa.GetDoaEstResult(c.wake, c.kick, 0);
        EXPECT_EQ(doa.nWinStart, c.start) << c.wake << "/" << c.kick;
        EXPECT_EQ(doa.nWinEnd, c.end) << c.wake << "/" << c.kick;
    }
    // Out-of-range requests never reach outside the history.
    for (int kick : {-50, 500, INT_MIN, INT_MAX}) {
        doa.GetDoaEstResult(55, kick, 0);
        EXPECT_GE(doa.nWinStart, 0);
        EXPECT_LE(doa.nWinEnd, PlanarArrayDoaEst::kHistLen);
        EXPECT_LE(doa.nWinStart, doa.nWinEnd);
    }
    // Only entries inside the window count.
    FillHistory(100, 0.0f);
    doa.nAzHist[48] = 60;
    doa.fConfHist[48] = 1.0f;  // just before the window
    doa.nAzHist[104] = 70;
    doa.fConfHist[104] = 1.0f;  // one of the newest kick + 1 entries
    doa.nAzHist[80] = 110;
    doa.fConfHist[80] = 0.5f;
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 1), 30);  // nothing counted: the sector's first azimuth
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 2), 110);
}

TEST_F(DoaCircle, SectorsOfTheChiefBeam) {
    struct Case {
        int chief, sectors, lo0, hi0, lo1, hi1;
    } cases[] = {
        {0, 1, -30, 30, 0, 0},   {1, 1, 30, 90, 0, 0},   {2, 1, 90, 150, 0, 0},   {3, 2, -179, -150, 150, 180},
        {4, 1, -150, -90, 0, 0}, {5, 1, -90, -30, 0, 0}, {-1, 1, -90, -30, 0, 0},
    };
    FillHistory(0, 0.0f);
    for (const Case &c : cases) {
        int az = 12345;
        ASSERT_EQ(doa.GetDoaEstResult(55, 5, c.chief, &az), CAE_SUCCESS);
        ASSERT_EQ(doa.nSector, c.sectors) << c.chief;
        EXPECT_EQ(doa.nSectorLo[0], c.lo0) << c.chief;
        EXPECT_EQ(doa.nSectorHi[0], c.hi0) << c.chief;
        if (c.sectors == 2) {
            EXPECT_EQ(doa.nSectorLo[1], c.lo1);
            EXPECT_EQ(doa.nSectorHi[1], c.hi1);
        }
        EXPECT_EQ(az, c.lo0) << c.chief;  // empty history: the first azimuth of the first range
    }
    EXPECT_EQ(doa.GetDoaEstResult(55, 5), -179);

    // The smoothed histogram wraps across +-180: -178 wins in the split sector of beam 3.
    FillHistory(-178, 1.0f);
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 3), -178);
    FillHistory(179, 1.0f);
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 3), 179);
    EXPECT_EQ(doa.nWinElevation, 10);
    FillHistory(33, 1.0f);
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 1), 33);
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 0), 30);  // beam 0's edge, within the smoothing of 33
}

TEST_F(DoaCircle, ChiefBeamOutsideTheBeamsIsAnInvalidArgument) {
    FillHistory(45, 1.0f);
    for (int chief : {-2, 6, 7, 100, -100, INT_MAX, INT_MIN}) {
        int az = 12345;
        EXPECT_EQ(doa.GetDoaEstResult(55, 5, chief, &az), CAE_ERR_INVALID_PARAM) << chief;
        EXPECT_EQ(az, 12345);
    }
    // The unchecked query finds no sector instead of indexing past the histogram; a beam one
    // turn away (6 or -2) still wraps into a real sector.
    for (int chief : {100, -100, INT_MAX, INT_MIN}) {
        EXPECT_EQ(doa.GetDoaEstResult(55, 5, chief), -179) << chief;
        EXPECT_EQ(doa.nSector, 0);
    }
    EXPECT_EQ(doa.GetDoaEstResult(55, 5, 1, nullptr), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(doa.SetSatPars(0, 110, 5970, 6030), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(doa.SetSatPars(0, 110, 330, 390), CAE_SUCCESS);  // wraps once to -30 .. 30
}

// The rival of a wake-up's peak is a peak of its own more than 30 degrees away: the flank of the
// highest lobe is none, and a lobe 30 degrees away or closer is the same direction.
TEST_F(DoaCircle, WakeUpDirectionRivals) {
    struct Case {
        const char *sName;
        int nSecondAz;  // a second lobe, one hop in every other (27 of the window's 54)
        float fSecondConf;
        int nChief;
        int nAngle, nRival, bSector;
    } cases[] = {
        {"a lone lobe: no rival, whatever the flank", 60, 0.0f, 3, 60, 60, 0},
        {"31 degrees away, 0.75 of the weight: ambiguous", 91, 0.75f, 2, 91, 91, 1},
        {"30 degrees away: the same lobe", 90, 0.75f, 2, 60, 60, 0},
        {"0.69 of the weight: the peak stands", 150, 0.69f, 2, 60, 150, 0},
        {"0.71 of the weight: ambiguous, sector of beam 2", 150, 0.71f, 2, 150, 150, 1},
        {"across +-180: -170 is 130 degrees from 60", -170, 0.9f, 1, 60, -170, 1},
    };
    for (const Case &c : cases) {
        for (int t = 0; t < PlanarArrayDoaEst::kHistLen; ++t) {
            doa.nAzHist[t] = t % 2 ? 60 : c.nSecondAz;
            doa.fConfHist[t] = t % 2 ? 1.0f : c.fSecondConf;
        }
        PlanarArrayDoaEst::WakeDirection w{};
        ASSERT_EQ(doa.GetWakeUpDirection(54, 5, c.nChief, &w), CAE_SUCCESS) << c.sName;
        EXPECT_EQ(w.nPeak, 60) << c.sName;
        EXPECT_EQ(w.nRival, c.nRival) << c.sName;
        EXPECT_EQ(w.bSector, c.bSector) << c.sName;
        EXPECT_EQ(w.nAngle, c.nAngle) << c.sName;
    }
    // An empty window weighs nothing either way: the chief beam's sector answers, as the
    // sector search does (its first azimuth).
    FillHistory(0, 0.0f);
    PlanarArrayDoaEst::WakeDirection w{};
    ASSERT_EQ(doa.GetWakeUpDirection(55, 5, 2, &w), CAE_SUCCESS);
    EXPECT_EQ(w.bSector, 1);
    EXPECT_EQ(w.nAngle, 90);
    EXPECT_EQ(doa.GetWakeUpDirection(55, 5, 6, &w), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(doa.GetWakeUpDirection(55, 5, 0, nullptr), CAE_ERR_INVALID_PARAM);
}

}  // namespace
