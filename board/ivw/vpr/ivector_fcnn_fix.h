/* IVW::FulllyCnnFix_iVector: the int8 fully-convolutional speaker model (kind 3). The wake word
 * picks one network of the "IVW_VPR_MLP" resource; its int8 layers run over the span's filter-bank
 * frames (at most 256) and the last 1 x 1 layer is averaged over time into a float embedding.
 * Optional gender ("IVW_GENDER_MLP") and age ("IVW_CNN_AGE") heads run a network of the same kind
 * and an 8-bit classifier; their probabilities come out as JSON. Resources are borrowed between
 * start and stop. One thread drives the model; only the matrix products spread over its pool. */
#ifndef IVW_IVECTOR_FCNN_FIX_H
#define IVW_IVECTOR_FCNN_FIX_H

#include <map>
#include <memory>
#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fix_layers.h"
#include "ivector_base.h"
#include "matmul_pool.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "vpr_lpcc.h"

namespace IVW {

typedef CnnVectorVprRes<FullyCnnVectorFixRes> FullyCnnFixModel;

const int kFcnnFixMaxFrames = 256;

/* Class probabilities of a head from its float scores: index = score + 11 truncated and clamped to
 * [0, 20], weight CONVOP::Tab_E[index], normalised over the classes (all 0 when every weight is 0). */
void fcnn_head_probabilities(const float* scores, int classes, float* probs);

class FulllyCnnFix_iVector : public IVectorBase {
public:
    explicit FulllyCnnFix_iVector(CFG_VPR* cfg);
    ~FulllyCnnFix_iVector() override;

    int start(const IVW_VPR_SET* list, int count) override;
    int stop() override;
    int push(const short*) override { return 0; }
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
              float* out) override;
    int get_dim() override;
    void get_plda_res(const PldaRes**, int) override {}
    int reset() override { return 0; }
    int get_keyword_info(int k, const char** name, float& threshold) override;
    int get_age_gender_rlt(char* buffer, int length) override;

    /* The embedding of model m over frames [begin, end) (at most 256 used): 0, or 90013 when the span
     * is empty or no frame is left after the last pooling. */
    int calculate_ivector(const VprLPCC* features, int begin, int end, const FullyCnnVectorFixRes* m, float* out);

    /* Head results: [0] female, [1] male, [3] child, [4] middle, [5] old. */
    const float* head_results() const { return fHead_; }
    int frames() const { return nFrames_; }

private:
    FulllyCnnFix_iVector(const FulllyCnnFix_iVector&);
    FulllyCnnFix_iVector& operator=(const FulllyCnnFix_iVector&);

    int try_malloc_mem();
    void release_net();
    int run_head(int kind, const FullyCnnFixModel* res, const VprLPCC* features, int begin, int end);

    CFG_VPR* pCfg_;
    const FullyCnnFixModel* pVprRes_ = nullptr;
    const FullyCnnVectorFixRes* pCurModel_ = nullptr;
    std::map<int, const FullyCnnFixModel*> heads_; /* 0 gender, 1 age */
    KeywordNet* pArcNet_;
    std::vector<int32_t> bufA_, bufB_;
    int nFrames_ = 0;
    size_t nCap_ = 0;
    std::vector<int32_t> scratch_;
    size_t nScratchCap_ = 0;
    const float fOutScale_ = 0.00048828125f; /* 2^-11 */
    std::unique_ptr<MatrixMulThreadPool> pool_;
    float fHead_[6] = {0, 0, 0, 0, 0, 0};
};

}  // namespace IVW

#endif
