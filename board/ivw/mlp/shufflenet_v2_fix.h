/* IVW::CNNShuffleV2ConvFunc: the int8 ShuffleNetV2 of the default acoustic model, run in streaming
 * form for its decoder: 23 fixed units over 60 layer records, every layer that needs time context
 * keeping the last rows of its output in a 16-row ring, so a block of 8 frames computes only new rows.
 * Owned by one decoder; no threads. check() refuses models this executor cannot run without reading
 * outside their arrays; a model that passed it runs without further checks. */
#ifndef IVW_MLP_SHUFFLENET_V2_FIX_H
#define IVW_MLP_SHUFFLENET_V2_FIX_H

#include <vector>

#include "int8_kernels.h"

namespace IVW {

class CNNShuffleV2ConvFunc {
public:
    static constexpr int kLayers = 60;
    static constexpr int kUnits = 23;
    static constexpr int kRingLen = 16;

    CNNShuffleV2ConvFunc();
    ~CNNShuffleV2ConvFunc();

    /* 0 when the model fits the fixed topology and the window of fea_cap features; else a short reason. */
    static const char* check(const CNNMemResFix* res, int fea_cap);
    void start(const CNNMemResFix* res);
    /* Sizes rings and work buffers for a window of fea_cap features; raises need to the bytes one
     * block buffer must hold. */
    void try_alloc_mem(int& need, int fea_cap);
    void reset_index() { npool_ = nq_ = 0; }
    /* Empties every ring; the saved slices stay. */
    void reset();
    void convolution(void* in, void* out, int unit, int& layer, int& time, int& feat);
    int out_cap() const { return out_cap_; }

private:
    typedef void (CNNShuffleV2ConvFunc::*Unit)(void*, void*, int&, int&, int&);
    void buildNet();
    void unit_entry(void* in, void* out, int& layer, int& time, int& feat);
    void unit_double_depwise_conv(void* in, void* out, int& layer, int& time, int& feat);
    void unit_split_single_depwise_conv(void* in, void* out, int& layer, int& time, int& feat);
    void unit_split_twice_depwise_conv(void* in, void* out, int& layer, int& time, int& feat);
    void unit_exit(void* in, void* out, int& layer, int& time, int& feat);

    const CnnLayerFix& L(int i) const { return res_->layers[i]; }
    int shift(int step) const;
    /* Depthwise product of layer l over a gathered position-major map (Nc channels), requantised to
     * int8 position-major in dw8_; then the pointwise product of layer l + 1 requantised channel-major
     * into dst; to_ring narrows through int16 first, as the requantiser that feeds a ring does.
     * Extents in, out. */
    bool branch(const int8_t* gathered, int l, int Nc, int& T, int& F, int8_t* dst, bool to_ring = false);
    /* Rows kept for the next layer: the number of held rows it sees in front of T new ones. */
    static int hold(CnnLayerBufInfoFix& ring, const CnnLayerFix& next, int T);
    void write_ring_row(CnnLayerBufInfoFix& ring, int pos, int width, int pad, const int8_t* src, int F, bool act);
    void hand_over(int8_t* data, const CnnLayerFix& cur, const CnnLayerFix& next, CnnLayerBufInfoFix& ring, int N,
                   int R, int A, int& T, int& F, int8_t* out);
    void slice_merge(int8_t* blocks, CnnLayerBufInfoFix& slice, int channels, int T, int F);

    const CNNMemResFix* res_;
    std::vector<CnnLayerBufInfoFix> rings_;
    std::vector<CnnLayerBufInfoFix> slices_;
    std::vector<std::vector<int8_t> > ring_store_;
    std::vector<std::vector<int8_t> > slice_store_;
    std::vector<int32_t> acc_;
    std::vector<int32_t> acc2_;
    std::vector<int8_t> dw8_;
    std::vector<int8_t*> chan_ptrs_;
    std::vector<int32_t> out_bias_;
    int npool_;
    int nq_;
    int out_cap_;
    Unit units_[kUnits];
};

/* (acc + bias) >> shift saturated to int8, channel-major, 8 channels at a time; a shift below 1 or a
 * channel count that is not a multiple of 8 prints "no support" and leaves the rest unwritten. */
void qn_add_bias_fix_short(const int16_t* in, const void* bias, int8_t* out, int shift, int Nc, int S);

}  // namespace IVW

#endif
