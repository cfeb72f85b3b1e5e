// Quantisation and layout tools. Rounding is half away from zero; the rounded integer keeps only
// its low bits (no saturation), the way the network's fixed-range activations are stored. The
// conversions the network runs per frame have a NEON form (ivSimd.h) and a plain-loop form
// (nnplain::) in the same operation order, and for the quantisation an SSE2 form (NNKernels).
#include "ivfsmn_quan_tool.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ivSimd.h"
#include "nn_kernels.h"

#if defined(CORVANE_NN_SSE2)
#include <emmintrin.h>
#endif

namespace {

// Rescale and the Int8 layout copies work in whole blocks of this many elements and leave any
// remainder untouched.
const int kBlock = 16;
const float kInt8Max = 127.0f;
const float kInt16Max = 32767.0f;
// Every float beyond this is a multiple of 2^16, so clamping here keeps the low 16 bits.
const double kRoundLimit = 4611686018427387904.0;  // 2^62

// Adding half with the sign of v and truncating gives 2.5 -> 3, -2.5 -> -3 and 2.4 -> 2. NaN
// becomes 0, and the clamp comes before the cast because converting an out-of-range double to
// int64_t is undefined.
inline int64_t RoundHalfAway(double v) {
    if (!(v == v)) {
        return 0;
    }
    v = v > 0 ? v + 0.5 : v - 0.5;
    if (v >= kRoundLimit) {
        v = kRoundLimit;
    } else if (v <= -kRoundLimit) {
        v = -kRoundLimit;
    }
    return static_cast<int64_t>(v);
}

// Rounding of a float product done in float, as the vector code does it.
inline int64_t RoundHalfAwayF(float v) {
    if (!(v == v)) {
        return 0;
    }
    // The bounds are the largest floats below 2^31 in magnitude, so the int32_t cast cannot
    // overflow. The sum must stay in float: 0.49999997f + 0.5f rounds to 1, whereas double
    // arithmetic would truncate to 0.
    if (v > -2147483520.0f && v < 2147483520.0f) {
        return static_cast<int32_t>(v > 0 ? v + 0.5f : v - 0.5f);
    }
    return RoundHalfAway(v);
}

// Wraps instead of clipping: 200 becomes -56 and 300 becomes 44. Callers that want no wrap must
// choose a factor that keeps values within -128..127.
inline signed char LowByte(int64_t v) { return static_cast<signed char>(static_cast<uint8_t>(v & 0xff)); }
inline short LowHalf(int64_t v) { return static_cast<short>(static_cast<uint16_t>(v & 0xffff)); }

// rows and cols describe src. In a 2 x 3 matrix, element (0, 1) moves from index 1 to index 2. dst
// must not overlap src, since values would be overwritten before they are read.
template <typename T>
void Transpose(T* dst, const T* src, int rows, int cols) {
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            dst[static_cast<size_t>(j) * rows + i] = src[static_cast<size_t>(i) * cols + j];
        }
    }
}

// Returns the factor that maps the peak magnitude to full: {-2, 0.5} with full 127 gives 63.5.
// When given is set, max stands in for the peak and x is not read. An empty or all-zero array
// returns full, avoiding a division by zero.
template <typename T>
float Factor(const T* x, int n, char given, float max, double full) {
    if (given) {
        return static_cast<float>(full / max);
    }
    double largest = 0;
    for (int i = 0; i < n; ++i) {
        const double a = std::fabs(static_cast<double>(x[i]));
        if (a > largest) {
            largest = a;
        }
    }
    return largest == 0 ? static_cast<float>(full) : static_cast<float>(full / largest);
}

// [t][g * w + i] -> [g][t][i]
template <typename S, typename D, typename Op>
void ToGroupMajor(D* dst, const S* src, int width, int G, int frames, Op op) {
    if (G < 1 || width < 0 || frames < 0) {
        return;
    }
    // width is the whole frame, w one group's share. With width 6, G 2 and 2 frames, source index
    // 8 (frame 1, group 0, item 2) lands at 5. Any width % G values at a frame's end are not
    // copied.
    const int w = width / G;
    for (int g = 0; g < G; ++g) {
        for (int t = 0; t < frames; ++t) {
            const S* s = src + static_cast<size_t>(t) * width + static_cast<size_t>(g) * w;
            D* d = dst + (static_cast<size_t>(g) * frames + t) * w;
            for (int i = 0; i < w; ++i) {
                d[i] = op(s[i]);
            }
        }
    }
}

}  // namespace

