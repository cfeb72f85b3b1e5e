// Kernels of the planar direction estimator; the vector forms leave the last n % 4 bins (Phat) to
// the scalar rule and run four grid entries side by side (Correlate), each summed in bin order.
#include "DoaKernels.h"

#include <algorithm>
#include <cmath>

#include "ivSimd.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace doakern {

using ivsimd::kWidth;

void PhatRef(const float *ar, const float *ai, const float *br, const float *bi, const float *flags, float floor, int n,
             float *outR, float *outI) {
    for (int b = 0; b < n; ++b) {
        const float qr = ar[b] * br[b] + ai[b] * bi[b];
        const float qi = ai[b] * br[b] - ar[b] * bi[b];
        const float s = flags[b] / std::sqrt(std::max(qr * qr + qi * qi, floor));
        outR[b] = qr * s;
        outI[b] = qi * s;
    }
}

void Phat(const float *ar, const float *ai, const float *br, const float *bi, const float *flags, float floor, int n,
          float *outR, float *outI) {
    const float32x4_t fl = vdupq_n_f32(floor);
    // std::max(p, floor) takes the floor only where p < floor. A power's sign bit is clear but for a
    // NaN, which stays, so one unsigned comparison of the bits against the floor's decides (a NaN
    // floor's key is 0 and never taken).
    const uint32x4_t key = vbicq_u32(ivsimd::AbsBits(fl), ivsimd::IsNan(fl));
    const int whole = n > 0 ? n - n % kWidth : 0;
    const float *const end = ar + whole;
    for (; ar != end;
         ar += kWidth, ai += kWidth, br += kWidth, bi += kWidth, flags += kWidth, outR += kWidth, outI += kWidth) {
        const float32x4_t Ar = vld1q_f32(ar), Ai = vld1q_f32(ai);
        const float32x4_t Br = vld1q_f32(br), Bi = vld1q_f32(bi);
        const float32x4_t qr = vmlaq_f32(vmulq_f32(Ar, Br), Ai, Bi);
        const float32x4_t qi = vmlsq_f32(vmulq_f32(Ai, Br), Ar, Bi);
        const float32x4_t p = ivsimd::Power(qr, qi);
        const float32x4_t m = vbslq_f32(vcgtq_u32(key, vreinterpretq_u32_f32(p)), fl, p);
        const float32x4_t s = ivsimd::DivLanes(vld1q_f32(flags), ivsimd::SqrtLanes(m));
        vst1q_f32(outR, vmulq_f32(qr, s));
        vst1q_f32(outI, vmulq_f32(qi, s));
    }
    PhatRef(ar, ai, br, bi, flags, floor, n - whole, outR, outI);
}

void CorrelateRef(const float *qr, const float *qi, const float *cosT, const float *sinT, int stride, int n, int j0,
                  int count, float *a, float *s) {
    for (int j = 0; j < count; ++j) {
        float A = 0.0f, B = 0.0f;
        for (int b = 0; b < n; ++b) {
            A += qr[b] * cosT[b * stride + j0 + j];
            B += qi[b] * sinT[b * stride + j0 + j];
        }
        a[j] = A;
        s[j] = B;
    }
}

namespace {

// Eight entries of a grid row, then the row pointer stepped by `bytes`. On the board this is one
// instruction (four d registers, the pointer stepped by a register), which the compiler does not form
// from two vector loads and an addition.
inline float32x4x2_t LoadEightStep(const float *&p, int bytes) {
    float32x4x2_t v;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    asm("vld1.32 %h0, [%1], %2" : "=w"(v), "+r"(p) : "r"(bytes), "m"(*reinterpret_cast<const float(*)[8]>(p)));
#else
    v.val[0] = vld1q_f32(p);
    v.val[1] = vld1q_f32(p + kWidth);
    p += bytes / static_cast<int>(sizeof(float));
#endif
    return v;
}

// Inlined into Correlate, the PC's compiler kept the running sums in memory over the loop (a
// store and a load in every sum's chain); on its own it keeps them in registers.
#if defined(__ARM_NEON)
#define DOA_EIGHT_LINKAGE inline
#else
#define DOA_EIGHT_LINKAGE __attribute__((noinline))
#endif

// The sums of eight entries (the rows from c and t on) over the n bins, each in bin order; two bins a
// step, so that their factors come in one load.
DOA_EIGHT_LINKAGE void CorrelateEight(const float *qr, const float *qi, const float *c, const float *t, int stride,
                                      int n, float32x4x2_t *A, float32x4x2_t *B) {
#if defined(__AVX2__)
    // On a PC with AVX the eight entries are one register: each lane's sum takes the same products
    // in the same order.
    __m256 a = _mm256_setzero_ps(), s = a;
    for (int b = 0; b < n; ++b, c += stride, t += stride) {
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(c), _mm256_set1_ps(qr[b])));
        s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(t), _mm256_set1_ps(qi[b])));
    }
    A->val[0] = simde_float32x4_from_m128(_mm256_castps256_ps128(a));
    A->val[1] = simde_float32x4_from_m128(_mm256_extractf128_ps(a, 1));
    B->val[0] = simde_float32x4_from_m128(_mm256_castps256_ps128(s));
    B->val[1] = simde_float32x4_from_m128(_mm256_extractf128_ps(s, 1));
