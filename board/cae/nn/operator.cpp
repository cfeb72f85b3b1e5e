// Layer operators. Products accumulate exactly in 32-bit integers (8-bit forms) or in float, and are
// scaled back by 1 / (s_in * s_w) once per call in the fast forms. What the network runs per frame
// (the element-wise operators, batch norm, the 16-bit and 8-bit grouped products) comes in the
// forms of NNKernels: NEON (ivSimd.h, nnneon::) and plain loops (nnplain::) in the same operation
// order, each float lane one output or one of the plain form's partial sums, with separately
// rounded multiplies and adds; the grouped products are written once over a kernel set.
#include "operator.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "1FrameInput.h"
#include "ivSimd.h"
#include "ivfsmn_quan_tool.h"
#include "nn_kernels.h"

#if defined(CORVANE_NN_SSE2)
#include <emmintrin.h>
#endif

namespace {

// Max and Clip stop at the last whole block of this size: with n = 20 they change x[0..15] and
// leave x[16..19] as they were.
const int kBlock = 16;
const int kFsmnBlock = 32;
const int kBnBlock = 4;
const int kFastInStep = 8;
// A multiplier M = 2^30 / scale is divided out again by one of the powers below. Dividing by 2^30
// keeps the operand's fixed-point format, 2^26 adds 4 fraction bits, 2^23 adds 7, and 2^33 removes
// 3.
const double kQ30 = 1073741824.0;  // 2^30
const double kQ33 = 8589934592.0;  // 2^33
const int64_t kQ26 = int64_t(1) << 26;
const int64_t kQ23 = int64_t(1) << 23;
const float kBiasQ7 = 128.0f;
const double kBiasQ20 = 1048576.0;
const float kBnMultQ13 = 8192.0f;
const float kBnOffsetQ17 = 131072.0f;

// Wraps instead of saturating: 40000 comes out as -25536. The integer operators rely on this
// wherever they store a short.
inline short LowHalf(int64_t v) { return static_cast<short>(static_cast<uint16_t>(v & 0xffff)); }

// Truncation toward zero of a double into the int range (values beyond it saturate, NaN gives 0).
inline int64_t TruncClamp(double v) {
    // Only a NaN differs from itself. It has to be caught here because converting it to an integer
    // is undefined.
    if (!(v == v)) {
        return 0;
    }
    // The limit sits a little under 2^63 (about 9.223e18), so whatever passes both tests fits the
    // cast below.
    if (v >= 9.2e18) {
        return INT64_MAX;
    }
    if (v <= -9.2e18) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(v);
}

// Saturates at the int limits, unlike LowHalf, which wraps.
inline int32_t ToInt32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Fixed-point multiplier trunc(2^30 / scale).
inline int Multiplier(double scale) { return ToInt32(TruncClamp(kQ30 / scale)); }

// Memory row and coefficient row of step j (oldest first) for a block whose newest frame is `n`.
struct FsmnWalk {
    // Memory row that holds the newest frame.
    int pos;
    // Number of stored rows that take part, from 1 to the block's row count.
    int k;
};

// Needs rows >= 1, which the callers check first, as the modulo would otherwise divide by zero.
// With 5 rows and counter 2 it gives pos 2 and k 3, since just three frames have arrived; with
// counter 6 it gives pos 1 and k 5. The second modulo brings a negative counter back into range
// (-1 becomes row 4), and such a counter counts as a full memory.
template <typename T>
inline FsmnWalk Walk(const FSMN_MemBlock<T>* b) {
    const int n = b->counter;
    FsmnWalk w;
    w.pos = ((n % b->rows) + b->rows) % b->rows;
    w.k = (n < 0 || n >= b->rows) ? b->rows : n + 1;
    return w;
}

template <typename T>
inline int MemRow(const FSMN_MemBlock<T>* b, int pos, int k, int j) {
    // Walks the ring from the oldest row to the newest. With 5 rows, pos 1 and k 5 the steps j =
    // 0..4 give rows 2, 3, 4, 0, 1; adding the row count before the second modulo repairs the
    // negative remainder of the early steps (-3 becomes 2).
    return ((pos - k + 1 + j) % b->rows + b->rows) % b->rows;
}

// One layer's dimensions, weight scale and parameter pointers, read once per call. The pointers
// refer to the layer's own parameters and are not freed here.
struct LayerArgs {
    int I, O, G, has_bias;
    float s_w;
    char* w;
    float* bias;
};

inline LayerArgs Args(NNLayerV2* l) {
    LayerArgs a;
    a.I = NNLayerInDim(l);
    a.O = NNLayerOutDim(l);
    a.G = NNLayerGroups(l);
    a.has_bias = l->has_bias ? 1 : 0;
    a.s_w = NNLayerScale(l, NN_PARAM_WEIGHT);
    a.w = NNLayerParam(l, NN_PARAM_WEIGHT);
    a.bias = reinterpret_cast<float*>(NNLayerParam(l, NN_PARAM_BIAS));
    // After this, has_bias alone is enough to guard a read of bias, so the product loops need no
    // null test of their own.
    if (a.bias == nullptr) {
        a.has_bias = 0;
    }
    return a;
}

// Has to pass before Args, which reads the layer without testing it.
inline bool Usable(NNLayerV2* l) { return l != nullptr && NNLayerParam(l, NN_PARAM_WEIGHT) != nullptr; }

inline const signed char* Int8Weights(NNLayerV2* l) {
    return reinterpret_cast<const signed char*>(NNLayerParam(l, NN_PARAM_WEIGHT));
}

// The FSMN's int32 sums carry the product of the weight and activation scales.
inline float FsmnScale(NNLayerV2* l) { return 1.0f / (NNLayerScale(l, NN_PARAM_WEIGHT) * NN_ACT_SCALE); }

// The two scales are multiplied in float and widened afterwards. Widening first could change the
// last bits of the product and so the truncated multiplier.
inline int FsmnMultiplier(NNLayerV2* l) {
    return Multiplier(static_cast<double>(NNLayerScale(l, NN_PARAM_WEIGHT) * NN_ACT_SCALE));
}

// The layer's bias in Q7, or empty when it has none.
inline std::vector<short> BiasQ7(const LayerArgs& a) {
    // A bias of 1.5 becomes 192. Float32_To_Int16 keeps the low 16 bits, so a bias of 256 or more
    // wraps. The vector is built anew on each call.
    std::vector<short> bias;
    if (a.has_bias && a.O > 0) {
        bias.resize(a.O);
        Float32_To_Int16(bias.data(), a.bias, a.O, kBiasQ7);
    }
    return bias;
}

// Batch-norm multipliers and offsets; false when the layer lacks either.
inline bool BnParams(NNLayerV2* l, const float** mult, const float** offset) {
    // On a null layer the two outputs stay unset, so callers may read them only after a true
    // result.
    if (l == nullptr) {
        return false;
    }
    *mult = reinterpret_cast<const float*>(NNLayerParam(l, NN_PARAM_BN_MULT));
    *offset = reinterpret_cast<const float*>(NNLayerParam(l, NN_PARAM_BN_OFFSET));
    return *mult != nullptr && *offset != nullptr;
}

}  // namespace

