// Echo canceller: sizes and band lengths per level and FFT size, the reset state, the
// reference ring, saturation hold, the block schedule and constraint, proportional
// factors, output statistics, divergence reset, counter folding and two records on two
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "ivECCommonCal.h"
#include "ivEC_Neon.h"
#include "test_aec_fixture.h"
#include "test_base_util.h"

namespace {

using aec_test::Canceller;
using aec_test::kB;
using aec_test::kF;
using aec_test::kMics;
using aec_test::kN;
using aec_test::kNp;

using basetest::Noise;

// ---- Sizes --------------------------------------------------------------------------------

TEST(AecSizes, LevelsChooseBandLengths) {
    struct Row {
        int level, m1, m2, m3, stored;
    };
    const Row rows[] = {{1, 6, 6, 6, 1},   {2, 12, 6, 6, 2},  {3, 18, 6, 6, 3},  {4, 12, 12, 6, 4},
                        {5, 18, 12, 6, 5}, {0, 18, 12, 6, 5}, {7, 18, 12, 6, 5}, {-1, 18, 12, 6, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        Canceller c(row.level);
        ASSERT_EQ(c.result, kEcOk);
        EXPECT_EQ(c.ec.band_blocks[0], row.m1);
        EXPECT_EQ(c.ec.band_blocks[1], row.m2);
        EXPECT_EQ(c.ec.band_blocks[2], row.m3);
        EXPECT_EQ(c.ec.max_blocks, row.m1);
        EXPECT_EQ(c.config.aec_level, row.stored);
        EXPECT_EQ(c.ec.filter_len, row.m1 * kNp);
        EXPECT_EQ(c.ec.ref_spec_len, (row.m1 + 1) * kNp);
        // Ring offsets: row i, entry j is slot (i + j) mod (Mx + 1).
        const int cols = row.m1;  // K*(Mx + 1) - 1 with K = 1
        for (int i = 0; i <= row.m1; ++i) {
            for (int j = 0; j < cols; ++j) {
                ASSERT_EQ(c.ec.slot_index[i * cols + j], ((i + j) % (row.m1 + 1)) * kNp);
            }
        }
    }
}

TEST(AecSizes, DefaultRecord) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const tagEC_Neon& ec = c.ec;
    EXPECT_EQ(ec.mic_num, 6);
    EXPECT_EQ(ec.ref_num, 1);
    EXPECT_EQ(ec.fft_len, 512);
    EXPECT_EQ(ec.frame_len, 256);
    EXPECT_EQ(ec.spec_len, 516);
    EXPECT_EQ(ec.bin_num, 258);
    EXPECT_EQ(ec.blocks_4608, 18);
    EXPECT_EQ(ec.blocks_3072, 12);
    EXPECT_EQ(ec.blocks_1536, 6);
    EXPECT_EQ(ec.head_blocks, 5);
    EXPECT_EQ(ec.fast_blocks, 5);
    EXPECT_EQ(ec.slow_period, 2);
    EXPECT_EQ(ec.band_edge1, 97);
    EXPECT_EQ(ec.band_edge2, 161);
    EXPECT_EQ(ec.band_off1, 194);
    EXPECT_EQ(ec.band_off2, 322);
    EXPECT_EQ(ec.band_off3, 516);
    EXPECT_EQ(ec.filter_len, 9288);
    EXPECT_EQ(ec.ref_spec_len, 9804);
    EXPECT_FLOAT_EQ(ec.power_rate, 0.35f / 18.0f);
    EXPECT_FLOAT_EQ(ec.preemph, 0.9f);
    EXPECT_FLOAT_EQ(ec.spec_average, 256.0f / 16000.0f);
    EXPECT_FLOAT_EQ(ec.beta0, 512.0f / 16000.0f);
    EXPECT_FLOAT_EQ(ec.beta_max, 128.0f / 16000.0f);
    EXPECT_EQ(ec.append_fn, &ECAppendData_Neon4);
    EXPECT_EQ(ec.output_fn, &ECGetAECData_Neon4);
    // Every array view is 16-byte aligned.
    for (const float* p : {ec.err_time, ec.ref_spec, ec.mic_in, ec.bg_filter, ec.fg_filter, ec.err_spec_w, ec.far_power,
                           ec.step_weight, ec.scratch4}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16u, 0u);
    }
}

TEST(AecSizes, FftSizes) {
    struct Row {
        int fft;
        int result;
        int f, m1;
    };
    const Row rows[] = {{512, kEcOk, 256, 18},      {256, kEcOk, 128, 36},       {1024, kEcOk, 512, 9},
                        {2048, kEcOk, 1024, 5},     {64, kEcOk, 32, 144},        {32, kEcInitFailed, 0, 0},
                        {100, kEcInitFailed, 0, 0}, {4096, kEcInitFailed, 0, 0}, {0, kEcInitFailed, 0, 0},
                        {-512, kEcInitFailed, 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fft);
        Canceller c(5, row.fft);
        ASSERT_EQ(c.result, row.result);
        if (row.result != kEcOk) {
            EXPECT_EQ(c.ec.fft_plan, nullptr);
            EXPECT_EQ(c.ec.bg_filter, nullptr);
            continue;
        }
        EXPECT_EQ(c.ec.frame_len, row.f);
        EXPECT_EQ(c.ec.max_blocks, row.m1);
        // Band edges fall on whole groups of the packed spectrum.
        EXPECT_EQ((c.ec.band_off1 - 2) % 8, 0);
        EXPECT_EQ((c.ec.band_off2 - 2) % 8, 0);
        std::vector<float> ref = Noise(c.ec.frame_len, 3, 1000.0f);
        std::vector<float> mic = Noise(static_cast<size_t>(kMics) * c.ec.frame_len, 4, 1000.0f);
        for (int h = 0; h < 4; ++h) c.Hop(ref.data(), mic.data());
        EXPECT_TRUE(std::isfinite(c.out[c.ec.fft_len - 1]));
    }
    // The single-block configuration (level 1 at 2048) still has two blocks.
    Canceller c(1, 2048);
    ASSERT_EQ(c.result, kEcOk);
    EXPECT_EQ(c.ec.max_blocks, 2);
}

TEST(AecSizes, DisabledAndInvalidArguments) {
    AEC_Config config;
    config.aec_on = false;
    tagEC_Neon ec;
    std::memset(&ec, 0, sizeof(ec));
    EXPECT_EQ(ECInit_Neon(&ec, 6, 1, &config), kEcOk);
    EXPECT_EQ(ec.cfg, &config);
    EXPECT_EQ(ec.mic_num, 0);
    EXPECT_EQ(ec.bg_filter, nullptr);
    EXPECT_EQ(ECUninitialize_Neon(&ec), kEcOk);

    EXPECT_EQ(ECInit_Neon(nullptr, 6, 1, &config), kEcNullRecord);
    EXPECT_EQ(ECUninitialize_Neon(nullptr), kEcNullRecord);
    EXPECT_EQ(ECInit_Neon(&ec, 6, 1, nullptr), kEcNullRecord);
    config.aec_on = true;
    for (int mics : {0, 9, -1}) {
        std::memset(&ec, 0, sizeof(ec));
        EXPECT_EQ(ECInit_Neon(&ec, mics, 1, &config), kEcNullRecord) << mics;
        EXPECT_EQ(ECUninitialize_Neon(&ec), kEcOk);
    }
    std::memset(&ec, 0, sizeof(ec));
    EXPECT_EQ(ECInit_Neon(&ec, 6, 0, &config), kEcNullRecord);
}

