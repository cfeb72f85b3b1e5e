// Per-group kernels of the dereverberation. A group is exactly one vector of four lanes.
#include "DerKernels.h"

#include <cmath>

#include "ivSimd.h"

namespace derkern {

namespace {

constexpr int kL = kLanes;
constexpr float kPowerGuard = 1e-7f;

}  // namespace

void ObserveRef(const float *sr, const float *si, float noise, float *yr, float *yi, float *ynr) {
    for (int l = 0; l < kL; ++l) {
        yr[l] = sr[l];
        yi[l] = si[l];
        ynr[l] = sr[l] + noise;
    }
}

void Observe(const float *sr, const float *si, float noise, float *yr, float *yi, float *ynr) {
    const float32x4_t r = vld1q_f32(sr);
    vst1q_f32(yr, r);
    vst1q_f32(yi, vld1q_f32(si));
    vst1q_f32(ynr, vaddq_f32(r, vdupq_n_f32(noise)));
}

void PredictRef(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width, float zr[kL],
                float zi[kL]) {
    for (int l = 0; l < kL; ++l) zr[l] = zi[l] = 0.0f;
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < kL; ++l) {
            const float Gr = gr[kL * k + l], Gi = gi[kL * k + l];
            const float Yr = yr[width * k + l], Yi = yi[width * k + l];
            zr[l] += Gr * Yr + Gi * Yi;
            zi[l] += Gr * Yi - Gi * Yr;
        }
}

namespace {

// The running largest power of each lane as the largest bit pattern (see Update).
#if defined(IV_SIMD_SSE_COMPARE)
// SSE2 has no unsigned maximum: SIMDe spells it out in eight instructions, five of them a chain
// through the running value, the longest of Update's loop. For powers that are numbers (never
// negative) the float maximum orders as their bits do, and MAXPS returns its second operand when
// either is NaN, so a NaN start stays. A NaN power would be dropped: the caller takes the bit
// maximum again over the stored coefficients when the prediction came out NaN, as it then does
// (a NaN coefficient makes its products, and so the sum, NaN).
class LargestPower {
public:
    static constexpr bool kDropsNan = true;
    explicit LargestPower(uint32x4_t start) : top_(simde_float32x4_to_m128(vreinterpretq_f32_u32(start))) {}
    void Add(float32x4_t p) { top_ = _mm_max_ps(simde_float32x4_to_m128(p), top_); }
    uint32x4_t Bits() const { return vreinterpretq_u32_f32(simde_float32x4_from_m128(top_)); }

private:
    __m128 top_;
};
#else
class LargestPower {
public:
    static constexpr bool kDropsNan = false;
    explicit LargestPower(uint32x4_t start) : top_(start) {}
    void Add(float32x4_t p) { top_ = vmaxq_u32(vreinterpretq_u32_f32(p), top_); }
    uint32x4_t Bits() const { return top_; }

private:
    uint32x4_t top_;
};
#endif

inline void PredictVec(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width,
                       float32x4_t *zr, float32x4_t *zi) {
    float32x4_t ar = vdupq_n_f32(0.0f), ai = vdupq_n_f32(0.0f);
    for (int k = 0; k < n; ++k) {
        const float32x4_t Gr = vld1q_f32(gr + kL * k), Gi = vld1q_f32(gi + kL * k);
        const float32x4_t Yr = vld1q_f32(yr + width * k), Yi = vld1q_f32(yi + width * k);
        ar = vaddq_f32(ar, vmlaq_f32(vmulq_f32(Gr, Yr), Gi, Yi));
        ai = vaddq_f32(ai, vmlsq_f32(vmulq_f32(Gr, Yi), Gi, Yr));
    }
    *zr = ar;
    *zi = ai;
}

}  // namespace

void Predict(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width, float zr[kL],
             float zi[kL]) {
    float32x4_t r, i;
    PredictVec(gr, gi, yr, yi, n, width, &r, &i);
    vst1q_f32(zr, r);
    vst1q_f32(zi, i);
}

