// The float network's element-wise vector kernels: the four-lane e^x against libm in double over
// dense sweeps and edge values; sigmoid and log-softmax (which use it) against their libm references
// within the stated bounds; the product with its bias folded in, the feature normalisation and the
// score conversion bit for bit against their scalar references. Every length up to a few vectors
// past the tails, random and edge inputs (zeros, infinities, NaN, subnormals, the int16 limits).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mlp_float_kernels.h"
#include "mlp_simd.h"

namespace {

// Bounds the kernels are held to (mlp_simd.h states the first).
const double kExpUlp = 1.0;      // e^x, where e^x lies in (FLT_MIN, FLT_MAX]; 0.97 the largest seen
const double kSigmoidUlp = 3.0;  // 1 / (1 + e^-x), where the result is a normal float; 2.42 seen
// Log-softmax y = x - (max + log sum): each output within this many FLT_EPSILON (1 + |x| + |y|) of
// the reference's, since a last-place change of log sum may move the rounding of max + log sum.
const double kSoftmaxEps = 2.0;  // 1.26 seen

uint32_t Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}

float FromBits(uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

bool SameBits(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return Bits(a) == Bits(b);
}

// The error of y in units of the last place of the float nearest to the exact value e (normal e).
double UlpError(float y, double e) {
    int exp2;
    std::frexp(e, &exp2);  // e = m 2^exp2, 0.5 <= m < 1: a float there has ulp 2^(exp2 - 24)
    return std::fabs(static_cast<double>(y) - e) / std::ldexp(1.0, exp2 - 24);
}

std::vector<float> Exp4(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i += 4) {
        float in[4] = {0, 0, 0, 0}, out[4];
        for (size_t j = 0; j < 4 && i + j < x.size(); ++j) in[j] = x[i + j];
        vst1q_f32(out, IVW::simd::exp_f32x4(vld1q_f32(in)));
        for (size_t j = 0; j < 4 && i + j < x.size(); ++j) y[i + j] = out[j];
    }
    return y;
}

// Dense sweeps over what the sigmoid and the softmax hand the exponential: a fine grid over the
// whole finite range it does not saturate on, every bit pattern in steps over [2^-30, 128) of both
// signs, and the values around both ends.
std::vector<float> ExpSweep() {
    std::vector<float> x;
    for (double v = -104.0; v <= 90.0; v += 1.0 / 4096) x.push_back(static_cast<float>(v));
    for (uint32_t u = Bits(0x1p-30f); u < Bits(128.0f); u += 97) {
        x.push_back(FromBits(u));
        x.push_back(-FromBits(u));
    }
    for (float end : {88.72283935546875f, -87.33654022216797f, -103.97208404541016f})
        for (int i = -2000; i <= 2000; ++i) x.push_back(FromBits(Bits(end) + i));
    return x;
}

TEST(MlpFloatVectorKernels, ExpWithinItsBoundOfLibm) {
    const std::vector<float> x = ExpSweep();
    const std::vector<float> y = Exp4(x);
    double worst = 0.0;
    float worst_x = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        const double e = std::exp(static_cast<double>(x[i]));
        if (e > FLT_MAX) {
            // Above FLT_MAX; the float nearest to e may still be FLT_MAX.
            if (e >= static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103)) {
                EXPECT_EQ(INFINITY, y[i]) << "x " << x[i];
            } else {
                EXPECT_TRUE(y[i] == FLT_MAX || y[i] == INFINITY) << "x " << x[i] << " y " << y[i];
            }
            continue;
        }
        if (e <= FLT_MIN) {
            EXPECT_EQ(0.0f, y[i]) << "x " << x[i] << " y " << y[i];
            continue;
        }
        if (y[i] == 0.0f && e < FLT_MIN * (1.0 + kExpUlp * FLT_EPSILON)) continue;  // rounded down to FLT_MIN
        const double err = UlpError(y[i], e);
        if (err > worst) worst = err, worst_x = x[i];
        ASSERT_LE(err, kExpUlp) << "x " << x[i] << " y " << y[i] << " e^x " << e;
    }
    printf("e^x: %zu inputs, largest error %.3f ulp at x = %.9g\n", x.size(), worst, worst_x);
}

