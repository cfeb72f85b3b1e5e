/* Convolution helpers shared by the fully-convolutional and CNN speaker models: border copy,
 * blocked transpose, window pooling (8-bit and float) and the exponential table of the class
 * heads. Images are channel-major planes of height x width values, width contiguous. */
#ifndef IVW_VPR_CONVOP_H
#define IVW_VPR_CONVOP_H

#include <string.h>

#include <algorithm>

namespace CONVOP {

/* Entry i approximates e^(i - 10); the first four weigh nothing. */
extern const float Tab_E[21];

/* Each channel becomes a (top + height + bottom) x (left + width + right) image, src in the
 * middle, zeros around it. */
template <class T>
void copy_make_border(const T* src, T* dst, int width, int height, int channels, int top, int bottom, int left,
                      int right) {
    const int ow = left + width + right, oh = top + height + bottom;
    for (int c = 0; c < channels; ++c) {
        const T* s = src + static_cast<size_t>(c) * height * width;
        T* d = dst + static_cast<size_t>(c) * oh * ow;
        memset(d, 0, sizeof(T) * static_cast<size_t>(oh) * ow);
        for (int y = 0; y < height; ++y)
            memcpy(d + static_cast<size_t>(y + top) * ow + left, s + y * width, sizeof(T) * width);
    }
}

/* dst[j][i] = src[i][j], in 64 x 64 tiles; src and dst must not overlap. */
template <class T>
void block_transpose(const T* src, T* dst, int rows, int cols) {
    const int B = 64;
    for (int i0 = 0; i0 < rows; i0 += B)
        for (int j0 = 0; j0 < cols; j0 += B) {
            const int i1 = std::min(rows, i0 + B), j1 = std::min(cols, j0 + B);
            for (int i = i0; i < i1; ++i)
                for (int j = j0; j < j1; ++j)
                    dst[static_cast<size_t>(j) * rows + i] = src[static_cast<size_t>(i) * cols + j];
        }
}

namespace detail {

inline signed char window_avg(const signed char* v, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += v[i];
    return static_cast<signed char>(s / n); /* truncated toward zero */
}
inline float window_avg(const float* v, int n) {
    if (n == 2) return (v[0] + v[1]) * 0.5f;
    if (n == 3) return (v[0] + v[1] + v[2]) / 3.0f;
    return (v[0] + v[1] + v[2] + v[3]) * 0.25f;
}
template <class T>
T window_max(const T* v, int n) {
    T m = v[0];
    for (int i = 1; i < n; ++i) m = std::max(m, v[i]);
    return m;
}

// Outputs are written in order and never run ahead of the inputs they still need, so dst may be src.
template <class T, bool AVG>
void pool(const T* src, T* dst, unsigned channels, unsigned height, unsigned width, int kh, int kw, int ph, int pw,
          int sh, int sw) {
    if (sh <= 0 || sw <= 0) return;
    const int H = static_cast<int>(height), W = static_cast<int>(width);
    const int oh = (H + 2 * ph) / sh, ow = (W + 2 * pw) / sw;
    if (oh <= 0 || ow <= 0) return;
    for (unsigned c = 0; c < channels; ++c) {
        const T* s = src + static_cast<size_t>(c) * H * W;
        T* d = dst + static_cast<size_t>(c) * oh * ow;
        for (int i = 0; i < oh; ++i)
            for (int j = 0; j < ow; ++j) {
                const int r0 = std::max(i * sh - ph, 0), r1 = std::min(i * sh - ph + kh, H);
                const int c0 = std::max(j * sw - pw, 0), c1 = std::min(j * sw - pw + kw, W);
                const int nr = r1 - r0, nc = c1 - c0;
                T v[4] = {T(0), T(0), T(0), T(0)};
                T out = T(0);
                const bool shaped = nr == 1 ? (nc >= 1 && nc <= 3) : (nr == 2 && (nc == 1 || nc == 2));
                if (shaped) {
                    int n = 0;
                    for (int r = r0; r < r1; ++r)
                        for (int q = c0; q < c1; ++q) v[n++] = s[r * W + q];
                    out = n == 1 ? v[0] : (AVG ? window_avg(v, n) : window_max(v, n));
                }
                d[i * ow + j] = out;
            }
    }
}

}  // namespace detail

template <class T>
void avg_pooling_fix(const T* src, T* dst, unsigned channels, unsigned height, unsigned width, int kh, int kw, int ph,
                     int pw, int sh, int sw) {
    detail::pool<T, true>(src, dst, channels, height, width, kh, kw, ph, pw, sh, sw);
}

template <class T>
void max_pooling_fix(const T* src, T* dst, unsigned channels, unsigned height, unsigned width, int kh, int kw, int ph,
                     int pw, int sh, int sw) {
    detail::pool<T, false>(src, dst, channels, height, width, kh, kw, ph, pw, sh, sw);
}

}  // namespace CONVOP

#endif
