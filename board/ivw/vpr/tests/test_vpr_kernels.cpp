// The speaker networks' integer kernels and the convolution helpers: the lane rules that show in the
// results (16-bit saturation order, decov2x1_int8's lanes), exact sums elsewhere, against direct loops
// written here; window pooling, border copy and the blocked transpose.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "convop.h"
#include "vpr_kernels.h"

namespace {

using Layer = IVW::VprShuffleFixLayer;

Layer layer(int cin, int cout) {
    Layer l;
    l.nInChannel = cin;
    l.nOutChannel = cout;
    return l;
}

template <class T>
std::vector<T> rnd(size_t n, int lo, int hi, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(g));
    return v;
}

// Cin = 3, every weight and input -128: each product is 16384. Positions 0-7 (a group of eight)
// saturate after each product: 16384, 32767, 32767. Positions 8-10 add the first pair in 32 bits
// (32768) and saturate once, then the third product: 32767 as well. A layout of one channel more
// (Cin = 4, weights +127 on channel 3) tells the orders apart: in the group 32767 - 16256, in the
// tail (32767 + 16384 -> 32767) + (16384 - 16256) paired.
TEST(VprKernels, OneByOneShortSaturation) {
    const int N = 11;
    std::vector<signed char> in(3 * N, -128), w(3, -128);
    std::vector<short> out(N, 5);
    Layer l3 = layer(3, 1);
    IVW::calc_neon_cnn_kernel1x1_char(in.data(), w.data(), &l3, 1, N, 1, N, out.data());
    for (int p = 0; p < N; ++p) EXPECT_EQ(32767, out[p]) << p;

    std::vector<signed char> in4(4 * N, -128), w4 = {-128, -128, -128, 127};
    for (int p = 0; p < N; ++p) in4[3 * N + p] = -128;
    Layer l4 = layer(4, 1);
    IVW::calc_neon_cnn_kernel1x1_char(in4.data(), w4.data(), &l4, 1, N, 1, N, out.data());
    for (int p = 0; p < 8; ++p) EXPECT_EQ(32767 - 16256, out[p]) << p;
    for (int p = 8; p < N; ++p) EXPECT_EQ(32767, out[p]) << p;  // 32767 + (16384 - 16256), saturated

    // One output or one input channel alone; input planes wider than the computed positions.
    Layer l11 = layer(1, 1);
    std::vector<signed char> one = {3, -4, 5, 6, 7, 8, 9, 10, 11, 12};
    signed char w1 = -2;
    std::vector<short> o1(9, 77);
    IVW::calc_neon_cnn_kernel1x1_char(one.data(), &w1, &l11, 2, 5, 3, 3, o1.data());
    for (int p = 0; p < 9; ++p) EXPECT_EQ(-2 * one[p], o1[p]);
}

// The 32-bit form with odd channel counts: the board's pairwise loops dropped the last output and
// the last input channel.
TEST(VprKernels, OneByOneIntExactOddChannels) {
    const int cases[][3] = {{3, 5, 13}, {1, 1, 8}, {2, 4, 9}, {5, 1, 3}};
    for (const auto& c : cases) {
        const int cin = c[0], cout = c[1], N = c[2];
        auto in = rnd<signed char>(cin * (N + 2), -128, 127, 7), w = rnd<signed char>(cin * cout, -128, 127, 8);
        std::vector<int> out(cout * N, 123);
        Layer l = layer(cin, cout);
        IVW::calc_neon_cnn_kernel1x1_char(in.data(), w.data(), &l, 1, N + 2, 1, N, out.data());
        for (int o = 0; o < cout; ++o)
            for (int p = 0; p < N; ++p) {
                int ref = 0;
                for (int k = 0; k < cin; ++k) ref += w[o * cin + k] * in[k * (N + 2) + p];
                EXPECT_EQ(ref, out[o * N + p]) << cin << " " << cout << " " << o << " " << p;
            }
    }
}

TEST(VprKernels, FullyConnectedZeroesAllWritesCout) {
    auto in = rnd<signed char>(6, -128, 127, 9), w = rnd<signed char>(6 * 8, -128, 127, 10);
    std::vector<int> out(40, 99);
    Layer l = layer(6, 8);
    IVW::calc_neon_cnn_kernel1x1_char_2(in.data(), w.data(), &l, 0, 0, 2, 2, out.data());
    for (int o = 0; o < 8; ++o) {
        int ref = 0;
        for (int k = 0; k < 6; ++k) ref += in[k] * w[o * 6 + k];
        EXPECT_EQ(ref, out[o]);
    }
    for (int i = 8; i < 32; ++i) EXPECT_EQ(0, out[i]);
    EXPECT_EQ(99, out[32]);  // Cout x rows x cols = 32 values zeroed, no more
}

