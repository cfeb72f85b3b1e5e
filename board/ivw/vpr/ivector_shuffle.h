/* IVW::Vpr_ShuffleV2_iVector: the float ShuffleNet speaker model (kind 4). A fixed sequence of 23
 * units (stem, four stages of a downsampling unit and basic units with two-way split and channel
 * shuffle, a 1 x 2 transposed convolution, mean and deviation pooling, two fully connected layers)
 * whose shapes come from the sub-model's 52 layer records. The network always reads 688 input rows;
 * rows past the frames of the span are zero. Resources are borrowed between start and stop; one
 * thread drives the model and it allocates nothing during a flush. */
#ifndef IVW_IVECTOR_SHUFFLE_H
#define IVW_IVECTOR_SHUFFLE_H

#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "vpr_lpcc.h"

namespace IVW {

typedef CnnVectorVprRes<CnnVectorShuffleRes> ShuffleFloatModel;
typedef VprShuffleLayer<float, float> ShuffleFloatLayer;

const int kShuffleInputRows = 688;
const int kShuffleUnits = 23;
const int kShuffleNetLayers = 52;
/* Debug only: the environment variable that names a text file whose numbers replace the start of
 * every pass's input (readInput). Unset or empty, no file is read: a pass never depends on what lies
 * in the working directory. Taken at each start. */
const char* const kShuffleInputEnv = "CORVANE_VPR_SHUFFLE_INPUT";

/* What each of the 23 units is; the float and the int8 members run the same sequence. */
enum ShuffleUnitKind { kUnitNone, kUnitStem, kUnitDownsample, kUnitBasic, kUnitDeconv, kUnitStatistics };

/* Writes the kShuffleUnits unit kinds in running order: the stem, four stages of a downsampling unit
 * followed by 2, 4, 8 and 2 basic units, the transposed convolution and the statistics. */
void shuffle_unit_sequence(int* units);

class Vpr_ShuffleV2_iVector : public IVectorBase {
public:
    explicit Vpr_ShuffleV2_iVector(CFG_VPR* cfg);
    ~Vpr_ShuffleV2_iVector() override;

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

    /* One forward pass of net over frames [b, e): 0, or 90013 for an empty span or an empty
     * statistics window. */
    int calculate_ivector(const VprLPCC* features, int, int, int b, int e, const CnnVectorShuffleRes* net, float* out);

    /* Replaces the start of the input with the numbers of the text file at path (first line skipped,
     * lines of fewer than 10 tokens ignored), never beyond the activation buffer; the count read,
     * or -1 when the file cannot be opened. */
    int readInput(const char* path);

    /* The input file this model's passes read (empty: none), as taken at the last start. */
    const std::string& input_override() const { return overridePath_; }
    const float* input() const { return pBufA_; }
    int buffer_capacity() const { return nBufCap_; }
    int frames() const { return nFrame_; }

    /* The shape walk over the 23 units: false when the records do not describe the network (channel
     * chains, kernels, strides, products of an odd output count, the transposed convolution's 1 x 2
     * shape, sizes that vanish); act and col receive the largest activation and patch needs. */
    static bool check_net(const CnnVectorShuffleRes& net, int width, size_t& act, size_t& col);

private:
    Vpr_ShuffleV2_iVector(const Vpr_ShuffleV2_iVector&);
    Vpr_ShuffleV2_iVector& operator=(const Vpr_ShuffleV2_iVector&);

    // The unit table holds unit kinds dispatched by run_unit (a table of member pointers did the same).
    int run_unit(int unit, float*& in, float*& out, int& layer, int& H, int& W);

    int try_malloc_mem();
    void release_net();
    bool buildInput(const VprLPCC* features, int b, int e);
    void normalize(const CnnVectorShuffleRes* net);

    int unit_pure_conv(float*& in, float*& out, int& layer, int& H, int& W);
    int unit_double_depwise_conv(float*& in, float*& out, int& layer, int& H, int& W);
    int unit_split_single_depwise_conv(float*& in, float*& out, int& layer, int& H, int& W);
    int unit_deconv(float*& in, float*& out, int& layer, int& H, int& W);
    int unit_fullyconnect(float*& in, float*& out, int& layer, int& H, int& W);

    void convolution_calc(float* in, float* out, int layer, int C, int& H, int& W);
    void depwise_calc(float* in, float* out, int layer, int C, int& H, int& W);
    void cal_bn(float* x, int layer, int positions, const CnnVectorShuffleRes* net);

    CFG_VPR* pCfg_;
    int units_[32];
    const ShuffleFloatModel* pRes_ = nullptr;
    const CnnVectorShuffleRes* pNet_ = nullptr;
    KeywordNet* pKwNet_;
    float* pBufA_ = nullptr;
    float* pBufB_ = nullptr;
    int nFrame_ = 0;
    int nBufCap_ = 16384;
    int nPoolIdx_ = 0;
    float* pCol_ = nullptr;
    int nColCap_ = 0;
    int nFbDim_ = 64;
    std::vector<float> wTmp_, bTmp_; /* aligned copies of weights placed at odd offsets */
    std::string overridePath_;
};

/* dst channel 2i <- src channel i, 2i + 1 <- src channel C/2 + i. */
void shuffle_channels(const float* src, float* dst, int C, int H, int W);

/* y[c][2j + t] = sum over k < K of x[j][k] * w[2c + t][k] for c < Cout, j < N, t in {0, 1}. */
template <class X, class W, class Y>
void matrix_mul_tmatrix_deconv_1X2(const X* x, const W* w, Y* y, int N, int K, int Cout);

}  // namespace IVW

#endif