void UpdateRef(const Group &g) {
    float er[kL], ei[kL];
    if (g.priorR) {
        for (int l = 0; l < kL; ++l) {
            er[l] = g.priorR[l];
            ei[l] = g.priorI[l];
        }
    } else {
        float zr[kL], zi[kL];
        PredictRef(g.gr, g.gi, g.yr, g.yi, g.n, g.width, zr, zi);
        for (int l = 0; l < kL; ++l) {
            er[l] = g.xr[l] - zr[l];
            ei[l] = g.xi[l] - zi[l];
        }
    }
    for (int l = 0; l < kL; ++l) {
        er[l] *= g.invDen[l];
        ei[l] *= g.invDen[l];
    }
    for (int k = 0; k < g.n; ++k)
        for (int l = 0; l < kL; ++l) {
            const float Kr = g.kr[g.width * k + l], Ki = g.ki[g.width * k + l];
            const float Gr = g.gr[kL * k + l] + (Kr * er[l] + Ki * ei[l]);
            const float Gi = g.gi[kL * k + l] + (Ki * er[l] - Kr * ei[l]);
            g.gr[kL * k + l] = Gr;
            g.gi[kL * k + l] = Gi;
            // NaN sticks, so that a bin poisoned by bad input is reset by the caller.
            const float mag = Gr * Gr + Gi * Gi;
            float &mx = g.maxCoef[l];
            if (mag > mx || mag != mag) mx = mag;
        }
    float zr[kL], zi[kL];
    PredictRef(g.gr, g.gi, g.yr, g.yi, g.n, g.width, zr, zi);
    for (int l = 0; l < kL; ++l) {
        const float outR = g.xr[l] - g.ramp * zr[l];
        const float outI = g.xi[l] - g.ramp * zi[l];
        const float px = g.xr[l] * g.xr[l] + g.xi[l] * g.xi[l] + kPowerGuard;
        const float pd = outR * outR + outI * outI + kPowerGuard;
        float s = 1.0f;
        if (pd > px) s = std::sqrt(px) / std::sqrt(pd);
        g.dr[l] = outR * s;
        g.di[l] = outI * s;
    }
}

void Update(const Group &g) {
    const float32x4_t xr = vld1q_f32(g.xr), xi = vld1q_f32(g.xi);
    float32x4_t er, ei;
    if (g.priorR) {
        er = vld1q_f32(g.priorR);
        ei = vld1q_f32(g.priorI);
    } else {
        float32x4_t zr, zi;
        PredictVec(g.gr, g.gi, g.yr, g.yi, g.n, g.width, &zr, &zi);
        er = vsubq_f32(xr, zr);
        ei = vsubq_f32(xi, zi);
    }
    const float32x4_t inv = vld1q_f32(g.invDen);
    er = vmulq_f32(er, inv);
    ei = vmulq_f32(ei, inv);
    // The largest power as the largest bit pattern: a power's sign bit is clear but for a NaN, and
    // the NaN patterns lie above every number's, so one unsigned maximum a coefficient keeps both
    // "larger" and "NaN sticks" (which NaN may differ from the scalar's last one). The start value
    // counts by its magnitude's bits and is kept as it was unless something beat it.
    const float32x4_t mx0 = vld1q_f32(g.maxCoef);
    const uint32x4_t lim0 = ivsimd::AbsBits(mx0);
    LargestPower lim(lim0);
    // The group's fields in locals: the stores through gr could otherwise reach g itself, and every
    // pass would load them again. The prediction with the new coefficients rides along in the same
    // pass, summed in coefficient order as PredictVec does.
    float *gr = g.gr, *gi = g.gi;
    const float *kr = g.kr, *ki = g.ki, *yr = g.yr, *yi = g.yi;
    const int n = g.n, width = g.width;
    float32x4_t zr = vdupq_n_f32(0.0f), zi = vdupq_n_f32(0.0f);
    for (int k = 0; k < n; ++k, gr += kL, gi += kL, kr += width, ki += width, yr += width, yi += width) {
        const float32x4_t Kr = vld1q_f32(kr), Ki = vld1q_f32(ki);
        const float32x4_t Gr = vaddq_f32(vld1q_f32(gr), vmlaq_f32(vmulq_f32(Kr, er), Ki, ei));
        const float32x4_t Gi = vaddq_f32(vld1q_f32(gi), vmlsq_f32(vmulq_f32(Ki, er), Kr, ei));
        vst1q_f32(gr, Gr);
        vst1q_f32(gi, Gi);
        const float32x4_t Yr = vld1q_f32(yr), Yi = vld1q_f32(yi);
        zr = vaddq_f32(zr, vmlaq_f32(vmulq_f32(Gr, Yr), Gi, Yi));
        zi = vaddq_f32(zi, vmlsq_f32(vmulq_f32(Gr, Yi), Gi, Yr));
        lim.Add(ivsimd::Power(Gr, Gi));
    }
    uint32x4_t top = lim.Bits();
    if (LargestPower::kDropsNan && ivsimd::AnyLane(ivsimd::IsNan(zr))) {
        top = lim0;
        for (int k = 0; k < n; ++k)
            top = vmaxq_u32(vreinterpretq_u32_f32(ivsimd::Power(vld1q_f32(g.gr + kL * k), vld1q_f32(g.gi + kL * k))),
                            top);
    }
    vst1q_f32(g.maxCoef, vbslq_f32(vcgtq_u32(top, lim0), vreinterpretq_f32_u32(top), mx0));
    const float32x4_t ramp = vdupq_n_f32(g.ramp), guard = vdupq_n_f32(kPowerGuard);
    const float32x4_t outR = vmlsq_f32(xr, ramp, zr), outI = vmlsq_f32(xi, ramp, zi);
    const float32x4_t px = vaddq_f32(ivsimd::Power(xr, xi), guard);
    const float32x4_t pd = vaddq_f32(ivsimd::Power(outR, outI), guard);
    const uint32x4_t louder = ivsimd::GreaterNonNegative(pd, px);
    if (!ivsimd::AnyLane(louder)) {
        vst1q_f32(g.dr, outR);
        vst1q_f32(g.di, outI);
        return;
    }
    // Rarely louder than the input: those lanes are scaled back to the input's power.
    const float32x4_t s = ivsimd::DivLanes(ivsimd::SqrtLanes(px), ivsimd::SqrtLanes(pd));
    vst1q_f32(g.dr, vbslq_f32(louder, vmulq_f32(outR, s), outR));
    vst1q_f32(g.di, vbslq_f32(louder, vmulq_f32(outI, s), outI));
}

