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

// Quadratic for `classes` consecutive forms of `count` values each (rr and ri advance by count per
// class), out[c] for each; the pairs (re, im) are read once for several classes.
void QuadraticClasses(const float *rr, const float *ri, const float *re, const float *im, int count, int classes,
                      float *out);
void QuadraticClassesRef(const float *rr, const float *ri, const float *re, const float *im, int count, int classes,
                         float *out);

// out[i] = det[i] * (1 / sqrt(q^3)), q = dist[i] + reg, for i < n: the class likelihoods.
void Likelihood(const float *det, const float *dist, float reg, float *out, int n);
void LikelihoodRef(const float *det, const float *dist, float reg, float *out, int n);

// Posteriors of `classes` rows of `bins` likelihoods: sum[k] = like[0][k] + like[1][k] + ... in
// class order, post[c][k] = like[c][k] * (1 / (sum[k] + reg)); the bins after the last whole group
// of four take the reciprocal in double.
void Posteriors(const float *like, int classes, int bins, float reg, float *sum, float *post);
void PosteriorsRef(const float *like, int classes, int bins, float reg, float *sum, float *post);

// The two largest of `classes` values in each of `count` columns (column l's values at
// values[c * stride + l]), as CGMM::GetMaxIndex2 finds them: the last of equal maxima wins, the
// second is the largest of the others (-1 with its index 0 when there is none), a NaN wins nothing.
// Values are non-negative or NaN.
void TopTwo(const float *values, int classes, int stride, int count, int *first, int *second, float *top, float *next);
void TopTwoRef(const float *values, int classes, int stride, int count, int *first, int *second, float *top,
               float *next);

// out[r][c] = sum_t window[t] in[r + t][c] for rows r < rows of `width` values, taps < taps.
void Smooth(const float *in, const float *window, int taps, int rows, int width, float *out);
void SmoothRef(const float *in, const float *window, int taps, int rows, int width, float *out);

// out[k] = ((0 + w[0] rows[0][k]) + w[1] rows[1][k]) + ... over `count` rows, for k < n.
void WeightedRows(const float *const *rows, const float *w, int count, int n, float *out);
void WeightedRowsRef(const float *const *rows, const float *w, int count, int n, float *out);

// sum[r] = ((0 + w[0] rows[r][0]) + w[1] rows[r][1]) + ... over k < n, for `count` rows `stride`
// apart: each row's sum in bin order.
void RowDots(const float *rows, int count, int stride, const float *w, int n, float *sum);
void RowDotsRef(const float *rows, int count, int stride, const float *w, int n, float *sum);

// How many of x[0 .. n-1] are zero, of either sign.
int CountZeros(const float *x, int n);
int CountZerosRef(const float *x, int n);

// out[i] = float(max(double(q[i] scale), floor) * double(factor)) for i < n: the class
// distances, floored (out may be q). scale and factor are normal floats, floor a positive normal
// float's range.
void FloorDistances(const float *q, float scale, double floor, float factor, float *out, int n);
void FloorDistancesRef(const float *q, float scale, double floor, float factor, float *out, int n);

// out[c * outStride + r] = in[r * inStride + c] for r < rows, c < cols: the values move unchanged.
void Transpose(const float *in, int inStride, int rows, int cols, float *out, int outStride);
void TransposeRef(const float *in, int inStride, int rows, int cols, float *out, int outStride);

}  // namespace cgmmkern

#endif  // IV_CGMM_KERNELS_H