template <class F>
void check_dense_short(F kernel, int kh) {
    const int cin = 3, cout = 2, oh = 5, ow = 7, pw = ow + 2, ph = oh + kh - 1;
    auto in = rnd<short>(cin * ph * pw, -32768, 32767, 11), w = rnd<short>(cout * cin * kh * 3, -32768, 32767, 12);
    std::vector<int> out(cout * oh * ow, 1);
    Layer l = layer(cin, cout);
    kernel(in.data(), w.data(), &l, pw, ph, ow, oh, out.data());
    for (int o = 0; o < cout; ++o)
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                uint32_t ref = 0;
                for (int c = 0; c < cin; ++c)
                    for (int ky = 0; ky < kh; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            ref += static_cast<uint32_t>(in[(c * ph + y + ky) * pw + x + kx] *
                                                         w[((o * cin + c) * kh + ky) * 3 + kx]);
                EXPECT_EQ(static_cast<int32_t>(ref), out[(o * oh + y) * ow + x]);
            }
}

TEST(VprKernels, DenseShortWindows) {
    check_dense_short(IVW::calc_neon_cnn_kernel3x3_short, 3);
    check_dense_short(IVW::calc_neon_cnn_kernel3x7_short, 7);
}

// 9 x 127 x (-128) exactly, in the eight-wide columns and the one-at-a-time ones.
TEST(VprKernels, DepthwiseExact) {
    const unsigned oh = 3, ow = 11, pw = ow + 2;
    for (unsigned kh : {3u, 7u}) {
        const unsigned ph = oh + kh - 1;
        std::vector<signed char> in(2 * ph * pw, 127), k(2 * kh * 3, -128);
        std::vector<int> out(2 * oh * ow, 0);
        (kh == 3 ? IVW::cnn_convdw3x3s1_8bit : IVW::cnn_convdw3x7s1_8bit)(in.data(), k.data(), pw, ph, ow, oh, 2,
                                                                          out.data());
        for (int v : out) EXPECT_EQ(static_cast<int>(kh) * 3 * 127 * -128, v);
        auto r = rnd<signed char>(2 * ph * pw, -128, 127, 13), kk = rnd<signed char>(2 * kh * 3, -128, 127, 14);
        (kh == 3 ? IVW::cnn_convdw3x3s1_8bit : IVW::cnn_convdw3x7s1_8bit)(r.data(), kk.data(), pw, ph, ow, oh, 2,
                                                                          out.data());
        for (unsigned c = 0; c < 2; ++c)
            for (unsigned y = 0; y < oh; ++y)
                for (unsigned x = 0; x < ow; ++x) {
                    int ref = 0;
                    for (unsigned ky = 0; ky < kh; ++ky)
                        for (unsigned kx = 0; kx < 3; ++kx)
                            ref += r[(c * ph + y + ky) * pw + x + kx] * kk[c * kh * 3 + ky * 3 + kx];
                    EXPECT_EQ(ref, out[(c * oh + y) * ow + x]);
                }
    }
}

// 16 channels of 127: each lane holds 2 x 16129 = 32258, the folded halves saturate to 32767 and the
// final sum saturates again. Fewer than eight channels: no whole block, every output 0.
TEST(VprKernels, Decov2x1Lanes) {
    const int P = 6;
    std::vector<signed char> in(P * 16, 127), w(4 * 16, 127);
    std::vector<short> out(2 * 2 * P, 1);
    IVW::decov2x1_int8(in.data(), w.data(), out.data(), P, 4, 16);
    for (short v : out) EXPECT_EQ(32767, v);

    std::vector<short> few(2 * P, 1);
    IVW::decov2x1_int8(in.data(), w.data(), few.data(), P, 2, 7);
    for (short v : few) EXPECT_EQ(0, v);

    // Small values: the plane of pair c interleaves rows 2c and 2c + 1; channels past the last whole
    // block of eight are not used.
    auto a = rnd<signed char>(P * 12, -9, 9, 15), b = rnd<signed char>(4 * 12, -9, 9, 16);
    std::vector<short> o(2 * 2 * P, 0);
    IVW::decov2x1_int8(a.data(), b.data(), o.data(), P, 4, 12);
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < P; ++j)
            for (int t = 0; t < 2; ++t) {
                int ref = 0;
                for (int k = 0; k < 8; ++k) ref += a[j * 12 + k] * b[(2 * c + t) * 12 + k];
                EXPECT_EQ(ref, o[c * 2 * P + 2 * j + t]);
            }
    std::vector<short> none(4, 3);
    IVW::decov2x1_int8(a.data(), b.data(), none.data(), 2, 1, 8);  // rows <= 1: nothing written
    for (short v : none) EXPECT_EQ(3, v);
}

