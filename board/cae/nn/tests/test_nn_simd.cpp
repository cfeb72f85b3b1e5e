// The neural stage's NEON kernels (and on x86 its SSE2 ones) against the plain-loop forms, on random inputs
// and on zeros, subnormals, large values, NaNs and infinities, for whole vectors and every tail.
// Integer kernels and conversions to integers must agree exactly; float results to the bit, but
// for what NEON's flushing of subnormals may move (simd_check.h).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "1FrameInput.h"
#include "ivfsmn_quan_tool.h"
#include "nn_kernels.h"
#include "operator.h"
#include "simd_check.h"
#include "test_nn_util.h"

namespace {

// The NEON forms run on every processor here (the engine runs them only on the board).
const NNKernels& Neon() { return *NNKernelsOf(NNKernelForm::kNeon); }
using nntest::Plain;
#if defined(CORVANE_NN_SSE2)
const NNKernels& Sse2() { return *NNKernelsOf(NNKernelForm::kSse2); }
#endif

using simdcheck::Kind;

const signed char* S(const std::vector<int8_t>& v) { return reinterpret_cast<const signed char*>(v.data()); }

// Random 8-bit values with the extremes -128 and 127 mixed in.
std::vector<int8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<int8_t> v = nntest::RandomInt8(n, seed);
    for (size_t i = 0; i < n; i += 5) v[i] = (i / 5) % 2 ? 127 : -128;
    return v;
}

// Values the kinds of simd_check give, with NaN, the infinities, both zeros and the rounding
// boundaries of 8-bit quantisation (x * 15.875 = k + 0.5) spliced in.
std::vector<float> Floats(Kind kind, int n, std::mt19937& rng, float scale, float large) {
    std::vector<float> v = simdcheck::Values(kind, n, rng, scale, large);
    const float inf = std::numeric_limits<float>::infinity();
    const float special[] = {
        std::nanf(""), inf,           -inf,           0.0f,          -0.0f,          2.5f / 15.875f, -2.5f / 15.875f,
        2147483520.0f, 2147483648.0f, -2147483648.0f, 4294967296.0f, -4294967296.0f, 0.5f / 15.875f};
    if (kind == Kind::kMixed) {
        for (int i = 0; i < n; i += 3) v[i] = special[(i / 3) % (sizeof special / sizeof special[0])];
    }
    return v;
}

// Counts with every tail of the 16-value blocks the element-wise operators run in.
const int kLengths[] = {0, 1, 3, 4, 7, 15, 16, 17, 31, 33, 64, 257};

TEST(NNSimd, PanelKernelEqualsItsReference) {
    for (int K : {0, 1, 7, 8, 16, 24, 40, 64, 256, 260})
        for (int N : {1, 4, 7, 8, 12, 16, 17, 24, 33, 64, 256}) {
            const auto W = Bytes(static_cast<size_t>(N) * K, 7 * K + N);
            const auto x = Bytes(static_cast<size_t>(K), 11 * K + N);
            std::vector<int> ref(N, -1), vec(N, -2);
            Plain().panel(K, N, S(W), S(x), ref.data());
            Neon().panel(K, N, S(W), S(x), vec.data());
            EXPECT_EQ(ref, vec) << "K=" << K << " N=" << N;
        }
    // Every product at its largest, -128 * -128.
    const int K = 512, N = 24;
    const std::vector<int8_t> W(static_cast<size_t>(N) * K, -128), x(K, -128);
    std::vector<int> ref(N), vec(N);
    Plain().panel(K, N, S(W), S(x), ref.data());
    Neon().panel(K, N, S(W), S(x), vec.data());
    EXPECT_EQ(std::vector<int>(N, K * 16384), ref);
    EXPECT_EQ(ref, vec);
}

#if defined(CORVANE_NN_SSE2)
// The PC's panel kernel, which the engine runs there in place of the NEON form.
TEST(NNSimd, PairPanelKernelEqualsTheReference) {
    for (int K : {0, 1, 2, 3, 7, 8, 9, 16, 24, 40, 64, 256, 259, 260})
        for (int N : {1, 4, 7, 8, 12, 16, 17, 24, 33, 64, 256}) {
            const auto W = Bytes(static_cast<size_t>(N) * K, 13 * K + N);
            const auto x = Bytes(static_cast<size_t>(K), 17 * K + N);
            std::vector<int> ref(N + 1, -1), pair(N + 1, -2);
            Plain().panel(K, N, S(W), S(x), ref.data());
            Sse2().panel(K, N, S(W), S(x), pair.data());
            EXPECT_EQ(-2, pair[N]) << "wrote past N";
            ref.pop_back();
            pair.pop_back();
            EXPECT_EQ(ref, pair) << "K=" << K << " N=" << N;
        }
    const int K = 511, N = 24;
    const std::vector<int8_t> W(static_cast<size_t>(N) * K, -128), x(K, -128);
    std::vector<int> pair(N);
    Sse2().panel(K, N, S(W), S(x), pair.data());
    EXPECT_EQ(std::vector<int>(N, K * 16384), pair);
}
#endif

