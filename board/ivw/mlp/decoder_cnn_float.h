/* IVW::DecoderCNNFloat (wmlp_param_mlp_type 4): the single-precision CNN scorer. Frames are
 * normalised into a six-frame ring and scored in batches of four; the six-frame window runs through
 * the network as a one-channel image (feature down, time across), layers keeping their last output
 * columns between batches. Every buffer is sized at start from a walk of the network, and a network
 * whose maps would not fit what the decoder computes is refused by check_model. */
#ifndef IVW_MLP_DECODER_CNN_FLOAT_H
#define IVW_MLP_DECODER_CNN_FLOAT_H

#include <stdint.h>

#include <vector>

#include "mlp_decoder.h"

namespace IVW {

class CNNMemResFloat;

/* A layer's kept output columns (time cache) or a stored residual. */
struct LayerCache {
    int16_t filled = 0;
    uint32_t capacity = 0;  // floats
    float* buf = nullptr;
};

class DecoderCNNFloat : public DecoderBase {
public:
    DecoderCNNFloat();
    ~DecoderCNNFloat() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;

    /* Clears the time caches, the residuals and the ring; the frame counters stay. */
    void reset();

    uint64_t frames_in;
    uint64_t frames_out;

    static DecoderBase* make();

private:
    // What a walk of the network needs; ok false with the reason logged.
    struct Plan {
        bool ok = false;
        int64_t map = 0, col = 0, prj = 0;
        std::vector<int64_t> cache;  // floats per cache record
    };
    static Plan plan(const CNNMemResFloat* m);

    void try_alloc_mem(const Plan& p);
    void normalize(const MLPTASK* tasks, int n);
    void pad_zero(int n);
    void forward(int a);
    bool convolution(const float* in, float* out, int layer, int& prj, int& pool, int& H, int& W);
    bool deconvolution(const float* in, float* out, int layer, int& H, int& W);
    bool project(const float* in, int layer, int H, int W);
    void calculate_softmax_pri(const float* net_out, float* scratch, int a, int HW);
    void free_mem();

    int col_capacity;
    int prj_capacity;
    int map_capacity;
    int n_conv;
    int n_prj;
    int fea_dim;
    int outdim;
    float* ring;
    float* map_a;
    float* map_b;
    float* prj_buf;
    float* col_buf;
    std::vector<LayerCache> layer_cache;
    const CNNMemResFloat* res;
    const CNNMemResFloat* pending_ = nullptr;  // the model start_imp is sizing for
};

}  // namespace IVW

#endif
