// Matrix products over packed 8-bit and float weights. The one-vector panel kernel and the row-major
// mat-vec kernels are NEON (ivSimd.h): every 8-bit product is exact in 16 or 32 bits (|w x| <= 2^14)
// and lands in its output's 32-bit sum, so they equal their plain-loop forms (nnplain::) on every
// input; integer sums do not depend on their order. The other forms are plain loops over fixed-width
// lanes (8 outputs of a panel, 16-bit products, 32-bit sums).
#include "1FrameInput.h"

#include <cstddef>
#include <cstdint>

#include "ivSimd.h"
#include "nn_kernels.h"

#if defined(CORVANE_NN_SSE2)
#include <emmintrin.h>
#endif

namespace {

const int kPanel = 8;
const int kFrameBlock = 4;
const int kPadTo = 32;

// P consecutive panels (8 * P outputs) against one input vector.
template <int P>
inline void PanelDot(int K, const signed char* W, const signed char* x, int* y) {
    int32_t acc[kPanel * P] = {};
    for (int k = 0; k < K; ++k) {
        const int16_t xv = x[k];
        for (int p = 0; p < P; ++p) {
            const signed char* w = W + static_cast<size_t>(p) * kPanel * K + static_cast<size_t>(k) * kPanel;
            for (int o = 0; o < kPanel; ++o) {
                acc[p * kPanel + o] += static_cast<int16_t>(w[o] * xv);
            }
        }
    }
    for (int o = 0; o < kPanel * P; ++o) {
        y[o] = acc[o];
    }
}

inline int32_t RowDot(int K, const signed char* w, const signed char* x) {
    int32_t s = 0;
    int k = 0;
    for (; k + 4 <= K; k += 4) {
        s += static_cast<int16_t>(w[k] * x[k]) + static_cast<int16_t>(w[k + 1] * x[k + 1]) +
             static_cast<int16_t>(w[k + 2] * x[k + 2]) + static_cast<int16_t>(w[k + 3] * x[k + 3]);
    }
    for (; k < K; ++k) {
        s += static_cast<int16_t>(w[k] * x[k]);
    }
    return s;
}

inline int RoundUp(int v, int to) { return (v + to - 1) / to * to; }

// One input's 8 weights of a panel, widened, times lane L of four widened inputs, into the
// panel's two 32-bit halves (each product exact: |w x| <= 2^14).
template <int L>
inline void MulAddLane(int32x4_t& lo, int32x4_t& hi, int16x8_t w, int16x4_t x) {
    lo = vmlal_lane_s16(lo, vget_low_s16(w), x, L);
    hi = vmlal_lane_s16(hi, vget_high_s16(w), x, L);
}

// Four inputs (x) of one panel from its weights at w (4 x 8 bytes).
inline void FourInputs(int32x4_t& lo, int32x4_t& hi, const int8_t* w, int16x4_t x) {
    const int8x16_t a = vld1q_s8(w);
    const int8x16_t b = vld1q_s8(w + 2 * kPanel);
    MulAddLane<0>(lo, hi, vmovl_s8(vget_low_s8(a)), x);
    MulAddLane<1>(lo, hi, vmovl_s8(vget_high_s8(a)), x);
    MulAddLane<2>(lo, hi, vmovl_s8(vget_low_s8(b)), x);
    MulAddLane<3>(lo, hi, vmovl_s8(vget_high_s8(b)), x);
}

// One input of one panel, alone.
inline void OneInput(int32x4_t& lo, int32x4_t& hi, const int8_t* w, int8_t x) {
    const int16x8_t prod = vmull_s8(vld1_s8(w), vdup_n_s8(x));
    lo = vaddw_s16(lo, vget_low_s16(prod));
    hi = vaddw_s16(hi, vget_high_s16(prod));
}

// P (1 or 2) consecutive panels (8 * P outputs) against one input vector, in named accumulators
// (GCC keeps arrays of vectors poorly in registers): weights and inputs widened to 16 bits, each
// product added into its output's 32-bit sum by lane.
template <int P>
inline void PanelDotVec(int K, const signed char* W, const signed char* x, int* y) {
    const int8_t* w0 = reinterpret_cast<const int8_t*>(W);
    const int8_t* w1 = w0 + static_cast<size_t>(kPanel) * K;
    const int8_t* xs = reinterpret_cast<const int8_t*>(x);
    int32x4_t lo0 = vdupq_n_s32(0), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    int k = 0;
    for (; k + 8 <= K; k += 8) {
        const int16x8_t xv = vmovl_s8(vld1_s8(xs + k));
        const size_t at = static_cast<size_t>(k) * kPanel;
        FourInputs(lo0, hi0, w0 + at, vget_low_s16(xv));
        FourInputs(lo0, hi0, w0 + at + 4 * kPanel, vget_high_s16(xv));
        if (P == 2) {
            FourInputs(lo1, hi1, w1 + at, vget_low_s16(xv));
            FourInputs(lo1, hi1, w1 + at + 4 * kPanel, vget_high_s16(xv));
        }
    }
    for (; k < K; ++k) {
        OneInput(lo0, hi0, w0 + static_cast<size_t>(k) * kPanel, xs[k]);
        if (P == 2) {
            OneInput(lo1, hi1, w1 + static_cast<size_t>(k) * kPanel, xs[k]);
        }
    }
    vst1q_s32(y, lo0);
    vst1q_s32(y + 4, hi0);
    if (P == 2) {
        vst1q_s32(y + kPanel, lo1);
        vst1q_s32(y + kPanel + 4, hi1);
    }
}

// One row against x: 8 products per step, pairwise into four 32-bit sums.
inline int32_t RowDotVec(int K, const signed char* W, const signed char* X) {
    const int8_t* w = reinterpret_cast<const int8_t*>(W);
    const int8_t* x = reinterpret_cast<const int8_t*>(X);
    int32x4_t acc = vdupq_n_s32(0);
    int k = 0;
    for (; k + 8 <= K; k += 8) {
        acc = vpadalq_s16(acc, vmull_s8(vld1_s8(w + k), vld1_s8(x + k)));
    }
    const int32x2_t t = vadd_s32(vget_low_s32(acc), vget_high_s32(acc));
    int32_t s = vget_lane_s32(vpadd_s32(t, t), 0);
    for (; k < K; ++k) {
        s += static_cast<int16_t>(w[k] * x[k]);
    }
    return s;
}

// Input L of a group of inputs (lane L of x0..x3, one per vector) of one panel: its 8 weights at w
// widened once, then multiplied by that input of each of the first V vectors into the vector's two
// 32-bit halves of the panel.
template <int V, int L>
inline void InputOfMany(const int8_t* w, int16x4_t x0, int16x4_t x1, int16x4_t x2, int16x4_t x3, int32x4_t& l0,
                        int32x4_t& h0, int32x4_t& l1, int32x4_t& h1, int32x4_t& l2, int32x4_t& h2, int32x4_t& l3,
                        int32x4_t& h3) {
    const int16x8_t wv = vmovl_s8(vld1_s8(w));
    MulAddLane<L>(l0, h0, wv, x0);
    MulAddLane<L>(l1, h1, wv, x1);
    if (V > 2) MulAddLane<L>(l2, h2, wv, x2);
    if (V > 3) MulAddLane<L>(l3, h3, wv, x3);
}

// One panel (8 outputs) against V (2 to 4) vectors x + r * xStride, into y + r * yStride, in
// named accumulators.
template <int V>
inline void PanelDotMany(int K, const signed char* W, const signed char* x, int xStride, int* y, int yStride) {
    const int8_t* w = reinterpret_cast<const int8_t*>(W);
    const int8_t* x0 = reinterpret_cast<const int8_t*>(x);
    const int8_t* x1 = x0 + xStride;
    const int8_t* x2 = V > 2 ? x1 + xStride : x1;
    const int8_t* x3 = V > 3 ? x2 + xStride : x2;
    int32x4_t l0 = vdupq_n_s32(0), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    int k = 0;
    for (; k + 8 <= K; k += 8) {
        const int16x8_t v0 = vmovl_s8(vld1_s8(x0 + k)), v1 = vmovl_s8(vld1_s8(x1 + k));
        const int16x8_t v2 = V > 2 ? vmovl_s8(vld1_s8(x2 + k)) : v1;
        const int16x8_t v3 = V > 3 ? vmovl_s8(vld1_s8(x3 + k)) : v2;
        const int8_t* wk = w + static_cast<size_t>(k) * kPanel;
        int16x4_t a0 = vget_low_s16(v0), a1 = vget_low_s16(v1), a2 = vget_low_s16(v2), a3 = vget_low_s16(v3);
        InputOfMany<V, 0>(wk, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 1>(wk + kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 2>(wk + 2 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 3>(wk + 3 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        a0 = vget_high_s16(v0), a1 = vget_high_s16(v1), a2 = vget_high_s16(v2), a3 = vget_high_s16(v3);
        InputOfMany<V, 0>(wk + 4 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 1>(wk + 5 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 2>(wk + 6 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
        InputOfMany<V, 3>(wk + 7 * kPanel, a0, a1, a2, a3, l0, h0, l1, h1, l2, h2, l3, h3);
    }
    for (; k < K; ++k) {
        const int8_t* wk = w + static_cast<size_t>(k) * kPanel;
        OneInput(l0, h0, wk, x0[k]);
        OneInput(l1, h1, wk, x1[k]);
        if (V > 2) OneInput(l2, h2, wk, x2[k]);
        if (V > 3) OneInput(l3, h3, wk, x3[k]);
    }
    vst1q_s32(y, l0);
    vst1q_s32(y + 4, h0);
    y += yStride;
    vst1q_s32(y, l1);
    vst1q_s32(y + 4, h1);
    if (V > 2) {
        y += yStride;
        vst1q_s32(y, l2);
        vst1q_s32(y + 4, h2);
    }
    if (V > 3) {
        y += yStride;
        vst1q_s32(y, l3);
        vst1q_s32(y + 4, h3);
    }
}

template <int V>
void ProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride) {
    const size_t panel = static_cast<size_t>(kPanel) * K;
    int o = 0;
    for (; o + kPanel <= N; o += kPanel) {
        PanelDotMany<V>(K, W, x, xStride, y + o, yStride);
        W += panel;
    }
    for (; o < N; ++o) {
        for (int r = 0; r < V; ++r) {
            y[static_cast<size_t>(r) * yStride + o] = RowDotVec(K, W, x + static_cast<size_t>(r) * xStride);
        }
        W += K;
    }
}

}  // namespace

namespace nnneon {

void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y) {
    if (K < 0 || N <= 0) {
        return;
    }
    const size_t panel = static_cast<size_t>(kPanel) * K;
    int o = 0;
    for (; o + 2 * kPanel <= N; o += 2 * kPanel) {
        PanelDotVec<2>(K, W, x, y + o);
        W += 2 * panel;
    }
    for (; o + kPanel <= N; o += kPanel) {
        PanelDotVec<1>(K, W, x, y + o);
        W += panel;
    }
    for (; o < N; ++o) {
        y[o] = RowDotVec(K, W, x);
        W += K;
    }
}

void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count) {
    if (K < 0 || N <= 0) {
        return;
    }
    for (; count > 0; count -= kFrameBlock) {
        switch (count < kFrameBlock ? count : kFrameBlock) {
        case 1: PanelProduct(K, N, W, x, y); break;
        case 2: ProductMany<2>(K, N, W, x, xStride, y, yStride); break;
        case 3: ProductMany<3>(K, N, W, x, xStride, y, yStride); break;
        default: ProductMany<4>(K, N, W, x, xStride, y, yStride); break;
        }
        x += static_cast<size_t>(kFrameBlock) * xStride;
        y += static_cast<size_t>(kFrameBlock) * yStride;
    }
}

void RowProducts(int rows, int K, const signed char* W, const signed char* x, int* y) {
    for (int r = 0; r < rows && K >= 0; ++r) {
        y[r] = RowDotVec(K, W + static_cast<size_t>(r) * K, x);
    }
}

}  // namespace nnneon

namespace nnplain {

void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y) {
    if (K < 0 || N <= 0) {
        return;
    }
    const size_t panel = static_cast<size_t>(kPanel) * K;
    int o = 0;
    for (; o + 2 * kPanel <= N; o += 2 * kPanel) {
        PanelDot<2>(K, W, x, y + o);
        W += 2 * panel;
    }
    if (N - o >= kPanel) {
        PanelDot<1>(K, W, x, y + o);
        W += panel;
        o += kPanel;
    }
    for (; o < N; ++o) {
        y[o] = RowDot(K, W, x);
        W += K;
    }
}

void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count) {
    for (int r = 0; r < count; ++r) {
        PanelProduct(K, N, W, x + static_cast<size_t>(r) * xStride, y + static_cast<size_t>(r) * yStride);
    }
}

void RowProducts(int rows, int K, const signed char* W, const signed char* x, int* y) {
    for (int r = 0; r < rows && K >= 0; ++r) {
        y[r] = RowDot(K, W + static_cast<size_t>(r) * K, x);
    }
}

}  // namespace nnplain

#if defined(CORVANE_NN_SSE2)
namespace nnsse2 {

namespace {

// Two inputs' 8 weights of a panel (16 bytes, input k's then input k+1's) against the pair of
// inputs `xv` (x[k] in the low and x[k+1] in the high half of each 32-bit lane), into the panel's
// two 32-bit halves: the weights interleaved by output and widened to 16 bits, each pair of
// products summed by one multiply-add.
inline void PairStep(__m128i v, __m128i xv, __m128i& lo, __m128i& hi) {
    const __m128i t = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(t, t), 8), xv));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(t, t), 8), xv));
}

