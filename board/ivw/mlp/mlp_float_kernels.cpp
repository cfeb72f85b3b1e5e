// Float network kernels; see mlp_float_kernels.h. Compiled with -ffp-contract=off: the order of every
// sum below is part of the result.
#include "mlp_float_kernels.h"

#include <math.h>
#include <string.h>

#include <limits>

#include "mlp_simd.h"

namespace IVW {

namespace {

const int kFrameRows = 8;  // the fully connected products take eight frames at a time

// One output of the blocked product: four products summed, added to the running sum; then the tail.
inline float dot_blocked4(const float* x, const float* w, unsigned K) {
    float acc = 0.0f;
    unsigned k = 0;
    for (; k + 4 <= K; k += 4) {
        float s = x[k] * w[k];
        s += x[k + 1] * w[k + 1];
        s += x[k + 2] * w[k + 2];
        s += x[k + 3] * w[k + 3];
        acc += s;
    }
    for (; k < K; ++k) acc += x[k] * w[k];
    return acc;
}

inline float dot_in_order(const float* x, const float* w, unsigned K) {
    float acc = 0.0f;
    for (unsigned k = 0; k < K; ++k) acc += x[k] * w[k];
    return acc;
}

}  // namespace

template <>
void im2col_cpu<float>(const float* im, int channels, int height, int width, int kernel_h, int kernel_w, int pad_h,
                       int pad_w, int stride_h, int stride_w, int dilation_h, int dilation_w, int, float* col) {
    if (channels <= 0) return;
    const int Ho = (height + 2 * pad_h - (dilation_h * (kernel_h - 1) + 1)) / stride_h + 1;
    const int Wo = (width + 2 * pad_w - (dilation_w * (kernel_w - 1) + 1)) / stride_w + 1;
    if (Ho <= 0 || Wo <= 0) return;
    const int K = channels * kernel_h * kernel_w;
    for (int oy = 0; oy < Ho; ++oy) {
        for (int ox = 0; ox < Wo; ++ox) {
            float* row = col + static_cast<long>(oy * Wo + ox) * K;
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < kernel_h; ++i) {
                    const int y = oy * stride_h - pad_h + i * dilation_h;
                    for (int j = 0; j < kernel_w; ++j) {
                        const int x = ox * stride_w - pad_w + j * dilation_w;
                        const bool in = y >= 0 && y < height && x >= 0 && x < width;
                        row[(c * kernel_h + i) * kernel_w + j] =
                            in ? im[(static_cast<long>(c) * height + y) * width + x] : 0.0f;
                    }
                }
            }
        }
    }
}

template <>
void matrix_mul_tmatrix<float, float, float>(const float* x, const float* w, float* y, unsigned M, unsigned K,
                                             unsigned N) {
    // Two weight rows and four positions at a time keep eight sums in registers; an odd N ends alone.
    unsigned n = 0;
    for (; n + 2 <= N; n += 2) {
        const float* w0 = w + static_cast<size_t>(n) * K;
        const float* w1 = w0 + K;
        for (unsigned m = 0; m < M; ++m) {
            const float* xm = x + static_cast<size_t>(m) * K;
            y[static_cast<size_t>(n) * M + m] = dot_blocked4(xm, w0, K);
            y[static_cast<size_t>(n + 1) * M + m] = dot_blocked4(xm, w1, K);
        }
    }
    for (; n < N; ++n) {
        const float* w0 = w + static_cast<size_t>(n) * K;
        for (unsigned m = 0; m < M; ++m)
            y[static_cast<size_t>(n) * M + m] = dot_blocked4(x + static_cast<size_t>(m) * K, w0, K);
    }
}

