/* IVW::wVidInst: the speaker-identity half of a voiceprint instance. It owns the speaker-embedding
 * model of the configured kind, turns each wake-up span into an embedding, compares it with up to
 * 10 enrolled vectors (cosine, or a PLDA log-likelihood ratio when wvpr_param_plda is set), keeps
 * the best match (strictly greater wins, so ties keep the earlier one) and writes it as the "vid"
 * fragment of the result; it also hands the embedding out for enrolment. Driven by the thread of
 * its voiceprint instance; enrolled resources are borrowed. */
#ifndef IVW_WVID_INST_H
#define IVW_WVID_INST_H

#include "cfg_vpr.h"
#include "ivector_base.h"
#include "vpr_lpcc.h"
#include "wvpr_api.h"

namespace IVW {

const int kVidMaxIvec = 10;
const float kVidClearedScore = -500.0f;

class wVidInst {
public:
    /* cfg: the owner's settings copy, overwritten with the module settings here and at stop; the
     * model is the one of the module setting wvpr_param_nIvectorType. owner is not used. */
    wVidInst(CFG_VPR* cfg, char* owner);
    /* The same with a given model (owned from here on), for models made elsewhere. */
    wVidInst(CFG_VPR* cfg, char* owner, IVectorBase* model);
    ~wVidInst();

    /* The model's start over the speaker-model resources: its code (90008 without a model);
     * started whatever it returns. 90002 started, 90006 null list. */
    int start(const IVW_VPR_SET* list, int count);
    /* Keeps the first min(count, 10) enrolled-vector resources: 0; 90003, 90004 null list. */
    int enroll_ivector(const IVW_VPR_SET* list, int count);
    int push(const short* scores);
    /* The embedding of frames [begin, end) for keyword (len bytes), compared with every enrolled
     * vector: the model's flush code; 90003 not started. */
    int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end);
    /* 1 when the best match was written as the "vid" fragment (at most length - 2 characters and a
     * NUL), else 0; the result fields are then cleared and the model reset. */
    int is_wakeup(char* buffer, int length);
    /* The embedding (4 x dim bytes, little-endian floats) and a NUL: 0; 90003, 90004 null buffer,
     * 90007 a length below 4 x dim + 1. */
    int read_ivector(char* buffer, int length, int& written);
    void get_rlt(char* buffer, int length);
    int reset();
    int stop();

    int try_malloc_mem();
    void try_free_mem();

    /* One comparison pass of embedding t (keyword k, n floats) over the enrolled vectors: 0, or
     * 90010 when the pass ended at a resource whose length does not fit its registration count. */
    int cal_similary(const float* t, int k, int n);
    void make_rlt(const float* enrolled, const float* t, int k, int n, int i, int reg, int conv);
    /* (sum a.b) / (|a| |b|) in single precision; -1.0 for a null vector. */
    static float cosine_similary(const float* a, const float* b, int n);
    /* out = vv (x - mu), then out / |out| - pldamean. */
    static int calcplda(const float* x, int n, const float* vv, const float* mu, const float* pldamean, float* out);
    /* e'Q e' + t'Q t' + 2 e'(P t') of the projected vectors e' and t'. */
    static float get_llr_distance(const float* e, const float* t, int n, const float* P, const float* Q);
    /* The PLDA log-likelihood ratio of two embeddings with the parameters r. */
    static float plda_score(const float* a, const float* b, int n, const PldaRes& r);

    float best_score() const { return fScore_; }
    int best_ivec() const { return iIvec_; }
    int enrolled() const { return nIvecRes_; }

private:
    wVidInst(const wVidInst&);
    wVidInst& operator=(const wVidInst&);

    void clear_result();

    IVectorBase* pIvector_;
    IVW_VPR_SET ivecRes_[kVidMaxIvec];
    int nIvecRes_;
    const PldaRes* pPlda_;
    int nIvecDim_;
    CFG_VPR* pCfg_;
    int bStart_;
    float* pfIvec_;
    float fScore_;
    int iVid_;
    int iIvec_;
    int iRegWavId_;
    int iConvertWavId_;
    /* The model's embedding length since the last start (nIvecDim_ is the buffer's, which only grows). */
    int nDim_;
};

}  // namespace IVW

#endif