// ---- Reset --------------------------------------------------------------------------------

TEST(AecReset, RestoresTheInitialState) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const std::vector<float> ref = Noise(kF * 60, 7, 3000.0f);
    const std::vector<float> mic = Noise(static_cast<size_t>(kMics) * kF * 60, 8, 3000.0f);
    for (int h = 0; h < 60; ++h) c.Hop(&ref[h * kF], &mic[static_cast<size_t>(h) * kMics * kF]);
    ASSERT_FALSE(c.FilterIsZero(c.ec.bg_filter));

    ECReset_Neon(&c.ec);
    const tagEC_Neon& ec = c.ec;
    EXPECT_EQ(ec.ring_pos, 0);
    EXPECT_EQ(ec.step_count, 0u);
    EXPECT_EQ(ec.hop_parity, 0);
    EXPECT_EQ(ec.sat_hold, 0);
    EXPECT_GT(ec.active_count, 0);  // the coefficient file schedule survives a reset
    EXPECT_TRUE(c.FilterIsZero(ec.bg_filter));
    EXPECT_TRUE(c.FilterIsZero(ec.fg_filter));
    for (int i = 0; i < kMics * kB; ++i) ASSERT_EQ(ec.step_weight[i], 1.0f);
    for (int m = 0; m < kMics; ++m) {
        EXPECT_EQ(ec.pey[m], 1.0f);
        EXPECT_EQ(ec.pyy[m], 1.0f);
        EXPECT_EQ(ec.adapted[m], 0);
        EXPECT_EQ(ec.sum_adapt[m], 0.0f);
    }
    // Initial factors: 0.8 * d^j / sum d^j with d = exp(-2.4 / M), for every microphone.
    const float* props[3][2] = {{ec.prop1, ec.prop1_new}, {ec.prop2, ec.prop2_new}, {ec.prop3, ec.prop3_new}};
    for (int band = 0; band < 3; ++band) {
        const int blocks = ec.band_blocks[band];
        const double d = std::exp(-2.4 / blocks);
        double sum = 0.0;
        for (int j = 0; j < blocks; ++j) sum += std::pow(d, j);
        for (int j = 0; j < blocks; ++j) {
            const double expected = 0.8 * std::pow(d, j) / sum;
            for (int m = 0; m < kMics; ++m) {
                EXPECT_NEAR(props[band][0][j * kMics + m], expected, 1e-6) << band << " " << j;
                EXPECT_NEAR(props[band][1][j * kMics + m], expected, 1e-6);
            }
        }
    }
}

// ---- Reference step -----------------------------------------------------------------------

TEST(AecReference, RingSlotsMoveDownOnePerHop) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const int mx = c.ec.max_blocks;
    for (int h = 0; h < 2 * (mx + 1) + 2; ++h) {
        c.HopConstant(100.0f * (h + 1), 0.0f);
        ASSERT_EQ(c.ec.ring_pos, mx - (h % (mx + 1))) << h;
    }
}

TEST(AecReference, CarryElementIsThePreviousSample) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    std::vector<float> hop(kF + 1);
    hop[0] = 5.0f;  // whatever the caller left there serves once as the previous sample
    for (int i = 1; i <= kF; ++i) hop[i] = static_cast<float>(i);
    ECRunRef_Neon(&c.ec, hop.data(), &c.hand_over);
    EXPECT_FLOAT_EQ(c.ec.ref_time[kF], 1.0f - 0.9f * 5.0f);
    EXPECT_FLOAT_EQ(c.ec.ref_time[kF + 10], 11.0f - 0.9f * 10.0f);
    EXPECT_EQ(hop[0], hop[kF]);
    EXPECT_EQ(c.hand_over.ref_spec, c.ec.ref_spec);
    EXPECT_EQ(c.hand_over.ref_power, c.ec.ref_power);
    EXPECT_EQ(c.hand_over.sxx, c.ec.sxx);

    const std::vector<float> first(c.ec.ref_time + kF, c.ec.ref_time + kN);
    for (int i = 1; i <= kF; ++i) hop[i] = -static_cast<float>(i);
    ECRunRef_Neon(&c.ec, hop.data(), &c.hand_over);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), c.ec.ref_time));
    EXPECT_FLOAT_EQ(c.ec.ref_time[kF], -1.0f - 0.9f * 256.0f);
}

// ---- Saturation ---------------------------------------------------------------------------

TEST(AecSaturation, HoldIsSetAtThirtyTwoThousand) {
    struct Row {
        float value;
        int hold;
    };
    for (const Row& row :
         {Row{32000.0f, 1}, Row{-32000.0f, 1}, Row{31999.9f, 0}, Row{-31999.9f, 0}, Row{40000.0f, 1}}) {
        SCOPED_TRACE(row.value);
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        std::vector<float> ref(kF, 0.0f);
        std::vector<float> mic(static_cast<size_t>(kMics) * kF, 0.0f);
        mic[kMics * 100 + 3] = row.value;
        c.Hop(ref.data(), mic.data());
        EXPECT_EQ(c.ec.sat_hold, row.hold);
    }
}

// A clipped hop adapts all the same; the hold only tells the caller, and the next gradient step
// clears it.
TEST(AecSaturation, HeldHopStillUpdates) {
    for (int hold : {0, 1}) {
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        c.HopConstant(0.0f, 0.0f);
        std::fill(c.ec.ref_spec, c.ec.ref_spec + c.ec.ref_spec_len, 1.0f);
        std::fill(c.ec.err_spec_w, c.ec.err_spec_w + kMics * kNp, 1.0f);
        c.ec.sat_hold = hold;
        ECUpdataWeightGradient_Neon4(&c.ec);
        EXPECT_EQ(c.ec.sat_hold, 0);
        EXPECT_FALSE(c.FilterIsZero(c.ec.bg_filter));
    }
}

// The clipped samples, and only they, leave the error the next hop adapts on (the second half
// of each err_time row once the hop is done); the output keeps them.
TEST(AecSaturation, ClippedSamplesLeaveTheAdaptationError) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    std::vector<float> ref(kF, 0.0f);
    std::vector<float> mic(static_cast<size_t>(kMics) * kF);
    for (int i = 0; i < kF; ++i)
        for (int m = 0; m < kMics; ++m) mic[i * kMics + m] = 1000.0f * std::sin(0.3f * i + m);
    mic[kMics * 100 + 3] = 32767.0f;
    mic[kMics * 101 + 3] = -32768.0f;
    c.Hop(ref.data(), mic.data());
    ASSERT_EQ(c.ec.sat_hold, 1);
    const float* err = c.ec.err_time + c.ec.frame_len;
    for (int m = 0; m < kMics; ++m) {
        for (int i = 99; i <= 102; ++i) {
            SCOPED_TRACE(testing::Message() << "mic " << m << " sample " << i);
            const bool clipped = m == 3 && (i == 100 || i == 101);
            EXPECT_EQ(err[m * kN + i] == 0.0f, clipped);
        }
    }
    EXPECT_GT(std::fabs(c.out[3 * kN + kF + 100]), 30000.0f);
}