template <>
void matrix_mul_tmatrix_depwise<float, float, float>(const float* x, const float* w, float* y, unsigned M, unsigned K,
                                                     unsigned N) {
    if (N == 0) return;
    const unsigned F = K / N;
    for (unsigned n = 0; n < N; ++n)
        for (unsigned m = 0; m < M; ++m)
            y[static_cast<size_t>(n) * M + m] = dot_in_order(
                x + static_cast<size_t>(m) * K + static_cast<size_t>(n) * F, w + static_cast<size_t>(n) * F, F);
}

template <>
void matrix_mul_tmatrix_group<float, float, float>(const float* x, const float* w, float* y, unsigned G, unsigned M,
                                                   unsigned K, unsigned N) {
    if (G == 0) return;
    const unsigned Kg = K / G, Ng = N / G;
    for (unsigned g = 0; g < G; ++g)
        for (unsigned j = 0; j < Ng; ++j)
            for (unsigned m = 0; m < M; ++m)
                y[static_cast<size_t>(Ng * g + j) * M + m] =
                    dot_in_order(x + static_cast<size_t>(m) * K + static_cast<size_t>(Kg) * g,
                                 w + static_cast<size_t>(Ng) * Kg * g + static_cast<size_t>(Kg) * j, Kg);
}

template <>
void add_bias<float>(const float* x, const float* bias, float* y, int channels, int n) {
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i) y[static_cast<size_t>(c) * n + i] = x[static_cast<size_t>(c) * n + i] + bias[c];
}

template <>
void max_pooling<float>(const float* x, float* y, unsigned channels, unsigned H, unsigned W, int kernel_h, int kernel_w,
                        int pad_h, int pad_w, int stride_h, int stride_w) {
    if (stride_h < 1 || stride_w < 1) return;
    const int Hp = (static_cast<int>(H) + 2 * pad_h + stride_h - 1) / stride_h;
    const int Wp = (static_cast<int>(W) + 2 * pad_w + stride_w - 1) / stride_w;
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (unsigned c = 0; c < channels; ++c) {
        const float* xc = x + static_cast<size_t>(c) * H * W;
        for (int i = 0; i < Hp; ++i) {
            const int top = i * stride_h - pad_h;
            const int y0 = top < 0 ? 0 : top;
            const int y1 = top + kernel_h < static_cast<int>(H) ? top + kernel_h : static_cast<int>(H);
            for (int j = 0; j < Wp; ++j) {
                const int left = j * stride_w - pad_w;
                const int x0 = left < 0 ? 0 : left;
                const int x1 = left + kernel_w < static_cast<int>(W) ? left + kernel_w : static_cast<int>(W);
                float m = neg_inf;
                for (int r = y0; r < y1; ++r)
                    for (int s = x0; s < x1; ++s)
                        if (xc[r * W + s] > m) m = xc[r * W + s];
                y[(static_cast<size_t>(c) * Hp + i) * Wp + j] = m;
            }
        }
    }
}

template <>
void do_shffle<float, short>(float* data, const short* index, float* scratch, int channels, int H, int W) {
    if (channels <= 0 || H <= 0 || W <= 0) return;
    const size_t plane = static_cast<size_t>(H) * W;
    for (int o = 0; o < channels; ++o) {
        int src = 0;
        for (int j = 0; j < channels; ++j)
            if (index[j] == o) {
                src = j;
                break;
            }
        memcpy(scratch + plane * o, data + plane * src, plane * sizeof(float));
    }
    memcpy(data, scratch, plane * channels * sizeof(float));
}

void matrix_mul_tmatrix_ref(const float* x, const float* w, float* y, int K, int N) {
    for (int f = 0; f < kFrameRows; ++f)
        for (int n = 0; n < N; ++n)
            y[static_cast<size_t>(f) * N + n] =
                dot_in_order(x + static_cast<size_t>(f) * K, w + static_cast<size_t>(n) * K, static_cast<unsigned>(K));
}

