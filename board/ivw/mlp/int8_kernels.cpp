// Int8 products, requantisers, ring gather, pooling and log-softmax; see int8_kernels.h.
// Portable loops in the order the vector forms accumulate; products of int8 are exact in int16 and
// of int16 exact in int32, and every exact int32 sum wraps (computed unsigned). The panel products
// run in NEON lanes (mlp_simd.h), one output a lane, beside their scalar references.
#include "int8_kernels.h"

#include <stdio.h>
#include <stdlib.h>

#include "mlp_ladd.h"
#include "mlp_simd.h"

namespace IVW {

using fix::ld16;
using fix::ld32;
using fix::qshift;
using fix::sat16;
using fix::sat8;
using fix::wadd;
using fix::wmul;

namespace {

// Eight outputs of one panel (K rows of 8 weights), saturating per product over k ascending: a
// product of two int8 is exact in int16, and the saturating lane add is the clamp after each product.
inline void panel_fix(const int8_t* a, const int8_t* panel, int16_t* out, int K) {
    // Clamping after each product makes the result depend on the order of k: 16384 + 16384 clamps
    // to 32767, and a following -16384 leaves 16383 rather than 16384. Reordering or widening the
    // sum would change the scores.
    int16x8_t acc = vdupq_n_s16(0);
    for (int k = 0; k < K; ++k) acc = vqaddq_s16(acc, vmull_s8(vld1_dup_s8(a + k), vld1_s8(panel + 8 * k)));
    vst1q_s16(out, acc);
}

// Scalar counterpart of panel_fix: it finishes one output before the next, stepping 8 weights per
// k to stay in its lane, and clamps at the same points.
void panel_fix_ref(const int8_t* a, const int8_t* panel, int16_t* out, int K) {
    for (int l = 0; l < 8; ++l) {
        int32_t acc = 0;
        for (int k = 0; k < K; ++k) acc = sat16(acc + a[k] * panel[k * 8 + l]);
        out[l] = static_cast<int16_t>(acc);
    }
}

typedef void (*PanelFn)(const int8_t*, const int8_t*, int16_t*, int);

// The panel routine is a template argument, so the vector and reference forms share one walk over
// the weights. Panel j starts at j * K * 8 and yields outputs 8j to 8j + 7; only whole panels are
// computed, so N should be a multiple of 8.
template <PanelFn Panel>
void panels(const int8_t* a, const int8_t* w, int16_t* out, int K, int N) {
    for (int j = 0; j < N / 8; ++j) Panel(a, w + static_cast<int64_t>(j) * K * 8, out + j * 8, K);
}

template <PanelFn Panel>
void panels_out(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int K, int N) {
    // d and e only decide whether the product runs. On refusal out is left untouched; otherwise
    // the loop below takes exactly eight rows, so in must hold 8 * K values and out 8 * N.
    if (d * e <= 3) {
        printf("not do\n");
        return;
    }
    for (int r = 0; r < 8; ++r)
        panels<Panel>(in + static_cast<int64_t>(r) * K, w, out + static_cast<int64_t>(r) * N, K, N);
}

}  // namespace

void matrix_mul_tmatrix_fix(const int8_t* a, const int8_t* w, int16_t* out, int /*ignored*/, int K, int N) {
    panels<panel_fix>(a, w, out, K, N);
}

void matrix_mul_tmatrix_fix_ref(const int8_t* a, const int8_t* w, int16_t* out, int K, int N) {
    panels<panel_fix_ref>(a, w, out, K, N);
}

// Weights here are plain rows of K per output, not panels of eight, and the int32 sum wraps
// instead of saturating.
void matrix_mul_tmatrix_1x3_fix_neon(const int8_t* a, const int8_t* w, int32_t* out, int K, int N) {
    for (int n = 0; n < N; ++n) {
        int32_t acc = 0;
        for (int k = 0; k < K; ++k) acc = wadd(acc, a[k] * w[static_cast<int64_t>(n) * K + k]);
        out[n] = acc;
    }
}

// This int16 overload works on planes: channel c of the input starts at c * d * e and output o at
// o * f * g. It reads the first f * g positions of each input plane, so f * g must not exceed d *
// e. Sums clamp after each product, in channel order.
void matrix_mul_tmatrix_fix_1x1(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer) {
    const int64_t plane = static_cast<int64_t>(d) * e, P = static_cast<int64_t>(f) * g;
    const int ni = layer.in_ch, no = layer.out_ch;
    for (int o = 0; o < no; ++o) {
        for (int64_t p = 0; p < P; ++p) {
            int32_t acc = 0;
            for (int c = 0; c < ni; ++c) acc = sat16(acc + in[c * plane + p] * w[static_cast<int64_t>(o) * ni + c]);
            out[o * P + p] = static_cast<int16_t>(acc);
        }
    }
}

// Unlike the int16 overload, this one expects interleaved data, with all channels of a position
// side by side in both in and out, and its sums wrap. Choosing an overload by output type
// therefore also chooses the memory layout and the weight order.
void matrix_mul_tmatrix_fix_1x1(const int8_t* in, const int8_t* w, int32_t* out, int d, int e, int /*f*/, int /*g*/,
                                const CnnLayerFix& layer) {
    const int64_t S = static_cast<int64_t>(d) * e;
    const int ni = layer.in_ch, no = layer.out_ch, full = no / 8 * 8;
    for (int64_t p = 0; p < S; ++p) {
        const int8_t* x = in + p * ni;
        // With ni 4 and no 20, full is 16. Output 10 lies in block 1 and starts at weight 32 + 2 =
        // 34, stepping 8; output 17 is in the tail and starts at 64 + 4 = 68, stepping 1.
        for (int o = 0; o < no; ++o) {
            // Blocks of 8 outputs hold num_input rows of 8; the tail outputs one row each.
            const int8_t* wo = o < full ? w + static_cast<int64_t>(o / 8) * ni * 8 + o % 8
                                        : w + static_cast<int64_t>(full) * ni + static_cast<int64_t>(o - full) * ni;
            const int step = o < full ? 8 : 1;
            int32_t acc = 0;
            for (int c = 0; c < ni; ++c) acc = wadd(acc, x[c] * wo[static_cast<int64_t>(c) * step]);
            out[p * no + o] = acc;
        }
    }
}

void matrix_mul_tmatrix_fix_1x1_out(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int /*f*/, int /*g*/,
                                    int K, int N) {
    panels_out<panel_fix>(in, w, out, d, e, K, N);
}

void matrix_mul_tmatrix_fix_1x1_out_ref(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int K, int N) {
    panels_out<panel_fix_ref>(in, w, out, d, e, K, N);
}

namespace {

// The 2x2 product's extents: P outputs a plane, the first `done` (P rounded down to 8) computed,
// rows of `half` outputs.
struct Shape2x2 {
    int64_t P, done, plane;
    int ni, no, half;
};

Shape2x2 shape2x2(int d, int e, int f, int g, const CnnLayerFix& layer) {
    const int64_t P = static_cast<int64_t>(f) * g;
    // The message does not stop the product: f * g = 20 gives done = 16, and the last four outputs
    // of each plane are not written. Planes are still spaced P apart.
    if (P % 8 != 0) printf("%s | Error\n", "calc_neon_cnn_kernel2x2_char_general_2");
    return Shape2x2{P, P / 8 * 8, static_cast<int64_t>(d) * e, layer.in_ch, layer.out_ch, d / 2};
}

// One output of the 2x2 product from the window's top left input, saturating per product in the
// order channel, window row, window column.
inline int16_t window2x2(const int8_t* in, const int8_t* wo, int64_t plane, int d, int ni) {
    // Inputs at d and d + 1 are the window's second row, as a plane's rows are d long. The four
    // weights of a channel follow the same row-then-column order, and the clamps make that order
    // part of the result.
    int32_t acc = 0;
    for (int c = 0; c < ni; ++c) {
        const int8_t* ic = in + c * plane;
        const int8_t* wc = wo + c * 4;
        acc = sat16(acc + ic[0] * wc[0]);
        acc = sat16(acc + ic[1] * wc[1]);
        acc = sat16(acc + ic[d] * wc[2]);
        acc = sat16(acc + ic[d + 1] * wc[3]);
    }
    return static_cast<int16_t>(acc);
}

// Eight neighbouring outputs of a row a lane each, in window2x2's order: a de-interleaving load
// splits the two window rows' 16 inputs into even and odd columns.
inline int16x8_t window2x2_8(const int8_t* in, const int8_t* wo, int64_t plane, int d, int ni) {
    int16x8_t acc = vdupq_n_s16(0);
    for (int c = 0; c < ni; ++c) {
        const int8_t* ic = in + c * plane;
        const int8_t* wc = wo + c * 4;
        // Each load takes 16 consecutive inputs of one row, so the caller must have eight whole
        // windows left from in. Even columns meet weights 0 and 2, odd columns weights 1 and 3.
        const int8x8x2_t top = vld2_s8(ic), bottom = vld2_s8(ic + d);
        acc = vqaddq_s16(acc, vmull_s8(top.val[0], vld1_dup_s8(wc)));
        acc = vqaddq_s16(acc, vmull_s8(top.val[1], vld1_dup_s8(wc + 1)));
        acc = vqaddq_s16(acc, vmull_s8(bottom.val[0], vld1_dup_s8(wc + 2)));
        acc = vqaddq_s16(acc, vmull_s8(bottom.val[1], vld1_dup_s8(wc + 3)));
    }
    return acc;
}

}  // namespace

void matrix_mul_tmatrix_fix_2x2(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                const CnnLayerFix& layer) {
    const Shape2x2 s = shape2x2(d, e, f, g, layer);
    // With d below 2 there is no output column; the row loop below advances by half and would
    // never end.
    if (s.half <= 0) return;
    const int64_t P = s.P, done = s.done, plane = s.plane;
    const int ni = s.ni, no = s.no, half = s.half;
    for (int o = 0; o < no; ++o) {
        const int8_t* wo = w + static_cast<int64_t>(o) * ni * 4;
        int16_t* oo = out + o * P;
        // Row by row of outputs (t = row / half); a row's last block of eight ends at its end and
        // overlaps the one before, writing the same values again.
        for (int64_t row = 0, t = 0; row < done; row += half, ++t) {
            // Only the last row can be cut short by done. With half 10 and f * g = 30, done is 24
            // and the rows hold 10, 10 and 4 outputs.
            const int64_t n = done - row < half ? done - row : half;
            // The windows do not overlap: output row t starts at input row 2t, and output x at
            // column 2x.
            const int8_t* src = in + 2 * t * d;
            int64_t x = 0;
            for (; x + 8 <= n; x += 8) vst1q_s16(oo + row + x, window2x2_8(src + 2 * x, wo, plane, d, ni));
            // A row of 10 gets outputs 0 to 7 from the loop above and 2 to 9 from this block.
            // Below eight outputs, n - 8 would point before the row, so the scalar loop takes
            // over.
            if (x < n && n >= 8) {
                vst1q_s16(oo + row + n - 8, window2x2_8(src + 2 * (n - 8), wo, plane, d, ni));
                x = n;
            }
            for (; x < n; ++x) oo[row + x] = window2x2(src + 2 * x, wo, plane, d, ni);
        }
    }
}

void matrix_mul_tmatrix_fix_2x2_ref(const int8_t* in, const int8_t* w, int16_t* out, int d, int e, int f, int g,
                                    const CnnLayerFix& layer) {
    const Shape2x2 s = shape2x2(d, e, f, g, layer);
    if (s.half <= 0) return;
    const int64_t P = s.P, done = s.done, plane = s.plane;
    const int ni = s.ni, no = s.no, half = s.half;
    for (int o = 0; o < no; ++o) {
        for (int64_t p = 0; p < done; ++p) {
            // With half 10, p = 13 is output row 1, column 3, whose window starts at input row 2,
            // column 6. The half check above also protects this division.
            const int64_t t = p / half, x = p % half;
            int32_t acc = 0;
            for (int c = 0; c < ni; ++c) {
                const int8_t* wc = w + (static_cast<int64_t>(o) * ni + c) * 4;
                for (int tt = 0; tt < 2; ++tt)
                    for (int ft = 0; ft < 2; ++ft)
                        acc = sat16(acc + in[c * plane + (2 * t + tt) * d + 2 * x + ft] * wc[tt * 2 + ft]);
            }
            out[o * P + p] = static_cast<int16_t>(acc);
        }
    }
}

void matrix_mul_tmatrix_fix_3x3(const int16_t* in, const void* w, int32_t* out, int d, int e, int /*f*/, int /*g*/,
                                const CnnLayerFix& layer) {
    // Four neighbouring positions of an output row a lane each. Products of int16 are exact in int32
    // and wrapping sums do not depend on their order: channel by channel into the output plane, with
    // the channel's nine weights read once.
    const int fo = d - 2, go = e - 2;
    // The kernel is unpadded with stride 1, so an input under 3 in either direction has no output
    // and out is left unwritten.
    if (fo <= 0 || go <= 0) return;
    const int ni = layer.in_ch, no = layer.out_ch, fo4 = fo & ~3;
    const int64_t plane = static_cast<int64_t>(d) * e, oplane = static_cast<int64_t>(fo) * go;
    for (int o = 0; o < no; ++o) {
        int32_t* op = out + o * oplane;
        // The plane is cleared first because each channel adds its share to what the previous
        // channels left there.
        memset(op, 0, static_cast<size_t>(oplane) * sizeof(int32_t));
        for (int c = 0; c < ni; ++c) {
            // Nine weights per output and input channel pair: with ni 4, output 1 and channel 2
            // start at (4 + 2) * 9 = 54.
            const int64_t wb = (static_cast<int64_t>(o) * ni + c) * 9;
            int16_t k9[9];
            for (int i = 0; i < 9; ++i) k9[i] = ld16(w, wb + i);
            const int16_t* ip = in + c * plane;
            for (int t = 0; t < go; ++t) {
                int32_t* row = op + t * fo;
                int x = 0;
                // The widest load, from r + 2, reaches column x + 5. As x is at most fo - 4, that
                // is at most d - 1, so no load passes the end of the input row.
                for (; x < fo4; x += 4) {
                    int32x4_t acc = vld1q_s32(row + x);
                    for (int tt = 0; tt < 3; ++tt) {
                        const int16_t* r = ip + (t + tt) * d + x;
                        acc = vmlal_n_s16(acc, vld1_s16(r), k9[tt * 3]);
                        acc = vmlal_n_s16(acc, vld1_s16(r + 1), k9[tt * 3 + 1]);
                        acc = vmlal_n_s16(acc, vld1_s16(r + 2), k9[tt * 3 + 2]);
                    }
                    vst1q_s32(row + x, acc);
                }
                // The last fo % 4 columns continue from the same running sums, so they also build
                // up channel by channel.
                for (; x < fo; ++x) {
                    int32_t acc = row[x];
                    for (int tt = 0; tt < 3; ++tt)
                        for (int ft = 0; ft < 3; ++ft) acc = wadd(acc, ip[(t + tt) * d + x + ft] * k9[tt * 3 + ft]);
                    row[x] = acc;
                }
            }
        }
    }
}

// Reference form that completes one output at a time over all channels. It matches the vector form
// bit for bit although the order differs, because wrapping addition is order-independent.
void matrix_mul_tmatrix_fix_3x3_ref(const int16_t* in, const void* w, int32_t* out, int d, int e,
                                    const CnnLayerFix& layer) {
    const int fo = d - 2, go = e - 2;
    if (fo <= 0 || go <= 0) return;
    const int ni = layer.in_ch, no = layer.out_ch;
    const int64_t plane = static_cast<int64_t>(d) * e, oplane = static_cast<int64_t>(fo) * go;
    for (int o = 0; o < no; ++o) {
        for (int t = 0; t < go; ++t) {
            for (int x = 0; x < fo; ++x) {
                int32_t acc = 0;
                for (int c = 0; c < ni; ++c) {
                    const int64_t wb = (static_cast<int64_t>(o) * ni + c) * 9;
                    for (int tt = 0; tt < 3; ++tt)
                        for (int ft = 0; ft < 3; ++ft)
                            acc = wadd(acc, in[c * plane + (t + tt) * d + x + ft] * ld16(w, wb + tt * 3 + ft));
                }
                out[o * oplane + t * fo + x] = acc;
            }
        }
    }
}

namespace {

// 3x3 depthwise window of channel c at output (t, x).
template <class Step>
int32_t depwise_window(const int8_t* in, const int8_t* w, int d, int Nc, int t0, int x0, int c, Step step) {
    // Channels are interleaved in both input and weights, so neighbouring taps of a channel are Nc
    // apart: with Nc 16, tap (1, 2) of channel 3 is weight 5 * 16 + 3 = 83. The step argument
    // decides how each product joins the sum.
    int32_t acc = 0;
    for (int tt = 0; tt < 3; ++tt)
        for (int ft = 0; ft < 3; ++ft)
            acc = step(acc, in[(static_cast<int64_t>(t0 + tt) * d + x0 + ft) * Nc + c] * w[(tt * 3 + ft) * Nc + c]);
    return acc;
}

template <class Out>
void depwise3x3(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int f, int g, Out* out, bool sat) {
    const int Nc = layer.in_ch, full = Nc / 8 * 8;
    // stride_w moves along t and stride_h along x, the same pairing the pooling functions use;
    // swapping them would only show with unequal strides.
    const int sh = layer.stride_h, sw = layer.stride_w;
    for (int t = 0; t < g; ++t) {
        for (int x = 0; x < f; ++x) {
            Out* o = out + (static_cast<int64_t>(t) * f + x) * Nc;
            for (int c = 0; c < Nc; ++c) {
                // There are three ways to sum. The int32 output wraps; int16 channels in whole
                // groups of eight clamp after every product; the remaining int16 channels add all
                // nine products exactly and clamp once. For 16384 three times and then -16384, the
                // second way gives 16383 and the third 32767, so the split at full must stay.
                if (!sat) {
                    o[c] = static_cast<Out>(depwise_window(in, w, d, Nc, t * sw, x * sh, c, wadd));
                } else if (c < full) {
                    o[c] = static_cast<Out>(depwise_window(in, w, d, Nc, t * sw, x * sh, c,
                                                           [](int32_t a, int32_t p) { return sat16(a + p); }));
                } else {
                    o[c] = static_cast<Out>(sat16(
                        depwise_window(in, w, d, Nc, t * sw, x * sh, c, [](int32_t a, int32_t p) { return a + p; })));
                }
            }
        }
    }
}

}  // namespace

void matrix_mul_tmatrix_depwise_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int /*e*/,
                                    int f, int g, int16_t* out) {
    // The overload's output type fixes the arithmetic: int16 saturates here, while the int32
    // overload below wraps.
    depwise3x3(in, w, layer, d, f, g, out, true);
}

