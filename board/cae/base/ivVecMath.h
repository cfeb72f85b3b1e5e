// Exponential and logarithm of four floats at a time, for the per-bin gain rules (a libm call per
// bin costs the board more than the rest of those rules). Built from separately rounded multiplies
// and adds (vmlaq and vmlsq round the product first on both builds), integer operations and
// truncating conversions only, so the board and the PC give the
// same bits. Errors against the exact values, over the whole float range (tests/test_base_vecmath):
//   Exp, Exp10, Log  at most 1.5 ULP;  Log10  at most 2.5 ULP.
// Special values as libm gives them: Log(0) = -inf, Log(x < 0) = NaN, Log(+inf) = +inf, subnormal
// inputs of Log exact; Exp(-inf) = 0, Exp(+inf) and overflow = +inf; NaN gives NaN (its sign and
// payload are not kept). One departure: results of Exp and Exp10 below the smallest normal float
// are 0 (the board's vector unit flushes them, so the PC does too).
#ifndef IV_VEC_MATH_H
#define IV_VEC_MATH_H

#include "ivSimd.h"

namespace ivvec {

// A power that a stage holds from hop to hop, falling by a factor each time (a peak hold), is 0 under
// this. In a silence what is held falls into subnormal floats, which are slow on the board's VFP and
// on a PC without flush-to-zero (and the board's vector unit flushes them where its scalar code does
// not). On the 16-bit scale one step of the samples gives a bin a power of the order of the
// transform's length: a floor this far under it changes no output. It is 2^26 times the least normal
// float, so a held power over it falls to a normal float for any fall above 2^-26.
constexpr float kHeldPowerFloor = 1e-30f;

// x < c, x <= c and x > c for a positive constant c, as the scalar comparisons give them for every
// x (false for NaN, subnormals exact): compared as integers, because GCC spells NEON's float
// comparisons, which flush subnormals, out lane by lane in VFP.
inline uint32x4_t LessThanPositive(float32x4_t x, float c) {
    const int32x4_t bits = vreinterpretq_s32_f32(x);
    return vbicq_u32(vcltq_s32(bits, vreinterpretq_s32_f32(vdupq_n_f32(c))), ivsimd::IsNan(x));
}
inline uint32x4_t LessEqualPositive(float32x4_t x, float c) {
    const int32x4_t bits = vreinterpretq_s32_f32(x);
    return vbicq_u32(vcleq_s32(bits, vreinterpretq_s32_f32(vdupq_n_f32(c))), ivsimd::IsNan(x));
}
inline uint32x4_t GreaterThanPositive(float32x4_t x, float c) {
    const int32x4_t bits = vreinterpretq_s32_f32(x);
    return vbicq_u32(vcgtq_s32(bits, vreinterpretq_s32_f32(vdupq_n_f32(c))), ivsimd::IsNan(x));
}

// x < c ? c : x and x > c ? c : x for a positive constant c, as the scalar forms give them for
// every x (a NaN x stays). On the PC SSE's maximum and minimum, whose NaN rule is that one.
inline float32x4_t RaiseTo(float32x4_t x, float c) {
#if defined(IV_SIMD_SSE_COMPARE)
    return ivsimd::Max(vdupq_n_f32(c), x);
#else
    return vbslq_f32(LessThanPositive(x, c), vdupq_n_f32(c), x);
#endif
}
inline float32x4_t LowerTo(float32x4_t x, float c) {
#if defined(IV_SIMD_SSE_COMPARE)
    return ivsimd::Min(vdupq_n_f32(c), x);
#else
    return vbslq_f32(GreaterThanPositive(x, c), vdupq_n_f32(c), x);
#endif
}

namespace detail {

// 2^n exp(r) for |r| <= ln2 / 2 (a little more is fine) and n in [-150, 129]: a degree-7 Taylor-
// like polynomial fitted on that interval, then the power of two in two halves so that 2^128 and
// results just above the underflow need no special case; results below FLT_MIN become 0.
inline float32x4_t ExpCore(float32x4_t r, int32x4_t n) {
    float32x4_t p = vdupq_n_f32(1.9875691500e-4f);
    p = vmlaq_f32(vdupq_n_f32(1.3981999507e-3f), p, r);
    p = vmlaq_f32(vdupq_n_f32(8.3334519073e-3f), p, r);
    p = vmlaq_f32(vdupq_n_f32(4.1665795894e-2f), p, r);
    p = vmlaq_f32(vdupq_n_f32(1.6666665459e-1f), p, r);
    p = vmlaq_f32(vdupq_n_f32(5.0000001201e-1f), p, r);
    const float32x4_t r2 = vmulq_f32(r, r);
    p = vaddq_f32(vmlaq_f32(r, p, r2), vdupq_n_f32(1.0f));
    const int32x4_t n1 = vshrq_n_s32(n, 1);
    const int32x4_t n2 = vsubq_s32(n, n1);
    const int32x4_t bias = vdupq_n_s32(127);
    const float32x4_t s1 = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(n1, bias), 23));
    const float32x4_t s2 = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(n2, bias), 23));
    const float32x4_t y = vmulq_f32(vmulq_f32(p, s1), s2);
    // Below FLT_MIN: 0 (NEON has already flushed it; SSE has a subnormal).
    const uint32x4_t tiny = ivsimd::LessBelowSignBit(ivsimd::AbsBits(y), 0x00800000u);
    return vreinterpretq_f32_u32(vbicq_u32(vreinterpretq_u32_f32(y), tiny));
}

