// Vector arithmetic of the engine's per-bin kernels: NEON intrinsics, which SIMDe compiles to the
// board's NEON unit in the armhf build and maps to SSE on the PC. Kernels built on it keep the
// operation order of their scalar references and use only separately rounded multiplies and adds
// (ARMv7 NEON has no fused multiply-add and the PC build none enabled), so that a vector kernel
// and its reference agree bit for bit on normal numbers; NEON flushes subnormals to zero.
#ifndef IV_SIMD_H
#define IV_SIMD_H

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

namespace ivsimd {

constexpr int kWidth = 4;

// Exact IEEE division of each lane. ARMv7 NEON has no vector divide; its reciprocal estimate
// differs from the PC's, which would make the two builds' outputs part. On the board the four lanes
// are divided in place in the VFP registers that alias the vector.
inline float32x4_t DivLanes(float32x4_t a, float32x4_t b) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // q0 and q1 alias s0-s3 and s4-s7: four VFP divisions in place, no moves through core registers.
    register float32x4_t x asm("q0") = a;
    register float32x4_t y asm("q1") = b;
    asm("vdiv.f32 s0, s0, s4\n\tvdiv.f32 s1, s1, s5\n\tvdiv.f32 s2, s2, s6\n\tvdiv.f32 s3, s3, s7" : "+w"(x) : "w"(y));
    return x;
#elif defined(__ARM_NEON)
    return a / b;
#else
    float x[kWidth], y[kWidth];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int l = 0; l < kWidth; ++l) x[l] /= y[l];
    return vld1q_f32(x);
#endif
}

// Exact IEEE square root of each lane (ARMv7 NEON has only an estimate; SSE's is exact).
inline float32x4_t SqrtLanes(float32x4_t a) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    register float32x4_t x asm("q0") = a;  // s0-s3
    asm("vsqrt.f32 s0, s0\n\tvsqrt.f32 s1, s1\n\tvsqrt.f32 s2, s2\n\tvsqrt.f32 s3, s3" : "+w"(x));
    return x;
#elif defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(_mm_sqrt_ps(simde_float32x4_to_m128(a)));
#else
    float x[kWidth];
    vst1q_f32(x, a);
    for (int l = 0; l < kWidth; ++l) x[l] = __builtin_sqrtf(x[l]);
    return vld1q_f32(x);
#endif
}

// The bit patterns of a without their sign. For floats that are not negative (powers, magnitudes)
// their unsigned order is the order of the values, subnormals included; the NEON float comparisons
// flush subnormals, so the compiler spells them out lane by lane in VFP when IEEE results are due.
inline uint32x4_t AbsBits(float32x4_t a) { return vandq_u32(vreinterpretq_u32_f32(a), vdupq_n_u32(0x7fffffffu)); }

// The comparisons below on the PC: SSE compares floats as the scalar code does (NaN unordered,
// subnormals as they are, -0 equal to +0), in one instruction each where the bit-pattern forms the
// board needs take up to a dozen.
#if !defined(__ARM_NEON) && defined(SIMDE_X86_SSE_NATIVE)
#define IV_SIMD_SSE_COMPARE 1
inline uint32x4_t FromSseMask(__m128 m) { return simde_uint32x4_from_m128i(_mm_castps_si128(m)); }
#endif

// The lanes that hold a NaN.
inline uint32x4_t IsNan(float32x4_t a) {
#if defined(IV_SIMD_SSE_COMPARE)
    const __m128 x = simde_float32x4_to_m128(a);
    return FromSseMask(_mm_cmpunord_ps(x, x));
#else
    return vcgtq_u32(AbsBits(a), vdupq_n_u32(0x7f800000u));
#endif
}