void matrix_mul_tmatrix_depwise_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int /*e*/,
                                    int f, int g, int32_t* out) {
    depwise3x3(in, w, layer, d, f, g, out, false);
}

void depwise5x5_s1_v5(const int8_t* in, const int8_t* w, int32_t* out, int Nc, int d, int /*ignored*/, int /*Nc2*/,
                      int f, int g) {
    const int full = Nc / 8 * 8;
    for (int t = 0; t < g; ++t) {
        for (int x = 0; x < f; ++x) {
            // Only whole groups of eight channels are computed. The remaining Nc % 8 entries of
            // each position in out keep their earlier contents, though the spacing stays Nc.
            for (int c = 0; c < full; ++c) {
                int32_t acc = 0;
                for (int tt = 0; tt < 5; ++tt)
                    for (int ft = 0; ft < 5; ++ft)
                        acc = wadd(
                            acc, in[(static_cast<int64_t>(t + tt) * d + x + ft) * Nc + c] * w[(tt * 5 + ft) * Nc + c]);
                out[(static_cast<int64_t>(t) * f + x) * Nc + c] = acc;
            }
        }
    }
}

void matrix_mul_tmatrix_group_fix(const int8_t* in, const int8_t* w, const CnnLayerFix& layer, int d, int e, int /*f*/,
                                  int /*g*/, int16_t* out) {
    // Only the low byte of group counts, and 0 is treated as a single group, which also keeps the
    // division below valid.
    const int groups = static_cast<uint8_t>(layer.group) == 0 ? 1 : static_cast<uint8_t>(layer.group);
    const int no = layer.out_ch, co = no / groups;
    // Each group must have a non-zero multiple of 8 outputs; otherwise out is left untouched. That
    // also makes co even, which the pairwise loop below relies on.
    if (co % 8 != 0 || co == 0) {
        printf("calc_neon_cnn_group_kernel1x1_char Not Support\n");
        printf("not Support\n");
        return;
    }
    const int64_t S = static_cast<int64_t>(d) * e;
    for (int64_t p = 0; p < S; ++p) {
        const int8_t* x = in + p * no;
        for (int gr = 0; gr < groups; ++gr) {
            // Each group is a square co x co product, so input and output both have no channels
            // per position. With no 32 and two groups, co is 16 and the second group's weights
            // start at 256; its output 10 begins at 128 + 2 = 130 within them.
            const int8_t* wg = w + static_cast<int64_t>(gr) * co * co;
            for (int o = 0; o < co; ++o) {
                const int8_t* wo = wg + static_cast<int64_t>(o / 8) * co * 8 + o % 8;
                int32_t acc = 0;
                for (int k = 0; k < co; k += 2) {
                    // Products are added in pairs, and the pair is clamped before it joins the
                    // sum. With acc at 32767, the pair 16384 and -16384 cancels and leaves 32767,
                    // whereas adding them singly would end at 16383.
                    const int32_t p1 = x[gr * co + k] * wo[k * 8], p2 = x[gr * co + k + 1] * wo[(k + 1) * 8];
                    acc = sat16(acc + sat16(p1 + p2));
                }
                out[p * no + gr * co + o] = static_cast<int16_t>(acc);
            }
        }
    }
}

