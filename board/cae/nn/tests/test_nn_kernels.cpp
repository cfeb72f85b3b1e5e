// 8-bit matrix kernels against naive products on odd sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "1FrameInput.h"
#include "operator.h"
#include "test_nn_util.h"

namespace {

// Y[t][o] = sum_k A[t][k] * W[o][k], W row-major, in 64 bits.
std::vector<int64_t> Naive(const std::vector<int8_t>& A, const std::vector<int8_t>& W, int M, int N, int K) {
    std::vector<int64_t> y(static_cast<size_t>(M) * N);
    for (int t = 0; t < M; ++t)
        for (int o = 0; o < N; ++o) {
            // The sum is 64 bits wide so that the reference cannot wrap where a kernel's 32-bit
            // sum might, and a comparison against it would show the difference.
            int64_t s = 0;
            for (int k = 0; k < K; ++k) s += int64_t(A[t * K + k]) * W[o * K + k];
            y[t * N + o] = s;
        }
    return y;
}

// The tests keep their data as int8_t while the kernels take signed char pointers. Only the
// pointer type changes, so the vector must outlive the call that uses the result.
const signed char* S(const std::vector<int8_t>& v) { return reinterpret_cast<const signed char*>(v.data()); }

}  // namespace

// The input counts are multiples of 8, while the output counts fall below, on and between whole
// panels of 8. N=12, for example, is one panel and 4 leftover rows, and N=31 is three panels and 7
// rows. The weights are generated row-major and go to the kernel through Pack, while Naive reads
// the unpacked copy.
TEST(NNKernels, PanelKernelMatchesTheNaiveProduct) {
    const int Ks[] = {8, 16, 24, 40, 256};
    const int Ns[] = {1, 3, 4, 7, 8, 12, 13, 16, 17, 24, 31, 33, 48};
    // The seed moves on with every draw, so shapes get different data, yet a failing shape sees
    // the same bytes on the next run.
    uint32_t seed = 1;
    for (int K : Ks) {
        for (int N : Ns) {
            const auto W = nntest::RandomInt8(static_cast<size_t>(N) * K, seed++);
            const auto x = nntest::RandomInt8(K, seed++);
            const auto packed = nntest::Pack(W, N, K);
            // One extra element past the N outputs holds a marker. A kernel that stores a full
            // vector register for a partial tail would overwrite it.
            std::vector<int> y(N + 1, 12345);
            asm_neon_sgemm_lowbit(K, N, S(packed), S(x), y.data());
            const auto ref = Naive(x, W, 1, N, K);
            for (int o = 0; o < N; ++o) ASSERT_EQ(ref[o], y[o]) << "K=" << K << " N=" << N << " o=" << o;
            EXPECT_EQ(12345, y[N]) << "wrote past N";
        }
    }
}

// The largest possible product is -128 * -128 = 16384, and two of them already exceed a signed
// 16-bit lane. With 256 inputs the sum is 256 * 16384 = 4194304, which the kernel must reach
// without wrapping or saturating on the way. The weights need no packing because equal values look
// the same in either layout.
TEST(NNKernels, PanelKernelExtremesStayInside32Bits) {
    const int K = 256, N = 24;
    std::vector<int8_t> W(N * K, -128), x(K, -128);
    std::vector<int> y(N);
    asm_neon_sgemm_lowbit(K, N, S(W), S(x), y.data());
    for (int v : y) EXPECT_EQ(4194304, v);
}

// The four input vectors lie back to back, K bytes each, and the outputs follow as four rows of N.
// 29 outputs are three panels of 8 and 5 leftover rows, so both paths run for four vectors at
// once.
TEST(NNKernels, FourVectorPanelKernel) {
    const int K = 24, N = 29;
    const auto W = nntest::RandomInt8(N * K, 7);
    const auto x = nntest::RandomInt8(4 * K, 8);
    std::vector<int> y(4 * N);
    asm_neon_sgemm_lowbit_4(K, N, S(nntest::Pack(W, N, K)), S(x), y.data());
    const auto ref = Naive(x, W, 4, N, K);
    for (int i = 0; i < 4 * N; ++i) EXPECT_EQ(ref[i], y[i]) << i;
}