// GCC's first scheduling pass hoists the eight frames' loads of the product ahead of their sums and
// runs out of NEON registers on ARMv7: two of the sums went to the stack and back every step.
#if defined(__GNUC__) && !defined(__clang__)
#define IVW_KEEP_ORDER __attribute__((optimize("no-schedule-insns")))
#else
#define IVW_KEEP_ORDER
#endif

// The eight-frame product, plus b[n] on every output when b is given: the sum is complete before
// the bias is added, so the result has the bits of the product followed by matrix_add_vec.
// Static rather than in the unnamed namespace: the board's per-function profile cuts a name at its
// first parenthesis.
IVW_KEEP_ORDER static void mul_tmatrix8(const float* x, const float* w, const float* b, float* y, int K, int N) {
    // Lane j of a frame's sum is output n + j: every lane adds its products in order of k, as the
    // reference does. Four weight rows are turned in registers (one vector holds weight k of the
    // four outputs); each frame's next four inputs are loaded once and used by lane. The last group
    // of fewer than four outputs repeats its last row in the spare lanes and stores only its own.
    // Products past the last multiple of four in k are added to the stored sums afterwards, in
    // scalar code, then the bias: the loop above keeps only its own work, which leaves it enough
    // registers for the eight sums.
    const int K4 = K < 0 ? 0 : K & ~3;
    const float* b4 = K4 == K ? b : nullptr;
    for (int n = 0; n < N; n += 4) {
        const int lanes = N - n < 4 ? N - n : 4;
        const float* w0 = w + static_cast<size_t>(n) * K;
        const float* w1 = w0 + (lanes > 1 ? K : 0);
        const float* w2 = w1 + (lanes > 2 ? K : 0);
        const float* w3 = w2 + (lanes > 3 ? K : 0);
        // Every loop over the frames is unrolled, so that the eight sums stay in registers.
        float32x4_t acc[kFrameRows];
#pragma GCC unroll 8
        for (int f = 0; f < kFrameRows; ++f) acc[f] = vdupq_n_f32(0.0f);
#pragma GCC unroll 2
        for (int k = 0; k < K4; k += 4) {
            // Two rounds of zips turn the four rows: c[j] = {w0[k+j], w1[k+j], w2[k+j], w3[k+j]}.
            const float32x4x2_t z02 = vzipq_f32(vld1q_f32(w0 + k), vld1q_f32(w2 + k));
            const float32x4x2_t z13 = vzipq_f32(vld1q_f32(w1 + k), vld1q_f32(w3 + k));
            const float32x4x2_t c01 = vzipq_f32(z02.val[0], z13.val[0]);
            const float32x4x2_t c23 = vzipq_f32(z02.val[1], z13.val[1]);
#pragma GCC unroll 8
            for (int f = 0; f < kFrameRows; ++f) {
                const float32x4_t xv = vld1q_f32(x + static_cast<size_t>(f) * K + k);
                float32x4_t a = simd::mla_lane<0>(acc[f], c01.val[0], vget_low_f32(xv));
                a = simd::mla_lane<1>(a, c01.val[1], vget_low_f32(xv));
                a = simd::mla_lane<0>(a, c23.val[0], vget_high_f32(xv));
                acc[f] = simd::mla_lane<1>(a, c23.val[1], vget_high_f32(xv));
            }
        }
        if (lanes == 4) {
            const float32x4_t bv = b4 != nullptr ? vld1q_f32(b4 + n) : vdupq_n_f32(0.0f);
#pragma GCC unroll 8
            for (int f = 0; f < kFrameRows; ++f)
                vst1q_f32(y + static_cast<size_t>(f) * N + n, b4 != nullptr ? vaddq_f32(acc[f], bv) : acc[f]);
        } else {
            float tail[kFrameRows][4];
#pragma GCC unroll 8
            for (int f = 0; f < kFrameRows; ++f) vst1q_f32(tail[f], acc[f]);
            for (int f = 0; f < kFrameRows; ++f)
                for (int j = 0; j < lanes; ++j)
                    y[static_cast<size_t>(f) * N + n + j] = b4 != nullptr ? tail[f][j] + b4[n + j] : tail[f][j];
        }
    }
    if (K4 == K) return;
    for (int f = 0; f < kFrameRows; ++f)
        for (int n = 0; n < N; ++n) {
            float acc = y[static_cast<size_t>(f) * N + n];
            for (int k = K4; k < K; ++k) acc += x[static_cast<size_t>(f) * K + k] * w[static_cast<size_t>(n) * K + k];
            y[static_cast<size_t>(f) * N + n] = b != nullptr ? acc + b[n] : acc;
        }
}

