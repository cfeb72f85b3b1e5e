/* IVW::DecoderCNNFloatShuffle (wmlp_param_mlp_type 6): the single-precision ShuffleNet scorer. The
 * frame ring, batching and scoring are those of the float CNN (six-frame window, batches of four);
 * the network adds grouped and per-channel convolutions, channel shuffles, and shortcuts that are
 * concatenated in front of a layer's output: a projection of the previous batch, a pooling of this
 * batch, or (at the third shortcut point) a pooling kept in a three-entry delay ring. Every buffer is
 * sized at start from a walk of the network; check_model refuses a network that would not fit. */
#ifndef IVW_MLP_DECODER_SHUFFLENET_FLOAT_H
#define IVW_MLP_DECODER_SHUFFLENET_FLOAT_H

#include <stdint.h>

#include <vector>

#include "mlp_decoder.h"

namespace IVW {

class CNNMemResFloat;

class DecoderCNNFloatShuffle : public DecoderBase {
public:
    DecoderCNNFloatShuffle();
    ~DecoderCNNFloatShuffle() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;

    /* Clears the time caches, the projection records and the ring. The pooled shortcut records,
     * the delay ring and its count stay, also across a stop. */
    void reset();

    uint64_t frames_in;
    uint64_t frames_out;

    static DecoderBase* make();

private:
    // A time cache, a projection record or a pooled shortcut record.
    struct Cache {
        int16_t filled = 0;
        uint32_t capacity = 0;  // floats
        uint32_t bytes = 0;     // stored size of a shortcut
        float* buf = nullptr;
    };
    // What a walk of the network needs (steady state: every time cache full); ok false when refused.
    struct Plan {
        bool ok = false;
        int64_t map = 0, col = 0, prj = 0;
        std::vector<int64_t> cache;  // floats per cache record
        std::vector<int> channels;   // each layer's output channels, concatenations included
    };
    static Plan plan(const CNNMemResFloat* m);

    void try_alloc_mem(const CNNMemResFloat* m, const Plan& p);
    void normalize(const MLPTASK* tasks, int n);
    void pad_zero(int n);
    void forward(int a);
    bool convolve(const float* in, float* out, int layer, int pad, int& H, int& W);
    bool convolution_layer0(const float* in, float* out, int layer, int& k, int& s, int& H, int& W);
    bool convolution(const float* in, float* out, int layer, int& k, int& s, int& H, int& W);
    bool deconvolution(const float* in, float* out, int layer, int& H, int& W);
    bool do_prj(const float* data, int layer, int H, int W, int k);
    bool time_cache(float* out, int layer, int C, int H, int& W, int K1, bool at_least_one);
    void calculate_softmax_pri(const float* net_out, float* scratch, int a, int HW);
    void free_mem();

    int col_capacity;
    int prj_capacity;
    int map_capacity;
    int n_conv;
    int n_prj;
    int fea_dim;
    int outdim;
    int delay_count;
    int delay_bytes;
    float* map_a;
    float* map_b;
    float* prj_buf;
    float* pool_buf;
    float* delay[3];
    float* ring;
    float* col_buf;
    std::vector<Cache> layer_cache;
    std::vector<int> channels_;  // planned output channels per layer
    std::vector<char> has_cache_;
    const CNNMemResFloat* res;
};

}  // namespace IVW

#endif
