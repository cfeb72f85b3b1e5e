// Per-group kernels of the dereverberation: four bins (lanes) at a time over a band's prediction
// coefficients. Each has a vector form (ivSimd.h) and, suffixed Ref, the scalar reference it must
// agree with.
#ifndef IV_DER_KERNELS_H
#define IV_DER_KERNELS_H

namespace derkern {

constexpr int kLanes = 4;

// z = sum_k conj(G_k) y_k over the four lanes of one group; y holds `width` lanes per coefficient.
void Predict(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width, float zr[kLanes],
             float zi[kLanes]);
void PredictRef(const float *gr, const float *gi, const float *yr, const float *yi, int n, int width,
                float zr[kLanes], float zi[kLanes]);

// One microphone's coefficient update and output for one group.
struct Group {
    float *gr, *gi;            // coefficients, n x 4 lanes
    const float *yr, *yi;      // delayed observations, n x width lanes
    const float *kr, *ki;      // RLS gains, n x width lanes
    int n, width;
    const float *priorR;       // a priori error of the group's bins, or null: predicted from x
    const float *priorI;
    const float *xr, *xi;      // the microphone's spectrum at the group's bins
    const float *invDen;       // 1 / (|y'Py| + weight) of the group's bins
    float ramp;                // share of the prediction subtracted
    float *maxCoef;            // running largest |G|^2 of the group's bins; NaN sticks
    float *dr, *di;            // output at the group's bins
};
// e = (prior, or x - conj(G) y) / den; G += K conj(e); then d = x - ramp conj(G) y with the new G,
// scaled down to |x| where it came out louder.
void Update(const Group &g);
void UpdateRef(const Group &g);

}  // namespace derkern

#endif  // IV_DER_KERNELS_H