void GainRef(const float *sr, const float *si, const float *yr, const float *yi, float *kr, float *ki, int n, int width,
             float qr[kL], float qi[kL]) {
    for (int l = 0; l < kL; ++l) qr[l] = qi[l] = 0.0f;
    for (int p = 0; p < n / 2; ++p) {
        const float *a0 = sr + 12 * p;
        const float *br = a0 + 4;
        const float *a1 = a0 + 8;
        const float *bi = si + 4 * p;
        const int k0 = width * (2 * p), k1 = width * (2 * p + 1);
        for (int l = 0; l < kL; ++l) {
            const float y0r = yr[k0 + l], y0i = yi[k0 + l];
            const float y1r = yr[k1 + l], y1i = yi[k1 + l];
            const float g0r = a0[l] * y0r + br[l] * y1r - bi[l] * y1i;
            const float g0i = a0[l] * y0i + br[l] * y1i + bi[l] * y1r;
            const float g1r = br[l] * y0r + bi[l] * y0i + a1[l] * y1r;
            const float g1i = br[l] * y0i - bi[l] * y0r + a1[l] * y1i;
            kr[k0 + l] = g0r;
            ki[k0 + l] = g0i;
            kr[k1 + l] = g1r;
            ki[k1 + l] = g1i;
            qr[l] += g0r * y0r + g0i * y0i + g1r * y1r + g1i * y1i;
            qi[l] += g0i * y0r - g0r * y0i + g1i * y1r - g1r * y1i;
        }
    }
    if (n % 2) {  // an unpaired last coefficient has no block and never adapts
        for (int l = 0; l < kL; ++l) kr[width * (n - 1) + l] = ki[width * (n - 1) + l] = 0.0f;
    }
}

void Gain(const float *sr, const float *si, const float *yr, const float *yi, float *kr, float *ki, int n, int width,
          float qr[kL], float qi[kL]) {
    float32x4_t Qr = vdupq_n_f32(0.0f), Qi = vdupq_n_f32(0.0f);
    for (int p = 0; p < n / 2; ++p) {
        const float32x4_t a0 = vld1q_f32(sr + 12 * p), br = vld1q_f32(sr + 12 * p + 4);
        const float32x4_t a1 = vld1q_f32(sr + 12 * p + 8), bi = vld1q_f32(si + 4 * p);
        const int k0 = width * (2 * p), k1 = width * (2 * p + 1);
        const float32x4_t y0r = vld1q_f32(yr + k0), y0i = vld1q_f32(yi + k0);
        const float32x4_t y1r = vld1q_f32(yr + k1), y1i = vld1q_f32(yi + k1);
        const float32x4_t g0r = vmlsq_f32(vmlaq_f32(vmulq_f32(a0, y0r), br, y1r), bi, y1i);
        const float32x4_t g0i = vmlaq_f32(vmlaq_f32(vmulq_f32(a0, y0i), br, y1i), bi, y1r);
        const float32x4_t g1r = vmlaq_f32(vmlaq_f32(vmulq_f32(br, y0r), bi, y0i), a1, y1r);
        const float32x4_t g1i = vmlaq_f32(vmlsq_f32(vmulq_f32(br, y0i), bi, y0r), a1, y1i);
        vst1q_f32(kr + k0, g0r);
        vst1q_f32(ki + k0, g0i);
        vst1q_f32(kr + k1, g1r);
        vst1q_f32(ki + k1, g1i);
        Qr = vaddq_f32(Qr, vmlaq_f32(vmlaq_f32(vmlaq_f32(vmulq_f32(g0r, y0r), g0i, y0i), g1r, y1r), g1i, y1i));
        Qi = vaddq_f32(Qi, vmlsq_f32(vmlaq_f32(vmlsq_f32(vmulq_f32(g0i, y0r), g0r, y0i), g1i, y1r), g1r, y1i));
    }
    vst1q_f32(qr, Qr);
    vst1q_f32(qi, Qi);
    if (n % 2) {
        vst1q_f32(kr + width * (n - 1), vdupq_n_f32(0.0f));
        vst1q_f32(ki + width * (n - 1), vdupq_n_f32(0.0f));
    }
}

