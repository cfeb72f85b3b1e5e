/* IVW::DNN_iVector: the default speaker-embedding model (kind 0). Its components are the acoustic
 * states of the wake word: their frame posteriors come from the engine's acoustic-model scores
 * (push), the observations are the PLP frames of the wake-up span, and the keyword-dependent
 * i-vector is solved from the zeroth- and first-order statistics with the per-state matrices of
 * the "IVW_VID" resource, through a Cholesky-based inverse (the matrix routines below). The
 * resources are borrowed from the resource manager for the time between start and stop. */
#ifndef IVW_IVECTOR_DNN_H
#define IVW_IVECTOR_DNN_H

#include <map>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "res_keyword.h"
#include "resloader_ivw_mlp.h"
#include "resloader_ivw_vpr.h"
#include "util/circleVec.h"
#include "vpr_lpcc.h"

namespace IVW {

/* Cholesky factor A = L·Lᵀ (n × n, row-major) into L, upper triangle zero: 0, 1 for a pivot that
 * is not positive, 2 for a zero divisor. */
int is_decompose(const float* A, float* L, int n);
/* X = L⁻¹ of a lower-triangular L (changed on the way): 0, or 1 when a diagonal element is below
 * 1e-30 in magnitude (L is zeroed then). */
int tri_invert(float* L, float* X, int n);
/* rows × cols zeros; -1 for a null buffer. */
int init_matrix(float* buf, int rows, int cols);
/* B = A⁻¹ of a symmetric positive-definite A (A left holding L⁻¹); the failing step's code. */
int invert_matrix(float* A, float* B, int n);

class DNN_iVector : public IVectorBase {
public:
    /* cfg: the owner's settings copy, refreshed here and at every stop. */
    explicit DNN_iVector(CFG_VPR* cfg);
    ~DNN_iVector() override;

    int start(const IVW_VPR_SET* list, int count) override;
    int stop() override;
    int push(const short* scores) override;
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
              float* out) override;
    int get_dim() override;
    void get_plda_res(const PldaRes** out, int k) override;
    int reset() override;
    int get_keyword_info(int k, const char** name, float& threshold) override;
    int get_age_gender_rlt(char* buffer, int length) override;

    /* One i-vector: keyword k of the speaker model, entry j of the own net, frames [begin, end). */
    int calculate_ivector(const VprLPCC* features, int k, int j, int begin, int end, float* out);

    /* Posterior frame number t (the ring's clamping rule; null when empty), nState_ floats. */
    const float* get_post_at(int t) const { return vPost_.empty() ? nullptr : vPost_[t]; }
    int get_post_end() const { return vPost_.end_pos(); }

private:
    DNN_iVector(const DNN_iVector&);
    DNN_iVector& operator=(const DNN_iVector&);

    int try_malloc_mem();
    void try_free_mem();
    void release_net();
    int own_entry_of(const char* name) const;

    CFG_VPR* pCfg_;
    int nIvecDimCap_ = 0;
    const VprMemResIvw* pVidRes_ = nullptr;
    IvwMemResBase* pMlpRes_ = nullptr;
    std::vector<float> pfPost_;
    int nState_ = 0;
    FixElementMemPool<float>* pPostPool_ = nullptr;
    FixSizeVec<float*> vPost_;
    std::map<short, short> mapState_;
    std::vector<float> pfN_;
    std::vector<float> pfF_;
    std::vector<float> pfL_;
    std::vector<float> pfLInv_;
    std::vector<float> pfLin_;
    KeywordNet* pArcNet_;
    int nStateCap_ = 0;
    PldaRes plda_[kVprMaxModels];
};

}  // namespace IVW

#endif