// ---- element-wise ----

void max_neon(float* x, int n, float v) { NNEngineKernels().max(x, n, v); }

// Inherits the whole-block rule of the max kernel: values past the last multiple of 16 are not
// rectified.
void relu_quan(float* x, int n) { max_neon(x, n, 0.0f); }

void clip_data(float* x, int n, float lo, float hi) { NNEngineKernels().clip(x, n, lo, hi); }

void clip_data_and_relu(float* x, int n) { clip_data(x, n, 0.0f, NN_ACT_MAX); }

// Covers all n values, unlike the max and clip kernels, as does vec_mul.
void vec_add(float* a, float* b, int n, float* out) { NNEngineKernels().add(a, b, n, out); }

void vec_mul(float* a, float* b, int n, float* out) { NNEngineKernels().mul(a, b, n, out); }

namespace nnneon {

void Max(float* x, int n, float v) {
    const int m = n / kBlock * kBlock;
    const float32x4_t vv = vdupq_n_f32(v);
    for (int i = 0; i < m; i += ivsimd::kWidth) {
        const float32x4_t a = vld1q_f32(x + i);
        vst1q_f32(x + i, ivsimd::Max(a, vv));
    }
}

// The comparisons on order keys (ivSimd.h), each value's key formed once and the bounds' before the
// loop: x > lo takes x's key or lo's, which then meets hi's. A NaN x is not above lo; NaN bounds are
// left to the plain loop.
void Clip(float* x, int n, float lo, float hi) {
    // The plain loop settles NaN bounds through ordinary comparisons that are false on NaN, an
    // outcome integer keys would not reproduce.
    if (std::isnan(lo) || std::isnan(hi)) return nnplain::Clip(x, n, lo, hi);
    const int m = n / kBlock * kBlock;
    const float32x4_t l = vdupq_n_f32(lo);
    const float32x4_t h = vdupq_n_f32(hi);
    const int32x4_t keyLo = ivsimd::OrderKey(l), keyHi = ivsimd::OrderKey(h);
    for (int i = 0; i < m; i += ivsimd::kWidth) {
        const float32x4_t a = vld1q_f32(x + i);
        const int32x4_t key = ivsimd::OrderKey(a);
        // Clearing the NaN lanes makes the select below take lo for them, as the plain form's
        // failed x > lo does.
        const uint32x4_t above = vbicq_u32(vcgtq_s32(key, keyLo), ivsimd::IsNan(a));
        const float32x4_t v = vbslq_f32(above, a, l);
        // The key of the value chosen so far is selected with the same mask as the value, so it
        // need not be formed again. With bounds 0 and 6, x = 9 passes the first test, fails 6 > 9
        // and becomes 6; x = -3 becomes 0 and stays 0.
        vst1q_f32(x + i, vbslq_f32(vcgtq_s32(keyHi, vbslq_s32(above, key, keyLo)), v, h));
    }
}

void Add(float* a, float* b, int n, float* out) {
    int i = 0;
    for (; i + ivsimd::kWidth <= n; i += ivsimd::kWidth) {
        vst1q_f32(out + i, vaddq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
    }
    // The plain loop finishes what does not fill a vector: for n = 10 the first 8 values go
    // through NEON and the last 2 here.
    nnplain::Add(a + i, b + i, n - i, out + i);
}

void Mul(float* a, float* b, int n, float* out) {
    int i = 0;
    for (; i + ivsimd::kWidth <= n; i += ivsimd::kWidth) {
        vst1q_f32(out + i, vmulq_f32(vld1q_f32(a + i), vld1q_f32(b + i)));
    }
    nnplain::Mul(a + i, b + i, n - i, out + i);
}

}  // namespace nnneon

namespace nnplain {

void Max(float* x, int n, float v) {
    const int m = n / kBlock * kBlock;
    for (int i = 0; i < m; ++i) {
        // A NaN fails the comparison and becomes v. Equal values also take v, so -0.0 against 0.0
        // gives +0.0. Turning the test round would change both results.
        x[i] = x[i] > v ? x[i] : v;
    }
}

void Clip(float* x, int n, float lo, float hi) {
    const int m = n / kBlock * kBlock;
    for (int i = 0; i < m; ++i) {
        // The lower bound comes first, so a NaN turns into lo and is then held to hi. If lo were
        // above hi, the result would be hi for any x.
        const float v = x[i] > lo ? x[i] : lo;
        x[i] = v < hi ? v : hi;
    }
}

void Add(float* a, float* b, int n, float* out) {
    for (int i = 0; i < n; ++i) {
        out[i] = a[i] + b[i];
    }
}

void Mul(float* a, float* b, int n, float* out) {
    for (int i = 0; i < n; ++i) {
        out[i] = a[i] * b[i];
    }
}

}  // namespace nnplain

// Works on all n values in float. For a strongly negative x such as -100 the exponential overflows
// to infinity and the quotient becomes 0.
void sigmoid_quan(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0f / (1.0f + std::exp(-x[i]));
    }
}

void tanh(float* x, int n) {
    for (int i = 0; i < n; ++i) {
        // The cast selects the double overload. The float one could round the last bit
        // differently.
        x[i] = static_cast<float>(std::tanh(static_cast<double>(x[i])));
    }
}

// Negative lengths count as 0. Since memmove allows overlap, out may be a itself, which appends b
// in place; b must not lie where a's copy lands, because it is moved second.
void concat_quan(float* a, float* b, int na, int nb, float* out) {
    std::memmove(out, a, sizeof(float) * (na > 0 ? na : 0));
    std::memmove(out + (na > 0 ? na : 0), b, sizeof(float) * (nb > 0 ? nb : 0));
}

void relu_quan_Int(short* x, int n) {
    for (int i = 0; i < n; ++i) {
        x[i] = x[i] > 0 ? x[i] : 0;
    }
}

void clip_data_Int(short* x, int n, int lo, int hi) {
    for (int i = 0; i < n; ++i) {
        // The comparison runs in int, so lo and hi may lie outside the short range. A bound that
        // ends up chosen must fit a short, or the cast changes it.
        int v = x[i] > lo ? x[i] : lo;
        x[i] = static_cast<short>(v < hi ? v : hi);
    }
}

// The integer counterpart of clip_data_and_relu, with the upper limit in Q20. It handles all n
// values, with no whole-block rule.
void clip_data_and_relu_Int(int* x, int n) {
    for (int i = 0; i < n; ++i) {
        const int v = x[i] > 0 ? x[i] : 0;
        x[i] = v < NN_ACT_MAX_Q20 ? v : NN_ACT_MAX_Q20;
    }
}