// The frame counts lie below, on and above four (9 is two fours and one more), and the input
// counts 3 and 13 are not multiples of 8. This reaches the leftovers in all three dimensions,
// separately and together.
TEST(NNKernels, MultiFrameProductsOnOddShapes) {
    const int Ms[] = {1, 3, 4, 5, 9};
    const int Ns[] = {5, 8, 21};
    const int Ks[] = {3, 8, 13, 40};
    uint32_t seed = 100;
    for (int M : Ms)
        for (int N : Ns)
            for (int K : Ks) {
                const auto W = nntest::RandomInt8(N * K, seed++);
                const auto A = nntest::RandomInt8(M * K, seed++);
                std::vector<int> Y(M * N);
                linalg_gemm_w_packed(M, N, K, S(A), S(nntest::Pack(W, N, K)), Y.data());
                const auto ref = Naive(A, W, M, N, K);
                for (int i = 0; i < M * N; ++i) ASSERT_EQ(ref[i], Y[i]) << M << "x" << N << "x" << K;

                // The float product runs on the same shapes. Its reference is summed in double,
                // and the comparison allows 1e-5 because a vectorised float sum may add in another
                // order and so round differently.
                const auto Wf = nntest::RandomFloat(N * K, seed++, -1, 1);
                const auto Af = nntest::RandomFloat(M * K, seed++, -1, 1);
                std::vector<float> Yf(M * N);
                linalg_gemm_w_packed_float(M, N, K, Af.data(), nntest::Pack(Wf, N, K).data(), Yf.data());
                for (int t = 0; t < M; ++t)
                    for (int o = 0; o < N; ++o) {
                        double s = 0;
                        for (int k = 0; k < K; ++k) s += double(Af[t * K + k]) * Wf[o * K + k];
                        ASSERT_NEAR(s, Yf[t * N + o], 1e-5) << M << "x" << N << "x" << K;
                    }
            }
}

// Each leading dimension is wider than its row: 13 and 12 against 11 inputs, 9 against 7 outputs.
// The space between rows of A and B holds random values, so a kernel that steps by K instead of
// the stride gets wrong sums. B keeps one row per output column, as the weights do in Naive.
TEST(NNKernels, BlasLikeProductWithStridesAlphaAndBeta) {
    const int M = 5, N = 7, K = 11, lda = 13, ldb = 12, ldy = 9;
    const auto A = nntest::RandomInt8(M * lda, 1);
    const auto B = nntest::RandomInt8(N * ldb, 2);
    std::vector<int> Y(M * ldy);
    // The old contents differ per element, so that beta has to be applied to the right one. Y[0]
    // starts at -20, for instance, and must end as 3 * s + 40, with s the plain product.
    for (size_t i = 0; i < Y.size(); ++i) Y[i] = static_cast<int>(i) - 20;
    const std::vector<int> before = Y;
    cblas_sgemm(M, N, K, 3, S(A), lda, S(B), ldb, -2, Y.data(), ldy);
    for (int m = 0; m < M; ++m)
        for (int c = 0; c < ldy; ++c) {
            // Columns 7 and 8 belong to no output. They must keep their old value and not even be
            // scaled by beta.
            if (c >= N) {
                EXPECT_EQ(before[m * ldy + c], Y[m * ldy + c]);
                continue;
            }
            int64_t s = 0;
            for (int k = 0; k < K; ++k) s += int64_t(A[m * lda + k]) * B[c * ldb + k];
            EXPECT_EQ(3 * s - 2 * before[m * ldy + c], Y[m * ldy + c]);
        }
}