TEST(AecKernels, SilenceLeavesBothFiltersZero) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    for (int h = 0; h < 30; ++h) {
        c.HopConstant(0.0f, 0.0f);
        ASSERT_EQ(c.ec.fg_updated, 0);
    }
    EXPECT_TRUE(c.FilterIsZero(c.ec.bg_filter));
    EXPECT_TRUE(c.FilterIsZero(c.ec.fg_filter));
    for (int i = 0; i < 2 * kMics * kN; ++i) ASSERT_EQ(c.out[i], 0.0f) << i;
}

// ---- Block schedule and constraint --------------------------------------------------------

struct Bands {
    bool low, mid, high;
};

Bands BandsOf(const tagEC_Neon& ec, int mic, int block) {
    const float* w = ec.bg_filter + mic * ec.filter_len + block * ec.spec_len;
    auto any = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            if (w[i] != 0.0f) return true;
        }
        return false;
    };
    return {any(0, ec.band_off1), any(ec.band_off1, ec.band_off2), any(ec.band_off2, ec.spec_len)};
}

TEST(AecSchedule, BlocksAdaptedPerHopParity) {
    struct Row {
        int level, parity;
        std::set<int> blocks;
    };
    const std::set<int> head = {0, 1, 2, 3, 4, 5};
    auto with = [&](std::initializer_list<int> more) {
        std::set<int> s = head;
        s.insert(more);
        return s;
    };
    const Row rows[] = {
        {5, 0, with({7, 9, 11, 13, 15, 17})},
        {5, 1, with({6, 8, 10, 12, 14, 16})},
        {3, 0, with({7, 9, 11, 13, 15, 17})},
        {3, 1, with({6, 8, 10, 12, 14, 16})},
        {4, 0, with({7, 9, 11})},
        {4, 1, with({6, 8, 10})},
        {2, 0, with({7, 9, 11})},
        {2, 1, with({6, 8, 10})},
        {1, 0, head},
        {1, 1, head},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "level " << row.level << " parity " << row.parity);
        Canceller c(row.level);
        ASSERT_EQ(c.result, kEcOk);
        tagEC_Neon& ec = c.ec;
        c.HopConstant(0.0f, 0.0f);
        std::fill(ec.ref_spec, ec.ref_spec + ec.ref_spec_len, 1.0f);
        std::fill(ec.err_spec_w, ec.err_spec_w + kMics * kNp, 1.0f);
        for (float* p : {ec.prop1, ec.prop2, ec.prop3}) std::fill(p, p + kMics * ec.max_blocks, 1.0f);
        ec.step_count = 0;  // constraint on block 1, which is adapted on every hop
        ec.hop_parity = row.parity;
        ECUpdataWeightGradient_Neon4(&ec);
        for (int mic = 0; mic < kMics; ++mic) {
            for (int j = 0; j < ec.max_blocks; ++j) {
                const Bands b = BandsOf(ec, mic, j);
                const bool adapted = row.blocks.count(j) != 0;
                ASSERT_EQ(b.low, adapted) << "block " << j;
                ASSERT_EQ(b.mid, adapted && j < ec.band_blocks[1]) << "block " << j;
                ASSERT_EQ(b.high, adapted && j < ec.band_blocks[2]) << "block " << j;
            }
        }
    }
}

// A block whose impulse response lies wholly in the second half vanishes when
// constrained and stays when not.
TEST(AecSchedule, ConstraintFollowsTheRotation) {
    std::vector<double> impulse(kN, 0.0);
    impulse[300] = 1.0;
    const std::vector<float> late = aec_test::Pack(aec_test::Dft(impulse), kF);
    struct Row {
        uint32_t step_count;
        int parity, block;
        bool constrained;
    };
    const Row rows[] = {
        {6, 0, 7, true},    // r = 7: 7 + 0 is odd, adapted on this hop
        {6, 1, 7, false},   // 7 + 1 is even: left alone
        {2, 1, 3, true},    // r = 3 is at most fast_blocks: always
        {10, 0, 0, true},   // block 0: always
        {10, 0, 5, false},  // r = 11: block 5 is not chosen
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "block " << row.block << " parity " << row.parity);
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        tagEC_Neon& ec = c.ec;
        c.HopConstant(0.0f, 0.0f);
        for (int mic = 0; mic < kMics; ++mic) {
            std::copy(late.begin(), late.end(), ec.bg_filter + mic * ec.filter_len + row.block * kNp);
        }
        ec.step_count = row.step_count;
        ec.hop_parity = row.parity;
        ec.sat_hold = 1;  // constraint only
        ECUpdataWeightGradient_Neon4(&ec);
        for (int mic = 0; mic < kMics; ++mic) {
            const float* w = ec.bg_filter + mic * ec.filter_len + row.block * kNp;
            double energy = 0.0;
            for (int i = 0; i < kNp; ++i) energy += double(w[i]) * w[i];
            if (row.constrained) {
                EXPECT_LT(energy, 1e-8) << mic;
            } else {
                EXPECT_GT(energy, 100.0) << mic;
            }
        }
    }
}

TEST(AecSchedule, ConstrainedLateBlockLosesItsMissingBands) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    tagEC_Neon& ec = c.ec;
    c.HopConstant(0.0f, 0.0f);
    for (int block : {12, 7}) {
        for (int mic = 0; mic < kMics; ++mic) {
            float* w = ec.bg_filter + mic * ec.filter_len + block * kNp;
            std::fill(w, w + kNp, 1.0f);
        }
    }
    ec.step_count = 11;  // r = 12
    ec.hop_parity = 1;
    ec.sat_hold = 1;
    ECUpdataWeightGradient_Neon4(&ec);
    for (int mic = 0; mic < kMics; ++mic) {
        const Bands b12 = BandsOf(ec, mic, 12);
        EXPECT_TRUE(b12.low);
        EXPECT_FALSE(b12.mid);
        EXPECT_FALSE(b12.high);
        const Bands b7 = BandsOf(ec, mic, 7);  // not chosen: untouched
        EXPECT_TRUE(b7.low && b7.mid && b7.high);
    }
}

// ---- Proportional factors -----------------------------------------------------------------

