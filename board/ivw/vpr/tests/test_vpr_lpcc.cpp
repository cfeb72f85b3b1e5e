// The voiceprint feature store: ring numbering, the span of build_plp, the band floor written back,
// the normalisations of the network kinds (rounding rule, constant dimensions, empty rings).
// The PLP values themselves are checked against numpy in ref_vpr.py.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cfg_vpr.h"
#include "vpr_codes.h"
#include "vpr_lpcc.h"

namespace {

using IVW::VprLPCC;

// Sets the module's speaker-model kind for one test and puts it back.
class VprLpcc : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CFG_VPR::get_inst(); }
    void TearDown() override { CFG_VPR::get_inst() = saved_; }
    void kind(int k) { CFG_VPR::get_inst().wvpr_param_nIvectorType = k; }

private:
    CFG_VPR saved_;
};

std::vector<float> fb_frame(int t) {
    std::vector<float> f(24);
    for (int j = 0; j < 24; ++j) f[j] = 50.0f + 40.0f * sinf(0.37f * t + 0.9f * j) + 3.0f * j;
    return f;
}

std::vector<float> int_frame(const std::vector<int32_t>& values, unsigned dim) {
    std::vector<float> f(dim);
    std::vector<int32_t> v(dim, 0);
    for (size_t i = 0; i < values.size() && i < dim; ++i) v[i] = values[i];
    memcpy(f.data(), v.data(), dim * sizeof(float));
    return f;
}

int32_t int_of(const float* p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

TEST_F(VprLpcc, RingKeepsTheNewest512AndRestartsAfterStop) {
    kind(0);
    VprLPCC fea(24);
    for (int t = 0; t < 513; ++t) fea.push(fb_frame(t).data());
    EXPECT_EQ(fea.get_fb_begin(), 1);
    EXPECT_EQ(fea.get_fb_end(), 513);
    EXPECT_EQ(fea.get_fb_at(1)[0], fb_frame(1)[0]);
    EXPECT_EQ(fea.get_fb_at(512)[3], fb_frame(512)[3]);
    fea.stop();
    EXPECT_EQ(fea.get_fb_begin(), 0);
    EXPECT_EQ(fea.get_fb_end(), 0);
    EXPECT_EQ(fea.get_fb_at(0), nullptr);
    fea.push(fb_frame(7).data());
    EXPECT_EQ(fea.get_fb_end(), 1);
    EXPECT_EQ(fea.get_fb_at(0)[5], fb_frame(7)[5]);
}

TEST_F(VprLpcc, PlpSpanStartsAtItsFirstFilterBankFrame) {
    kind(0);
    VprLPCC fea(24), solo(24);
    for (int t = 0; t < 200; ++t) fea.push(fb_frame(t).data());
    ASSERT_EQ(fea.build_plp(100, 150), 0);
    EXPECT_EQ(fea.get_plp_begin(), 0);
    EXPECT_EQ(fea.get_plp_end(), 50);
    solo.push(fb_frame(100).data());
    ASSERT_EQ(solo.build_plp(0, 1), 0);
    for (int d = 0; d < 13; ++d) EXPECT_FLOAT_EQ(fea.get_plp_at(0)[d], solo.get_plp_at(0)[d]) << d;
    solo.stop();
    solo.push(fb_frame(149).data());
    ASSERT_EQ(solo.build_plp(0, 1), 0);
    for (int d = 0; d < 13; ++d) EXPECT_FLOAT_EQ(fea.get_plp_at(49)[d], solo.get_plp_at(0)[d]) << d;
    // One frame alone has no neighbours: its deltas are zero.
    for (int d = 13; d < 39; ++d) EXPECT_EQ(solo.get_plp_at(0)[d], 0.0f) << d;
    // Reads past the end give the newest frame, negative ones the oldest.
    EXPECT_EQ(fea.get_plp_at(80), fea.get_plp_at(49));
    EXPECT_EQ(fea.get_plp_at(-3), fea.get_plp_at(0));
    // An empty span leaves no PLP frame; reset empties the PLP ring only.
    EXPECT_EQ(fea.build_plp(120, 120), 0);
    EXPECT_EQ(fea.get_plp_end(), 0);
    EXPECT_EQ(fea.get_plp_at(0), nullptr);
    EXPECT_EQ(fea.get_fb_end(), 200);
    // A span reaching past the kept frames is cut to them.
    EXPECT_EQ(fea.build_plp(190, 400), 0);
    EXPECT_EQ(fea.get_plp_end(), 10);
}

TEST_F(VprLpcc, BandsBelowOneAreFlooredInTheStoredFrame) {
    kind(0);
    VprLPCC fea(24);
    std::vector<float> f = fb_frame(3);
    f[4] = 0.2f;
    f[23] = -5.0f;
    fea.push(f.data());
    ASSERT_EQ(fea.build_plp(0, 1), 0);
    EXPECT_EQ(fea.get_fb_at(0)[4], 1.0f);
    EXPECT_EQ(fea.get_fb_at(0)[23], 1.0f);
    EXPECT_EQ(fea.get_fb_at(0)[5], f[5]);
    for (int d = 0; d < 39; ++d) EXPECT_TRUE(std::isfinite(fea.get_plp_at(0)[d])) << d;
}

// Values of dimension 0 chosen so that the deviation is exactly 2 (in Q14 units): z-scores -0.5,
// 0.5, -2 and 2 for -1, 1, -4 and 4 (the ±65536 pair and the zeros set the spread; the small
// values are below the single-precision sum's resolution).
const int32_t kMvnInts[8] = {-1, 1, -4, 4, 65536, -65536, 0, 0};

TEST_F(VprLpcc, MvnIntegerFormRoundsNegativesDownByOne) {
    kind(5);
    VprLPCC fea(64);
    for (int32_t v : kMvnInts) fea.push(int_frame({v, 7, v * 3}, 64).data());
    ASSERT_EQ(fea.build_plp(0, 0), 0);
    const int32_t want[8] = {-1, 0, -3, 2, 32768, -32769, 0, 0};
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(int_of(fea.get_fb_at(t)), want[t]) << t;
        // A dimension with one value in every frame: no division by zero, all zero.
        EXPECT_EQ(int_of(fea.get_fb_at(t) + 1), 0) << t;
        EXPECT_EQ(int_of(fea.get_fb_at(t) + 63), 0) << t;
    }
}

