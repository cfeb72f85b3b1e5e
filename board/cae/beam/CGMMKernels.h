// Kernels of the CGMM class distances and their frequency smoothing. Each has a vector form
// (ivSimd.h) and, suffixed Ref, the scalar reference it must agree with.
#ifndef IV_CGMM_KERNELS_H
#define IV_CGMM_KERNELS_H

namespace cgmmkern {

// The products of one bin's microphone pairs: re[i m + j] = Re(x_i conj(x_j)),
// im[i m + j] = -Im(x_i conj(x_j)), m = mics.
void Pairs(const float *xr, const float *xi, int mics, float *re, float *im);
void PairsRef(const float *xr, const float *xi, int mics, float *re, float *im);

// sum_n rr[n] re[n] + ri[n] im[n] over n < count, in four partial sums (n mod 4) added as
// (s0 + s1) + (s2 + s3).
float Quadratic(const float *rr, const float *ri, const float *re, const float *im, int count);
float QuadraticRef(const float *rr, const float *ri, const float *re, const float *im, int count);

// out[r][c] = sum_t window[t] in[r + t][c] for rows r < rows of `width` values, taps < taps.
void Smooth(const float *in, const float *window, int taps, int rows, int width, float *out);
void SmoothRef(const float *in, const float *window, int taps, int rows, int width, float *out);

}  // namespace cgmmkern

#endif  // IV_CGMM_KERNELS_H