// The many-vector panel kernel's NEON form (and on the PC its SSE2 form) against the reference, on
// one to five vectors at a spacing wider than their inputs: every panel and row tail, K = 0, odd K
// and K past the PC form's 256-input passes.
TEST(NNSimd, ManyVectorPanelKernelEqualsItsReference) {
    for (int K : {0, 1, 7, 8, 9, 24, 256, 257, 520})
        for (int N : {1, 8, 12, 17, 33})
            for (int count = 1; count <= 5; ++count) {
                const int xStride = K + 3, yStride = N + 1;
                const auto W = Bytes(static_cast<size_t>(N) * K, 11 * K + N + count);
                const auto x = Bytes(static_cast<size_t>(count) * xStride, 19 * K + N + count);
                std::vector<int> ref(static_cast<size_t>(count) * yStride, -1), vec = ref;
                Plain().panel_many(K, N, S(W), S(x), xStride, ref.data(), yStride, count);
                Neon().panel_many(K, N, S(W), S(x), xStride, vec.data(), yStride, count);
                EXPECT_EQ(ref, vec) << "NEON K=" << K << " N=" << N << " count=" << count;
#if defined(CORVANE_NN_SSE2)
                std::vector<int> pc(ref.size(), -1);
                Sse2().panel_many(K, N, S(W), S(x), xStride, pc.data(), yStride, count);
                EXPECT_EQ(ref, pc) << "SSE2 K=" << K << " N=" << N << " count=" << count;
#endif
            }
}

// The row products in each form against the plain one, through the eight mat-vec names (the
// engine's form, each with its row stride: K, or K rounded up to 32 with the whole row summed).
TEST(NNSimd, MatVecFormsEqualThePlainForm) {
    using Form = void (*)(int, int, const signed char*, const signed char*, int*);
    struct Named {
        const char* name;
        Form fn;
        bool padded;
    };
    const Named forms[] = {
        {"1x4_1", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_1, true},
        {"1x4_2", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_2, false},
        {"1x4_4", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_4, false},
        {"1x4_8", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_8, false},
        {"1x8", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8, true},
        {"1x8_1", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8_1, true},
        {"1x12", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x12, true},
        {"1x16", neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x16, true},
    };
    for (const Named& f : forms)
        for (int rows : {0, 1, 3, 4, 12, 17, 33})
            for (int K : {0, 1, 7, 8, 20, 31, 32, 70, 129}) {
                const int stride = f.padded ? (K + 31) / 32 * 32 : K;
                const auto W = Bytes(static_cast<size_t>(rows) * stride, rows * 131 + K);
                const auto x = Bytes(static_cast<size_t>(stride), K + 3);
                std::vector<int> ref(rows, -1), vec(rows, -2), named(rows, -3);
                Plain().rows(rows, stride, S(W), S(x), ref.data());
                Neon().rows(rows, stride, S(W), S(x), vec.data());
                f.fn(rows, K, S(W), S(x), named.data());
                EXPECT_EQ(ref, vec) << f.name << " rows=" << rows << " K=" << K;
                EXPECT_EQ(ref, named) << f.name << " rows=" << rows << " K=" << K;
            }
}

// Quantisation is exact on every input: a subnormal product rounds to 0 flushed or not.
TEST(NNSimd, QuantisationToEightBitsEqualsItsReference) {
    for (const auto& k : simdcheck::kKinds)
        for (int n : kLengths)
            for (float f : {NN_ACT_SCALE, 1.0f, 3e9f}) {
                std::mt19937 rng(static_cast<unsigned>(n * 17 + 1));
                const std::vector<float> src = Floats(k.kind, n, rng, 9.0f, 1e10f);
                std::vector<signed char> ref(n + 1, 5), vec(n + 1, 5);
                Plain().quantise(ref.data(), src.data(), n, f);
                Neon().quantise(vec.data(), src.data(), n, f);
                EXPECT_EQ(ref, vec) << k.name << " n=" << n << " f=" << f;
#if defined(CORVANE_NN_SSE2)
                std::vector<signed char> sse2(n + 1, 5);
                Sse2().quantise(sse2.data(), src.data(), n, f);
                EXPECT_EQ(ref, sse2) << "SSE2 form, " << k.name << " n=" << n << " f=" << f;
#endif
            }
}

