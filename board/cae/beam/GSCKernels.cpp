// Per-bin kernels of the sidelobe canceller. The vector forms run four bins at a time (eight on a PC
// with AVX, the remaining quartet then four) and leave the last n % 4 bins to their references.
#include "GSCKernels.h"

#include <algorithm>
#include <cmath>

#include "ivSimd.h"
#include "ivVecMath.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace gsckern {

using ivsimd::kWidth;

namespace {

inline int VecEnd(int n) { return n - n % kWidth; }

}  // namespace

void PowerRef(const float *re, const float *im, float *p, int n) {
    for (int k = 0; k < n; ++k) p[k] = re[k] * re[k] + im[k] * im[k];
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

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void BlockSteps(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr,
                       const float *xi, float *br, float *bi, float *p, int n) {
    for (int k = 0; k < n; ++k) {
        br[k] = xr[k] - (wr[k] * yr[k] - wi[k] * yi[k]);
        bi[k] = xi[k] - (wi[k] * yr[k] + wr[k] * yi[k]);
        p[k] = br[k] * br[k] + bi[k] * bi[k];
    }
}
}  // namespace

void BlockRef(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
              float *br, float *bi, float *p, int n) {
    BlockSteps(wr, wi, yr, yi, xr, xi, br, bi, p, n);
}

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void ClampPowerSteps(float *p, const float *xr, const float *xi, int n) {
    for (int k = 0; k < n; ++k) p[k] = std::min(p[k], xr[k] * xr[k] + xi[k] * xi[k]);
}
}  // namespace

void ClampPowerRef(float *p, const float *xr, const float *xi, int n) { ClampPowerSteps(p, xr, xi, n); }

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void AdaptSteps(const Nlms &a, int n) {
    for (int k = 0; k < n; ++k) {
        const float mu = a.gate[k] * a.step / (a.d0[k] + a.reg * a.d1[k] + a.reg);
        a.wr[k] += mu * (a.ar[k] * a.cr[k] + a.ai[k] * a.ci[k]);
        a.wi[k] += mu * (a.ai[k] * a.cr[k] - a.ar[k] * a.ci[k]);
    }
}
}  // namespace

void AdaptRef(const Nlms &a, int n) { AdaptSteps(a, n); }

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void LimitToUnitSteps(float *wr, float *wi, int n) {
    for (int i = 0; i < n; ++i) {
        const float m2 = wr[i] * wr[i] + wi[i] * wi[i];
        if (m2 > 1.0f) {
            const float inv = 1.0f / std::sqrt(m2);
            wr[i] *= inv;
            wi[i] *= inv;
        }
    }
}
}  // namespace

void LimitToUnitRef(float *wr, float *wi, int n) { LimitToUnitSteps(wr, wi, n); }

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void MulAccSteps(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi,
                        int n) {
    for (int k = 0; k < n; ++k) {
        zr[k] += wr[k] * br[k] - wi[k] * bi[k];
        zi[k] += wr[k] * bi[k] + wi[k] * br[k];
    }
}
}  // namespace

void MulAccRef(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n) {
    MulAccSteps(wr, wi, br, bi, zr, zi, n);
}

namespace {

// The reference's arithmetic, inline for the tail of the vector form.
inline void ConjMulAccSteps(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi,
                            int n) {
    for (int k = 0; k < n; ++k) {
        yr[k] += xr[k] * wr[k] + xi[k] * wi[k];
        yi[k] += xi[k] * wr[k] - xr[k] * wi[k];
    }
}
}  // namespace

void ConjMulAccRef(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n) {
    ConjMulAccSteps(xr, xi, wr, wi, yr, yi, n);
}

namespace {

// The reference's arithmetic, inline for the tail of the vector form.
inline void ConjMulSumSteps(const float *xr, const float *xi, const float *wr, const float *wi, int count, int stride,
                            float *yr, float *yi, int n) {
    std::fill(yr, yr + n, 0.0f);
    std::fill(yi, yi + n, 0.0f);
    for (int m = 0; m < count; ++m) {
        const int o = m * stride;
        ConjMulAccSteps(xr + o, xi + o, wr + o, wi + o, yr, yi, n);
    }
}
}  // namespace

void ConjMulSumRef(const float *xr, const float *xi, const float *wr, const float *wi, int count, int stride, float *yr,
                   float *yi, int n) {
    ConjMulSumSteps(xr, xi, wr, wi, count, stride, yr, yi, n);
}

