/* One convolution layer of the int8 fully-convolutional speaker network: integer convolution (a
 * 16-bit im2col product for the first layer, Winograd F(2x2,3x3) for inner 3x3 layers, an 8-bit
 * im2col product otherwise), bias, rectification with the per-channel affine map, requantisation
 * to 8 bits and the pooling schedule. Images are [channels][frames][width], width contiguous.
 * Runs on the caller's thread; the products spread over the given pool. */
#ifndef IVW_VPR_FCNN_FIX_LAYERS_H
#define IVW_VPR_FCNN_FIX_LAYERS_H

#include <stddef.h>

#include "matmul_pool.h"
#include "resloader_ivw_cnn_vector.h"

namespace IVW {

const int kFcnnFeatureDim = 40;

/* sums[oc][p] += bias: layer 0 shifts the sum right by E2 - E1 of its bias, later layers scale it by
 * 2^(E1 - E2) (a right shift when negative). */
void fcnn_fix_add_bias(int* sums, int layer, const FullyCnnVectorFixRes* m, int oc, int positions);

/* The 8-bit value of one rectified, mapped output: x = max(sum, 0), y = (beta + gamma x) s, rounded
 * half away from zero, clamped to [-128, 127]. */
signed char fcnn_fix_requant(float beta, float gamma, int sum, float s);

/* Layer `layer` (< L - 1) from in (16-bit values for layer 0, else 8-bit) into out: sums, then the
 * 8-bit [OC][frames][width] result after pooling; frames and width follow the pooling. out and
 * scratch hold at least fcnn_fix_cells() 32-bit cells and are 4-byte aligned. */
void fcnn_fix_cal_conv(MatrixMulThreadPool& pool, const signed char* in, int layer, int& frames, int& width,
                       const FullyCnnVectorFixRes* m, signed char* out, int* scratch);

/* Winograd F(2x2,3x3) of an 8-bit [ic][H][W] image with the loader's transformed kernel (zero
 * padding 1): out receives [oc][H][W] 32-bit sums. scratch holds ic (H + 2) (W + 2) bytes. */
void fcnn_fix_winograd3x3(const signed char* in, int ic, int oc, int H, int W, const std::vector<short*>& U, int* out,
                          signed char* scratch);

/* Width and frames after layer `layer`'s pooling. */
void fcnn_fix_pool_sizes(int layer, int L, int& frames, int& width);

/* 32-bit cells each activation buffer and the scratch buffer need for a span of frames frames,
 * following the pooling schedule. */
size_t fcnn_fix_cells(const FullyCnnVectorFixRes& m, int frames);

/* Whether the model's layer records hold together for the layer paths: layer count, kernel = 2 pad
 * + 1, channel chains, whole product panels, weight sizes and the Winograd kernels present. */
bool fcnn_fix_check_model(const FullyCnnVectorFixRes& m);

}  // namespace IVW

#endif
