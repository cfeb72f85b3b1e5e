// Layer operators of the neural suppression network: element-wise activations, grouped (1 x 1
// convolution) products, FSMN memory filters, batch normalisation, and the Layer_ wrappers that take a
// layer's dimensions, parameters and weight scale from its NNLayerV2 record.
#ifndef CORVANE_CAE_OPERATOR_H
#define CORVANE_CAE_OPERATOR_H

#include "NNRes_Loader.h"
#include "nn_kernels.h"

// Scale of 8-bit activations: x in [-8, 7.9375] is stored as round(15.875 * x).
constexpr float NN_ACT_SCALE = 15.875f;
constexpr float NN_ACT_MIN = -8.0f;
constexpr float NN_ACT_MAX = 7.9375f;
// 7.9375 with 20 fraction bits.
constexpr int NN_ACT_MAX_Q20 = 8323072;
// Widest FSMN row the integer filter accumulates.
constexpr int NN_FSMN_INT_MAX_WIDTH = 512;

// One FSMN memory: `rows` rows of `width` values; row r holds the input of the frame whose counter
// is r modulo rows; `counter` is the frame counter of the newest row.
template <typename T>
struct FSMN_MemBlock {
    T* data = nullptr;
    int rows = 0;
    int width = 0;
    int reserved = 0;
    int counter = 0;
};

// The operators below that a kernel set holds run the engine's (NNEngineKernels); the forms that
// take a set run that one.
// Element-wise (in place unless an output is named). The block-rule operators touch only the
// first 16 * floor(n / 16) values.
void max_neon(float* x, int n, float v);
void relu_quan(float* x, int n);
void clip_data(float* x, int n, float lo, float hi);
void clip_data_and_relu(float* x, int n);
void vec_add(float* a, float* b, int n, float* out);
void vec_mul(float* a, float* b, int n, float* out);
void sigmoid_quan(float* x, int n);
void tanh(float* x, int n);
void concat_quan(float* a, float* b, int na, int nb, float* out);
void relu_quan_Int(short* x, int n);
void clip_data_Int(short* x, int n, int lo, int hi);
void clip_data_and_relu_Int(int* x, int n);
void vec_add_Int(short* a, short* b, int n, short* out);

// Grouped products: G groups of (O/G) outputs over (I/G) inputs. Nothing is computed for G < 1.
void group_cnn_f32_16(const float* in, const short* w, const float* bias, int I, int O, int G, int has_bias, float* out,
                      float s_in, float s_w);
void group_cnn_8_8(const signed char* in, const signed char* w, const float* bias, int I, int O, int G, int has_bias,
                   float* out, float s_in, float s_w);
// The same two products in the kernels of `k` on `count` vectors: vector r's input at
// in + r * inStride, its output at out + r * outStride, each as the one-vector call gives it (up
// to four vectors share each weight load).
void group_cnn_f32_16(const NNKernels& k, const float* in, int inStride, const short* w, const float* bias, int I,
                      int O, int G, int has_bias, float* out, int outStride, int count, float s_in, float s_w);
void group_cnn_8_8(const NNKernels& k, const signed char* in, int inStride, const signed char* w, const float* bias,
                   int I, int O, int G, int has_bias, float* out, int outStride, int count, float s_in, float s_w);
void group_cnn_f32_f32(const float* in, const float* w, const float* bias, int I, int O, int G, int has_bias,
                       float* out);
void group_cnn_f32_8(const float* in, const char* w, const float* bias, int I, int O, int G, int has_bias, float* out,
                     float s_in, float s_w);
// Multi-frame forms: input group-major [g][t][I/G], packed weights; output frame-major [t][O]
// (raw group-major 32-bit accumulators for _share).
void group_cnn_f32_f32_M(const float* in, const float* w, float* bias, int I, int O, int G, int has_bias, float* out,
                         int frames);
void group_cnn_8_8_M(const signed char* in, const signed char* w, float* bias, int I, int O, int G, int has_bias,
                     float* out, int frames, float s_in, float s_w);
void group_cnn_8_8_M_share(const signed char* in, const signed char* w, int I, int O, int G, int* out, int frames);
// All-integer forms; M is the fixed-point multiplier described at each.
void group_cnn_f32_16_Int(const int* in, const short* w, const int* bias, int I, int O, int G, int has_bias, int* out,
                          int M);
void group_cnn_f32_16_Int2(const short* in, const short* w, const short* bias, int I, int O, int G, int has_bias,
                           short* out, int M);
void group_cnn_8_8_Int(const signed char* in, const signed char* w, const short* bias, int I, int O, int G,
                       int has_bias, short* out, float s_in, float s_w);

