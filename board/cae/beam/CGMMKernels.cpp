// Kernels of the CGMM class distances and their frequency smoothing; the vector forms leave the
// last count % 4 values to the scalar rule.
#include "CGMMKernels.h"

#include "ivSimd.h"

namespace cgmmkern {

using ivsimd::kWidth;

void PairsRef(const float *xr, const float *xi, int mics, float *re, float *im) {
    for (int i = 0; i < mics; ++i)
        for (int j = 0; j < mics; ++j) {
            re[i * mics + j] = xr[i] * xr[j] + xi[i] * xi[j];
            im[i * mics + j] = xr[i] * xi[j] - xi[i] * xr[j];
        }
}

void Pairs(const float *xr, const float *xi, int mics, float *re, float *im) {
    const int end = mics - mics % kWidth;
    for (int i = 0; i < mics; ++i) {
        const float32x4_t ar = vdupq_n_f32(xr[i]), ai = vdupq_n_f32(xi[i]);
        float *r = re + i * mics, *m = im + i * mics;
        for (int j = 0; j < end; j += kWidth) {
            const float32x4_t br = vld1q_f32(xr + j), bi = vld1q_f32(xi + j);
            vst1q_f32(r + j, vmlaq_f32(vmulq_f32(ar, br), ai, bi));
            vst1q_f32(m + j, vmlsq_f32(vmulq_f32(ar, bi), ai, br));
        }
        for (int j = end; j < mics; ++j) {
            r[j] = xr[i] * xr[j] + xi[i] * xi[j];
            m[j] = xr[i] * xi[j] - xi[i] * xr[j];
        }
    }
}

float QuadraticRef(const float *rr, const float *ri, const float *re, const float *im, int count) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int n = 0;
    for (; n + 4 <= count; n += 4)
        for (int l = 0; l < 4; ++l) lane[l] += rr[n + l] * re[n + l] + ri[n + l] * im[n + l];
    for (int l = 0; n < count; ++n, ++l) lane[l] += rr[n] * re[n] + ri[n] * im[n];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

float Quadratic(const float *rr, const float *ri, const float *re, const float *im, int count) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    int n = 0;
    for (; n + kWidth <= count; n += kWidth)
        acc = vaddq_f32(acc, vmlaq_f32(vmulq_f32(vld1q_f32(rr + n), vld1q_f32(re + n)), vld1q_f32(ri + n),
                                       vld1q_f32(im + n)));
    float lane[kWidth];
    vst1q_f32(lane, acc);
    for (int l = 0; n < count; ++n, ++l) lane[l] += rr[n] * re[n] + ri[n] * im[n];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

void SmoothRef(const float *in, const float *window, int taps, int rows, int width, float *out) {
    for (int r = 0; r < rows; ++r) {
        float *o = out + r * width;
        for (int c = 0; c < width; ++c) o[c] = 0.0f;
        for (int t = 0; t < taps; ++t) {
            const float *row = in + (r + t) * width;
            for (int c = 0; c < width; ++c) o[c] += window[t] * row[c];
        }
    }
}

void Smooth(const float *in, const float *window, int taps, int rows, int width, float *out) {
    const int end = width - width % kWidth;
    for (int r = 0; r < rows; ++r) {
        float *o = out + r * width;
        for (int c = 0; c < end; c += kWidth) {
            float32x4_t acc = vdupq_n_f32(0.0f);
            for (int t = 0; t < taps; ++t) acc = vmlaq_n_f32(acc, vld1q_f32(in + (r + t) * width + c), window[t]);
            vst1q_f32(o + c, acc);
        }
        for (int c = end; c < width; ++c) {
            float acc = 0.0f;
            for (int t = 0; t < taps; ++t) acc += window[t] * in[(r + t) * width + c];
            o[c] = acc;
        }
    }
}

}  // namespace cgmmkern