void vec_add_Int(short* a, short* b, int n, short* out) {
    for (int i = 0; i < n; ++i) {
        // The sum is formed in 64 bits and then wrapped: 30000 + 10000 stores -25536, where a
        // saturating add would store 32767.
        out[i] = LowHalf(static_cast<int64_t>(a[i]) + b[i]);
    }
}

// ---- grouped products ----

namespace {

// The eight partial sums of an output added in order from 0, as the plain form does.
inline float SumInOrder(float32x4_t lo, float32x4_t hi) {
    // Float addition is not associative, so the lanes are stored and added one after another. A
    // pairwise horizontal add would be shorter but could round differently from the plain form.
    float t[2 * ivsimd::kWidth];
    vst1q_f32(t, lo);
    vst1q_f32(t + ivsimd::kWidth, hi);
    float s = 0;
    for (float v : t) {
        s += v;
    }
    return s;
}

// Exact, since any 16-bit integer fits in a float's 24-bit significand.
inline float32x4_t ToFloat(int16x4_t w) { return vcvtq_f32_s32(vmovl_s16(w)); }

// The eight partial sums of two (four) consecutive rows of gi 16-bit weights against x, each
// partial sum a lane, then each row's added in order.
inline void TwoRowsVec(const float* x, const short* r, int gi, float& s0, float& s1) {
    // The low vector holds partial sums 0 to 3 and the high one 4 to 7. With gi = 16, lane 0 of
    // the low vector gathers the products at positions 0 and 8. gi must be a multiple of 8, or the
    // last step would read past the inputs and into the next row of weights.
    float32x4_t a0l = vdupq_n_f32(0), a0h = a0l, a1l = a0l, a1h = a0l;
    for (int s = 0; s < gi; s += kFastInStep) {
        const float32x4_t xl = vld1q_f32(x + s);
        const float32x4_t xh = vld1q_f32(x + s + ivsimd::kWidth);
        const int16x8_t w0 = vld1q_s16(r + s);
        const int16x8_t w1 = vld1q_s16(r + gi + s);
        a0l = vmlaq_f32(a0l, xl, ToFloat(vget_low_s16(w0)));
        a0h = vmlaq_f32(a0h, xh, ToFloat(vget_high_s16(w0)));
        a1l = vmlaq_f32(a1l, xl, ToFloat(vget_low_s16(w1)));
        a1h = vmlaq_f32(a1h, xh, ToFloat(vget_high_s16(w1)));
    }
    s0 = SumInOrder(a0l, a0h);
    s1 = SumInOrder(a1l, a1h);
}

// The same arithmetic per row as TwoRowsVec, so it makes no difference to an output's bits whether
// its row is handled in a group of four or in a pair. What is saved is loading the inputs again.
inline void FourRowsVec(const float* x, const short* r, int gi, float& s0, float& s1, float& s2, float& s3) {
    float32x4_t a0l = vdupq_n_f32(0), a0h = a0l, a1l = a0l, a1h = a0l, a2l = a0l, a2h = a0l, a3l = a0l, a3h = a0l;
    for (int s = 0; s < gi; s += kFastInStep) {
        const float32x4_t xl = vld1q_f32(x + s);
        const float32x4_t xh = vld1q_f32(x + s + ivsimd::kWidth);
        const int16x8_t w0 = vld1q_s16(r + s);
        const int16x8_t w1 = vld1q_s16(r + gi + s);
        const int16x8_t w2 = vld1q_s16(r + 2 * gi + s);
        const int16x8_t w3 = vld1q_s16(r + 3 * gi + s);
        a0l = vmlaq_f32(a0l, xl, ToFloat(vget_low_s16(w0)));
        a0h = vmlaq_f32(a0h, xh, ToFloat(vget_high_s16(w0)));
        a1l = vmlaq_f32(a1l, xl, ToFloat(vget_low_s16(w1)));
        a1h = vmlaq_f32(a1h, xh, ToFloat(vget_high_s16(w1)));
        a2l = vmlaq_f32(a2l, xl, ToFloat(vget_low_s16(w2)));
        a2h = vmlaq_f32(a2h, xh, ToFloat(vget_high_s16(w2)));
        a3l = vmlaq_f32(a3l, xl, ToFloat(vget_low_s16(w3)));
        a3h = vmlaq_f32(a3h, xh, ToFloat(vget_high_s16(w3)));
    }
    s0 = SumInOrder(a0l, a0h);
    s1 = SumInOrder(a1l, a1h);
    s2 = SumInOrder(a2l, a2h);
    s3 = SumInOrder(a3l, a3h);
}

}  // namespace

// The two-output form's sums, vector by vector: four outputs share each load of the inputs, a last
// pair goes alone. Its eight partial sums per output are two vectors (multiply and add rounded
// separately: ARMv7 NEON has no fused form).
void nnneon::Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count) {
    // Each pass handles one vector; the weights start again at the first row while x and o move on
    // by their strides.
    for (int r = 0; r < count; ++r, x += xStride, o += yStride) {
        int k = 0;
        for (; k + 4 <= go; k += 4) {
            FourRowsVec(x, rows + static_cast<size_t>(k) * gi, gi, o[k], o[k + 1], o[k + 2], o[k + 3]);
        }
        // With go = 6 the loop above takes rows 0 to 3 and this one rows 4 and 5. An odd go would
        // make the last pair read a row and write an output beyond the end, hence the rule that go
        // is a multiple of 2.
        for (; k < go; k += 2) {
            TwoRowsVec(x, rows + static_cast<size_t>(k) * gi, gi, o[k], o[k + 1]);
        }
    }
}

// One output at a time: every output's sums are its own, and with two rows in one loop the compiler
// paired the rows' lanes and converted each weight on its own.
void nnplain::Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count) {
    for (int v = 0; v < count; ++v, x += xStride, o += yStride) {
        for (int k = 0; k < go; ++k) {
            const short* r = rows + static_cast<size_t>(k) * gi;
            // Eight separate partial sums are part of the result's definition, because they fix
            // the rounding order. A single running sum would give other bits than the vector
            // forms.
            float a[kFastInStep] = {};
            for (int s = 0; s < gi; s += kFastInStep) {
                for (int j = 0; j < kFastInStep; ++j) {
                    a[j] += x[s + j] * static_cast<float>(r[s + j]);
                }
            }
            float sum = 0;
            for (int j = 0; j < kFastInStep; ++j) {
                sum += a[j];
            }
            o[k] = sum;
        }
    }
}

