// The scorers' vector kernels against their scalar references: the float product on random, zero,
// large, special (infinite, NaN, signed zero) and subnormal inputs, over shapes with every tail of
// four; the int8 panel and 2x2 products and the int16 3x3 product, bit for bit, on inputs that
// saturate or wrap often and on extremes.
// Tolerance of the float product: none (equal bits, or NaN on both sides) on inputs without
// subnormals, since every lane sums its products in the reference's order with separately rounded
// multiplies and adds. NEON flushes subnormals to zero; there a result may move by what the flushed
// terms weigh, K * FLT_MIN * (1 + max|x|) * (1 + max|w|), plus what rounding the two sums apart can
// add, 2 K eps sum|x w|. The PC build does not flush, so there every kind agrees bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "int8_kernels.h"
#include "mlp_float_kernels.h"

namespace {

const int kRows = 8;

enum class Kind { kRandom, kZeros, kLarge, kSpecial, kSubnormal };
const struct {
    Kind kind;
    const char* name;
} kKinds[] = {{Kind::kRandom, "random"},
              {Kind::kZeros, "zeros"},
              {Kind::kLarge, "large"},
              {Kind::kSpecial, "special"},
              {Kind::kSubnormal, "subnormal"}};

std::vector<float> Values(Kind kind, size_t n, float scale, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        switch (kind) {
            case Kind::kRandom: x = scale * u(rng); break;
            case Kind::kZeros: x = (rng() & 1) ? 0.0f : -0.0f; break;
            case Kind::kLarge: x = 1e18f * u(rng); break;  // products near 1e36: sums of a few hundred overflow
            case Kind::kSpecial: {
                const float pick[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, scale * u(rng)};
                x = pick[rng() % 8];
                break;
            }
            case Kind::kSubnormal: {
                const float pick[] = {u(rng) * FLT_MIN, u(rng) * FLT_MIN, scale * u(rng), FLT_MIN * 1.5f * u(rng)};
                x = pick[rng() % 4];
                break;
            }
        }
    }
    return v;
}

bool SameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    uint32_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    return ia == ib;
}

[[maybe_unused]] double MaxAbs(const std::vector<float>& v) {
    double m = 0.0;
    for (float x : v) m = std::fmax(m, std::fabs(static_cast<double>(x)));
    return m;
}

TEST(MlpSimdKernels, FloatProductAgreesWithItsReference) {
    const int Ks[] = {0, 1, 3, 4, 5, 8, 13, 32, 128, 792};
    const int Ns[] = {0, 1, 3, 4, 5, 7, 8, 170};
    unsigned seed = 1;
    for (const auto& kd : kKinds)
        for (int K : Ks)
            for (int N : Ns) {
                std::mt19937 rng(seed++);
                const std::vector<float> x = Values(kd.kind, static_cast<size_t>(kRows) * K, 1.0f, rng);
                const std::vector<float> w = Values(kd.kind, static_cast<size_t>(N) * K, 0.1f, rng);
                // One guard value past the eight rows: neither form may write there.
                std::vector<float> ref(static_cast<size_t>(kRows) * N + 1, 7.0f), vec(ref);
                IVW::matrix_mul_tmatrix_ref(x.data(), w.data(), ref.data(), K, N);
                IVW::matrix_mul_tmatrix<float, float>(x.data(), w.data(), vec.data(), K, N);
                const std::string what = std::string(kd.name) + " K " + std::to_string(K) + " N " + std::to_string(N);
                ASSERT_EQ(7.0f, vec.back()) << what << ": wrote past the rows";
                for (int f = 0; f < kRows; ++f)
                    for (int n = 0; n < N; ++n) {
                        const size_t i = static_cast<size_t>(f) * N + n;
                        if (SameBits(ref[i], vec[i])) continue;
#if defined(__ARM_NEON)
                        if (kd.kind == Kind::kSubnormal) {
                            double mass = 0.0;
                            for (int k = 0; k < K; ++k)
                                mass += std::fabs(static_cast<double>(x[static_cast<size_t>(f) * K + k]) *
                                                  w[static_cast<size_t>(n) * K + k]);
                            const double flushed =
                                K * static_cast<double>(FLT_MIN) * (1.0 + MaxAbs(x)) * (1.0 + MaxAbs(w));
                            const double allowed = flushed + 2.0 * K * FLT_EPSILON * mass;
                            EXPECT_LE(std::fabs(static_cast<double>(ref[i]) - vec[i]), allowed)
                                << what << " [" << f << "," << n << "]";
                            continue;
                        }
#endif
                        ADD_FAILURE() << what << " [" << f << "," << n << "] ref " << ref[i] << " vec " << vec[i];
                    }
            }
}

// int8 values: uniform, only the extremes (-128 * -128 saturates within two products), or mostly 0.
std::vector<int8_t> Bytes(int kind, size_t n, std::mt19937& rng) {
    std::vector<int8_t> v(n);
    for (int8_t& b : v) {
        const int r = static_cast<int>(rng() % 256) - 128;
        b = static_cast<int8_t>(kind == 0 ? r : kind == 1 ? (r < 0 ? -128 : 127) : (r % 5 == 0 ? r : 0));
    }
    return v;
}

