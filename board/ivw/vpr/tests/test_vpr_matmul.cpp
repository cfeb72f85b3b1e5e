// The matrix-multiplication pool: row split over the workers (seen through every row of the result),
// the lane rules of the 8-bit family, packed panels, depth 0 and the worker-count clamp; every family
// against a naive loop written here.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <vector>

#include "matmul_pool.h"

namespace {

template <class T>
std::vector<T> rnd(size_t n, int lo, int hi, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(g));
    return v;
}

// Packs a plain cols x depth right operand (row j meets column j) into panels of `width` columns.
template <class T>
std::vector<T> pack(const std::vector<T>& plain, int depth, int cols, int width) {
    std::vector<T> out(static_cast<size_t>(cols / width) * depth * width);
    for (int p = 0; p < cols / width; ++p)
        for (int k = 0; k < depth; ++k)
            for (int c = 0; c < width; ++c)
                out[(static_cast<size_t>(p) * depth + k) * width + c] = plain[(p * width + c) * depth + k];
    return out;
}

struct Shape {
    int threads, rows, depth, cols;
};

// Rows below, equal to and not divisible by the worker count; column counts off the panel widths.
const Shape kShapes[] = {{1, 5, 7, 9}, {3, 2, 12, 16}, {4, 11, 9, 13}, {8, 8, 16, 8}, {8, 37, 33, 21}, {2, 1, 3, 1}};

TEST(VprMatmul, FloatAgainstNaive) {
    for (const Shape& s : kShapes) {
        IVW::MatrixMulThreadPool pool(s.threads);
        std::vector<float> a = rnd<float>(s.rows * s.depth, -50, 50, 1), b = rnd<float>(s.cols * s.depth, -50, 50, 2);
        for (auto& x : a) x *= 0.37f;
        std::vector<float> out(s.rows * s.cols, -7.0f);
        ASSERT_EQ(0, pool.mul_thr_sgemm_float(a.data(), b.data(), out.data(), s.depth, s.rows, s.cols, 0));
        for (int r = 0; r < s.rows; ++r)
            for (int j = 0; j < s.cols; ++j) {
                double ref = 0;
                for (int k = 0; k < s.depth; ++k) ref += static_cast<double>(a[r * s.depth + k]) * b[j * s.depth + k];
                EXPECT_NEAR(ref, out[r * s.cols + j], 1e-3 * (1 + fabs(ref))) << s.threads << " " << r << " " << j;
            }
    }
}

TEST(VprMatmul, ShortPlainAndPackedAgainstNaive) {
    for (const Shape& s : kShapes) {
        IVW::MatrixMulThreadPool pool(s.threads);
        std::vector<short> a = rnd<short>(s.rows * s.depth, -3000, 3000, 3),
                           b = rnd<short>(s.cols * s.depth, -3000, 3000, 4);
        std::vector<int> plain(s.rows * s.cols, 0x5a5a5a5a), packed(s.rows * s.cols, 0x5a5a5a5a);
        ASSERT_EQ(0, pool.mul_thr_sgemm_short(a.data(), b.data(), plain.data(), s.depth, s.rows, s.cols, 0));
        std::vector<short> bp = pack(b, s.depth, s.cols, 4);
        ASSERT_EQ(0, pool.mul_thr_sgemm_short(a.data(), bp.data(), packed.data(), s.depth, s.rows, s.cols, -1));
        for (int r = 0; r < s.rows; ++r)
            for (int j = 0; j < s.cols; ++j) {
                int64_t ref = 0;
                for (int k = 0; k < s.depth; ++k) ref += a[r * s.depth + k] * b[j * s.depth + k];
                EXPECT_EQ(ref, plain[r * s.cols + j]);
                // Only whole panels of 4 are computed: the last cols mod 4 columns keep their bytes.
                EXPECT_EQ(j < s.cols / 4 * 4 ? ref : 0x5a5a5a5a, packed[r * s.cols + j]) << r << " " << j;
            }
    }
}

