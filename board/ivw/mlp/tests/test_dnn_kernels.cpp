// The 8-bit DNN kernels on hand-worked cases: the sigmoid table's anchors, the tabled sigmoid's
// saturation, the clamp of the 8-bit product before the bias, requantisation shifts, the softmax's
// floor at 0 and a sparse list that ends at once.
#include <gtest/gtest.h>

#include "mlp_dnn_kernels.h"

namespace {

TEST(DnnKernels, SigmoidTableAnchors) {
    EXPECT_EQ(120, IVW::g_sigmod[0]);
    EXPECT_EQ(536870912, IVW::g_sigmod[4096]);
    EXPECT_EQ(1073741696, IVW::g_sigmod[8191]);
}

TEST(DnnKernels, SigmoidIntSaturatesAtPlusMinus16) {
    // q = 10: 16 is 16384; i = (x + 16384) >> 2.
    struct Case {
        int x, s, want;
    } cases[] = {
        {16 << 10, 7, 128},         // i = 8192: 2^s
        {(16 << 10) + 999, 5, 32},  // beyond: still 2^s
        {-(16 << 10), 7, 0},        // i = 0
        {-(20 << 10), 7, 0},
        {0, 7, 64},  // 2^29 / 2^23
        {0, 8, 128},
        {16 << 10, 8, 255},        // 2^8 does not fit the byte: its top, not 0
        {(16 << 10) - 4, 7, 128},  // i = 8191: 1073741696 / 2^23 = 127.99998 rounds to 128
    };
    for (const Case& c : cases) {
        unsigned char y = 0xAA;
        IVW::sigmoid_int(&c.x, &y, 10, c.s, 1, 1);
        EXPECT_EQ(c.want, y) << "x = " << c.x << " s = " << c.s;
    }
}

TEST(DnnKernels, CharProductClampsBeforeTheBias) {
    unsigned char x[8 * 8];
    signed char w[8];
    for (unsigned char& v : x) v = 255;
    for (signed char& v : w) v = 127;
    int y[8];
    IVW::matrix_mul_tmatrix(x, w, y, 8, 1);
    EXPECT_EQ(32767, y[0]);  // 8 * 255 * 127 = 259080
    const short bias = -100;
    IVW::matrix_add_vec(y, &bias, 10, 10, y, 8, 1);
    EXPECT_EQ(32667, y[0]);
    for (signed char& v : w) v = -128;
    IVW::matrix_mul_tmatrix(x, w, y, 8, 1);
    EXPECT_EQ(-32768, y[7]);
}

TEST(DnnKernels, CharProductIgnoresInputsBeyondTheLastEight) {
    unsigned char x[8 * 12] = {};
    signed char w[12] = {};
    for (int f = 0; f < 8; ++f) x[f * 12 + 9] = 10;
    w[9] = 3;
    w[2] = 1;
    for (int f = 0; f < 8; ++f) x[f * 12 + 2] = 7;
    int y[8];
    IVW::matrix_mul_tmatrix(x, w, y, 12, 1);
    EXPECT_EQ(7, y[3]);
}

TEST(DnnKernels, RequantisationShiftsBothWays) {
    const int x[2] = {-1000, 1000};
    const short b[2] = {5, -5};
    int y[2];
    IVW::matrix_add_vec(x, b, 12, 10, y, 1, 2);  // >> 2, rounding toward minus infinity
    EXPECT_EQ(-250 + 5, y[0]);
    EXPECT_EQ(250 - 5, y[1]);
    IVW::matrix_add_vec(x, b, 8, 10, y, 1, 2);  // << 2
    EXPECT_EQ(-4000 + 5, y[0]);
    const int odd = -1001;
    IVW::matrix_add_vec(&odd, b, 11, 10, y, 1, 1);
    EXPECT_EQ(-501 + 5, y[0]);
}

TEST(DnnKernels, SoftmaxMaximumNeverBelowZero) {
    // q = 10: the values are already Q10. Against 0: S = LAdd(-100, -200) = -100 + 535 = 435.
    const int x[2] = {-100, -200};
    int y[2];
    IVW::vec_softmax_int(x, 10, y, 2);
    EXPECT_EQ(-134, y[0]);  // (-100 - 435) >> 2
    EXPECT_EQ(-159, y[1]);  // (-200 - 435) >> 2
    // Positive: the maximum is subtracted; two equal values are each ln 2 below the sum.
    const int z[2] = {4096, 4096};
    IVW::vec_softmax_int(z, 12, y, 2);  // t = 1024 each
    EXPECT_EQ((0 - 647) >> 2, y[0]);
}

TEST(DnnKernels, SparseListStartingWithTheTerminatorLeavesTheBias) {
    short x[8 * 4];
    for (int i = 0; i < 32; ++i) x[i] = static_cast<short>(i + 1);
    const short w16[4] = {2, 0, 0, 0};
    const signed char w8[4] = {2, 0, 0, 0};
    // Neuron 0: terminator at once. Neuron 1: row 1 (step 1) times 2, padded with zero weights.
    const unsigned char index[] = {255, 0, 0, 0, 1, 0, 0, 0, 255, 9, 9, 9};
    int y[16];
    IVW::matrix_mul_tmatrix_sparse(x, w16, index, index + sizeof(index), y, 4, 2);
    for (int f = 0; f < 8; ++f) {
        EXPECT_EQ(0, y[f]);
        EXPECT_EQ(2 * x[8 + f], y[8 + f]);
    }
    short z[16];
    IVW::matrix_mul_tmatrix_sparse(x, w8, index, index + sizeof(index), z, 4, 2);
    EXPECT_EQ(0, z[5]);
    EXPECT_EQ(2 * x[13], z[13]);
    // A list that runs off the index table ends there instead of reading past it.
    IVW::matrix_mul_tmatrix_sparse(x, w16, index + 4, index + 6, y, 4, 1);
    EXPECT_EQ(0, y[0]);
}

TEST(DnnKernels, SparseHiddenSumsWrapThenSaturate) {
    short x[8 * 2];
    for (short& v : x) v = 300;
    const signed char w[8] = {100, 100, 100, 100, 100, 100, 100, 100};
    // Two groups on row 0: each lane gets 2 * 30000 = 60000, wrapping to -5536; the lanes then
    // saturate: (-5536 + -5536) + (-5536 + -5536) = -11072 + -11072 = -22144.
    const unsigned char index[] = {0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0};
    short y[8];
    IVW::matrix_mul_tmatrix_sparse(x, w, index, index + sizeof(index), y, 2, 1);
    EXPECT_EQ(-22144, y[0]);
}

}  // namespace
