/*
 * Estimates a speaker embedding from per-frame state posteriors and PLP features. push turns
 * acoustic scores into posteriors over the states the bound keywords use and keeps them in a ring;
 * flush combines ring and features into zero- and first-order statistics for a keyword's states,
 * solves a small linear system for the embedding and empties the ring. start builds the map from
 * state id to posterior position on which both rely, so it must succeed before frames are pushed.
 * The statistics buffers are shared by all keywords and cleared for each calculation.
 */
#include "ivector_dnn.h"

#include <math.h>
#include <string.h>

#include <set>
#include <string>

#include "log/logging.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
#include "vpr_log.h"

namespace IVW {

namespace {

const int kTypeSize = 16;
// Smallest pivot magnitude that tri_invert will divide by.
const float kPrecisionFloor = 1e-30f;
const double kMinStateWeight = 1e-5;
const float kPriorShare = 0.25f;
const float kScoreScale = 256.0f;

// The distinct state ids of one keyword entry, ascending; the count is clamped to the entry's room.
std::set<short> states_of(const KeyWord_Arc& arc) {
    std::set<short> out;
    int n = arc.state_count;
    if (n < 0) n = 0;
    if (n > kKeywordMaxStates) n = kKeywordMaxStates;
    for (int i = 0; i < n; ++i) out.insert(arc.states[i]);
    return out;
}

// The entry's label, or null when its index lies outside the net's labels.
const char* label_of(const KeywordNet& net, const KeyWord_Arc& arc) {
    if (net.labels == nullptr || arc.label_index < 0 || arc.label_index >= net.label_count) return nullptr;
    return net.labels[arc.label_index];
}

// A null on either side never matches, so unnamed models and entries with a bad label index drop
// out of the searches without a separate test.
bool label_equals(const char* label, const char* name) {
    return label != nullptr && name != nullptr && strncmp(label, name, kKeywordLabelSize) == 0;
}

}  // namespace

// ---- matrix routines ----------------------------------------------------------------------------

int is_decompose(const float* A, float* L, int n) {
    // Cholesky factorisation A = L Lᵀ, row by row: each entry is A's value less the products of
    // entries already found. Only A's lower triangle is read. For example [[4, 2], [2, 5]] gives
    // [[2, 0], [1, 2]], from 2 / 2 = 1 and sqrt(5 - 1) = 2.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            float b = A[i * n + j];
            for (int m = 0; m < j; ++m) b -= L[i * n + m] * L[j * n + m];
            if (j == i) {
                // The negated test refuses NaN together with zero and negative pivots; these mean
                // that A is not positive definite.
                if (!(b > 0.0f)) return 1;
                L[i * n + i] = static_cast<float>(sqrt(static_cast<double>(b)));
            } else {
                if (L[j * n + j] == 0.0f) return 2;
                L[i * n + j] = b / L[j * n + j];
            }
        }
    }
    // The loops above never write the upper triangle, where the caller's buffer may still hold old
    // values.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) L[i * n + j] = 0.0f;
    return 0;
}

int tri_invert(float* L, float* X, int n) {
    // Row operations that reduce L to the identity are applied to an identity in X, which ends as
    // the inverse; L is consumed. [[2, 0], [1, 2]] gives [[0.5, 0], [-0.25, 0.5]].
    init_matrix(X, n, n);
    for (int i = 0; i < n; ++i) X[i * n + i] = 1.0f;
    for (int i = 0; i < n; ++i) {
        const float p = L[i * n + i];
        if (!(fabsf(p) >= kPrecisionFloor)) {
            // A tiny or NaN pivot wipes L and leaves X half reduced, so neither is usable after a
            // non-zero return.
            init_matrix(L, n, n);
            return 1;
        }
        L[i * n + i] = 1.0f;
        const float inv = 1.0f / p;
        float* xi = X + i * n;
        for (int m = 0; m <= i; ++m) xi[m] *= inv;
        for (int r = i + 1; r < n; ++r) {
            const float f = L[r * n + i];
            if (f == 0.0f) continue;
            float* xr = X + r * n;
            for (int m = 0; m <= r; ++m) xr[m] -= f * xi[m];
            L[r * n + i] = 0.0f;
        }
    }
    return 0;
}