TEST(VprMatmul, Int8PlainAndPackedAgainstNaive) {
    for (const Shape& s : kShapes) {
        IVW::MatrixMulThreadPool pool(s.threads);
        // Small values: no four-product group leaves 16 bits, so the exact sum is the reference.
        std::vector<signed char> a = rnd<signed char>(s.rows * s.depth, -40, 40, 5);
        std::vector<signed char> bt = rnd<signed char>(s.cols * s.depth, -40, 40, 6);  // cols x depth
        std::vector<signed char> b(s.depth * s.cols);                                  // depth x cols
        for (int k = 0; k < s.depth; ++k)
            for (int j = 0; j < s.cols; ++j) b[k * s.cols + j] = bt[j * s.depth + k];
        std::vector<int> plain(s.rows * s.cols, 0x5a5a5a5a), packed(s.rows * s.cols, 0x5a5a5a5a);
        ASSERT_EQ(0, pool.mul_thr_sgemm_int8(a.data(), b.data(), plain.data(), s.depth, s.rows, s.cols, 0));
        std::vector<signed char> bp = pack(bt, s.depth, s.cols, 8);
        ASSERT_EQ(0, pool.mul_thr_sgemm_int8(a.data(), bp.data(), packed.data(), s.depth, s.rows, s.cols, -1));
        for (int r = 0; r < s.rows; ++r)
            for (int j = 0; j < s.cols; ++j) {
                int64_t ref = 0;
                for (int k = 0; k < s.depth; ++k) ref += a[r * s.depth + k] * bt[j * s.depth + k];
                EXPECT_EQ(ref, plain[r * s.cols + j]);
                EXPECT_EQ(j < s.cols / 8 * 8 ? ref : 0x5a5a5a5a, packed[r * s.cols + j]) << r << " " << j;
            }
    }
}

// Four products of -128 x -128 sum to 65536 in the 16-bit lane, which wraps to 0; a fifth product
// (the depth mod 4 tail) is widened alone. Columns past the last group of eight in the plain layout
// sum every product in 32 bits and show no wrap.
TEST(VprMatmul, Int8GroupWrap) {
    IVW::MatrixMulThreadPool pool(2);
    struct Case {
        int depth, cols, layout, col;
        int expect;
    } cases[] = {{4, 8, 0, 0, 0}, {5, 8, 0, 3, 16384}, {8, 8, -1, 7, 0}, {4, 9, 0, 8, 65536}, {7, 16, -1, 12, 49152}};
    for (const Case& c : cases) {
        std::vector<signed char> a(3 * c.depth, -128), b(c.depth * c.cols, -128);
        std::vector<int> out(3 * c.cols, 1);
        pool.mul_thr_sgemm_int8(a.data(), b.data(), out.data(), c.depth, 3, c.cols, c.layout);
        for (int r = 0; r < 3; ++r) EXPECT_EQ(c.expect, out[r * c.cols + c.col]) << c.depth << " " << c.col;
    }
}

TEST(VprMatmul, DepthZeroGivesZeros) {
    IVW::MatrixMulThreadPool pool(3);
    std::vector<float> f(4 * 8, 9.0f);
    std::vector<int> s(4 * 8, 9), i8(4 * 8, 9);
    const float fa = 1;
    const short sa = 1;
    const signed char ca = 1;
    pool.mul_thr_sgemm_float(&fa, &fa, f.data(), 0, 4, 8, 0);
    pool.mul_thr_sgemm_short(&sa, &sa, s.data(), 0, 4, 8, -1);
    pool.mul_thr_sgemm_int8(&ca, &ca, i8.data(), 0, 4, 8, 0);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(0.0f, f[i]);
        EXPECT_EQ(0, s[i]);
        EXPECT_EQ(0, i8[i]);
    }
}

// A setting of 0 (what "x" in the ini gives) or above 8 once built a pool without workers whose
// products left the result as it was.
TEST(VprMatmul, WorkerCountClampedToOneToEight) {
    const int asked[] = {0, -3, 1, 8, 9, 100};
    const int built[] = {1, 1, 1, 8, 8, 8};
    for (int i = 0; i < 6; ++i) {
        IVW::MatrixMulThreadPool pool(asked[i]);
        EXPECT_EQ(built[i], pool.thread_count());
        const short a[2] = {3, 4}, b[2] = {5, 6};
        int out = -1;
        pool.mul_thr_sgemm_short(a, b, &out, 2, 1, 1, 0);
        EXPECT_EQ(39, out);
    }
}

// Many products back to back on one pool, mixed families: under ThreadSanitizer this is the race check.
TEST(VprMatmul, BackToBackProducts) {
    IVW::MatrixMulThreadPool pool(4);
    std::vector<float> a(16 * 8, 1.0f), b(8 * 8, 2.0f), out(16 * 8);
    std::vector<signed char> ca(16 * 8, 1), cb(8 * 8, 1);
    std::vector<int> ci(16 * 8);
    for (int it = 0; it < 200; ++it) {
        pool.mul_thr_sgemm_float(a.data(), b.data(), out.data(), 8, 16, 8, 0);
        pool.mul_thr_sgemm_int8(ca.data(), cb.data(), ci.data(), 8, 16, 8, 0);
        ASSERT_EQ(16.0f, out[it % out.size()]);
        ASSERT_EQ(8, ci[it % ci.size()]);
    }
}

}  // namespace