void add_bias_fix_intIn_charOut(const int32_t* in, const void* bias, int8_t* out, int a, int b, int c, int Nc, int S) {
    // Both in and out have their planes S8 apart, not S, so the caller's buffers must be packed
    // that way.
    const int64_t S8 = S / 8 * 8;
    for (int ch = 0; ch < Nc; ++ch) {
        const int32_t bb = ld32(bias, ch);
        for (int64_t i = 0; i < S8; ++i) {
            // The bias is added after the first shift and before the multiplication, so it must be
            // on the scale of the shifted input. Sums and products wrap; saturation happens only
            // on the final store.
            const int32_t v = qshift(wmul(wadd(qshift(in[ch * S8 + i], a), bb), c), b);
            out[ch * S8 + i] = sat8(v);
        }
    }
}

// Handles exactly eight rows of N outputs, with one bias per output shared by the rows. The result
// stays int32 and is not saturated.
void add_bias_fix_shortIn_intout(const int16_t* in, const void* bias, int32_t* out, int a, int b, int c, int N,
                                 int /*ignored*/) {
    for (int r = 0; r < 8; ++r)
        for (int j = 0; j < N; ++j) out[r * N + j] = qshift(wmul(wadd(qshift(in[r * N + j], a), ld32(bias, j)), c), b);
}

