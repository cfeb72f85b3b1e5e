/* The int8 CNN acoustic decoders: frames are normalised into a 10-row window, scored in blocks of 8
 * by the int8 network and turned into log-softmax scores plus the model's prior (1/256 natural-log
 * units). DecoderCNNFixShuffleV2 (mlp_type 8, the default) runs the ShuffleNetV2 executor;
 * register_int8_cnn_decoders() adds its maker. One decoder belongs to one scorer instance. */
#ifndef IVW_MLP_DECODER_CNN_FIX_H
#define IVW_MLP_DECODER_CNN_FIX_H

#include <stdint.h>

#include "int8_kernels.h"
#include "mlp_decoder.h"
#include "shufflenet_v2_fix.h"

namespace IVW {

class DecoderCNNFixShuffleV2 : public DecoderBase {
public:
    static constexpr int kWindowRows = 10;
    static constexpr int kScoreRows = 48;
    static constexpr int kWarmUp = 32;

    DecoderCNNFixShuffleV2();
    ~DecoderCNNFixShuffleV2() override;
    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;
    void reset_imp() override;

    int64_t nframe_in_;
    int64_t nframe_out_;

private:
    void try_alloc_mem(int need);
    void pad_zero(int rows, int at_end);
    void normalize(const MLPTASK* tasks, int n, int at_end);
    void forward(int nout);
    void calculate_softmax_pri(const int* out, int* tmp, int nout);
    /* Drops the score frames queued beyond those still owed to pushed frames (a flush's padding). */
    void drop_undelivered();
    int row_width() const { return fea_cap_ + 2; }

    CNNShuffleV2ConvFunc* conv_;
    int fea_cap_;
    int out_cap_;
    int8_t* buf_a_;
    int8_t* buf_b_;
    int buf_bytes_;
    int16_t* history_;
    const CNNMemResFix* res_;
    const void* checked_;
    int next_score_row_;
};

void register_int8_cnn_decoders();

}  // namespace IVW

#endif
