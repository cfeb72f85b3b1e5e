// Kernels of the CGMM class distances and their frequency smoothing; the vector forms leave the
// last count % 4 values to the scalar rule.
#include "CGMMKernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ivSimd.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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
    if (mics == 6) {  // the board's array: a row is a vector and a pair, the spectra held in registers
        const float32x4_t br = vld1q_f32(xr), bi = vld1q_f32(xi);
        const float32x2_t br2 = vld1_f32(xr + 4), bi2 = vld1_f32(xi + 4);
        for (int i = 0; i < 6; ++i, re += 6, im += 6) {
            const float ar = xr[i], ai = xi[i];
            vst1q_f32(re, vmlaq_n_f32(vmulq_n_f32(br, ar), bi, ai));
            vst1q_f32(im, vmlsq_n_f32(vmulq_n_f32(bi, ar), br, ai));
            vst1_f32(re + 4, vmla_n_f32(vmul_n_f32(br2, ar), bi2, ai));
            vst1_f32(im + 4, vmls_n_f32(vmul_n_f32(bi2, ar), br2, ai));
        }
        return;
    }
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
        acc = vaddq_f32(
            acc, vmlaq_f32(vmulq_f32(vld1q_f32(rr + n), vld1q_f32(re + n)), vld1q_f32(ri + n), vld1q_f32(im + n)));
    float lane[kWidth];
    vst1q_f32(lane, acc);
    for (int l = 0; n < count; ++n, ++l) lane[l] += rr[n] * re[n] + ri[n] * im[n];
    return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

void QuadraticClassesRef(const float *rr, const float *ri, const float *re, const float *im, int count, int classes,
                         float *out) {
    for (int c = 0; c < classes; ++c) out[c] = QuadraticRef(rr + c * count, ri + c * count, re, im, count);
}

