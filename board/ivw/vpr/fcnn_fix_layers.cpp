/*
 * Runs the convolution layers of a fixed-point speaker network. Each layer goes from 8-bit input
 * (16-bit for layer 0) to 32-bit sums, adds the bias, scales back to 8 bits and pools.
 * fcnn_fix_check_model establishes the shapes the other functions rely on, so it has to pass
 * before fcnn_fix_cal_conv is called. Layers must run in order, because frames and width are
 * updated in place for the next one. The out buffer serves in turn as work area, sums and result,
 * which makes the order of steps inside a layer matter.
 */
#include "fcnn_fix_layers.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "convop.h"
#include "vpr_unaligned.h"

namespace CONVOP {
const float Tab_E[21] = {0.0f,     0.0f,      0.0f,      0.0f,    0.0025f, 0.0067f, 0.0183f,
                         0.0498f,  0.1353f,   0.3679f,   1.0f,    2.7183f, 7.3891f, 20.0855f,
                         54.5982f, 148.4132f, 403.4288f, 1096.6f, 2981.0f, 8103.1f, 22026.0f};
}

namespace IVW {

namespace {

// Model fields sit in the resource's block at whatever offset the file gave them.
inline int32_t wrap_add(int32_t a, int32_t b) {
    // Signed overflow is undefined, so the addition is done unsigned and wraps modulo 2^32.
    // Intermediate wraps cancel out as long as the final sum fits in 32 bits.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Shifting through unsigned keeps negative values defined; s must be 0 to 31, which the callers
// ensure with std::min.
inline int32_t shift_left(int32_t v, int s) { return static_cast<int32_t>(static_cast<uint32_t>(v) << s); }

// im2col: one row per position (y, x), k = (c kh + ky) kw + kx, zeros outside the image.
template <class T>
void im2col(const T* in, int ic, int H, int W, int kh, int kw, int ph, int pw, T* col) {
    const int depth = ic * kh * kw;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            T* row = col + (static_cast<size_t>(y) * W + x) * depth;
            for (int c = 0; c < ic; ++c)
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx) {
                        // Source pixel for this kernel cell. With ph = 1, y = 0 and ky = 0 give sy
                        // = -1, which lies in the border and yields zero.
                        const int sy = y + ky - ph, sx = x + kx - pw;
                        *row++ = (sy < 0 || sy >= H || sx < 0 || sx >= W)
                                     ? T(0)
                                     : in[(static_cast<size_t>(c) * H + sy) * W + sx];
                    }
        }
}

// Offset of U[q][c][4r + t] in block r of the loader's transformed kernel: output channels in
// groups of 8, then one of 4, then singles, each group 32 IC values.
inline size_t u_offset(int I, int O, int q, int c, int t) {
    // Every group takes a full SI slot even if it fills less of it. With I = 16 and O = 13, SI is
    // 512: outputs 0-7 use slot 0, outputs 8-11 slot 1, and output 12 starts at 2 * 512 = 1024.
    const size_t SI = static_cast<size_t>(32) * I;
    const int full = O / 8 * 8;
    if (q < full) return (q / 8) * SI + static_cast<size_t>(c) * 32 + (q % 8) * 4 + t;
    int slot = O / 8, base = full;
    if (O - full >= 4) {
        if (q < full + 4) return slot * SI + static_cast<size_t>(c) * 16 + (q - full) * 4 + t;
        ++slot;
        base += 4;
    }
    return (slot + (q - base)) * SI + static_cast<size_t>(c) * 4 + t;
}

}  // namespace

