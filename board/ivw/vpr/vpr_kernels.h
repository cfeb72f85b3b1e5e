/* The integer convolution kernels of the speaker networks: raw products and sums only (bias,
 * normalisation and requantisation are the caller's). Activations are channel planes, row after
 * row; the 3-row and 7-row windows read an input the caller has padded to (outRows + window - 1)
 * rows of (outCols + 2) values. Lane semantics of the board's vector code are kept where they show
 * in the results: 16-bit saturation order of the 1x1 16-bit form and of decov2x1_int8. No state,
 * no allocation, no locks. */
#ifndef IVW_VPR_KERNELS_H
#define IVW_VPR_KERNELS_H

#include "resloader_ivw_cnn_vector.h"

namespace IVW {

typedef VprShuffleLayer<signed char, int> VprShuffleFixLayer;

/* 1x1, 16-bit out: Cout x N (N = outRows * outCols) zeroed, then every product added with 16-bit
 * saturation: after each product in groups of eight positions, once per pair of input channels in
 * the positions after the last whole group. */
void calc_neon_cnn_kernel1x1_char(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer,
                                  int inRows, int inCols, int outRows, int outCols, short* out);
/* 1x1, 32-bit out: exact sums (odd channel counts included). */
void calc_neon_cnn_kernel1x1_char(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer,
                                  int inRows, int inCols, int outRows, int outCols, int* out);
/* Fully connected: Cout x outRows x outCols zeroed, out[o] = in . w[o]. */
void calc_neon_cnn_kernel1x1_char_2(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer, int,
                                    int, int outRows, int outCols, int* out);
void calc_neon_cnn_kernel3x3_short(const short* in, const short* w, const VprShuffleFixLayer* layer, int padCols,
                                   int padRows, int outCols, int outRows, int* out);
void calc_neon_cnn_kernel3x7_short(const short* in, const short* w, const VprShuffleFixLayer* layer, int padCols,
                                   int padRows, int outCols, int outRows, int* out);
void cnn_convdw3x3s1_8bit(const signed char* in, const signed char* k, unsigned padCols, unsigned padRows,
                          unsigned outCols, unsigned outRows, unsigned channels, int* out);
void cnn_convdw3x7s1_8bit(const signed char* in, const signed char* k, unsigned padCols, unsigned padRows,
                          unsigned outCols, unsigned outRows, unsigned channels, int* out);
/* Transposed convolution doubling one axis: in positions x channels, w rows x channels; plane c of
 * out holds 2 x positions values, out[c][2j + t] = dot(in[j], w[2c + t]) over whole blocks of eight
 * channels with saturating 16-bit lanes. */
void decov2x1_int8(signed char* in, signed char* w, short* out, int positions, int rows, int channels);

}  // namespace IVW

#endif