// a > b, as the scalar comparison gives it (false where either is NaN), for lanes that are each
// non-negative or NaN.
inline uint32x4_t GreaterNonNegative(float32x4_t a, float32x4_t b) {
#if defined(IV_SIMD_SSE_COMPARE)
    return FromSseMask(_mm_cmpgt_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    return vbicq_u32(vcgtq_u32(AbsBits(a), AbsBits(b)), IsNan(a));
#endif
}

// a > 1, as the scalar comparison gives it for every float (NaN and negative lanes false): the bit
// patterns above 1.0's and not above infinity's, in one subtraction and one unsigned comparison.
inline uint32x4_t GreaterThanOne(float32x4_t a) {
#if defined(IV_SIMD_SSE_COMPARE)
    return FromSseMask(_mm_cmpgt_ps(simde_float32x4_to_m128(a), _mm_set1_ps(1.0f)));
#else
    const uint32x4_t above = vsubq_u32(vreinterpretq_u32_f32(a), vdupq_n_u32(0x3f800001u));
    return vcleq_u32(above, vdupq_n_u32(0x7f800000u - 0x3f800001u));
#endif
}

// a < c for lanes and a constant that all lie below 2^31 (bit patterns of magnitudes or of
// mantissas), as unsigned integers. On the PC the signed comparison gives the same: one SSE2
// instruction, where SIMDe spells the unsigned one out in three.
inline uint32x4_t LessBelowSignBit(uint32x4_t a, uint32_t c) {
#if defined(IV_SIMD_SSE_COMPARE)
    return vcltq_s32(vreinterpretq_s32_u32(a), vdupq_n_s32(static_cast<int32_t>(c)));
#else
    return vcltq_u32(a, vdupq_n_u32(c));
#endif
}

// The floats' order as signed integers: negative values map to minus their magnitude's bits, so
// -0 and +0 meet at 0 and subnormals keep their place. A NaN maps beyond the infinities: mask it
// with IsNan.
inline int32x4_t OrderKey(float32x4_t a) {
    const int32x4_t bits = vreinterpretq_s32_f32(a);
    const int32x4_t mag = vandq_s32(bits, vdupq_n_s32(0x7fffffff));
    return vbslq_s32(vcltq_s32(bits, vdupq_n_s32(0)), vnegq_s32(mag), mag);
}

// a > b, as the scalar comparison gives it (false where either is NaN), for any floats. The NEON
// float comparison would flush subnormals, so the compiler spells it out lane by lane.
inline uint32x4_t Greater(float32x4_t a, float32x4_t b) {
#if defined(IV_SIMD_SSE_COMPARE)
    return FromSseMask(_mm_cmpgt_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    return vbicq_u32(vcgtq_s32(OrderKey(a), OrderKey(b)), vorrq_u32(IsNan(a), IsNan(b)));
#endif
}

// a > b ? a : b and a < b ? a : b, as the scalar forms give them for any floats (b where either is
// NaN). On the PC that is what SSE's maximum and minimum do, one instruction each.
inline float32x4_t Max(float32x4_t a, float32x4_t b) {
#if defined(IV_SIMD_SSE_COMPARE)
    return simde_float32x4_from_m128(_mm_max_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    return vbslq_f32(Greater(a, b), a, b);
#endif
}
inline float32x4_t Min(float32x4_t a, float32x4_t b) {
#if defined(IV_SIMD_SSE_COMPARE)
    return simde_float32x4_from_m128(_mm_min_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    return vbslq_f32(Greater(b, a), a, b);
#endif
}

// True when any lane of a comparison mask is set.
inline bool AnyLane(uint32x4_t m) {
#if defined(__ARM_NEON)
    uint32x2_t t = vorr_u32(vget_low_u32(m), vget_high_u32(m));
    t = vpmax_u32(t, t);
    return vget_lane_u32(t, 0) != 0;
#elif defined(SIMDE_X86_SSE2_NATIVE)
    // SIMDe spells the pairwise maximum out lane by lane; SSE has the sign mask.
    return _mm_movemask_epi8(simde_uint32x4_to_m128i(m)) != 0;
#else
    uint32_t t[kWidth];
    vst1q_u32(t, m);
    return (t[0] | t[1] | t[2] | t[3]) != 0;
#endif
}

// a + b c[kLane], the product rounded before the sum as vmlaq_f32 does (SIMDe has no
// vmlaq_lane_f32).
template <int kLane>
inline float32x4_t MlaLane(float32x4_t a, float32x4_t b, float32x2_t c) {
#if defined(__ARM_NEON)
    return vmlaq_lane_f32(a, b, c, kLane);
#else
    return vaddq_f32(a, vmulq_lane_f32(b, c, kLane));
#endif
}

// x limited to [lo, hi] (lo <= hi), for lanes that are not NaN: what a NaN lane gives differs by
// build, so callers replace those lanes. SIMDe spells NEON's NaN-carrying minimum out lane by lane
// on SSE2; SSE's own minimum and maximum are one instruction each and agree on numbers.
inline float32x4_t ClampNumbers(float32x4_t x, float32x4_t lo, float32x4_t hi) {
#if !defined(__ARM_NEON) && defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(
        _mm_min_ps(_mm_max_ps(simde_float32x4_to_m128(x), simde_float32x4_to_m128(lo)), simde_float32x4_to_m128(hi)));
#else
    return vminq_f32(vmaxq_f32(x, lo), hi);
#endif
}

// The rows of the 4x4 matrix whose columns are a, b, c, d: row[l] holds lane l of each. SIMDe
// moves NEON's halves (vget_low, vcombine) through the core registers on SSE2; SSE's unpacks and
// half moves transpose in eight shuffles.
inline void Transpose4(float32x4_t a, float32x4_t b, float32x4_t c, float32x4_t d, float32x4_t (&row)[4]) {
#if !defined(__ARM_NEON) && defined(SIMDE_X86_SSE_NATIVE)
    const __m128 ab0 = _mm_unpacklo_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b));  // a0 b0 a1 b1
    const __m128 ab1 = _mm_unpackhi_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b));  // a2 b2 a3 b3
    const __m128 cd0 = _mm_unpacklo_ps(simde_float32x4_to_m128(c), simde_float32x4_to_m128(d));
    const __m128 cd1 = _mm_unpackhi_ps(simde_float32x4_to_m128(c), simde_float32x4_to_m128(d));
    row[0] = simde_float32x4_from_m128(_mm_movelh_ps(ab0, cd0));
    row[1] = simde_float32x4_from_m128(_mm_movehl_ps(cd0, ab0));
    row[2] = simde_float32x4_from_m128(_mm_movelh_ps(ab1, cd1));
    row[3] = simde_float32x4_from_m128(_mm_movehl_ps(cd1, ab1));
#else
    const float32x4x2_t ab = vtrnq_f32(a, b), cd = vtrnq_f32(c, d);
    row[0] = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
    row[1] = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
    row[2] = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
    row[3] = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
#endif
}

// re^2 + im^2, in the order the scalar code writes it.
inline float32x4_t Power(float32x4_t re, float32x4_t im) { return vmlaq_f32(vmulq_f32(re, re), im, im); }

}  // namespace ivsimd

#endif  // IV_SIMD_H