void add_bias_fix_shortIn_charOut(const int16_t* in, const void* bias, int8_t* out, int c, int b, int N, int M) {
    if (N % 8 != 0) printf("no support\n");
    const int N8 = N / 8 * 8;
    // Here the multiplication comes before the bias, so the bias is on the scale of the product,
    // unlike in add_bias_fix_intIn_charOut. Only the first N8 outputs of a row are written, while
    // rows remain N apart.
    for (int m = 0; m < M; ++m)
        for (int j = 0; j < N8; ++j)
            out[static_cast<int64_t>(m) * N + j] =
                sat8(qshift(wadd(wmul(in[static_cast<int64_t>(m) * N + j], c), ld32(bias, j)), b));
}

// Same arithmetic as add_bias_fix_shortIn_charOut, but on planes: a channel's S values are
// contiguous and share one bias, and neither Nc nor S has to be a multiple of 8.
void add_bias_fix_shortIn_charOut_noTrans(const int16_t* in, const void* bias, int8_t* out, int c, int b, int Nc,
                                          int S) {
    for (int ch = 0; ch < Nc; ++ch) {
        const int32_t bb = ld32(bias, ch);
        for (int i = 0; i < S; ++i) {
            const int64_t k = static_cast<int64_t>(ch) * S + i;
            out[k] = sat8(qshift(wadd(wmul(in[k], c), bb), b));
        }
    }
}

