/* IVW::Cnn_iVector: the float CNN speaker model (kind 1). A wake-up span is cut into windows of 128
 * frames by 40 values; each window runs 3 x 3 convolutions with bias, ReLU, batch norm and 2 x 2
 * pooling (mean after the last layer) and one projection; the embedding is the mean of the window
 * outputs. All work happens at flush time; one thread drives the model. */
#ifndef IVW_IVECTOR_CNN_H
#define IVW_IVECTOR_CNN_H

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "vpr_lpcc.h"

namespace IVW {

typedef CnnVectorVprRes<CnnVectorRes<float> > CnnFloatModel;

const int kCnnWindowFrames = 128;
const int kCnnWindowValues = 40;
const int kCnnRemainderFrames = 137;

class Cnn_iVector : public IVectorBase {
public:
    explicit Cnn_iVector(CFG_VPR* cfg);
    ~Cnn_iVector() override;

    int start(const IVW_VPR_SET* list, int count) override;
    int stop() override;
    int push(const short*) override { return 0; }
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
              float* out) override;
    int get_dim() override;
    void get_plda_res(const PldaRes** out, int k) override;
    int reset() override { return 0; }
    int get_keyword_info(int k, const char** name, float& threshold) override;
    int get_age_gender_rlt(char*, int) override { return 0; }

    /* The embedding of pNet_ over [begin, end): 0, or 90013 for an empty span. */
    int calculate_ivector(const VprLPCC* features, int, int, int begin, int end, float* out);
    /* One window from pos on (advances pos); exposed so the tests can see which frames it takes. */
    void buildInput(const VprLPCC* features, int& pos, int begin, int end);
    const float* window() const { return pBufA_; }

private:
    Cnn_iVector(const Cnn_iVector&);
    Cnn_iVector& operator=(const Cnn_iVector&);

    void try_malloc_mem();
    void release_net();
    void normalize();
    void cal_conv(const float* in, int layer, int height, int width, float* out);
    void cal_bn(float* data, int layer, int count);

    CFG_VPR* pCfg_;
    const CnnFloatModel* pRes_ = nullptr;
    const CnnVectorRes<float>* pNet_ = nullptr;
    KeywordNet* pKwNet_;
    float* pBufA_ = nullptr;
    float* pBufB_ = nullptr;
    long nBufCap_ = 0;
    int bContinued_ = 0;
    float* pCol_ = nullptr;
    long nColCap_ = 0;
    PldaRes plda_;
};

/* out[m][n] = sum over k of a[m][k] * b[n][k], in float, k increasing. */
namespace CNNOP {
void matrixMul(float* out, const float* a, const float* b, unsigned M, unsigned K, unsigned N);
}

}  // namespace IVW

#endif
