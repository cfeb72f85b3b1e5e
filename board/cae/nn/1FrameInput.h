// 8-bit and float matrix products of the neural suppression network: the panel kernel for one input
// vector, its four-vector and multi-frame forms, a BLAS-like 8-bit product and row-major mat-vec kernels.
// Packed weights: outputs in panels of 8, each panel input-major (8 weights per input), the N mod 8
// remaining outputs as plain rows. Products are exact 32-bit integer sums; nothing allocates.
#ifndef CORVANE_CAE_1FRAMEINPUT_H
#define CORVANE_CAE_1FRAMEINPUT_H

#include "nn_kernels.h"

// The kernels here run the engine's form (NNEngineKernels); each form's own functions are below.
// y[o] = sum_k W(o, k) * x[k], o < N, W packed; K a multiple of 8.
void asm_neon_sgemm_lowbit(int K, int N, const signed char* W, const signed char* x, int* y);
// The same for four vectors: x + r * K -> y + r * N, r = 0..3.
void asm_neon_sgemm_lowbit_4(int K, int N, const signed char* W, const signed char* x, int* y);
// Y[t * N + o] = sum_k A[t * K + k] * W(o, k): M frames times packed W.
void linalg_gemm_w_packed(int M, int N, int K, const signed char* A, const signed char* W, int* Y);
void linalg_gemm_w_packed_float(int M, int N, int K, const float* A, const float* W, float* Y);
// Y[m * ldy + n] = alpha * sum_k A[m * lda + k] * B[n * ldb + k] + beta * Y[m * ldy + n] (32-bit wrap).
void cblas_sgemm(int M, int N, int K, int alpha, const signed char* A, int lda, const signed char* B, int ldb, int beta,
                 int* Y, int ldy);

// Row-major mat-vec kernels: y[r] = sum_k W[r][k] * x[k]. The _1x4_2/_4/_8 forms use row stride K;
// the others use K rounded up to 32, summing the whole zero-padded row (x holds that many values).
// The eight differ in how many rows and inputs a NEON step takes; integer sums do not depend on
// their order, so here they differ only in the row stride.
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_1(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_2(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_4(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x4_8(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8(int rows, int K, const signed char* W, const signed char* x,
                                                        int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x8_1(int rows, int K, const signed char* W, const signed char* x,
                                                          int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x12(int rows, int K, const signed char* W, const signed char* x,
                                                         int* y);
void neon_rnn_mat_vec_weight_8bit_in_8bit_out_32bit_1x16(int rows, int K, const signed char* W, const signed char* x,
                                                         int* y);

// The forms of the panel product, its many-vector form (x + r * xStride -> y + r * yStride, r <
// count; each weight loaded and widened once for up to four vectors, which costs well under four
// single products) and the row-major product (NNKernels).
namespace nnneon {
void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y);
void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count);
void RowProducts(int rows, int K, const signed char* W, const signed char* x, int* y);
}  // namespace nnneon

namespace nnplain {
void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y);
void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count);
void RowProducts(int rows, int K, const signed char* W, const signed char* x, int* y);
}  // namespace nnplain

// Pairs of inputs through SSE2's multiply-add of 16-bit pairs.
#if defined(CORVANE_NN_SSE2)
namespace nnsse2 {
void PanelProduct(int K, int N, const signed char* W, const signed char* x, int* y);
void PanelProductMany(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                      int count);
}  // namespace nnsse2
#endif

#endif