void add_bias_fix_short(const int16_t* in, const void* bias, int8_t* out, int a, int b, int c, int Nc, int S,
                        float /*scale*/) {
    if (Nc % 8 != 0) printf("no support\n");
    const int N8 = Nc / 8 * 8;
    for (int ch = 0; ch < N8; ++ch) {
        const int32_t bb = ld32(bias, ch);
        for (int i = 0; i < S; ++i) {
            const int64_t k = static_cast<int64_t>(ch) * S + i;
            // A positive a is a plain right shift instead of qshift, capped at 31 because shifting
            // an int by 32 or more is undefined.
            const int32_t x = a < 1 ? qshift(in[k], a) : in[k] >> (a > 31 ? 31 : a);
            // A negative b counts as no shift.
            int32_t v = qshift(wmul(wadd(x, bb), c), b < 0 ? 0 : b);
            // The range is symmetric here: -128 becomes -127, unlike the sat8 stores of the other
            // requantisers.
            out[k] = static_cast<int8_t>(v > 127 ? 127 : v < -127 ? -127 : v);
        }
    }
}

// The qn forms have no multiplier: the bias is added directly to the raw product sum, so it must
// be on that scale, and a single shift by s follows. This one fills eight rows and keeps int32.
void qn_add_bias_fix_shortIn_intout(const int16_t* in, const void* bias, int32_t* out, int s, int N) {
    for (int r = 0; r < 8; ++r)
        for (int j = 0; j < N; ++j) out[r * N + j] = qshift(wadd(in[r * N + j], ld32(bias, j)), s);
}