// These kernels share one signature and take unpacked row-major weights, so a table of function
// pointers covers them with one loop. Each row of the table gives a row count and an input length
// for its kernel.
TEST(NNKernels, RowMajorMatVecFamily) {
    using Fn = void (*)(int, int, const signed char*, const signed char*, int*);
    struct Case {
        Fn fn;
        int rows, K;
        // When set, rows are laid out at K rounded up to a multiple of 32 and the input is equally
        // long. Otherwise rows follow each other directly at K.
        bool padded;
    };
    const Case cases[] = {
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_1, 8, 40, true},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_2, 12, 48, false},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_4, 8, 96, false},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_8, 4, 192, false},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8, 16, 21, true},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8_1, 8, 70, true},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x12, 24, 33, true},
        {neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x16, 32, 100, true},
    };
    uint32_t seed = 50;
    for (const Case& c : cases) {
        // Rounding up gives 40 -> 64, 21 -> 32, 70 -> 96, 33 -> 64 and 100 -> 128. The kernel
        // receives only K, so it has to derive the same stride itself.
        const int stride = c.padded ? (c.K + 31) / 32 * 32 : c.K;
        // Padded rows and input carry zeros beyond K.
        auto W = nntest::RandomInt8(c.rows * stride, seed++);
        auto x = nntest::RandomInt8(stride, seed++);
        // The generator fills the whole stride, so the tail is cleared afterwards. The reference
        // sums only the first K products, and zeros keep a kernel that reads the whole padded row
        // in agreement with it.
        for (int r = 0; r < c.rows; ++r)
            for (int k = c.K; k < stride; ++k) W[r * stride + k] = 0;
        for (int k = c.K; k < stride; ++k) x[k] = 0;
        std::vector<int> y(c.rows);
        c.fn(c.rows, c.K, S(W), S(x), y.data());
        for (int r = 0; r < c.rows; ++r) {
            int64_t s = 0;
            for (int k = 0; k < c.K; ++k) s += int64_t(W[r * stride + k]) * x[k];
            ASSERT_EQ(s, y[r]) << "case rows=" << c.rows << " K=" << c.K << " row " << r;
        }
    }
}

// The many-vector panel kernel in each of its forms against naive products: one to six vectors at spacings wider than
// their inputs, odd input counts and inputs past one 256-input pass of the PC's form, outputs in whole panels and in
// rows, nothing written between the vectors.
TEST(NNKernels, ManyVectorPanelKernelMatchesTheNaiveProduct) {
    const int Ks[] = {1, 7, 8, 24, 256, 257, 520};
    const int Ns[] = {3, 8, 12, 29};
    uint32_t seed = 40;
    for (int K : Ks)
        for (int N : Ns)
            for (int count = 1; count <= 6; ++count) {
                // The gaps between input vectors are filled with random values by the draw below,
                // so stepping by K instead of xStride changes the result.
                const int xStride = K + 5, yStride = N + 3;
                const auto W = nntest::RandomInt8(static_cast<size_t>(N) * K, seed++);
                const auto x = nntest::RandomInt8(static_cast<size_t>(count) * xStride, seed++);
                for (const NNKernels* k : nntest::KernelSets()) {
                    // Every form starts with a fresh buffer of markers. Results left by the form
                    // before it would otherwise hide one that writes nothing.
                    std::vector<int> y(static_cast<size_t>(count) * yStride, 12345);
                    k->panel_many(K, N, S(nntest::Pack(W, N, K)), S(x), xStride, y.data(), yStride, count);
                    for (int r = 0; r < count; ++r) {
                        // Naive expects vectors without gaps, so the K used inputs of vector r are
                        // copied out first.
                        const std::vector<int8_t> xr(x.begin() + r * xStride, x.begin() + r * xStride + K);
                        const auto ref = Naive(xr, W, 1, N, K);
                        for (int o = 0; o < N; ++o)
                            ASSERT_EQ(ref[o], y[r * yStride + o])
                                << nntest::FormName(*k) << " K=" << K << " N=" << N << " count=" << count;
                        // The three elements behind each vector's outputs, the last vector's
                        // included, must still hold the marker.
                        for (int o = N; o < yStride; ++o)
                            ASSERT_EQ(12345, y[r * yStride + o]) << nntest::FormName(*k) << " wrote between vectors";
                    }
                }
            }
}

// 520 inputs of 16384 each give 8519680. The length also takes more than two passes of 256 inputs,
// so the partial sums carried from one pass to the next are tested at their largest. Here both
// strides equal the row lengths.
TEST(NNKernels, ManyVectorPanelKernelExtremesStayInside32Bits) {
    const int K = 520, N = 16, count = 4;
    std::vector<int8_t> W(N * K, -128), x(count * K, -128);
    for (const NNKernels* k : nntest::KernelSets()) {
        std::vector<int> y(count * N);
        k->panel_many(K, N, S(W), S(x), K, y.data(), N, count);
        for (int v : y) EXPECT_EQ(8519680, v) << nntest::FormName(*k);
    }
}