TEST(MlpFloatVectorKernels, ExpEdges) {
    const struct {
        float x, want;
    } cases[] = {{0.0f, 1.0f},          {-0.0f, 1.0f},         {INFINITY, INFINITY}, {-INFINITY, 0.0f},
                 {FLT_MAX, INFINITY},   {-FLT_MAX, 0.0f},      {1e30f, INFINITY},    {-1e30f, 0.0f},
                 {89.0f, INFINITY},     {88.7228394f, INFINITY}, {-88.0f, 0.0f},     {-1000.0f, 0.0f},
                 {FLT_MIN, 1.0f},       {-FLT_MIN, 1.0f},      {1e-40f, 1.0f},       {-1e-40f, 1.0f},
                 {1e-10f, 1.0f},        {-1e-10f, 1.0f}};
    for (const auto& c : cases) {
        const float y = Exp4({c.x})[0];
        EXPECT_TRUE(SameBits(c.want, y)) << "x " << c.x << " y " << y;
    }
    EXPECT_TRUE(std::isnan(Exp4({NAN})[0]));
    EXPECT_TRUE(std::isnan(Exp4({-NAN})[0]));
    const float fin = Exp4({88.7228241f})[0];  // e^x just below FLT_MAX
    EXPECT_TRUE(std::isfinite(fin) && fin > 3.4e38f) << fin;
}

// The clamp of e^x's argument against the scalar one on numbers that are not subnormal (NEON flushes
// those): both zeros, the infinities, the bounds themselves and values on either side of them.
TEST(MlpFloatVectorKernels, ClampOfNumbersEqualsTheScalarClamp) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-200.0f, 200.0f);
    std::vector<float> x = {0.0f,   -0.0f,          INFINITY,  -INFINITY, -88.0f,  88.75f,   -88.0001f, 88.7501f,
                            -87.9f, 88.7f,          FLT_MAX,   -FLT_MAX,  FLT_MIN, -FLT_MIN, 1e30f,     -1e30f};
    for (int i = 0; i < 4000; ++i) x.push_back(u(rng));
    const float lo = -88.0f, hi = 88.75f;
    for (size_t i = 0; i + 4 <= x.size(); i += 4) {
        float got[4];
        vst1q_f32(got, IVW::simd::clamp_numbers(vld1q_f32(&x[i]), vdupq_n_f32(lo), vdupq_n_f32(hi)));
        for (size_t l = 0; l < 4; ++l) {
            const float v = x[i + l];
            const float want = std::min(std::max(v, lo), hi);
            ASSERT_TRUE(SameBits(want, got[l])) << "x " << v << " got " << got[l];
        }
    }
}

// Values as the networks' activations come, and the edges.
std::vector<float> Activations(size_t n, float scale, bool edges, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = scale * u(rng);
        if (edges) {
            const float pick[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-40f, -1e-40f, 95.0f, -95.0f,
                                  87.5f, -87.5f, 1e30f, -1e30f, x, x, x};
            x = pick[rng() % 16];
        }
    }
    return v;
}

TEST(MlpFloatVectorKernels, SigmoidWithinItsBoundOfTheReference) {
    // The dense sweep first, then random rows of every length with and without edge values.
    std::vector<std::vector<float>> inputs = {ExpSweep()};
    std::mt19937 rng(7);
    for (int n = 0; n <= 19; ++n)
        for (int edges = 0; edges < 2; ++edges)
            for (float scale : {1.0f, 8.0f, 100.0f}) inputs.push_back(Activations(n, scale, edges, rng));
    double worst = 0.0;
    for (const std::vector<float>& x : inputs) {
        const int n = static_cast<int>(x.size());
        std::vector<float> ref(x.size() + 1, 7.0f), vec(ref);
        IVW::sigmoid_float_ref(x.data(), ref.data(), 1, n);
        IVW::sigmoid_float<float>(x.data(), vec.data(), 1, n);
        ASSERT_EQ(7.0f, vec.back()) << "n " << n << ": wrote past the row";
        for (int i = 0; i < n; ++i) {
            if (SameBits(ref[i], vec[i])) continue;
            const double s = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i])));
            if (s < FLT_MIN) {
                // Subnormal or zero results: within a subnormal step or two of the exact value.
                EXPECT_LE(std::fabs(vec[i] - s), 2.0 * std::ldexp(1.0, -149)) << "x " << x[i];
                continue;
            }
            const double err = UlpError(vec[i], s);
            worst = std::fmax(worst, err);
            ASSERT_LE(err, kSigmoidUlp) << "x " << x[i] << " ref " << ref[i] << " vec " << vec[i];
        }
    }
    printf("sigmoid: largest error %.3f ulp\n", worst);
}

