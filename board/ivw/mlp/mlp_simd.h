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

}  // namespace simd
}  // namespace IVW

#endif