// x[k] and x[k+1] (0 past K) widened to 16 bits, in every 32-bit lane.
inline __m128i InputPair(const signed char* x, int k, int K) {
    const uint32_t a = static_cast<uint16_t>(static_cast<int16_t>(x[k]));
    const uint32_t b = k + 1 < K ? static_cast<uint16_t>(static_cast<int16_t>(x[k + 1])) : 0u;
    return _mm_set1_epi32(static_cast<int>(a | (b << 16)));
}

// Input k's 8 weights of a panel and, when k + 1 < K, input k+1's; zeros past the panel's end.
inline __m128i PairWeights(const signed char* w, int k, int K) {
    const signed char* at = w + static_cast<size_t>(k) * kPanel;
    if (k + 1 < K) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
}

template <int P>
inline void PanelPairs(int K, const signed char* W, const signed char* x, int* y) {
    const signed char* w1 = W + static_cast<size_t>(kPanel) * K;
    __m128i lo0 = _mm_setzero_si128(), hi0 = lo0, lo1 = lo0, hi1 = lo0;
    for (int k = 0; k < K; k += 2) {
        const __m128i xv = InputPair(x, k, K);
        PairStep(PairWeights(W, k, K), xv, lo0, hi0);
        if (P == 2) PairStep(PairWeights(w1, k, K), xv, lo1, hi1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), lo0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 4), hi0);
    if (P == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + kPanel), lo1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + kPanel + 4), hi1);
    }
}