TEST(NNSimd, ConversionsToFloatEqualTheirReferences) {
    for (const auto& k : simdcheck::kKinds)
        for (int n : kLengths)
            for (int has_bias : {0, 1}) {
                std::mt19937 rng(static_cast<unsigned>(n * 5 + has_bias));
                const std::vector<float> bias = Floats(k.kind, n, rng, 4.0f, 1e18f);
                const std::vector<float> x = Floats(k.kind, n, rng, 4.0f, 1e18f);
                const std::string what =
                    std::string(k.name) + " n=" + std::to_string(n) + " bias=" + std::to_string(has_bias);
                // 32-bit sums, turned into floats in place as the layers do.
                std::vector<int> sums(n);
                std::uniform_int_distribution<int> any(INT32_MIN, INT32_MAX);
                for (int i = 0; i < n; ++i) sums[i] = i % 7 == 0 ? (i % 2 ? INT32_MIN : INT32_MAX) : any(rng);
                const float f = 1.0f / (NN_ACT_SCALE * 37.5f);
                std::vector<float> ref(n), vec(n);
                if (n > 0) {  // an empty vector's data() may be null, which memcpy must not get
                    std::memcpy(ref.data(), sums.data(), sizeof(int) * n);
                    std::memcpy(vec.data(), sums.data(), sizeof(int) * n);
                }
                Plain().int_to_float(ref.data(), reinterpret_cast<int*>(ref.data()), const_cast<float*>(bias.data()), n,
                                     f, has_bias);
                Neon().int_to_float(vec.data(), reinterpret_cast<int*>(vec.data()), const_cast<float*>(bias.data()), n,
                                    f, has_bias);
                // Only a subnormal bias is flushed in the sum.
                simdcheck::ExpectAgree(ref, vec, 0, 2 * FLT_MIN, "Int32_To_Float32 " + what);

                ref = x;
                vec = x;
                Plain().rescale(ref.data(), const_cast<float*>(bias.data()), n, 0.25f, has_bias);
                Neon().rescale(vec.data(), const_cast<float*>(bias.data()), n, 0.25f, has_bias);
                simdcheck::ExpectAgree(ref, vec, 0, 2 * FLT_MIN, "Float32_To_Float32 " + what);
            }
}

// Clipping and rectifying select whole values by the scalar comparison, subnormals included.
TEST(NNSimd, ElementWiseOperatorsEqualTheirReferences) {
    for (const auto& k : simdcheck::kKinds)
        for (int n : kLengths) {
            std::mt19937 rng(static_cast<unsigned>(n * 3 + 2));
            const std::vector<float> a = Floats(k.kind, n, rng, 9.0f, 1e18f);
            const std::vector<float> b = Floats(k.kind, n, rng, 9.0f, 1e18f);
            const std::string what = std::string(k.name) + " n=" + std::to_string(n);
            for (float v : {0.0f, -0.0f, -8.0f, FLT_MIN / 4}) {
                std::vector<float> ref = a, vec = a;
                Plain().max(ref.data(), n, v);
                Neon().max(vec.data(), n, v);
                simdcheck::ExpectAgree(ref, vec, 0, 0.0, "max_neon " + what);
                for (size_t i = 0; i < ref.size(); ++i) EXPECT_EQ(std::signbit(ref[i]), std::signbit(vec[i])) << what;
            }
            const float bounds[][2] = {{NN_ACT_MIN, NN_ACT_MAX},
                                       {0.0f, NN_ACT_MAX},
                                       {-FLT_MIN / 2, FLT_MIN / 2},
                                       {-0.0f, 0.0f},
                                       {NAN, 1.0f},
                                       {-1.0f, NAN}};
            for (const auto& lh : bounds) {
                std::vector<float> ref = a, vec = a;
                Plain().clip(ref.data(), n, lh[0], lh[1]);
                Neon().clip(vec.data(), n, lh[0], lh[1]);
                simdcheck::ExpectAgree(ref, vec, 0, 0.0, "clip_data " + what);
            }
            std::vector<float> ref(n), vec(n);
            Plain().add(const_cast<float*>(a.data()), const_cast<float*>(b.data()), n, ref.data());
            Neon().add(const_cast<float*>(a.data()), const_cast<float*>(b.data()), n, vec.data());
            simdcheck::ExpectAgree(ref, vec, 0, 2 * FLT_MIN, "vec_add " + what);
            // In place, as the masks are applied to the spectra.
            ref = a;
            vec = a;
            Plain().mul(ref.data(), const_cast<float*>(b.data()), n, ref.data());
            Neon().mul(vec.data(), const_cast<float*>(b.data()), n, vec.data());
            simdcheck::ExpectAgree(ref, vec, 0, simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 9.0f, 1e18f)),
                                   "vec_mul " + what);
        }
}