TEST(MlpFloatVectorKernels, SoftmaxWithinItsBoundOfTheReference) {
    std::mt19937 rng(11);
    double worst = 0.0;
    for (int n = 0; n <= 21; ++n)
        for (int edges = 0; edges < 2; ++edges)
            for (float scale : {1.0f, 10.0f, 60.0f})
                for (int rep = 0; rep < 20; ++rep) {
                    const std::vector<float> x = Activations(n, scale, edges && rep % 4 == 0, rng);
                    std::vector<float> ref(x.size() + 1, 7.0f), vec(ref);
                    IVW::vec_softmax_float_ref(x.data(), ref.data(), n);
                    IVW::vec_softmax_float<float, float>(x.data(), vec.data(), n);
                    ASSERT_EQ(7.0f, vec.back()) << "n " << n << ": wrote past the row";
                    for (int i = 0; i < n; ++i) {
                        if (SameBits(ref[i], vec[i]) || (ref[i] == vec[i])) continue;
                        ASSERT_FALSE(std::isnan(ref[i]) || std::isnan(vec[i]) || std::isinf(ref[i]))
                            << "n " << n << " [" << i << "] ref " << ref[i] << " vec " << vec[i];
                        const double d = std::fabs(static_cast<double>(ref[i]) - vec[i]) /
                                         (FLT_EPSILON * (1.0 + std::fabs(x[i]) + std::fabs(ref[i])));
                        worst = std::fmax(worst, d);
                        ASSERT_LE(d, kSoftmaxEps) << "n " << n << " [" << i << "] ref " << ref[i] << " vec " << vec[i];
                    }
                }
    // The engine's width: 170 classes.
    for (int rep = 0; rep < 200; ++rep) {
        const std::vector<float> x = Activations(170, 12.0f, false, rng);
        std::vector<float> ref(170), vec(170);
        IVW::vec_softmax_float_ref(x.data(), ref.data(), 170);
        IVW::vec_softmax_float<float, float>(x.data(), vec.data(), 170);
        for (int i = 0; i < 170; ++i) {
            const double d = std::fabs(static_cast<double>(ref[i]) - vec[i]) /
                             (FLT_EPSILON * (1.0 + std::fabs(x[i]) + std::fabs(ref[i])));
            worst = std::fmax(worst, d);
            ASSERT_LE(d, kSoftmaxEps) << "[" << i << "] ref " << ref[i] << " vec " << vec[i];
        }
    }
    printf("log-softmax: largest difference %.3f eps (1 + |x| + |y|)\n", worst);
}

TEST(MlpFloatVectorKernels, ProductWithBiasIsTheProductThenTheBias) {
    const int kRows = 8;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int K : {0, 1, 3, 4, 5, 7, 8, 13, 128, 130})
        for (int N : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 170})
            for (int edges = 0; edges < 2; ++edges) {
                std::vector<float> x(static_cast<size_t>(kRows) * K), w(static_cast<size_t>(N) * K), b(N);
                for (float& v : x) v = u(rng);
                for (float& v : w) v = 0.1f * u(rng);
                for (float& v : b) v = edges && rng() % 3 == 0 ? (rng() % 2 ? -0.0f : NAN) : u(rng);
                if (edges && !x.empty()) x[rng() % x.size()] = INFINITY;
                std::vector<float> ref(static_cast<size_t>(kRows) * N + 1, 7.0f), vec(ref);
                IVW::matrix_mul_tmatrix_ref(x.data(), w.data(), ref.data(), K, N);
                IVW::matrix_add_vec<float>(ref.data(), b.data(), ref.data(), kRows, N);
                IVW::matrix_mul_tmatrix_add_vec(x.data(), w.data(), b.data(), vec.data(), K, N);
                const std::string what = "K " + std::to_string(K) + " N " + std::to_string(N);
                ASSERT_EQ(7.0f, vec.back()) << what << ": wrote past the rows";
                for (size_t i = 0; i + 1 < ref.size(); ++i)
                    ASSERT_TRUE(SameBits(ref[i], vec[i])) << what << " [" << i << "] " << ref[i] << " " << vec[i];
            }
}