TEST(VprConvop, PoolingWindows) {
    // 8-bit average truncates toward zero.
    const struct {
        std::vector<signed char> v;
        int kh, kw;
        signed char expect;
    } avg[] = {{{-1, -2}, 1, 2, -1}, {{-1, -2, -2, -2}, 2, 2, -1}, {{1, 2}, 1, 2, 1}, {{-128, -128}, 2, 1, -128}};
    for (const auto& c : avg) {
        signed char out = 9;
        const unsigned h = c.kh, w = static_cast<unsigned>(c.v.size()) / c.kh;
        CONVOP::avg_pooling_fix<signed char>(c.v.data(), &out, 1, h, w, c.kh, c.kw, 0, 0, c.kh, c.kw);
        EXPECT_EQ(c.expect, out);
    }
    // Width 5 before a 1 x 2 max pooling: two columns, the fifth dropped; in place.
    std::vector<signed char> img = {1, 5, -3, -2, 100, 7, 6, 0, 0, 9};
    CONVOP::max_pooling_fix<signed char>(img.data(), img.data(), 2, 1, 5, 1, 2, 0, 0, 1, 2);
    EXPECT_EQ((std::vector<signed char>{5, -2, 7, 0}), std::vector<signed char>(img.begin(), img.begin() + 4));
    // Float members; a clipped 1 x 3 window (padding) averages its three values, other shapes give 0.
    std::vector<float> f = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> fo(4);
    CONVOP::avg_pooling_fix<float>(f.data(), fo.data(), 1, 2, 4, 2, 2, 0, 0, 2, 2);
    EXPECT_FLOAT_EQ((1 + 2 + 5 + 6) * 0.25f, fo[0]);
    EXPECT_FLOAT_EQ((3 + 4 + 7 + 8) * 0.25f, fo[1]);
    CONVOP::max_pooling_fix<float>(f.data(), fo.data(), 1, 2, 4, 1, 2, 0, 0, 1, 2);
    EXPECT_EQ((std::vector<float>{2, 4, 6, 8}), fo);
    std::vector<float> row = {3, 6, 9};
    float r1 = -1;
    CONVOP::avg_pooling_fix<float>(row.data(), &r1, 1, 1, 3, 1, 3, 0, 0, 1, 3);
    EXPECT_FLOAT_EQ(6.0f, r1);
    std::vector<float> sq(9, 1.0f);
    float z = -1;
    CONVOP::max_pooling_fix<float>(sq.data(), &z, 1, 3, 3, 3, 3, 0, 0, 3, 3);  // 3 x 3 window: not a pooled shape
    EXPECT_EQ(0.0f, z);
}

TEST(VprConvop, TransposeAndBorder) {
    const int R = 70, C = 131;  // crosses the 64 x 64 tiles
    auto src = rnd<int>(R * C, -1000, 1000, 17);
    std::vector<int> dst(R * C);
    CONVOP::block_transpose(src.data(), dst.data(), R, C);
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j) ASSERT_EQ(src[i * C + j], dst[j * R + i]);

    const std::vector<signed char> img = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2 channels of 2 x 3
    std::vector<signed char> b(2 * 5 * 6, 99);
    CONVOP::copy_make_border(img.data(), b.data(), 3, 2, 2, 1, 2, 2, 1);
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                const bool in = y >= 1 && y < 3 && x >= 2 && x < 5;
                EXPECT_EQ(in ? img[c * 6 + (y - 1) * 3 + x - 2] : 0, b[(c * 5 + y) * 6 + x]);
            }
}

TEST(VprConvop, ExponentTable) {
    EXPECT_EQ(0.0f, CONVOP::Tab_E[3]);
    EXPECT_FLOAT_EQ(1.0f, CONVOP::Tab_E[10]);
    for (int i = 4; i < 21; ++i)
        EXPECT_NEAR(std::exp(i - 10.0), CONVOP::Tab_E[i], 1e-3 * std::exp(i - 10.0) + 1e-4) << i;
}

}  // namespace
