/* The int8 ShuffleNet speaker models' own steps: the 16-bit input, requantisation and the ReLU rule
 * of the batch norm, and the pooling windows of the 40-value member. The forward passes are checked
 * bit for bit against numpy by ref_vpr_shuffle_fix.py. */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cfg_vpr.h"
#include "ivector_shuffle_fix.h"

TEST(ShuffleFix, InputNormalisation) {
    struct Row {
        int32_t x, mean, scale;
        int shift;
        short want;
    } rows[] = {
        {1000, 0, 3 << 17, 17, 3000},        // 64 values: >> 17
        {1000, 0, 3 << 14, 14, 3000},        // 40 values: >> 14
        {1000, 400, 1 << 17, 17, 600},       // mean subtracted before the scale
        {-5, 0, 1 << 17, 17, -5},            // arithmetic shift keeps the sign
        {-1, 0, 1, 17, -1},                  // ... rounding toward minus infinity
        {70000, 0, 1 << 17, 17, 4464},       // low 16 bits of 70000
        {40000, 0, 1 << 14, 14, -25536},     // 40000 seen as a 16-bit value
        {1 << 20, 0, 1 << 14, 17, 0},        // the product keeps its low 32 bits: 2^34 wraps to 0
        {(1 << 20) + 1, 0, 1 << 14, 14, 1},  // (2^34 + 2^14) wraps to 2^14
    };
    for (const Row& r : rows) {
        int32_t x = r.x;
        short y = 0;
        IVW::shuffle_fix_normalise(&x, &y, 1, 1, &r.mean, &r.scale, r.shift);
        EXPECT_EQ(r.want, y) << r.x << " " << r.mean << " " << r.scale << " >> " << r.shift;
    }
    // In place over several frames, as the model does it.
    std::vector<int32_t> buf = {10, 20, 30, 40, 50, 60};
    const int32_t mean[3] = {0, 0, 0}, scale[3] = {1 << 14, 2 << 14, 3 << 14};
    IVW::shuffle_fix_normalise(buf.data(), reinterpret_cast<short*>(buf.data()), 2, 3, mean, scale, 14);
    const short* y = reinterpret_cast<const short*>(buf.data());
    EXPECT_EQ((std::vector<short>{10, 40, 90, 40, 100, 180}), std::vector<short>(y, y + 6));
}

TEST(ShuffleFix, Requantisation) {
    struct Row {
        float y;
        int e;
        bool relu;
        int want;
    } rows[] = {
        {127.9f / 256, 8, false, 127}, {-0.4f / 256, 8, false, -1}, {-200.0f / 256, 8, false, -128},
        {-126.5f, 0, false, -127},     {-127.5f, 0, false, -128},   {300.0f, 0, false, 127},
        {-0.4f, 0, true, 0},           {-5.0f, 0, true, 0},         {5.5f, 0, true, 5},
        {1e30f, 3, false, 127},        {-1e30f, 3, false, -128},    {0.75f, 2, false, 3},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.want, IVW::shuffle_fix_requantise(r.y, r.e, r.relu)) << r.y << " e " << r.e << " relu " << r.relu;
}

TEST(ShuffleFix, BatchNormReluOnEvenLayersAndBeforeTheStatistics) {
    // One channel per layer, value -1000 at a bias exponent of 10: y = -1000 / 1024 * 1 + 0.
    IVW::CnnVectorShuffleFixRes net;
    net.nConvNum = 52;
    std::vector<int8_t> qbias(52, 10);
    net.pQBias = qbias.data();
    float one = 1.0f, zero = 0.0f;
    for (int l = 0; l < 52; ++l) {
        net.layer[l].nOutChannel = 1;
        net.layer[l].pBnWeight = &one;
        net.layer[l].pBnBias = &zero;
    }
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector_fix m(&cfg);
    struct Row {
        int layer;
        int want;  // the byte, or for the last layer the float's value * 1024
    } rows[] = {{0, 0}, {1, -250}, {2, 0}, {3, -250}, {48, 0}, {49, 0}, {50, 0}, {51, -1000}};
    for (const Row& r : rows) {
        int v = -1000;
        m.cal_bn(&v, r.layer, 1, &net);
        if (r.layer == 51) {
            float f;
            memcpy(&f, &v, sizeof f);
            EXPECT_FLOAT_EQ(-1000.0f / 1024, f) << "the last layer stores the float";
        } else {
            // -1000 / 1024 * 256 = -250: saturates to -128 unless the ReLU clears it.
            const int8_t b = *reinterpret_cast<int8_t*>(&v);
            EXPECT_EQ(r.want == 0 ? 0 : -128, b) << "layer " << r.layer;
        }
    }
}

TEST(ShuffleFix, PoolingWindowsOfTheFortyValueMember) {
    // A 2 x 3 plane, values 1..6; each window shape over its top-left corner.
    const signed char src[6] = {1, 2, 3, 4, 5, 6};
    struct Row {
        int kh, kw, sh, sw;
        int want;
    } rows[] = {{1, 1, 2, 2, 1}, {1, 2, 2, 2, 2}, {1, 3, 2, 2, 3}, {2, 1, 2, 2, 4}, {2, 2, 2, 2, 5}, {2, 3, 2, 2, 0}};
    for (const Row& r : rows) {
        signed char dst[16];
        memset(dst, 99, sizeof dst);
        IVW::max_pooling_fix_for_vpr<signed char>(src, dst, 1, 2, 3, r.kh, r.kw, 0, 0, r.sh, r.sw);
        EXPECT_EQ(r.want, dst[0]) << r.kh << " x " << r.kw;
    }
    // Sizes: stride 1 keeps H + 2 ph rows, stride 2 halves. A 2 x 3 window gives 0 wherever it is whole;
    // clipped by the right edge to 2 x 2 it gives the maximum again.
    signed char plane[4 * 6];
    for (int i = 0; i < 24; ++i) plane[i] = static_cast<signed char>(i + 1);
    signed char dst[64];
    memset(dst, 99, sizeof dst);
    IVW::max_pooling_fix_for_vpr<signed char>(plane, dst, 1, 4, 6, 2, 3, 0, 0, 2, 2);
    EXPECT_EQ((std::vector<signed char>{0, 0, 12, 0, 0, 24}), std::vector<signed char>(dst, dst + 6));
    EXPECT_EQ(99, dst[6]);  // 2 x 3 outputs written, nothing past them
    memset(dst, 99, sizeof dst);
    IVW::max_pooling_fix_for_vpr<signed char>(plane, dst, 1, 4, 6, 1, 2, 0, 0, 1, 2);
    EXPECT_EQ((std::vector<signed char>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}),
              std::vector<signed char>(dst, dst + 12));
    EXPECT_EQ(99, dst[12]);
}
