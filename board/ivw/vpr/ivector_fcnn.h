/* IVW::FulllyCnn_iVector: the float fully-convolutional speaker model (kind 2), the single-precision
 * sibling of the int8 model: every layer is one im2col product on the model's pool, then bias,
 * rectified batch normalisation and pooling; the last layer pairs outputs per frame and is averaged
 * over time. One optional gender head (two classes). At most 384 frames of a span are used.
 * Resources are borrowed between start and stop; one thread drives the model. */
#ifndef IVW_IVECTOR_FCNN_H
#define IVW_IVECTOR_FCNN_H

#include <memory>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "matmul_pool.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "vpr_lpcc.h"

namespace IVW {

typedef CnnVectorVprRes<CnnVectorRes<float> > FullyCnnFloatModel;

const int kFcnnFloatMaxFrames = 384;

class FulllyCnn_iVector : public IVectorBase {
public:
    explicit FulllyCnn_iVector(CFG_VPR* cfg);
    ~FulllyCnn_iVector() override;

    int start(const IVW_VPR_SET* list, int count) override;
    int stop() override;
    int push(const short*) override { return 0; }
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
              float* out) override;
    int get_dim() override;
    void get_plda_res(const PldaRes** out, int k) override;
    int reset() override { return 0; }
    int get_keyword_info(int k, const char** name, float& threshold) override;
    int get_age_gender_rlt(char* buffer, int length) override;

    /* The embedding of model m over frames [begin, end) (at most 384 used): 0, or 90013 when the
     * span is empty or nothing is left after the average pooling. */
    int calculate_ivector(const VprLPCC* features, int begin, int end, const CnnVectorRes<float>* m, float* out);

    /* One layer (< L - 1) from in into out; frames and width follow the pooling. */
    void cal_conv(const float* in, int layer, int& frames, int& width, const CnnVectorRes<float>* m, float* out);

    float female() const { return fFemale_; }
    float male() const { return fMale_; }
    int frames() const { return nFrames_; }

private:
    FulllyCnn_iVector(const FulllyCnn_iVector&);
    FulllyCnn_iVector& operator=(const FulllyCnn_iVector&);

    int try_malloc_mem();
    void release_net();

    CFG_VPR* pCfg_;
    const FullyCnnFloatModel* pVprRes_ = nullptr;
    const CnnVectorRes<float>* pCurModel_ = nullptr;
    const FullyCnnFloatModel* pGenderRes_ = nullptr;
    KeywordNet* pArcNet_;
    std::vector<float> bufA_, bufB_;
    int nFrames_ = 0;
    std::vector<float> scratch_;
    std::unique_ptr<MatrixMulThreadPool> pool_;
    PldaRes plda_;
    float fFemale_ = 0.0f;
    float fMale_ = 0.0f;
};

}  // namespace IVW

#endif
