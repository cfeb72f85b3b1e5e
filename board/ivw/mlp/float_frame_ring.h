/* The float scorers' input window: a ring of frames, each row fea_dim wide (the widest model
 * started so far), of which the bound model reads its own feature count. */
#ifndef IVW_FLOAT_FRAME_RING_H
#define IVW_FLOAT_FRAME_RING_H

#include <stdint.h>
#include <string.h>

#include "mlp_decoder.h"

namespace IVW {

/* Each frame enters as var * (x / 2^14 - mean); the row past the model's features is zeroed. */
template <class Model>
void ring_normalize(float* ring, int rows, int fea_dim, const Model& m, const MLPTASK* tasks, int n,
                    uint64_t& frames_in) {
    const int F = m.fea_dim;
    const float q14 = 1.0f / 16384.0f;
    for (int t = 0; t < n; ++t) {
        ++frames_in;
        float* row = ring + (frames_in % rows) * fea_dim;
        const int* x = tasks[t].frame;
        for (int j = 0; j < F; ++j) row[j] = m.var[j] * (static_cast<float>(x[j]) * q14 - m.mean[j]);
        for (int j = F; j < fea_dim; ++j) row[j] = 0.0f;
    }
}

/* Zero frames, as a flush pads the window. */
inline void ring_pad_zero(float* ring, int rows, int fea_dim, int n, uint64_t& frames_in) {
    for (int t = 0; t < n; ++t) {
        ++frames_in;
        memset(ring + (frames_in % rows) * fea_dim, 0, static_cast<size_t>(fea_dim) * sizeof(float));
    }
}

}  // namespace IVW

#endif