void ConjMulSum(const float *xr, const float *xi, const float *wr, const float *wi, int count, int stride, float *yr,
                float *yi, int n) {
    const int end = VecEnd(n);
    int k = 0;
#if defined(__AVX2__)
    // On a PC with AVX eight bins a pass, each lane's sum as in the quartets below.
    for (; k + 8 <= n; k += 8) {
        __m256 sr = _mm256_setzero_ps(), si = sr;
        for (int m = 0, o = k; m < count; ++m, o += stride) {
            const __m256 Xr = _mm256_loadu_ps(xr + o), Xi = _mm256_loadu_ps(xi + o);
            const __m256 Wr = _mm256_loadu_ps(wr + o), Wi = _mm256_loadu_ps(wi + o);
            sr = _mm256_add_ps(sr, _mm256_add_ps(_mm256_mul_ps(Xr, Wr), _mm256_mul_ps(Xi, Wi)));
            si = _mm256_add_ps(si, _mm256_sub_ps(_mm256_mul_ps(Xi, Wr), _mm256_mul_ps(Xr, Wi)));
        }
        _mm256_storeu_ps(yr + k, sr);
        _mm256_storeu_ps(yi + k, si);
    }
#endif
    // The sum of a quartet stays in registers over the rows.
    for (; k < end; k += kWidth) {
        float32x4_t sr = vdupq_n_f32(0.0f), si = vdupq_n_f32(0.0f);
        // Four pointers stepped by the stride, which NEON's loads take as their post-increment.
        const float *pxr = xr + k, *pxi = xi + k, *pwr = wr + k, *pwi = wi + k;
        for (int m = 0; m < count; ++m) {
            const float32x4_t Xr = vld1q_f32(pxr), Xi = vld1q_f32(pxi);
            const float32x4_t Wr = vld1q_f32(pwr), Wi = vld1q_f32(pwi);
            pxr += stride;
            pxi += stride;
            pwr += stride;
            pwi += stride;
            sr = vaddq_f32(sr, vmlaq_f32(vmulq_f32(Xr, Wr), Xi, Wi));
            si = vaddq_f32(si, vmlsq_f32(vmulq_f32(Xi, Wr), Xr, Wi));
        }
        vst1q_f32(yr + k, sr);
        vst1q_f32(yi + k, si);
    }
    ConjMulSumSteps(xr + end, xi + end, wr + end, wi + end, count, stride, yr + end, yi + end, n - end);
}

void GatesRef(const float *m, const float *b, float *noise, float *source, int n) {
    for (int k = 0; k < n; ++k) {
        noise[k] = m[k] * (1.0f - b[k]);
        source[k] = (1.0f - m[k]) * b[k];
    }
}

void Gates(const float *m, const float *b, float *noise, float *source, int n) {
    const int end = VecEnd(n);
    const float32x4_t one = vdupq_n_f32(1.0f);
    for (int k = 0; k < end; k += kWidth) {
        const float32x4_t M = vld1q_f32(m + k), B = vld1q_f32(b + k);
        vst1q_f32(noise + k, vmulq_f32(M, vsubq_f32(one, B)));
        vst1q_f32(source + k, vmulq_f32(vsubq_f32(one, M), B));
    }
    GatesRef(m + end, b + end, noise + end, source + end, n - end);
}

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void ResidualSteps(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei,
                          float *p, int n) {
    for (int k = 0; k < n; ++k) {
        er[k] = yr[k] - zr[k];
        ei[k] = yi[k] - zi[k];
        p[k] = er[k] * er[k] + ei[k] * ei[k];
    }
}
}  // namespace

void ResidualRef(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
                 int n) {
    ResidualSteps(yr, yi, zr, zi, er, ei, p, n);
}

namespace {

// The reference's arithmetic, inline for the one-bin pass.
inline void QuieterSteps(const float *ep, const float *yp, const float *yr, const float *yi, const float *er,
                         const float *ei, float *outR, float *outI, int n) {
    for (int k = 0; k < n; ++k) {
        const bool louder = ep[k] > yp[k];
        outR[k] = louder ? yr[k] : er[k];
        outI[k] = louder ? yi[k] : ei[k];
    }
}
}  // namespace

void QuieterRef(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
                float *outR, float *outI, int n) {
    QuieterSteps(ep, yp, yr, yi, er, ei, outR, outI, n);
}

