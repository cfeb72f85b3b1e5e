// What the float convolutional scorers share; see float_cnn_common.h.
#include "float_cnn_common.h"

#include <string.h>

#include "log/logging.h"
#include "mlp_decoder.h"
#include "mlp_float_kernels.h"
#include "wmlp_api.h"

namespace IVW {
namespace fcnn {

namespace {
bool aligned_floats(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(float) == 0; }
}  // namespace

int refuse(const char* who, const char* why) {
    IVW_LOG(ERROR) << who << "::check_model | " << why << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
    return WMLP_ERROR_INVALID_PARA_VALUE;
}

// Unweighted records need only the geometry, whose strides conv_size and pool_size later divide
// by. Weighted ones must pass here before weights_fit, which divides by out_ch; the kMaxDim bound
// keeps later size products in range.
bool sane(const Layer& L, bool weighted) {
    if (L.kernel_w < 1 || L.kernel_h < 1 || L.stride_w < 1 || L.stride_h < 1 || L.dilation_w < 1 || L.dilation_h < 1)
        return false;
    if (!weighted) return true;
    return L.weights != nullptr && L.bias != nullptr && aligned_floats(L.weights) && aligned_floats(L.bias) &&
           L.in_ch >= 1 && L.out_ch >= 1 && L.in_ch <= kMaxDim && L.out_ch <= kMaxDim;
}

// The full width is tested first, as in convolve, so both pick the same product. With out_ch 64
// and D 192, weight_dim1 may be 192 (full), 3 for a depthwise record, or 96 with group 2.
bool weights_fit(const Layer& L, int64_t D) {
    if (L.weight_dim0 != L.out_ch) return false;
    if (L.weight_dim1 == D) return true;
    if (L.depthwise) return D % L.out_ch == 0 && L.weight_dim1 == D / L.out_ch;
    return L.group >= 1 && D % L.group == 0 && L.out_ch % L.group == 0 && L.weight_dim1 == D / L.group;
}

bool table_fits(const CNNMemResFloat* m, const Layer& L, int channels) {
    const char* t = reinterpret_cast<const char*>(L.shuffle_index);
    // Range and alignment are settled before any entry is read; each entry takes two bytes, hence
    // 2 * channels.
    if (t == nullptr || t < m->block || static_cast<uint64_t>(t - m->block) + 2u * channels > m->block_bytes ||
        reinterpret_cast<uintptr_t>(t) % alignof(int16_t) != 0)
        return false;
    for (int j = 0; j < channels; ++j)
        if (L.shuffle_index[j] < 0 || L.shuffle_index[j] >= channels) return false;
    return true;
}

// The byte count is narrowed to int, so n must stay below 2^29; kMaxFloats (2^26) is well inside
// that.
float* alloc_floats(int64_t n) {
    float* p = static_cast<float*>(aligned_alloc_with_offset(static_cast<int>(n * sizeof(float)), 16));
    if (p != nullptr) memset(p, 0, static_cast<size_t>(n) * sizeof(float));
    return p;
}

// Old contents are not carried over. The old buffer is freed only once the new one exists, so
// after a failure buf and capacity still describe a usable buffer.
bool grow(float*& buf, int& capacity, int64_t n) {
    if (n <= capacity && buf != nullptr) return true;
    float* p = alloc_floats(n);
    if (p == nullptr) return false;
    aligned_free_with_offset(buf);
    buf = p;
    capacity = static_cast<int>(n);
    return true;
}

// A NaN fails both comparisons and passes through unchanged.
void clamp(float* x, size_t n, float lo, float hi) {
    for (size_t i = 0; i < n; ++i) x[i] = x[i] < lo ? lo : x[i] > hi ? hi : x[i];
}

void leak(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (x[i] < 0.0f) x[i] *= kLeak;
}

bool convolve(const Layer& L, const float* in, int channels, int pad, int& H, int& W, float* col_buf,
              int64_t col_capacity, float* out, int64_t out_capacity) {
    const int Ho = conv_size(H, L.pad_h, L.kernel_h, L.stride_h, L.dilation_h);
    const int Wo = conv_size(W, pad, L.kernel_w, L.stride_w, L.dilation_w);
    // An empty result still reports the computed sizes through H and W, while a capacity failure
    // further down leaves them as they were.
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        H = Ho;
        W = Wo;
        return false;
    }
    const unsigned C = static_cast<unsigned>(L.out_ch);
    // M output positions each see D inputs: a 3x3 kernel over 16 channels gives D = 144. The
    // output holds C * M floats.
    const unsigned D = static_cast<unsigned>(L.kernel_w * channels * L.kernel_h);
    const unsigned M = static_cast<unsigned>(Ho * Wo);
    // Buffers were sized for the widest batch; a narrower one always fits.
    if (static_cast<int64_t>(M) * D > col_capacity || static_cast<int64_t>(C) * M > out_capacity) return false;
    im2col_cpu<float>(in, channels, H, W, L.kernel_h, L.kernel_w, L.pad_h, pad, L.stride_h, L.stride_w, L.dilation_h,
                      L.dilation_w, 0, col_buf);
    if (static_cast<unsigned>(L.weight_dim1) == D)
        matrix_mul_tmatrix<float, float, float>(col_buf, L.weights, out, M, D, C);
    else if (L.depthwise)
        matrix_mul_tmatrix_depwise<float, float, float>(col_buf, L.weights, out, M, D, C);
    else
        matrix_mul_tmatrix_group<float, float, float>(col_buf, L.weights, out, static_cast<unsigned>(L.group), M, D, C);
    add_bias<float>(out, L.bias, out, static_cast<int>(C), static_cast<int>(M));
    // H and W change only now because im2col_cpu needed the input's sizes.
    H = Ho;
    W = Wo;
    return true;
}

bool deconvolve(const Layer& L, const float* in, int& H, int& W, float* col_buf, int64_t col_capacity, float* out,
                int64_t out_capacity) {
    // With H and W both 1 the stride terms below vanish, so the output size comes from kernel,
    // dilation and padding alone: kernel_h 4, dilation 1 and no padding give Ho = 4.
    if (H != 1 || W != 1) return false;  // the layer maps one column to the output map
    const int Ho = (L.kernel_h - 1) * L.dilation_h + (H - 1) * L.stride_h - 2 * L.pad_h + 1;
    const int Wo = (L.kernel_w - 1) * L.dilation_w + (W - 1) * L.stride_w - 2 * L.pad_w + 1;
    if (Ho < 1 || Wo < 1) {
        H = Ho;
        W = Wo;
        return false;
    }
    const int cols = L.out_ch * L.kernel_h * L.kernel_w;
    const int N = Ho * L.out_ch * Wo;
    if (static_cast<int64_t>(cols) * L.in_ch > col_capacity || N > out_capacity) return false;
    // The transposed weights go to col_buf rather than a block allocated per call.
    for (int r = 0; r < cols; ++r)
        for (int c = 0; c < L.in_ch; ++c)
            col_buf[static_cast<size_t>(r) * L.in_ch + c] = L.weights[static_cast<size_t>(c) * cols + r];
    matrix_mul_tmatrix<float, float, float>(in, col_buf, out, 1, static_cast<unsigned>(L.in_ch),
                                            static_cast<unsigned>(N));
    add_bias<float>(out, L.bias, out, L.out_ch, Ho * Wo);
    H = Ho;
    W = Wo;
    return true;
}

// The cap at K1 comes after the minimum of one, so a layer that keeps nothing (K1 = 0) still gets
// 0.
int kept_columns(int filled, int left, int K1, bool at_least_one) {
    int P = filled > left ? filled : left;
    if (P <= 0 && at_least_one) P = 1;
    if (P > K1) P = K1;
    return P < 0 ? 0 : P;
}

// Kept columns sit at the right end of each K1-wide row. With K1 2, left 1 and W 8, an empty cache
// gives P = 1 (a zero column if kept is cleared) and width 9; the next call has filled = 2 and
// returns 10. src and dst must not overlap, since rows widen as they are copied.
int prepend_kept(const float* src, float* dst, float* kept, int16_t& filled, size_t rows, int W, int K1, int left,
                 bool at_least_one) {
    const int P = kept_columns(filled, left, K1, at_least_one);
    const int Wn = P + W;
    const int keep = Wn < K1 ? Wn : K1;
    for (size_t r = 0; r < rows; ++r) {
        float* d = dst + r * Wn;
        float* k = kept + r * K1;
        memcpy(d, k + (K1 - P), static_cast<size_t>(P) * sizeof(float));
        memcpy(d + P, src + r * W, static_cast<size_t>(W) * sizeof(float));
        memset(k, 0, static_cast<size_t>(K1 - keep) * sizeof(float));
        // The new tail is taken from d, not src, because W may be smaller than keep and older
        // columns must then survive. It runs after k was copied out, as it overwrites k.
        memcpy(k + (K1 - keep), d + (Wn - keep), static_cast<size_t>(keep) * sizeof(float));
    }
    filled = static_cast<int16_t>(keep);
    return Wn;
}

}  // namespace fcnn
}  // namespace IVW