void qn_add_bias_fix_shortIn_charOut(const int16_t* in, const void* bias, int8_t* out, int s, int N, int M) {
    if (N % 8 != 0) printf("no support\n");
    // Outputs past the last whole group of eight are skipped after the message; k still uses the
    // full N, so rows stay in place.
    const int N8 = N / 8 * 8;
    for (int m = 0; m < M; ++m)
        for (int j = 0; j < N8; ++j) {
            const int64_t k = static_cast<int64_t>(m) * N + j;
            out[k] = sat8(qshift(wadd(in[k], ld32(bias, j)), s));
        }
}

void qn_add_bias_fix_intIn_charOut(const int32_t* in, const void* bias, int8_t* out, int s, int N, int M) {
    if (N % 8 != 0) printf("no support\n");
    const int N8 = N / 8 * 8;
    for (int m = 0; m < M; ++m)
        for (int j = 0; j < N8; ++j) {
            const int64_t k = static_cast<int64_t>(m) * N + j;
            out[k] = sat8(qshift(wadd(in[k], ld32(bias, j)), s));
        }
}

// Plane-ordered variant with one bias per channel, covering all Nc * S values without a
// multiple-of-8 condition.
void qn_add_bias_fix_intIn_charOut_noTrans(const int32_t* in, const void* bias, int8_t* out, int s, int Nc, int S) {
    for (int ch = 0; ch < Nc; ++ch) {
        const int32_t bb = ld32(bias, ch);
        for (int i = 0; i < S; ++i) {
            const int64_t k = static_cast<int64_t>(ch) * S + i;
            out[k] = sat8(qshift(wadd(in[k], bb), s));
        }
    }
}