// Runs whichever form the kernel table holds. The forms below are written to give identical bytes,
// so a change to the rounding in one must be made in all of them.
void Float32_To_Int8(signed char* dst, const float* src, int n, float f) { NNEngineKernels().quantise(dst, src, n, f); }

namespace nnneon {

void Quantise(signed char* dst, const float* src, int n, float f) {
    // v + copysign(0.5, v), truncated. A rounded value of magnitude 2^31 or more is a multiple of
    // 256 (low byte 0), as is a NaN's 0; the conversion saturates there, so those lanes are cleared.
    // A subnormal product flushed to zero rounds to 0 as it would have.
    const float32x4_t fv = vdupq_n_f32(f);
    const uint32x4_t sign = vdupq_n_u32(0x80000000u);
    const uint32x4_t half = vreinterpretq_u32_f32(vdupq_n_f32(0.5f));
    const uint32x4_t limit = vdupq_n_u32(0x4f000000u);  // 2^31
    int8_t* d = reinterpret_cast<int8_t*>(dst);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        int32x4_t q[2];
        for (int h = 0; h < 2; ++h) {
            const float32x4_t v = vmulq_f32(vld1q_f32(src + i + 4 * h), fv);
            const float32x4_t r =
                vaddq_f32(v, vreinterpretq_f32_u32(vorrq_u32(half, vandq_u32(vreinterpretq_u32_f32(v), sign))));
            // The comparison works on the bit patterns as integers. A NaN's pattern lies above
            // that of 2^31, so one test clears both NaN and oversized lanes.
            const uint32x4_t inside = vcltq_u32(ivsimd::AbsBits(r), limit);
            q[h] = vandq_s32(vcvtq_s32_f32(r), vreinterpretq_s32_u32(inside));
        }
        // The narrowing must be the plain vmovn, which drops the high bits. A saturating one would
        // turn 200 into 127, where the scalar tail gives -56.
        vst1_s8(d + i, vmovn_s16(vcombine_s16(vmovn_s32(q[0]), vmovn_s32(q[1]))));
    }
    for (; i < n; ++i) {
        dst[i] = LowByte(RoundHalfAwayF(src[i] * f));
    }
}

}  // namespace nnneon

namespace nnplain {

// The scalar reference for the vector forms; the SSE2 form also calls it for its last fewer than
// eight values.
void Quantise(signed char* dst, const float* src, int n, float f) {
    for (int i = 0; i < n; ++i) {
        dst[i] = LowByte(RoundHalfAwayF(src[i] * f));
    }
}

}  // namespace nnplain

#if defined(CORVANE_NN_SSE2)
namespace nnsse2 {

// v + copysign(0.5, v) truncated, as the NEON form. Out of range and NaN the conversion gives
// 0x80000000, whose low byte 0 is the plain form's there too (a float of magnitude 2^31 or more is a
// multiple of 256). The low bytes (0..255) pass both packs unchanged.
void Quantise(signed char* dst, const float* src, int n, float f) {
    const __m128 fv = _mm_set1_ps(f);
    const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i lowByte = _mm_set1_epi32(0xff);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 v = _mm_mul_ps(_mm_loadu_ps(src + i + 4 * h), fv);
            const __m128 r = _mm_add_ps(v, _mm_or_ps(half, _mm_and_ps(v, sign)));
            q[h] = _mm_and_si128(_mm_cvttps_epi32(r), lowByte);
        }
        const __m128i words = _mm_packs_epi32(q[0], q[1]);
        // Stores exactly eight bytes, the low half of the register, so nothing past dst + i + 8 is
        // written.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(words, words));
    }
    nnplain::Quantise(dst + i, src + i, n - i, f);
}

}  // namespace nnsse2
#endif

// Same rounding as the 8-bit form, but keeps 16 bits: 1.5 * 32767 = 49150.5 rounds to 49151 and
// wraps to -16385.
void Float32_To_Int16(short* dst, const float* src, int n, float f) {
    for (int i = 0; i < n; ++i) {
        dst[i] = LowHalf(RoundHalfAwayF(src[i] * f));
    }
}

// The product and the rounding stay in double, so values close to a half can round differently
// from Float32_To_Int8.
void Float64_To_Int8(signed char* dst, const double* src, int n, float f) {
    for (int i = 0; i < n; ++i) {
        dst[i] = LowByte(RoundHalfAway(src[i] * static_cast<double>(f)));
    }
}

void Float64_To_Int16(short* dst, const double* src, int n, float f) {
    for (int i = 0; i < n; ++i) {
        dst[i] = LowHalf(RoundHalfAway(src[i] * static_cast<double>(f)));
    }
}