// Input pairs per pass of the many-vector form: their broadcast forms for four vectors fill 8 KB.
const int kPairChunk = 128;

inline void StoreOrAdd(int* y, __m128i v, bool add) {
    if (add) v = _mm_add_epi32(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), v);
}

// One panel (8 outputs) against V (2 to 4) vectors over the pairs of inputs k = 0, 2, .. < K, from
// each vector's broadcast pairs (pairs[r][k / 2], InputPair's form), into y + r * yStride: added
// to what y holds when `add`, else stored. Each pair of inputs' weights is interleaved and widened
// once for all the vectors.
template <int V>
inline void PanelPairsMany(int K, const signed char* w, const __m128i (*pairs)[kPairChunk], bool add, int* y,
                           int yStride) {
    __m128i l0 = _mm_setzero_si128(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    for (int k = 0, j = 0; k < K; k += 2, ++j) {
        const __m128i v = PairWeights(w, k, K);
        const __m128i t = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
        const __m128i wl = _mm_srai_epi16(_mm_unpacklo_epi8(t, t), 8);
        const __m128i wh = _mm_srai_epi16(_mm_unpackhi_epi8(t, t), 8);
        l0 = _mm_add_epi32(l0, _mm_madd_epi16(wl, pairs[0][j]));
        h0 = _mm_add_epi32(h0, _mm_madd_epi16(wh, pairs[0][j]));
        l1 = _mm_add_epi32(l1, _mm_madd_epi16(wl, pairs[1][j]));
        h1 = _mm_add_epi32(h1, _mm_madd_epi16(wh, pairs[1][j]));
        if (V > 2) {
            l2 = _mm_add_epi32(l2, _mm_madd_epi16(wl, pairs[2][j]));
            h2 = _mm_add_epi32(h2, _mm_madd_epi16(wh, pairs[2][j]));
        }
        if (V > 3) {
            l3 = _mm_add_epi32(l3, _mm_madd_epi16(wl, pairs[3][j]));
            h3 = _mm_add_epi32(h3, _mm_madd_epi16(wh, pairs[3][j]));
        }
    }
    StoreOrAdd(y, l0, add);
    StoreOrAdd(y + 4, h0, add);
    y += yStride;
    StoreOrAdd(y, l1, add);
    StoreOrAdd(y + 4, h1, add);
    if (V > 2) {
        y += yStride;
        StoreOrAdd(y, l2, add);
        StoreOrAdd(y + 4, h2, add);
    }
    if (V > 3) {
        y += yStride;
        StoreOrAdd(y, l3, add);
        StoreOrAdd(y + 4, h3, add);
    }
}

// The inputs in passes of 2 * kPairChunk, each pass's sums added to the previous passes'.
template <int V>
void ProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride) {
    const int panels = N / kPanel;
    const size_t panel = static_cast<size_t>(kPanel) * K;
    if (K == 0) {
        for (int r = 0; r < V; ++r) {
            for (int o = 0; o < panels * kPanel; ++o) y[static_cast<size_t>(r) * yStride + o] = 0;
        }
    }
    __m128i pairs[V][kPairChunk];
    for (int k0 = 0; k0 < K; k0 += 2 * kPairChunk) {
        const int kn = K - k0 < 2 * kPairChunk ? K - k0 : 2 * kPairChunk;
        for (int r = 0; r < V; ++r) {
            const signed char* xr = x + static_cast<size_t>(r) * xStride + k0;
            for (int k = 0; k < kn; k += 2) pairs[r][k / 2] = InputPair(xr, k, kn);
        }
        for (int p = 0; p < panels; ++p) {
            PanelPairsMany<V>(kn, W + p * panel + static_cast<size_t>(k0) * kPanel, pairs, k0 > 0, y + p * kPanel,
                              yStride);
        }
    }
    // The last N mod 8 outputs are plain rows.
    for (int r = 0; r < V; ++r) {
        nnplain::PanelProduct(K, N - panels * kPanel, W + panels * panel, x + static_cast<size_t>(r) * xStride,
                              y + static_cast<size_t>(r) * yStride + panels * kPanel);
    }
}

}  // namespace