#if defined(CORVANE_NN_SSE2)
namespace {

// The sum of a row's eight partial sums (lanes of lo, then of hi) in order from 0, as the plain form.
inline float SumInOrderSse2(__m128 lo, __m128 hi) {
    float t[2 * ivsimd::kWidth];
    _mm_storeu_ps(t, lo);
    _mm_storeu_ps(t + ivsimd::kWidth, hi);
    float s = 0;
    for (float v : t) {
        s += v;
    }
    return s;
}

// One row of gi 16-bit weights against V (2 to 4) vectors x + r * xStride, into y[r * yStride]: the
// plain form's eight partial sums per vector (lanes of two registers, each product rounded before
// its sum), each group of eight weights widened and converted once for all the vectors.
template <int V>
inline void RowOfMany(const float* x, size_t xStride, const short* row, int gi, float* y, size_t yStride) {
    // The template argument fixes V at compile time, so the tests on it cost nothing in the loop.
    // Accumulators of absent vectors stay zero and are not stored.
    __m128 l0 = _mm_setzero_ps(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0, h3 = l0;
    for (int s = 0; s < gi; s += kFastInStep) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s));
        // Pairing each weight with itself puts a copy in the upper half of a 32-bit lane, and the
        // arithmetic shift brings it down with its sign: -2 is 0xFFFE, becomes 0xFFFEFFFE and then
        // 0xFFFFFFFE. SSE2 has no direct sign-extending widening.
        const __m128 wl = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(w, w), 16));
        const __m128 wh = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(w, w), 16));
        const float* p = x + s;
        // Multiply and add are kept as two operations. A fused one would round once instead of
        // twice and break equality with the plain form.
        l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(p), wl));
        h0 = _mm_add_ps(h0, _mm_mul_ps(_mm_loadu_ps(p + ivsimd::kWidth), wh));
        p += xStride;
        l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(p), wl));
        h1 = _mm_add_ps(h1, _mm_mul_ps(_mm_loadu_ps(p + ivsimd::kWidth), wh));
        if (V > 2) {
            p += xStride;
            l2 = _mm_add_ps(l2, _mm_mul_ps(_mm_loadu_ps(p), wl));
            h2 = _mm_add_ps(h2, _mm_mul_ps(_mm_loadu_ps(p + ivsimd::kWidth), wh));
        }
        if (V > 3) {
            p += xStride;
            l3 = _mm_add_ps(l3, _mm_mul_ps(_mm_loadu_ps(p), wl));
            h3 = _mm_add_ps(h3, _mm_mul_ps(_mm_loadu_ps(p + ivsimd::kWidth), wh));
        }
    }
    // One weight row yields one output in each vector, so the results lie yStride apart.
    y[0] = SumInOrderSse2(l0, h0);
    y[yStride] = SumInOrderSse2(l1, h1);
    if (V > 2) y[2 * yStride] = SumInOrderSse2(l2, h2);
    if (V > 3) y[3 * yStride] = SumInOrderSse2(l3, h3);
}

}  // namespace

// Up to four vectors share each row of weights (RowOfMany); a single vector takes the plain form.
void nnsse2::Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count) {
    if (count < 2) {
        return nnplain::Rows16(x, xStride, rows, gi, go, o, yStride, count);
    }
    for (int k = 0; k < go; ++k) {
        const short* row = rows + static_cast<size_t>(k) * gi;
        switch (count) {
        case 2: RowOfMany<2>(x, xStride, row, gi, o + k, yStride); break;
        case 3: RowOfMany<3>(x, xStride, row, gi, o + k, yStride); break;
        // Stands for exactly four vectors. A larger count would leave the later ones unwritten,
        // and GroupCnnF32x16 keeps to that by passing at most kVectorsPerPass.
        default: RowOfMany<4>(x, xStride, row, gi, o + k, yStride); break;
        }
    }
}
#endif

namespace {

// The largest count that the rows16 kernels accept.
const int kVectorsPerPass = 4;

// The 16-bit product on `count` vectors (vector r's input at in + r * inStride, its output at
// out + r * outStride), each as its one-vector product. The two-output form covers every input and
// output only for these shapes; others take the exact form.
void GroupCnnF32x16(const NNKernels& k, const float* in, int inStride, const short* w, const float* bias, int I, int O,
                    int G, int has_bias, float* out, int outStride, int count, float s_in, float s_w) {
    // Guards the divisions by G below; out is left untouched.
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    // rows16 needs gi in eights and an even go, and rescale handles whole blocks of 16 outputs,
    // hence the test on O. I = 64, O = 32, G = 2 gives gi 32 and go 16 and qualifies. O = 24 gives
    // go 12 but leaves 8 outputs over, so it takes the loops below.
    if (gi > 7 && go > 3 && gi % kFastInStep == 0 && go % 2 == 0 && O % kBlock == 0) {
        const float f = 1.0f / (s_in * s_w);
        // Six vectors are handled as a pass of four and a pass of two.
        for (int r = 0; r < count; r += kVectorsPerPass) {
            const int n = count - r < kVectorsPerPass ? count - r : kVectorsPerPass;
            const float* x = in + static_cast<size_t>(r) * inStride;
            float* y = out + static_cast<size_t>(r) * outStride;
            for (int g = 0; g < G; ++g) {
                // Group g reads its own gi inputs and go * gi weights and leaves unscaled sums in
                // its go outputs.
                k.rows16(x + static_cast<size_t>(g) * gi, inStride, w + static_cast<size_t>(g) * go * gi, gi, go,
                         y + static_cast<size_t>(g) * go, outStride, n);
            }
            // Scaling waits until each group has written its sums, as rescale works on a vector's
            // whole run of O outputs and takes the bias from its start.
            for (int v = 0; v < n; ++v) {
                k.rescale(y + static_cast<size_t>(v) * outStride, const_cast<float*>(bias), O, f, has_bias);
            }
        }
        return;
    }
    // This path keeps one running sum per output and divides by the scales, whereas the fast path
    // adds eight partial sums and multiplies by a reciprocal. Their last bits can differ, so
    // moving a shape from one path to the other can change results.
    const float d = s_in * s_w;
    for (int r = 0; r < count; ++r) {
        const float* x0 = in + static_cast<size_t>(r) * inStride;
        float* y = out + static_cast<size_t>(r) * outStride;
        for (int g = 0; g < G; ++g) {
            const float* x = x0 + static_cast<size_t>(g) * gi;
            for (int o = 0; o < go; ++o) {
                const short* row = w + (static_cast<size_t>(g) * go + o) * gi;
                float s = 0;
                for (int i = 0; i < gi; ++i) {
                    s += x[i] * static_cast<float>(row[i]);
                }
                const int idx = g * go + o;
                y[idx] = has_bias ? s / d + bias[idx] : s / d;
            }
        }
    }
}

// The 8-bit product on one vector. 32-bit sums land in `out` and become floats in place.
void GroupCnn8x8(const NNKernels& k, const signed char* in, const signed char* w, const float* bias, int I, int O,
                 int G, int has_bias, float* out, float s_in, float s_w) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    // The integer sums borrow the output buffer, int and float both being 4 bytes wide here, so no
    // scratch memory is needed.
    int* acc = reinterpret_cast<int*>(out);
    // This test also decides how the weight bytes are read: packed panels inside, plain rows
    // below. It has to agree with the layout the loader produced, or the products would pair
    // inputs with the wrong weights.
    if (gi % 8 == 0 && go % 4 == 0) {
        // Panel form over the loader's packed weights.
        for (int g = 0; g < G; ++g) {
            k.panel(gi, go, w + static_cast<size_t>(g) * gi * go, in + static_cast<size_t>(g) * gi,
                    acc + static_cast<size_t>(g) * go);
        }
        k.int_to_float(out, acc, const_cast<float*>(bias), O, 1.0f / (s_in * s_w), has_bias);
        return;
    }
    // Row-major weights: each group a mat-vec, then each sum divided by the scales.
    const float d = s_in * s_w;
    for (int g = 0; g < G; ++g) {
        if (go > 0 && gi >= 0) {
            k.rows(go, gi, w + static_cast<size_t>(g) * go * gi, in + static_cast<size_t>(g) * gi,
                   acc + static_cast<size_t>(g) * go);
        }
    }
    // Going through bytes and memcpy lets the same storage be read as an integer and written as a
    // float without breaking the aliasing rules. Each sum is copied out before its four bytes are
    // overwritten.
    char* bytes = reinterpret_cast<char*>(out);
    for (int idx = 0; idx < G * go; ++idx) {
        int32_t s;
        std::memcpy(&s, bytes + 4 * static_cast<size_t>(idx), 4);
        const float v = has_bias ? static_cast<float>(s) / d + bias[idx] : static_cast<float>(s) / d;
        std::memcpy(bytes + 4 * static_cast<size_t>(idx), &v, 4);
    }
}

}  // namespace