namespace {

// Steps 7 to 11 over bins: Z, E and |E|^2, the canceller's adaptation, its limit and the output.
void CancelRef(const Canceller &c, int n) {
    std::fill(c.estR, c.estR + n, 0.0f);
    std::fill(c.estI, c.estI + n, 0.0f);
    for (int m = 0; m < c.refs; ++m) {
        const int o = m * c.stride;
        MulAccRef(c.gr + o, c.gi + o, c.br + o, c.bi + o, c.estR, c.estI, n);
    }
    ResidualRef(c.yr, c.yi, c.estR, c.estI, c.errR, c.errI, c.errPow, n);
    for (int m = 0; m < c.refs; ++m) {
        const int o = m * c.stride;
        const Nlms step{c.noiseW, c.cancStep, c.blockPowS + o, c.reg,    c.errPow, c.errR,
                        c.errI,   c.br + o,   c.bi + o,        c.gr + o, c.gi + o};
        AdaptRef(step, n);
    }
    for (int m = 0; m < c.refs; ++m) LimitToUnitRef(c.gr + m * c.stride, c.gi + m * c.stride, n);
    QuieterRef(c.errPow, c.primPow, c.yr, c.yi, c.errR, c.errI, c.outR, c.outI, n);
}

}  // namespace

void ProcessRef(const Canceller &c, int n) {
    PowerRef(c.yr, c.yi, c.primPow, n);
    if (c.first)
        std::copy(c.primPow, c.primPow + n, c.primPowS);
    else if (c.fixNull)
        AccumulateRef(c.primPowS, c.primPow, c.keep, n);
    else
        SmoothRef(c.primPowS, c.primPow, c.keep, c.fresh, n);

    // Blocked references with the weights of the previous call; the first stage keeps them apart.
    float *const br = c.fixNull ? c.priorBR : c.br;
    float *const bi = c.fixNull ? c.priorBI : c.bi;
    for (int m = 0; m < c.refs; ++m) {
        const int o = m * c.stride;
        BlockRef(c.wr + o, c.wi + o, c.yr, c.yi, c.xr + o, c.xi + o, br + o, bi + o, c.blockPow + o, n);
    }
    for (int m = 0; m < c.refs; ++m) {
        const int o = m * c.stride;
        const Nlms step{c.sourceW, c.blockStep, c.primPowS, c.reg,    c.blockPow + o, br + o,
                        bi + o,    c.yr,        c.yi,       c.wr + o, c.wi + o};
        AdaptRef(step, n);
    }
    for (int m = 0; m < c.refs; ++m) LimitToUnitRef(c.wr + m * c.stride, c.wi + m * c.stride, n);

    if (c.fixNull) {
        // The blocked power never exceeds the reference's own, and the references are blocked
        // again with the weights just learnt, limited in the low band.
        const float limit2 = c.lowLimit * c.lowLimit;
        const int low = std::min(c.lowBand, n);
        for (int m = 0; m < c.refs; ++m) {
            const int o = m * c.stride;
            ClampPowerRef(c.blockPow + o, c.xr + o, c.xi + o, n);
            for (int k = 0; k < low; ++k) {
                float wr = c.wr[o + k], wi = c.wi[o + k];
                const float m2 = wr * wr + wi * wi;
                if (m2 > limit2) {
                    const float s = c.lowLimit / std::sqrt(m2);
                    wr *= s;
                    wi *= s;
                }
                BlockRef(&wr, &wi, c.yr + k, c.yi + k, c.xr + o + k, c.xi + o + k, c.br + o + k, c.bi + o + k,
                         c.blockPowNew + o + k, 1);
            }
            BlockRef(c.wr + o + low, c.wi + o + low, c.yr + low, c.yi + low, c.xr + o + low, c.xi + o + low,
                     c.br + o + low, c.bi + o + low, c.blockPowNew + o + low, n - low);
        }
    }

    for (int m = 0; m < c.refs; ++m) {
        const int o = m * c.stride;
        if (c.first)
            std::copy(c.blockPow + o, c.blockPow + o + n, c.blockPowS + o);
        else if (c.fixNull)
            AccumulateRef(c.blockPowS + o, c.blockPowNew + o, c.keep, n);
        else
            SmoothRef(c.blockPowS + o, c.blockPow + o, c.keep, c.fresh, n);
    }
    CancelRef(c, n);
}