void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y) {
    if (K < 0 || N <= 0) {
        return;
    }
    const size_t panel = static_cast<size_t>(kPanel) * K;
    int o = 0;
    for (; o + 2 * kPanel <= N; o += 2 * kPanel) {
        PanelPairs<2>(K, W, x, y + o);
        W += 2 * panel;
    }
    for (; o + kPanel <= N; o += kPanel) {
        PanelPairs<1>(K, W, x, y + o);
        W += panel;
    }
    // The last N mod 8 outputs are plain rows.
    nnplain::PanelProduct(K, N - o, W, x, y + o);
}

void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count) {
    if (K < 0 || N <= 0) {
        return;
    }
    for (; count > 0; count -= kFrameBlock) {
        switch (count < kFrameBlock ? count : kFrameBlock) {
        case 1: PanelProduct(K, N, W, x, y); break;
        case 2: ProductMany<2>(K, N, W, x, xStride, y, yStride); break;
        case 3: ProductMany<3>(K, N, W, x, xStride, y, yStride); break;
        default: ProductMany<4>(K, N, W, x, xStride, y, yStride); break;
        }
        x += static_cast<size_t>(kFrameBlock) * xStride;
        y += static_cast<size_t>(kFrameBlock) * yStride;
    }
}

}  // namespace nnsse2
#endif