template <>
void matrix_mul_tmatrix<float, float>(const float* x, const float* w, float* y, int K, int N) {
    mul_tmatrix8(x, w, nullptr, y, K, N);
}

void matrix_mul_tmatrix_add_vec(const float* x, const float* w, const float* b, float* y, int K, int N) {
    mul_tmatrix8(x, w, b, y, K, N);
}

template <>
void matrix_add_vec<float>(const float* x, const float* b, float* y, int rows, int cols) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            y[static_cast<size_t>(r) * cols + c] = x[static_cast<size_t>(r) * cols + c] + b[c];
}

void sigmoid_float_ref(const float* x, float* y, int rows, int cols) {
    const size_t n = static_cast<size_t>(rows) * cols;
    for (size_t i = 0; i < n; ++i) y[i] = 1.0f / (1.0f + expf(-x[i]));
}

template <>
void sigmoid_float<float>(const float* x, float* y, int rows, int cols) {
    // 1 + e^-x in four lanes, then the divides one by one: ARMv7 NEON has none, the scalar unit's
    // is correctly rounded (and the same on the PC).
    const size_t n = rows < 0 || cols < 0 ? 0 : static_cast<size_t>(rows) * cols;
    const float32x4_t one = vdupq_n_f32(1.0f);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, vaddq_f32(one, simd::exp_f32x4(simd::neg_f32x4(vld1q_f32(x + i)))));
#pragma GCC unroll 4
        for (size_t j = i; j < i + 4; ++j) y[j] = 1.0f / y[j];
    }
    if (i < n) {
        float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (size_t j = i; j < n; ++j) t[j - i] = x[j];
        vst1q_f32(t, vaddq_f32(one, simd::exp_f32x4(simd::neg_f32x4(vld1q_f32(t)))));
        for (size_t j = i; j < n; ++j) y[j] = 1.0f / t[j - i];
    }
}

void vec_softmax_float_ref(const float* x, float* y, int n) {
    if (n <= 0) return;
    float m = x[0];
    for (int i = 1; i < n; ++i)
        if (x[i] > m) m = x[i];
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    const int n4 = n / 4 * 4;
    for (int i = 0; i < n4; i += 4) {
        s0 += expf(x[i] - m);
        s1 += expf(x[i + 1] - m);
        s2 += expf(x[i + 2] - m);
        s3 += expf(x[i + 3] - m);
    }
    float s = ((s0 + s1) + s2) + s3;
    for (int i = n4; i < n; ++i) s += expf(x[i] - m);
    const float norm = m + logf(s);
    for (int i = 0; i < n; ++i) y[i] = x[i] - norm;
}

