/* Int8 arithmetic of the fixed-point convolutional acoustic networks: the products (pointwise,
 * grouped, depthwise, 2x2, 3x3, transposed and output layers), the bias-and-requantise steps, the
 * gathering of a time ring, int8 max pooling and the fixed-point log-softmax.
 * Stateless free functions; each writes only the output it is given. Results are fixed bit for bit,
 * including where sums saturate: "saturating per product" means the int16 accumulator is clamped
 * after every product, in the order stated beside each function. Weights, biases and tables may sit
 * unaligned in a model block and are read byte-wise. Shapes outside a function's rules are the
 * caller's fault; the functions that refuse a shape print the line the engine has always printed. */
#ifndef IVW_MLP_INT8_KERNELS_H
#define IVW_MLP_INT8_KERNELS_H

#include <stdint.h>
#include <string.h>

#include "resloader_ivw_cnn.h"

namespace IVW {

/* The int8 layer record as the loader fills it: int8 weights (int16 for the first layer), int32
 * biases behind the float pointer, int16 shuffle table. */
typedef CnnLayer<char, float> CnnLayerFix;

/* Time ring of one layer's output (also a saved slice): per channel i, ring_len rows at positions
 * i*ring_len ..., each row the padded feature width of the next layer. */
struct CnnLayerBufInfoFix {
    uint16_t held_rows;
    int32_t capacity;
    int8_t* rows;
    uint8_t ring_len;
    uint8_t next_row;
};

namespace fix {

inline int16_t ld16(const void* p, int64_t i) {
    int16_t v;
    memcpy(&v, static_cast<const char*>(p) + 2 * i, 2);
    return v;
}
inline int32_t ld32(const void* p, int64_t i) {
    int32_t v;
    memcpy(&v, static_cast<const char*>(p) + 4 * i, 4);
    return v;
}
inline int32_t sat16(int64_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : static_cast<int32_t>(v); }
inline int8_t sat8(int64_t v) { return static_cast<int8_t>(v > 127 ? 127 : v < -128 ? -128 : v); }
/* int32 arithmetic that wraps as the vector lanes do. */
inline int32_t wadd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wmul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
/* Shift by k: right (arithmetic) for k >= 0, left by -k otherwise; amounts past 31 behave as 31. */
inline int32_t qshift(int32_t v, int k) {
    if (k >= 0) return v >> (k > 31 ? 31 : k);
    int l = -k > 31 ? 31 : -k;
    return static_cast<int32_t>(static_cast<uint32_t>(v) << l);
}
/* Leaky activation between layers: negative values shifted right by 3. */
inline int8_t leaky(int8_t v) { return v >= 0 ? v : static_cast<int8_t>(v >> 3); }

}  // namespace fix

/* ---- products ---- */

/* out[n] (int16) = saturating per product over k ascending of a[k]*w; w holds N/8 panels of K rows
 * of 8 weights. N a multiple of 32. Vector code; _ref is its scalar reference (same bits). */
void matrix_mul_tmatrix_fix(const int8_t* a, const int8_t* w, int16_t* out, int ignored, int K, int N);
void matrix_mul_tmatrix_fix_ref(const int8_t* a, const int8_t* w, int16_t* out, int K, int N);
/* out[n] (int32) = exact sum a[k]*w[n][k]. */
void matrix_mul_tmatrix_1x3_fix_neon(const int8_t* a, const int8_t* w, int32_t* out, int K, int N);
/* Channel-major pointwise into int16: out[o][p] saturating per product over input channels, p < f*g,
 * input planes of d*e values. */
void matrix_mul_tmatrix_fix_1x1(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer);
/* Position-major pointwise into int32 (exact): S = d*e positions; weights in blocks of 8 outputs
 * (num_input rows of 8), then one row per remaining output. */
void matrix_mul_tmatrix_fix_1x1(const int8_t* in, const int8_t* w, int32_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer);
/* Output layer: 8 positions of K values, N/8 panels of K x 8 weights, 8 rows of N int16, each
 * as matrix_mul_tmatrix_fix. Vector code; _ref is its scalar reference (same bits). */
void matrix_mul_tmatrix_fix_1x1_out(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g, int K,
                                    int N);
void matrix_mul_tmatrix_fix_1x1_out_ref(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int K, int N);
/* 2x2 window, stride 2, channel-major int8 planes of e rows x d into int16 planes of f*g: output
 * p = t*(d/2) + x of the first f*g rounded down to 8, saturating per product over channel, window
 * row, window column. Vector code; _ref is its scalar reference (same bits). */
void matrix_mul_tmatrix_fix_2x2(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer);
void matrix_mul_tmatrix_fix_2x2_ref(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                    const CnnLayerFix& layer);
/* 3x3, stride 1: int16 planes of e rows x d (weights int16, maybe unaligned) into int32 planes of
 * (e-2) rows x (d-2), exact wrapping sums. Vector code; _ref is its scalar reference (same bits). */
void matrix_mul_tmatrix_fix_3x3(const int16_t* in, const void* w, int32_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer);
void matrix_mul_tmatrix_fix_3x3_ref(const int16_t* in, const void* w, int32_t* out, int d, int e,
                                    const CnnLayerFix& layer);
/* 3x3 depthwise, position-major (e rows x d positions x num_input channels) into g rows x f
 * positions; int16: saturating per product in complete groups of 8 channels, exact then clamped in
 * the tail; int32: exact. */
void matrix_mul_tmatrix_depwise_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int e, int f,
                                    int g, int16_t* out);
