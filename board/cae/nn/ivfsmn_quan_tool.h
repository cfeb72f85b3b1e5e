// Quantisation and layout tools of the neural suppression network: float <-> integer conversions
// with round-half-away-from-zero and low-bit truncation, transposes, and frame/group re-layouts.
#ifndef CORVANE_CAE_IVFSMN_QUAN_TOOL_H
#define CORVANE_CAE_IVFSMN_QUAN_TOOL_H

#include "nn_kernels.h"

// dst[i] = low 8 bits of round(src[i] * f).
void Float32_To_Int8(signed char* dst, const float* src, int n, float f);
// dst[i] = low 16 bits of round(src[i] * f).
void Float32_To_Int16(short* dst, const float* src, int n, float f);
// The same from doubles, the product taken in double.
void Float64_To_Int8(signed char* dst, const double* src, int n, float f);
void Float64_To_Int16(short* dst, const double* src, int n, float f);
void Float64_To_Float32(float* dst, const double* src, int n);

// dst[i] = src[i] * f (+ bias[i]) for all n; dst and src may be the same storage (32-bit
// accumulators turned into floats in place).
void Int32_To_Float32(float* dst, int* src, float* bias, int n, float f, int has_bias);
// x[i] = x[i] * f (+ bias[i]) for the first 16 * floor(n / 16) values.
void Float32_To_Float32(float* x, float* bias, int n, float f, int has_bias);

// dst[j * rows + i] = src[i * cols + j].
void matrix_trans_float(float* dst, float* src, int rows, int cols);
void matrix_trans_int8(signed char* dst, signed char* src, int rows, int cols);
void matrix_trans_short(short* dst, short* src, int rows, int cols);
void matrix_trans_double(double* dst, double* src, int rows, int cols);

// 127 / max when given, else 127 / max|x| (127 when all x are 0).
float Compute_Factor(float* x, int n, char given, float max);
float Compute_Factor_double(double* x, int n, char given, float max);
// The same with 32767 in place of 127.
float Compute_Factor_double_shortint(double* x, int n, char given, float max);

// Frame-major [t][g * w + i] to group-major [g][t][i], w = width / G.
void Float32_To_Float32_M(float* dst, const float* src, int width, int G, int frames);
void Float32_To_Int8_M(signed char* dst, const float* src, int width, int G, int frames, float f);
// Byte forms in 16-byte steps (w a multiple of 16); _Inv goes back to frame-major.
void Int8_To_Int8_M(signed char* dst, signed char* src, int width, int G, int frames);
void Int8_To_Int8_M_Inv(signed char* dst, signed char* src, int width, int G, int frames);
// Group-major accumulators [g][t][i] (w per group) to frame-major floats [t][g * w + i], times f
// plus bias; dst may be src. frames * G * w must not exceed NN_M_MAX_VALUES (nothing is done then).
void Int32_To_Float32_M(float* dst, int* src, float* bias, int w, int G, int frames, float f, int has_bias);
void Float32_To_Float32_M1(float* dst, float* src, float* bias, int w, int G, int frames, int has_bias);

enum { NN_M_MAX_VALUES = 20480 };

// The forms of the conversions the network runs per frame (NNKernels): Float32_To_Int8 (Quantise),
// Int32_To_Float32 (IntToFloat), Float32_To_Float32 (Rescale); those above run the engine's.
namespace nnneon {
void Quantise(signed char* dst, const float* src, int n, float f);
void IntToFloat(float* dst, int* src, float* bias, int n, float f, int has_bias);
void Rescale(float* x, float* bias, int n, float f, int has_bias);
}  // namespace nnneon

namespace nnplain {
void Quantise(signed char* dst, const float* src, int n, float f);
void IntToFloat(float* dst, int* src, float* bias, int n, float f, int has_bias);
void Rescale(float* x, float* bias, int n, float f, int has_bias);
}  // namespace nnplain

// The rounded values' low bytes through a truncating conversion and two packs.
#if defined(CORVANE_NN_SSE2)
namespace nnsse2 {
void Quantise(signed char* dst, const float* src, int n, float f);
}  // namespace nnsse2
#endif

#endif