void asm_neon_sgemm_lowbit(int K, int N, const signed char* W, const signed char* x, int* y) {
    NNEngineKernels().panel(K, N, W, x, y);
}

void asm_neon_sgemm_lowbit_4(int K, int N, const signed char* W, const signed char* x, int* y) {
    NNEngineKernels().panel_many(K, N, W, x, K, y, N, kFrameBlock);
}

void linalg_gemm_w_packed(int M, int N, int K, const signed char* A, const signed char* W, int* Y) {
    if (M <= 0 || N <= 0 || K < 0) {
        return;
    }
    const int panels = N / kPanel;
    int t = 0;
    for (; t + kFrameBlock <= M; t += kFrameBlock) {
        for (int p = 0; p < panels; ++p) {
            const signed char* w = W + static_cast<size_t>(p) * kPanel * K;
            int32_t acc[kFrameBlock][kPanel] = {};
            for (int k = 0; k < K; ++k) {
                for (int f = 0; f < kFrameBlock; ++f) {
                    const int16_t xv = A[static_cast<size_t>(t + f) * K + k];
                    for (int o = 0; o < kPanel; ++o) {
                        acc[f][o] += static_cast<int16_t>(w[static_cast<size_t>(k) * kPanel + o] * xv);
                    }
                }
            }
            for (int f = 0; f < kFrameBlock; ++f) {
                for (int o = 0; o < kPanel; ++o) {
                    Y[static_cast<size_t>(t + f) * N + p * kPanel + o] = acc[f][o];
                }
            }
        }
    }
    // Frames beyond the last block of four: one vector at a time through the panel kernel's tail logic.
    for (; t < M; ++t) {
        for (int p = 0; p < panels; ++p) {
            PanelDot<1>(K, W + static_cast<size_t>(p) * kPanel * K, A + static_cast<size_t>(t) * K,
                        Y + static_cast<size_t>(t) * N + p * kPanel);
        }
    }
    const signed char* tail = W + static_cast<size_t>(panels) * kPanel * K;
    for (int f = 0; f < M; ++f) {
        for (int o = panels * kPanel; o < N; ++o) {
            Y[static_cast<size_t>(f) * N + o] =
                RowDot(K, tail + static_cast<size_t>(o - panels * kPanel) * K, A + static_cast<size_t>(f) * K);
        }
    }
}