TEST(MlpFloatVectorKernels, NormalisationIsBitExact) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int n = 0; n <= 80; ++n)
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<int> x(n);
            std::vector<float> mean(n), var(n);
            for (int j = 0; j < n; ++j) {
                const int pick[] = {0, 1, -1, INT32_MAX, INT32_MIN, 16384, static_cast<int>(rng())};
                x[j] = kind == 0 ? static_cast<int>(rng() % 400000) - 200000 : pick[rng() % 7];
                mean[j] = kind == 2 ? (rng() % 2 ? 1e-39f : -0.0f) : 10.0f * u(rng);
                var[j] = kind == 1 && rng() % 4 == 0 ? INFINITY : u(rng);
            }
            std::vector<float> ref(n + 1, 7.0f), vec(ref);
            IVW::normalize_features_ref(x.data(), mean.data(), var.data(), ref.data(), n);
            IVW::normalize_features(x.data(), mean.data(), var.data(), vec.data(), n);
            ASSERT_EQ(7.0f, vec.back()) << "n " << n;
            for (int j = 0; j < n; ++j) {
                if (SameBits(ref[j], vec[j])) continue;
#if defined(__ARM_NEON)
                // NEON flushes the subnormal mean to zero: the difference is what it weighs.
                if (std::fpclassify(mean[j]) == FP_SUBNORMAL &&
                    std::fabs(static_cast<double>(ref[j]) - vec[j]) <= std::fabs(var[j] * mean[j]) * 1.01)
                    continue;
#endif
                ADD_FAILURE() << "n " << n << " kind " << kind << " [" << j << "] x " << x[j] << " ref " << ref[j]
                              << " vec " << vec[j];
            }
        }
}

TEST(MlpFloatVectorKernels, ScoresAreBitExact) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float edges[] = {0.0f, -0.0f, NAN, INFINITY, -INFINITY, 127.99609375f, 128.0f, -128.0f, -128.00390625f,
                           -127.99609375f, 127.9960f, 1e-40f, -1e-40f, 0.00390625f, -0.00390624f, 1e30f, -1e30f};
    for (int n = 0; n <= 21; ++n)
        for (int kind = 0; kind < 3; ++kind)
            for (int with_add = 0; with_add < 2; ++with_add) {
                std::vector<float> x(n), add(n);
                for (int i = 0; i < n; ++i) {
                    x[i] = kind == 1 ? edges[rng() % 17] : (kind == 2 ? 200.0f : 30.0f) * u(rng);
                    add[i] = kind == 1 && rng() % 2 ? edges[rng() % 17] : 2.0f * u(rng);
                }
                const float* a = with_add ? add.data() : nullptr;
                std::vector<short> ref(n + 1, 77), vec(ref);
                IVW::float_to_scores_ref(x.data(), a, ref.data(), n);
                IVW::float_to_scores(x.data(), a, vec.data(), n);
                EXPECT_EQ(ref, vec) << "n " << n << " kind " << kind << " add " << with_add;
            }
    // The scalar conversion itself against its definition.
    EXPECT_EQ(-32768, IVW::float_to_score(NAN));
    EXPECT_EQ(-32768, IVW::float_to_score(-32768.5f));
    EXPECT_EQ(-32767, IVW::float_to_score(-32767.9f));
    EXPECT_EQ(32767, IVW::float_to_score(32767.0f));
    EXPECT_EQ(32766, IVW::float_to_score(32766.9f));
    EXPECT_EQ(0, IVW::float_to_score(-0.9f));
}

}  // namespace