// Moves each sum from nQ2 to nQ1 fractional bits before adding the bias, which is already at nQ1.
// With nQ1 = 8 and nQ2 = 12 a sum of 160 becomes 160 >> 4 = 10; with the two swapped, 10 becomes
// 160. Shift counts stop at 31 because 32 or more is undefined for a 32-bit value.
void fcnn_fix_add_bias(int* sums, int layer, const FullyCnnVectorFixRes* m, int oc, int positions) {
    const int e1 = m->biasQ[layer].nQ1, e2 = m->biasQ[layer].nQ2;
    const int32_t* bias = m->layer[layer].pBias;
    for (int o = 0; o < oc; ++o) {
        const int32_t b = unaligned_at(bias, o);
        int* s = sums + static_cast<size_t>(o) * positions;
        for (int p = 0; p < positions; ++p) {
            int32_t v = s[p];
            if (layer == 0) {
                v = e2 - e1 >= 0 ? v >> std::min(e2 - e1, 31) : shift_left(v, std::min(e1 - e2, 31));
            } else {
                v = e1 - e2 >= 0 ? shift_left(v, std::min(e1 - e2, 31)) : v >> std::min(e2 - e1, 31);
            }
            s[p] = wrap_add(b, v);
        }
    }
}

// Negative sums are cut to 0 before the scale and offset, yet a negative beta can still give a
// negative result. For sum 100, beta 2, gamma 0.5 and s 0.25, y is 13, r is 13.5 and the cast
// returns 13. Adding or subtracting 0.5 before truncation rounds halves away from zero.
signed char fcnn_fix_requant(float beta, float gamma, int sum, float s) {
    const float x = static_cast<float>(std::max(sum, 0));
    const float y = (beta + gamma * x) * s;
    const double r = y > 0 ? static_cast<double>(y) + 0.5 : static_cast<double>(y) - 0.5;
    // The limits are tested before the cast, since converting an out-of-range double to int is
    // undefined. The negated comparison also sends NaN to 127.
    if (!(r < 128.0)) return 127;
    if (!(r > -129.0)) return -128;
    return static_cast<signed char>(static_cast<int>(r));
}