TEST(AecProportional, RecomputedAfterForegroundUpdate) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    tagEC_Neon& ec = c.ec;
    c.HopConstant(0.0f, 0.0f);
    const int m1 = ec.band_blocks[0], m2 = ec.band_blocks[1];
    for (int mic = 0; mic < kMics; ++mic) {
        for (int j = 0; j < m1; ++j) {
            float* w = ec.fg_filter + mic * ec.filter_len + j * kNp;
            for (int i = 0; i < kNp; ++i) w[i] = 0.01f * static_cast<float>(j + 1);
        }
    }
    ec.fg_updated = 1;
    ec.sat_hold = 1;
    ec.pey[0] = 0.5f;  // mic 0: leak ratio 0.5, uncapped
    ec.pyy[0] = 1.0f;
    ec.pey[1] = 0.1f;  // mic 1: ratio 0.1, capped at 1/M per band
    ec.pyy[1] = 1.0f;
    ec.adapted[0] = ec.adapted[1] = 1;
    const std::vector<float> prop1_mic2(ec.prop1, ec.prop1 + kMics * m1);
    ECUpdataWeightGradient_Neon4(&ec);

    double sum = 0.0;
    for (int j = 0; j < m1; ++j) {
        sum += ec.prop1_new[j * kMics + 0];
        if (j > 0) {
            EXPECT_GT(ec.prop1_new[j * kMics], ec.prop1_new[(j - 1) * kMics]);
        }
        EXPECT_EQ(ec.prop1[j * kMics + 0], ec.prop1_new[j * kMics + 0]);
        EXPECT_LE(ec.prop1_new[j * kMics + 1], 1.0f / m1 + 1e-7f);
        // Not adapted: the applied factors stay as they were.
        EXPECT_EQ(ec.prop1[j * kMics + 2], prop1_mic2[j * kMics + 2]);
    }
    EXPECT_NEAR(sum, 0.99, 1e-5);
    for (int j = 0; j < ec.band_blocks[2]; ++j) {
        EXPECT_LE(ec.prop3_new[j * kMics + 1], 1.0f / ec.band_blocks[2] + 1e-7f);
    }
    // The first copy of bin F/2 of the middle band's blocks is cleared.
    for (int mic = 0; mic < kMics; ++mic) {
        for (int j = 0; j < m1; ++j) {
            const float* w = ec.fg_filter + mic * ec.filter_len + j * kNp;
            EXPECT_EQ(w[kF - 3] == 0.0f && w[kF + 1] == 0.0f, j < m2) << j;
        }
    }
}

// ---- Output and statistics ----------------------------------------------------------------

TEST(AecOutput, FirstHopStatistics) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const std::vector<float> ref = Noise(kF, 11, 2000.0f);
    const std::vector<float> mic = Noise(static_cast<size_t>(kMics) * kF, 12, 2000.0f);
    c.Hop(ref.data(), mic.data());
    const tagEC_Neon& ec = c.ec;
    for (int e = 0; e < kB; ++e) {
        const float p = ec.ref_power[e];
        EXPECT_NEAR(ec.far_power[e], 2.0f + p - ec.power_rate, 1e-5f * (2.0f + p)) << e;
    }
    for (int mic_index = 0; mic_index < kMics; ++mic_index) {
        EXPECT_EQ(ec.err_power[mic_index * kB + kF / 2], 0.0f);
        EXPECT_EQ(ec.echo_power[mic_index * kB + kF / 2], 0.0f);
        EXPECT_EQ(ec.err_power_avg[mic_index * kB + kF / 2], 0.0f);
        EXPECT_EQ(ec.echo_power_avg[mic_index * kB + kF / 2], 0.0f);
        for (int e = kB - 3; e < kB; ++e) EXPECT_EQ(ec.step_weight[mic_index * kB + e], 0.0f);
        EXPECT_EQ(c.out[2 * kMics * kN + mic_index], ec.leak_est[mic_index]);
        EXPECT_GE(ec.leak_est[mic_index], 0.005f * 0.999f);
        EXPECT_LE(ec.leak_est[mic_index], 1.0f);
    }
}

TEST(AecOutput, WeakReferenceGivesNoStep) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const std::vector<float> ref = Noise(kF, 13, 5.0f);  // sxx far below 1000*N
    const std::vector<float> mic = Noise(static_cast<size_t>(kMics) * kF, 14, 2000.0f);
    c.Hop(ref.data(), mic.data());
    for (int i = 0; i < kMics * kB; ++i) ASSERT_EQ(c.ec.step_weight[i], 0.0f);
    for (int i = 0; i < kMics * kNp; ++i) ASSERT_EQ(c.ec.err_spec_w[i], 0.0f);
    for (int m = 0; m < kMics; ++m) EXPECT_EQ(c.ec.sum_adapt[m], 0.0f);
    c.Hop(ref.data(), mic.data());
    EXPECT_TRUE(c.FilterIsZero(c.ec.bg_filter));
}

TEST(AecOutput, EqualEnergiesTakeTheBackground) {
    for (float fg_energy : {7.0f, 6.0f}) {
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        c.HopConstant(0.0f, 0.0f);
        tagEC_Neon& ec = c.ec;
        std::fill(ec.fg_err, ec.fg_err + kMics * kF, 1.0f);
        std::fill(ec.bg_err, ec.bg_err + kMics * kF, 2.0f);
        for (int m = 0; m < kMics; ++m) {
            ec.sff_mic[m] = fg_energy;
            ec.see_mic[m] = 7.0f;
        }
        ECGetAECData_Neon4(&ec, c.out.data());
        const float expected = fg_energy < 7.0f ? 1.0f : 2.0f;
        for (int m = 0; m < kMics; ++m) EXPECT_EQ(c.out[m * kN + kF], expected);
    }
}

// ---- Divergence ---------------------------------------------------------------------------

void LoadIdentity(tagEC_Neon& ec) {
    for (float* w : {ec.fg_filter, ec.bg_filter}) {
        for (int mic = 0; mic < ec.mic_num; ++mic) {
            float* block = w + mic * ec.filter_len;
            for (int i = 0; i < ec.spec_len; ++i) block[i] = 0.0f;
            block[0] = 1.0f;
            for (int g = 0; g < (ec.spec_len - 4) / 8; ++g) {
                for (int l = 0; l < 4; ++l) block[2 + 8 * g + l] = 1.0f;
            }
            block[ec.spec_len - 2] = 1.0f;
        }
    }
}

TEST(AecDivergence, FiftyHopsResetEverything) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    LoadIdentity(c.ec);
    c.ec.screwed_up[0] = 48;
    const std::vector<float> ref = Noise(kF, 21, 1000.0f);
    const std::vector<float> silent(static_cast<size_t>(kMics) * kF, 0.0f);
    c.Hop(ref.data(), silent.data());  // the 49th hop: still running
    EXPECT_EQ(c.ec.screwed_up[0], 49);
    EXPECT_FALSE(c.FilterIsZero(c.ec.fg_filter));
    c.Hop(ref.data(), silent.data());  // the 50th: reset, coefficients included
    EXPECT_TRUE(c.FilterIsZero(c.ec.fg_filter));
    EXPECT_TRUE(c.FilterIsZero(c.ec.bg_filter));
    EXPECT_EQ(c.ec.screwed_up[0], 0);
    EXPECT_EQ(c.ec.step_count, 2u);  // the state reset keeps the hop count
}

TEST(AecDivergence, QuietHopRestartsTheCount) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    LoadIdentity(c.ec);
    c.ec.screwed_up[0] = 49;
    c.HopConstant(0.0f, 0.0f);
    EXPECT_EQ(c.ec.screwed_up[0], 0);
    EXPECT_FALSE(c.FilterIsZero(c.ec.fg_filter));
}