void Float64_To_Float32(float* dst, const double* src, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = static_cast<float>(src[i]);
    }
}

namespace {

// dst and src share storage in every caller: go through bytes so the int and float views of one
// element never alias in the compiler's eyes.
void Int32ToFloat32Tail(char* d, const char* s, const float* bias, int from, int n, float f, int has_bias) {
    for (int i = from; i < n; ++i) {
        int32_t a;
        std::memcpy(&a, s + 4 * static_cast<size_t>(i), 4);
        // The bias is added after scaling, so it is in output units. Integers beyond 2^24 may lose
        // low bits here: 16777217 becomes 16777216.
        float v = static_cast<float>(a) * f;
        if (has_bias) {
            v += bias[i];
        }
        std::memcpy(d + 4 * static_cast<size_t>(i), &v, 4);
    }
}

}  // namespace

// Conversion in place works because both forms below read an element, or a group of four, before
// storing over it. They read bias only if has_bias is set.
void Int32_To_Float32(float* dst, int* src, float* bias, int n, float f, int has_bias) {
    NNEngineKernels().int_to_float(dst, src, bias, n, f, has_bias);
}

void Float32_To_Float32(float* x, float* bias, int n, float f, int has_bias) {
    NNEngineKernels().rescale(x, bias, n, f, has_bias);
}

namespace nnneon {

void IntToFloat(float* dst, int* src, float* bias, int n, float f, int has_bias) {
    char* d = reinterpret_cast<char*>(dst);
    const char* s = reinterpret_cast<const char*>(src);
    const float32x4_t fv = vdupq_n_f32(f);
    int i = 0;
    // Each group of four is loaded whole before it is stored over.
    for (; i + 4 <= n; i += 4) {
        int32x4_t a = vreinterpretq_s32_u8(vld1q_u8(reinterpret_cast<const uint8_t*>(s) + 4 * static_cast<size_t>(i)));
        float32x4_t v = vmulq_f32(vcvtq_f32_s32(a), fv);
        if (has_bias) {
            v = vaddq_f32(v, vld1q_f32(bias + i));
        }
        vst1q_u8(reinterpret_cast<uint8_t*>(d) + 4 * static_cast<size_t>(i), vreinterpretq_u8_f32(v));
    }
    Int32ToFloat32Tail(d, s, bias, i, n, f, has_bias);
}

void Rescale(float* x, float* bias, int n, float f, int has_bias) {
    // Rounds n down to whole blocks: for n = 40 only the first 32 values change. m is also a
    // multiple of 4, so the vector loop needs no scalar tail.
    const int m = n / kBlock * kBlock;
    const float32x4_t fv = vdupq_n_f32(f);
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        float32x4_t v = vmulq_f32(vld1q_f32(x + i), fv);
        if (has_bias) {
            v = vaddq_f32(v, vld1q_f32(bias + i));
        }
        vst1q_f32(x + i, v);
    }
}

}  // namespace nnneon

namespace nnplain {

void IntToFloat(float* dst, int* src, float* bias, int n, float f, int has_bias) {
    Int32ToFloat32Tail(reinterpret_cast<char*>(dst), reinterpret_cast<const char*>(src), bias, 0, n, f, has_bias);
}

void Rescale(float* x, float* bias, int n, float f, int has_bias) {
    // Must use the same cut-off as the NEON form; otherwise the two would differ in the last n %
    // 16 values.
    const int m = n / kBlock * kBlock;
    for (int i = 0; i < m; ++i) {
        x[i] = has_bias ? x[i] * f + bias[i] : x[i] * f;
    }
}

}  // namespace nnplain

void matrix_trans_float(float* dst, float* src, int rows, int cols) { Transpose(dst, src, rows, cols); }
void matrix_trans_int8(signed char* dst, signed char* src, int rows, int cols) { Transpose(dst, src, rows, cols); }
void matrix_trans_short(short* dst, short* src, int rows, int cols) { Transpose(dst, src, rows, cols); }
void matrix_trans_double(double* dst, double* src, int rows, int cols) { Transpose(dst, src, rows, cols); }

float Compute_Factor(float* x, int n, char given, float max) {
    if (given) {
        return kInt8Max / max;
    }
    float largest = 0;
    for (int i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        if (a > largest) {
            largest = a;
        }
    }
    return largest == 0 ? kInt8Max : kInt8Max / largest;
}

float Compute_Factor_double(double* x, int n, char given, float max) { return Factor(x, n, given, max, kInt8Max); }

