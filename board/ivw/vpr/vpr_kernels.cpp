/*
 * Computes raw sums of products over flat arrays for 1x1, fully connected, windowed, depthwise and
 * transposed convolutions. The windowed entry points only forward to conv_short and convdw_8bit,
 * templates on the window height. Two kinds of arithmetic live side by side: 16-bit outputs are
 * clamped with sat16 as they accumulate, so the order of additions is part of the result, while
 * 32-bit outputs use plain or wrapping sums, which any order gives alike. Except in the depthwise
 * and transposed kernels, out is cleared before in is read, so the two must not overlap.
 */
#include "vpr_kernels.h"

#include <stdint.h>
#include <string.h>

namespace IVW {

namespace {

inline int32_t sat16(int32_t v) { return v > 32767 ? 32767 : (v < -32768 ? -32768 : v); }

// Adds through uint32_t because signed overflow is undefined in C++, while unsigned addition wraps
// modulo 2^32. An overflowing total therefore wraps instead of clamping.
inline int32_t wrap_add(int32_t acc, int32_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(v));
}

// Weights are ordered output channel, input channel, window row, column: with KH 3, cin 4, o 1 and
// c 2, the window starts at (1 * 4 + 2) * 9 = 54. The kernel is applied unflipped, with in already
// padded.
template <int KH>
void conv_short(const short* in, const short* w, const VprShuffleFixLayer* layer, int padCols, int padRows, int outCols,
                int outRows, int* out) {
    const int cin = layer->nInChannel, cout = layer->nOutChannel;
    const size_t plane = static_cast<size_t>(padRows) * padCols, oplane = static_cast<size_t>(outRows) * outCols;
    memset(out, 0, sizeof(int) * oplane * (cout > 0 ? cout : 0));
    for (int o = 0; o < cout; ++o)
        for (int c = 0; c < cin; ++c) {
            const short* src = in + c * plane;
            const short* k = w + (static_cast<size_t>(o) * cin + c) * KH * 3;
            int* dst = out + o * oplane;
            for (int y = 0; y < outRows; ++y)
                for (int x = 0; x < outCols; ++x) {
                    // The sum resumes from what earlier input channels left in dst, which is why
                    // out has to start at zero.
                    int32_t s = dst[y * outCols + x];
                    for (int ky = 0; ky < KH; ++ky)
                        for (int kx = 0; kx < 3; ++kx)
                            s = wrap_add(s, src[(y + ky) * padCols + x + kx] * k[ky * 3 + kx]);
                    dst[y * outCols + x] = s;
                }
        }
}

// Channel ch of the output depends on channel ch of the input and its own KH x 3 window alone.
// Values are assigned, not accumulated, so out needs no clearing. Plain int addition suffices:
// even 21 products of at most 16384 reach only 344064.
template <int KH>
void convdw_8bit(const signed char* in, const signed char* k, unsigned padCols, unsigned padRows, unsigned outCols,
                 unsigned outRows, unsigned channels, int* out) {
    const size_t plane = static_cast<size_t>(padRows) * padCols, oplane = static_cast<size_t>(outRows) * outCols;
    for (unsigned ch = 0; ch < channels; ++ch) {
        const signed char* src = in + ch * plane;
        const signed char* kk = k + ch * KH * 3;
        int* dst = out + ch * oplane;
        for (unsigned y = 0; y < outRows; ++y)
            for (unsigned x = 0; x < outCols; ++x) {
                int32_t s = 0;
                for (int ky = 0; ky < KH; ++ky)
                    for (int kx = 0; kx < 3; ++kx) s += src[(y + ky) * padCols + x + kx] * kk[ky * 3 + kx];
                dst[y * outCols + x] = s;
            }
    }
}

// One dot product of decov2x1_int8: eight saturating 16-bit lanes over whole blocks of eight
// channels, the upper four lanes folded onto the lower four, then summed and saturated.
inline short dot_lanes(const signed char* a, const signed char* b, int channels) {
    int32_t lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int blk = 0; blk + 7 < channels; blk += 8)
        for (int l = 0; l < 8; ++l) lane[l] = sat16(lane[l] + a[blk + l] * b[blk + l]);
    // Folding clamps before the final sum, so large lanes of opposite sign need not cancel. If
    // lanes 0 and 4 hold 20000 each and lanes 1 and 5 hold -20000 each, the folded values are
    // 32767 and -32768, and the result is -1 rather than 0.
    int32_t s = 0;
    for (int l = 0; l < 4; ++l) s += sat16(lane[l] + lane[l + 4]);
    return static_cast<short>(sat16(s));
}

}  // namespace

