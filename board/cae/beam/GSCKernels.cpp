// Per-bin kernels of the sidelobe canceller. The vector forms run four bins at a time and leave
// the last n % 4 bins to their references.
#include "GSCKernels.h"

#include <algorithm>
#include <cmath>

#include "ivSimd.h"

namespace gsckern {

using ivsimd::kWidth;

namespace {

inline int VecEnd(int n) { return n - n % kWidth; }

}  // namespace

void PowerRef(const float *re, const float *im, float *p, int n) {
    for (int k = 0; k < n; ++k) p[k] = re[k] * re[k] + im[k] * im[k];
}

void Power(const float *re, const float *im, float *p, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) vst1q_f32(p + k, ivsimd::Power(vld1q_f32(re + k), vld1q_f32(im + k)));
    PowerRef(re + end, im + end, p + end, n - end);
}

void SmoothRef(float *s, const float *p, float keep, float fresh, int n) {
    for (int k = 0; k < n; ++k) s[k] = keep * s[k] + fresh * p[k];
}

void Smooth(float *s, const float *p, float keep, float fresh, int n) {
    const int end = VecEnd(n);
    const float32x4_t vk = vdupq_n_f32(keep), vf = vdupq_n_f32(fresh);
    for (int k = 0; k < end; k += kWidth)
        vst1q_f32(s + k, vmlaq_f32(vmulq_f32(vk, vld1q_f32(s + k)), vf, vld1q_f32(p + k)));
    SmoothRef(s + end, p + end, keep, fresh, n - end);
}

void AccumulateRef(float *s, const float *p, float keep, int n) {
    for (int k = 0; k < n; ++k) s[k] = p[k] + keep * s[k];
}

void Accumulate(float *s, const float *p, float keep, int n) {
    const int end = VecEnd(n);
    const float32x4_t vk = vdupq_n_f32(keep);
    for (int k = 0; k < end; k += kWidth) vst1q_f32(s + k, vmlaq_f32(vld1q_f32(p + k), vk, vld1q_f32(s + k)));
    AccumulateRef(s + end, p + end, keep, n - end);
}

void BlockRef(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
              float *br, float *bi, float *p, int n) {
    for (int k = 0; k < n; ++k) {
        br[k] = xr[k] - (wr[k] * yr[k] - wi[k] * yi[k]);
        bi[k] = xi[k] - (wi[k] * yr[k] + wr[k] * yi[k]);
        p[k] = br[k] * br[k] + bi[k] * bi[k];
    }
}

void Block(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
           float *br, float *bi, float *p, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t Wr = vld1q_f32(wr + k), Wi = vld1q_f32(wi + k);
        const float32x4_t Yr = vld1q_f32(yr + k), Yi = vld1q_f32(yi + k);
        const float32x4_t Br = vsubq_f32(vld1q_f32(xr + k), vmlsq_f32(vmulq_f32(Wr, Yr), Wi, Yi));
        const float32x4_t Bi = vsubq_f32(vld1q_f32(xi + k), vmlaq_f32(vmulq_f32(Wi, Yr), Wr, Yi));
        vst1q_f32(br + k, Br);
        vst1q_f32(bi + k, Bi);
        vst1q_f32(p + k, ivsimd::Power(Br, Bi));
    }
    BlockRef(wr + end, wi + end, yr + end, yi + end, xr + end, xi + end, br + end, bi + end, p + end, n - end);
}

void ClampPowerRef(float *p, const float *xr, const float *xi, int n) {
    for (int k = 0; k < n; ++k) p[k] = std::min(p[k], xr[k] * xr[k] + xi[k] * xi[k]);
}

void ClampPower(float *p, const float *xr, const float *xi, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t a = vld1q_f32(p + k), b = ivsimd::Power(vld1q_f32(xr + k), vld1q_f32(xi + k));
        // std::min's rule (b only where b < a), which NaN and signed zeros tell apart from vminq.
        vst1q_f32(p + k, vbslq_f32(ivsimd::GreaterNonNegative(a, b), b, a));
    }
    ClampPowerRef(p + end, xr + end, xi + end, n - end);
}

void AdaptRef(const Nlms &a, int n) {
    for (int k = 0; k < n; ++k) {
        const float mu = a.gate[k] * a.step / (a.d0[k] + a.reg * a.d1[k] + a.reg);
        a.wr[k] += mu * (a.ar[k] * a.cr[k] + a.ai[k] * a.ci[k]);
        a.wi[k] += mu * (a.ai[k] * a.cr[k] - a.ar[k] * a.ci[k]);
    }
}

void Adapt(const Nlms &a, int n) {
    const int end = VecEnd(n);
    const float32x4_t step = vdupq_n_f32(a.step), reg = vdupq_n_f32(a.reg);
    // The arrays in locals: stores through a.wr could otherwise reach a's own fields, and every
    // pass would load them again.
    const float *gate = a.gate, *d0 = a.d0, *d1 = a.d1, *ar = a.ar, *ai = a.ai, *cr = a.cr, *ci = a.ci;
    float *wr = a.wr, *wi = a.wi;
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t den = vaddq_f32(vmlaq_f32(vld1q_f32(d0 + k), reg, vld1q_f32(d1 + k)), reg);
        const float32x4_t mu = ivsimd::DivLanes(vmulq_f32(vld1q_f32(gate + k), step), den);
        const float32x4_t Ar = vld1q_f32(ar + k), Ai = vld1q_f32(ai + k);
        const float32x4_t Cr = vld1q_f32(cr + k), Ci = vld1q_f32(ci + k);
        const float32x4_t ur = vmlaq_f32(vmulq_f32(Ar, Cr), Ai, Ci);
        const float32x4_t ui = vmlsq_f32(vmulq_f32(Ai, Cr), Ar, Ci);
        vst1q_f32(wr + k, vmlaq_f32(vld1q_f32(wr + k), mu, ur));
        vst1q_f32(wi + k, vmlaq_f32(vld1q_f32(wi + k), mu, ui));
    }
    const Nlms tail{a.gate + end, a.step,     a.d0 + end, a.reg,      a.d1 + end, a.ar + end,
                    a.ai + end,   a.cr + end, a.ci + end, a.wr + end, a.wi + end};
    AdaptRef(tail, n - end);
}