#else
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, b0 = a0, b1 = a0;
    const int bytes = stride * static_cast<int>(sizeof(float));
    int b = 0;
    for (; b + 2 <= n; b += 2) {
        const float32x2_t r = vld1_f32(qr + b), i = vld1_f32(qi + b);
        const float32x4x2_t c0 = LoadEightStep(c, bytes), t0 = LoadEightStep(t, bytes);
        const float32x4x2_t c1 = LoadEightStep(c, bytes), t1 = LoadEightStep(t, bytes);
        a0 = ivsimd::MlaLane<0>(a0, c0.val[0], r);
        a1 = ivsimd::MlaLane<0>(a1, c0.val[1], r);
        b0 = ivsimd::MlaLane<0>(b0, t0.val[0], i);
        b1 = ivsimd::MlaLane<0>(b1, t0.val[1], i);
        a0 = ivsimd::MlaLane<1>(a0, c1.val[0], r);
        a1 = ivsimd::MlaLane<1>(a1, c1.val[1], r);
        b0 = ivsimd::MlaLane<1>(b0, t1.val[0], i);
        b1 = ivsimd::MlaLane<1>(b1, t1.val[1], i);
    }
    if (b < n) {
        a0 = vmlaq_n_f32(a0, vld1q_f32(c), qr[b]);
        a1 = vmlaq_n_f32(a1, vld1q_f32(c + kWidth), qr[b]);
        b0 = vmlaq_n_f32(b0, vld1q_f32(t), qi[b]);
        b1 = vmlaq_n_f32(b1, vld1q_f32(t + kWidth), qi[b]);
    }
    A->val[0] = a0;
    A->val[1] = a1;
    B->val[0] = b0;
    B->val[1] = b1;
#endif
}

// The same for four entries.
inline void CorrelateFour(const float *qr, const float *qi, const float *c, const float *t, int stride, int n,
                          float32x4_t *A, float32x4_t *B) {
    float32x4_t a0 = vdupq_n_f32(0.0f), b0 = a0;
    for (int b = 0; b < n; ++b, c += stride, t += stride) {
        a0 = vmlaq_n_f32(a0, vld1q_f32(c), qr[b]);
        b0 = vmlaq_n_f32(b0, vld1q_f32(t), qi[b]);
    }
    *A = a0;
    *B = b0;
}

}  // namespace

void Correlate(const float *qr, const float *qi, const float *cosT, const float *sinT, int stride, int n, int j0,
               int count, float *a, float *s) {
    constexpr int kEight = 2 * kWidth;
    int j = 0;
    // Eight entries a pass while they lie within the row (the entries past the count are left).
    for (; j < count && j0 + j + kEight <= stride; j += kEight) {
        float32x4x2_t A, B;
        CorrelateEight(qr, qi, cosT + j0 + j, sinT + j0 + j, stride, n, &A, &B);
        float la[kEight], ls[kEight];
        float *da = j + kEight <= count ? a + j : la, *ds = j + kEight <= count ? s + j : ls;
        vst1q_f32(da, A.val[0]);
        vst1q_f32(da + kWidth, A.val[1]);
        vst1q_f32(ds, B.val[0]);
        vst1q_f32(ds + kWidth, B.val[1]);
        for (int l = 0; da == la && j + l < count; ++l) {
            a[j + l] = la[l];
            s[j + l] = ls[l];
        }
    }
    for (; j < count; j += kWidth) {
        float32x4_t A, B;
        CorrelateFour(qr, qi, cosT + j0 + j, sinT + j0 + j, stride, n, &A, &B);
        float la[kWidth], ls[kWidth];
        vst1q_f32(la, A);
        vst1q_f32(ls, B);
        for (int l = 0; l < kWidth && j + l < count; ++l) {
            a[j + l] = la[l];
            s[j + l] = ls[l];
        }
    }
}

}  // namespace doakern
