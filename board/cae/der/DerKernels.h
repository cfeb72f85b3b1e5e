// Per-group kernels of the dereverberation: four bins (lanes) at a time over a band's prediction
// coefficients. Each has a vector form (ivSimd.h) and, suffixed Ref, the scalar reference it must
// agree with.
#ifndef IV_DER_KERNELS_H
#define IV_DER_KERNELS_H

namespace derkern {

constexpr int kLanes = 4;

// One group's delayed observation: y = s, and its noisy real part yn = Re(s) + noise.
void Observe(const float *sr, const float *si, float noise, float *yr, float *yi, float *ynr);
void ObserveRef(const float *sr, const float *si, float noise, float *yr, float *yi, float *ynr);

// z = sum_k conj(G_k) y_k over the four lanes of one group; y holds `width` lanes per coefficient.
void Predict(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width, float zr[kLanes],
             float zi[kLanes]);
void PredictRef(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width, float zr[kLanes],
                float zi[kLanes]);

// One microphone's coefficient update and output for one group.
struct Group {
    float *gr, *gi;        // coefficients, n x 4 lanes
    const float *yr, *yi;  // delayed observations, n x width lanes
    const float *kr, *ki;  // RLS gains, n x width lanes
    int n, width;
    const float *priorR;  // a priori error of the group's bins, or null: predicted from x
    const float *priorI;
    const float *xr, *xi;  // the microphone's spectrum at the group's bins
    const float *invDen;   // 1 / (|y'Py| + weight) of the group's bins
    float ramp;            // share of the prediction subtracted
    float *maxCoef;        // running largest |G|^2 of the group's bins; NaN sticks
    float *dr, *di;        // output at the group's bins
};
// e = (prior, or x - conj(G) y) / den; G += K conj(e); then d = x - ramp conj(G) y with the new G,
// scaled down to |x| where it came out louder.
void Update(const Group &g);
void UpdateRef(const Group &g);

// RLS gain of one group: K = P y over the 2x2 blocks of P (a0, b, a1 real diagonals and
// b's imaginary part bi per coefficient pair; `sr` holds [a0 b a1] x 4 lanes per pair, `si` bi x 4),
// y the noisy observations; an unpaired last coefficient gets K = 0. q = y' K per lane.
void Gain(const float *sr, const float *si, const float *yr, const float *yi, float *kr, float *ki, int n, int width,
          float qr[kLanes], float qi[kLanes]);
void GainRef(const float *sr, const float *si, const float *yr, const float *yi, float *kr, float *ki, int n, int width,
             float qr[kLanes], float qi[kLanes]);

// Downdate of one group: u = K / sqrt(den) into ur/ui (n x 4), P -= u u' over the 2x2 blocks,
// then P scaled by `scale` when it is not 1.
void Downdate(float *sr, float *si, const float *kr, const float *ki, const float *invSqrtDen, float *ur, float *ui,
              int n, int width, bool scaled, float scale);
void DowndateRef(float *sr, float *si, const float *kr, const float *ki, const float *invSqrtDen, float *ur, float *ui,
                 int n, int width, bool scaled, float scale);

}  // namespace derkern

#endif  // IV_DER_KERNELS_H
