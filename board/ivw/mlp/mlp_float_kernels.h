/* Single-precision kernels of the float networks (the float CNN, ShuffleNet and DNN scorers, and the
 * voiceprint): im2col, the blocked matrix products, bias, max pooling, log-softmax and the channel
 * shuffle. Maps are channel-major (c, y, x) at (c*H + y)*W + x. Built without floating-point
 * contraction, so that blocked sums give the same bits on every target. No state; any thread. */
#ifndef IVW_MLP_FLOAT_KERNELS_H
#define IVW_MLP_FLOAT_KERNELS_H

namespace IVW {

/* Position-major patch matrix: col[(oy*Wo + ox)*K + (c*kernel_h + i)*kernel_w + j], zero outside the
 * image; K = channels*kernel_h*kernel_w. The thirteenth argument is not read. */
template <class T>
void im2col_cpu(const T* im, int channels, int height, int width, int kernel_h, int kernel_w, int pad_h, int pad_w,
                int stride_h, int stride_w, int dilation_h, int dilation_w, int unused, T* col);

/* Y[n*M + m] = sum_k X[m*K + k] * W[n*K + k]; sums in blocks of four products, then the K mod 4 tail. */
template <class X, class W, class Y>
void matrix_mul_tmatrix(const X* x, const W* w, Y* y, unsigned M, unsigned K, unsigned N);
/* Output channel n reads its own F = K/N columns of each patch row. */
template <class X, class W, class Y>
void matrix_mul_tmatrix_depwise(const X* x, const W* w, Y* y, unsigned M, unsigned K, unsigned N);
/* G groups of K/G inputs and N/G outputs each. */
template <class X, class W, class Y>
void matrix_mul_tmatrix_group(const X* x, const W* w, Y* y, unsigned G, unsigned M, unsigned K, unsigned N);

/* Y[c*n + i] = X[c*n + i] + bias[c]; X and Y may be the same array. */
template <class T>
void add_bias(const T* x, const T* bias, T* y, int channels, int n);

/* Output Hp = (H + 2 pad_h + stride_h - 1) / stride_h (likewise Wp); a window wholly in the padding
 * gives -infinity. X and Y are distinct arrays. */
template <class T>
void max_pooling(const T* x, T* y, unsigned channels, unsigned H, unsigned W, int kernel_h, int kernel_w, int pad_h,
                 int pad_w, int stride_h, int stride_w);

/* Natural-log softmax of n values; y may be x. The float form sums its exponentials with the vector
 * e^x of mlp_simd.h; vec_softmax_float_ref is the same sums with libm's, the reference it is held to. */
template <class X, class Y>
void vec_softmax_float(const X* x, Y* y, int n);
void vec_softmax_float_ref(const float* x, float* y, int n);

/* In place: output channel index[j] receives input channel j (the first entry naming it counts; an
 * output channel no entry names receives channel 0). scratch holds channels*H*W values. */
template <class T, class I>
void do_shffle(T* data, const I* index, T* scratch, int channels, int H, int W);

/* The fully connected products: exactly eight frame rows, Y[f*N + n] = sum_k X[f*K + k] * W[n*K + k]
 * summed in order of k; vector code (mlp_simd.h), four outputs a lane each. */
template <class X, class W>
void matrix_mul_tmatrix(const X* x, const W* w, X* y, int K, int N);
/* The same product in scalar code: the reference the vector form above is held to. */
void matrix_mul_tmatrix_ref(const float* x, const float* w, float* y, int K, int N);
/* Y[r*cols + c] = X[r*cols + c] + b[c]. */
template <class T>
void matrix_add_vec(const T* x, const T* b, T* y, int rows, int cols);
/* matrix_mul_tmatrix<float, float> then matrix_add_vec on its eight rows, in one pass and with the
 * same bits: each complete sum has b[n] added before it is stored. */
void matrix_mul_tmatrix_add_vec(const float* x, const float* w, const float* b, float* y, int K, int N);
/* Y = 1 / (1 + exp(-X)); the float form with the vector e^x of mlp_simd.h and a correctly rounded
 * divide, sigmoid_float_ref with libm's expf (its reference). */
template <class T>
void sigmoid_float(const T* x, T* y, int rows, int cols);
void sigmoid_float_ref(const float* x, float* y, int rows, int cols);

/* A feature frame's values in the scorer's units: Y[j] = var[j] * (X[j] / 2^14 - mean[j]); vector
 * code, and its scalar reference. */
void normalize_features(const int* x, const float* mean, const float* var, float* y, int n);
void normalize_features_ref(const int* x, const float* mean, const float* var, float* y, int n);

/* A float as the int16 score it stands for: truncated toward zero, then saturated (NaN: -32768). */
short float_to_score(float v);
/* Y[i] = float_to_score((X[i] + add[i]) * 256), add[i] read as 0 when add is null; vector code, and
 * its scalar reference. */
void float_to_scores(const float* x, const float* add, short* y, int n);
void float_to_scores_ref(const float* x, const float* add, short* y, int n);

}  // namespace IVW

#endif