// A microphone sample that is not a finite number makes the error, and through it the filters, not
// finite: that counts as diverged, so the filters start over rather than stay lost for good, and
// the canceller's outputs are finite numbers again once the sample has left its window.
TEST(AecDivergence, ANonFiniteMicrophoneSampleEndsInAReset) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const int hops = 120;
    const std::vector<float> ref = Noise(kF * hops, 31, 3000.0f);
    std::vector<float> mic = Noise(static_cast<size_t>(kMics) * kF * hops, 32, 300.0f);
    mic[static_cast<size_t>(kMics) * kF * 10 + 5] = std::nanf("");
    bool reset = false;
    for (int h = 0; h < hops; ++h) {
        c.Hop(&ref[h * kF], &mic[static_cast<size_t>(h) * kMics * kF]);
        if (h > 10 && c.FilterIsZero(c.ec.fg_filter)) reset = true;
    }
    EXPECT_TRUE(reset);
    for (size_t i = 0; i < c.FilterFloats(); ++i) ASSERT_TRUE(std::isfinite(c.ec.fg_filter[i])) << i;
    for (size_t i = 0; i < c.out.size(); ++i) ASSERT_TRUE(std::isfinite(c.out[i])) << i;
}

// ---- Drive curve --------------------------------------------------------------------------

// The curve tanh(sqrt(v) x) / sqrt(v) of one half in long double, and its derivative in v: under
// u = v x^2 = 0.1 from tanh's Taylor series (a difference would lose the slope to rounding where long
// double is double), above it by a central difference.
long double CurveRef(long double x, long double v) { return v > 0.0L ? std::tanh(std::sqrt(v) * x) / std::sqrt(v) : x; }
long double CurveSlopeRef(long double x, long double v) {
    const long double u = v * x * x;
    if (u < 0.1L) {
        // tanh(a) = sum c_k a^(2k+1), so the curve is x sum c_k u^k and its slope x^3 sum k c_k u^(k-1).
        const long double c[] = {1.0L,
                                 -1.0L / 3.0L,
                                 2.0L / 15.0L,
                                 -17.0L / 315.0L,
                                 62.0L / 2835.0L,
                                 -1382.0L / 155925.0L,
                                 21844.0L / 6081075.0L,
                                 -929569.0L / 638512875.0L};
        long double sum = 0.0L, power = 1.0L;
        for (int k = 1; k < 8; ++k, power *= u) sum += k * c[k] * power;
        return x * x * x * sum;
    }
    const long double h = 1e-4L * v;
    return (CurveRef(x, v + h) - CurveRef(x, v - h)) / (2.0L * h);
}

// Each half of the curve follows its own bend (v+ where x >= 0, v- where x < 0) and gives its slope
// in that bend; the other bend changes nothing there. Samples from the series' range (v x^2 under
// 0.01) to deep saturation, on both sides of 0.
TEST(AecDrive, CurveHalvesFollowTheirOwnBends) {
    const float bends[][2] = {{0.0f, 0.0f},  {1e-7f, 1e-7f}, {1e-7f, 0.0f},
                              {0.0f, 4e-7f}, {1e-5f, 1e-9f}, {3e-10f, 2e-6f}};
    const float xs[] = {0.0f, 1.0f, 30.0f, 250.0f, 1000.0f, 3000.0f, 12000.0f, 32767.0f};
    for (const auto& v : bends) {
        for (const float magnitude : xs) {
            for (const float x : {magnitude, -magnitude}) {
                SCOPED_TRACE(testing::Message() << "x " << x << " v+ " << v[0] << " v- " << v[1]);
                float slope = NAN;
                const float y = ECDriveCurve(x, v[kDrivePos], v[kDriveNeg], &slope);
                const long double own = x >= 0.0f ? v[kDrivePos] : v[kDriveNeg];
                const long double y_ref = CurveRef(x, own), slope_ref = CurveSlopeRef(x, own);
                EXPECT_NEAR(y, static_cast<double>(y_ref), 2e-6 * std::fabs(static_cast<double>(y_ref)) + 1e-6);
                EXPECT_NEAR(slope, static_cast<double>(slope_ref),
                            1e-4 * std::fabs(static_cast<double>(slope_ref)) + 1e-30);
                EXPECT_LE(std::fabs(y), std::fabs(x));  // a bend only compresses
            }
        }
    }
}

// The bends' slope powers and cross power in DriveTerms::den, and a term's own power.
constexpr int kPP = DriveCrossIndex(kDrivePos, kDrivePos);
constexpr int kPN = DriveCrossIndex(kDrivePos, kDriveNeg);
constexpr int kNN = DriveCrossIndex(kDriveNeg, kDriveNeg);
constexpr int Own(int term) { return DriveCrossIndex(term, term); }

// An engaged drive curve with a learnt state, on a hop that learns (a strong reference, no clipped
// microphone, microphone 0's filter not lost). The even term's correlations are 0: the bends' tests
// see the two-term fit.
constexpr float kLevel = 1e7f;
void EngageDrive(tagEC_Neon& ec) {
    ec.drive_bent = 1;
    ec.drive_v[kDrivePos] = 1e-7f;
    ec.drive_v[kDriveNeg] = 2e-7f;
    ec.drive_level = kLevel;
    ec.drive_hops = 20;
    ec.drive_num[kDrivePos] = 100.0f;
    ec.drive_num[kDriveNeg] = -50.0f;
    ec.drive_den[kPP] = ec.drive_den[kNN] = 1000.0f;
    ec.drive_den[kPN] = 300.0f;
    for (int h = 0; h < kDriveHalves; ++h) ec.drive_long_num[h] = 1e5f;
    ec.drive_long_den[kPP] = ec.drive_long_den[kNN] = 1e4f;
    ec.drive_long_den[kPN] = 1e3f;
    ec.drive_long_err = 1e7f;
    ec.sxx_in = 2.0f * kEcStrongRef * static_cast<float>(ec.fft_len);
    ec.sat_hold = 0;
    ec.leak_est[0] = 0.1f;
}

bool DriveForgotten(const tagEC_Neon& ec) {
    bool zero = ec.drive_bent == 0 && ec.drive_hops == 0 && ec.drive_long_err == 0.0f && ec.drive_even == 0.0f;
    for (int h = 0; h < kDriveHalves; ++h) zero = zero && ec.drive_v[h] == 0.0f;
    for (int h = 0; h < kDriveTerms; ++h) zero = zero && ec.drive_num[h] == 0.0f && ec.drive_long_num[h] == 0.0f;
    for (int c = 0; c < kDriveCross; ++c) zero = zero && ec.drive_den[c] == 0.0f && ec.drive_long_den[c] == 0.0f;
    return zero;
}

// Hops after which the reference passes as it comes (the curve released) and every value it leaves
// is finite.
void ExpectStraightFiniteHops(Canceller& c, int hops) {
    const std::vector<float> ref = Noise(kF * hops, 61, 3000.0f);
    const std::vector<float> mic = Noise(static_cast<size_t>(kMics) * kF * hops, 62, 300.0f);
    for (int h = 0; h < hops; ++h) {
        c.Hop(&ref[h * kF], &mic[static_cast<size_t>(h) * kMics * kF]);
        ASSERT_TRUE(std::isfinite(c.ec.drive_v[kDrivePos]) && std::isfinite(c.ec.drive_v[kDriveNeg])) << h;
        for (int i = 0; i < kF; ++i) ASSERT_EQ(c.ref_hop[1 + i], ref[h * kF + i]) << h << " " << i;
        for (int i = 0; i < kN; ++i) ASSERT_TRUE(std::isfinite(c.hand_over.ref_time[i])) << h << " " << i;
        for (float v : c.out) ASSERT_TRUE(std::isfinite(v)) << h;
    }
}