int init_matrix(float* buf, int rows, int cols) {
    if (buf == nullptr) return -1;
    // Non-positive sizes clear nothing and still count as success; only a null buffer is reported.
    if (rows > 0 && cols > 0) memset(buf, 0, sizeof(float) * static_cast<size_t>(rows) * static_cast<size_t>(cols));
    return 0;
}

int invert_matrix(float* A, float* B, int n) {
    // The two buffers trade roles: B first takes the factor L, A is then overwritten with L⁻¹, and
    // B is cleared to receive the product. The input is therefore lost, and after a failure B
    // holds no inverse. For [[4, 2], [2, 5]] the result is [[0.3125, -0.125], [-0.125, 0.25]].
    int r = is_decompose(A, B, n);
    if (r != 0) return r;
    r = tri_invert(B, A, n);
    if (r != 0) return r;
    init_matrix(B, n, n);
    // Upper triangle of Aᵀ·A, A = L⁻¹ lower-triangular: row i contributes from column m on.
    for (int i = 0; i < n; ++i) {
        const float* ai = A + i * n;
        for (int j = 0; j <= i; ++j) {
            const float aij = ai[j];
            if (aij == 0.0f) continue;
            float* bj = B + j * n;
            for (int m = j; m <= i; ++m) bj[m] += aij * ai[m];
        }
    }
    // The sums above cover only m >= j; symmetry supplies the lower half.
    for (int j = 0; j < n; ++j)
        for (int m = j + 1; m < n; ++m) B[m * n + j] = B[j * n + m];
    return 0;
}

// ---- model --------------------------------------------------------------------------------------

DNN_iVector::DNN_iVector(CFG_VPR* cfg) : pCfg_(cfg), pArcNet_(new KeywordNet()) {
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    // A count of -1 marks a table without entries, in which own_entry_of finds nothing.
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
}

DNN_iVector::~DNN_iVector() {
    delete pArcNet_;
    try_free_mem();
}

void DNN_iVector::try_free_mem() {
    delete pPostPool_;
    pPostPool_ = nullptr;
    // Swapping with a temporary gives the storage back, which clear() need not do. The capacities
    // drop to 0 as well, so that try_malloc_mem allocates again.
    std::vector<float>().swap(pfPost_);
    std::vector<float>().swap(pfN_);
    std::vector<float>().swap(pfF_);
    std::vector<float>().swap(pfL_);
    std::vector<float>().swap(pfLInv_);
    std::vector<float>().swap(pfLin_);
    nState_ = nStateCap_ = nIvecDimCap_ = 0;
}

void DNN_iVector::release_net() {
    release_keyword_entries(*pArcNet_);
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
}

