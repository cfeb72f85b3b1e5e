/* Fixed-point kernels of the 8-bit fully connected scorers: the 16-bit and 8-bit products over
 * eight frame rows, requantisation with the bias, the tabled sigmoid and the log-softmax, and the
 * sparse variants over frame-interleaved maps. Their sums wrap, saturate and shift in a fixed order
 * that the scores depend on. No state; any thread. g_sigmod is written by
 * tools/gen_ivw_sigmoid_table. */
#ifndef IVW_MLP_DNN_KERNELS_H
#define IVW_MLP_DNN_KERNELS_H

#include <stdint.h>

namespace IVW {

/* 2^30 / (1 + e^-(i/256 - 16)), single-precision results truncated. */
extern const int g_sigmod[8192];

/* Eight rows: Y[f*N + n] = sum_k X[f*K + k] * W[n*K + k], 32-bit wrapping sums. */
void matrix_mul_tmatrix(const short* x, const short* w, int* y, int K, int N);
/* Eight rows of unsigned 8-bit inputs times signed 8-bit weights over the first K/8*8 inputs; each
 * sum clamped to -32768 ... 32767. */
void matrix_mul_tmatrix(const unsigned char* x, const signed char* w, int* y, int K, int N);
/* Y = (x_q - b_q >= 1 ? X >> (x_q - b_q) : X << (b_q - x_q)) + b[c]. */
void matrix_add_vec(const int* x, const short* b, int x_q, int b_q, int* y, int rows, int cols);
/* The value plus 16 in 1/256 steps looked up: 2^s from 16 up, 0 from -16 down. */
void sigmoid_int(const int* x, unsigned char* y, int q, int s, int rows, int cols);
/* Log-softmax of n Q(q) values into 1/256 natural-log units; the maximum never below 0. */
void vec_softmax_int(const int* x, int q, int* y, int n);
/* Reads every eighth value (one frame column of a frame-interleaved map). */
void vec_softmax_int_sparse_fix(const int* x, int q, int* y, int n);

/* The sparse products over frame-interleaved maps (feature j, frame f at 8j + f); index lists in
 * groups of four steps, a group starting with 255 ending a neuron's list. index_end bounds the
 * lists: a list that runs past it ends there. */
void matrix_mul_tmatrix_sparse(const short* x, const short* w, const unsigned char* index,
                               const unsigned char* index_end, int* y, int rows, int N);
void matrix_mul_tmatrix_sparse(const short* x, const signed char* w, const unsigned char* index,
                               const unsigned char* index_end, short* y, int rows, int N);
/* The sigmoid_int rule, as int16 minus 2^(s-1). */
void sigmoid_int_sparse(const int* x, short* y, int q, int s, int n);

/* An int32 score as int16, saturated. */
inline short saturate16(int v) { return static_cast<short>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

}  // namespace IVW

#endif