// A term of the learning that is not a finite number (or a correlation or level that became one)
// would pass std::min and std::max into the bends: the curve forgets both instead, and the hops
// after it pass the reference as it comes. Finite terms take the 2x2 Gauss-Newton step.
TEST(AecDrive, ATermThatIsNotFiniteMakesTheCurveForget) {
    const float inf = INFINITY;
    // The terms of one half (num, den: its correlation and slope power) and their cross power,
    // which EngageDrive's running values (den_before for the half's power) take in.
    const struct {
        const char* what;
        float num, den, ee;
        float den_before, cross, level;
        bool forgets;
    } cases[] = {
        {"finite terms", 1e6f, 1e4f, 1e7f, 1000.0f, 2e3f, kLevel, false},
        {"correlation NaN", NAN, 1e4f, 1e7f, 1000.0f, 0.0f, kLevel, true},
        {"slope power NaN", 1e3f, NAN, 1e7f, 1000.0f, 0.0f, kLevel, true},
        {"both infinite", inf, inf, 1e7f, 1000.0f, 0.0f, kLevel, true},
        {"correlation infinite", -inf, 1e4f, 1e7f, 1000.0f, 0.0f, kLevel, true},
        {"error power NaN", 1e3f, 1e4f, NAN, 1000.0f, 0.0f, kLevel, true},
        {"error power infinite", 1e3f, 1e4f, inf, 1000.0f, 0.0f, kLevel, true},
        {"ratio overflows", 1e3f, 0.0f, 1e7f, 1e-38f, 0.0f, kLevel, true},
        {"cross power NaN", 1e3f, 1e4f, 1e7f, 1000.0f, NAN, kLevel, true},
        {"level infinite", 1e3f, 1e4f, 1e7f, 1000.0f, 0.0f, inf, true},
    };
    // Each case on either half and on the even term, another term's finite: any of them makes the
    // curve forget all three. (The finite step with the even term: TheEvenTermStepsWithTheBends.)
    for (const int half : {kDrivePos, kDriveNeg, kDriveEven}) {
        const int other = half == kDriveEven ? kDrivePos : 1 - half;
        const int cross = DriveCrossIndex(half, other);
        for (const auto& k : cases) {
            if (half == kDriveEven && !k.forgets) continue;
            SCOPED_TRACE(std::string(k.what) + (half == kDrivePos ? " (v+)" : half == kDriveNeg ? " (v-)" : " (c)"));
            Canceller c;
            ASSERT_EQ(c.result, kEcOk);
            EngageDrive(c.ec);
            c.ec.drive_den[Own(half)] = k.den_before;
            c.ec.drive_den[cross] = std::isfinite(k.cross) ? k.cross : 0.0f;
            c.ec.drive_level = k.level;
            DriveTerms t;
            t.valid = true;
            t.num[half] = k.num;
            t.den[Own(half)] = k.den;
            t.num[other] = -3e5f;
            t.den[Own(other)] = 2e4f;
            t.den[cross] = k.cross;
            t.ee = k.ee;
            const float v_before[2] = {c.ec.drive_v[0], c.ec.drive_v[1]};
            const float num_before[2] = {c.ec.drive_num[0], c.ec.drive_num[1]};
            const float den_before[3] = {c.ec.drive_den[kPP], c.ec.drive_den[kPN], c.ec.drive_den[kNN]};
            const float den_hop[3] = {t.den[kPP], t.den[kPN], t.den[kNN]};
            LearnDrive(&c.ec, t);
            ASSERT_TRUE(std::isfinite(c.ec.drive_v[kDrivePos]) && std::isfinite(c.ec.drive_v[kDriveNeg]) &&
                        std::isfinite(c.ec.drive_even));
            if (!k.forgets) {
                // v + 0.05 / 2^30 * A^-1 b, by Cramer's rule in long double, with the correlations b
                // and slope powers A after the step, each power raised by a thousandth of itself.
                long double b[2], a[3];
                for (int h = 0; h < 2; ++h) b[h] = 0.95L * num_before[h] + t.num[h];
                for (int e = 0; e < 3; ++e) a[e] = 0.95L * den_before[e] + den_hop[e];
                a[0] *= 1.001L;
                a[2] *= 1.001L;
                const long double det = a[0] * a[2] - a[1] * a[1];
                const long double x[2] = {(a[2] * b[0] - a[1] * b[1]) / det, (a[0] * b[1] - a[1] * b[0]) / det};
                for (int h = 0; h < 2; ++h) {
                    const long double expected = v_before[h] + 0.05L / 1073741824.0L * x[h];
                    ASSERT_GT(expected, 0.0L);
                    EXPECT_NEAR(c.ec.drive_v[h], static_cast<double>(expected), 1e-13) << h;
                    EXPECT_GT(std::fabs(c.ec.drive_v[h] - v_before[h]), 1e-9f) << h;  // a step the check sees
                }
                EXPECT_EQ(c.ec.drive_bent, 1);
                EXPECT_EQ(c.ec.drive_level, kLevel);
                continue;
            }
            EXPECT_TRUE(DriveForgotten(c.ec));
            EXPECT_EQ(c.ec.drive_level, std::isfinite(k.level) ? k.level : 0.0f);
            ExpectStraightFiniteHops(c, 4);
        }
    }
}