int DNN_iVector::start(const IVW_VPR_SET* list, int count) {
    if (list == nullptr) count = 0;
    for (int i = 0; i < count; ++i) {
        if (vpr_set_is(list[i], "IVW_MLP")) {
            if (list[i].pData == nullptr) return vpr_fail("MLP Res is NULL", kVprNoResource);
            pMlpRes_ = static_cast<IvwMemResBase*>(list[i].pData);
        } else if (vpr_set_is(list[i], "IVW_VID")) {
            if (list[i].pData == nullptr) return vpr_fail("VID Res is NULL", kVprNoResource);
            pVidRes_ = static_cast<const VprMemResIvw*>(list[i].pData);
        }
    }
    if (pMlpRes_ == nullptr || pVidRes_ == nullptr) return vpr_fail("Invalid VPR_RES", kVprNoResource);
    const VprMemResIvw& vid = *pVidRes_;
    const int K = vid.nModelNum;
    // The frames are the 39-value PLP frames: a model of another width would read past them.
    if (K < 0 || K > kVprMaxModels || vid.nFeaDim <= 0 || vid.nFeaDim > kPlpDim || vid.nTRowRatio <= 0)
        return vpr_fail("Invalid VPR_RES", kVprNoResource);
    const int outdim = pMlpRes_->get_outdim();
    if (pMlpRes_->get_prior() == nullptr || outdim <= 0) return vpr_fail("Invalid VPR_RES", kVprNoResource);
    for (int k = 0; k < K; ++k) {
        plda_[k].mat0 = vid.plda[k].pMat0;
        plda_[k].pldamean = vid.plda[k].pPldaMean;
        plda_[k].mu = vid.plda[k].pMu;
        plda_[k].P = vid.plda[k].pP;
        plda_[k].Q = vid.plda[k].pQ;
        plda_[k].vv = vid.plda[k].pVv;
    }

    // From here until the counts are set after the matching, the table reads as empty, so a start
    // that fails part-way leaves no entry for own_entry_of to find.
    release_net();
    if (K > 0) {
        pArcNet_->arcs = new KeyWord_Arc[K];
        pArcNet_->labels = new char[K][kKeywordLabelSize];
        for (int k = 0; k < K; ++k) {
            memset(&pArcNet_->arcs[k], 0, sizeof(KeyWord_Arc));
            blank_keyword_arc(pArcNet_->arcs[k]);
            memset(pArcNet_->labels[k], 0, kKeywordLabelSize);
        }
    }
    std::set<short> all;
    int j = 0;
    // Two places in the list belong to the acoustic and speaker resources, so keywords need a
    // third, and at most count - 2 keyword records are examined: 3 in a list of 5.
    if (count >= 3 && K >= 1) {
        int seen = 0;
        for (int i = 0; i < count && seen < count - 2 && j < K; ++i) {
            if (!vpr_set_is(list[i], "IVW_KEYWORD")) continue;
            ++seen;
            const KeywordNet* net = static_cast<const KeywordNet*>(list[i].pData);
            if (net == nullptr) {
                IVW_LOG(WARNING) << "Keyword Res is NULL, strType: "
                                 << std::string(list[i].szType, strnlen(list[i].szType, kTypeSize))
                                 << ", nId: " << list[i].nResID;
                continue;
            }
            for (int e = 0; e < net->arc_count && net->arcs != nullptr && j < K; ++e) {
                const KeyWord_Arc& arc = net->arcs[e];
                const char* label = label_of(*net, arc);
                for (int k = 0; k < K && j < K; ++k) {
                    if (!label_equals(label, vid.pName[k])) continue;
                    const std::set<short> states = states_of(arc);
                    // Model statistics are paired with states by ascending id, so a different
                    // number of distinct states would set means and matrices against the wrong
                    // posteriors.
                    if (static_cast<int>(states.size()) != vid.nWeightDim[k])
                        return vpr_fail("Unmatched VPR-RES and KEYWORD-RES", kVprUnmatchedRes);
                    // The posteriors index the acoustic scores and priors by state id.
                    if (*states.begin() < 0 || *states.rbegin() >= outdim)
                        return vpr_fail("Unmatched VPR-RES and KEYWORD-RES", kVprUnmatchedRes);
                    // Entries land in the order they are matched, not in model order, which is why
                    // flush looks them up by name. The label index is rewritten below because the
                    // copied one refers to the source net's labels.
                    pArcNet_->arcs[j] = arc;
                    memset(pArcNet_->labels[j], 0, kKeywordLabelSize);
                    // Copying one character less than the cleared room keeps a terminator even
                    // after a long name.
                    strncpy(pArcNet_->labels[j], vid.pName[k], kKeywordLabelSize - 1);
                    pArcNet_->arcs[j].label_index = static_cast<int16_t>(j);
                    ++j;
                    all.insert(states.begin(), states.end());
                }
            }
        }
    }
    if (all.empty()) return vpr_fail("Invalid VPR_RES", kVprNoResource);
    pArcNet_->arc_count = j;
    pArcNet_->label_count = j;
    mapState_.clear();
    short index = 0;
    // The states of all bound keywords share one dense numbering in ascending order: ids 3, 7 and
    // 12 become positions 0, 1 and 2 of a posterior frame.
    for (short s : all) mapState_[s] = index++;
    vPost_.resize(kVprRingSize);
    try_malloc_mem();
    reset();
    return 0;
}

