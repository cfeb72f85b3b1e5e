// Fixed-point helpers shared by the energy VAD and the noise reduction: 32-bit integer arithmetic
// with wrap-around where the algorithms sum, arithmetic right shifts, tables instead of libm.
#ifndef XELU_SPEECH_FRONT_FIX_MATH_H
#define XELU_SPEECH_FRONT_FIX_MATH_H

#include <cstdint>

// Two's-complement wrap-around arithmetic: the algorithms rely on 32-bit sums that may wrap.
inline int32_t FixWrap(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int32_t FixAdd(int32_t a, int32_t b) { return FixWrap(static_cast<int64_t>(a) + b); }
inline int32_t FixSub(int32_t a, int32_t b) { return FixWrap(static_cast<int64_t>(a) - b); }
inline int32_t FixMulW(int32_t a, int32_t b) { return FixWrap(static_cast<int64_t>(a) * b); }

// x * c / 32768 as a 32 x 16 product: the low half of x taken unsigned, the high half signed.
inline int32_t FixMul(int32_t x, int32_t c) {
    const int64_t lo = (static_cast<int64_t>(static_cast<uint32_t>(x) & 0xFFFFu) * c) >> 15;
    const int64_t hi = static_cast<int64_t>(x >> 16) * c * 2;
    return FixWrap(lo + hi);
}

// Left shifts that bring x (NOT x when negative) into [2^30, 2^31); 0 for 0, 31 for -1.
int32_t FixNorm32(int32_t x);
// ln((x + 1) / 2^q) in Q22.
int32_t FixLn(int32_t x, int32_t q);
// sqrt(x + 1) * 2^14, x taken unsigned.
int32_t FixSqrt(int32_t x);
// e^(x / 2^q) in Q(q), for q <= 16.
int32_t FixExp(int32_t q, int16_t x);
// Close to e^(E1(v)/2) in Q15 for v in Q10.
int32_t FixLsaGain(int32_t v);

#endif
