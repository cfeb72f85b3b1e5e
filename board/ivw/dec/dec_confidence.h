/* The kernels of the second-pass confidence check: a small int8 network carried by the keyword
 * resource judges a wake-up candidate from the per-dimension maxima of its score frames. Integer
 * arithmetic throughout but the final softmax, which reads the exponential table Tab_E. */
#ifndef IVW_DEC_CONFIDENCE_H
#define IVW_DEC_CONFIDENCE_H

#include <stdint.h>

#include "dec_analysis.h"
#include "res_dec_confidence.h"

namespace IVW {

/* e^(-15 + k/10) with six decimals, k = 0 to 150. */
extern const float Tab_E[151];

/* out[j] = the maximum of dimension j over the newest frame and the d frames before it; moves the
 * history's cursor back to the first of them. */
void buildInput_max_state_neon(FixCircleMemPool<short>& history, int d, int N, int32_t* out);
/* The N int32 values of x normalised to int8, stored over the first N bytes of x. */
void normlize(int32_t* x, int N, const DNNMemResDecConfidenceFix* net);
void matrix_mul_matrix_w8_in8_out32(const int8_t* W, const int8_t* x, int32_t* out, int rows, int cols);
void add_bias_intIn_charOut_with_relu(const int32_t* in, int8_t* out, const DNNMemResDecConfidenceFix* net, int layer);
void add_bias_intIn_intOut(const int32_t* in, int32_t* out, const DNNMemResDecConfidenceFix* net, int layer);
void vec_softmax(const int32_t* x, float* p, int n);

/* The exponents the kernels shift by, from the network's quantisation pairs: the weight pair is
 * (weight, input) fraction bits, the bias pair (bias, output), mean (mean, score) and var (scale,
 * normalised value). */
struct ConfidenceShifts {
    int sIn;   // score to the mean's exponent
    int sOut;  // normalised product to the first layer's input exponent
    int qProd[kDecConfidenceLayers];
    int qBias[kDecConfidenceLayers];
    int qOut[kDecConfidenceLayers];
};
ConfidenceShifts confidence_shifts(const DNNMemResDecConfidenceFix* net);

/* Why the network cannot run on frames of N scores, or null: layer count, output counts (1 to N,
 * two or more at the end), missing arrays, arrays shorter than the dimensions, negative shifts. */
const char* confidence_net_fault(const DNNMemResDecConfidenceFix* net, int N);

/* The network's answer for input x (N maxima; the array is used as work space and must hold N
 * values): 1 false wake-up, 0 otherwise; p gets the last layer's probabilities (nOutDim values). */
int run_confidence_net(const DNNMemResDecConfidenceFix* net, int32_t* x, int N, float* p);

}  // namespace IVW

#endif
