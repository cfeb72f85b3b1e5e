/* IVW::IVectorBase: the interface through which the speaker verification instance reaches its one
 * speaker-embedding model, and IVW::PldaRes, the PLDA parameters of one keyword. Calling order:
 * construct with the settings copy; start with the voiceprint resource list; per wake-up push for
 * every engine frame, flush for the span, keyword info, PLDA record and age/gender as needed,
 * reset; stop; destroy. Models are driven by one thread and lock nothing. */
#ifndef IVW_IVECTOR_BASE_H
#define IVW_IVECTOR_BASE_H

#include "wvpr_api.h"

namespace IVW {

class VprLPCC;

/* Row-major float arrays of the speaker-model resource; mat0 is not used in scoring. */
struct PldaRes {
    const float* mat0 = nullptr;
    const float* pldamean = nullptr;
    const float* mu = nullptr;
    const float* P = nullptr;
    const float* Q = nullptr;
    const float* vv = nullptr;
};

/* Points plda at the PLDA arrays of one keyword's network (any kind with the pMat0 .. pVv members). */
template <class Net>
void bind_plda(PldaRes& plda, const Net& net) {
    plda.mat0 = net.pMat0;
    plda.pldamean = net.pPldaMean;
    plda.mu = net.pMu;
    plda.P = net.pP;
    plda.Q = net.pQ;
    plda.vv = net.pVv;
}

class IVectorBase {
public:
    virtual ~IVectorBase() {}
    /* Binds the resources of list (count records) by type name, sizes the working memory and
     * leaves the model reset; 0 or an error code. */
    virtual int start(const IVW_VPR_SET* list, int count) = 0;
    /* Drops the bindings and per-run state and refreshes the settings copy; 0. */
    virtual int stop() = 0;
    /* One engine frame of acoustic-model scores (Q8, one per model output). */
    virtual int push(const short* scores) = 0;
    /* The embedding (get_dim() floats into out) of frames [begin, end) for keyword (len bytes; none
     * or "undefine" for every keyword); index is the keyword's place in the model's table, -1 when
     * nothing was computed. */
    virtual int flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                      float* out) = 0;
    virtual int get_dim() = 0;
    /* Stores the address of keyword k's PLDA record; leaves *out as it was when there is none. */
    virtual void get_plda_res(const PldaRes** out, int k) = 0;
    /* Clears the statistics gathered for the next embedding; 0. */
    virtual int reset() = 0;
    /* Name and suggested threshold of keyword k; 0, or WVPR_ERROR_INVALID_PARA for no such keyword. */
    virtual int get_keyword_info(int k, const char** name, float& threshold) = 0;
    /* Writes the age and gender fragment of models that have one; 0. */
    virtual int get_age_gender_rlt(char* buffer, int length) = 0;
};

}  // namespace IVW

#endif
