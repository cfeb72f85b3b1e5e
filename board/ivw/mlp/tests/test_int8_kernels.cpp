// The int8 kernels on small fixtures whose results follow from the stated saturation order by hand:
// where the int16 accumulators clamp, which requantiser clamps symmetric, what the ring gather and
// the pooling write, and the log-softmax's starting values. The random cases against the numpy
// integer emulation are in ref_int8_kernels.py.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "int8_kernels.h"

namespace {

using IVW::CnnLayerFix;

CnnLayerFix layer(int in, int out, int sw = 1, int sh = 1) {
    CnnLayerFix l;
    l.in_ch = in;
    l.out_ch = out;
    l.stride_w = static_cast<uint8_t>(sw);
    l.stride_h = static_cast<uint8_t>(sh);
    return l;
}

// Products 16384, 16384, 16384, -16256 in this order: the clamp after the second product holds the
// sum at 32767, so the last product brings it to 16511 (neither 32767 nor the exact -... wrap).
TEST(Int8Products, SaturatePerProductInOrder) {
    const int8_t a[4] = {-128, -128, -128, 127};
    const int8_t wv[4] = {-128, -128, -128, -128};
    // One panel of 8 outputs, output 0 carries the weights; 32 outputs (the function's unit).
    std::vector<int8_t> w(4 * 32, 0);
    for (int k = 0; k < 4; ++k) w[k * 8] = wv[k];
    std::vector<int16_t> out(32, 1);
    IVW::matrix_mul_tmatrix_fix(a, w.data(), out.data(), 0, 4, 32);
    EXPECT_EQ(out[0], 16511);
    EXPECT_EQ(out[1], 0);

    // The same four products through the channel-major pointwise product (channels ascending).
    CnnLayerFix l = layer(4, 1);
    int16_t o16 = 0;
    IVW::matrix_mul_tmatrix_fix_1x1(a, wv, &o16, 1, 1, 1, 1, l);
    EXPECT_EQ(o16, 16511);
}

// The grouped product adds channels in pairs: two -128 x -128 products make 32768, clamped to 32767
// before the pair is added; the next pair (-1 x 1, 0) then leaves 32766.
TEST(Int8Products, GroupedPairIsClampedBeforeItIsAdded) {
    CnnLayerFix l = layer(8, 8);
    l.group = 1;
    int8_t in[8] = {-128, -128, -1, 0, 0, 0, 0, 0};
    std::vector<int8_t> w(64, 0);  // one block: 8 input rows of 8 outputs
    w[0 * 8 + 0] = -128;
    w[1 * 8 + 0] = -128;
    w[2 * 8 + 0] = 1;
    // Output 1: one pair 16384 - 128.
    w[0 * 8 + 1] = -128;
    w[1 * 8 + 1] = 1;
    int16_t out[8];
    IVW::matrix_mul_tmatrix_group_fix(in, w.data(), l, 1, 1, 1, 1, out);
    EXPECT_EQ(out[0], 32766);
    EXPECT_EQ(out[1], 16384 - 128);
}

// Channels 0-7 of a group of 8 clamp after every product; channel 8 (the tail) sums exactly and
// clamps once. Window: products 16384 x 3 then -16256, then five zeros.
TEST(Int8Products, DepthwiseInt16GroupsOfEightSaturateTailExact) {
    const int Nc = 9;
    CnnLayerFix l = layer(Nc, Nc);
    std::vector<int8_t> in(9 * Nc, 0), w(9 * Nc, 0);
    for (int c = 0; c < Nc; ++c) {
        for (int k = 0; k < 3; ++k) {
            in[k * Nc + c] = -128;  // row 0, positions 0-2
            w[k * Nc + c] = -128;
        }
        in[3 * Nc + c] = 127;  // row 1, position 0 (d = 3)
        w[3 * Nc + c] = -128;
    }
    std::vector<int16_t> o16(Nc);
    std::vector<int32_t> o32(Nc);
    IVW::matrix_mul_tmatrix_depwise_fix(in.data(), w.data(), l, 3, 3, 1, 1, o16.data());
    IVW::matrix_mul_tmatrix_depwise_fix(in.data(), w.data(), l, 3, 3, 1, 1, o32.data());
    for (int c = 0; c < 8; ++c) EXPECT_EQ(o16[c], 16511) << c;
    EXPECT_EQ(o16[8], 32767);  // exact 32896, clamped once
    for (int c = 0; c < Nc; ++c) EXPECT_EQ(o32[c], 3 * 16384 - 16256) << c;
}

// -200 (after bias and shifts): the symmetric transposed-layer requantiser gives -127, every vector
// requantiser -128; 200 gives 127 in both.
TEST(Int8Requantise, SymmetricAgainstVectorClamp) {
    const int32_t bias[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int16_t s16[8] = {-200, 200, -200, 200, -200, 200, -200, 200};
    int32_t s32[8] = {-200, 200, -200, 200, -200, 200, -200, 200};
    int8_t sym[8], vec[8];
    IVW::add_bias_fix_short(s16, bias, sym, 0, 0, 1, 8, 1, 1.0f);
    EXPECT_EQ(sym[0], -127);
    EXPECT_EQ(sym[1], 127);
    struct Case {
        const char* name;
        void (*run)(const int16_t*, const int32_t*, const void*, int8_t*);
    };
    const Case cases[] = {
        {"intIn_charOut", [](const int16_t*, const int32_t* i, const void* b,
                             int8_t* o) { IVW::add_bias_fix_intIn_charOut(i, b, o, 0, 0, 1, 1, 8); }},
        {"shortIn_charOut", [](const int16_t* s, const int32_t*, const void* b,
                               int8_t* o) { IVW::add_bias_fix_shortIn_charOut(s, b, o, 1, 0, 8, 1); }},
        {"shortIn_charOut_noTrans", [](const int16_t* s, const int32_t*, const void* b,
                                       int8_t* o) { IVW::add_bias_fix_shortIn_charOut_noTrans(s, b, o, 1, 0, 1, 8); }},
        {"qn_shortIn_charOut", [](const int16_t* s, const int32_t*, const void* b,
                                  int8_t* o) { IVW::qn_add_bias_fix_shortIn_charOut(s, b, o, 0, 8, 1); }},
        {"qn_intIn_charOut", [](const int16_t*, const int32_t* i, const void* b,
                                int8_t* o) { IVW::qn_add_bias_fix_intIn_charOut(i, b, o, 0, 8, 1); }},
        {"qn_intIn_charOut_noTrans", [](const int16_t*, const int32_t* i, const void* b,
                                        int8_t* o) { IVW::qn_add_bias_fix_intIn_charOut_noTrans(i, b, o, 0, 1, 8); }},
    };
    for (const Case& c : cases) {
        c.run(s16, s32, bias, vec);
        EXPECT_EQ(vec[0], -128) << c.name;
        EXPECT_EQ(vec[1], 127) << c.name;
    }
}

// Negative shift amounts shift left in the vector requantisers; shifts round toward minus infinity.
TEST(Int8Requantise, ShiftDirectionsAndRounding) {
    const int32_t bias[1] = {0};
    int32_t in[1] = {-3};
    int8_t out[1];
    IVW::qn_add_bias_fix_intIn_charOut_noTrans(in, bias, out, 1, 1, 1);
    EXPECT_EQ(out[0], -2);
    IVW::qn_add_bias_fix_intIn_charOut_noTrans(in, bias, out, -2, 1, 1);
    EXPECT_EQ(out[0], -12);
}

// Unaligned biases (model blocks place them anywhere) read the same values.
TEST(Int8Requantise, UnalignedBias) {
    unsigned char raw[4 * 8 + 1];
    for (int j = 0; j < 8; ++j) {
        int32_t v = j * 3 - 10;
        memcpy(raw + 1 + 4 * j, &v, 4);
    }
    int16_t in[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t out[8 * 8] = {};
    int16_t rows[8 * 8] = {};
    (void)in;
    IVW::qn_add_bias_fix_shortIn_intout(rows, raw + 1, out, 0, 8);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(out[7 * 8 + j], j * 3 - 10);
}

TEST(Int8Pooling, ThreeByThreeInteriorWindowsGiveZero) {
    // 1 channel 4 x 4, values 1..16 shifted negative so that 0 is never the true maximum.
    int8_t in[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<int8_t>(i - 30);
    // Padding 1 on both axes: 6 x 6 outputs (ceil((4 + 2) / 1)); window (i, j) covers rows i-1..i+1
    // and features j-1..j+1 clipped to the map.
    int8_t out[36];
    IVW::max_pooling_fix(in, out, 1, 4, 4, 3, 3, 1, 1, 1, 1);
    EXPECT_EQ(out[0 * 6 + 0], 5 - 30);  // 2 x 2 corner
    EXPECT_EQ(out[0 * 6 + 1], 0);       // 2 x 3: beyond the supported shapes
    EXPECT_EQ(out[1 * 6 + 1], 0);       // interior 3 x 3
    EXPECT_EQ(out[2 * 6 + 2], 0);
    EXPECT_EQ(out[4 * 6 + 4], 15 - 30);  // 1 x 1
    EXPECT_EQ(out[4 * 6 + 0], 13 - 30);  // 1 x 2
    EXPECT_EQ(out[4 * 6 + 2], 15 - 30);  // 1 x 3
    EXPECT_EQ(out[5 * 6 + 5], 0);        // empty window
    // 1 x 3 windows are still a maximum; 2 x 2 stride 2 pools exactly.
    IVW::max_pooling_fix(in, out, 1, 4, 4, 1, 3, 0, 1, 1, 1);
    EXPECT_EQ(out[0], 1 - 30);
    EXPECT_EQ(out[1], 2 - 30);
    IVW::max_pooling_fix(in, out, 1, 4, 4, 2, 2, 0, 0, 2, 2);
    EXPECT_EQ(out[0], 5 - 30);
    EXPECT_EQ(out[3], 15 - 30);
}

TEST(Int8Ring, GathersRowsOldestFirstAndWholeGroupsOfEight) {
    const int len = 8, width = 2, Nc = 12;
    std::vector<int8_t> ring(Nc * len * width);
    for (int c = 0; c < Nc; ++c)
        for (int r = 0; r < len; ++r)
            for (int x = 0; x < width; ++x) ring[(c * len + r) * width + x] = static_cast<int8_t>(r * 10 + x);
    std::vector<int8_t> out(3 * width * Nc, 99);
    IVW::transpose_nonconsit_data(ring.data(), 1, len, out.data(), Nc, 3, width);
    const int rows[3] = {6, 7, 0};
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < Nc; ++c)
                EXPECT_EQ(out[(r * width + x) * Nc + c], c < 8 ? rows[r] * 10 + x : 99) << r << " " << x << " " << c;
    std::vector<int8_t> few(3 * width * 4, 99);
    IVW::transpose_nonconsit_data(ring.data(), 1, len, few.data(), 4, 3, width);
    for (int8_t v : few) EXPECT_EQ(v, 99);
}

TEST(Int8Softmax, MaximumFromZeroSumFromLargeNegative) {
    // All negative: the maximum stays 0, so the outputs are the inputs minus the log-sum.
    const int in[3] = {-1024, -2048, -3072};
    int out[3];
    IVW::vec_softmax_int_fix(in, 10, out, 3);
    const double lse = log(exp(-1.0) + exp(-2.0) + exp(-3.0));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i] / 256.0, -(i + 1) - lse, 0.02) << i;
    // One element: the log-add of 0x88000000 and y - m adds no correction, so the result is 0.
    const int one[1] = {5 << 20};
    IVW::vec_softmax_int_fix(one, 20, out, 1);
    EXPECT_EQ(out[0], 0);
    // Q20 input is shifted down by 10 before anything else.
    const int two[2] = {1 << 20, 0};
    IVW::vec_softmax_int_fix(two, 20, out, 2);
    EXPECT_NEAR(out[0] / 256.0, 1 - log(exp(1.0) + 1), 0.02);
}

TEST(Int8Pooling, PostcopyWritesLeakyMaximaIntoTheRing) {
    CnnLayerFix pool = layer(1, 1, 2, 2), next = layer(1, 1);
    pool.kernel_w = pool.kernel_h = 2;
    next.kernel_w = next.kernel_h = 3;
    next.pad_h = 1;
    next.right_context = 1;
    int8_t in[4 * 4];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<int8_t>(i % 2 ? -16 : -1);
    in[5] = 40;
    std::vector<int8_t> rows(16 * 4, 77);
    IVW::CnnLayerBufInfoFix ring = {0, 16 * 4, rows.data(), 16, 15};
    int T = 4, F = 4;
    IVW::max_pooling_fix_padding_postcopy(in, nullptr, 1, T, F, pool, next, ring);
    EXPECT_EQ(F, 2);
    EXPECT_EQ(T, 2 + 1);  // held 0 < k - r = 1: the missing history row counts
    EXPECT_EQ(ring.held_rows, 2);
    EXPECT_EQ(ring.next_row, 1);
    // Row 15: maxima of rows 0-1: (max(-1,-16,-1,40)=40, max(-1,-16,-1,-16)=-1); row 0: -1, -1.
    const int8_t r15[4] = {0, 40, -1, 0}, r0[4] = {0, -1, -1, 0};
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(rows[15 * 4 + x], r15[x]) << x;
        EXPECT_EQ(rows[0 * 4 + x], r0[x]) << x;
    }
    EXPECT_EQ(rows[1 * 4], 77);
}

}  // namespace
