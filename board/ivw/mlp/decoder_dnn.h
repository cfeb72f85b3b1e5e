/* The fully connected scorers: IVW::DecoderDNNFloat (wmlp_param_mlp_type 0, single precision,
 * sigmoid hidden layers) and IVW::DecoderDNNChar (2: a 16-bit input layer, 8-bit weights and
 * activations above it, fixed-point sigmoid and log-softmax) and IVW::DecoderDNNCharSparse (3: the
 * same with sparse weight rows and zero-centred 16-bit activations, frames interleaved). Frames carry their own context
 * and are scored in batches of eight (a flush scores whatever is pending). Buffers are sized at start from every
 * layer's input and output width; a model whose layers do not chain is refused by check_model. */
#ifndef IVW_MLP_DECODER_DNN_H
#define IVW_MLP_DECODER_DNN_H

#include "mlp_decoder.h"

namespace IVW {

class DNNMemResIvw;
class DNNMemResIvwFix;
class DNNMemResIvwSparseFix;

class DecoderDNNFloat : public DecoderBase {
public:
    DecoderDNNFloat();
    ~DecoderDNNFloat() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override { res = nullptr; }

    static DecoderBase* make();

private:
    static const int kBatch = 8;
    static const int kScoreFrames = 16;

    void try_alloc_mem(const DNNMemResIvw* m);
    void realloc_buff(int elements);
    void normalize(const MLPTASK* tasks, int n);
    void forward(int n);
    void calculate_softmax_pri(const float* net_out, float* scratch, int n);

    const DNNMemResIvw* res;
    int capacity;
    float* buf_a;
    float* buf_b;
};

class DecoderDNNChar : public DecoderBase {
public:
    DecoderDNNChar();
    ~DecoderDNNChar() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override { res = nullptr; }

    static DecoderBase* make();

    /* The model's Q formats of layer l: its weighted sum, its bias and biased sum, its activations. */
    static int acc_q(const DNNMemResIvwFix* m, int l);
    static int sum_q(const DNNMemResIvwFix* m, int l);
    static int act_q(const DNNMemResIvwFix* m, int l);

private:
    static const int kBatch = 8;
    static const int kScoreFrames = 16;

    void realloc_buff(int elements);
    void normalize(const MLPTASK* tasks, int n);
    void forward(int n);
    void calculate_softmax_pri(const int* net_out, int* scratch, int n);

    const DNNMemResIvwFix* res;
    int capacity;  // 4-byte elements per buffer
    int* buf_a;
    int* buf_b;
};

class DecoderDNNCharSparse : public DecoderBase {
public:
    DecoderDNNCharSparse();
    ~DecoderDNNCharSparse() override;

    int check_model(const void* model) override;
    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override { res = nullptr; }

    static DecoderBase* make();

private:
    static const int kBatch = 8;
    static const int kScoreFrames = 16;

    void normalize(const MLPTASK* tasks, int n);
    void forward(int n);
    void calculate_softmax_pri(const int* net_out, int* scratch, int n);

    int capacity;  // bytes per buffer
    char* buf_a;
    char* buf_b;
    const DNNMemResIvwSparseFix* res;
};

}  // namespace IVW

#endif