// Round to nearest (halves away from zero) of a float known to be within int range.
inline int32x4_t RoundToInt(float32x4_t t) {
    const uint32x4_t sign = vandq_u32(vreinterpretq_u32_f32(t), vdupq_n_u32(0x80000000u));
    const float32x4_t half = vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(vdupq_n_f32(0.5f)), sign));
#if defined(IV_SIMD_SSE_COMPARE)
    // SSE's truncation alone: SIMDe adds NEON's saturation and NaN-to-0 in six more instructions,
    // which arguments in range never need (a NaN lane's result is replaced by the callers).
    return simde_int32x4_from_m128i(_mm_cvttps_epi32(simde_float32x4_to_m128(vaddq_f32(t, half))));
#else
    return vcvtq_s32_f32(vaddq_f32(t, half));
#endif
}

// NaN lanes of x in place of the lanes of y.
inline float32x4_t KeepNan(float32x4_t x, float32x4_t y) { return vbslq_f32(ivsimd::IsNan(x), x, y); }

}  // namespace detail

// e^x.
inline float32x4_t Exp(float32x4_t x) {
    // Outside [-104, 89] the result is 0 or inf anyway; the clamp keeps n in ExpCore's range.
    // A NaN x gives x (KeepNan), whatever the clamp made of it.
    const float32x4_t c = ivsimd::ClampNumbers(x, vdupq_n_f32(-104.0f), vdupq_n_f32(89.0f));
    const int32x4_t n = detail::RoundToInt(vmulq_f32(c, vdupq_n_f32(1.44269504089f)));
    const float32x4_t nf = vcvtq_f32_s32(n);
    // ln2 in two parts, the first with few enough bits that n times it is exact.
    float32x4_t r = vmlsq_f32(c, nf, vdupq_n_f32(0.693359375f));
    r = vmlsq_f32(r, nf, vdupq_n_f32(-2.12194440e-4f));
    return detail::KeepNan(x, detail::ExpCore(r, n));
}

// 10^x, reduced by powers of two in base 10 first (exp(x ln10) would lose the rounding of x ln10,
// up to 2^-24 |x ln10|, in the result).
inline float32x4_t Exp10(float32x4_t x) {
    const float32x4_t c = ivsimd::ClampNumbers(x, vdupq_n_f32(-46.0f), vdupq_n_f32(39.0f));
    const int32x4_t n = detail::RoundToInt(vmulq_f32(c, vdupq_n_f32(3.32192809489f)));
    const float32x4_t nf = vcvtq_f32_s32(n);
    // log10(2) in two parts, the first exact times n.
    float32x4_t t = vmlsq_f32(c, nf, vdupq_n_f32(3.0078125e-1f));
    t = vmlsq_f32(t, nf, vdupq_n_f32(2.48745663981e-4f));
    const float32x4_t r = vmulq_f32(t, vdupq_n_f32(2.30258509299f));
    return detail::KeepNan(x, detail::ExpCore(r, n));
}