// With a count of 1 only vector 0 is visited, so the strides passed here have no effect.
void group_cnn_f32_16(const float* in, const short* w, const float* bias, int I, int O, int G, int has_bias, float* out,
                      float s_in, float s_w) {
    GroupCnnF32x16(NNEngineKernels(), in, I, w, bias, I, O, G, has_bias, out, O, 1, s_in, s_w);
}

void group_cnn_8_8(const signed char* in, const signed char* w, const float* bias, int I, int O, int G, int has_bias,
                   float* out, float s_in, float s_w) {
    GroupCnn8x8(NNEngineKernels(), in, w, bias, I, O, G, has_bias, out, s_in, s_w);
}

void group_cnn_f32_16(const NNKernels& k, const float* in, int inStride, const short* w, const float* bias, int I,
                      int O, int G, int has_bias, float* out, int outStride, int count, float s_in, float s_w) {
    GroupCnnF32x16(k, in, inStride, w, bias, I, O, G, has_bias, out, outStride, count, s_in, s_w);
}

// In the panel form through the many-vector kernel, which gives each vector the single kernel's sums.
void group_cnn_8_8(const NNKernels& k, const signed char* in, int inStride, const signed char* w, const float* bias,
                   int I, int O, int G, int has_bias, float* out, int outStride, int count, float s_in, float s_w) {
    // Both stay 0 for G < 1, which avoids the division; the test below then sends that case to
    // GroupCnn8x8, which returns at once.
    const int gi = G >= 1 ? I / G : 0;
    const int go = G >= 1 ? O / G : 0;
    if (count < 2 || G < 1 || gi % 8 != 0 || go % 4 != 0) {
        // Single vectors and row-major shapes go one at a time, because panel_many reads packed
        // panels only.
        for (int r = 0; r < count; ++r) {
            GroupCnn8x8(k, in + static_cast<size_t>(r) * inStride, w, bias, I, O, G, has_bias,
                        out + static_cast<size_t>(r) * outStride, s_in, s_w);
        }
        return;
    }
    int* acc = reinterpret_cast<int*>(out);
    for (int g = 0; g < G; ++g) {
        // One call computes group g for all the vectors, with sums outStride apart. Conversion
        // must wait for the last group, since each vector is converted over its full O outputs.
        k.panel_many(gi, go, w + static_cast<size_t>(g) * gi * go, in + static_cast<size_t>(g) * gi, inStride,
                     acc + static_cast<size_t>(g) * go, outStride, count);
    }
    for (int v = 0; v < count; ++v) {
        k.int_to_float(out + static_cast<size_t>(v) * outStride, acc + static_cast<size_t>(v) * outStride,
                       const_cast<float*>(bias), O, 1.0f / (s_in * s_w), has_bias);
    }
}

// Unscaled float product with row-major weights, summed in one running total per output. The
// inputs are read again for each output of a group, so out must not overlap in.
void group_cnn_f32_f32(const float* in, const float* w, const float* bias, int I, int O, int G, int has_bias,
                       float* out) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    for (int g = 0; g < G; ++g) {
        for (int o = 0; o < go; ++o) {
            const float* r = w + (static_cast<size_t>(g) * go + o) * gi;
            float s = 0;
            for (int i = 0; i < gi; ++i) {
                s += in[static_cast<size_t>(g) * gi + i] * r[i];
            }
            const int idx = g * go + o;
            out[idx] = has_bias ? s + bias[idx] : s;
        }
    }
}

void group_cnn_f32_8(const float* in, const char* w, const float* bias, int I, int O, int G, int has_bias, float* out,
                     float s_in, float s_w) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    const float d = s_in * s_w;
    for (int g = 0; g < G; ++g) {
        for (int o = 0; o < go; ++o) {
            // The weights are read as unsigned bytes, so 0xFF weighs 255 here, while the signed
            // char products take it as -1.
            const unsigned char* r = reinterpret_cast<const unsigned char*>(w) + (static_cast<size_t>(g) * go + o) * gi;
            float s = 0;
            for (int i = 0; i < gi; ++i) {
                s += in[static_cast<size_t>(g) * gi + i] * static_cast<float>(r[i]);
            }
            const int idx = g * go + o;
            out[idx] = has_bias ? s / d + bias[idx] : s / d;
        }
    }
}

void group_cnn_f32_f32_M(const float* in, const float* w, float* bias, int I, int O, int G, int has_bias, float* out,
                         int frames) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    for (int g = 0; g < G; ++g) {
        // Inputs and outputs are group-major here: with 4 frames and gi = 8, group 1 starts at
        // input 32. The weights have no frame dimension, so their offset leaves frames out.
        linalg_gemm_w_packed_float(frames, go, gi, in + static_cast<size_t>(g) * frames * gi,
                                   w + static_cast<size_t>(g) * gi * go, out + static_cast<size_t>(g) * frames * go);
    }
    // Adds the bias and reorders the outputs to frame-major in the same buffer.
    Float32_To_Float32_M1(out, out, bias, go, G, frames, has_bias);
}