// Scales for 16 bits: a peak of 4 returns 32767 / 4 = 8191.75.
float Compute_Factor_double_shortint(double* x, int n, char given, float max) {
    return Factor(x, n, given, max, kInt16Max);
}

void Float32_To_Float32_M(float* dst, const float* src, int width, int G, int frames) {
    ToGroupMajor(dst, src, width, G, frames, [](float v) { return v; });
}

// Quantises as Float32_To_Int8 does while regrouping, so dst holds all frames of group 0, then
// those of group 1, and so on.
void Float32_To_Int8_M(signed char* dst, const float* src, int width, int G, int frames, float f) {
    ToGroupMajor(dst, src, width, G, frames, [f](float v) { return LowByte(RoundHalfAwayF(v * f)); });
}

void Int8_To_Int8_M(signed char* dst, signed char* src, int width, int G, int frames) {
    if (G < 1 || width < 0 || frames < 0) {
        return;
    }
    // w is the number of bytes copied, stride the spacing between pieces. With width 80 and G 2,
    // stride is 40 and w is 32, so 8 bytes after each piece keep what dst held before.
    const int w = width / G / kBlock * kBlock;  // 16-byte steps
    const int stride = width / G;
    for (int g = 0; g < G; ++g) {
        for (int t = 0; t < frames; ++t) {
            std::memcpy(dst + (static_cast<size_t>(g) * frames + t) * stride,
                        src + static_cast<size_t>(t) * width + static_cast<size_t>(g) * stride, w);
        }
    }
}

// Undoes Int8_To_Int8_M, going from group order back to frame order. Its w and stride must match
// that function's, or the pieces would not line up.
void Int8_To_Int8_M_Inv(signed char* dst, signed char* src, int width, int G, int frames) {
    if (G < 1 || width < 0 || frames < 0) {
        return;
    }
    const int w = width / G / kBlock * kBlock;
    const int stride = width / G;
    for (int g = 0; g < G; ++g) {
        for (int t = 0; t < frames; ++t) {
            std::memcpy(dst + static_cast<size_t>(t) * width + static_cast<size_t>(g) * stride,
                        src + (static_cast<size_t>(g) * frames + t) * stride, w);
        }
    }
}

void Int32_To_Float32_M(float* dst, int* src, float* bias, int w, int G, int frames, float f, int has_bias) {
    // Unlike in the functions above, w is the width of one group. The size is formed in 64 bits
    // and checked before the buffer is allocated; a refused call leaves dst unchanged.
    if (G < 1 || w < 0 || frames < 0 || static_cast<int64_t>(G) * frames * w > NN_M_MAX_VALUES) {
        return;
    }
    // The buffer lets dst and src share storage. With G = 2, two frames and w = 1, source value 1
    // goes to position 2, whose own value has not been read yet.
    std::vector<float> tmp(static_cast<size_t>(G) * frames * w);
    const char* s = reinterpret_cast<const char*>(src);
    for (int g = 0; g < G; ++g) {
        for (int t = 0; t < frames; ++t) {
            for (int i = 0; i < w; ++i) {
                int32_t a;
                std::memcpy(&a, s + 4 * ((static_cast<size_t>(g) * frames + t) * w + i), 4);
                float v = static_cast<float>(a) * f;
                if (has_bias) {
                    // bias has G * w entries, one per output column, and is reused for every
                    // frame.
                    v += bias[g * w + i];
                }
                tmp[static_cast<size_t>(t) * G * w + static_cast<size_t>(g) * w + i] = v;
            }
        }
    }
    std::memcpy(dst, tmp.data(), tmp.size() * sizeof(float));
}

// Regroups like Int32_To_Float32_M but applies no scale, only the optional bias. It also collects
// the result in a buffer first, so it can run in place.
void Float32_To_Float32_M1(float* dst, float* src, float* bias, int w, int G, int frames, int has_bias) {
    if (G < 1 || w < 0 || frames < 0 || static_cast<int64_t>(G) * frames * w > NN_M_MAX_VALUES) {
        return;
    }
    std::vector<float> tmp(static_cast<size_t>(G) * frames * w);
    for (int g = 0; g < G; ++g) {
        for (int t = 0; t < frames; ++t) {
            for (int i = 0; i < w; ++i) {
                float v = src[(static_cast<size_t>(g) * frames + t) * w + i];
                if (has_bias) {
                    v += bias[g * w + i];
                }
                tmp[static_cast<size_t>(t) * G * w + static_cast<size_t>(g) * w + i] = v;
            }
        }
    }
    std::memcpy(dst, tmp.data(), tmp.size() * sizeof(float));
}