// Winograd convolution: each 4 x 4 input tile gives 2 x 2 outputs with 16 multiplications per
// channel pair instead of 36. Input tiles are transformed into V, multiplied by the prepared
// kernel U into M, and M is transformed back into out, already laid out as channel planes. scratch
// must hold ic bordered images of (H + 2) x (W + 2) bytes.
void fcnn_fix_winograd3x3(const signed char* in, int ic, int oc, int H, int W, const std::vector<short*>& U, int* out,
                          signed char* scratch) {
    const int PH = H + 2, PW = W + 2;
    CONVOP::copy_make_border(in, scratch, W, H, ic, 1, 1, 1, 1);
    // Even padded sizes: an odd image gets one more zero row or column at the bottom or right.
    const int EH = H + (H & 1), EW = W + (W & 1);
    // For H = 5, EH is 6, QH is 8 and TY is 3, so three tile rows cover six output rows and the
    // sixth is dropped at the end.
    const int QH = EH + 2, QW = EW + 2;
    std::vector<signed char> even;
    const signed char* img = scratch;
    if (EH != H || EW != W) {
        // The zero fill supplies the extra row or column; the loop copies the bordered image row
        // by row because the row stride grows from PW to QW.
        even.assign(static_cast<size_t>(ic) * QH * QW, 0);
        for (int c = 0; c < ic; ++c)
            for (int y = 0; y < PH; ++y)
                memcpy(&even[(static_cast<size_t>(c) * QH + y) * QW], scratch + (static_cast<size_t>(c) * PH + y) * PW,
                       PW);
        img = even.data();
    }
    const int TY = EH / 2, TX = EW / 2, T = TY * TX;
    // V[pos][c][tile] with pos = 4r + t holding (B^T d B)[t][r], the loader's position order; each
    // position is then one small product over the input channels, tiles innermost.
    std::vector<short> V(static_cast<size_t>(16) * ic * T);
    for (int c = 0; c < ic; ++c)
        for (int ty = 0; ty < TY; ++ty)
            for (int tx = 0; tx < TX; ++tx) {
                // Tiles advance by 2 but span 4, so neighbours share two rows or columns.
                int d[4][4];
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j)
                        d[i][j] = img[(static_cast<size_t>(c) * QH + 2 * ty + i) * QW + 2 * tx + j];
                int bd[4][4];  // B^T d
                for (int j = 0; j < 4; ++j) {
                    bd[0][j] = d[0][j] - d[2][j];
                    bd[1][j] = d[1][j] + d[2][j];
                    bd[2][j] = d[2][j] - d[1][j];
                    bd[3][j] = d[3][j] - d[1][j];
                }
                // Each result is a signed sum of four 8-bit inputs, so its magnitude is at most 4
                // * 128 = 512 and the narrowing to short loses nothing.
                int v[16];
                for (int i = 0; i < 4; ++i) {
                    v[4 * 0 + i] = bd[i][0] - bd[i][2];
                    v[4 * 1 + i] = bd[i][1] + bd[i][2];
                    v[4 * 2 + i] = bd[i][2] - bd[i][1];
                    v[4 * 3 + i] = bd[i][3] - bd[i][1];
                }
                const size_t tile = static_cast<size_t>(ty) * TX + tx;
                for (int pos = 0; pos < 16; ++pos)
                    V[(static_cast<size_t>(pos) * ic + c) * T + tile] = static_cast<short>(v[pos]);
            }
    // M[pos][q][tile] = sum over c of U[q][c][pos] V[pos][c][tile], 16 x 16-bit products in 32 bits.
    std::vector<int32_t> M(static_cast<size_t>(16) * oc * T, 0);
    for (int pos = 0; pos < 16; ++pos) {
        // U holds one block for each r = pos / 4; pos % 4 selects t inside it.
        const short* blk = U[pos / 4];
        for (int q = 0; q < oc; ++q) {
            int32_t* m = &M[(static_cast<size_t>(pos) * oc + q) * T];
            for (int c = 0; c < ic; ++c) {
                const int32_t u = blk[u_offset(ic, oc, q, c, pos % 4)];
                const short* v = &V[(static_cast<size_t>(pos) * ic + c) * T];
                for (int t = 0; t < T; ++t) m[t] = wrap_add(m[t], u * v[t]);
            }
        }
    }
    const bool crop = EH != H || EW != W;
    for (int q = 0; q < oc; ++q)
        for (int ty = 0; ty < TY; ++ty)
            for (int tx = 0; tx < TX; ++tx) {
                const size_t tile = static_cast<size_t>(ty) * TX + tx;
                auto at_pos = [&](int pos) { return M[(static_cast<size_t>(pos) * oc + q) * T + tile]; };
                // m[i][j] = M at position 4j + i; Y = A^T m A, then the transform's factor 4 removed.
                int32_t am[2][4];
                for (int j = 0; j < 4; ++j) {
                    const int32_t m0 = at_pos(4 * j), m1 = at_pos(4 * j + 1), m2 = at_pos(4 * j + 2),
                                  m3 = at_pos(4 * j + 3);
                    // First half of the inverse transform, which reduces four rows to two; the
                    // loop below does the same across the columns.
                    am[0][j] = wrap_add(wrap_add(m0, m1), m2);
                    am[1][j] = wrap_add(wrap_sub(m1, m2), m3);
                }
                for (int i = 0; i < 2; ++i) {
                    const int32_t y0 = wrap_add(wrap_add(am[i][0], am[i][1]), am[i][2]) >> 2;
                    const int32_t y1 = wrap_add(wrap_sub(am[i][1], am[i][2]), am[i][3]) >> 2;
                    const int y = 2 * ty + i, x = 2 * tx;
                    // Only the last tile row of an odd height gets here: with H = 5, ty = 2 and i
                    // = 1 give y = 5. Writing it would spill into the next channel's plane.
                    if (crop && y >= H) continue;
                    int* row = out + (static_cast<size_t>(q) * H + y) * W;
                    row[x] = y0;
                    // x itself is always inside the image; only the second column of the last tile
                    // can fall outside an odd width.
                    if (!crop || x + 1 < W) row[x + 1] = y1;
                }
            }
}