void group_cnn_8_8_M(const signed char* in, const signed char* w, float* bias, int I, int O, int G, int has_bias,
                     float* out, int frames, float s_in, float s_w) {
    if (G < 1) {
        return;
    }
    // The sums are written into out and then converted and reordered in place. frames * O must
    // stay within NN_M_MAX_VALUES: past 20480 the conversion does nothing, and out would keep
    // group-major integer sums.
    int* acc = reinterpret_cast<int*>(out);
    group_cnn_8_8_M_share(in, w, I, O, G, acc, frames);
    Int32_To_Float32_M(out, acc, bias, O / G, G, frames, 1.0f / (s_in * s_w), has_bias);
}

// Stops at the raw sums: out holds group-major 32-bit integers with neither scale nor bias
// applied, and both are left to the caller.
void group_cnn_8_8_M_share(const signed char* in, const signed char* w, int I, int O, int G, int* out, int frames) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    for (int g = 0; g < G; ++g) {
        linalg_gemm_w_packed(frames, go, gi, in + static_cast<size_t>(g) * frames * gi,
                             w + static_cast<size_t>(g) * gi * go, out + static_cast<size_t>(g) * frames * go);
    }
}

// Keeps the format of its input: M is 2^30 / s_w, so dividing by 2^30 leaves acc / s_w, to which
// the bias is added in the same format (Q20 from Layer_CNN_i16_Int). With s_w = 1024, M is 2^20;
// an input of 1048576 (1.0) against a weight of 512 gives 2^29, then 524288, which is 0.5.
void group_cnn_f32_16_Int(const int* in, const short* w, const int* bias, int I, int O, int G, int has_bias, int* out,
                          int M) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    for (int g = 0; g < G; ++g) {
        for (int o = 0; o < go; ++o) {
            const short* r = w + (static_cast<size_t>(g) * go + o) * gi;
            const int* x = in + static_cast<size_t>(g) * gi;
            const int idx = g * go + o;
            if (has_bias) {
                int64_t acc = 0;
                for (int i = 0; i < gi; ++i) {
                    acc += static_cast<int64_t>(x[i]) * r[i];
                }
                // The scaled sum and the bias are added as doubles and truncated toward zero once,
                // then saturated to int.
                out[idx] = ToInt32(TruncClamp(static_cast<double>(acc) * M / kQ30 + bias[idx]));
            } else {
                float sum = 0;
                for (int i = 0; i < gi; ++i) {
                    // Each product keeps its low 32 bits; the multiplication is unsigned because
                    // signed overflow would be undefined. The sum is then a float, so this branch
                    // rounds differently from the exact 64-bit one above.
                    sum += static_cast<float>(
                        static_cast<int32_t>(static_cast<uint32_t>(x[i]) * static_cast<uint32_t>(r[i])));
                }
                out[idx] = ToInt32(TruncClamp(static_cast<double>(sum) * M / kQ30));
            }
        }
    }
}

void group_cnn_f32_16_Int2(const short* in, const short* w, const short* bias, int I, int O, int G, int has_bias,
                           short* out, int M) {
    // Without a bias the function returns with out unchanged, so no null bias is read below.
    if (G < 1 || !has_bias) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    for (int g = 0; g < G; ++g) {
        for (int o = 0; o < go; ++o) {
            const short* r = w + (static_cast<size_t>(g) * go + o) * gi;
            const short* x = in + static_cast<size_t>(g) * gi;
            int64_t acc = 0;
            for (int i = 0; i < gi; ++i) {
                acc += static_cast<int64_t>(x[i]) * r[i];
            }
            const int idx = g * go + o;
            // Dividing by 2^33 instead of 2^30 drops three fraction bits, so Q10 inputs meet the
            // Q7 bias. With s_w = 1024, an input of 1024 (1.0) and a weight of 512 give 2^19 *
            // 2^20 / 2^33 = 64, which is 0.5 in Q7. Results beyond a short wrap.
            out[idx] = LowHalf(TruncClamp(static_cast<double>(acc) * M / kQ33 + bias[idx]));
        }
    }
}

void group_cnn_8_8_Int(const signed char* in, const signed char* w, const short* bias, int I, int O, int G,
                       int has_bias, short* out, float s_in, float s_w) {
    if (G < 1) {
        return;
    }
    const int gi = I / G;
    const int go = O / G;
    // Held in 64 bits so that acc * M below does not overflow an int.
    const int64_t M = Multiplier(static_cast<double>(s_in * s_w));
    for (int g = 0; g < G; ++g) {
        for (int o = 0; o < go; ++o) {
            const signed char* r = w + (static_cast<size_t>(g) * go + o) * gi;
            const signed char* x = in + static_cast<size_t>(g) * gi;
            int32_t acc = 0;
            for (int i = 0; i < gi; ++i) {
                // The largest product, -128 * -128 = 16384, fits 16 bits, so the cast loses
                // nothing.
                acc += static_cast<int16_t>(x[i] * r[i]);
            }
            const int idx = g * go + o;
            // The divisor sets the output format. For a scale product of 1024, M is 2^20, and a
            // sum of 512 (0.5) gives 64 with a bias, which is Q7 like the bias, and 8 without one,
            // which is Q4. The division truncates toward zero before the bias is added.
            out[idx] = has_bias ? LowHalf(acc * M / kQ23 + bias[idx]) : LowHalf(acc * M / kQ26);
        }
    }
}

// ---- FSMN ----

void vec_mul_and_add_int8(const signed char* a, const signed char* b, int n, int* acc) {
    // Only whole blocks of 32 are accumulated: for n = 40 the last 8 sums keep their earlier
    // values. Callers that start from zeroed sums therefore get 0 there.
    const int m = n / kFsmnBlock * kFsmnBlock;
    for (int i = 0; i < m; ++i) {
        acc[i] += static_cast<int16_t>(a[i] * b[i]);
    }
}

// The float version steps in blocks of 16, so the same width can leave a different tail than the
// 8-bit one.
void vec_mul_and_add_quan(const float* a, const float* b, int n, float* acc) {
    const int m = n / kBlock * kBlock;
    for (int i = 0; i < m; ++i) {
        acc[i] += a[i] * b[i];
    }
}

// Covers all n values. The product is formed exactly in int, and just the addition rounds.
void vec_mul_and_add_quan(const signed char* a, const signed char* b, int n, float* acc) {
    for (int i = 0; i < n; ++i) {
        acc[i] += static_cast<float>(a[i] * b[i]);
    }
}