struct Shape {
    int I, O, G;
};

// The first layer's 16-bit product: the two-output form (the network's 256 -> 128 among them) and
// the exact form for other shapes. A flushed subnormal input drops a product of at most 2^15 times
// it, scaled by 1 / (s_in s_w).
TEST(NNSimd, SixteenBitProductEqualsItsReference) {
    const Shape shapes[] = {{256, 128, 1}, {64, 32, 2}, {16, 16, 1}, {24, 48, 3}, {12, 6, 1}, {40, 12, 2}};
    const float s_w = 0.01f;
    for (const auto& k : simdcheck::kKinds)
        for (const Shape& s : shapes)
            for (int has_bias : {0, 1}) {
                std::mt19937 rng(static_cast<unsigned>(s.I * 3 + s.O + has_bias));
                const std::vector<float> x = simdcheck::Values(k.kind, s.I, rng, 4.0f, 1e18f);
                std::vector<short> w(static_cast<size_t>(s.O) * (s.I / s.G));
                std::uniform_int_distribution<int> d(-32768, 32767);
                for (size_t i = 0; i < w.size(); ++i)
                    w[i] = static_cast<short>(i % 9 ? d(rng) : (i % 2 ? 32767 : -32768));
                const std::vector<float> bias = nntest::RandomFloat(s.O, 5, -2.0f, 2.0f);
                std::vector<float> ref(s.O), vec(s.O);
                group_cnn_f32_16(Plain(), x.data(), s.I, w.data(), bias.data(), s.I, s.O, s.G, has_bias, ref.data(),
                                 s.O, 1, 1.0f, s_w);
                group_cnn_f32_16(Neon(), x.data(), s.I, w.data(), bias.data(), s.I, s.O, s.G, has_bias, vec.data(), s.O,
                                 1, 1.0f, s_w);
                const double flush = (s.I / s.G) * 32768.0 / s_w * simdcheck::FlushAllowance(1.0f);
                simdcheck::ExpectAgree(ref, vec, 0, flush,
                                       std::string("group_cnn_f32_16 ") + k.name + " I=" + std::to_string(s.I) +
                                           " O=" + std::to_string(s.O) + " G=" + std::to_string(s.G));
            }
}

// The 8-bit product on panel shapes and on the network's row-major shape (20 inputs per group).
TEST(NNSimd, EightBitProductEqualsItsReference) {
    const Shape shapes[] = {{256, 64, 2},  {160, 48, 4}, {160, 96, 8}, {64, 256, 1},
                            {256, 160, 1}, {48, 12, 1},  {24, 8, 4},   {30, 9, 3}};
    for (const Shape& s : shapes)
        for (int has_bias : {0, 1}) {
            const auto x = Bytes(s.I, s.I + s.O);
            const auto w = Bytes(static_cast<size_t>(s.O) * (s.I / s.G), s.I * 7 + s.O);
            const std::vector<float> bias = nntest::RandomFloat(s.O, 9, -2.0f, 2.0f);
            std::vector<float> ref(s.O), vec(s.O);
            group_cnn_8_8(Plain(), S(x), s.I, S(w), bias.data(), s.I, s.O, s.G, has_bias, ref.data(), s.O, 1,
                          NN_ACT_SCALE, 23.0f);
            const std::string name =
                "group_cnn_8_8 I=" + std::to_string(s.I) + " O=" + std::to_string(s.O) + " G=" + std::to_string(s.G);
            // Every form, the engine's among them, and the engine's through the one-vector call.
            for (const NNKernels* k : nntest::KernelSets()) {
                group_cnn_8_8(*k, S(x), s.I, S(w), bias.data(), s.I, s.O, s.G, has_bias, vec.data(), s.O, 1,
                              NN_ACT_SCALE, 23.0f);
                simdcheck::ExpectAgree(ref, vec, 0, 0.0, name + " " + nntest::FormName(*k));
            }
            group_cnn_8_8(S(x), S(w), bias.data(), s.I, s.O, s.G, has_bias, vec.data(), NN_ACT_SCALE, 23.0f);
            simdcheck::ExpectAgree(ref, vec, 0, 0.0, name + " (the engine's)");
        }
}