void calc_neon_cnn_kernel1x1_char(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer,
                                  int inRows, int inCols, int outRows, int outCols, short* out) {
    const int cin = layer->nInChannel, cout = layer->nOutChannel;
    const size_t plane = static_cast<size_t>(inRows) * inCols;
    const int n = outRows * outCols;
    if (cout <= 0 || n <= 0) return;
    memset(out, 0, sizeof(short) * static_cast<size_t>(cout) * n);
    // With n = 19, positions 0 to 15 take the per-product path and 16 to 18 the pairwise one
    // below.
    const int full = n / 8 * 8;
    for (int o = 0; o < cout; ++o) {
        short* dst = out + static_cast<size_t>(o) * n;
        const signed char* wo = w + static_cast<size_t>(o) * cin;
        // Channels outermost so the positions run contiguously; each position still saturates after
        // every product, channels in increasing order.
        for (int k = 0; k < cin; ++k) {
            const int32_t wk = wo[k];
            const signed char* src = in + k * plane;
            for (int p = 0; p < full; ++p) dst[p] = static_cast<short>(sat16(dst[p] + wk * src[p]));
        }
        for (int p = full; p < n; ++p) {
            int32_t s = 0;
            int k = 0;
            // Both products join the sum before one clamp, which can differ from the loop above.
            // From 32767, products 10000 and -10000 leave 32767 here, whereas clamping after each
            // product gives 22767. Merging the two loops would change results.
            for (; k + 1 < cin; k += 2) s = sat16(s + wo[k] * in[k * plane + p] + wo[k + 1] * in[(k + 1) * plane + p]);
            if (k < cin) s = sat16(s + wo[k] * in[k * plane + p]);
            dst[p] = static_cast<short>(s);
        }
    }
}

// The type of out selects this overload: an int buffer gets unclamped sums, a short buffer the
// saturating form. An empty output size returns with out untouched.
void calc_neon_cnn_kernel1x1_char(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer,
                                  int inRows, int inCols, int outRows, int outCols, int* out) {
    const int cin = layer->nInChannel, cout = layer->nOutChannel;
    const size_t plane = static_cast<size_t>(inRows) * inCols;
    const int n = outRows * outCols;
    if (cout <= 0 || n <= 0) return;
    memset(out, 0, sizeof(int) * static_cast<size_t>(cout) * n);
    // Every channel counts, odd counts included: the board's pairwise loop dropped the last one.
    for (int o = 0; o < cout; ++o)
        for (int k = 0; k < cin; ++k) {
            const int32_t wk = w[static_cast<size_t>(o) * cin + k];
            const signed char* src = in + k * plane;
            int* dst = out + static_cast<size_t>(o) * n;
            for (int p = 0; p < n; ++p) dst[p] = wrap_add(dst[p], wk * src[p]);
        }
}

// Results are packed into the first cout values of out, not placed at the start of each output
// plane. With cout 4 and a 2 x 1 output, out[0] to out[3] hold the dot products and out[4] to
// out[7] stay zero.
void calc_neon_cnn_kernel1x1_char_2(const signed char* in, const signed char* w, const VprShuffleFixLayer* layer, int,
                                    int, int outRows, int outCols, int* out) {
    const int cin = layer->nInChannel, cout = layer->nOutChannel;
    if (cout <= 0) return;
    const int n = outRows * outCols > 0 ? outRows * outCols : 0;
    memset(out, 0, sizeof(int) * static_cast<size_t>(cout) * n);
    for (int o = 0; o < cout; ++o) {
        int32_t s = 0;
        for (int k = 0; k < cin; ++k) s = wrap_add(s, in[k] * w[static_cast<size_t>(o) * cin + k]);
        out[o] = s;
    }
}

// Sizes come columns first here, while the 1x1 kernels take rows first. They are all int, so the
// compiler will not catch a swapped pair.
void calc_neon_cnn_kernel3x3_short(const short* in, const short* w, const VprShuffleFixLayer* layer, int padCols,
                                   int padRows, int outCols, int outRows, int* out) {
    conv_short<3>(in, w, layer, padCols, padRows, outCols, outRows, out);
}

void calc_neon_cnn_kernel3x7_short(const short* in, const short* w, const VprShuffleFixLayer* layer, int padCols,
                                   int padRows, int outCols, int outRows, int* out) {
    conv_short<7>(in, w, layer, padCols, padRows, outCols, outRows, out);
}

void cnn_convdw3x3s1_8bit(const signed char* in, const signed char* k, unsigned padCols, unsigned padRows,
                          unsigned outCols, unsigned outRows, unsigned channels, int* out) {
    convdw_8bit<3>(in, k, padCols, padRows, outCols, outRows, channels, out);
}

void cnn_convdw3x7s1_8bit(const signed char* in, const signed char* k, unsigned padCols, unsigned padRows,
                          unsigned outCols, unsigned outRows, unsigned channels, int* out) {
    convdw_8bit<7>(in, k, padCols, padRows, outCols, outRows, channels, out);
}

void decov2x1_int8(signed char* in, signed char* w, short* out, int positions, int rows, int channels) {
    if (rows <= 1 || positions <= 0) return;
    // Two weight rows make one output plane, and an odd last row is ignored. With positions 3,
    // plane c = 1 starts at out[6], and its value for j = 2, t = 1 lands at plane[5], the product
    // of input position 2 and weight row 3.
    for (int c = 0; c < rows / 2; ++c) {
        short* plane = out + static_cast<size_t>(c) * 2 * positions;
        for (int j = 0; j < positions; ++j)
            for (int t = 0; t < 2; ++t)
                plane[2 * j + t] = dot_lanes(in + static_cast<size_t>(j) * channels,
                                             w + static_cast<size_t>(2 * c + t) * channels, channels);
    }
}

}  // namespace IVW