// Copies the newest rows of the ring, oldest first, from channel-major storage (ring_len rows per
// channel) to interleaved output. Only whole groups of eight channels are copied; the spacing in
// out remains Nc.
void transpose_nonconsit_data(const int8_t* ring, int next_row, int ring_len, int8_t* out, int Nc, int rows,
                              int width) {
    if (ring_len <= 0) return;
    // Masking replaces the modulo, so ring_len must be a power of two. With ring_len 8, next_row 2
    // and 5 rows, first is (2 + 8 - 5) & 7 = 5 and the rows read are 5, 6, 7, 0, 1.
    const int mask = ring_len - 1, full = Nc / 8 * 8;
    const int first = (next_row + ring_len - rows % ring_len) & mask;
    for (int r = 0; r < rows; ++r) {
        const int row = (first + r) & mask;
        for (int x = 0; x < width; ++x)
            for (int i = 0; i < full; ++i)
                out[(static_cast<int64_t>(r) * width + x) * Nc + i] =
                    ring[(static_cast<int64_t>(i) * ring_len + row) * width + x];
    }
}

namespace {

int pooled_extent(int n, int pad, int stride) {
    if (stride <= 0) return 0;
    // Rounds up, so a partial window at the end still gives an output: n 5 with stride 2 and no
    // padding gives 3.
    return (n + 2 * pad + stride - 1) / stride;
}

}  // namespace

void max_pooling_fix(const int8_t* in, int8_t* out, int Nc, int T, int F, int kernel_w, int kernel_h, int pad_w,
                     int pad_h, int stride_w, int stride_h) {
    const int To = pooled_extent(T, pad_w, stride_w), Fo = pooled_extent(F, pad_h, stride_h);
    for (int c = 0; c < Nc; ++c) {
        const int8_t* plane = in + static_cast<int64_t>(c) * T * F;
        int8_t* op = out + static_cast<int64_t>(c) * To * Fo;
        for (int i = 0; i < To; ++i) {
            // t1 is derived before t0 is clipped, so a window hanging over the edge shrinks
            // instead of sliding inward. With pad 1 and kernel 2 the first window covers only row
            // 0, and padding never takes part in the maximum.
            int t0 = i * stride_w - pad_w, t1 = t0 + kernel_w;
            t0 = t0 < 0 ? 0 : t0;
            t1 = t1 > T ? T : t1;
            for (int j = 0; j < Fo; ++j) {
                int f0 = j * stride_h - pad_h, f1 = f0 + kernel_h;
                f0 = f0 < 0 ? 0 : f0;
                f1 = f1 > F ? F : f1;
                const int ht = t1 - t0, wf = f1 - f0;
                // Only the small windows the vector form handles give a maximum.
                const bool shaped = (ht == 1 && wf >= 1 && wf <= 3) || (ht == 2 && wf >= 1 && wf <= 2);
                int m = 0;
                if (shaped) {
                    // Starting from the lowest int8 lets a window of all negative values return
                    // its true maximum.
                    m = -128;
                    for (int t = t0; t < t1; ++t)
                        for (int f = f0; f < f1; ++f) m = plane[t * F + f] > m ? plane[t * F + f] : m;
                }
                op[i * Fo + j] = static_cast<int8_t>(m);
            }
        }
    }
}

