/* Small numeric library of the array engine: table-driven square root, logarithm,
 * exponential, log-domain addition, sine, cosine and arctangent, full linear
 * convolution, normalised Hann weights and complex matrix inversion. */
#ifndef IV_MATH_H
#define IV_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ~sqrt(|x|); 0 below 2^-42. */
float UrvoSqrt(float x);
/* ~ln(|x|), error about 0.001. */
float Urvoln(float x);
/* out[i] = Urvoln(x[i]) for i < n, bit for bit; UrvolnManyRef calls Urvoln for each. */
void UrvolnMany(const float *x, float *out, int n);
void UrvolnManyRef(const float *x, float *out, int n);
/* ~e^(a/1024); 1048576 above e^5, 1e-15 below e^-5. */
float iv_math_exp_Q10(int32_t a);
/* ~ln(a * 2^-q). */
float iv_math_ln(uint32_t a, int16_t q);
/* ~ln(e^a + e^b). */
float iv_math_LAdd(float a, float b);
/* cos(2*pi*k/4096), sin(2*pi*k/4096) for k in 0..4095 (k is wrapped). */
float iv_cos_index(int16_t k);
float iv_sin_index(int16_t k);
/* ~cos(x) by interpolation in a 2048-point table. */
float iv_cos(float x);
/* ~atan2(y, x) from a 256-entry table. */
float atan2LUT(float y, float x);

/* out[m] = sum_i a[i] * b[m - i], m = 0 .. na + nb - 2; needs na >= nb
 * (with na < nb the arguments are swapped, which gives the same sums). */
void iv_fast_conv_f32(const float *a, uint32_t na, const float *b, uint32_t nb, float *out);
/* 2n + 1 Hann weights 0.5 * (1 - cos(2*pi*i / (2n + 2))), i = 1..2n+1,
 * normalised to sum 1. */
void whanning_init(float *w, int16_t n);

/* Inverse of an n x n complex matrix, element (row i, column j) at j*n + i,
 * separate real and imaginary arrays. Leaves the outputs untouched when a
 * pivot cannot be found. */
void iv_mat_inv(const float *are, const float *aim, float *ore, float *oim, int n);
/* Inverse of four n x n complex matrices at once; element (i, j) of matrix l
 * at 4*(i*n + j) + l. No row exchange. */
void iv_mat_inv_neon4(const float *are, const float *aim, float *ore, float *oim, int n);

#ifdef __cplusplus
}
#endif

#endif /* IV_MATH_H */