void matrix_mul_tmatrix_depwise_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int e, int f,
                                    int g, int32_t* out);
/* 5x5 depthwise, stride 1, exact int32; channels of complete groups of 8 only. */
void depwise5x5_s1_v5(const int8_t* in, const int8_t* w, int32_t* out, int Nc, int d, int ignored, int Nc2, int f,
                      int g);
/* Grouped pointwise: position-major S = d*e positions x num_output; channels in pairs, each pair
 * clamped to int16 before it is added to the clamped accumulator. */
void matrix_mul_tmatrix_group_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int e, int f,
                                  int g, int16_t* out);

/* ---- bias and requantise (bias: int32 per channel or column, maybe unaligned) ---- */

void add_bias_fix_intIn_charOut(const int32_t* in, const void* bias, int8_t* out, int a, int b, int c, int Nc, int S);
void add_bias_fix_shortIn_intout(const int16_t* in, const void* bias, int32_t* out, int a, int b, int c, int N,
                                 int ignored);
void add_bias_fix_shortIn_charOut(const int16_t* in, const void* bias, int8_t* out, int c, int b, int N, int M);
void add_bias_fix_shortIn_charOut_noTrans(const int16_t* in, const void* bias, int8_t* out, int c, int b, int Nc,
                                          int S);
void add_bias_fix_short(const int16_t* in, const void* bias, int8_t* out, int a, int b, int c, int Nc, int S,
                        float scale);
void qn_add_bias_fix_shortIn_intout(const int16_t* in, const void* bias, int32_t* out, int s, int N);
void qn_add_bias_fix_shortIn_charOut(const int16_t* in, const void* bias, int8_t* out, int s, int N, int M);
void qn_add_bias_fix_intIn_charOut(const int32_t* in, const void* bias, int8_t* out, int s, int N, int M);
void qn_add_bias_fix_intIn_charOut_noTrans(const int32_t* in, const void* bias, int8_t* out, int s, int Nc, int S);
inline void add_bias_fix_depwise(const int16_t* in, const void* bias, int8_t* out, int c, int b, int N, int M) {
    add_bias_fix_shortIn_charOut(in, bias, out, c, b, N, M);
}
inline void qn_add_bias_fix_depwise(const int16_t* in, const void* bias, int8_t* out, int s, int N, int M) {
    qn_add_bias_fix_shortIn_charOut(in, bias, out, s, N, M);
}
inline void qn_add_bias_fix_depwise(const int32_t* in, const void* bias, int8_t* out, int s, int N, int M) {
    qn_add_bias_fix_intIn_charOut(in, bias, out, s, N, M);
}

/* ---- other ---- */

/* The `rows` most recent rows of a ring (oldest first) in position-major form; only the first Nc
 * rounded down to 8 channels are gathered. ring_len a power of two. */
void transpose_nonconsit_data(const int8_t* ring, int next_row, int ring_len, int8_t* out, int Nc, int rows, int width);
/* Int8 max pooling, channel-major; windows whose clipped shape is larger than 2x2 or 1x3 give 0. */
void max_pooling_fix(const int8_t* in, int8_t* out, int Nc, int T, int F, int kernel_w, int kernel_h, int pad_w,
                     int pad_h, int stride_w, int stride_h);
/* Pooling of a channel-major conv output with leaky activation into the next layer's ring; T and F
 * become the extents the next layer sees. */
void max_pooling_fix_padding_postcopy(const int8_t* in, void* ignored, int Nc, int& T, int& F, const CnnLayerFix& pool,
                                      const CnnLayerFix& next, CnnLayerBufInfoFix& ring);
/* Log-softmax of n scores in Q(q) into Q8 (1/256 natural-log units). */
void vec_softmax_int_fix(const int* in, int q, int* out, int n);

}  // namespace IVW

#endif