namespace {

// Classes c .. c+Block-1 of QuadraticClasses: each its own four-lane sum, as in Quadratic.
template <int Block>
inline void QuadraticBlock(const float *rr, const float *ri, const float *re, const float *im, int count, float *out) {
    float32x4_t acc[Block];
    for (int b = 0; b < Block; ++b) acc[b] = vdupq_n_f32(0.0f);
    int n = 0;
    for (; n + kWidth <= count; n += kWidth) {
        const float32x4_t pr = vld1q_f32(re + n), pi = vld1q_f32(im + n);
        for (int b = 0; b < Block; ++b) {
            const float *r = rr + b * count + n, *i = ri + b * count + n;
            acc[b] = vaddq_f32(acc[b], vmlaq_f32(vmulq_f32(vld1q_f32(r), pr), vld1q_f32(i), pi));
        }
    }
    for (int b = 0; b < Block; ++b) {
        float lane[kWidth];
        vst1q_f32(lane, acc[b]);
        const float *r = rr + b * count, *i = ri + b * count;
        for (int m = n, l = 0; m < count; ++m, ++l) lane[l] += r[m] * re[m] + i[m] * im[m];
        out[b] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
}

}  // namespace

// (l0 + l1) + (l2 + l3) of a vector's lanes, in VFP as the references add them.
inline float SumLanes(float32x4_t v) {
    const float32x2_t lo = vget_low_f32(v), hi = vget_high_f32(v);
    return (vget_lane_f32(lo, 0) + vget_lane_f32(lo, 1)) + (vget_lane_f32(hi, 0) + vget_lane_f32(hi, 1));
}

// Four classes in named registers (an array of accumulators made the compiler copy them every
// step): the pairs are loaded once for four classes.
inline void QuadraticFour(const float *rr, const float *ri, const float *re, const float *im, int count, float *out) {
    float32x4_t a0 = vdupq_n_f32(0.0f), a1 = a0, a2 = a0, a3 = a0;
    const int n = count - count % kWidth;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // On the board the four classes' forms are walked by one pointer each for rr and ri, stepping
    // a class ahead and back, as NEON loads take no offsets (the compiler spent an addition on
    // every load). The operations are those of the loop below.
    if (int steps = n / kWidth) {
        const float *pr = re, *pi = im, *r = rr, *i = ri;
        const int stride = count * 4, back = 16 - 3 * count * 4;
        asm("1:\n\t"
            "vld1.32 {d0-d1}, [%[pr]]!\n\t"
            "vld1.32 {d2-d3}, [%[pi]]!\n\t"
            "vld1.32 {d16-d17}, [%[r]], %[stride]\n\t"
            "vld1.32 {d18-d19}, [%[r]], %[stride]\n\t"
            "vld1.32 {d20-d21}, [%[r]], %[stride]\n\t"
            "vld1.32 {d22-d23}, [%[r]], %[back]\n\t"
            "vld1.32 {d24-d25}, [%[i]], %[stride]\n\t"
            "vld1.32 {d26-d27}, [%[i]], %[stride]\n\t"
            "vld1.32 {d28-d29}, [%[i]], %[stride]\n\t"
            "vld1.32 {d30-d31}, [%[i]], %[back]\n\t"
            "vmul.f32 q8, q8, q0\n\t"
            "vmul.f32 q9, q9, q0\n\t"
            "vmul.f32 q10, q10, q0\n\t"
            "vmul.f32 q11, q11, q0\n\t"
            "vmla.f32 q8, q12, q1\n\t"
            "vmla.f32 q9, q13, q1\n\t"
            "vmla.f32 q10, q14, q1\n\t"
            "vmla.f32 q11, q15, q1\n\t"
            "vadd.f32 %q[a0], %q[a0], q8\n\t"
            "vadd.f32 %q[a1], %q[a1], q9\n\t"
            "vadd.f32 %q[a2], %q[a2], q10\n\t"
            "vadd.f32 %q[a3], %q[a3], q11\n\t"
            "subs %[steps], %[steps], #1\n\t"
            "bne 1b"
            : [a0] "+w"(a0), [a1] "+w"(a1), [a2] "+w"(a2), [a3] "+w"(a3), [pr] "+r"(pr), [pi] "+r"(pi), [r] "+r"(r),
              [i] "+r"(i), [steps] "+r"(steps)
            : [stride] "r"(stride), [back] "r"(back)
            : "d0", "d1", "d2", "d3", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", "d25", "d26",
              "d27", "d28", "d29", "d30", "d31", "cc", "memory");
    }
#else
    const float *r0 = rr, *r1 = rr + count, *r2 = rr + 2 * count, *r3 = rr + 3 * count;
    const float *i0 = ri, *i1 = ri + count, *i2 = ri + 2 * count, *i3 = ri + 3 * count;
    for (int m = 0; m < n; m += kWidth) {
        const float32x4_t pr = vld1q_f32(re + m), pi = vld1q_f32(im + m);
        a0 = vaddq_f32(a0, vmlaq_f32(vmulq_f32(vld1q_f32(r0 + m), pr), vld1q_f32(i0 + m), pi));
        a1 = vaddq_f32(a1, vmlaq_f32(vmulq_f32(vld1q_f32(r1 + m), pr), vld1q_f32(i1 + m), pi));
        a2 = vaddq_f32(a2, vmlaq_f32(vmulq_f32(vld1q_f32(r2 + m), pr), vld1q_f32(i2 + m), pi));
        a3 = vaddq_f32(a3, vmlaq_f32(vmulq_f32(vld1q_f32(r3 + m), pr), vld1q_f32(i3 + m), pi));
    }
#endif
    if (n == count) {  // no tail (six microphones: 36 pairs): the lanes add up straight from the registers
        out[0] = SumLanes(a0);
        out[1] = SumLanes(a1);
        out[2] = SumLanes(a2);
        out[3] = SumLanes(a3);
        return;
    }
    const float32x4_t acc[4] = {a0, a1, a2, a3};
    for (int b = 0; b < 4; ++b) {
        float lane[kWidth];
        vst1q_f32(lane, acc[b]);
        const float *r = rr + b * count, *i = ri + b * count;
        for (int m = n, l = 0; m < count; ++m, ++l) lane[l] += r[m] * re[m] + i[m] * im[m];
        out[b] = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
}

void QuadraticClasses(const float *rr, const float *ri, const float *re, const float *im, int count, int classes,
                      float *out) {
    constexpr int kBlock = 3;
    int c = 0;
    for (; c + 4 <= classes; c += 4) QuadraticFour(rr + c * count, ri + c * count, re, im, count, out + c);
    for (; c + kBlock <= classes; c += kBlock)
        QuadraticBlock<kBlock>(rr + c * count, ri + c * count, re, im, count, out + c);
    for (; c < classes; ++c) QuadraticBlock<1>(rr + c * count, ri + c * count, re, im, count, out + c);
}

void LikelihoodRef(const float *det, const float *dist, float reg, float *out, int n) {
    for (int i = 0; i < n; ++i) {
        const float q = dist[i] + reg;
        out[i] = det[i] * (1.0f / std::sqrt(q * q * q));
    }
}

void Likelihood(const float *det, const float *dist, float reg, float *out, int n) {
    const float32x4_t r = vdupq_n_f32(reg), one = vdupq_n_f32(1.0f);
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const float32x4_t q = vaddq_f32(vld1q_f32(dist + i), r);
        const float32x4_t root = ivsimd::SqrtLanes(vmulq_f32(vmulq_f32(q, q), q));
        vst1q_f32(out + i, vmulq_f32(vld1q_f32(det + i), ivsimd::DivLanes(one, root)));
    }
    LikelihoodRef(det + i, dist + i, reg, out + i, n - i);
}

namespace {

// Bins [from, bins) of Posteriors, one at a time.
void PosteriorsTail(const float *like, int classes, int bins, float reg, int from, float *sum, float *post) {
    const int grouped = bins - bins % kWidth;
    for (int k = from; k < bins; ++k) {
        float s = 0.0f;
        for (int c = 0; c < classes; ++c) s += like[c * bins + k];
        sum[k] = s;
        const float inv = k < grouped ? 1.0f / (s + reg)
                                      : static_cast<float>(1.0 / (static_cast<double>(s) + static_cast<double>(reg)));
        for (int c = 0; c < classes; ++c) post[c * bins + k] = like[c * bins + k] * inv;
    }
}

}  // namespace

void PosteriorsRef(const float *like, int classes, int bins, float reg, float *sum, float *post) {
    PosteriorsTail(like, classes, bins, reg, 0, sum, post);
}

void Posteriors(const float *like, int classes, int bins, float reg, float *sum, float *post) {
    const float32x4_t r = vdupq_n_f32(reg), one = vdupq_n_f32(1.0f);
    int k = 0;
    for (; k + kWidth <= bins; k += kWidth) {
        float32x4_t s = vdupq_n_f32(0.0f);
        for (int c = 0; c < classes; ++c) s = vaddq_f32(s, vld1q_f32(like + c * bins + k));
        vst1q_f32(sum + k, s);
        const float32x4_t inv = ivsimd::DivLanes(one, vaddq_f32(s, r));
        for (int c = 0; c < classes; ++c)
            vst1q_f32(post + c * bins + k, vmulq_f32(vld1q_f32(like + c * bins + k), inv));
    }
    PosteriorsTail(like, classes, bins, reg, k, sum, post);
}

void TopTwoRef(const float *values, int classes, int stride, int count, int *first, int *second, float *top,
               float *next) {
    for (int l = 0; l < count; ++l) {
        const float *v = values + l;
        if (classes < 2) {
            first[l] = second[l] = 0;
            top[l] = v[0];
            next[l] = -1.0f;
            continue;
        }
        int best = 0;
        float t = v[0];
        for (int c = 1; c < classes; ++c)
            if (v[c * stride] >= t) {
                t = v[c * stride];
                best = c;
            }
        // the first one is out of the second search, as a -1 in its place
        int best2 = 0;
        float t2 = best == 0 ? -1.0f : v[0];
        for (int c = 1; c < classes; ++c) {
            const float x = c == best ? -1.0f : v[c * stride];
            if (x >= t2) {
                t2 = x;
                best2 = c;
            }
        }
        first[l] = best;
        second[l] = best2;
        top[l] = t;
        next[l] = t2;
    }
}

namespace {

// The lanes of magnitudes' bit patterns that are not NaN's: not above infinity's.
inline uint32x4_t NotNan(uint32x4_t abs) { return ivsimd::LessBelowSignBit(abs, 0x7f800001u); }

}  // namespace

// Four columns at a time, on the values' bit patterns without sign: for values that are not negative
// their order, subnormals and -0 included (the NEON float comparison would flush those and is spelled
// out lane by lane). A NaN is never taken (no value is at least as large as a NaN, nor a NaN as large
// as a value); a NaN first value wins the first search, as its key: above every value's.
void TopTwo(const float *values, int classes, int stride, int count, int *first, int *second, float *top, float *next) {
    int l = 0;
#if defined(__AVX2__)
    // On a PC with AVX eight columns a pass, each lane deciding as in the quartets below (SSE's
    // signed comparison serves, as all keys lie below the sign bit but the one out's).
    if (classes >= 2) {
        const __m256i magnitude = _mm256_set1_epi32(0x7fffffff), inf = _mm256_set1_epi32(0x7f800000);
        const __m256i notNan = _mm256_set1_epi32(0x7f800001), out = _mm256_set1_epi32(-1);
        const __m256i zero = _mm256_setzero_si256();
        const __m256 minusOne = _mm256_set1_ps(-1.0f);
        for (; l + 8 <= count; l += 8) {
            const float *v = values + l;
            const __m256 v0 = _mm256_loadu_ps(v);
            const __m256i abs0 = _mm256_and_si256(_mm256_castps_si256(v0), magnitude);
            __m256 t = v0;
            __m256i best = zero;
            __m256i key = _mm256_blendv_epi8(abs0, magnitude, _mm256_cmpgt_epi32(abs0, inf));
            for (int c = 1; c < classes; ++c) {
                const __m256 x = _mm256_loadu_ps(v + c * stride);
                const __m256i abs = _mm256_and_si256(_mm256_castps_si256(x), magnitude);
                // abs >= key, and abs not a NaN's
                const __m256i ge = _mm256_andnot_si256(_mm256_cmpgt_epi32(key, abs), _mm256_cmpgt_epi32(notNan, abs));
                t = _mm256_blendv_ps(t, x, _mm256_castsi256_ps(ge));
                best = _mm256_blendv_epi8(best, _mm256_set1_epi32(c), ge);
                key = _mm256_blendv_epi8(key, abs, ge);
            }
            const __m256i out0 = _mm256_cmpeq_epi32(best, zero);
            __m256 t2 = _mm256_blendv_ps(v0, minusOne, _mm256_castsi256_ps(out0));
            __m256i best2 = zero;
            __m256i key2 = _mm256_blendv_epi8(abs0, out, out0);
            for (int c = 1; c < classes; ++c) {
                const __m256 x = _mm256_loadu_ps(v + c * stride);
                const __m256i abs = _mm256_and_si256(_mm256_castps_si256(x), magnitude);
                const __m256i gone = _mm256_cmpeq_epi32(best, _mm256_set1_epi32(c));
                const __m256i k = _mm256_blendv_epi8(abs, out, gone);
                const __m256i ge = _mm256_andnot_si256(_mm256_cmpgt_epi32(key2, k), _mm256_cmpgt_epi32(notNan, abs));
                t2 = _mm256_blendv_ps(t2, _mm256_blendv_ps(x, minusOne, _mm256_castsi256_ps(gone)),
                                      _mm256_castsi256_ps(ge));
                best2 = _mm256_blendv_epi8(best2, _mm256_set1_epi32(c), ge);
                key2 = _mm256_blendv_epi8(key2, k, ge);
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(first + l), best);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(second + l), best2);
            _mm256_storeu_ps(top + l, t);
            _mm256_storeu_ps(next + l, t2);
        }
    }
#endif
    if (classes >= 2) {
        const uint32x4_t magnitude = vdupq_n_u32(0x7fffffffu), inf = vdupq_n_u32(0x7f800000u);
        const int32x4_t out = vdupq_n_s32(-1);  // the key of a value taken out: below every value's
        const float32x4_t minusOne = vdupq_n_f32(-1.0f);
        for (; l + kWidth <= count; l += kWidth) {
            const float *v = values + l;
            const float32x4_t v0 = vld1q_f32(v);
            const uint32x4_t abs0 = vandq_u32(vreinterpretq_u32_f32(v0), magnitude);
            float32x4_t t = v0;
            int32x4_t best = vdupq_n_s32(0);
            int32x4_t key = vreinterpretq_s32_u32(vbslq_u32(vcgtq_u32(abs0, inf), magnitude, abs0));
            for (int c = 1; c < classes; ++c) {
                const float32x4_t x = vld1q_f32(v + c * stride);
                const uint32x4_t abs = vandq_u32(vreinterpretq_u32_f32(x), magnitude);
                const uint32x4_t ge = vandq_u32(vcgeq_s32(vreinterpretq_s32_u32(abs), key), NotNan(abs));
                t = vbslq_f32(ge, x, t);
                best = vbslq_s32(ge, vdupq_n_s32(c), best);
                key = vbslq_s32(ge, vreinterpretq_s32_u32(abs), key);
            }
            // The second search, the first one out as a -1 in its place (a NaN first value is
            // always the one out).
            const uint32x4_t out0 = vceqq_s32(best, vdupq_n_s32(0));
            float32x4_t t2 = vbslq_f32(out0, minusOne, v0);
            int32x4_t best2 = vdupq_n_s32(0);
            int32x4_t key2 = vbslq_s32(out0, out, vreinterpretq_s32_u32(abs0));
            for (int c = 1; c < classes; ++c) {
                const float32x4_t x = vld1q_f32(v + c * stride);
                const uint32x4_t abs = vandq_u32(vreinterpretq_u32_f32(x), magnitude);
                const uint32x4_t gone = vceqq_s32(best, vdupq_n_s32(c));
                const int32x4_t k = vbslq_s32(gone, out, vreinterpretq_s32_u32(abs));
                const uint32x4_t ge = vandq_u32(vcgeq_s32(k, key2), NotNan(abs));
                t2 = vbslq_f32(ge, vbslq_f32(gone, minusOne, x), t2);
                best2 = vbslq_s32(ge, vdupq_n_s32(c), best2);
                key2 = vbslq_s32(ge, k, key2);
            }
            vst1q_s32(first + l, best);
            vst1q_s32(second + l, best2);
            vst1q_f32(top + l, t);
            vst1q_f32(next + l, t2);
        }
    }
    TopTwoRef(values + l, classes, stride, count - l, first + l, second + l, top + l, next + l);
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

namespace {

// Smooth for the engine's seven taps, the window held in registers and the loop over taps unrolled.
void SmoothSeven(const float *in, const float *window, int rows, int width, float *out) {
    const int end = width - width % kWidth;
    const float32x2_t w01 = vld1_f32(window), w23 = vld1_f32(window + 2), w45 = vld1_f32(window + 4),
                      w6 = vld1_dup_f32(window + 6);
    for (int r = 0; r < rows; ++r) {
        float *o = out + r * width;
        for (int c = 0; c < end; c += kWidth) {
            const float *p = in + r * width + c;
            float32x4_t acc = ivsimd::MlaLane<0>(vdupq_n_f32(0.0f), vld1q_f32(p), w01);
            acc = ivsimd::MlaLane<1>(acc, vld1q_f32(p + width), w01);
            acc = ivsimd::MlaLane<0>(acc, vld1q_f32(p + 2 * width), w23);
            acc = ivsimd::MlaLane<1>(acc, vld1q_f32(p + 3 * width), w23);
            acc = ivsimd::MlaLane<0>(acc, vld1q_f32(p + 4 * width), w45);
            acc = ivsimd::MlaLane<1>(acc, vld1q_f32(p + 5 * width), w45);
            vst1q_f32(o + c, ivsimd::MlaLane<0>(acc, vld1q_f32(p + 6 * width), w6));
        }
        for (int c = end; c < width; ++c) {
            float acc = 0.0f;
            for (int t = 0; t < 7; ++t) acc += window[t] * in[(r + t) * width + c];
            o[c] = acc;
        }
    }
}

}  // namespace

void Smooth(const float *in, const float *window, int taps, int rows, int width, float *out) {
    if (taps == 7) return SmoothSeven(in, window, rows, width, out);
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

void WeightedRowsRef(const float *const *rows, const float *w, int count, int n, float *out) {
    for (int k = 0; k < n; ++k) {
        float s = 0.0f;
        for (int r = 0; r < count; ++r) s += w[r] * rows[r][k];
        out[k] = s;
    }
}

void WeightedRows(const float *const *rows, const float *w, int count, int n, float *out) {
    int k = 0;
    if (count == 3) {  // a beam's three classes, the row pointers and weights in registers
        const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2];
        const float w0 = w[0], w1 = w[1], w2 = w[2];
        for (; k + kWidth <= n; k += kWidth) {
            float32x4_t s = vmlaq_n_f32(vdupq_n_f32(0.0f), vld1q_f32(r0 + k), w0);
            s = vmlaq_n_f32(s, vld1q_f32(r1 + k), w1);
            vst1q_f32(out + k, vmlaq_n_f32(s, vld1q_f32(r2 + k), w2));
        }
    }
    for (; k + kWidth <= n; k += kWidth) {
        float32x4_t s = vdupq_n_f32(0.0f);
        for (int r = 0; r < count; ++r) s = vmlaq_n_f32(s, vld1q_f32(rows[r] + k), w[r]);
        vst1q_f32(out + k, s);
    }
    for (; k < n; ++k) {
        float s = 0.0f;
        for (int r = 0; r < count; ++r) s += w[r] * rows[r][k];
        out[k] = s;
    }
}

void RowDotsRef(const float *rows, int count, int stride, const float *w, int n, float *sum) {
    for (int r = 0; r < count; ++r) {
        const float *x = rows + static_cast<size_t>(r) * stride;
        float s = 0.0f;
        for (int k = 0; k < n; ++k) s += w[k] * x[k];
        sum[r] = s;
    }
}

// Four rows at a time: four bins of each are transposed so that one lane carries one row's sum
// through the bins in order.
void RowDots(const float *rows, int count, int stride, const float *w, int n, float *sum) {
    int r = 0;
    for (; r + kWidth <= count; r += kWidth) {
        const float *x0 = rows + static_cast<size_t>(r) * stride, *x1 = x0 + stride, *x2 = x1 + stride,
                    *x3 = x2 + stride;
        float32x4_t s = vdupq_n_f32(0.0f);
        int k = 0;
        for (; k + kWidth <= n; k += kWidth) {
            float32x4_t t[kWidth];
            ivsimd::Transpose4(vld1q_f32(x0 + k), vld1q_f32(x1 + k), vld1q_f32(x2 + k), vld1q_f32(x3 + k), t);
            const float32x4_t wk = vld1q_f32(w + k);
            s = ivsimd::MlaLane<0>(s, t[0], vget_low_f32(wk));
            s = ivsimd::MlaLane<1>(s, t[1], vget_low_f32(wk));
            s = ivsimd::MlaLane<0>(s, t[2], vget_high_f32(wk));
            s = ivsimd::MlaLane<1>(s, t[3], vget_high_f32(wk));
        }
        float lane[kWidth];
        vst1q_f32(lane, s);
        const float *x[kWidth] = {x0, x1, x2, x3};
        for (int l = 0; l < kWidth; ++l) {
            for (int m = k; m < n; ++m) lane[l] += w[m] * x[l][m];
            sum[r + l] = lane[l];
        }
    }
    RowDotsRef(rows + static_cast<size_t>(r) * stride, count - r, stride, w, n, sum + r);
}

int CountZerosRef(const float *x, int n) {
    int zeros = 0;
    for (int i = 0; i < n; ++i)
        if (x[i] == 0.0f) ++zeros;
    return zeros;
}

// Zeros found by their bit patterns (the NEON comparison would count subnormals as zero).
int CountZeros(const float *x, int n) {
    const uint32x4_t magnitude = vdupq_n_u32(0x7fffffffu);
    int32x4_t count = vdupq_n_s32(0);
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const uint32x4_t bits = vandq_u32(vreinterpretq_u32_f32(vld1q_f32(x + i)), magnitude);
        count = vsubq_s32(count, vreinterpretq_s32_u32(vceqq_u32(bits, vdupq_n_u32(0))));
    }
    int32_t lane[kWidth];
    vst1q_s32(lane, count);
    return (lane[0] + lane[1]) + (lane[2] + lane[3]) + CountZerosRef(x + i, n - i);
}

