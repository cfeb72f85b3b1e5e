/* Single-precision FFT of the array engine: real-transform plans, complex
 * transforms of power-of-two length, and real transforms in three spectrum
 * layouts (interleaved, "rrriii", "rirrrriiiiri"). Forward transforms are
 * unscaled; every inverse scales by 1/N. A plan serves one thread at a time. */
#ifndef IV_FFT_H
#define IV_FFT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One complex value; arrays of it are interleaved (r, i) pairs. */
typedef struct {
    float r;
    float i;
} ivfft_fft_cpx_float32_t;

/* Complex-transform plan; the real transforms build it on the stack. */
typedef struct {
    int32_t size;                            /* complex points N */
    int32_t *factors;                        /* factor list of N */
    ivfft_fft_cpx_float32_t *stage_twiddles; /* stage twiddle table */
    ivfft_fft_cpx_float32_t *scratch;        /* N complex values */
} ivfft_fft_state_float32_t;

/* Real-transform plan for nfft points (half = nfft/2); one heap block. */
typedef struct {
    ivfft_fft_cpx_float32_t *scratch;        /* nfft complex values */
    int32_t half_size;                       /* half */
    int32_t *factors;                        /* factor list of half */
    ivfft_fft_cpx_float32_t *stage_twiddles; /* room for half values */
    ivfft_fft_cpx_float32_t *split_twiddles; /* half/2 values */
} ivfft_fft_r2c_state_float32_t;

/* Words in a factor list and the most stages a factorisation may produce. */
#define IVFFT_FACTOR_WORDS 64
#define IVFFT_MAX_STAGES 21

/* Plans. alloc returns null for nfft < 2 or when memory is short. */
ivfft_fft_r2c_state_float32_t *ivfft_fft_alloc_r2c_float32(int nfft);
void ivfft_fft_destroy_r2c_float32(ivfft_fft_r2c_state_float32_t *plan);

/* Factor list of n: 0, or -1 for a null list, n <= 0 or too many stages.
 * Flag bit 0 ends on a radix 8 (and handles 24 and 40); bit 1 prefers 8. */
int ivfft_factor(int n, int32_t *factors, int flags);

/* Complex DFT of N = state->size points; inverse (scaled 1/N) when non-zero. */
void ivfft_fft_c2c_1d_float32_neon(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                   ivfft_fft_state_float32_t *state, int inverse);

/* Forward real transforms of nfft samples.
 * interleaved: out[half + 1]; "rrriii": re[half + 1], im[half + 1];
 * "rirrrriiiiri": out[nfft + 4] (DC pair, groups of 4 real then 4 imaginary
 * parts for bins 1..half/2 and half/2..half-1, Nyquist pair). */
void ivfft_fft_r2c_1d_float32_neon(ivfft_fft_cpx_float32_t *out, const float *in, ivfft_fft_r2c_state_float32_t *plan);
void ivfft_fft_r2c_1d_rrriii_float32_neon(float *re, float *im, const float *in, ivfft_fft_r2c_state_float32_t *plan);
void ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(float *out, const float *in, ivfft_fft_r2c_state_float32_t *plan);

/* The "rirrrriiiiri" forms need nfft to be a multiple of 16; for other lengths
 * they write nothing. A length whose half has a radix other than 2, 4 or 8
 * transforms to zeros. */

/* Inverse real transforms into nfft samples; Im X_0 and Im X_half are ignored.
 * The "rirrrriiiiri" form copies the second copy of bin half/2 over the first
 * one inside its input before using it. */
void ivfft_fft_c2r_1d_float32_neon(float *out, const ivfft_fft_cpx_float32_t *in, ivfft_fft_r2c_state_float32_t *plan);
void ivfft_fft_c2r_1d_rrriii_float32_neon(float *out, const float *re, const float *im,
                                          ivfft_fft_r2c_state_float32_t *plan);
void ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(float *out, float *in, ivfft_fft_r2c_state_float32_t *plan);

/* Portable forms of the interleaved transforms (first stage radix 8, 4, 2 or
 * a single point, then radix 4); they also serve lengths below 4. */
void ivfft_fft_c2c_1d_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                ivfft_fft_state_float32_t *state, int inverse);
void ivfft_fft_r2c_1d_float32_c(ivfft_fft_cpx_float32_t *out, const float *in, ivfft_fft_r2c_state_float32_t *plan);
void ivfft_fft_c2r_1d_float32_c(float *out, const ivfft_fft_cpx_float32_t *in, ivfft_fft_r2c_state_float32_t *plan);

/* Kernels behind the entry points. */
void ivfft_fft4_forward_float32(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in);
void ivfft_fft8_forward_float32(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in);
void ivfft_fft16_forward_float32_neon(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                      const ivfft_fft_cpx_float32_t *twiddles);
void ivfft_mixed_radix_fft_forward_float32_neon_asm(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                    const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                    ivfft_fft_cpx_float32_t *buffer);
void ivfft_mixed_radix_fft_backward_float32_neon_asm(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                     const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                     ivfft_fft_cpx_float32_t *buffer);
void ivfft_mixed_radix_butterfly_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                           const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                           ivfft_fft_cpx_float32_t *buffer);
void ivfft_mixed_radix_butterfly_inverse_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                   const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                   ivfft_fft_cpx_float32_t *buffer);

#ifdef __cplusplus
}
#endif

#endif /* IV_FFT_H */