// The layers' products on several vectors with the NEON forms on, against the one-vector references.
TEST(NNSimd, ProductsOnSeveralVectorsEqualTheirReferences) {
    const Shape eight[] = {{256, 64, 2}, {160, 48, 4}, {160, 96, 8}, {64, 256, 1}, {30, 9, 3}};
    for (int count = 1; count <= 5; ++count)
        for (const Shape& s : eight) {
            const int inStride = s.I + 4, outStride = s.O + 8;
            const auto x = Bytes(static_cast<size_t>(count) * inStride, s.I + count);
            const auto w = Bytes(static_cast<size_t>(s.O) * (s.I / s.G), s.O * 3 + count);
            const std::vector<float> bias = nntest::RandomFloat(s.O, 9, -2.0f, 2.0f);
            std::vector<float> ref(static_cast<size_t>(count) * outStride, 5.0f), vec = ref;
            for (int r = 0; r < count; ++r)
                group_cnn_8_8(Plain(), S(x) + r * inStride, inStride, S(w), bias.data(), s.I, s.O, s.G, 1,
                              ref.data() + r * outStride, outStride, 1, NN_ACT_SCALE, 23.0f);
            group_cnn_8_8(Neon(), S(x), inStride, S(w), bias.data(), s.I, s.O, s.G, 1, vec.data(), outStride, count,
                          NN_ACT_SCALE, 23.0f);
            EXPECT_EQ(ref, vec) << "I=" << s.I << " O=" << s.O << " G=" << s.G << " count=" << count;
        }
    const Shape first = {256, 128, 1};
    for (int count = 1; count <= 5; ++count) {
        std::mt19937 rng(static_cast<unsigned>(count));
        const int stride = first.I;
        const std::vector<float> x = simdcheck::Values(Kind::kRandom, count * stride, rng, 4.0f, 1e18f);
        std::vector<short> w(static_cast<size_t>(first.O) * first.I);
        std::uniform_int_distribution<int> d(-32768, 32767);
        for (auto& v : w) v = static_cast<short>(d(rng));
        const std::vector<float> bias = nntest::RandomFloat(first.O, 5, -2.0f, 2.0f);
        std::vector<float> ref(static_cast<size_t>(count) * first.O), vec(ref.size());
        for (int r = 0; r < count; ++r)
            group_cnn_f32_16(Neon(), x.data() + r * stride, stride, w.data(), bias.data(), first.I, first.O, first.G, 1,
                             ref.data() + r * first.O, first.O, 1, 1.0f, 0.01f);
        group_cnn_f32_16(Neon(), x.data(), stride, w.data(), bias.data(), first.I, first.O, first.G, 1, vec.data(),
                         first.O, count, 1.0f, 0.01f);
        EXPECT_EQ(ref, vec) << "16-bit count=" << count;
    }
}

TEST(NNSimd, BatchNormEqualsItsReference) {
    for (const auto& k : simdcheck::kKinds)
        for (int n : {4, 7, 16, 256, 257}) {
            std::mt19937 rng(static_cast<unsigned>(n));
            nnw::Layer l;
            l.name = "bn";
            l.out = n;
            l.params = {nnw::FloatParam(NN_PARAM_BN_MULT, simdcheck::Values(Kind::kRandom, n, rng, 2.0f)),
                        nnw::FloatParam(NN_PARAM_BN_OFFSET, simdcheck::Values(k.kind, n, rng, 2.0f, 1e18f))};
            NNResInfo res;
            const nntest::Blob blob = nntest::Model({l});
            ASSERT_EQ(0, LoadNNResource(reinterpret_cast<const char*>(blob.data()), static_cast<unsigned>(blob.size()),
                                        &res, true));
            const std::vector<float> x = Floats(k.kind, n, rng, 8.0f, 1e18f);
            std::vector<float> ref = x, vec = x;
            Plain().batch_norm(&res.layers[0], ref.data());
            Neon().batch_norm(&res.layers[0], vec.data());
            // A flushed subnormal input or offset moves a result by at most 2 (multiplier) * FLT_MIN.
            simdcheck::ExpectAgree(ref, vec, 0, 4 * FLT_MIN, std::string("Layer_BN_f32 ") + k.name);
            UnLoadNNResource(&res);
        }
}

}  // namespace
