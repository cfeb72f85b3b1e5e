// Per-bin kernels of the sidelobe canceller (and of the fixed beams) on split complex spectra. The
// scalar steps, suffixed Ref, are the canceller's reference arithmetic: ProcessRef runs them one after
// the other, and the vector kernels (ivSimd.h; Process, ConjMulSum, Gates, Smooth) must agree with them.
#ifndef IV_GSC_KERNELS_H
#define IV_GSC_KERNELS_H

namespace gsckern {

// p = re^2 + im^2.
void PowerRef(const float *re, const float *im, float *p, int n);

// s = keep s + fresh p.
void Smooth(float *s, const float *p, float keep, float fresh, int n);
void SmoothRef(float *s, const float *p, float keep, float fresh, int n);

// s = p + keep s.
void AccumulateRef(float *s, const float *p, float keep, int n);

// b = x - w y, and |b|^2 into p.
void BlockRef(const float *wr, const float *wi, const float *yr, const float *yi, const float *xr, const float *xi,
              float *br, float *bi, float *p, int n);

// p = min(p, |x|^2).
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
void AdaptRef(const Nlms &a, int n);

// Scales every complex weight of magnitude above 1 back onto the unit circle.
void LimitToUnitRef(float *wr, float *wi, int n);

// z += w b.
void MulAccRef(const float *wr, const float *wi, const float *br, const float *bi, float *zr, float *zi, int n);

// y += x conj(w), the fixed beams' sum over microphones.
void ConjMulAccRef(const float *xr, const float *xi, const float *wr, const float *wi, float *yr, float *yi, int n);

// y = sum over m of x_m conj(w_m), m = 0 .. count-1 in order from y = 0 (ConjMulAcc once per m),
// with `stride` between the rows of x and of w.
void ConjMulSum(const float *xr, const float *xi, const float *wr, const float *wi, int count, int stride, float *yr,
                float *yi, int n);
void ConjMulSumRef(const float *xr, const float *xi, const float *wr, const float *wi, int count, int stride, float *yr,
                   float *yi, int n);

// The second stage's gates from the noise mask m and the beam posterior b:
// noise = m (1 - b), source = (1 - m) b.
void Gates(const float *m, const float *b, float *noise, float *source, int n);
void GatesRef(const float *m, const float *b, float *noise, float *source, int n);

// e = y - z, and |e|^2 into p.
void ResidualRef(const float *yr, const float *yi, const float *zr, const float *zi, float *er, float *ei, float *p,
                 int n);

// out = y where |e|^2 > |y|^2, else e: the canceller may only remove energy.
void QuieterRef(const float *ep, const float *yp, const float *yr, const float *yi, const float *er, const float *ei,
                float *outR, float *outI, int n);

// One call of a sidelobe canceller over its bins (GSC.h), every step fused into a single pass four
// bins at a time (eight on a PC with AVX) so that weights, blocked references and powers stay in registers between
// steps. Bins are independent, so the pass gives what the steps give one after the other over all bins: ProcessRef runs
// them so with the scalar references. Arrays of refs x bins are reference-major with `stride` between references.
struct Canceller {
    const float *yr, *yi;           // primary Y
    const float *xr, *xi;           // references X
    const float *noiseW, *sourceW;  // canceller and blocking gates
    float *wr, *wi;                 // blocking weights W
    float *gr, *gi;                 // canceller weights G
    float *primPow, *primPowS;      // |Y|^2, P
    float *blockPowS;               // S
    // Per-reference scratch of the step-by-step form, which Process keeps in registers (it may
    // leave values there in the last n % 4 bins): |B|^2 (first stage: clamped to |X|^2), the
    // first stage's references blocked with the previous W and |B|^2 of those blocked again.
    float *blockPow;
    float *priorBR, *priorBI;
    float *blockPowNew;
    float *br, *bi;               // blocked references B (the caller's)
    float *estR, *estI;           // Z
    float *errR, *errI, *errPow;  // E, |E|^2
    float *outR, *outI;
    int refs, stride;
    float blockStep, cancStep, reg, keep, fresh;
    float lowLimit;  // first stage: limit of |W| in bins below lowBand when B is formed again
    int lowBand;
    bool fixNull;  // the first stage's procedure
    bool first;    // the object's first call: P and S start from this call's powers
};
void Process(const Canceller &c, int n);
void ProcessRef(const Canceller &c, int n);

}  // namespace gsckern

#endif  // IV_GSC_KERNELS_H