TEST(MlpSimdKernels, Int8PanelProductsAreBitExact) {
    const int Ks[] = {0, 1, 7, 8, 9, 64, 200};
    const int Ns[] = {0, 7, 8, 13, 32, 200};
    unsigned seed = 100;
    for (int kind = 0; kind < 3; ++kind)
        for (int K : Ks)
            for (int N : Ns) {
                std::mt19937 rng(seed++);
                const std::string what =
                    "kind " + std::to_string(kind) + " K " + std::to_string(K) + " N " + std::to_string(N);
                // Rows of 8 positions for the output layer; the single product reads the first.
                const std::vector<int8_t> a = Bytes(kind, static_cast<size_t>(kRows) * K, rng);
                const std::vector<int8_t> w = Bytes(kind, static_cast<size_t>(N) * K, rng);
                std::vector<int16_t> ref(static_cast<size_t>(kRows) * N + 1, 77), vec(ref);
                IVW::matrix_mul_tmatrix_fix_ref(a.data(), w.data(), ref.data(), K, N);
                IVW::matrix_mul_tmatrix_fix(a.data(), w.data(), vec.data(), 0, K, N);
                EXPECT_EQ(ref, vec) << "panel product, " << what;
                std::fill(ref.begin(), ref.end(), 77);
                std::fill(vec.begin(), vec.end(), 77);
                IVW::matrix_mul_tmatrix_fix_1x1_out_ref(a.data(), w.data(), ref.data(), 2, 4, K, N);
                IVW::matrix_mul_tmatrix_fix_1x1_out(a.data(), w.data(), vec.data(), 2, 4, 0, 0, K, N);
                EXPECT_EQ(ref, vec) << "output layer, " << what;
                EXPECT_EQ(77, vec.back()) << what << ": wrote past the rows";
            }
}

TEST(MlpSimdKernels, Int8TwoByTwoIsBitExact) {
    // Rows of d/2 outputs shorter than, equal to and longer than a block of eight, with tails; output
    // counts that are no multiple of 8 (the last ones stay unwritten, blocks cross rows).
    struct Shape {
        int ni, no, d, e;
    } shapes[] = {{1, 1, 2, 16}, {2, 3, 8, 4}, {1, 2, 16, 2}, {3, 2, 20, 4}, {2, 2, 40, 6}, {2, 1, 18, 4},
                  {1, 1, 6, 6},  {3, 2, 34, 6}};
    unsigned seed = 900;
    for (int kind = 0; kind < 3; ++kind)
        for (const Shape& sh : shapes) {
            std::mt19937 rng(seed++);
            const std::vector<int8_t> in = Bytes(kind, static_cast<size_t>(sh.ni) * sh.d * sh.e, rng);
            const std::vector<int8_t> w = Bytes(kind, static_cast<size_t>(sh.no) * sh.ni * 4, rng);
            IVW::CnnLayerFix layer;
            layer.in_ch = sh.ni;
            layer.out_ch = sh.no;
            const int f = sh.d / 2, g = sh.e / 2;
            std::vector<int16_t> ref(static_cast<size_t>(sh.no) * f * g + 1, 77), vec(ref);
            IVW::matrix_mul_tmatrix_fix_2x2_ref(in.data(), w.data(), ref.data(), sh.d, sh.e, f, g, layer);
            IVW::matrix_mul_tmatrix_fix_2x2(in.data(), w.data(), vec.data(), sh.d, sh.e, f, g, layer);
            EXPECT_EQ(ref, vec) << "kind " << kind << " ni " << sh.ni << " no " << sh.no << " d " << sh.d << " e "
                                << sh.e;
        }
}

TEST(MlpSimdKernels, Int16ThreeByThreeIsBitExact) {
    // Widths with every tail of four positions (d - 2 of them), one and several channels, full-range
    // values whose sums wrap; weights read from an odd offset, as a model block may hold them.
    struct Shape {
        int ni, no, d, e;
    } shapes[] = {{1, 1, 3, 3}, {1, 2, 4, 5}, {2, 3, 5, 4}, {3, 2, 6, 3}, {2, 2, 9, 6}, {4, 3, 42, 5}, {1, 1, 2, 5},
                  {1, 1, 5, 2}};
    unsigned seed = 500;
    for (int kind = 0; kind < 2; ++kind)
        for (const Shape& sh : shapes) {
            std::mt19937 rng(seed++);
            std::vector<int16_t> in(static_cast<size_t>(sh.ni) * sh.d * sh.e);
            for (int16_t& v : in) v = static_cast<int16_t>(kind == 0 ? rng() : (rng() & 1) ? 32767 : -32768);
            std::vector<char> wbytes(1 + 2 * static_cast<size_t>(sh.no) * sh.ni * 9);
            for (char& b : wbytes) b = static_cast<char>(kind == 0 ? rng() : (rng() & 1) ? 0x7f : 0x80);
            IVW::CnnLayerFix layer;
            layer.in_ch = sh.ni;
            layer.out_ch = sh.no;
            const int outs = sh.d > 2 && sh.e > 2 ? sh.no * (sh.d - 2) * (sh.e - 2) : 0;
            std::vector<int32_t> ref(static_cast<size_t>(outs) + 1, 77), vec(ref);
            IVW::matrix_mul_tmatrix_fix_3x3_ref(in.data(), wbytes.data() + 1, ref.data(), sh.d, sh.e, layer);
            IVW::matrix_mul_tmatrix_fix_3x3(in.data(), wbytes.data() + 1, vec.data(), sh.d, sh.e, 0, 0, layer);
            EXPECT_EQ(ref, vec) << "kind " << kind << " ni " << sh.ni << " no " << sh.no << " d " << sh.d << " e "
                                << sh.e;
            EXPECT_EQ(77, vec.back());
        }
}

}  // namespace
