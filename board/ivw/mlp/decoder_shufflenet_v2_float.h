/* IVW::DecoderCNNFloatShuffleV2 (wmlp_param_mlp_type 7): the single-precision ShuffleNetV2 scorer.
 * Frame side: a ten-frame ring, batches of eight, the network primed with zero frames before the
 * first real batch (those outputs are computed to fill the caches, never queued), flushes that take
 * their padding back out of the frame count, and the scoring shared with the float CNN. Network: an
 * entry convolution and 22 units in a fixed order over 60 layer records (channel-split units whose
 * carried half is delayed a frame to stay aligned with a branch that looks one frame ahead), every
 * hidden value clamped to [-8, 7.9375]. Buffers are sized at start from a walk of the network;
 * check_model refuses a network that does not fit the sequence. */
#ifndef IVW_MLP_DECODER_SHUFFLENET_V2_FLOAT_H
#define IVW_MLP_DECODER_SHUFFLENET_V2_FLOAT_H

#include <stdint.h>

#include <vector>

#include "mlp_decoder.h"

namespace IVW {

class CNNMemResFloat;

class DecoderCNNFloatShuffleV2 : public DecoderBase {
public:
    static const int kRing = 10;          // frames in the window
    static const int kBatch = 8;          // frames per forward pass
    static const int kPrimingPasses = 3;  // passes over zero frames before the first real batch
    static const int kScoreFrames = 96;   // score frames the score buffer holds
    static const int kLayers = 60;        // layer records of the unit sequence
    static const int kUnits = 22;         // units after the entry

    static DecoderBase* make();

    DecoderCNNFloatShuffleV2();
    ~DecoderCNNFloatShuffleV2() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;

    /* Clears the ring and the time caches; a new utterance starts primed again. The slice caches keep
     * their columns but count as empty, so the carried channels line up with the branches again. */
    void reset();

    uint64_t frames_in;
    uint64_t frames_out;

protected:
    /* One pass over the window ending at frame frames_in; its last a outputs are scored. */
    virtual void forward(int a);
    /* Scores a outputs of the class-major map net_out (HW positions per class); during priming the
     * outputs are counted but not queued. */
    void calculate_softmax_pri(const float* net_out, int a, int HW);
    const float* window_row(uint64_t frame) const { return ring + (frame % kRing) * fea_dim; }

    const CNNMemResFloat* res;
    int fea_dim;
    int outdim;

private:
    struct Cache {
        int16_t filled = 0;
        int64_t capacity = 0;  // floats
        float* buf = nullptr;
    };
    // What a walk of the network needs in its steady state (every cache full); ok false when refused.
    struct Plan {
        bool ok = false;
        int64_t map = 0, col = 0;
        std::vector<int64_t> time_cache, slice_cache;  // floats per record
    };
    static Plan plan(const CNNMemResFloat* m);
    // A unit: input and output maps; layer counter, rows, width of the leading (time-cached)
    // channels and width of the channels behind them.
    typedef bool (DecoderCNNFloatShuffleV2::*Unit)(float*, float*, int&, int&, int&, int&);

    void normalize(const MLPTASK* tasks, int n);
    void pad_zero(int n);
    void free_mem();
    void buildNet();
    bool try_alloc_mem(const CNNMemResFloat* m, const Plan& p);

    bool unit_entry(float* in, float* out, int& layer, int& H, int& W, int& aux);
    bool unit_double_depwise_conv(float* in, float* out, int& layer, int& H, int& W, int& aux);
    bool unit_split_single_depwise_conv(float* in, float* out, int& layer, int& H, int& W, int& aux);
    bool unit_split_twice_depwise_conv(float* in, float* out, int& layer, int& H, int& W, int& aux);
    bool unit_exit(float* in, float* out, int& layer, int& H, int& W, int& aux);
    bool split_unit(float* in, float* out, int& layer, int& H, int& W, int& aux, bool twice);
    /* Depthwise, clamp, pointwise, clamp, leak: channels of in (H x W) to out; H, W become the output's. */
    bool branch(const float* in, float* out, int64_t out_capacity, int dw, int channels, int& H, int& W);
    bool convolution_calc(const float* in, float* out, int layer, int channels, int& H, int& W, int64_t out_capacity);
    bool depwise_calc(const float* in, float* out, int layer, int channels, int& H, int& W, int64_t out_capacity);
    bool post_copy_with_padding(const float* src, float* dst, int layer, int channels, int H, int& W);
    int post_copy_with_padding_forSlicedata(const float* src, float* dst, int cache, int channels, int H, int W);
    bool deconvolution(const float* in, float* out, int layer, int& H, int& W);

    bool priming;
    bool net_ready;  // the started model passed the walk and its buffers exist
    int n_conv;
    int col_capacity;
    int map_capacity;
    int lead;      // channels at the leading width in the current map
    int channels;  // channels in the current map
    float* ring;
    float* scratch;  // one frame of classes, twice
    float* map_a;
    float* map_b;
    float* map_c;  // a third map: branches are built there before the time cache moves them on
    float* col_buf;
    std::vector<Cache> time_cache;
    std::vector<Cache> slice_cache;
    Unit units[kUnits];
};

}  // namespace IVW

#endif
