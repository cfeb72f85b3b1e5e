/* Vector arithmetic of the scorers' kernels: NEON intrinsics, which SIMDe compiles to the board's
 * NEON unit in the armhf build and maps to SSE on the PC. Float kernels built on it keep their
 * scalar references' order of operations with separately rounded multiplies and adds (ARMv7 NEON has
 * no fused multiply-add, the PC build none enabled), so the two agree bit for bit on normal numbers;
 * NEON flushes subnormals to zero. */
#ifndef IVW_MLP_SIMD_H
#define IVW_MLP_SIMD_H

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

namespace IVW {
namespace simd {

/* a + b * c[L], rounded after the product and after the sum. SIMDe has no multiply-accumulate by
 * lane; the board's has one instruction for it. */
template <int L>
inline float32x4_t mla_lane(float32x4_t a, float32x4_t b, float32x2_t c) {
#if defined(__ARM_NEON)
    return vmlaq_lane_f32(a, b, c, L);
#else
    return vaddq_f32(a, vmulq_lane_f32(b, c, L));
#endif
}

/* The four lanes summed (32-bit wrapping). */
inline int32_t sum_lanes(int32x4_t v) {
    const int32x2_t t = vadd_s32(vget_low_s32(v), vget_high_s32(v));
    return vget_lane_s32(vpadd_s32(t, t), 0);
}

/* x limited to [lo, hi] (lo <= hi) in lanes that are numbers; what a NaN lane gives differs by
 * build, so callers replace those lanes. SIMDe spells NEON's NaN-carrying minimum and maximum out
 * lane by lane on SSE2; SSE's own are one instruction each and agree with NEON's on numbers. */
inline float32x4_t clamp_numbers(float32x4_t x, float32x4_t lo, float32x4_t hi) {
#if !defined(__ARM_NEON) && defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(
        _mm_min_ps(_mm_max_ps(simde_float32x4_to_m128(x), simde_float32x4_to_m128(lo)), simde_float32x4_to_m128(hi)));
#else
    return vminq_f32(vmaxq_f32(x, lo), hi);
#endif
}

/* e^x in four lanes, within 1 ULP of the exact value where it lies in (FLT_MIN, FLT_MAX] (0.97 the
 * largest seen: the kernels' test sweeps 7 million inputs against libm in double); +inf above
 * ln(FLT_MAX) and at +inf, 0 where e^x <= FLT_MIN and at -inf, NaN at NaN, exactly 1 at +-0. Only
 * separately rounded adds, multiplies, conversions and integer operations, none on a subnormal
 * number, so that the board's NEON (which flushes subnormals) and SIMDe on the PC give the same bits.
 * x = n ln2 + r with |r| <= ln2/2 (n the nearest integer to x/ln2, ln2 split in two so that n*C1 is
 * exact), e^r = 1 + r + r^2 P(r) with a degree-5 minimax P, then two power-of-two factors 2^(n/2) and
 * 2^(n - n/2), since 2^n alone is no float at n = 128 nor a normal one at n = -127. */
inline float32x4_t exp_f32x4(float32x4_t x) {
    // The clamp keeps n within [-127, 128]: 88.75 overflows, -88 comes out below FLT_MIN. NaN lanes
    // take x at the end.
    const float32x4_t xc = clamp_numbers(x, vdupq_n_f32(-88.0f), vdupq_n_f32(88.75f));
    // Adding 1.5 * 2^23 rounds to the nearest integer, which the low bits then hold.
    const float32x4_t shifter = vdupq_n_f32(12582912.0f);
    const float32x4_t t = vaddq_f32(vmulq_f32(xc, vdupq_n_f32(1.44269504088896341f)), shifter);
    const float32x4_t nf = vsubq_f32(t, shifter);
    const int32x4_t n = vsubq_s32(vreinterpretq_s32_f32(t), vreinterpretq_s32_f32(shifter));
    float32x4_t r = vmlsq_f32(xc, nf, vdupq_n_f32(0.693359375f));
    r = vmlsq_f32(r, nf, vdupq_n_f32(-2.12194440e-4f));
    float32x4_t p = vmlaq_f32(vdupq_n_f32(1.3981999507e-3f), vdupq_n_f32(1.9875691500e-4f), r);
    p = vmlaq_f32(vdupq_n_f32(8.3334519073e-3f), p, r);
    p = vmlaq_f32(vdupq_n_f32(4.1665795894e-2f), p, r);
    p = vmlaq_f32(vdupq_n_f32(1.6666665459e-1f), p, r);
    p = vmlaq_f32(vdupq_n_f32(5.0000001201e-1f), p, r);
    p = vaddq_f32(vmlaq_f32(r, p, vmulq_f32(r, r)), vdupq_n_f32(1.0f));
    const int32x4_t n1 = vshrq_n_s32(n, 1);
    const int32x4_t n2 = vsubq_s32(n, n1);
    const int32x4_t bias = vdupq_n_s32(127);
    const float32x4_t s1 = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(n1, bias), 23));
    const float32x4_t s2 = vreinterpretq_f32_s32(vshlq_n_s32(vaddq_s32(n2, bias), 23));
    float32x4_t y = vmulq_f32(vmulq_f32(p, s1), s2);
    // Down to FLT_MIN: 0 on both targets (NEON has flushed a subnormal product, the PC has not; one
    // just below FLT_MIN may round up to it on the PC). y is not negative, so its bits compare as
    // integers; GCC does not use NEON for a float comparison that could meet a subnormal.
    const int32x4_t bits = vreinterpretq_s32_f32(y);
    y = vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(y), vcgtq_s32(bits, vdupq_n_s32(0x00800000))));
    return vbslq_f32(vceqq_f32(x, x), y, x);
}

/* -x: the sign bit flipped (GCC's vnegq_f32 for ARMv7 goes through the scalar unit). */
inline float32x4_t neg_f32x4(float32x4_t x) {
    return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(x), vdupq_n_u32(0x80000000u)));
}

}  // namespace simd
}  // namespace IVW

#endif