// The layers' products on several vectors, in every form of the kernels, against the plain form's
// one-vector products vector by vector, bit for bit: the network's shapes (panel and row-major
// 8-bit, the first layer's 16-bit) and shapes outside the fast forms.
TEST(NNKernels, ProductsOnSeveralVectorsEqualTheReferencesVectorByVector) {
    struct Shape {
        int I, O, G;
    };
    const Shape eight[] = {{256, 64, 2}, {160, 48, 4}, {160, 96, 8}, {64, 256, 1}, {30, 9, 3}};
    const Shape sixteen[] = {{256, 128, 1}, {64, 32, 2}, {12, 6, 1}, {40, 12, 2}};
    for (int count = 1; count <= 6; ++count)
        for (int has_bias : {0, 1}) {
            // In these shapes a group has O/G outputs of I/G inputs: {160, 96, 8} means eight
            // groups of 12 outputs by 20 inputs, and {30, 9, 3} three groups of 3 by 10.
            for (const Shape& s : eight) {
                const int inStride = s.I + 8, outStride = s.O + 4;
                const auto x = nntest::RandomInt8(static_cast<size_t>(count) * inStride, s.I + count);
                // The weights are not packed here. Both sides read the same bytes in the same
                // layout, so any random content serves for comparing them.
                const auto w = nntest::RandomInt8(static_cast<size_t>(s.O) * (s.I / s.G), s.O + count);
                const auto bias = nntest::RandomFloat(s.O, 3, -2.0f, 2.0f);
                // Reference and result start from the same filler, so the byte comparison over the
                // whole buffers also shows a form that writes into the gaps between output rows.
                std::vector<float> ref(static_cast<size_t>(count) * outStride, -7.0f);
                for (int r = 0; r < count; ++r)
                    group_cnn_8_8(nntest::Plain(), S(x) + r * inStride, inStride, S(w), bias.data(), s.I, s.O, s.G,
                                  has_bias, ref.data() + r * outStride, outStride, 1, NN_ACT_SCALE, 23.0f);
                for (const NNKernels* k : nntest::KernelSets()) {
                    std::vector<float> got(ref.size(), -7.0f);
                    group_cnn_8_8(*k, S(x), inStride, S(w), bias.data(), s.I, s.O, s.G, has_bias, got.data(), outStride,
                                  count, NN_ACT_SCALE, 23.0f);
                    // Comparing bytes is stricter than comparing floats: a different last bit or a
                    // zero of the other sign fails. A form may therefore not reorder float
                    // operations in a way that changes rounding.
                    ASSERT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(float) * ref.size()))
                        << nntest::FormName(*k) << " 8-bit I=" << s.I << " O=" << s.O << " G=" << s.G
                        << " count=" << count;
                }
            }
            for (const Shape& s : sixteen) {
                const int inStride = s.I + 8, outStride = s.O + 4;
                const auto x = nntest::RandomFloat(static_cast<size_t>(count) * inStride, s.I + count, -8.0f, 8.0f);
                std::vector<short> w(static_cast<size_t>(s.O) * (s.I / s.G));
                // Every ninth weight sits on a limit of the 16-bit range and the others are spread
                // over it. Index 0 gives -32768, index 1 gives 7919 - 32768 = -24849 and index 9
                // gives 32767.
                for (size_t i = 0; i < w.size(); ++i)
                    w[i] = static_cast<short>(i % 9 ? static_cast<int>(i * 7919 % 65536) - 32768
                                                    : (i % 2 ? 32767 : -32768));
                const auto bias = nntest::RandomFloat(s.O, 5, -2.0f, 2.0f);
                std::vector<float> ref(static_cast<size_t>(count) * outStride, -7.0f);
                for (int r = 0; r < count; ++r)
                    group_cnn_f32_16(nntest::Plain(), x.data() + r * inStride, inStride, w.data(), bias.data(), s.I,
                                     s.O, s.G, has_bias, ref.data() + r * outStride, outStride, 1, 1.0f, 0.01f);
                for (const NNKernels* k : nntest::KernelSets()) {
                    std::vector<float> got(ref.size(), -7.0f);
                    group_cnn_f32_16(*k, x.data(), inStride, w.data(), bias.data(), s.I, s.O, s.G, has_bias, got.data(),
                                     outStride, count, 1.0f, 0.01f);
                    ASSERT_EQ(0, std::memcmp(ref.data(), got.data(), sizeof(float) * ref.size()))
                        << nntest::FormName(*k) << " 16-bit I=" << s.I << " O=" << s.O << " G=" << s.G
                        << " count=" << count;
                }
            }
        }
}
