/* The int8 ShuffleNet speaker models: IVW::Vpr_ShuffleV2_iVector_fix (kind 5: 64-value frames,
 * 3 x 3 kernels, constant exponents) and IVW::Vpr_ShuffleV2_Fb40_iVector_fix (kind 6: 40-value
 * frames, 7-row x 3-column kernels, per-layer exponents from the resource, statistics that skip
 * wvpr_param_nPaddingFrame positions at each end). Both run the 23 units of the float model over the
 * same layer records with 8-bit activations: integer products, an integer bias step that aligns the
 * accumulator with the bias exponent, and a float batch norm that requantises to 8 bits; the last
 * layer leaves the float embedding. At most 256 frames are read. Resources are borrowed between
 * start and stop; one thread drives a model and a flush allocates nothing. */
#ifndef IVW_IVECTOR_SHUFFLE_FIX_H
#define IVW_IVECTOR_SHUFFLE_FIX_H

#include <stdint.h>

#include <vector>

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "vpr_kernels.h"
#include "vpr_lpcc.h"

namespace IVW {

typedef CnnVectorVprRes<CnnVectorShuffleFixRes> ShuffleFixModel;

const int kShuffleFixMaxFrames = 256;

/* What tells the two members apart. */
struct ShuffleFixShape {
    int width;      /* values per frame and normalised columns */
    int shift;      /* normalisation shift */
    int kernelRows; /* rows of the stem and depthwise windows (3 columns each) */
    int bound;      /* first position bound of the buffer sizing */
    int rows;       /* row factor of the buffer sizing */
    int initialCap; /* nBufCap_ before the first start */
    bool fb40;      /* exponents from the resource, statistics window, pooling without the stem */
};

extern const ShuffleFixShape kShuffleFix64;
extern const ShuffleFixShape kShuffleFix40;

/* (v * 2^M) truncated toward zero after subtracting one from a negative value, saturated to
 * [-128, 127] (values below -127 give -128); ReLU turns a negative result into 0. */
int8_t shuffle_fix_requantise(float y, int exponent, bool relu);

/* The 16-bit input: ((x - mean[j]) * scale[j]) in wrapping 32-bit arithmetic, shifted right by shift
 * (arithmetic), low 16 bits kept; frames rows of D values, y may be x. */
void shuffle_fix_normalise(const int32_t* x, short* y, int frames, int D, const int32_t* mean, const int32_t* scale,
                           int shift);

/* Zero-padded copy of C planes of H x W elements into (H + 2 ph) x (W + 2 pw) planes; every row's
 * content starts at column 1 whatever pw is. */
template <class T>
void do_padding(const T* src, T* dst, int H, int W, int C, int ph, int pw);

/* Max pooling of the 40-value member: H + 2 ph rows when sh is 1, else H / 2 (columns likewise);
 * windows of 1 x 1 .. 1 x 3, 2 x 1 and 2 x 2 values give their maximum, any other shape 0. */
template <class T>
void max_pooling_fix_for_vpr(const T* src, T* dst, unsigned C, unsigned H, unsigned W, int kh, int kw, int ph, int pw,
                             int sh, int sw);

class Vpr_ShuffleV2_fix_base : public IVectorBase {
public:
    ~Vpr_ShuffleV2_fix_base() override;

    int start(const IVW_VPR_SET* list, int count) override;
    int stop() override;
    int push(const short*) override { return 0; }
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
              float* out) override;
    int get_dim() override;
    void get_plda_res(const PldaRes**, int) override {}
    int reset() override { return 0; }
    int get_keyword_info(int k, const char** name, float& threshold) override;
    int get_age_gender_rlt(char*, int) override { return 0; }

    /* One forward pass of net over frames [b, e) (at most 256 of them): 0, or 90013 for an empty
     * span or an empty statistics window. */
    int calculate_ivector(const VprLPCC* features, int, int, int b, int e, const CnnVectorShuffleFixRes* net,
                          float* out);

