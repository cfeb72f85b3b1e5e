// The network's per-frame kernels as one set of function pointers, in one of their forms. All forms
// give the same bits (the NEON form but for what NEON's flushing of subnormals moves, tests/
// test_nn_simd.cpp). A network takes its set when it is built and keeps it: the engine the form of
// its processor (NNEngineKernels), a test whichever form it asks NNKernelsOf for.
#ifndef CORVANE_CAE_NN_KERNELS_H
#define CORVANE_CAE_NN_KERNELS_H

#include "NNRes_Loader.h"

// x86 builds also hold an SSE2 form of the kernels SIMDe's spelling of NEON does not reach.
#if !defined(__ARM_NEON) && (defined(__SSE2__) || defined(_M_X64))
#define CORVANE_NN_SSE2 1
#endif

enum class NNKernelForm {
    kNeon,   // NEON intrinsics: the board's; elsewhere SIMDe spells them out in plain C++ (slow)
    kPlain,  // plain loops in the NEON form's operation order, which compilers vectorise themselves
    kSse2,   // the plain form with the 8-bit panel products and the quantisation in SSE2 (x86 only)
};

struct NNKernels {
    NNKernelForm form;
    // Element-wise, as max_neon, clip_data, vec_add and vec_mul (operator.h).
    void (*max)(float* x, int n, float v);
    void (*clip)(float* x, int n, float lo, float hi);
    void (*add)(float* a, float* b, int n, float* out);
    void (*mul)(float* a, float* b, int n, float* out);
    // Conversions, as Float32_To_Int8, Int32_To_Float32 and Float32_To_Float32 (ivfsmn_quan_tool.h).
    void (*quantise)(signed char* dst, const float* src, int n, float f);
    void (*int_to_float)(float* dst, int* src, float* bias, int n, float f, int has_bias);
    void (*rescale)(float* x, float* bias, int n, float f, int has_bias);
    // 8-bit products (1FrameInput.h): the panel product (asm_neon_sgemm_lowbit), the same on
    // `count` vectors (x + r * xStride -> y + r * yStride), and y[r] = sum_k W[r * K + k] * x[k].
    void (*panel)(int K, int N, const signed char* W, const signed char* x, int* y);
    void (*panel_many)(int K, int N, const signed char* W, const signed char* x, int xStride, int* y, int yStride,
                       int count);
    void (*rows)(int rows, int K, const signed char* W, const signed char* x, int* y);
    // The 16-bit product's two-output form (operator.cpp) before its scaling: o + r * yStride gets
    // the sums of `go` rows of gi weights against x + r * xStride, r < count (1 to 4); gi is a
    // multiple of 8 and go of 2.
    void (*rows16)(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count);
    // Batch normalisation, as Layer_BN_f32.
    void (*batch_norm)(NNLayerV2* layer, float* x);
};

// The set of `form`; null for a form this build lacks (SSE2 away from x86).
const NNKernels* NNKernelsOf(NNKernelForm form);
// The set the engine runs: NEON on the board; on x86 the SSE2 form, elsewhere the plain one.
const NNKernels& NNEngineKernels();

#endif