// The bends only compress (each stays in [0, kDriveMaxV]): a bend at a bound that its weight would
// push past stays there, and the other bend's step, or the share that decides the engagement, comes
// from the fit of that other slope alone. Expected values by closed forms in long double.
TEST(AecDrive, ABendHeldAtItsBoundLeavesTheOtherToItsOwnFit) {
    constexpr float kMaxV = 1e-5f;
    const struct {
        const char* what;
        bool engaged;
        float v_pos, v_neg;       // before the hop
        float num_pos, num_neg;   // the hop's correlations (slope powers 1e4, 5e3 cross)
        bool pos_free, neg_free;  // the halves the fit keeps
        bool engages;             // for a curve not engaged before
    } cases[] = {
        {"v- at 0, pushed below", true, 1e-7f, 0.0f, 1e6f, -8e5f, true, false, true},
        {"v- at 0, pushed up", true, 1e-7f, 0.0f, 1e6f, 8e5f, true, true, true},
        {"v+ at its largest, pushed up", true, kMaxV, 2e-7f, 1e6f, -8e5f, false, true, true},
        {"not engaged, v- would expand", false, 0.0f, 0.0f, 1e5f, -2e5f, true, false, true},
        {"not engaged, only an expansion explains", false, 0.0f, 0.0f, 1e4f, -3e5f, true, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        EngageDrive(c.ec);
        c.ec.drive_bent = k.engaged ? 1 : 0;
        c.ec.drive_v[kDrivePos] = k.v_pos;
        c.ec.drive_v[kDriveNeg] = k.v_neg;
        DriveTerms t;
        t.valid = true;
        t.num[kDrivePos] = k.num_pos;
        t.num[kDriveNeg] = k.num_neg;
        t.den[kPP] = t.den[kNN] = 1e4f;
        t.den[kPN] = 5e3f;
        t.ee = 1e7f;
        // The running (or, before engagement, long-run) correlations after the hop, each slope's
        // power raised by a thousandth, and the fit of the free halves.
        const long double forget = k.engaged ? 0.95L : 0.99L;
        const float* num0 = k.engaged ? c.ec.drive_num : c.ec.drive_long_num;
        const float* den0 = k.engaged ? c.ec.drive_den : c.ec.drive_long_den;
        const long double b[2] = {forget * num0[0] + t.num[0], forget * num0[1] + t.num[1]};
        const long double a[3] = {(forget * den0[kPP] + t.den[kPP]) * 1.001L, forget * den0[kPN] + t.den[kPN],
                                  (forget * den0[kNN] + t.den[kNN]) * 1.001L};
        long double x[2] = {0.0L, 0.0L};
        if (k.pos_free && k.neg_free) {
            const long double det = a[0] * a[2] - a[1] * a[1];
            x[0] = (a[2] * b[0] - a[1] * b[1]) / det;
            x[1] = (a[0] * b[1] - a[1] * b[0]) / det;
        } else {
            x[0] = k.pos_free ? b[0] / a[0] : 0.0L;
            x[1] = k.neg_free ? b[1] / a[2] : 0.0L;
        }
        LearnDrive(&c.ec, t);
        if (!k.engaged) {
            const long double err = 0.99L * 1e7L + t.ee;
            const long double share = (b[0] * x[0] + b[1] * x[1]) / err;
            EXPECT_EQ(share >= 0.04L, k.engages) << static_cast<double>(share);
            EXPECT_EQ(c.ec.drive_bent, k.engages ? 1 : 0);
            // Both halves start from the same bend, one under which a sample at the active level loses a quarter.
            for (int h = 0; h < 2; ++h) EXPECT_FLOAT_EQ(c.ec.drive_v[h], k.engages ? 1.0f / kLevel : 0.0f) << h;
            continue;
        }
        const float before[2] = {k.v_pos, k.v_neg};
        for (int h = 0; h < 2; ++h) {
            const long double expected =
                std::min<long double>(std::max<long double>(before[h] + 0.05L / 1073741824.0L * x[h], 0.0L), kMaxV);
            EXPECT_NEAR(c.ec.drive_v[h], static_cast<double>(expected), 1e-13) << h;
        }
        EXPECT_EQ(c.ec.drive_v[kDriveNeg] == k.v_neg, !k.neg_free);
        EXPECT_EQ(c.ec.drive_v[kDrivePos] == k.v_pos, !k.pos_free);
    }
}

// With correlations in all three terms the bends and the even term step together, by the joint
// least-squares fit of the three slopes; the even term may go either way and stays within its bound.
// Expected values by Gaussian elimination in long double.
TEST(AecDrive, TheEvenTermStepsWithTheBends) {
    const struct {
        const char* what;
        float c_before, num_even;
        float c_after_max;  // the bound, where the step would pass it
    } cases[] = {
        {"even term grows", 0.5f, 4e5f, 0.0f},
        {"even term turns negative", 0.0f, -6e5f, 0.0f},
        {"even term at its bound", 8.0f, 9e5f, 8.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        EngageDrive(c.ec);
        c.ec.drive_even = k.c_before;
        c.ec.drive_den[Own(kDriveEven)] = 2000.0f;
        c.ec.drive_den[DriveCrossIndex(kDrivePos, kDriveEven)] = 200.0f;
        c.ec.drive_den[DriveCrossIndex(kDriveNeg, kDriveEven)] = -100.0f;
        DriveTerms t;
        t.valid = true;
        t.num[kDrivePos] = 2e5f;
        t.num[kDriveNeg] = 1e5f;
        t.num[kDriveEven] = k.num_even;
        t.den[kPP] = 1e4f;
        t.den[kNN] = 8e3f;
        t.den[kPN] = 2e3f;
        t.den[Own(kDriveEven)] = 3e4f;
        t.den[DriveCrossIndex(kDrivePos, kDriveEven)] = 4e3f;
        t.den[DriveCrossIndex(kDriveNeg, kDriveEven)] = -3e3f;
        t.ee = 1e7f;
        const float v_before[2] = {c.ec.drive_v[0], c.ec.drive_v[1]};
        const bool held = k.c_after_max > 0.0f;
        const int n = held ? 2 : 3;  // a held even term leaves the bends to their own fit
        long double a[3][4];
        for (int r = 0; r < n; ++r) {
            for (int col = 0; col < n; ++col) {
                const int i = DriveCrossIndex(r, col);
                a[r][col] = 0.95L * c.ec.drive_den[i] + t.den[i];
                if (r == col) a[r][col] *= 1.001L;
            }
            a[r][n] = 0.95L * c.ec.drive_num[r] + t.num[r];
        }
        for (int p = 0; p < n; ++p) {
            for (int r = p + 1; r < n; ++r) {
                const long double f = a[r][p] / a[p][p];
                for (int col = p; col <= n; ++col) a[r][col] -= f * a[p][col];
            }
        }
        long double x[3] = {0.0L, 0.0L, 0.0L};
        for (int r = n - 1; r >= 0; --r) {
            long double sum = a[r][n];
            for (int col = r + 1; col < n; ++col) sum -= a[r][col] * x[col];
            x[r] = sum / a[r][r];
        }
        LearnDrive(&c.ec, t);
        for (int h = 0; h < 2; ++h) {
            const long double expected = v_before[h] + 0.05L / 1073741824.0L * x[h];
            EXPECT_NEAR(c.ec.drive_v[h], static_cast<double>(expected), 1e-13) << h;
        }
        const long double c_expected = held ? k.c_after_max : k.c_before + 0.05L * x[kDriveEven];
        EXPECT_NEAR(c.ec.drive_even, static_cast<double>(c_expected), 1e-5);
        if (!held) EXPECT_GT(std::fabs(c.ec.drive_even - k.c_before), 1e-3f);  // a step the check sees
        EXPECT_EQ(c.ec.drive_bent, 1);
    }
}

// A loudspeaker driven into saturation (a limit of 4000 under a reference of rms 3000) through a
// short room into every microphone, with a little noise: hop by hop.
class SaturatingLoudspeaker {
public:
    SaturatingLoudspeaker() : ref_(Noise(kF * kHops, 71, 3000.0f)), noise_(Noise(kMics * kF * kHops, 72, 10.0f)) {
        const std::vector<float> room = Noise(64, 73, 0.1f);
        for (size_t t = 0; t < ref_.size(); ++t) {
            float e = 0.0f;
            for (size_t j = 0; j < room.size() && j <= t; ++j)
                e += room[j] * 4000.0f * std::tanh(ref_[t - j] / 4000.0f);
            for (int m = 0; m < kMics; ++m) noise_[t * kMics + m] += e;
        }
    }
    void Hop(Canceller& c) {
        ASSERT_LT(hop_, kHops);
        c.Hop(&ref_[hop_ * kF], &noise_[static_cast<size_t>(hop_) * kMics * kF]);
        ++hop_;
    }
    // The reference hop the canceller was last given, as it came.
    const float* LastRef() const { return &ref_[(hop_ - 1) * kF]; }

private:
    static constexpr int kHops = 300;
    std::vector<float> ref_, noise_;  // noise_ becomes the microphones
    int hop_ = 0;
};

bool PassedStraight(const Canceller& c, const float* ref) { return std::equal(ref, ref + kF, c.ref_hop.begin() + 1); }

// A canceller whose filters diverge forgets what its drive curve learnt through them: a curve
// engaged before is released, its correlations and learning hops start again, and the diverged hop
// teaches it nothing. The reference's active level stays.
TEST(AecDrive, DivergenceForgetsWhatTheCurveLearnt) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    SaturatingLoudspeaker speaker;
    int hops = 0;
    for (; hops < 200 && c.ec.drive_bent == 0; ++hops) speaker.Hop(c);
    ASSERT_EQ(c.ec.drive_bent, 1) << "the curve never engaged";
    for (int h = 0; h < 10; ++h) speaker.Hop(c);
    ASSERT_EQ(c.ec.drive_bent, 1);
    ASSERT_GT(c.ec.drive_v[kDrivePos], 0.0f);
    ASSERT_GT(c.ec.drive_v[kDriveNeg], 0.0f);
    EXPECT_FALSE(PassedStraight(c, speaker.LastRef()));

    // Both filters a thousand times the echo path: the foreground error far over the microphones'.
    for (float* w : {c.ec.fg_filter, c.ec.bg_filter})
        for (size_t i = 0; i < c.FilterFloats(); ++i) w[i] *= 1000.0f;
    c.ec.screwed_up[0] = 48;
    // Microphone 0's leak estimate held low, so that every hop meets the learning's conditions: the
    // diverged hop's terms are dropped all the same.
    c.ec.output_fn = [](tagEC_Neon* ec, float* out) {
        const int diverged = ECGetAECData_Neon4(ec, out);
        ec->leak_est[0] = 0.0f;
        return diverged;
    };
    speaker.Hop(c);  // the 49th diverged hop: still running
    ASSERT_EQ(c.ec.screwed_up[0], 49);
    ASSERT_EQ(c.ec.drive_bent, 1);
    ASSERT_EQ(c.ec.drive_hops, 20);  // it learnt
    const float level = c.ec.drive_level;
    speaker.Hop(c);  // the 50th: reset
    ASSERT_TRUE(c.FilterIsZero(c.ec.fg_filter));
    EXPECT_TRUE(DriveForgotten(c.ec));
    EXPECT_NEAR(c.ec.drive_level, level, 0.05f * level);  // one hop's update of the level, no reset
    speaker.Hop(c);
    EXPECT_TRUE(PassedStraight(c, speaker.LastRef()));
    EXPECT_EQ(c.ec.drive_bent, 0);

    // ECReset_Neon clears the level too.
    ECReset_Neon(&c.ec);
    EXPECT_TRUE(DriveForgotten(c.ec));
    EXPECT_EQ(c.ec.drive_level, 0.0f);
}

// ---- Counters -----------------------------------------------------------------------------

TEST(AecCounters, StepCountFoldsWithoutBreakingTheRing) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    const int mx = c.ec.max_blocks;
    c.ec.step_count = 0x7FFFFFFFu - 3u;
    int previous_pos = -1, previous_parity = -1;
    for (int h = 0; h < 3 * (mx + 1); ++h) {
        c.HopConstant(500.0f, 10.0f);
        ASSERT_LT(c.ec.step_count, 0x80000000u);
        ASSERT_GE(c.ec.ring_pos, 0);
        ASSERT_LE(c.ec.ring_pos, mx);
        if (previous_pos >= 0) {
            ASSERT_EQ(c.ec.ring_pos, (previous_pos + mx) % (mx + 1)) << h;
            ASSERT_EQ(c.ec.hop_parity, 1 - previous_parity) << h;
        }
        previous_pos = c.ec.ring_pos;
        previous_parity = c.ec.hop_parity;
    }
}

