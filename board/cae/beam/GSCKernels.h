// Per-bin kernels of the sidelobe canceller (and of the fixed beams) on split complex spectra. Each has a vector form
// (ivSimd.h) and, suffixed Ref, the scalar reference it must agree with.
#ifndef IV_GSC_KERNELS_H
#define IV_GSC_KERNELS_H

namespace gsckern {

// p = re^2 + im^2.
void Power(const float *re, const float *im, float *p, int n);
void PowerRef(const float *re, const float *im, float *p, int n);

// s = keep s + fresh p.
void Smooth(float *s, const float *p, float keep, float fresh, int n);
void SmoothRef(float *s, const float *p, float keep, float fresh, int n);

// s = p + keep s.
void Accumulate(float *s, const float *p, float keep, int n);
void AccumulateRef(float *s, const float *p, float keep, int n);

// b = x - w y, and |b|^2 into p.
void Block(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
           float *br, float *bi, float *p, int n);
void BlockRef(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
              float *br, float *bi, float *p, int n);

// p = min(p, |x|^2).
void ClampPower(float *p, const float *xr, const float *xi, int n);
void ClampPowerRef(float *p, const float *xr, const float *xi, int n);

// NLMS step: w += gate step / (d0 + reg d1 + reg) * a conj(c).
struct Nlms {
    const float *gate;
    float step;
    const float *d0;
    float reg;
    const float *d1;
    const float *ar, *ai, *cr, *ci;
    float *wr, *wi;
};
void Adapt(const Nlms &a, int n);
void AdaptRef(const Nlms &a, int n);

// Scales every complex weight of magnitude above 1 back onto the unit circle.
void LimitToUnit(float *wr, float *wi, int n);
void LimitToUnitRef(float *wr, float *wi, int n);

// z += w b.
void MulAcc(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n);
void MulAccRef(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n);

// y += x conj(w), the fixed beams' sum over microphones.
void ConjMulAcc(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n);
void ConjMulAccRef(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n);

// e = y - z, and |e|^2 into p.
void Residual(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
              int n);
void ResidualRef(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
                 int n);

// out = y where |e|^2 > |y|^2, else e: the canceller may only remove energy.
void Quieter(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
             float *outR, float *outI, int n);
void QuieterRef(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
                float *outR, float *outI, int n);

}  // namespace gsckern

#endif  // IV_GSC_KERNELS_H