    int frames() const { return nFrame_; }
    int buffer_capacity() const { return nBufCap_; }
    /* The 16-bit normalised input of the last pass (frames() rows of the frame width). */
    const short* input() const { return reinterpret_cast<const short*>(pBufA_); }

    /* The shape walk over the 23 units for this member: false when the records do not describe a
     * network the kernels run (see the .cpp); bytes receives the largest buffer need. */
    static bool check_net(const CnnVectorShuffleFixRes& net, const ShuffleFixShape& shape, size_t& bytes);

    /* Batch norm and requantisation of layer l of net over P values per channel at x (int32 in,
     * bytes or, for the last layer, floats out in place). */
    void cal_bn(int* x, int l, int P, const CnnVectorShuffleFixRes* net);

protected:
    Vpr_ShuffleV2_fix_base(CFG_VPR* cfg, const ShuffleFixShape& shape);

private:
    Vpr_ShuffleV2_fix_base(const Vpr_ShuffleV2_fix_base&);
    Vpr_ShuffleV2_fix_base& operator=(const Vpr_ShuffleV2_fix_base&);

    int run_unit(int unit, signed char*& in, signed char*& out, int& layer, int& H, int& W);

    int try_malloc_mem();
    void release_net();
    bool buildInput(const VprLPCC* features, int b, int e);
    void normalize(const CnnVectorShuffleFixRes* net);

    int unit_pure_conv(signed char*& in, signed char*& out, int& layer, int& H, int& W);
    int unit_double_depwise_conv(signed char*& in, signed char*& out, int& layer, int& H, int& W);
    int unit_split_single_depwise_conv(signed char*& in, signed char*& out, int& layer, int& H, int& W);
    int unit_deconv(signed char*& in, signed char*& out, int& layer, int& H, int& W);
    int unit_fullyconnect(signed char*& in, signed char*& out, int& layer, int& H, int& W);

    /* Exponent of layer l's 8-bit output and of its input. */
    int out_exp(const CnnVectorShuffleFixRes* net, int l) const;
    int in_exp(int l) const;
    template <class A>
    void add_bias_fix(const A* acc, int l, const CnnVectorShuffleFixRes* net, int C, int P, int k, int* out);
    /* Depthwise product of layer l over padded planes, int32 out. */
    void depthwise(const signed char* padded, int l, int H, int W, int Ho, int Wo, int* out);
    /* Pointwise product with the channel counts of record dw, then the bias step of layer l. */
    void pointwise_bias(const signed char* in, int dw, int l, int H, int W, void* scratch, int* out);
    void pool(const signed char* in, signed char* out, int C, int& H, int& W);

    const ShuffleFixShape& shape_;
    CFG_VPR* pCfg_;
    int units_[32];
    const ShuffleFixModel* pRes_ = nullptr;
    const CnnVectorShuffleFixRes* pNet_ = nullptr;
    KeywordNet* pKwNet_;
    signed char* pBufA_ = nullptr;
    signed char* pBufB_ = nullptr;
    signed char* pCol_ = nullptr;
    signed char* pTmp_ = nullptr; /* int32 branch results before they are placed at a byte offset */
    int nFrame_ = 0;
    int nBufCap_;
    int nPoolIdx_ = 0;
    std::vector<short> stemW_; /* the stem's 16-bit weights, aligned */
};

/* Kind 5: 64-value frames, 3 x 3 kernels, exponents 8 (9 for the statistics). */
class Vpr_ShuffleV2_iVector_fix : public Vpr_ShuffleV2_fix_base {
public:
    explicit Vpr_ShuffleV2_iVector_fix(CFG_VPR* cfg) : Vpr_ShuffleV2_fix_base(cfg, kShuffleFix64) {}
};

/* Kind 6: 40-value frames, 7-row x 3-column kernels, exponents "QOut" and "Qfc". */
class Vpr_ShuffleV2_Fb40_iVector_fix : public Vpr_ShuffleV2_fix_base {
public:
    explicit Vpr_ShuffleV2_Fb40_iVector_fix(CFG_VPR* cfg) : Vpr_ShuffleV2_fix_base(cfg, kShuffleFix40) {}
};

}  // namespace IVW

#endif
