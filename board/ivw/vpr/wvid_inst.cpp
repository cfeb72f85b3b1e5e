/*
 * Compares the speaker vector of a spoken keyword with the enrolled vectors and keeps the best
 * match until it is reported. After start and enroll_ivector, push feeds the model and flush takes
 * a vector from it and scores it. cal_similary walks the enrolled records, and make_rlt rates each
 * vector by PLDA or cosine and replaces the kept result when the score is higher. is_wakeup writes
 * that result as text and clears it, so read_ivector can still fetch the vector afterwards. Only
 * the model object is owned; enrolled data is borrowed.
 */
#include "wvid_inst.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ivector_factory.h"
#include "log/logging.h"
#include "perf_log.h"
#include "resloader_ivw_vpr.h"
#include "vpr_codes.h"
#include "vpr_log.h"

namespace IVW {

namespace {

// A set lacking one of its five arrays counts as absent, and make_rlt then uses the cosine score.
bool has_plda(const PldaRes* r) {
    return r != nullptr && r->pldamean != nullptr && r->mu != nullptr && r->P != nullptr && r->Q != nullptr &&
           r->vv != nullptr;
}

}  // namespace

// The delegated constructor runs first, so *pCfg_ already holds the current settings when the
// model is made from it.
wVidInst::wVidInst(CFG_VPR* cfg, char* owner) : wVidInst(cfg, owner, nullptr) {
    pIvector_ = make_ivector_model(CFG_VPR::get_inst().wvpr_param_nIvectorType, pCfg_);
}

wVidInst::wVidInst(CFG_VPR* cfg, char*, IVectorBase* model)
    : pIvector_(model),
      nIvecRes_(0),
      pPlda_(nullptr),
      nIvecDim_(0),
      pCfg_(cfg),
      bStart_(0),
      pfIvec_(nullptr),
      fScore_(kVidClearedScore),
      iVid_(-1),
      iIvec_(-1),
      iRegWavId_(-1),
      iConvertWavId_(-1),
      nDim_(0) {
    // Writes into the caller's object. make_rlt reads this copy, which is refreshed again in stop.
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    memset(ivecRes_, 0, sizeof(ivecRes_));
}

wVidInst::~wVidInst() {
    delete pIvector_;
    try_free_mem();
}

void wVidInst::clear_result() {
    fScore_ = kVidClearedScore;
    iVid_ = iIvec_ = iRegWavId_ = iConvertWavId_ = -1;
}

// The buffer only grows, and nIvecDim_ is its capacity, not the current model's length. The first
// half holds the published vector, the second the newest one.
int wVidInst::try_malloc_mem() {
    const int dim = pIvector_ != nullptr ? pIvector_->get_dim() : 0;
    if (dim > nIvecDim_) {
        delete[] pfIvec_;
        pfIvec_ = new float[2 * static_cast<size_t>(dim)]();
        nIvecDim_ = dim;
    }
    return 0;
}

void wVidInst::try_free_mem() {
    delete[] pfIvec_;
    pfIvec_ = nullptr;
    nIvecDim_ = 0;
}

int wVidInst::start(const IVW_VPR_SET* list, int count) {
    PerfLogRpt trace("start");
    if (bStart_) return vpr_refuse("bStart_==false", "WVPR_ERROR_ALREADY_START", WVPR_ERROR_ALREADY_START);
    if (list == nullptr) return vpr_refuse("pVidResSet", "WVPR_ERROR_NULL_HANDLE", WVPR_ERROR_NULL_HANDLE);
    // Set before the model is tried, so after a failure below the instance still counts as started
    // and needs a stop before the next start. nDim_ = 0 marks that state for flush.
    bStart_ = 1;
    nDim_ = 0;
    if (pIvector_ == nullptr) {
        IVW_LOG(ERROR) << "start"
                       << " | no speaker model of kind " << CFG_VPR::get_inst().wvpr_param_nIvectorType
                       << " ERROR: ret = " << kVprNoResource;
        return kVprNoResource;
    }
    const int r = pIvector_->start(list, count);
    if (r != 0) return r;
    // Sized after every start, whatever the list held: flush and read_ivector need the buffer.
    const int dim = pIvector_->get_dim();
    if (dim <= 0) {
        IVW_LOG(ERROR) << "start"
                       << " | the speaker model has no embedding length"
                       << " ERROR: ret = " << kVprNoResource;
        return kVprNoResource;
    }
    try_malloc_mem();
    // Set only once the model has started and the buffer fits.
    nDim_ = dim;
    clear_result();
    pIvector_->reset();
    return 0;
}

int wVidInst::enroll_ivector(const IVW_VPR_SET* list, int count) {
    PerfLogRpt trace("enroll_ivector");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (list == nullptr) return vpr_refuse("pIvecRes", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (count > kVidMaxIvec) IVW_LOG(WARNING) << "Count of IVW_IVECTOR exceeds upper limit " << kVidMaxIvec;
    // A negative count becomes 0, and records beyond the limit are dropped while the call still
    // returns 0. Each call replaces the earlier list.
    nIvecRes_ = count < 0 ? 0 : count > kVidMaxIvec ? kVidMaxIvec : count;
    // Copies the record but not the data behind pData, which has to stay loaded while it is
    // enrolled.
    for (int i = 0; i < nIvecRes_; ++i) ivecRes_[i] = list[i];
    IVW_LOG(INFO) << "nIvecRes= " << count << ", nIvecRes_" << nIvecRes_;
    return 0;
}

int wVidInst::push(const short* scores) {
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (pIvector_ == nullptr) return kVprNoResource;
    return pIvector_->push(scores);
}

int wVidInst::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end) {
    PerfLogRpt trace("flush");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    // A start that failed leaves no model to ask or no buffer to fill.
    if (pIvector_ == nullptr || pfIvec_ == nullptr || nDim_ <= 0) return kVprNoResource;
    int k = -1;
    // The offset is the capacity, not nDim_: with a capacity of 400 and a model of 200, the newest
    // vector starts at 400.
    float* latest = pfIvec_ + nIvecDim_;
    const int r = pIvector_->flush(features, keyword, len, begin, end, k, latest);
    // k stays -1 unless the model sets a keyword, and then nothing is compared.
    if (k != -1) cal_similary(latest, k, nDim_);
    // Without a match so far the newest vector is published; once there is one, pfIvec_ keeps the
    // vector that made the best score.
    if (iIvec_ == -1) memcpy(pfIvec_, latest, sizeof(float) * static_cast<size_t>(nDim_));
    return r;
}

int wVidInst::cal_similary(const float* t, int k, int n) {
    for (int i = 0; i < nIvecRes_; ++i) {
        const IvecResIvw* res = static_cast<const IvecResIvw*>(ivecRes_[i].pData);
        if (res == nullptr || res->pMean == nullptr) continue;
        const int R = res->nConvertWavNum;
        if (R > 0) {
            // A record may hold R vectors end to end: with R = 3 and n = 200, nDim must be 600 and
            // vector j starts at j * 200. The product is taken in 64 bits so that it cannot
            // overflow. A mismatch ends the whole comparison.
            if (static_cast<long long>(R) * n != res->nDim) {
                IVW_LOG(ERROR) << "cal_similary"
                               << " | registerWavNum*nVecDim != nIvecDim, regisWav = " << R << " nVecDim = " << n
                               << " nIvecDim = " << res->nDim;
                return kVprUnmatchedRes;
            }
            for (int j = 0; j < R; ++j) make_rlt(res->pMean + static_cast<size_t>(j) * n, t, k, n, i, j, j);
        } else {
            // A vector of another model (or another length) has nothing to be compared with.
            if (res->nDim != n) {
                IVW_LOG(WARNING) << "cal_similary"
                                 << " | i-vector " << ivecRes_[i].nResID << " holds " << res->nDim
                                 << " floats, the model's are " << n << ": skipped";
                continue;
            }
            // The two -1 marks tell is_wakeup to leave out the wave numbers.
            make_rlt(res->pMean, t, k, n, i, -1, -1);
        }
    }
    return 0;
}

void wVidInst::make_rlt(const float* enrolled, const float* t, int k, int n, int i, int reg, int conv) {
    float s;
    if (pCfg_ != nullptr && pCfg_->wvpr_param_plda) {
        pIvector_->get_plda_res(&pPlda_, k);
        if (has_plda(pPlda_)) {
            s = plda_score(enrolled, t, n, *pPlda_);
        } else {
            IVW_LOG(WARNING) << "make_rlt"
                             << " | no PLDA parameters for keyword " << k << ": cosine score used";
            s = cosine_similary(enrolled, t, n);
        }
    } else {
        s = cosine_similary(enrolled, t, n);
    }
    // On equal scores the earlier vector stays, and a NaN score never wins because the comparison
    // is false.
    if (s > fScore_) {
        fScore_ = s;
        iVid_ = k;
        iIvec_ = i;
        iRegWavId_ = reg;
        iConvertWavId_ = conv;
        // t lies in the second half of the same buffer, so the ranges cannot overlap.
        memcpy(pfIvec_, t, sizeof(float) * static_cast<size_t>(n));
    }
}

float wVidInst::cosine_similary(const float* a, const float* b, int n) {
    // The comma operator drops the value of the logging call and returns -1.0f, the lowest cosine.
    if (a == nullptr) return vpr_refuse("pfVec1", "-1.0", -1), -1.0f;
    if (b == nullptr) return vpr_refuse("pfVec2", "-1.0", -1), -1.0f;
    float ab = 0.0f, aa = 0.0f, bb = 0.0f;
    for (int i = 0; i < n; ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    // Vectors (3, 4) and (4, 3) give 24 / (5 * 5) = 0.96. A zero vector gives NaN, which make_rlt
    // never keeps.
    return ab / (sqrtf(aa) * sqrtf(bb));
}

// Centres x on mu, projects it with the row-major matrix vv, scales the result to length 1 and
// then subtracts pldamean. A projection of (3, 4) becomes (0.6, 0.8) before that last step. out
// must not be x, since every row reads the whole of x.
int wVidInst::calcplda(const float* x, int n, const float* vv, const float* mu, const float* pldamean, float* out) {
    float norm = 0.0f;
    for (int r = 0; r < n; ++r) {
        float s = 0.0f;
        for (int c = 0; c < n; ++c) s += vv[static_cast<size_t>(r) * n + c] * (x[c] - mu[c]);
        out[r] = s;
        norm += s * s;
    }
    norm = sqrtf(norm);
    for (int r = 0; r < n; ++r) out[r] = out[r] / norm - pldamean[r];
    return 0;
}

// Computes e'Qe + t'Qt + 2 e'Pt with row-major n by n matrices. For n = 1, Q = -0.5, P = 1 and e =
// t = 1 the result is -0.5 - 0.5 + 2 = 1.
float wVidInst::get_llr_distance(const float* e, const float* t, int n, const float* P, const float* Q) {
    float eqe = 0.0f, tqt = 0.0f, ept = 0.0f;
    for (int r = 0; r < n; ++r) {
        float qe = 0.0f, qt = 0.0f, pt = 0.0f;
        const float* q = Q + static_cast<size_t>(r) * n;
        const float* p = P + static_cast<size_t>(r) * n;
        for (int c = 0; c < n; ++c) {
            qe += q[c] * e[c];
            qt += q[c] * t[c];
            pt += p[c] * t[c];
        }
        eqe += e[r] * qe;
        tqt += t[r] * qt;
        ept += e[r] * pt;
    }
    return eqe + tqt + 2.0f * ept;
}

float wVidInst::plda_score(const float* a, const float* b, int n, const PldaRes& r) {
    // Works on copies, so the enrolled data and the vector to be published stay as they are.
    std::vector<float> pa(static_cast<size_t>(n)), pb(static_cast<size_t>(n));
    calcplda(a, n, r.vv, r.mu, r.pldamean, pa.data());
    calcplda(b, n, r.vv, r.mu, r.pldamean, pb.data());
    return get_llr_distance(pa.data(), pb.data(), n, r.P, r.Q);
}

int wVidInst::is_wakeup(char* buffer, int length) {
    PerfLogRpt trace("is_wakeup");
    if (!bStart_) return vpr_refuse("bStart_", "false", 0);
    if (buffer == nullptr) return vpr_refuse("pRlt", "false", 0);
    if (length == 0) return vpr_refuse("nLen", "false", 0);
    IVW_LOG(INFO) << "iVid_= " << iVid_ << ", iIvec_= " << iIvec_;
    int written = 0;
    // The list may have been replaced by a shorter one since the match, so the index is checked
    // again. A negative length passes the test for 0 above and is stopped here.
    if (iIvec_ >= 0 && iIvec_ < nIvecRes_ && length > 0) {
        buffer[0] = '\0';
        const char* name = nullptr;
        float threshold = 0.0f;
        if (pIvector_->get_keyword_info(iVid_, &name, threshold) != 0 || name == nullptr) name = "";
        const int id = ivecRes_[iIvec_].nResID;
        // snprintf counts its terminator within room, so a length of 64 leaves 62 characters and
        // longer text is cut. With a length of 1 it writes nothing, and the terminator set above
        // stands.
        const size_t room = static_cast<size_t>(length - 1);
        if (iConvertWavId_ == -1) {
            snprintf(buffer, room,
                     ",{\"vid\":[{\"keyword\":\"%s\",\"ivectorId\":\"%d\",\"score\":\"%.4f\",\"suggest_threshold\":"
                     "\"%.4f\"}]}",
                     name, id, static_cast<double>(fScore_), static_cast<double>(threshold));
        } else {
            snprintf(buffer, room,
                     ",{\"vid\":[{\"keyword\":\"%s\",\"ivectorId\":\"%d\",\"score\":\"%.4f\",\"suggest_threshold\":"
                     "\"%.4f\",\"regWavId\":\"%d\",\"convertWavId\":\"%d\"}]}",
                     name, id, static_cast<double>(fScore_), static_cast<double>(threshold), iRegWavId_,
                     iConvertWavId_);
        }
        IVW_LOG(INFO) << "keyword: " << name << ", ivectorId: " << id << ", score: " << fScore_;
        written = 1;
    }
    // Runs whether or not there was a match, so each result is reported once and the next keyword
    // starts afresh.
    clear_result();
    if (pIvector_ != nullptr) pIvector_->reset();
    return written;
}

int wVidInst::read_ivector(char* buffer, int length, int& written) {
    PerfLogRpt trace("read_ivector");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (buffer == nullptr) return vpr_refuse("pValue", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    const int dim = pfIvec_ != nullptr ? nDim_ : 0;
    // Four bytes per float plus a terminator: 200 values need 801 bytes. When the buffer is too
    // small, written is left unchanged.
    const long long need = 4LL * dim + 1;
    if (length < need) {
        IVW_LOG(ERROR) << "read_ivector"
                       << " | Result buffer is NOT enough, need " << need << " ERROR: ret = " << kVprBufferTooSmall;
        return kVprBufferTooSmall;
    }
    if (dim > 0) memcpy(buffer, pfIvec_, sizeof(float) * static_cast<size_t>(dim));
    written = 4 * dim;
    // The bytes before it are raw floats and may contain zeros, so the reader must go by written,
    // not by the terminator.
    buffer[written] = '\0';
    return 0;
}

void wVidInst::get_rlt(char* buffer, int length) {
    if (pIvector_ != nullptr) pIvector_->get_age_gender_rlt(buffer, length);
}

int wVidInst::reset() {
    PerfLogRpt trace("reset");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    // The enrolled list and the model stay bound; only the pending result and the model's running
    // state go.
    clear_result();
    if (pIvector_ != nullptr) pIvector_->reset();
    return 0;
}

int wVidInst::stop() {
    PerfLogRpt trace("stop");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    clear_result();
    // The enrolled records are forgotten, so they have to be given again after the next start.
    nIvecRes_ = 0;
    // The model's code is kept for the caller, but the instance ends up stopped whatever it is.
    const int r = pIvector_ != nullptr ? pIvector_->stop() : 0;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    bStart_ = 0;
    nDim_ = 0;
    pPlda_ = nullptr;
    return r;
}

}  // namespace IVW