void DowndateRef(float *sr, float *si, const float *kr, const float *ki, const float *invSqrtDen, float *ur, float *ui,
                 int n, int width, bool scaled, float scale) {
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < kL; ++l) {
            ur[kL * k + l] = kr[width * k + l] * invSqrtDen[l];
            ui[kL * k + l] = ki[width * k + l] * invSqrtDen[l];
        }
    for (int p = 0; p < n / 2; ++p) {
        float *a0 = sr + 12 * p;
        float *br = a0 + 4;
        float *a1 = a0 + 8;
        float *bi = si + 4 * p;
        const float *u0r = ur + kL * (2 * p), *u0i = ui + kL * (2 * p);
        const float *u1r = ur + kL * (2 * p + 1), *u1i = ui + kL * (2 * p + 1);
        for (int l = 0; l < kL; ++l) {
            a0[l] -= u0r[l] * u0r[l] + u0i[l] * u0i[l];
            br[l] -= u0r[l] * u1r[l] + u0i[l] * u1i[l];
            bi[l] -= u0i[l] * u1r[l] - u0r[l] * u1i[l];
            a1[l] -= u1r[l] * u1r[l] + u1i[l] * u1i[l];
            if (scaled) {
                a0[l] *= scale;
                br[l] *= scale;
                bi[l] *= scale;
                a1[l] *= scale;
            }
        }
    }
}

void Downdate(float *sr, float *si, const float *kr, const float *ki, const float *invSqrtDen, float *ur, float *ui,
              int n, int width, bool scaled, float scale) {
    const float32x4_t isd = vld1q_f32(invSqrtDen);
    for (int k = 0; k < n; ++k) {
        vst1q_f32(ur + kL * k, vmulq_f32(vld1q_f32(kr + width * k), isd));
        vst1q_f32(ui + kL * k, vmulq_f32(vld1q_f32(ki + width * k), isd));
    }
    const float32x4_t s = vdupq_n_f32(scale);
    for (int p = 0; p < n / 2; ++p) {
        float *a0 = sr + 12 * p, *br = a0 + 4, *a1 = a0 + 8, *bi = si + 4 * p;
        const float32x4_t u0r = vld1q_f32(ur + kL * (2 * p)), u0i = vld1q_f32(ui + kL * (2 * p));
        const float32x4_t u1r = vld1q_f32(ur + kL * (2 * p + 1)), u1i = vld1q_f32(ui + kL * (2 * p + 1));
        float32x4_t A0 = vsubq_f32(vld1q_f32(a0), ivsimd::Power(u0r, u0i));
        float32x4_t Br = vsubq_f32(vld1q_f32(br), vmlaq_f32(vmulq_f32(u0r, u1r), u0i, u1i));
        float32x4_t Bi = vsubq_f32(vld1q_f32(bi), vmlsq_f32(vmulq_f32(u0i, u1r), u0r, u1i));
        float32x4_t A1 = vsubq_f32(vld1q_f32(a1), ivsimd::Power(u1r, u1i));
        if (scaled) {
            A0 = vmulq_f32(A0, s);
            Br = vmulq_f32(Br, s);
            Bi = vmulq_f32(Bi, s);
            A1 = vmulq_f32(A1, s);
        }
        vst1q_f32(a0, A0);
        vst1q_f32(br, Br);
        vst1q_f32(bi, Bi);
        vst1q_f32(a1, A1);
    }
}

}  // namespace derkern
