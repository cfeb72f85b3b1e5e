/* IVW::DecoderCNNFloatShuffleV2 (wmlp_param_mlp_type 7): the single-precision ShuffleNetV2 scorer's
 * frame side: a ten-frame ring, batches of eight, the network primed with zero frames before the
 * first real batch (those outputs are computed to fill the caches, never queued), flushes that take
 * their padding back out of the frame count, and the scoring shared with the float CNN. */
#ifndef IVW_MLP_DECODER_SHUFFLENET_V2_FLOAT_H
#define IVW_MLP_DECODER_SHUFFLENET_V2_FLOAT_H

#include <stdint.h>

#include "mlp_decoder.h"

namespace IVW {

class CNNMemResFloat;

class DecoderCNNFloatShuffleV2 : public DecoderBase {
public:
    static const int kRing = 10;          // frames in the window
    static const int kBatch = 8;          // frames per forward pass
    static const int kPrimingPasses = 3;  // passes over zero frames before the first real batch
    static const int kScoreFrames = 96;   // score frames the score buffer holds

    DecoderCNNFloatShuffleV2();
    ~DecoderCNNFloatShuffleV2() override;

    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;

    /* Clears the ring; a new utterance starts primed again. */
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
    void normalize(const MLPTASK* tasks, int n);
    void pad_zero(int n);
    void free_mem();

    bool priming;
    float* ring;
    float* scratch;  // one frame of classes, twice
};

}  // namespace IVW

#endif