void FloorDistancesRef(const float *q, float scale, double floor, float factor, float *out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(std::max(static_cast<double>(q[i] * scale), floor) * static_cast<double>(factor));
}

// A float times a float is exact in double, so above the floor the double product rounded to float
// is the float product; at or below it the result is one constant. The floor's test in float: below
// the least float not under the floor (NaN is not below and stays NaN, as std::max keeps it). That
// float is positive, so the test is one of the bit patterns as signed integers (a NEON float
// comparison would be spelled out lane by lane).
void FloorDistances(const float *q, float scale, double floor, float factor, float *out, int n) {
    float least = static_cast<float>(floor);
    if (static_cast<double>(least) < floor) least = std::nextafter(least, HUGE_VALF);
    const float floored = static_cast<float>(floor * static_cast<double>(factor));
    int32_t leastBits;
    std::memcpy(&leastBits, &least, sizeof leastBits);
    const float32x4_t s = vdupq_n_f32(scale), f = vdupq_n_f32(factor), low = vdupq_n_f32(floored);
    const int32x4_t lo = vdupq_n_s32(leastBits);
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const float32x4_t scaled = vmulq_f32(vld1q_f32(q + i), s);
        const uint32x4_t below = vbicq_u32(vcltq_s32(vreinterpretq_s32_f32(scaled), lo), ivsimd::IsNan(scaled));
        vst1q_f32(out + i, vbslq_f32(below, low, vmulq_f32(scaled, f)));
    }
    FloorDistancesRef(q + i, scale, floor, factor, out + i, n - i);
}

