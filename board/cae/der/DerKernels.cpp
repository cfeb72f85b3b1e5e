// Per-group kernels of the dereverberation. A group is exactly one vector of four lanes.
#include "DerKernels.h"

#include <cmath>

#include "ivSimd.h"

namespace derkern {

namespace {

constexpr int kL = kLanes;
constexpr float kPowerGuard = 1e-7f;

}  // namespace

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
    float32x4_t mx = vld1q_f32(g.maxCoef);
    for (int k = 0; k < g.n; ++k) {
        const float32x4_t Kr = vld1q_f32(g.kr + g.width * k), Ki = vld1q_f32(g.ki + g.width * k);
        const float32x4_t Gr = vaddq_f32(vld1q_f32(g.gr + kL * k), vmlaq_f32(vmulq_f32(Kr, er), Ki, ei));
        const float32x4_t Gi = vaddq_f32(vld1q_f32(g.gi + kL * k), vmlsq_f32(vmulq_f32(Ki, er), Kr, ei));
        vst1q_f32(g.gr + kL * k, Gr);
        vst1q_f32(g.gi + kL * k, Gi);
        const float32x4_t mag = ivsimd::Power(Gr, Gi);
        const uint32x4_t take = vorrq_u32(vcgtq_f32(mag, mx), vmvnq_u32(vceqq_f32(mag, mag)));
        mx = vbslq_f32(take, mag, mx);
    }
    vst1q_f32(g.maxCoef, mx);
    float32x4_t zr, zi;
    PredictVec(g.gr, g.gi, g.yr, g.yi, g.n, g.width, &zr, &zi);
    const float32x4_t ramp = vdupq_n_f32(g.ramp), guard = vdupq_n_f32(kPowerGuard);
    const float32x4_t outR = vmlsq_f32(xr, ramp, zr), outI = vmlsq_f32(xi, ramp, zi);
    const float32x4_t px = vaddq_f32(ivsimd::Power(xr, xi), guard);
    const float32x4_t pd = vaddq_f32(ivsimd::Power(outR, outI), guard);
    const uint32x4_t louder = vcgtq_f32(pd, px);
    if (!ivsimd::AnyLane(louder)) {
        vst1q_f32(g.dr, outR);
        vst1q_f32(g.di, outI);
        return;
    }
    // Rarely louder than the input: those lanes take the scalar rule.
    float o_r[kL], o_i[kL], p_x[kL], p_d[kL];
    vst1q_f32(o_r, outR);
    vst1q_f32(o_i, outI);
    vst1q_f32(p_x, px);
    vst1q_f32(p_d, pd);
    for (int l = 0; l < kL; ++l) {
        float s = 1.0f;
        if (p_d[l] > p_x[l]) s = std::sqrt(p_x[l]) / std::sqrt(p_d[l]);
        g.dr[l] = o_r[l] * s;
        g.di[l] = o_i[l] * s;
    }
}

}  // namespace derkern