namespace {

// acc += each stored memory row (oldest first) times its coefficient row, in exact int32 sums.
void FsmnAccumulateInt8(const FSMN_MemBlock<signed char>* block, const signed char* W, int* acc) {
    const FsmnWalk walk = Walk(block);
    const int width = block->width;
    for (int j = 0; j < walk.k; ++j) {
        const int r = MemRow(block, walk.pos, walk.k, j);
        // The coefficients are aligned on the newest frame. With 5 rows and counter 2, memory rows
        // 0, 1, 2 meet coefficient rows 2, 3, 4, so the rows for frames that have not arrived are
        // skipped.
        const int c = block->rows - walk.k + j;
        vec_mul_and_add_int8(block->data + static_cast<size_t>(r) * width, W + static_cast<size_t>(c) * width, width,
                             acc);
    }
}

void FsmnQuan(const NNKernels& k, FSMN_MemBlock<signed char>* block, const signed char* W, float* y, float f) {
    // Also keeps Walk from taking a remainder by zero rows.
    if (block->rows < 1 || block->width < 0) {
        return;
    }
    const int width = block->width;
    int* acc = reinterpret_cast<int*>(y);
    // The accumulation adds to what is there, so the borrowed output buffer has to be cleared
    // first.
    std::memset(acc, 0, sizeof(int) * width);
    FsmnAccumulateInt8(block, W, acc);
    k.int_to_float(y, acc, nullptr, width, f, 0);
}

}  // namespace

void fsmn_quan(FSMN_MemBlock<signed char>* block, const signed char* W, float* y, float f) {
    FsmnQuan(NNEngineKernels(), block, W, y, f);
}

// Gives zeros until the counter reaches d, then the usual result. It runs the engine's kernels,
// having no kernel set of its own to choose.
void fsmn_quan(FSMN_MemBlock<signed char>* block, const signed char* W, float* y, float f, int d) {
    if (block->counter < d) {
        std::memset(y, 0, sizeof(float) * (block->width > 0 ? block->width : 0));
        return;
    }
    fsmn_quan(block, W, y, f);
}

// The same walk over memory and coefficients as the 8-bit form, but summed in float and with no
// scale to undo.
void fsmn_float(FSMN_MemBlock<float>* block, const float* W, float* y) {
    if (block->rows < 1 || block->width < 0) {
        return;
    }
    const FsmnWalk walk = Walk(block);
    const int width = block->width;
    std::memset(y, 0, sizeof(float) * width);
    for (int j = 0; j < walk.k; ++j) {
        const int r = MemRow(block, walk.pos, walk.k, j);
        vec_mul_and_add_quan(block->data + static_cast<size_t>(r) * width,
                             W + static_cast<size_t>(block->rows - walk.k + j) * width, width, y);
    }
}

void fsmn_quan_Int(FSMN_MemBlock<signed char>* block, const signed char* W, short* y, int M) {
    // The width is limited by the fixed stack array below. Beyond it y is left as it was, so
    // callers have to respect the limit themselves.
    if (block->rows < 1 || block->width < 0 || block->width > NN_FSMN_INT_MAX_WIDTH) {
        return;
    }
    const int width = block->width;
    int acc[NN_FSMN_INT_MAX_WIDTH] = {};
    FsmnAccumulateInt8(block, W, acc);
    for (int i = 0; i < width; ++i) {
        // M is 2^30 / scale, so dividing by 2^26 leaves 4 fraction bits: with a scale of 1024 a
        // sum of 512 gives 8, which is 0.5 in Q4. Values outside a short wrap.
        y[i] = LowHalf(static_cast<int64_t>(acc[i]) * M / kQ26);
    }
}

void fsmn_quan_Int(FSMN_MemBlock<signed char>* block, const signed char* W, short* y, int M, int d) {
    // The zeros are shorts here, so the byte count differs from the float version's.
    if (block->counter < d) {
        std::memset(y, 0, sizeof(short) * (block->width > 0 ? block->width : 0));
        return;
    }
    fsmn_quan_Int(block, W, y, M);
}

// ---- layer wrappers ----

void Layer_CNN_i16(NNLayerV2* layer, float* in, float* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    // The inputs are plain floats, so their scale is 1 and the weight scale alone is divided out.
    group_cnn_f32_16(in, reinterpret_cast<const short*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out, 1.0f, a.s_w);
}

void Layer_CNN_i8(NNLayerV2* layer, float* in, signed char* scratch, float* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    Float32_To_Int8(scratch, in, a.I, NN_ACT_SCALE);
    group_cnn_8_8(scratch, reinterpret_cast<const signed char*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out,
                  NN_ACT_SCALE, a.s_w);
}

void Layer_CNN_i16(const NNKernels& k, NNLayerV2* layer, float* in, int inStride, float* out, int outStride,
                   int count) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    group_cnn_f32_16(k, in, inStride, reinterpret_cast<const short*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out,
                     outStride, count, 1.0f, a.s_w);
}

void Layer_CNN_i8(const NNKernels& k, NNLayerV2* layer, float* in, int inStride, signed char* scratch, float* out,
                  int outStride, int count) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    for (int r = 0; r < count; ++r) {
        k.quantise(scratch + static_cast<size_t>(r) * a.I, in + static_cast<size_t>(r) * inStride, a.I, NN_ACT_SCALE);
    }
    group_cnn_8_8(k, scratch, a.I, reinterpret_cast<const signed char*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out,
                  outStride, count, NN_ACT_SCALE, a.s_w);
}

// For inputs that are bytes already. They must have been quantised with NN_ACT_SCALE, since that
// is the scale divided out.
void Layer_CNN_i8(NNLayerV2* layer, signed char* in, float* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    group_cnn_8_8(in, reinterpret_cast<const signed char*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out, NN_ACT_SCALE,
                  a.s_w);
}

void Layer_CNN_f32(NNLayerV2* layer, float* in, float* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    group_cnn_f32_f32(in, reinterpret_cast<const float*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out);
}

void Layer_CNN_f32_M(NNLayerV2* layer, float* in, float* scratch, float* out, int frames) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    Float32_To_Float32_M(scratch, in, a.I, a.G, frames);
    group_cnn_f32_f32_M(scratch, reinterpret_cast<const float*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out, frames);
}

void Layer_CNN_i8_M(NNLayerV2* layer, float* in, signed char* scratch, float* out, int frames) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    Float32_To_Int8_M(scratch, in, a.I, a.G, frames, NN_ACT_SCALE);
    group_cnn_8_8_M(scratch, reinterpret_cast<const signed char*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out, frames,
                    NN_ACT_SCALE, a.s_w);
}

void Layer_CNN_i8_M1(NNLayerV2* layer, signed char* in, signed char* scratch, float* out, int frames) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    // The bytes are only regrouped here, not scaled. Int8_To_Int8_M moves 16 bytes at a time, so I
    // / G must be a multiple of 16.
    Int8_To_Int8_M(scratch, in, a.I, a.G, frames);
    group_cnn_8_8_M(scratch, reinterpret_cast<const signed char*>(a.w), a.bias, a.I, a.O, a.G, a.has_bias, out, frames,
                    NN_ACT_SCALE, a.s_w);
}