namespace detail {

// The logarithm from a normal float's bits nbits and its exponent e (the bits' exponent field less
// 126, or a subnormal's, normalised).
inline float32x4_t LogCore(uint32x4_t nbits, int32x4_t e) {
    // Mantissa m in [0.5, 1); below sqrt(1/2) it is doubled and e lowered, so f = m - 1 lies in
    // [sqrt(1/2) - 1, sqrt(2) - 1].
    float32x4_t m =
        vreinterpretq_f32_u32(vorrq_u32(vandq_u32(nbits, vdupq_n_u32(0x007fffffu)), vdupq_n_u32(0x3f000000u)));
    const uint32x4_t low = ivsimd::LessBelowSignBit(vreinterpretq_u32_f32(m), 0x3f3504f3u);  // sqrt(1/2)
    e = vaddq_s32(e, vreinterpretq_s32_u32(low));                                            // the mask is -1
    m = vbslq_f32(low, vaddq_f32(m, m), m);
    const float32x4_t f = vsubq_f32(m, vdupq_n_f32(1.0f));
    const float32x4_t z = vmulq_f32(f, f);
    float32x4_t p = vdupq_n_f32(7.0376836292e-2f);
    p = vmlaq_f32(vdupq_n_f32(-1.1514610310e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(1.1676998740e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(-1.2420140846e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(1.4249322787e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(-1.6668057665e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(2.0000714765e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(-2.4999993993e-1f), p, f);
    p = vmlaq_f32(vdupq_n_f32(3.3333331174e-1f), p, f);
    const float32x4_t ef = vcvtq_f32_s32(e);
    float32x4_t y = vmulq_f32(vmulq_f32(p, f), z);
    y = vmlaq_f32(y, ef, vdupq_n_f32(-2.12194440e-4f));
    y = vmlsq_f32(y, z, vdupq_n_f32(0.5f));
    return vmlaq_f32(vaddq_f32(f, y), ef, vdupq_n_f32(0.693359375f));
}

}  // namespace detail

// Natural logarithm.
inline float32x4_t Log(float32x4_t x) {
    const uint32x4_t bits = vreinterpretq_u32_f32(x);
    // Lanes that are all positive normal numbers (the common case: bits from 2^23 up to below
    // infinity's) need none of the special cases below, which would leave their results as they are.
    const uint32x4_t special = vcgeq_u32(vsubq_u32(bits, vdupq_n_u32(0x00800000u)), vdupq_n_u32(0x7f000000u));
    if (!ivsimd::AnyLane(special))
        return detail::LogCore(bits, vsubq_s32(vreinterpretq_s32_u32(vshrq_n_u32(bits, 23)), vdupq_n_s32(126)));
    // A subnormal's bits as an integer are its value times 2^149: exact as a normal float.
    const uint32x4_t sub = vcltq_u32(bits, vdupq_n_u32(0x00800000u));
#if defined(IV_SIMD_SSE_COMPARE)
    // Only the lanes below 2^23 are kept, which the signed conversion gives as exactly: SSE2 has
    // no unsigned one, which SIMDe spells out.
    const float32x4_t scaled = vcvtq_f32_s32(vreinterpretq_s32_u32(bits));
#else
    const float32x4_t scaled = vcvtq_f32_u32(bits);
#endif
    const uint32x4_t nbits = vbslq_u32(sub, vreinterpretq_u32_f32(scaled), bits);
    int32x4_t e = vsubq_s32(vreinterpretq_s32_u32(vshrq_n_u32(nbits, 23)), vdupq_n_s32(126));
    e = vbslq_s32(sub, vsubq_s32(e, vdupq_n_s32(149)), e);
    float32x4_t out = detail::LogCore(nbits, e);
    // 0 and -0: -inf; negative (NaN included): NaN; +inf: +inf.
    const uint32x4_t zero = vceqq_u32(ivsimd::AbsBits(x), vdupq_n_u32(0u));
    out = vbslq_f32(zero, vdupq_n_f32(-__builtin_inff()), out);
    const uint32x4_t neg = vandq_u32(vcgeq_u32(bits, vdupq_n_u32(0x80000001u)), vmvnq_u32(zero));
    out = vbslq_f32(neg, vdupq_n_f32(__builtin_nanf("")), out);
    out = vbslq_f32(vceqq_u32(bits, vdupq_n_u32(0x7f800000u)), x, out);
    return detail::KeepNan(x, out);
}

// Decimal logarithm: Log times log10(e).
inline float32x4_t Log10(float32x4_t x) { return vmulq_f32(Log(x), vdupq_n_f32(0.434294481903f)); }

// The log-spectral-amplitude rules' approximation of the exponential integral E1(v):
// -2.3 log10 v - 0.6 below 0.1, 0.166 - 1.544 log10 v below 1, 10^(-0.52 v - 0.26) from 1 on (and
// for NaN), each piece computed only when a lane needs it.
inline float32x4_t ExpIntegral(float32x4_t v) {
    const uint32x4_t below1 = LessThanPositive(v, 1.0f);
    float32x4_t e = vdupq_n_f32(0.0f);
    if (ivsimd::AnyLane(vmvnq_u32(below1))) e = Exp10(vsubq_f32(vmulq_f32(vdupq_n_f32(-0.52f), v), vdupq_n_f32(0.26f)));
    if (ivsimd::AnyLane(below1)) {
        const float32x4_t l = Log10(v);
        const float32x4_t lowPiece = vsubq_f32(vmulq_f32(vdupq_n_f32(-2.3f), l), vdupq_n_f32(0.6f));
        const float32x4_t midPiece = vsubq_f32(vdupq_n_f32(0.166f), vmulq_f32(vdupq_n_f32(1.544f), l));
        e = vbslq_f32(below1, vbslq_f32(LessThanPositive(v, 0.1f), lowPiece, midPiece), e);
    }
    return e;
}

// Runs a four-lane step over n elements of kIn input and kOut output arrays (an output may be an
// input); the last partial group goes through zero-padded copies, so that every element sees the
// same approximation. step(const float32x4_t *in, float32x4_t *out).
template <int kIn, int kOut, typename Step>
void ForLanes(const float *const (&in)[kIn], float *const (&out)[kOut], int n, Step step) {
    float32x4_t a[kIn], b[kOut];
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int j = 0; j < kIn; ++j) a[j] = vld1q_f32(in[j] + i);
        step(a, b);
        for (int j = 0; j < kOut; ++j) vst1q_f32(out[j] + i, b[j]);
    }
    if (i == n) return;
    float buf[kIn > kOut ? kIn : kOut][4] = {};
    for (int j = 0; j < kIn; ++j) {
        for (int l = 0; l < n - i; ++l) buf[j][l] = in[j][i + l];
        a[j] = vld1q_f32(buf[j]);
    }
    step(a, b);
    for (int j = 0; j < kOut; ++j) {
        vst1q_f32(buf[j], b[j]);
        for (int l = 0; l < n - i; ++l) out[j][i + l] = buf[j][l];
    }
}

// Loops of the noise trackers, bit for bit their scalar forms (written beside each) on normal
// numbers: the same separately rounded products and sums in the same order per element; minima of
// powers (not negative, or NaN) compare bit patterns, so they are exact on subnormals too.

// out[k] = a x[k] + b y[k], k < n; out may be x or y.
inline void Blend(float a, const float *x, float b, const float *y, float *out, int n) {
    const float32x4_t va = vdupq_n_f32(a), vb = vdupq_n_f32(b);
    int k = 0;
    for (; k + 4 <= n; k += 4) vst1q_f32(out + k, vmlaq_f32(vmulq_f32(va, vld1q_f32(x + k)), vb, vld1q_f32(y + k)));
    for (; k < n; ++k) out[k] = a * x[k] + b * y[k];
}

// out[k] = w0 in[k - 1] + w1 in[k] + w2 in[k + 1] for 0 < k < n - 1.
inline void Smooth3(const float *in, float *out, int n, float w0, float w1, float w2) {
    const float32x4_t v0 = vdupq_n_f32(w0), v1 = vdupq_n_f32(w1), v2 = vdupq_n_f32(w2);
    int k = 1;
    for (; k + 4 <= n - 1; k += 4) {
        const float32x4_t s = vmlaq_f32(vmulq_f32(v0, vld1q_f32(in + k - 1)), v1, vld1q_f32(in + k));
        vst1q_f32(out + k, vmlaq_f32(s, v2, vld1q_f32(in + k + 1)));
    }
    for (; k < n - 1; ++k) out[k] = w0 * in[k - 1] + w1 * in[k] + w2 * in[k + 1];
}

// std::min(a, b) of powers: (b < a) ? b : a.
inline float32x4_t MinPower(float32x4_t a, float32x4_t b) {
#if defined(IV_SIMD_SSE_COMPARE)
    return ivsimd::Min(b, a);  // SSE's minimum: b < a ? b : a for any floats
#else
    return vbslq_f32(ivsimd::GreaterNonNegative(a, b), b, a);
#endif
}

// fminf(a, b) of powers: the smaller bit pattern, which also passes over a (positive) NaN.
inline float32x4_t FminPower(float32x4_t a, float32x4_t b) {
    return vreinterpretq_f32_u32(vminq_u32(vreinterpretq_u32_f32(a), vreinterpretq_u32_f32(b)));
}

}  // namespace ivvec

#endif  // IV_VEC_MATH_H
