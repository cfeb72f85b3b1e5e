// Multi-beam canceller: selection of the three loudest beams, slot keeping, the one-hop
// cross-fade, the histories behind the beam-status query and the mask preparation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "MultiGSC.h"

namespace {

constexpr int kBins = 257;
constexpr int kBeams = 6;

// Closed noise masks keep both canceller stages from adapting, so every second-stage output
// is its fixed beam and the selection sees exactly the powers the test sets.
class BeamMultiGsc : public ::testing::Test {
protected:
    void SetUp() override {
        gsc.Initialization(kBeams, 512, 5, 3);
        beamR.assign(kBeams * kBins, 0.0f);
        beamI.assign(kBeams * kBins, 0.0f);
        post.assign(kBeams * kBins, 0.0f);
        noise.assign(kBeams * kBins, 0.0f);
        source.assign(kBeams * kBins, 0.0f);
    }
    // Beam b gets amplitude amp[b] in every bin (real part), with a small per-beam imaginary
    // signature so that a cross-fade is visible.
    void Hop(const std::vector<float> &amp) {
        for (int b = 0; b < kBeams; ++b) {
            for (int k = 0; k < kBins; ++k) {
                beamR[b * kBins + k] = amp[b];
                beamI[b * kBins + k] = 0.01f * (b + 1);
            }
        }
        io = MultiGSCIO{};
        io.pBeamR = beamR.data();
        io.pBeamI = beamI.data();
        io.pBeamPostSmooth = post.data();
        io.pNoiseMask = noise.data();
        io.pSourceMask = source.data();
        gsc.DoMultiGSC(&io);
    }
    std::vector<int> Selection() const { return {io.pCurSel[0], io.pCurSel[1], io.pCurSel[2]}; }
    MultiGSC gsc;
    MultiGSCIO io{};
    std::vector<float> beamR, beamI, post, noise, source;
};

}  // namespace