// Pools, applies the leaky activation and writes straight into the next layer's ring, so no pooled
// map is stored in between. On return T is the number of rows the next layer can use, held ones
// included, and F the pooled width.
void max_pooling_fix_padding_postcopy(const int8_t* in, void* /*ignored*/, int Nc, int& T, int& F,
                                      const CnnLayerFix& pool, const CnnLayerFix& next, CnnLayerBufInfoFix& ring) {
    const int To = pooled_extent(T, pool.pad_w, pool.stride_w), Fo = pooled_extent(F, pool.pad_h, pool.stride_h);
    const int k = next.kernel_w - 1, r = next.right_context;
    // Held rows, or at least k - r, go in front of the new ones. With kernel_w 3 and right_context
    // 1, four new rows give 5 on an empty ring; held_rows then becomes 2 and the next four give 6.
    const int u = ring.held_rows >= k - r ? To + ring.held_rows : To + k - r;
    ring.held_rows = static_cast<uint16_t>(u < k ? u : k);
    const int len = ring.ring_len, width = Fo + 2 * next.pad_h;
    if (len > 0 && ring.rows != nullptr) {
        for (int c = 0; c < Nc; ++c) {
            const int8_t* plane = in + static_cast<int64_t>(c) * T * F;
            for (int i = 0; i < To; ++i) {
                // Each channel owns len rows of width values, and the row index wraps by mask, so
                // len must be a power of two.
                int8_t* row = ring.rows + (static_cast<int64_t>(c) * len + ((ring.next_row + i) & (len - 1))) * width;
                int t0 = i * pool.stride_w - pool.pad_w, t1 = t0 + pool.kernel_w;
                t0 = t0 < 0 ? 0 : t0;
                t1 = t1 > T ? T : t1;
                row[0] = 0;
                for (int j = 0; j < Fo; ++j) {
                    int f0 = j * pool.stride_h - pool.pad_h, f1 = f0 + pool.kernel_h;
                    f0 = f0 < 0 ? 0 : f0;
                    f1 = f1 > F ? F : f1;
                    int m = -128;
                    for (int t = t0; t < t1; ++t)
                        for (int f = f0; f < f1; ++f) m = plane[t * F + f] > m ? plane[t * F + f] : m;
                    row[next.pad_h + j] = fix::leaky(static_cast<int8_t>(m));
                }
                row[next.pad_h + Fo] = 0;
            }
        }
        // Advanced once, after every channel has written at the same row positions. The masked
        // value fits its byte for rings of up to 256 rows.
        ring.next_row = static_cast<uint8_t>((ring.next_row + To) & (len - 1));
    }
    T = u;
    F = Fo;
}

void vec_softmax_int_fix(const int* in, int q, int* out, int n) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
        // Brings values with q fractional bits to 10, so 1.0 becomes 1024; the final shift by 2
        // leaves 8 fractional bits, or 256.
        out[i] = qshift(in[i], q - 10);
        // m starts at 0, so inputs that are all negative are not shifted upwards.
        if (out[i] > m) m = out[i];
    }
    int acc = static_cast<int>(0x88000000u);
    // The same m is subtracted here and in the last loop, so it cancels out of the result and only
    // keeps the values passed to LAdd_CNN at or below zero. The sum must be complete before any
    // out[i] is rewritten.
    for (int i = 0; i < n; ++i) acc = LAdd_CNN(acc, wadd(out[i], -m));
    for (int i = 0; i < n; ++i) out[i] = wadd(wadd(out[i], -m), -acc) >> 2;
}

}  // namespace IVW