int DNN_iVector::try_malloc_mem() {
    const VprMemResIvw& vid = *pVidRes_;
    int s = 0;
    for (int k = 0; k < vid.nModelNum; ++k)
        if (vid.nWeightDim[k] > s) s = vid.nWeightDim[k];
    if (nStateCap_ < s) {
        nStateCap_ = s;
        pfN_.assign(static_cast<size_t>(s), 0.0f);
        pfF_.assign(static_cast<size_t>(s) * vid.nFeaDim, 0.0f);
    }
    // Sized for the largest feature dimension a model can have, so a later model fits too.
    if (pfF_.size() < static_cast<size_t>(nStateCap_) * kPlpDim)
        pfF_.assign(static_cast<size_t>(nStateCap_) * kPlpDim, 0);
    const int r = vid.nTRowRatio;
    if (nIvecDimCap_ < r) {
        nIvecDimCap_ = r;
        pfL_.assign(static_cast<size_t>(r) * r, 0.0f);
        pfLInv_.assign(static_cast<size_t>(r) * r, 0.0f);
        pfLin_.assign(static_cast<size_t>(r), 0.0f);
    }
    const int want = static_cast<int>(mapState_.size());
    if (nState_ < want) {
        // A non-zero wvpr_param_nIvectorType makes frames as wide as the acoustic model's output,
        // otherwise they hold just the mapped states. The width never shrinks on a later start;
        // push fills the surplus with zeros.
        nState_ = pCfg_ != nullptr && pCfg_->wvpr_param_nIvectorType != 0 ? pMlpRes_->get_outdim() : want;
        if (nState_ < want) nState_ = want;
        pfPost_.assign(static_cast<size_t>(nState_), 0.0f);
        delete pPostPool_;
        // Room for one block of nState_ floats per ring slot. push relies on this by freeing the
        // oldest block of a full ring before it takes a new one.
        pPostPool_ = new FixElementMemPool<float>(kVprRingSize * nState_, nState_);
    }
    return 0;
}

int DNN_iVector::stop() {
    release_net();
    pVidRes_ = nullptr;
    pMlpRes_ = nullptr;
    mapState_.clear();
    if (pPostPool_ != nullptr) pPostPool_->reset();
    vPost_.clear();
    // These records are what get_plda_res hands out by address, so a caller still holding one sees
    // null arrays after a stop.
    for (PldaRes& p : plda_) p = PldaRes();
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int DNN_iVector::push(const short* scores) {
    if (scores == nullptr) {
        IVW_LOG(ERROR) << "para "
                       << "pPosterior"
                       << " is NULL. "
                       << "WVPR_ERROR_INVALID_PARA_VALUE"
                       << "=" << WVPR_ERROR_INVALID_PARA_VALUE;
        return WVPR_ERROR_INVALID_PARA_VALUE;
    }
    if (pMlpRes_ == nullptr || pPostPool_ == nullptr) return WVPR_ERROR_NOT_START;
    if (vPost_.full()) {
        pPostPool_->Free(vPost_.front());
        vPost_.pop_front();
    }
    const short* prior = static_cast<const short*>(pMlpRes_->get_prior());
    float* p = pfPost_.data();
    float sum = 0.0f;
    for (const auto& s : mapState_) {
        // Scores and priors are read by state id, which start checked against the output count,
        // and written by dense position. A score of 512 with a prior of 256 gives exp((512 - 64) /
        // 256) = exp(1.75), about 5.75.
        p[s.second] = expf((static_cast<float>(scores[s.first]) - kPriorShare * prior[s.first]) / kScoreScale);
        sum += p[s.second];
    }
    // Very low scores can underflow to zero for every mapped state; dividing by 1 then stores an
    // all-zero frame instead of NaN.
    if (!(sum > 0.0f)) sum = 1.0f;
    float* frame = pPostPool_->Malloc();
    if (frame == nullptr) return WVPR_ERROR_NOT_START;
    // The division makes the mapped states sum to 1 among themselves, leaving out states that no
    // bound keyword uses: raw values 3 and 1 become 0.75 and 0.25.
    for (int i = 0; i < nState_; ++i) frame[i] = i < static_cast<int>(mapState_.size()) ? p[i] / sum : 0.0f;
    vPost_.push_back(frame);
    return 0;
}

int DNN_iVector::own_entry_of(const char* name) const {
    for (int j = 0; j < pArcNet_->arc_count; ++j)
        if (label_equals(pArcNet_->labels[j], name)) return j;
    return -1;
}

int DNN_iVector::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                       float* out) {
    int ret = 0;
    index = -1;
    // The copy stops at len or at an earlier terminator, so keyword need not be terminated.
    const std::string word = keyword != nullptr && len > 0 ? std::string(keyword, strnlen(keyword, len)) : "";
    if (pVidRes_ == nullptr) {
        ret = WVPR_ERROR_NOT_START;
    } else if (features == nullptr || out == nullptr) {
        ret = WVPR_ERROR_INVALID_PARA;
    } else if (!word.empty() && word != "undefine") {
        const VprMemResIvw& vid = *pVidRes_;
        for (int k = 0; k < vid.nModelNum && index < 0; ++k)
            if (vid.pName[k] != nullptr && word == vid.pName[k]) index = k;
        const int entry = index < 0 ? -1 : own_entry_of(word.c_str());
        // A name missing from the model or from the keyword table is logged but is no error: ret
        // stays 0, and index -1 tells the caller that out was not written.
        if (index < 0) {
            IVW_LOG(INFO) << "WARNING: VPR RES is NOT found for \"" << word << "\" INFO: ret = " << 0;
        } else if (entry < 0) {
            index = -1;
            IVW_LOG(INFO) << "WARNING: KEYWORD RES is NOT found for \"" << word << "\" INFO: ret = " << 0;
        } else {
            ret = calculate_ivector(features, index, entry, begin, end, out);
            if (ret != 0) {
                index = -1;
                IVW_LOG(ERROR) << "calculate i-vector fail, keyword = " << word << " ERROR: ret = " << ret;
            }
        }
    } else {
        const VprMemResIvw& vid = *pVidRes_;
        // Models without a keyword entry are skipped. The others write to the same out, so the
        // last one calculated is what remains, and the first failure ends the loop.
        for (int n = 0; n < vid.nModelNum && ret == 0; ++n) {
            const int entry = own_entry_of(vid.pName[n]);
            if (entry < 0) continue;
            ret = calculate_ivector(features, n, entry, begin, end, out);
            if (ret != 0)
                IVW_LOG(ERROR) << "calculate i-vector fail, keyword = " << vid.pName[n] << " ERROR: ret = " << ret;
        }
        index = ret == 0 ? vid.nModelNum - 1 : -1;
    }
    // Every posterior frame is in the ring, so emptying it gives them all back to the pool.
    vPost_.clear();
    if (pPostPool_ != nullptr) pPostPool_->reset();
    return ret;
}

