/* IVW::CNNConvFunc: the int8 convolutional network of the mlp_type 5 acoustic model, run layer by
 * layer in streaming form for its decoder: a layer that needs time context keeps the last rows of
 * its output in an 8-row ring, so a block of frames computes only new rows. The layer sequence is
 * fixed by the layer count (first layer, depthwise, pointwise, depthwise/grouped pairs, grouped layer
 * with residual and pooling, transposed layer, output layer). Owned by one decoder; no threads.
 * check() refuses models this executor cannot run without reading outside their arrays or its
 * buffers; a model that passed it runs without further checks. */
#ifndef IVW_MLP_CNN_CONV_FUNC_H
#define IVW_MLP_CNN_CONV_FUNC_H

#include <vector>

#include "int8_kernels.h"

namespace IVW {

class CNNConvFunc {
public:
    static constexpr int kMaxLayers = 50;
    static constexpr int kMinLayers = 6;
    static constexpr int kRingLen = 8;
    static constexpr int kWindowRows = 10;

    CNNConvFunc();

    /* 0 when the model fits the layer table and a window of fea_dim features; else a short reason. */
    static const char* check(const CNNMemResFix* res);
    void start(const CNNMemResFix* res);
    /* Sizes rings and work buffers for the bound model; raises need to the bytes one block buffer
     * must hold. */
    void try_alloc_mem(int& need);
    void reset_index() { nq_ = nprj_ = npool_ = 0; }
    /* Forgets all time context: rings, saved projection maps and pooled maps. */
    void reset();
    void convolution(void* X, void* Y, int layer, int& W, int& H);
    int out_cap() const { return out_cap_; }

private:
    typedef void (CNNConvFunc::*Op)(void*, void*, int, int&, int&);
    void buildNet();
    void convolution_layer0(void* X, void* Y, int l, int& W, int& H);
    void do_prj(const int8_t* map, int W, int H);
    void convolution_depwise(void* X, void* Y, int l, int& W, int& H);
    void convolution_layer1p(void* X, void* Y, int l, int& W, int& H);
    void convolution_group(void* X, void* Y, int l, int& W, int& H);
    void convolution_layer20p(void* X, void* Y, int l, int& W, int& H);
    void convolution_layerdeconv(void* X, void* Y, int l, int& W, int& H);
    void convolution_layerout(void* X, void* Y, int l, int& W, int& H);

    const CnnLayerFix& L(int i) const { return res_->layers[i]; }
    /* Time padding a layer adds: none when the previous layer's ring supplies the context. */
    int time_pad(int l) const;
    /* Writes rows Wout x Hout of a channel-major int8 map (channels Nc) into ring l for layer l + 1,
     * values from byte `at` of each row, leaky; W becomes the rows the next layer sees. */
    void write_ring(int l, const int8_t* map, int Nc, int Wout, int Hout, int at, int& W);
    /* Gathers the W newest rows of ring l position-major into out. */
    void gather(int l, int Nc, int rows, int width, int8_t* out) const;
    void channels_to_positions(const int8_t* in, int8_t* out, int Nc, int S) const;
    void shuffle(const int8_t* in, int8_t* out, const CnnLayerFix& l, int Nc, int S);

    const CNNMemResFix* res_;
    std::vector<CnnLayerBufInfoFix> rings_;
    std::vector<std::vector<int8_t> > ring_store_;
    std::vector<int8_t> pooled_[3];
    std::vector<int32_t> acc_;
    std::vector<int8_t> work8_;
    std::vector<int8_t> map8_;
    std::vector<int32_t> out_bias_;
    int nprj_;
    int npool_;
    int nq_;
    int out_cap_;
    int nlayers_;
    int pooled_bytes_;
    int pool_turn_;
    int work8_bytes_;
    Op layers_[kMaxLayers];
};

}  // namespace IVW

#endif