void TransposeRef(const float *in, int inStride, int rows, int cols, float *out, int outStride) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) out[c * outStride + r] = in[r * inStride + c];
}

// Blocks of four rows by four columns through the registers; the rows and columns past the last
// whole block one by one.
void Transpose(const float *in, int inStride, int rows, int cols, float *out, int outStride) {
    const int rowEnd = rows - rows % kWidth, colEnd = cols - cols % kWidth;
    for (int r = 0; r < rowEnd; r += kWidth) {
        const float *i0 = in + r * inStride, *i1 = i0 + inStride, *i2 = i1 + inStride, *i3 = i2 + inStride;
        for (int c = 0; c < colEnd; c += kWidth) {
            float32x4_t t[kWidth];
            ivsimd::Transpose4(vld1q_f32(i0 + c), vld1q_f32(i1 + c), vld1q_f32(i2 + c), vld1q_f32(i3 + c), t);
            float *o = out + c * outStride + r;
            vst1q_f32(o, t[0]);
            vst1q_f32(o + outStride, t[1]);
            vst1q_f32(o + 2 * outStride, t[2]);
            vst1q_f32(o + 3 * outStride, t[3]);
        }
        TransposeRef(i0 + colEnd, inStride, kWidth, cols - colEnd, out + colEnd * outStride + r, outStride);
    }
    int r = rowEnd;
    if (rows - r >= 2) {  // two rows left (six microphones): pairs of rows zipped, two values a store
        const float *i0 = in + r * inStride, *i1 = i0 + inStride;
        for (int c = 0; c < colEnd; c += kWidth) {
            const float32x4x2_t z = vzipq_f32(vld1q_f32(i0 + c), vld1q_f32(i1 + c));
            float *o = out + c * outStride + r;
            vst1_f32(o, vget_low_f32(z.val[0]));
            vst1_f32(o + outStride, vget_high_f32(z.val[0]));
            vst1_f32(o + 2 * outStride, vget_low_f32(z.val[1]));
            vst1_f32(o + 3 * outStride, vget_high_f32(z.val[1]));
        }
        TransposeRef(i0 + colEnd, inStride, 2, cols - colEnd, out + colEnd * outStride + r, outStride);
        r += 2;
    }
    TransposeRef(in + r * inStride, inStride, rows - r, cols, out + r, outStride);
}

}  // namespace cgmmkern