void linalg_gemm_w_packed_float(int M, int N, int K, const float* A, const float* W, float* Y) {
    if (M <= 0 || N <= 0 || K < 0) {
        return;
    }
    const int panels = N / kPanel;
    for (int t = 0; t < M; ++t) {
        const float* a = A + static_cast<size_t>(t) * K;
        for (int p = 0; p < panels; ++p) {
            const float* w = W + static_cast<size_t>(p) * kPanel * K;
            float acc[kPanel] = {};
            for (int k = 0; k < K; ++k) {
                for (int o = 0; o < kPanel; ++o) {
                    acc[o] += w[static_cast<size_t>(k) * kPanel + o] * a[k];
                }
            }
            for (int o = 0; o < kPanel; ++o) {
                Y[static_cast<size_t>(t) * N + p * kPanel + o] = acc[o];
            }
        }
        const float* tail = W + static_cast<size_t>(panels) * kPanel * K;
        for (int o = panels * kPanel; o < N; ++o) {
            const float* w = tail + static_cast<size_t>(o - panels * kPanel) * K;
            float s = 0;
            for (int k = 0; k < K; ++k) {
                s += w[k] * a[k];
            }
            Y[static_cast<size_t>(t) * N + o] = s;
        }
    }
}

void cblas_sgemm(int M, int N, int K, int alpha, const signed char* A, int lda, const signed char* B, int ldb, int beta,
                 int* Y, int ldy) {
    if (M <= 0 || N <= 0 || K < 0) {
        return;
    }
    // Unsigned arithmetic: the sums wrap in 32 bits instead of overflowing.
    for (int m = 0; m < M; ++m) {
        for (int n = 0; n < N; ++n) {
            uint32_t s = 0;
            for (int k = 0; k < K; ++k) {
                s += static_cast<uint32_t>(A[static_cast<size_t>(m) * lda + k] * B[static_cast<size_t>(n) * ldb + k]);
            }
            int* y = Y + static_cast<size_t>(m) * ldy + n;
            const uint32_t v =
                static_cast<uint32_t>(alpha) * s + static_cast<uint32_t>(beta) * static_cast<uint32_t>(*y);
            *y = static_cast<int>(v);
        }
    }
}

namespace {

// Rows of K values, or of K rounded up to 32 when `padded` (the whole padded row summed).
void MatVec(int rows, int K, bool padded, const signed char* W, const signed char* x, int* y) {
    const int stride = padded ? RoundUp(K, kPadTo) : K;
    if (rows <= 0 || stride < 0) {
        return;
    }
    NNEngineKernels().rows(rows, stride, W, x, y);
}

}  // namespace

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_1(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y) {
    MatVec(rows, K, true, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_2(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y) {
    MatVec(rows, K, false, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_4(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y) {
    MatVec(rows, K, false, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_8(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y) {
    MatVec(rows, K, false, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8(int rows, int K, const signed char* W, const signed char* x,
                                                        int* y) {
    MatVec(rows, K, true, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8_1(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y) {
    MatVec(rows, K, true, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x12(int rows, int K, const signed char* W, const signed char* x,
                                                         int* y) {
    MatVec(rows, K, true, W, x, y);
}

void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x16(int rows, int K, const signed char* W, const signed char* x,
                                                         int* y) {
    MatVec(rows, K, true, W, x, y);
}