// Despite its type, out receives the bits of 32-bit integer sums in group-major order. They are
// not usable as floats until the caller has converted them.
void Layer_CNN_i8_M_share(NNLayerV2* layer, float* in, signed char* scratch, float* out, int frames) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    Float32_To_Int8_M(scratch, in, a.I, a.G, frames, NN_ACT_SCALE);
    group_cnn_8_8_M_share(scratch, reinterpret_cast<const signed char*>(a.w), a.I, a.O, a.G,
                          reinterpret_cast<int*>(out), frames);
}

void Layer_FSMN_i8(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out) {
    Layer_FSMN_i8(NNEngineKernels(), layer, block, counter, out);
}

void Layer_FSMN_i8(const NNKernels& k, NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out) {
    if (!Usable(layer)) {
        return;
    }
    // Walk reads the counter from the block, so it must be stored before the sums are formed. It
    // remains there after the call.
    block->counter = counter;
    FsmnQuan(k, block, Int8Weights(layer), out, FsmnScale(layer));
}

void Layer_FSMN_i8(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out, int d) {
    if (!Usable(layer)) {
        return;
    }
    // The counter is stored even while it is below d and the output is zeros.
    block->counter = counter;
    fsmn_quan(block, Int8Weights(layer), out, FsmnScale(layer), d);
}

void Layer_FSMN_f32(NNLayerV2* layer, FSMN_MemBlock<float>* block, int counter, float* out) {
    if (!Usable(layer)) {
        return;
    }
    block->counter = counter;
    // No scale is passed because float weights and float memory carry none.
    fsmn_float(block, reinterpret_cast<const float*>(NNLayerParam(layer, NN_PARAM_WEIGHT)), out);
}

void Layer_FSMN_i8_Int(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, short* out) {
    if (!Usable(layer)) {
        return;
    }
    block->counter = counter;
    // The output is Q4, the format in which Layer_BN_f32_Int takes its values.
    fsmn_quan_Int(block, Int8Weights(layer), out, FsmnMultiplier(layer));
}

void Layer_FSMN_i8_Int(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, short* out, int d) {
    if (!Usable(layer)) {
        return;
    }
    block->counter = counter;
    fsmn_quan_Int(block, Int8Weights(layer), out, FsmnMultiplier(layer), d);
}

void Layer_BN_f32(NNLayerV2* layer, float* x) { NNEngineKernels().batch_norm(layer, x); }

void nnneon::BatchNorm(NNLayerV2* layer, float* x) {
    const float *mult, *offset;
    if (!BnParams(layer, &mult, &offset)) {
        return;
    }
    // Rounds down to a multiple of 4: a layer of 10 outputs has its first 8 normalised and the
    // other 2 left as they were.
    const int m = NNLayerOutDim(layer) / kBnBlock * kBnBlock;
    for (int i = 0; i < m; i += ivsimd::kWidth) {
        // The offset is the addend, so a lane computes offset + x * mult. Addition commutes, so
        // this matches the plain form's x * mult + offset.
        vst1q_f32(x + i, vmlaq_f32(vld1q_f32(offset + i), vld1q_f32(x + i), vld1q_f32(mult + i)));
    }
}

void nnplain::BatchNorm(NNLayerV2* layer, float* x) {
    const float *mult, *offset;
    if (!BnParams(layer, &mult, &offset)) {
        return;
    }
    const int m = NNLayerOutDim(layer) / kBnBlock * kBnBlock;
    for (int i = 0; i < m; ++i) {
        // Writes over its own input, so a second call would normalise twice.
        x[i] = x[i] * mult[i] + offset[i];
    }
}

void Layer_CNN_i8_Int(NNLayerV2* layer, signed char* in, signed char* /*scratch*/, short* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    const std::vector<short> bias = BiasQ7(a);
    // An empty vector becomes a null bias. That happens when has_bias is 0 or there are no
    // outputs, and in neither case is the bias read.
    group_cnn_8_8_Int(in, reinterpret_cast<const signed char*>(a.w), bias.empty() ? nullptr : bias.data(), a.I, a.O,
                      a.G, a.has_bias, out, NN_ACT_SCALE, a.s_w);
}

void Layer_CNN_i16_Int(NNLayerV2* layer, int* in, int* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    std::vector<int> bias;
    if (a.has_bias && a.O > 0) {
        bias.resize(a.O);
        for (int i = 0; i < a.O; ++i) {
            const double v = static_cast<double>(a.bias[i]) * kBiasQ20;
            // Adding half away from zero before the truncation rounds to nearest: 2.5 becomes 3
            // and -2.5 becomes -3. Values beyond an int saturate.
            bias[i] = ToInt32(TruncClamp(v > 0 ? v + 0.5 : v - 0.5));
        }
    }
    group_cnn_f32_16_Int(in, reinterpret_cast<const short*>(a.w), bias.empty() ? nullptr : bias.data(), a.I, a.O, a.G,
                         a.has_bias, out, Multiplier(a.s_w));
}

void Layer_CNN_i16_Int2(NNLayerV2* layer, short* in, short* out) {
    if (!Usable(layer)) {
        return;
    }
    const LayerArgs a = Args(layer);
    const std::vector<short> bias = BiasQ7(a);
    // The Q7 bias fixes the output format, and the product's shift then expects Q10 inputs. A
    // layer without a bias leaves out unchanged.
    group_cnn_f32_16_Int2(in, reinterpret_cast<const short*>(a.w), bias.empty() ? nullptr : bias.data(), a.I, a.O, a.G,
                          a.has_bias, out, Multiplier(a.s_w));
}

void Layer_BN_f32_Int(NNLayerV2* layer, short* x) {
    const float *mult, *offset;
    if (!BnParams(layer, &mult, &offset)) {
        return;
    }
    const int n = NNLayerOutDim(layer);
    // Covers each output, with no rounding down to fours as in the float form.
    for (int i = 0; i < n; ++i) {
        const int64_t m = ToInt32(TruncClamp(static_cast<double>(mult[i] * kBnMultQ13)));
        const int64_t o = ToInt32(TruncClamp(static_cast<double>(offset[i] * kBnOffsetQ17)));
        // A Q13 multiplier times a Q4 value is Q17, which is why the offset is Q17; dividing by
        // 2^13 returns to Q4. With mult 0.5 (4096), offset 1.0 (131072) and x = 32 (2.0), 131072 +
        // 131072 = 262144, and dividing by 8192 gives 32, again 2.0. Results beyond a short wrap.
        x[i] = static_cast<short>(LowHalf((m * x[i] + o) / static_cast<int64_t>(kBnMultQ13)));
    }
}