TEST_F(VprLpcc, MvnFloatFormStoresNegativesMinusOne) {
    const float values[8] = {-0.8f, 0.8f, -4.0f, 4.0f, 65536.0f, -65536.0f, 0.0f, 0.0f};
    std::vector<std::vector<float> > frames(8, std::vector<float>(2, 3.5f));
    FixSizeVec<float*> ring(512);
    for (int t = 0; t < 8; ++t) {
        frames[t][0] = values[t];
        ring.push_back(frames[t].data());
    }
    const int ret = VprLPCC::normalize_mvn<float, float>(ring, 2);
    ASSERT_EQ(ret, 0);
    const float want[8] = {-1.4f, 0.4f, -3.0f, 2.0f, 32768.0f, -32769.0f, 0.0f, 0.0f};
    for (int t = 0; t < 8; ++t) {
        EXPECT_NEAR(frames[t][0], want[t], 1e-5) << t;
        EXPECT_EQ(frames[t][1], 0.0f) << t;
    }
}

TEST_F(VprLpcc, MeanSubtractionPerKind) {
    struct Case {
        int kind;
        std::vector<int32_t> in;
        std::vector<float> want_float;  // kinds 1, 2
        std::vector<int32_t> want_int;  // kinds 3, 6
    } cases[] = {
        {1, {16384, 32768, 8192}, {-0.1666667f, 0.8333333f, -0.6666667f}, {}},
        {2, {-16384, 16384}, {-1.0f, 1.0f}, {}},
        {3, {1, 2, 4}, {}, {-1, 0, 2}},
        {6, {-1, -2, -4}, {}, {1, 0, -2}},
    };
    for (const Case& c : cases) {
        kind(c.kind);
        VprLPCC fea(40);
        for (int32_t v : c.in)
            fea.push(int_frame({v, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, v},
                               40)
                         .data());
        ASSERT_EQ(fea.build_plp(0, 0), 0) << c.kind;
        for (size_t t = 0; t < c.in.size(); ++t) {
            const float* f = fea.get_fb_at(static_cast<int>(t));
            if (!c.want_float.empty()) {
                EXPECT_NEAR(f[0], c.want_float[t], 1e-6) << c.kind << " frame " << t;
                EXPECT_NEAR(f[39], c.want_float[t], 1e-6) << c.kind << " frame " << t;
            } else {
                EXPECT_EQ(int_of(f), c.want_int[t]) << c.kind << " frame " << t;
                EXPECT_EQ(int_of(f + 39), c.want_int[t]) << c.kind << " frame " << t;
            }
        }
    }
}

TEST_F(VprLpcc, NetworkKindsOnAnEmptyRingAnswerInvalidPara) {
    for (int k : {1, 2, 3, 4, 5, 6}) {
        kind(k);
        VprLPCC fea(k == 4 || k == 5 ? 64 : 40);
        EXPECT_EQ(fea.build_plp(0, 10), WVPR_ERROR_INVALID_PARA) << k;
        EXPECT_EQ(fea.get_fb_end(), 0);
    }
    kind(0);
    VprLPCC fea(24);
    EXPECT_EQ(fea.build_plp(0, 10), 0);
    EXPECT_EQ(fea.get_plp_end(), 0);
}

TEST_F(VprLpcc, NarrowFramesAreNormalisedOnlyAsFarAsTheyReach) {
    // A store built for kind 0 (24 values) used after the kind changed to a 64-value network.
    kind(5);
    VprLPCC fea(24);
    for (int32_t v : kMvnInts) fea.push(int_frame({v}, 24).data());
    EXPECT_EQ(fea.build_plp(0, 0), 0);
    EXPECT_EQ(int_of(fea.get_fb_at(2)), -3);
}

}  // namespace