// Must give the same sizes as the pooling in fcnn_fix_cal_conv, because fcnn_fix_cells uses it to
// predict them. With L = 8 a width of 64 runs 32, 16, 16, 8, 8, 4, 2 over layers 0 to 6, and
// frames are halved once, at layer 6. Odd sizes round down.
void fcnn_fix_pool_sizes(int layer, int L, int& frames, int& width) {
    if (L == 8 && (layer == 2 || layer == 4)) return;
    if (layer == L - 2) {
        frames /= 2;
        width /= 2;
        return;
    }
    width /= 2;
}

// Runs one convolution layer, 0 to L - 2; the last layer is not handled here. in must not overlap
// out or scratch, as both are written while in is still needed. For layer 0, in points to 16-bit
// values.
void fcnn_fix_cal_conv(MatrixMulThreadPool& pool, const signed char* in, int layer, int& frames, int& width,
                       const FullyCnnVectorFixRes* m, signed char* out, int* scratch) {
    const FullyCnnVectorFixLayer& y = m->layer[layer];
    const int IC = y.nInChannel, OC = y.nOutChannel, H = frames, W = width;
    const int kh = y.nKernelRow, kw = y.nKernelCol, ph = y.nPadRow, pw = y.nPadCol;
    const int HW = H * W, depth = IC * kh * kw;
    int* sums = reinterpret_cast<int*>(out);
    if (layer == 0) {
        short* col = reinterpret_cast<short*>(out);
        im2col(reinterpret_cast<const short*>(in), IC, H, W, kh, kw, ph, pw, col);
        // The first layer's 16-bit weights may sit at an odd offset of the resource block.
        std::vector<short> w(static_cast<size_t>(depth) * OC);
        memcpy(w.data(), y.pWeight, w.size() * sizeof(short));
        pool.mul_thr_sgemm_short(col, w.data(), scratch, depth, HW, OC, -1);
        // The product has one row per position, while bias and pooling work on channel planes,
        // hence the transpose. The expanded input in out is no longer needed and may be
        // overwritten by the sums.
        CONVOP::block_transpose(scratch, sums, HW, OC);
    } else if (kh == 3 && kw == 3) {
        fcnn_fix_winograd3x3(in, IC, OC, H, W, y.winogradKernel, sums, reinterpret_cast<signed char*>(scratch));
    } else {
        signed char* col = out;
        im2col(in, IC, H, W, kh, kw, ph, pw, col);
        pool.mul_thr_sgemm_int8(col, static_cast<const signed char*>(y.pWeight), scratch, depth, HW, OC, -1);
        CONVOP::block_transpose(scratch, sums, HW, OC);
    }
    fcnn_fix_add_bias(sums, layer, m, OC, HW);
    const int L = m->nLayerNum;
    // s is 2^(next nQ2 - nQ1): with nQ1 = 10 and a next nQ2 of 4 it is 1/64. Reading layer + 1 is
    // valid because the last layer also has an entry.
    const float s = 1.0f / powf(2.0f, static_cast<float>(m->biasQ[layer].nQ1 - m->weightQ[layer + 1].nQ2));
    // Bytes are written behind the sums they come from, so the buffer is shared.
    for (int o = 0; o < OC; ++o) {
        const float beta = unaligned_at(y.pBnBeta, o), gamma = unaligned_at(y.pBnGamma, o);
        // The index has to run upward: byte 5 lands inside sum 1 (bytes 4-7), which has already
        // been read, whereas a downward loop would destroy sums still to come.
        for (int p = 0; p < HW; ++p) {
            const size_t i = static_cast<size_t>(o) * HW + p;
            out[i] = fcnn_fix_requant(beta, gamma, sums[i], s);
        }
    }
    if (L == 8 && (layer == 2 || layer == 4)) return;
    if (layer == L - 2)
        CONVOP::avg_pooling_fix<signed char>(out, out, OC, H, W, 2, 2, 0, 0, 2, 2);
    else
        CONVOP::max_pooling_fix<signed char>(out, out, OC, H, W, 1, 2, 0, 0, 1, 2);
    // From here the caller's frames and width describe the pooled output, ready for the next
    // layer.
    fcnn_fix_pool_sizes(layer, L, frames, width);
}