namespace {

// w += gs / (d0 + reg d1 + reg) * a conj(c), as Adapt with gs = gate step.
inline void NlmsLanes(float32x4_t gs, float32x4_t d0, float32x4_t reg, float32x4_t d1, float32x4_t ar, float32x4_t ai,
                      float32x4_t cr, float32x4_t ci, float32x4_t &wr, float32x4_t &wi) {
    const float32x4_t den = vaddq_f32(vmlaq_f32(d0, reg, d1), reg);
    const float32x4_t mu = ivsimd::DivLanes(gs, den);
    const float32x4_t ur = vmlaq_f32(vmulq_f32(ar, cr), ai, ci);
    const float32x4_t ui = vmlsq_f32(vmulq_f32(ai, cr), ar, ci);
    wr = vmlaq_f32(wr, mu, ur);
    wi = vmlaq_f32(wi, mu, ui);
}

inline bool MayBeOutside(uint32x4_t top) { return ivsimd::AnyLane(vcgtq_u32(top, vdupq_n_u32(0x3f800000u))); }

#if defined(__ARM_NEON)
// The largest bit pattern of |w|^2 so far, lane by lane: above 1.0's when a weight may lie outside
// the unit circle (or is NaN, which LimitLanes then leaves as it is).
inline uint32x4_t MaxBits(uint32x4_t top, float32x4_t wr, float32x4_t wi) {
    return vmaxq_u32(top, vreinterpretq_u32_f32(ivsimd::Power(wr, wi)));
}
inline bool MayBeOutsideAfter(uint32x4_t top) { return MayBeOutside(top); }
#else
// On the PC the lanes whose |w|^2 lay above 1 so far: SSE2 has no unsigned maximum, which SIMDe
// spells out in eight instructions, and one SSE comparison decides what LimitLanes changes (NaN
// lanes it leaves as they are).
inline uint32x4_t MaxBits(uint32x4_t top, float32x4_t wr, float32x4_t wi) {
    return vorrq_u32(top, ivsimd::GreaterThanOne(ivsimd::Power(wr, wi)));
}
inline bool MayBeOutsideAfter(uint32x4_t top) { return ivsimd::AnyLane(top); }
#endif

// The lanes of w outside the unit circle divided by their magnitude, as LimitToUnit.
inline void LimitLanes(float32x4_t &wr, float32x4_t &wi) {
    const float32x4_t m2 = ivsimd::Power(wr, wi);
#if defined(IV_SIMD_SSE_COMPARE)
    // On the PC the one SSE comparison also decides whether anything changes.
    const uint32x4_t outside = ivsimd::GreaterThanOne(m2);
    if (!ivsimd::AnyLane(outside)) return;
#else
    if (!MayBeOutside(vreinterpretq_u32_f32(m2))) return;
    const uint32x4_t outside = ivsimd::GreaterThanOne(m2);
#endif
    const float32x4_t inv = ivsimd::DivLanes(vdupq_n_f32(1.0f), ivsimd::SqrtLanes(m2));
    wr = vbslq_f32(outside, vmulq_f32(wr, inv), wr);
    wi = vbslq_f32(outside, vmulq_f32(wi, inv), wi);
}

// A quartet of weights of every reference limited to the unit circle when `top` (MaxBits over
// them) says one may lie outside: limiting is per weight, so limiting the stored weights after
// the pass gives what limiting each before its store gives.
inline void LimitAfter(uint32x4_t top, float *wr, float *wi, int refs, int stride) {
    if (!MayBeOutsideAfter(top)) return;
    for (int m = 0, o = 0; m < refs; ++m, o += stride) {
        float32x4_t r = vld1q_f32(wr + o), i = vld1q_f32(wi + o);
        LimitLanes(r, i);
        vst1q_f32(wr + o, r);
        vst1q_f32(wi + o, i);
    }
}

// x - w y, as Block.
inline void BlockLanes(float32x4_t wr, float32x4_t wi, float32x4_t yr, float32x4_t yi, float32x4_t xr, float32x4_t xi,
                       float32x4_t &br, float32x4_t &bi) {
    br = vsubq_f32(xr, vmlsq_f32(vmulq_f32(wr, yr), wi, yi));
    bi = vsubq_f32(xi, vmlaq_f32(vmulq_f32(wi, yr), wr, yi));
}

// The procedure four bins at a time with references innermost. The per-reference scratch of the
// scalar steps (|B|^2 and the first stage's prior B and |B|^2 of B formed again) stays in
// registers; what the call leaves for later (W, G, P, S, B, the output, Z and E) is stored.
template <bool kFixNull, bool kFirst>
void ProcessLanes(const Canceller &c, int begin, int end) {
    // The smoothing factors as lanes of one register (keep, fresh): the loop over the
    // references holds many vectors at once.
    const float factors[2] = {c.keep, c.fresh};
    const float32x2_t kf = vld1_f32(factors);
    const float32x4_t blockStep = vdupq_n_f32(c.blockStep), cancStep = vdupq_n_f32(c.cancStep);
    const float32x4_t reg = vdupq_n_f32(c.reg);
    const float32x4_t lowLimit = vdupq_n_f32(c.lowLimit), lowLimit2 = vdupq_n_f32(c.lowLimit * c.lowLimit);
    static const uint32_t kLanes[kWidth] = {0, 1, 2, 3};
    const uint32x4_t laneIndex = vld1q_u32(kLanes);
    const int refs = c.refs, stride = c.stride, lowBand = c.lowBand;
    // The arrays in locals: the stores could otherwise reach c's own fields, and every access
    // would load its array again.
    const float *const Yr = c.yr, *const Yi = c.yi, *const Xr = c.xr, *const Xi = c.xi;
    const float *const NoiseW = c.noiseW, *const SourceW = c.sourceW;
    float *const Wr = c.wr, *const Wi = c.wi, *const Gr = c.gr, *const Gi = c.gi;
    float *const Br = c.br, *const Bi = c.bi, *const S = c.blockPowS;
    float *const PrimPow = c.primPow, *const PrimPowS = c.primPowS;
    float *const EstR = c.estR, *const EstI = c.estI, *const ErrR = c.errR, *const ErrI = c.errI;
    float *const ErrPow = c.errPow, *const OutR = c.outR, *const OutI = c.outI;
    for (int k = begin; k < end; k += kWidth) {
        const float32x4_t yr = vld1q_f32(Yr + k), yi = vld1q_f32(Yi + k);
        const float32x4_t yp = ivsimd::Power(yr, yi);
        vst1q_f32(PrimPow + k, yp);
        float32x4_t p = yp;
        if (!kFirst)
            p = kFixNull ? ivsimd::MlaLane<0>(yp, vld1q_f32(PrimPowS + k), kf)
                         : ivsimd::MlaLane<1>(vmulq_lane_f32(vld1q_f32(PrimPowS + k), kf, 0), yp, kf);
        vst1q_f32(PrimPowS + k, p);
        const float32x4_t sourceGs = vmulq_f32(vld1q_f32(SourceW + k), blockStep);
        // Lanes of this quartet in the first stage's low band, where B is formed again with |W|
        // limited.
        uint32x4_t low = vdupq_n_u32(0);
        const bool inLow = kFixNull && k < lowBand;
        if (inLow)
            low = vcltq_u32(vaddq_u32(vdupq_n_u32(static_cast<uint32_t>(k)), laneIndex),
                            vdupq_n_u32(static_cast<uint32_t>(lowBand)));
        float32x4_t zr = vdupq_n_f32(0.0f), zi = vdupq_n_f32(0.0f);
        uint32x4_t topW = vdupq_n_u32(0), topG = vdupq_n_u32(0);
        // One pointer per array stepped by the stride, which NEON's loads and stores take as
        // their post-increment.
        const float *xrp = Xr + k, *xip = Xi + k, *grp = Gr + k, *gip = Gi + k;
        float *wrp = Wr + k, *wip = Wi + k, *brp = Br + k, *bip = Bi + k, *sp = S + k;
        for (int m = 0; m < refs; ++m) {
            const float32x4_t xr = vld1q_f32(xrp), xi = vld1q_f32(xip);
            xrp += stride;
            xip += stride;
            float32x4_t wr = vld1q_f32(wrp), wi = vld1q_f32(wip);
            float32x4_t br, bi;
            BlockLanes(wr, wi, yr, yi, xr, xi, br, bi);
            float32x4_t bp = ivsimd::Power(br, bi);
            NlmsLanes(sourceGs, p, reg, bp, br, bi, yr, yi, wr, wi);
            // The first stage forms B again with the limited W; the second stage limits its W
            // after the pass (LimitAfter), as only the next call reads them.
            if (kFixNull)
                LimitLanes(wr, wi);
            else
                topW = MaxBits(topW, wr, wi);
            vst1q_f32(wrp, wr);
            vst1q_f32(wip, wi);
            wrp += stride;
            wip += stride;
            float32x4_t s;
            if (kFixNull) {
                const float32x4_t xp = ivsimd::Power(xr, xi);
                bp = ivvec::MinPower(bp, xp);
                float32x4_t lr = wr, li = wi;
                if (inLow) {
                    const float32x4_t m2 = ivsimd::Power(wr, wi);
                    const uint32x4_t over = vandq_u32(low, ivsimd::GreaterNonNegative(m2, lowLimit2));
                    if (ivsimd::AnyLane(over)) {
                        const float32x4_t scale = ivsimd::DivLanes(lowLimit, ivsimd::SqrtLanes(m2));
                        lr = vbslq_f32(over, vmulq_f32(wr, scale), wr);
                        li = vbslq_f32(over, vmulq_f32(wi, scale), wi);
                    }
                }
                BlockLanes(lr, li, yr, yi, xr, xi, br, bi);
                s = kFirst ? bp : ivsimd::MlaLane<0>(ivsimd::Power(br, bi), vld1q_f32(sp), kf);
            } else {
                s = kFirst ? bp : ivsimd::MlaLane<1>(vmulq_lane_f32(vld1q_f32(sp), kf, 0), bp, kf);
            }
            vst1q_f32(brp, br);
            vst1q_f32(bip, bi);
            vst1q_f32(sp, s);
            brp += stride;
            bip += stride;
            sp += stride;
            const float32x4_t gr = vld1q_f32(grp), gi = vld1q_f32(gip);
            grp += stride;
            gip += stride;
            zr = vaddq_f32(zr, vmlsq_f32(vmulq_f32(gr, br), gi, bi));
            zi = vaddq_f32(zi, vmlaq_f32(vmulq_f32(gr, bi), gi, br));
        }
        vst1q_f32(EstR + k, zr);
        vst1q_f32(EstI + k, zi);
        const float32x4_t er = vsubq_f32(yr, zr), ei = vsubq_f32(yi, zi);
        const float32x4_t ep = ivsimd::Power(er, ei);
        vst1q_f32(ErrR + k, er);
        vst1q_f32(ErrI + k, ei);
        vst1q_f32(ErrPow + k, ep);
        const float32x4_t noiseGs = vmulq_f32(vld1q_f32(NoiseW + k), cancStep);
        {
            const float *brp = Br + k, *bip = Bi + k, *sp = S + k;
            float *grp = Gr + k, *gip = Gi + k;
            for (int m = 0; m < refs; ++m) {
                float32x4_t gr = vld1q_f32(grp), gi = vld1q_f32(gip);
                const float32x4_t s = vld1q_f32(sp), br = vld1q_f32(brp), bi = vld1q_f32(bip);
                sp += stride;
                brp += stride;
                bip += stride;
                NlmsLanes(noiseGs, s, reg, ep, er, ei, br, bi, gr, gi);
                topG = MaxBits(topG, gr, gi);
                vst1q_f32(grp, gr);
                vst1q_f32(gip, gi);
                grp += stride;
                gip += stride;
            }
        }
        if (!kFixNull) LimitAfter(topW, Wr + k, Wi + k, refs, stride);
        LimitAfter(topG, Gr + k, Gi + k, refs, stride);
        // The canceller may only remove energy: where it would add some, pass the primary.
        const uint32x4_t louder = ivsimd::GreaterNonNegative(ep, yp);
        vst1q_f32(OutR + k, vbslq_f32(louder, yr, er));
        vst1q_f32(OutI + k, vbslq_f32(louder, yi, ei));
    }
}

#if defined(__AVX2__)
// The same pass eight bins at a time on a PC with AVX: each lane takes the operations of
// ProcessLanes in the same order, separately rounded, so every bin comes out as it does there. The
// comparisons are SSE's (ivSimd.h on the PC), and a select by a comparison's mask is the blend.
namespace eight {

using V = __m256;
inline V Load(const float *p) { return _mm256_loadu_ps(p); }
inline void Store(float *p, V v) { _mm256_storeu_ps(p, v); }
inline V Add(V a, V b) { return _mm256_add_ps(a, b); }
inline V Sub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V Mul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V Power(V re, V im) { return Add(Mul(re, re), Mul(im, im)); }
inline V Greater(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
inline bool AnyLane(V mask) { return _mm256_movemask_ps(mask) != 0; }
// mask ? a : b
inline V Select(V mask, V a, V b) { return _mm256_blendv_ps(b, a, mask); }

inline void Block(V wr, V wi, V yr, V yi, V xr, V xi, V &br, V &bi) {
    br = Sub(xr, Sub(Mul(wr, yr), Mul(wi, yi)));
    bi = Sub(xi, Add(Mul(wi, yr), Mul(wr, yi)));
}

inline void Nlms(V gs, V d0, V reg, V d1, V ar, V ai, V cr, V ci, V &wr, V &wi) {
    const V mu = _mm256_div_ps(gs, Add(Add(d0, Mul(reg, d1)), reg));
    wr = Add(wr, Mul(mu, Add(Mul(ar, cr), Mul(ai, ci))));
    wi = Add(wi, Mul(mu, Sub(Mul(ai, cr), Mul(ar, ci))));
}

inline V OutsideUnit(V wr, V wi) { return Greater(Power(wr, wi), _mm256_set1_ps(1.0f)); }

inline void Limit(V &wr, V &wi) {
    const V m2 = Power(wr, wi);
    const V outside = Greater(m2, _mm256_set1_ps(1.0f));
    if (!AnyLane(outside)) return;
    const V inv = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(m2));
    wr = Select(outside, Mul(wr, inv), wr);
    wi = Select(outside, Mul(wi, inv), wi);
}

inline void LimitAfter(V outside, float *wr, float *wi, int refs, int stride) {
    if (!AnyLane(outside)) return;
    for (int m = 0, o = 0; m < refs; ++m, o += stride) {
        V r = Load(wr + o), i = Load(wi + o);
        Limit(r, i);
        Store(wr + o, r);
        Store(wi + o, i);
    }
}

template <bool kFixNull, bool kFirst>
void Process(const Canceller &c, int end) {
    const V keep = _mm256_set1_ps(c.keep), fresh = _mm256_set1_ps(c.fresh);
    const V blockStep = _mm256_set1_ps(c.blockStep), cancStep = _mm256_set1_ps(c.cancStep);
    const V reg = _mm256_set1_ps(c.reg), zero = _mm256_setzero_ps();
    const V lowLimit = _mm256_set1_ps(c.lowLimit), lowLimit2 = _mm256_set1_ps(c.lowLimit * c.lowLimit);
    const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int refs = c.refs, stride = c.stride, lowBand = c.lowBand;
    const float *const Yr = c.yr, *const Yi = c.yi, *const Xr = c.xr, *const Xi = c.xi;
    const float *const NoiseW = c.noiseW, *const SourceW = c.sourceW;
    float *const Wr = c.wr, *const Wi = c.wi, *const Gr = c.gr, *const Gi = c.gi;
    float *const Br = c.br, *const Bi = c.bi, *const S = c.blockPowS;
    float *const PrimPow = c.primPow, *const PrimPowS = c.primPowS;
    float *const EstR = c.estR, *const EstI = c.estI, *const ErrR = c.errR, *const ErrI = c.errI;
    float *const ErrPow = c.errPow, *const OutR = c.outR, *const OutI = c.outI;
    for (int k = 0; k < end; k += 8) {
        const V yr = Load(Yr + k), yi = Load(Yi + k);
        const V yp = Power(yr, yi);
        Store(PrimPow + k, yp);
        V p = yp;
        if (!kFirst)
            p = kFixNull ? Add(yp, Mul(Load(PrimPowS + k), keep)) : Add(Mul(Load(PrimPowS + k), keep), Mul(yp, fresh));
        Store(PrimPowS + k, p);
        const V sourceGs = Mul(Load(SourceW + k), blockStep);
        V low = zero;
        const bool inLow = kFixNull && k < lowBand;
        if (inLow)
            low = _mm256_castsi256_ps(
                _mm256_cmpgt_epi32(_mm256_set1_epi32(lowBand), _mm256_add_epi32(_mm256_set1_epi32(k), laneIndex)));
        V zr = zero, zi = zero, topW = zero, topG = zero;
        for (int m = 0, o = k; m < refs; ++m, o += stride) {
            const V xr = Load(Xr + o), xi = Load(Xi + o);
            V wr = Load(Wr + o), wi = Load(Wi + o);
            V br, bi;
            Block(wr, wi, yr, yi, xr, xi, br, bi);
            V bp = Power(br, bi);
            Nlms(sourceGs, p, reg, bp, br, bi, yr, yi, wr, wi);
            if (kFixNull)
                Limit(wr, wi);
            else
                topW = _mm256_or_ps(topW, OutsideUnit(wr, wi));
            Store(Wr + o, wr);
            Store(Wi + o, wi);
            V s;
            if (kFixNull) {
                bp = _mm256_min_ps(Power(xr, xi), bp);
                V lr = wr, li = wi;
                if (inLow) {
                    const V m2 = Power(wr, wi);
                    const V over = _mm256_and_ps(low, Greater(m2, lowLimit2));
                    if (AnyLane(over)) {
                        const V scale = _mm256_div_ps(lowLimit, _mm256_sqrt_ps(m2));
                        lr = Select(over, Mul(wr, scale), wr);
                        li = Select(over, Mul(wi, scale), wi);
                    }
                }
                Block(lr, li, yr, yi, xr, xi, br, bi);
                s = kFirst ? bp : Add(Power(br, bi), Mul(Load(S + o), keep));
            } else {
                s = kFirst ? bp : Add(Mul(Load(S + o), keep), Mul(bp, fresh));
            }
            Store(Br + o, br);
            Store(Bi + o, bi);
            Store(S + o, s);
            const V gr = Load(Gr + o), gi = Load(Gi + o);
            zr = Add(zr, Sub(Mul(gr, br), Mul(gi, bi)));
            zi = Add(zi, Add(Mul(gr, bi), Mul(gi, br)));
        }
        Store(EstR + k, zr);
        Store(EstI + k, zi);
        const V er = Sub(yr, zr), ei = Sub(yi, zi);
        const V ep = Power(er, ei);
        Store(ErrR + k, er);
        Store(ErrI + k, ei);
        Store(ErrPow + k, ep);
        const V noiseGs = Mul(Load(NoiseW + k), cancStep);
        for (int m = 0, o = k; m < refs; ++m, o += stride) {
            V gr = Load(Gr + o), gi = Load(Gi + o);
            Nlms(noiseGs, Load(S + o), reg, ep, er, ei, Load(Br + o), Load(Bi + o), gr, gi);
            topG = _mm256_or_ps(topG, OutsideUnit(gr, gi));
            Store(Gr + o, gr);
            Store(Gi + o, gi);
        }
        if (!kFixNull) LimitAfter(topW, Wr + k, Wi + k, refs, stride);
        LimitAfter(topG, Gr + k, Gi + k, refs, stride);
        const V louder = Greater(ep, yp);
        Store(OutR + k, Select(louder, yr, er));
        Store(OutI + k, Select(louder, yi, ei));
    }
}

}  // namespace eight
#endif

// The procedure on one bin k in scalar arithmetic, the same pass as ProcessLanes (the last n % 4
// bins, where the step-by-step reference would spend most of its work going round its loops). Its
// steps are the references' own arithmetic on one element, inlined so that their loops fold away.
void ProcessBin(const Canceller &c, int k) {
    const float yr = c.yr[k], yi = c.yi[k];
    const float yp = yr * yr + yi * yi;
    c.primPow[k] = yp;
    float p = yp;
    if (!c.first) p = c.fixNull ? yp + c.keep * c.primPowS[k] : c.keep * c.primPowS[k] + c.fresh * yp;
    c.primPowS[k] = p;
    float zr = 0.0f, zi = 0.0f;
    for (int m = 0, o = k; m < c.refs; ++m, o += c.stride) {
        const float xr = c.xr[o], xi = c.xi[o];
        float wr = c.wr[o], wi = c.wi[o];
        BlockSteps(&wr, &wi, &yr, &yi, &xr, &xi, &c.br[o], &c.bi[o], &c.blockPow[o], 1);
        float br = c.br[o], bi = c.bi[o], bp = c.blockPow[o];
        const Nlms block{&c.sourceW[k], c.blockStep, &p, c.reg, &bp, &br, &bi, &yr, &yi, &wr, &wi};
        AdaptSteps(block, 1);
        LimitToUnitSteps(&wr, &wi, 1);
        c.wr[o] = wr;
        c.wi[o] = wi;
        float s;
        if (c.fixNull) {
            ClampPowerSteps(&bp, &xr, &xi, 1);
            float lr = wr, li = wi;
            const float m2 = wr * wr + wi * wi;
            if (k < c.lowBand && m2 > c.lowLimit * c.lowLimit) {
                const float scale = c.lowLimit / std::sqrt(m2);
                lr *= scale;
                li *= scale;
            }
            float bpNew;
            BlockSteps(&lr, &li, &yr, &yi, &xr, &xi, &br, &bi, &bpNew, 1);
            s = c.first ? bp : bpNew + c.keep * c.blockPowS[o];
        } else {
            s = c.first ? bp : c.keep * c.blockPowS[o] + c.fresh * bp;
        }
        c.br[o] = br;
        c.bi[o] = bi;
        c.blockPowS[o] = s;
        MulAccSteps(&c.gr[o], &c.gi[o], &br, &bi, &zr, &zi, 1);
    }
    c.estR[k] = zr;
    c.estI[k] = zi;
    float er, ei, ep;
    ResidualSteps(&yr, &yi, &zr, &zi, &er, &ei, &ep, 1);
    c.errR[k] = er;
    c.errI[k] = ei;
    c.errPow[k] = ep;
    for (int m = 0, o = k; m < c.refs; ++m, o += c.stride) {
        const Nlms canc{&c.noiseW[k], c.cancStep, &c.blockPowS[o], c.reg,    &ep,     &er,
                        &ei,          &c.br[o],   &c.bi[o],        &c.gr[o], &c.gi[o]};
        AdaptSteps(canc, 1);
        LimitToUnitSteps(&c.gr[o], &c.gi[o], 1);
    }
    QuieterSteps(&ep, &yp, &yr, &yi, &er, &ei, &c.outR[k], &c.outI[k], 1);
}

}  // namespace

void Process(const Canceller &c, int n) {
    const int end = VecEnd(n);
    int begin = 0;
#if defined(__AVX2__)
    begin = n - n % 8;
    if (c.fixNull)
        (c.first ? eight::Process<true, true> : eight::Process<true, false>)(c, begin);
    else
        (c.first ? eight::Process<false, true> : eight::Process<false, false>)(c, begin);
#endif
    if (c.fixNull)
        (c.first ? ProcessLanes<true, true> : ProcessLanes<true, false>)(c, begin, end);
    else
        (c.first ? ProcessLanes<false, true> : ProcessLanes<false, false>)(c, begin, end);
    for (int k = end; k < n; ++k) ProcessBin(c, k);
}

}  // namespace gsckern
