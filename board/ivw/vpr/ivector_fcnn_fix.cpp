/*
 * Computes speaker embeddings and up to two classifier heads, gender and age, with an integer
 * convolutional network. start collects the resources from the list, checks them and sizes the
 * buffers. flush then runs each bound head through run_head and afterwards the keyword's speaker
 * network; all of them go through calculate_ivector, which reuses the same two buffers and
 * scratch, so the runs must follow one another. Activations stay integers until the last layer,
 * whose outputs are averaged over time into floats. Head probabilities stay in the object until
 * get_age_gender_rlt prints them.
 */
#include "ivector_fcnn_fix.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "convop.h"
#include "log/logging.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
#include "vpr_log.h"
#include "vpr_res_bind.h"
#include "vpr_unaligned.h"

namespace IVW {

namespace {

// These kinds are both the keys of heads_ and the index of a group of three in fHead_: gender uses
// slots 0 to 2, age 3 to 5.
const int kHeadGender = 0;
const int kHeadAge = 1;

// Adds as unsigned, where overflow is defined, so that 2147483647 + 1 gives -2147483648 instead of
// undefined signed overflow.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3, because the cast truncates. The rounded
// value must fit 32 bits.
int32_t round_away(double v) { return static_cast<int32_t>(v > 0 ? v + 0.5 : v - 0.5); }

// Row length of the classifier weights, rounded up to a multiple of 32: 100 gives 128, while 64
// stays 64.
int fc_stride(int dim) { return (dim + 31) / 32 * 32; }

// Whether a network can run: its layers hold together, it has an input map and an embedding, and
// a span of 256 frames keeps a width after the convolutions.
bool model_usable(const FullyCnnVectorFixRes& m) {
    if (!fcnn_fix_check_model(m) || m.pMean == nullptr || m.pVar == nullptr || m.nDim <= 0) return false;
    if (m.nDim != m.layer[m.nLayerNum - 1].nOutChannel) return false;
    // Only the width is judged here, as it depends on the model alone. Whether frames survive
    // depends on the span and is checked in calculate_ivector.
    int frames = kFcnnFixMaxFrames, width = kFcnnFeatureDim;
    for (int l = 0; l < m.nLayerNum - 1; ++l) fcnn_fix_pool_sizes(l, m.nLayerNum, frames, width);
    return width >= 1;
}

bool resource_usable(const FullyCnnFixModel& r, bool head, int classes) {
    if (r.nKeywordNum < 0 || r.nKeywordNum > kVprMaxKeywords || (head && r.nKeywordNum < 1)) return false;
    for (int k = 0; k < r.nKeywordNum; ++k)
        if (!model_usable(r.res[k])) return false;
    if (!head) return true;
    // The head runs the first network and its classifier into `classes` result slots.
    const FullyCnnVectorFixRes& m = r.res[0];
    // nFcDim may not exceed classes, because run_head writes one score and one slot per class into
    // arrays of three.
    return m.pFcWeight != nullptr && m.pFcBias != nullptr && m.nFcDim >= 1 && m.nFcDim <= classes;
}

}  // namespace

// Turns scores into shares of their sum through a table instead of a computed function; the float
// model uses it as well. scores and probs must hold classes values each.
void fcnn_head_probabilities(const float* scores, int classes, float* probs) {
    float sum = 0.0f;
    for (int t = 0; t < classes; ++t) {
        // The index drops the fraction, so scores 2.1 and 2.7 both select entry 13 and get equal
        // shares. The clamp keeps it in the table: -20 selects entry 0 and 30 selects entry 20.
        int j = static_cast<int>(scores[t] + 11.0f);
        j = std::min(std::max(j, 0), 20);
        probs[t] = CONVOP::Tab_E[j];
        sum += probs[t];
    }
    for (int t = 0; t < classes; ++t) probs[t] = sum > 0.0f ? probs[t] / sum : 0.0f;
}

FulllyCnnFix_iVector::FulllyCnnFix_iVector(CFG_VPR* cfg) : pCfg_(cfg), pArcNet_(new KeywordNet()) {
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
    // The thread count is read before the settings are refreshed below, so the pool uses the value
    // the caller passed in.
    pool_.reset(new MatrixMulThreadPool(pCfg_ != nullptr ? pCfg_->wvpr_param_nCalThread
                                                         : CFG_VPR::get_inst().wvpr_param_nCalThread));
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
}

FulllyCnnFix_iVector::~FulllyCnnFix_iVector() {
    release_net();
    delete pArcNet_;
}

void FulllyCnnFix_iVector::release_net() {
    release_keyword_entries(*pArcNet_);
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
}

// Binds a speaker resource, heads, or both. Any failure clears every binding, so flush never sees
// part of a list. When a name occurs twice, the later entry wins.
int FulllyCnnFix_iVector::start(const IVW_VPR_SET* list, int count) {
    if (list == nullptr) count = 0;
    heads_.clear();
    pVprRes_ = nullptr;
    for (int i = 0; i < count; ++i) {
        const FullyCnnFixModel* r = nullptr;
        int ret = 0;
        if (vpr_set_is(list[i], "IVW_VPR_MLP")) {
            ret = bind_speaker_res(list[i], kFullyCnnVectorFix, "VID Res is NULL", r);
            if (ret == 0) pVprRes_ = r;
        } else if (vpr_set_is(list[i], "IVW_GENDER_MLP")) {
            ret = bind_speaker_res(list[i], kFullyCnnVectorFix, "gender res is NULL", r);
            if (ret == 0) heads_[kHeadGender] = r;
        } else if (vpr_set_is(list[i], "IVW_CNN_AGE")) {
            ret = bind_speaker_res(list[i], kFullyCnnVectorFix, "age res is NULL", r);
            if (ret == 0) heads_[kHeadAge] = r;
        }
        if (ret != 0) {
            pVprRes_ = nullptr;
            heads_.clear();
            return ret;
        }
    }
    if (pVprRes_ == nullptr && heads_.empty()) return vpr_fail("start | CNNVector Res is NULL", kVprNoResource);
    // Shapes come from the file: refuse what the layer paths or the result slots cannot hold.
    bool ok = pVprRes_ == nullptr || resource_usable(*pVprRes_, false, 0);
    for (const auto& h : heads_) ok = ok && resource_usable(*h.second, true, 3);
    if (!ok) {
        pVprRes_ = nullptr;
        heads_.clear();
        return vpr_fail("start | Invalid VPR_RES", kVprNoResource);
    }
    if (pVprRes_ != nullptr) {
        const int K = pVprRes_->nKeywordNum;
        // The old entries go first, so a second start does not add to them. Without a speaker
        // resource the keyword net is left as it is.
        release_net();
        copy_keyword_entries(*pArcNet_, pVprRes_->pKeyword, K, list, count);
    }
    try_malloc_mem();
    return 0;
}

int FulllyCnnFix_iVector::try_malloc_mem() {
    // Every bound resource counts: a head's network may be larger than the speaker's.
    size_t need = 0;
    std::vector<const FullyCnnFixModel*> all;
    if (pVprRes_ != nullptr) all.push_back(pVprRes_);
    for (const auto& h : heads_) all.push_back(h.second);
    for (const FullyCnnFixModel* r : all)
        for (int k = 0; k < r->nKeywordNum; ++k) {
            const FullyCnnVectorFixRes& m = r->res[k];
            // need counts elements, not bytes, and is the largest demand of any layer, the input
            // or the embedding sums. The input alone takes 40 × 256 = 10240.
            need = std::max(need, fcnn_fix_cells(m, kFcnnFixMaxFrames));
            need = std::max(need, static_cast<size_t>(kFcnnFeatureDim) * kFcnnFixMaxFrames);
            need = std::max(need, static_cast<size_t>(m.nDim) * kFcnnFixMaxFrames);
        }
    // Grows only, so a later start with a smaller model keeps the larger buffers.
    if (need > nCap_) {
        bufA_.assign(need, 0);
        bufB_.assign(need, 0);
        nCap_ = need;
    }
    if (need > nScratchCap_) {
        scratch_.assign(need, 0);
        nScratchCap_ = need;
    }
    return 0;
}

int FulllyCnnFix_iVector::stop() {
    release_net();
    pVprRes_ = nullptr;
    pCurModel_ = nullptr;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int FulllyCnnFix_iVector::get_dim() { return keyword_model_dim(pVprRes_); }

int FulllyCnnFix_iVector::get_keyword_info(int k, const char** name, float& threshold) {
    return keyword_model_info(pVprRes_, k, name, threshold);
}

// Runs one network over the span and writes nDim floats to out. The span must not be empty; frames
// past the first 256 are ignored.
int FulllyCnnFix_iVector::calculate_ivector(const VprLPCC* features, int begin, int end, const FullyCnnVectorFixRes* m,
                                            float* out) {
    if (begin >= end || features == nullptr || features->get_fb_at(begin) == nullptr)
        return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    for (int i = 0; i < m->nDim; ++i) out[i] = 0.0f;
    // buildInput: at most 256 frames of 40 32-bit values.
    const int F = std::min(end - begin, kFcnnFixMaxFrames);
    int32_t* A = bufA_.data();
    for (int t = 0; t < F; ++t) memcpy(A + t * kFcnnFeatureDim, features->get_fb_at(begin + t), kFcnnFeatureDim * 4);
    nFrames_ = F;
    // normalize: ((x - mean) scale) >> 13, low 16 bits, packed from the start of A.
    short* x16 = reinterpret_cast<short*>(A);
    // The order must ascend, since 16-bit results overwrite the 32-bit inputs in the same memory.
    // Result i lies in input cell i / 2, which has already been read; going backwards would
    // destroy unread inputs.
    for (int t = 0; t < F; ++t)
        for (int j = 0; j < kFcnnFeatureDim; ++j) {
            const size_t i = static_cast<size_t>(t) * kFcnnFeatureDim + j;
            const uint32_t d = static_cast<uint32_t>(A[i]) - static_cast<uint32_t>(unaligned_at(m->pMean, j));
            // Subtraction and product wrap as unsigned, and the sign returns with the cast before
            // the shift. For x 10000, mean 1808 and scale 2 this gives 8192 × 2 = 16384, shifted
            // to 2.
            const int32_t v = static_cast<int32_t>(d * static_cast<uint32_t>(unaligned_at(m->pVar, j))) >> 13;
            x16[i] = static_cast<short>(v);
        }
    int frames = F, width = kFcnnFeatureDim;
    signed char* cur = reinterpret_cast<signed char*>(bufA_.data());
    signed char* next = reinterpret_cast<signed char*>(bufB_.data());
    const int L = m->nLayerNum;
    for (int l = 0; l < L - 1; ++l) {
        fcnn_fix_cal_conv(*pool_, cur, l, frames, width, m, next, scratch_.data());
        std::swap(cur, next);
    }
    nFrames_ = frames;
    // Too short a span leaves nothing after the 2 x 2 average: nothing to average over time.
    if (frames <= 0) return vpr_fail("calculate_ivector| no frame after pooling", kVprNoFrames);
    const FullyCnnVectorFixLayer& last = m->layer[L - 1];
    const int d1 = last.nWeightRow, d0 = last.nWeightCol;
    // After the last swap, next is the free buffer. The 32-bit sums go there because cur still
    // holds the input of the product.
    int32_t* sums = reinterpret_cast<int32_t*>(next);
    pool_->mul_thr_sgemm_int8(static_cast<const signed char*>(last.pWeight), cur, sums, d0, d1, frames, 0);
    fcnn_fix_add_bias(sums, L - 1, m, d1, frames);
    for (int i = 0; i < d1; ++i) {
        const float beta = unaligned_at(last.pBnBeta, i), gamma = unaligned_at(last.pBnGamma, i);
        int32_t total = 0;
        for (int t = 0; t < frames; ++t) {
            // Negative sums are cut to zero before scale and offset are applied, so such a frame
            // contributes beta alone.
            const float x = static_cast<float>(std::max(sums[static_cast<size_t>(i) * frames + t], 0));
            const float y = (beta + gamma * x) * fOutScale_;
            const double r = y > 0 ? static_cast<double>(y) + 0.5 : static_cast<double>(y) - 0.5;
            // The limits are tested on the double, before the cast, which would be undefined for
            // values outside the integer range. At most 256 values of up to 32767 are added, so
            // total stays well within 32 bits.
            const int32_t q = r >= 32767.0 ? 32767 : (r <= -32768.0 ? -32768 : static_cast<int32_t>(r));
            total = wrap_add(total, q);
        }
        // Frame values of 1024 and 3072 give 4096 / (2 × 1024) = 2.0.
        out[i] = static_cast<float>(total / (frames * 1024.0));
    }
    return 0;
}

// Embeds the span with the head's first network, then applies the integer classifier to it. If the
// network fails, the slots keep their earlier values.
int FulllyCnnFix_iVector::run_head(int kind, const FullyCnnFixModel* res, const VprLPCC* features, int begin, int end) {
    const FullyCnnVectorFixRes& m = res->res[0];
    std::vector<float> emb(static_cast<size_t>(m.nDim));
    const int ret = calculate_ivector(features, begin, end, &m, emb.data());
    if (ret != 0) {
        IVW_LOG(ERROR) << "calculate fail, type is " << kind << " ERROR: ret = " << ret;
        return ret;
    }
    const int L = m.nLayerNum;
    const int S = m.weightQ[L - 1].nQ2;
    const int e1 = m.biasQ[L - 1].nQ1, e2 = m.biasQ[L - 1].nQ2;
    const int c = m.nFcDim;
    float* slots = fHead_ + 3 * kind;
    for (int t = 0; t < c; ++t) slots[t] = 0.0f;
    // The embedding is scaled by 2 to the power S and rounded, so that it can be multiplied with
    // the integer weights.
    const float qs = powf(2.0f, static_cast<float>(S));
    float scores[3];
    for (int t = 0; t < c; ++t) {
        int32_t acc = 0;
        const int8_t* w = m.pFcWeight + static_cast<size_t>(t) * fc_stride(m.nDim);
        for (int k = 0; k < m.nDim; ++k) acc = wrap_add(acc, w[k] * round_away(static_cast<double>(emb[k] * qs)));
        // A bias exponent below the weights' turns the left shift into a right shift.
        const int64_t shifted = e1 >= e2 ? static_cast<int64_t>(acc) * (int64_t(1) << std::min(e1 - e2, 62))
                                         : static_cast<int64_t>(acc) >> std::min(e2 - e1, 63);
        scores[t] = static_cast<float>(
            (static_cast<double>(unaligned_at(m.pFcBias, t)) + static_cast<double>(shifted)) / pow(2.0, e1));
    }
    fcnn_head_probabilities(scores, c, slots);
    return 0;
}

int FulllyCnnFix_iVector::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                                float* out) {
    // Heads come before the speaker network and do not depend on the keyword. The first failing
    // head ends the flush, so no embedding is computed then.
    for (const auto& h : heads_) {
        const int ret = run_head(h.first, h.second, features, begin, end);
        if (ret != 0) return ret;
    }
    if (pVprRes_ == nullptr) return 0;
    if (out == nullptr) return WVPR_ERROR_INVALID_PARA;
    const FullyCnnFixModel& r = *pVprRes_;
    return run_keyword_networks(r.pKeyword, r.nKeywordNum, *pArcNet_, keyword, len, index,
                                "WARNING: VPR RES is NOT found for ", false, [&](int j) {
                                    pCurModel_ = &r.res[j];
                                    return calculate_ivector(features, begin, end, pCurModel_, out);
                                });
}

// Appends one entry per bound head, each starting with a comma. The return value is 0 even when
// the text is cut.
int FulllyCnnFix_iVector::get_age_gender_rlt(char* buffer, int length) {
    if (buffer == nullptr || length <= 0) return 0;
    int written = 0;
    buffer[0] = '\0';
    for (const auto& h : heads_) {
        const int room = length - written - 1;
        if (room <= 0) break;
        int n = 0;
        if (h.first == kHeadGender)
            n = snprintf(buffer + written, static_cast<size_t>(room),
                         ",{\"gender\":[{\"female\":\"%.4f\",\"male\":\"%.4f\"}]}", fHead_[0], fHead_[1]);
        else
            n = snprintf(buffer + written, static_cast<size_t>(room),
                         ",{\"age\":[{\"child\":\"%.4f\",\"middle\":\"%.4f\",\"old\":\"%.4f\"}]}", fHead_[3], fHead_[4],
                         fHead_[5]);
        if (n < 0) break;
        // snprintf returns the full length even when it cuts, so only what fitted is counted. With
        // length 40 the first entry stores 38 characters, and the next position is then the
        // terminator, not a place past the buffer.
        written += std::min(n, room - 1);
    }
    return 0;
}

}  // namespace IVW