TEST_F(BeamMultiGsc, QueriesBeforeAnyHop) {
    for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(gsc.Search_index(slot), 0);
    for (int b = -1; b <= 6; ++b) EXPECT_EQ(gsc.get_GSC_beam_power(b), 0.0f);
    EXPECT_EQ(gsc.Is_power_max(2), 0);
    for (int i = 0; i < kBeams; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(gsc.pRefTable[i * 5 + j], (i + 1 + j) % 6);
}

TEST_F(BeamMultiGsc, EqualPowersSelectTheLastBeams) {
    Hop(std::vector<float>(kBeams, 1.0f));
    EXPECT_EQ(Selection(), (std::vector<int>{5, 4, 3}));
    EXPECT_EQ(io.nLoudest, 5);
    EXPECT_EQ(io.nRef, 5);
    for (int j = 0; j < 3; ++j)  // no cross-fade on the first hop
        EXPECT_EQ(io.pOutI[j * kBins + 40], 0.01f * (Selection()[j] + 1));
}

TEST_F(BeamMultiGsc, SlotsAreKeptAndAChangedSlotFadesForOneHop) {
    Hop(std::vector<float>(kBeams, 1.0f));  // 5, 4, 3
    // Beam 2 becomes by far the loudest: sorted order 2, 5, 4; beams 5 and 4 keep their
    // slots and beam 2 takes the slot that beam 3 leaves.
    std::vector<float> amp(kBeams, 1.0f);
    amp[2] = 40.0f;
    Hop(amp);
    EXPECT_EQ(Selection(), (std::vector<int>{5, 4, 2}));
    EXPECT_EQ(io.nLoudest, 2);
    EXPECT_FLOAT_EQ(io.pOutR[2 * kBins + 100], 0.75f * 40.0f + 0.25f * 1.0f);
    EXPECT_FLOAT_EQ(io.pOutI[2 * kBins + 100], 0.75f * 0.03f + 0.25f * 0.04f);
    EXPECT_EQ(io.pOutR[0 * kBins + 100], 1.0f);
    EXPECT_EQ(io.pOutI[1 * kBins + 100], 0.01f * 5);
    Hop(amp);
    EXPECT_EQ(Selection(), (std::vector<int>{5, 4, 2}));
    EXPECT_EQ(io.pOutR[2 * kBins + 100], 40.0f);
    EXPECT_EQ(io.pOutI[2 * kBins + 100], 0.01f * 3);

    // Histories: slot 2 held beam 3 once and beam 2 twice.
    EXPECT_EQ(gsc.Search_index(0), 5);
    EXPECT_EQ(gsc.Search_index(1), 4);
    EXPECT_EQ(gsc.Search_index(2), 2);
    // Power history: bins 16..256 of each hop's second-stage energy.
    const float loud = (kBins - 16) * (40.0f * 40.0f + 0.03f * 0.03f);
    const float quiet = (kBins - 16) * (1.0f + 0.03f * 0.03f);
    EXPECT_NEAR(gsc.get_GSC_beam_power(2), quiet + 2 * loud, 1e-3 * loud);
    EXPECT_EQ(gsc.get_GSC_beam_power(-1), gsc.get_GSC_beam_power(5));
    EXPECT_EQ(gsc.get_GSC_beam_power(6), gsc.get_GSC_beam_power(0));
    EXPECT_EQ(gsc.get_channel_power(2), gsc.get_GSC_beam_power(2));
    for (int arg : {-3, 0, 1, 7}) EXPECT_EQ(gsc.Is_power_max(arg), 2);
}

// The selection history holds 60 hops: a beam that leaves a slot for good is forgotten
// once the new beam holds the majority of them.
TEST_F(BeamMultiGsc, SearchIndexVotesOverSixtyHops) {
    std::vector<float> amp(kBeams, 1.0f);
    for (int hop = 0; hop < 60; ++hop) Hop(amp);
    amp[1] = 1000.0f;
    amp[3] = 0.01f;  // 3 leaves slot 2 for beam 1
    for (int hop = 0; hop < 29; ++hop) Hop(amp);
    EXPECT_EQ(Selection()[2], 1);
    EXPECT_EQ(gsc.Search_index(2), 3);  // 31 votes against 29
    Hop(amp);
    EXPECT_EQ(gsc.Search_index(2), 1);  // 30 against 30: the lower beam
    EXPECT_EQ(gsc.Search_index(0), 5);
}

TEST_F(BeamMultiGsc, MaskPreparation) {
    for (int i = 0; i < kBeams * kBins; ++i) {
        noise[i] = (i % 3 == 0) ? 1.0f : 0.0f;
        source[i] = 0.25f;
    }
    noise[7] = 0.7f;  // truncated to 0 in the integer copy
    Hop(std::vector<float>(kBeams, 1.0f));
    for (int b = 0; b < kBeams; ++b) {
        for (int k = 0; k < kBins; ++k) {
            const int i = b * kBins + k;
            ASSERT_EQ(source[i], k < 16 ? 0.5f : 0.25f) << b << " " << k;
            ASSERT_EQ(io.pNoiseMaskCopy[i], static_cast<int16_t>(noise[i]));
        }
    }
    EXPECT_EQ(io.pNoiseMaskCopy[7], 0);
}

// Bins of one beam take the fixed beam back only where the cleaned output stands over both the
// echo estimate and the mean blocked reference; every other bin and every other beam stays.
TEST_F(BeamMultiGsc, TheTalkerOverTheEchoTakesTheFixedBeamBack) {
    Hop(std::vector<float>(kBeams, 1.0f));
    const int beam = 2, refs = 5;
    struct Case {
        float out;      // |second-stage output|^2, all in the real part
        float echo;     // |echo estimate|^2
        float blocked;  // |blocked reference|^2 of each reference
        bool fixed;
    };
    const Case cases[] = {
        {20.0f, 1.0f, 1.0f, true},    {20.0f, 2.0f, 1.0f, false},  // 16 times the echo is 32
        {20.0f, 1.0f, 6.0f, true},                                 // 2 times the blocked mean is 12
        {20.0f, 1.0f, 12.0f, false},                               // 24
        {16.0f, 1.0f, 1.0f, false},                                // exactly 16 times the echo: not over it
        {32.0f, 1.0f, 16.0f, false},                               // exactly 2 times the blocked mean
        {20.0f, 0.0f, 0.0f, true},                                 // nothing left in the references or the estimate
        {0.0f, 0.0f, 0.0f, false},                                 // a silent bin stays silent
        {400.0f, 20.0f, 80.0f, true},                              // the ratios, not the levels
    };
    const int n = sizeof(cases) / sizeof(cases[0]);
    std::vector<float> echoR(kBins, 0.0f), echoI(kBins, 0.0f);
    for (int k = 0; k < kBins; ++k) {
        const Case &c = cases[k % n];
        gsc.pStage2R[beam * kBins + k] = std::sqrt(c.out);
        gsc.pStage2I[beam * kBins + k] = 0.0f;
        echoI[k] = std::sqrt(c.echo);  // the estimate's phase plays no part
        for (int r = 0; r < refs; ++r) {
            gsc.pBlockR[(beam * refs + r) * kBins + k] = r % 2 ? std::sqrt(c.blocked) : 0.0f;
            gsc.pBlockI[(beam * refs + r) * kBins + k] = r % 2 ? 0.0f : -std::sqrt(c.blocked);
        }
        beamR[beam * kBins + k] = 100.0f + k;  // the hop's fixed beam, as DoMultiGSC read it
        beamI[beam * kBins + k] = -3.0f;
    }
    const std::vector<float> otherR(gsc.pStage2R, gsc.pStage2R + kBeams * kBins);
    std::vector<uint8_t> kept(kBins, 7);
    gsc.KeepTalkerOverEcho(beam, echoR.data(), echoI.data(), kept.data());
    for (int k = 0; k < kBins; ++k) {
        const Case &c = cases[k % n];
        EXPECT_EQ(kept[k], c.fixed ? 1 : 0) << k;
        const float r = gsc.pStage2R[beam * kBins + k], i = gsc.pStage2I[beam * kBins + k];
        if (c.fixed) {
            EXPECT_EQ(r, 100.0f + k) << k;
            EXPECT_EQ(i, -3.0f) << k;
        } else {
            EXPECT_EQ(r, std::sqrt(c.out)) << k;
            EXPECT_EQ(i, 0.0f) << k;
        }
    }
    for (int b = 0; b < kBeams; ++b)
        for (int k = 0; b != beam && k < kBins; ++k) ASSERT_EQ(gsc.pStage2R[b * kBins + k], otherR[b * kBins + k]);
    // A beam outside the array changes nothing.
    const std::vector<float> before(gsc.pStage2R, gsc.pStage2R + kBeams * kBins);
    gsc.KeepTalkerOverEcho(kBeams, echoR.data(), echoI.data(), kept.data());
    gsc.KeepTalkerOverEcho(-1, echoR.data(), echoI.data());
    EXPECT_EQ(std::vector<float>(gsc.pStage2R, gsc.pStage2R + kBeams * kBins), before);
    EXPECT_EQ(kept, std::vector<uint8_t>(kBins, 0));
}