TEST(AecCounters, ActiveCountRestartsAfterItsLargestValue) {
    Canceller c;
    ASSERT_EQ(c.result, kEcOk);
    c.ec.active_count = INT32_MAX;
    const std::vector<float> ref = Noise(kF, 31, 3000.0f);
    const std::vector<float> silent(static_cast<size_t>(kMics) * kF, 0.0f);
    c.Hop(ref.data(), silent.data());
    EXPECT_EQ(c.ec.active_count, 321);
}

// ---- Two records on two threads -----------------------------------------------------------

std::vector<float> RunRecord(Canceller& c, const std::vector<float>& ref, const std::vector<float>& mic, int hops) {
    std::vector<float> all;
    for (int h = 0; h < hops; ++h) {
        c.Hop(&ref[h * kF], &mic[static_cast<size_t>(h) * kMics * kF]);
        all.insert(all.end(), c.out.begin(), c.out.end());
    }
    return all;
}

TEST(AecThreads, TwoRecordsRunIndependently) {
    constexpr int kHops = 40;
    const std::vector<float> ref_a = Noise(kF * kHops, 41, 3000.0f);
    const std::vector<float> mic_a = Noise(static_cast<size_t>(kMics) * kF * kHops, 42, 3000.0f);
    const std::vector<float> ref_b = Noise(kF * kHops, 43, 1000.0f);
    const std::vector<float> mic_b = Noise(static_cast<size_t>(kMics) * kF * kHops, 44, 1500.0f);
    std::vector<float> alone_a, alone_b;
    {
        Canceller a, b;
        alone_a = RunRecord(a, ref_a, mic_a, kHops);
        alone_b = RunRecord(b, ref_b, mic_b, kHops);
    }
    Canceller a, b;
    std::vector<float> together_a, together_b;
    std::atomic<int> ready{0};
    auto run = [&](Canceller& c, const std::vector<float>& ref, const std::vector<float>& mic,
                   std::vector<float>* result) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        *result = RunRecord(c, ref, mic, kHops);
    };
    std::thread ta(run, std::ref(a), std::cref(ref_a), std::cref(mic_a), &together_a);
    std::thread tb(run, std::ref(b), std::cref(ref_b), std::cref(mic_b), &together_b);
    ta.join();
    tb.join();
    EXPECT_TRUE(together_a == alone_a);
    EXPECT_TRUE(together_b == alone_b);
}

// ---- Vector routines ----------------------------------------------------------------------

TEST(AecVector, BlockedEnergiesPerMicrophoneCount) {
    for (int mics : {1, 2, 4, 6, 8}) {
        SCOPED_TRACE(mics);
        const int len = 16;
        std::vector<float> blocked(static_cast<size_t>(mics) * len + 8, 0.0f);
        std::vector<double> expected(mics, 0.0);
        for (int m = 0; m < mics; ++m) {
            for (int i = 0; i < len; ++i) {
                const float v = static_cast<float>((m + 1) * (i % 5 + 1));
                blocked[ECBlockedIndex(mics, len, m, i)] = v;
                expected[m] += double(v) * v;
            }
        }
        std::vector<float> out(8, -1.0f);
        mdf_inner_prod_aec_Neon4_All(blocked.data(), out.data(), len, mics);
        for (int m = 0; m < mics; ++m) EXPECT_FLOAT_EQ(out[m], static_cast<float>(expected[m]));
        for (int m = mics; m < 8; ++m) EXPECT_EQ(out[m], -1.0f);
    }
    std::vector<float> out(8, -1.0f);
    std::vector<float> x(64, 1.0f);
    mdf_inner_prod_aec_Neon4_All(x.data(), out.data(), 8, 3);  // no lane path: untouched
    EXPECT_EQ(out[0], -1.0f);
}

}  // namespace