template <>
void vec_softmax_float<float, float>(const float* x, float* y, int n) {
    // The reference's sums, with the vector exponential: lane j is its s_j, the tail is added last
    // in order. A NaN anywhere makes every output NaN in both, whichever maximum it leaves.
    if (n <= 0) return;
    const int n4 = n / 4 * 4;
    float m = x[0];
    if (n4 > 0) {
        float32x4_t mv = vld1q_f32(x);
        for (int i = 4; i < n4; i += 4) mv = vmaxq_f32(mv, vld1q_f32(x + i));
        float32x2_t h = vpmax_f32(vget_low_f32(mv), vget_high_f32(mv));
        h = vpmax_f32(h, h);
        m = vget_lane_f32(h, 0);
    }
    for (int i = n4; i < n; ++i)
        if (x[i] > m || x[i] != x[i]) m = x[i];
    const float32x4_t mv = vdupq_n_f32(m);
    float32x4_t sv = vdupq_n_f32(0.0f);
    for (int i = 0; i < n4; i += 4) sv = vaddq_f32(sv, simd::exp_f32x4(vsubq_f32(vld1q_f32(x + i), mv)));
    float s = ((vgetq_lane_f32(sv, 0) + vgetq_lane_f32(sv, 1)) + vgetq_lane_f32(sv, 2)) + vgetq_lane_f32(sv, 3);
    if (n4 < n) {
        float t[4] = {m, m, m, m};
        for (int i = n4; i < n; ++i) t[i - n4] = x[i];
        vst1q_f32(t, simd::exp_f32x4(vsubq_f32(vld1q_f32(t), mv)));
        for (int i = n4; i < n; ++i) s += t[i - n4];
    }
    const float32x4_t norm = vdupq_n_f32(m + logf(s));
    int i = 0;
    for (; i < n4; i += 4) vst1q_f32(y + i, vsubq_f32(vld1q_f32(x + i), norm));
    for (; i < n; ++i) y[i] = x[i] - vgetq_lane_f32(norm, 0);
}

void normalize_features_ref(const int* x, const float* mean, const float* var, float* y, int n) {
    const float q14 = 1.0f / 16384.0f;
    for (int j = 0; j < n; ++j) y[j] = var[j] * (static_cast<float>(x[j]) * q14 - mean[j]);
}

void normalize_features(const int* x, const float* mean, const float* var, float* y, int n) {
    // Pointers that step, not an index: GCC otherwise forms the four addresses anew every step.
    const float q14 = 1.0f / 16384.0f;
    const float32x4_t q = vdupq_n_f32(q14);
    const int* const end4 = x + (n < 0 ? 0 : n & ~3);
    for (; x != end4; x += 4, mean += 4, var += 4, y += 4) {
        const float32x4_t v = vmulq_f32(vcvtq_f32_s32(vld1q_s32(x)), q);
        vst1q_f32(y, vmulq_f32(vld1q_f32(var), vsubq_f32(v, vld1q_f32(mean))));
    }
    for (int j = 0; j < (n & 3); ++j) y[j] = var[j] * (static_cast<float>(x[j]) * q14 - mean[j]);
}

short float_to_score(float v) {
    // A score beyond the int16 range would wrap into its opposite (a far-off class could wake).
    if (!(v > -32768.0f)) return -32768;
    if (v >= 32767.0f) return 32767;
    return static_cast<short>(static_cast<int>(v));
}

void float_to_scores_ref(const float* x, const float* add, short* y, int n) {
    for (int i = 0; i < n; ++i) y[i] = float_to_score((x[i] + (add != nullptr ? add[i] : 0.0f)) * 256.0f);
}

void float_to_scores(const float* x, const float* add, short* y, int n) {
    // The conversion truncates toward zero and saturates to int32, the narrowing to int16; only a
    // NaN (0 from the conversion) needs its -32768 put in.
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const int32x4_t lowest = vdupq_n_s32(-32768);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const float32x4_t a = add != nullptr ? vld1q_f32(add + i) : zero;
        const float32x4_t v = vmulq_n_f32(vaddq_f32(vld1q_f32(x + i), a), 256.0f);
        const int32x4_t t = vbslq_s32(vceqq_f32(v, v), vcvtq_s32_f32(v), lowest);
        vst1_s16(y + i, vqmovn_s32(t));
    }
    for (; i < n; ++i) y[i] = float_to_score((x[i] + (add != nullptr ? add[i] : 0.0f)) * 256.0f);
}

}  // namespace IVW