int DNN_iVector::calculate_ivector(const VprLPCC* features, int k, int j, int begin, int end, float* out) {
    if (j < 0 || j >= pArcNet_->arc_count) {
        IVW_LOG(ERROR) << "calculate_ivector"
                       << " | iDecKeyword invalid. iDecKeyword = " << j
                       << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA_VALUE;
        return WVPR_ERROR_INVALID_PARA_VALUE;
    }
    const VprMemResIvw& vid = *pVidRes_;
    if (k < 0 || k >= vid.nModelNum) return vpr_fail("Gauss number is unmatched", kVprUnmatchedRes);
    const std::set<short> states = states_of(pArcNet_->arcs[j]);
    const int S = vid.nWeightDim[k], D = vid.nFeaDim, R = vid.nTRowRatio;
    // Besides matching entry and model, this keeps S and R within the buffers that try_malloc_mem
    // sized.
    if (static_cast<int>(states.size()) != S || S > nStateCap_ || R > nIvecDimCap_)
        return vpr_fail("Gauss number is unmatched", kVprUnmatchedRes);
    std::vector<int> idx;
    idx.reserve(states.size());
    // Lists, for the c-th state of this keyword, its place in the shared posterior frame: with ids
    // 3, 7 and 12 mapped to 0, 1 and 2, a keyword using 3 and 12 gets 0 and 2.
    for (short s : states) {
        auto it = mapState_.find(s);
        if (it == mapState_.end()) return vpr_fail("Gauss number is unmatched", kVprUnmatchedRes);
        idx.push_back(it->second);
    }
    // An empty span passes this test on purpose of the end > begin condition: no frame is added,
    // the linear term stays zero and the result is an all-zero embedding with return value 0.
    if (end > begin && (vPost_.empty() || features->get_plp_end() <= features->get_plp_begin())) {
        IVW_LOG(ERROR) << "para "
                       << "vFeaInput.size()>0"
                       << " is NULL. "
                       << "WVPR_ERROR_INVALID_PARA"
                       << "=" << WVPR_ERROR_INVALID_PARA;
        return WVPR_ERROR_INVALID_PARA;
    }
    float* N = pfN_.data();
    float* F = pfF_.data();
    float* L = pfL_.data();
    float* lin = pfLin_.data();
    init_matrix(N, 1, S);
    init_matrix(F, S, D);
    init_matrix(L, R, R);
    init_matrix(lin, 1, R);
    for (int t = begin; t < end; ++t) {
        const float* post = vPost_[t];
        // Posteriors are indexed by the span's own frame numbers, while PLP frames count from 0 at
        // the start of the span.
        const float* x = features->get_plp_at(t - begin);
        for (int c = 0; c < S; ++c) {
            const float p = post[idx[c]];
            N[c] += p;
            // F is stored by dimension first, with stride S; the centring and projection loops
            // below depend on that layout.
            for (int d = 0; d < D; ++d) F[d * S + c] += x[d] * p;
        }
    }
    const float* mean = vid.pMean[k];
    // Centres the first-order sums after the frame loop, which equals subtracting the mean from
    // each frame. Posteriors 0.5 and 1 with values 2 and 4 and mean 3 give N = 1.5 and F = 5 - 4.5
    // = 0.5.
    for (int d = 0; d < D; ++d)
        for (int c = 0; c < S; ++c) F[d * S + c] += -mean[c * D + d] * N[c];
    // The system matrix starts as the identity, so with little speech the embedding is drawn
    // towards zero and an empty span still leaves an invertible matrix.
    for (int r = 0; r < R; ++r) L[r * R + r] = 1.0f;
    const float* weight = vid.pWeight[k];
    for (int c = 0; c < S; ++c) {
        // States with negligible or NaN weight are left out of both the matrix and the linear
        // term, keeping the two sides consistent.
        if (!(static_cast<double>(weight[c]) > kMinStateWeight)) continue;
        const float* tvt = vid.pTVarTTrans[k] + static_cast<size_t>(c) * R * R;
        const float* tv = vid.pTVar[k] + static_cast<size_t>(c) * R * D;
        const float n = N[c];
        for (int i = 0; i < R * R; ++i) L[i] += tvt[i] * n;
        for (int r = 0; r < R; ++r) {
            float sum = 0.0f;
            for (int d = 0; d < D; ++d) sum += tv[r * D + d] * F[d * S + c];
            lin[r] += sum;
        }
    }
    float* inv = pfLInv_.data();
    // Solves L w = lin through the explicit inverse, which destroys L; it is rebuilt on the next
    // call. With R = 1, a count of 3, a matrix entry of 1 and lin = 2, L is 1 + 3 = 4 and the
    // result 2 / 4 = 0.5.
    if (invert_matrix(L, inv, R) != 0) return vpr_fail("Invert_matrix fail", kVprInvertFail);
    for (int r = 0; r < R; ++r) {
        float sum = 0.0f;
        for (int q = 0; q < R; ++q) sum += inv[r * R + q] * lin[q];
        out[r] = sum;
    }
    return 0;
}

int DNN_iVector::get_dim() { return pVidRes_ != nullptr ? pVidRes_->nTRowRatio : 0; }

void DNN_iVector::get_plda_res(const PldaRes** out, int k) {
    if (out == nullptr || pVidRes_ == nullptr || k < 0 || k >= pVidRes_->nModelNum) return;
    *out = &plda_[k];
}

int DNN_iVector::reset() {
    // Only the working buffers are zeroed. Posterior frames already pushed stay in the ring until
    // flush or stop empties it.
    for (std::vector<float>* v : {&pfN_, &pfF_, &pfL_, &pfLInv_, &pfLin_}) std::fill(v->begin(), v->end(), 0.0f);
    return 0;
}

int DNN_iVector::get_keyword_info(int k, const char** name, float& threshold) {
    // On this error neither name nor threshold is written.
    if (name == nullptr || pVidRes_ == nullptr || k < 0 || k >= pVidRes_->nModelNum) return WVPR_ERROR_INVALID_PARA;
    *name = pVidRes_->pName[k];
    threshold = pVidRes_->fThreshold[k];
    return 0;
}

int DNN_iVector::get_age_gender_rlt(char*, int) { return 0; }

}  // namespace IVW
