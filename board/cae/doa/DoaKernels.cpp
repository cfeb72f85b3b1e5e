// Kernels of the planar direction estimator; the vector forms leave the last n % 4 bins (Phat) to
// the scalar rule and run four grid entries side by side (Correlate), each summed in bin order.
#include "DoaKernels.h"

#include <algorithm>
#include <cmath>

#include "ivSimd.h"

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
    int b = 0;
    for (; b + kWidth <= n; b += kWidth) {
        const float32x4_t Ar = vld1q_f32(ar + b), Ai = vld1q_f32(ai + b);
        const float32x4_t Br = vld1q_f32(br + b), Bi = vld1q_f32(bi + b);
        const float32x4_t qr = vmlaq_f32(vmulq_f32(Ar, Br), Ai, Bi);
        const float32x4_t qi = vmlsq_f32(vmulq_f32(Ai, Br), Ar, Bi);
        const float32x4_t p = ivsimd::Power(qr, qi);
        // std::max(p, floor): the floor only where p < floor (a NaN power stays)
        const float32x4_t m = vbslq_f32(ivsimd::GreaterNonNegative(fl, p), fl, p);
        const float32x4_t s = ivsimd::DivLanes(vld1q_f32(flags + b), ivsimd::SqrtLanes(m));
        vst1q_f32(outR + b, vmulq_f32(qr, s));
        vst1q_f32(outI + b, vmulq_f32(qi, s));
    }
    PhatRef(ar + b, ai + b, br + b, bi + b, flags + b, floor, n - b, outR + b, outI + b);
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

void Correlate(const float *qr, const float *qi, const float *cosT, const float *sinT, int stride, int n, int j0,
               int count, float *a, float *s) {
    for (int j = 0; j < count; j += kWidth) {
        float32x4_t A = vdupq_n_f32(0.0f), B = vdupq_n_f32(0.0f);
        const float *c = cosT + j0 + j, *t = sinT + j0 + j;
        for (int b = 0; b < n; ++b, c += stride, t += stride) {
            A = vmlaq_n_f32(A, vld1q_f32(c), qr[b]);
            B = vmlaq_n_f32(B, vld1q_f32(t), qi[b]);
        }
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
