/* The int8 CNN acoustic decoders: frames are normalised into a 10-row window, scored in blocks of 8
 * by the int8 network and turned into log-softmax scores plus the model's prior (1/256 natural-log
 * units). DecoderCNNFixShuffleV2 (mlp_type 8, the default) runs the ShuffleNetV2 executor,
 * DecoderCNNFix (mlp_type 5) the plain int8 CNN executor; register_int8_cnn_decoders() adds their
 * makers. One decoder belongs to one scorer instance. */
#ifndef IVW_MLP_DECODER_CNN_FIX_H
#define IVW_MLP_DECODER_CNN_FIX_H

#include <stdint.h>

#include "cnn_conv_func.h"
#include "int8_kernels.h"
#include "mlp_decoder.h"
#include "shufflenet_v2_fix.h"

namespace IVW {

/* What the two decoders share: window, history, warm-up, flush and scores. A leaf supplies the
 * executor: its model check, its start, one forward pass over the window and its reset. */
class DecoderCNNFixBase : public DecoderBase {
public:
    static constexpr int kWindowRows = 10;
    static constexpr int kScoreRows = 48;
    static constexpr int kWarmUp = 32;

    DecoderCNNFixBase();
    ~DecoderCNNFixBase() override;
    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;
    void reset_imp() override;

    int64_t nframe_in_;
    int64_t nframe_out_;

protected:
    /* 0 when the executor can run the model; else a short reason. */
    virtual const char* check_net(const CNNMemResFix* res) = 0;
    virtual void start_net(const CNNMemResFix* res, int& need) = 0;
    /* One pass over the window in in (out the other buffer); true when it produced the network
     * output, which is then in in. */
    virtual bool run_net(void*& in, void*& out) = 0;
    virtual void reset_net() = 0;
    /* Fraction bits of the network output. */
    virtual int out_q() const = 0;

    int fea_cap_;
    const CNNMemResFix* res_;

private:
    void try_alloc_mem(int need);
    void pad_zero(int rows, int at_end);
    void normalize(const MLPTASK* tasks, int n, int at_end);
    void forward(int nout);
    void calculate_softmax_pri(const int* out, int* tmp, int nout);
    /* Drops the score frames queued beyond those still owed to pushed frames (a flush's padding). */
    void drop_undelivered();
    int row_width() const { return fea_cap_ + 2; }

    int out_cap_;
    int8_t* buf_a_;
    int8_t* buf_b_;
    int buf_bytes_;
    int16_t* history_;
    const void* checked_;
    int next_score_row_;
};

/* mlp_type 8 (the default): the ShuffleNetV2 executor, output in Q10. */
class DecoderCNNFixShuffleV2 : public DecoderCNNFixBase {
public:
    DecoderCNNFixShuffleV2();
    ~DecoderCNNFixShuffleV2() override;

protected:
    const char* check_net(const CNNMemResFix* res) override;
    void start_net(const CNNMemResFix* res, int& need) override;
    bool run_net(void*& in, void*& out) override;
    void reset_net() override;
    int out_q() const override { return 10; }

private:
    CNNShuffleV2ConvFunc* conv_;
};

/* mlp_type 5: the plain int8 CNN executor, one call per layer, output in Q20. */
class DecoderCNNFix : public DecoderCNNFixBase {
public:
    DecoderCNNFix();
    ~DecoderCNNFix() override;

protected:
    const char* check_net(const CNNMemResFix* res) override;
    void start_net(const CNNMemResFix* res, int& need) override;
    bool run_net(void*& in, void*& out) override;
    void reset_net() override;
    int out_q() const override { return 20; }

private:
    CNNConvFunc* conv_;
};

/* Adds the makers of kinds 5 and 8, keeping any maker registered before. */
void register_int8_cnn_decoders();

}  // namespace IVW

#endif