void LimitToUnitRef(float *wr, float *wi, int n) {
    for (int i = 0; i < n; ++i) {
        const float m2 = wr[i] * wr[i] + wi[i] * wi[i];
        if (m2 > 1.0f) {
            const float inv = 1.0f / std::sqrt(m2);
            wr[i] *= inv;
            wi[i] *= inv;
        }
    }
}

void LimitToUnit(float *wr, float *wi, int n) {
    const int end = VecEnd(n);
    const float32x4_t one = vdupq_n_f32(1.0f);
    // A block of four whose weights all lie inside the unit circle stays as it is; in one that
    // holds a weight outside, the lanes outside are scaled by exact lane roots and divisions.
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t r = vld1q_f32(wr + k), i = vld1q_f32(wi + k);
        const float32x4_t m2 = ivsimd::Power(r, i);
        const uint32x4_t outside = ivsimd::GreaterNonNegative(m2, one);
        if (!ivsimd::AnyLane(outside)) continue;
        const float32x4_t inv = ivsimd::DivLanes(one, ivsimd::SqrtLanes(m2));
        vst1q_f32(wr + k, vbslq_f32(outside, vmulq_f32(r, inv), r));
        vst1q_f32(wi + k, vbslq_f32(outside, vmulq_f32(i, inv), i));
    }
    LimitToUnitRef(wr + end, wi + end, n - end);
}

void MulAccRef(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n) {
    for (int k = 0; k < n; ++k) {
        zr[k] += wr[k] * br[k] - wi[k] * bi[k];
        zi[k] += wr[k] * bi[k] + wi[k] * br[k];
    }
}

void MulAcc(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t Wr = vld1q_f32(wr + k), Wi = vld1q_f32(wi + k);
        const float32x4_t Br = vld1q_f32(br + k), Bi = vld1q_f32(bi + k);
        vst1q_f32(zr + k, vaddq_f32(vld1q_f32(zr + k), vmlsq_f32(vmulq_f32(Wr, Br), Wi, Bi)));
        vst1q_f32(zi + k, vaddq_f32(vld1q_f32(zi + k), vmlaq_f32(vmulq_f32(Wr, Bi), Wi, Br)));
    }
    MulAccRef(wr + end, wi + end, br + end, bi + end, zr + end, zi + end, n - end);
}

void ConjMulAccRef(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n) {
    for (int k = 0; k < n; ++k) {
        yr[k] += xr[k] * wr[k] + xi[k] * wi[k];
        yi[k] += xi[k] * wr[k] - xr[k] * wi[k];
    }
}

void ConjMulAcc(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t Xr = vld1q_f32(xr + k), Xi = vld1q_f32(xi + k);
        const float32x4_t Wr = vld1q_f32(wr + k), Wi = vld1q_f32(wi + k);
        vst1q_f32(yr + k, vaddq_f32(vld1q_f32(yr + k), vmlaq_f32(vmulq_f32(Xr, Wr), Xi, Wi)));
        vst1q_f32(yi + k, vaddq_f32(vld1q_f32(yi + k), vmlsq_f32(vmulq_f32(Xi, Wr), Xr, Wi)));
    }
    ConjMulAccRef(xr + end, xi + end, wr + end, wi + end, yr + end, yi + end, n - end);
}

void ResidualRef(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
                 int n) {
    for (int k = 0; k < n; ++k) {
        er[k] = yr[k] - zr[k];
        ei[k] = yi[k] - zi[k];
        p[k] = er[k] * er[k] + ei[k] * ei[k];
    }
}

void Residual(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
              int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t Er = vsubq_f32(vld1q_f32(yr + k), vld1q_f32(zr + k));
        const float32x4_t Ei = vsubq_f32(vld1q_f32(yi + k), vld1q_f32(zi + k));
        vst1q_f32(er + k, Er);
        vst1q_f32(ei + k, Ei);
        vst1q_f32(p + k, ivsimd::Power(Er, Ei));
    }
    ResidualRef(yr + end, yi + end, zr + end, zi + end, er + end, ei + end, p + end, n - end);
}

void QuieterRef(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
                float *outR, float *outI, int n) {
    for (int k = 0; k < n; ++k) {
        const bool louder = ep[k] > yp[k];
        outR[k] = louder ? yr[k] : er[k];
        outI[k] = louder ? yi[k] : ei[k];
    }
}

void Quieter(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
             float *outR, float *outI, int n) {
    const int end = VecEnd(n);
    for (int k = 0; k < end; k += kWidth) {
        const uint32x4_t louder = ivsimd::GreaterNonNegative(vld1q_f32(ep + k), vld1q_f32(yp + k));
        vst1q_f32(outR + k, vbslq_f32(louder, vld1q_f32(yr + k), vld1q_f32(er + k)));
        vst1q_f32(outI + k, vbslq_f32(louder, vld1q_f32(yi + k), vld1q_f32(ei + k)));
    }
    QuieterRef(ep + end, yp + end, yr + end, yi + end, er + end, ei + end, outR + end, outI + end, n - end);
}

}  // namespace gsckern