// FSMN memory filters: y = sum over the last min(counter + 1, rows) rows of memory row times
// coefficient row, the newest row meeting coefficient row rows - 1.
void fsmn_quan(FSMN_MemBlock<signed char>* block, const signed char* W, float* y, float f);
void fsmn_quan(FSMN_MemBlock<signed char>* block, const signed char* W, float* y, float f, int d);
void fsmn_float(FSMN_MemBlock<float>* block, const float* W, float* y);
void fsmn_quan_Int(FSMN_MemBlock<signed char>* block, const signed char* W, short* y, int M);
void fsmn_quan_Int(FSMN_MemBlock<signed char>* block, const signed char* W, short* y, int M, int d);
void vec_mul_and_add_int8(const signed char* a, const signed char* b, int n, int* acc);
void vec_mul_and_add_quan(const float* a, const float* b, int n, float* acc);
void vec_mul_and_add_quan(const signed char* a, const signed char* b, int n, float* acc);

// Layer wrappers. The layer must have been checked by its user (dimensions, parameter sizes).
void Layer_CNN_i16(NNLayerV2* layer, float* in, float* out);
void Layer_CNN_i8(NNLayerV2* layer, float* in, signed char* scratch, float* out);
void Layer_CNN_i8(NNLayerV2* layer, signed char* in, float* out);
// Layer_CNN_i16 and Layer_CNN_i8 in the kernels of `k` on `count` vectors: vector r's input at
// in + r * inStride, its output at out + r * outStride (the 8-bit form quantises vector r into
// scratch + r * inputs).
void Layer_CNN_i16(const NNKernels& k, NNLayerV2* layer, float* in, int inStride, float* out, int outStride, int count);
void Layer_CNN_i8(const NNKernels& k, NNLayerV2* layer, float* in, int inStride, signed char* scratch, float* out,
                  int outStride, int count);

void Layer_CNN_f32(NNLayerV2* layer, float* in, float* out);
void Layer_CNN_f32_M(NNLayerV2* layer, float* in, float* scratch, float* out, int frames);
void Layer_CNN_i8_M(NNLayerV2* layer, float* in, signed char* scratch, float* out, int frames);
void Layer_CNN_i8_M1(NNLayerV2* layer, signed char* in, signed char* scratch, float* out, int frames);
void Layer_CNN_i8_M_share(NNLayerV2* layer, float* in, signed char* scratch, float* out, int frames);
void Layer_FSMN_i8(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out);
void Layer_FSMN_i8(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out, int d);
void Layer_FSMN_i8(const NNKernels& k, NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, float* out);
void Layer_FSMN_f32(NNLayerV2* layer, FSMN_MemBlock<float>* block, int counter, float* out);
void Layer_FSMN_i8_Int(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, short* out);
void Layer_FSMN_i8_Int(NNLayerV2* layer, FSMN_MemBlock<signed char>* block, int counter, short* out, int d);
void Layer_BN_f32(NNLayerV2* layer, float* x);
void Layer_CNN_i8_Int(NNLayerV2* layer, signed char* in, signed char* scratch, short* out);
void Layer_CNN_i16_Int(NNLayerV2* layer, int* in, int* out);
void Layer_CNN_i16_Int2(NNLayerV2* layer, short* in, short* out);
void Layer_BN_f32_Int(NNLayerV2* layer, short* x);

// The forms of the operators a kernel set holds (NNKernels): max_neon (Max), clip_data (Clip),
// vec_add (Add), vec_mul (Mul), Layer_BN_f32 (BatchNorm) and the 16-bit product's two-output sums
// (Rows16). The NEON forms equal the plain ones bit for bit on normal numbers (NEON flushes
// subnormals to zero).
namespace nnneon {
void Max(float* x, int n, float v);
void Clip(float* x, int n, float lo, float hi);
void Add(float* a, float* b, int n, float* out);
void Mul(float* a, float* b, int n, float* out);
void Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count);
void BatchNorm(NNLayerV2* layer, float* x);
}  // namespace nnneon

namespace nnplain {
void Max(float* x, int n, float v);
void Clip(float* x, int n, float lo, float hi);
void Add(float* a, float* b, int n, float* out);
void Mul(float* a, float* b, int n, float* out);
void Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count);
void BatchNorm(NNLayerV2* layer, float* x);
}  // namespace nnplain

#if defined(CORVANE_NN_SSE2)
namespace nnsse2 {
void Rows16(const float* x, int xStride, const short* rows, int gi, int go, float* o, int yStride, int count);
}  // namespace nnsse2
#endif

#endif