// Returns the largest need of any layer in cells, not bytes. For h = w = 10, a 3 x 3 kernel, 4
// inputs and 8 outputs, hw is 13 * 13 = 169; the expanded input takes 169 * 9 * 4 = 6084 cells and
// the product 1352, so 6084 counts.
size_t fcnn_fix_cells(const FullyCnnVectorFixRes& m, int frames) {
    size_t need = 0;
    int h = frames, w = kFcnnFeatureDim;
    for (int l = 0; l < m.nLayerNum && l < kCnnVectorMaxLayers; ++l) {
        const FullyCnnVectorFixLayer& y = m.layer[l];
        // Winograd pads to even sizes plus a border; the product rows are the image positions.
        const size_t hw = static_cast<size_t>(h + 3) * static_cast<size_t>(w + 3);
        // Raising counts to at least 1 keeps a negative value from turning into a huge size_t.
        const size_t in = static_cast<size_t>(std::max(y.nInChannel, 1)),
                     oc = static_cast<size_t>(std::max(y.nOutChannel, 1));
        const size_t k =
            static_cast<size_t>(std::max(y.nKernelRow, 1)) * static_cast<size_t>(std::max(y.nKernelCol, 1));
        need = std::max(need, std::max(hw * k * in, hw * oc));
        if (l < m.nLayerNum - 1) fcnn_fix_pool_sizes(l, m.nLayerNum, h, w);
    }
    return need;
}

bool fcnn_fix_check_model(const FullyCnnVectorFixRes& m) {
    const int L = m.nLayerNum;
    // At least one convolution and the closing layer are required; the upper limit keeps l inside
    // the layer array.
    if (L < 2 || L > kCnnVectorMaxLayers) return false;
    for (int l = 0; l < L; ++l) {
        const FullyCnnVectorFixLayer& y = m.layer[l];
        if (y.pWeight == nullptr || y.pBias == nullptr || y.pBnBeta == nullptr || y.pBnGamma == nullptr) return false;
        if (y.nInChannel <= 0 || y.nOutChannel <= 0) return false;
        if (l > 0 && y.nInChannel != m.layer[l - 1].nOutChannel) return false;
        // Widened to 64 bits so that large dimensions cannot overflow the product before it is
        // compared.
        const int64_t cells = static_cast<int64_t>(y.nWeightRow) * y.nWeightCol;
        if (l == L - 1) {
            // The last layer: d1 outputs over the d0 channels of the last convolution.
            if (y.nWeightCol != m.layer[l - 1].nOutChannel || y.nWeightRow != y.nOutChannel) return false;
            continue;
        }
        // An odd kernel padded by half its size, such as 3 with 1 or 5 with 2, keeps the output as
        // large as the input, which the convolution code assumes.
        if (y.nKernelRow != 2 * y.nPadRow + 1 || y.nKernelCol != 2 * y.nPadCol + 1 || y.nPadRow < 0 || y.nPadCol < 0)
            return false;
        if (cells != static_cast<int64_t>(y.nInChannel) * y.nKernelRow * y.nKernelCol * y.nOutChannel) return false;
        if (l == 0) {
            if (y.nOutChannel % 4 != 0) return false;
        } else if (y.nKernelRow == 3 && y.nKernelCol == 3) {
            // Indexed by pos / 4, so exactly four blocks are needed. These layers escape the
            // multiple-of-8 rule below because u_offset places leftover groups of 4 and single
            // channels.
            if (y.winogradKernel.size() != 4) return false;
        } else if (y.nOutChannel % 8 != 0) {
            return false;
        }
        // Holds the exponent of the requantisation scale within 126 either way, so the power of
        // two and its reciprocal both stay normal, nonzero floats.
        if (m.weightQ[l + 1].nQ2 - m.biasQ[l].nQ1 > 126 || m.biasQ[l].nQ1 - m.weightQ[l + 1].nQ2 > 126) return false;
    }
    return true;
}

}  // namespace IVW
