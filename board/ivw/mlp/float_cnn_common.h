/* What the float convolutional scorers share: shape checks of a layer record, buffer growth, the
 * hidden-value clamp and leaky activation, one convolution (full, per-channel or grouped, chosen by
 * the weights' width), the 1x1-input deconvolution and the time cache that prepends kept columns.
 * Internal to the scoring module. */
#ifndef IVW_MLP_FLOAT_CNN_COMMON_H
#define IVW_MLP_FLOAT_CNN_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "resloader_ivw_cnn.h"

namespace IVW {
namespace fcnn {

typedef CnnLayer<float, float> Layer;

const float kLeak = 0.125f;                   // slope of the activation below zero
const int64_t kMaxFloats = int64_t(1) << 26;  // no network here needs a buffer of 256 MB
const int kMaxDim = 1 << 16;                  // features, classes, channels: keeps the sizing products in range

/* Logs the refusal under the scorer's name and returns 50003. */
int refuse(const char* who, const char* why);

inline int64_t round32(int64_t n) { return (n + 31) / 32 * 32; }
inline int64_t maxl(int64_t a, int64_t b) { return a > b ? a : b; }

inline int conv_size(int n, int pad, int kernel, int stride, int dilation) {
    return (n + 2 * pad - dilation * (kernel - 1) - 1) / stride + 1;
}
inline int pool_size(int n, int pad, int stride) { return (n + 2 * pad + stride - 1) / stride; }

/* Kernel, stride and dilation of at least 1; with weighted, aligned weights and bias and channel counts in range. */
bool sane(const Layer& L, bool weighted);
/* The weights of a convolution over D columns: full (one row of D per output), per channel, or grouped. */
bool weights_fit(const Layer& L, int64_t D);
/* A shuffle table inside the model's block whose entries name channels of the map. */
bool table_fits(const CNNMemResFloat* m, const Layer& L, int channels);

float* alloc_floats(int64_t n);
/* Replaces buf by a zeroed one of n floats when it holds fewer; false when out of memory. */
bool grow(float*& buf, int& capacity, int64_t n);

void clamp(float* x, size_t n, float lo, float hi);
void leak(float* x, size_t n);

/* Layer L over `channels` input channels of H x W with column padding pad: product and bias into
 * out. H and W become the output's; false (nothing written) when the output is empty or the
 * im2col columns (col_capacity floats) or the output (out_capacity floats) would not fit. */
bool convolve(const Layer& L, const float* in, int channels, int pad, int& H, int& W, float* col_buf,
              int64_t col_capacity, float* out, int64_t out_capacity);

/* L spreads a 1 x 1 map of L.in_ch channels over its kernel; the transposed weights go to col_buf. */
bool deconvolve(const Layer& L, const float* in, int& H, int& W, float* col_buf, int64_t col_capacity, float* out,
                int64_t out_capacity);

/* Columns a time cache puts in front: max(filled, left), 1 when that is 0 and at_least_one, at most K1. */
int kept_columns(int filled, int left, int K1, bool at_least_one);
/* Time cache: each of `rows` rows of src (W columns) is written to dst behind P kept columns, with
 * P = kept_columns(...); the last columns of the new
 * row (up to K1) are kept. kept holds rows x K1 floats. Returns the new width P + W. */
int prepend_kept(const float* src, float* dst, float* kept, int16_t& filled, size_t rows, int W, int K1, int left,
                 bool at_least_one);

}  // namespace fcnn
}  // namespace IVW

#endif
