/*
 * Computes a speaker embedding, and optionally female and male probabilities, from a span of
 * feature frames with a float convolutional network. start binds the resources, checks their
 * shapes and sizes the buffers, so it must succeed before flush. flush runs the gender network
 * first and then the speaker networks, both through calculate_ivector, which passes activations
 * back and forth between two buffers with one cal_conv call per convolution layer. The buffers and
 * scratch belong to the object and are overwritten by each run, so runs must not overlap. flush
 * also records the chosen model, which get_plda_res depends on.
 */
#include "ivector_fcnn.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "convop.h"
#include "fcnn_fix_layers.h"
#include "ivector_fcnn_fix.h"
#include "log/logging.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
#include "vpr_log.h"
#include "vpr_res_bind.h"
#include "vpr_unaligned.h"

namespace IVW {

namespace {

// The resource places arrays at the file's offsets; the products want aligned floats.
const float* aligned(const float* p, size_t n, std::vector<float>& tmp) {
    // An aligned array is returned as it is, without a copy. Otherwise the result points into tmp,
    // so tmp must outlive its use and must not be resized meanwhile.
    if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) return p;
    tmp.resize(n);
    memcpy(tmp.data(), p, n * sizeof(float));
    return tmp.data();
}

// Keeps the sizes in step with the pooling in cal_conv: each convolution layer halves the width,
// and the last one, layer L - 2, also halves the frames. Both divisions round down, so 5 frames
// become 2 and a single frame becomes 0.
void pool_sizes(int layer, int L, int& frames, int& width) {
    if (layer == L - 2) frames /= 2;
    width /= 2;
}

// Checks the shapes that cal_conv and calculate_ivector index by without further tests. At least
// two layers are required, because the final layer is checked against the convolution before it.
bool model_usable(const CnnVectorRes<float>& m) {
    const int L = m.nLayerNum;
    if (L < 2 || L > kCnnVectorMaxLayers || m.pMean == nullptr || m.pVar == nullptr) return false;
    for (int l = 0; l < L; ++l) {
        const CnnVectorLayer& y = m.layer[l];
        if (y.pWeight == nullptr || y.pBias == nullptr || y.pBnBeta == nullptr || y.pBnGamma == nullptr ||
            y.pBnMean == nullptr || y.nInChannel <= 0 || y.nOutChannel <= 0)
            return false;
        // The channels must chain: the first layer reads one input plane, and each later layer
        // reads exactly what the previous one wrote.
        if (y.nInChannel != (l == 0 ? 1 : m.layer[l - 1].nOutChannel)) return false;
        const int64_t cells = static_cast<int64_t>(y.nWeightRow) * y.nWeightCol;
        if (l == L - 1) {
            // n = d1 channels of the last convolution, d0 = 2n weight rows of n values.
            if (y.nWeightRow != m.layer[l - 1].nOutChannel || y.nWeightCol != 2 * y.nWeightRow ||
                y.nOutChannel < y.nWeightRow || m.nDim != y.nWeightRow)
                return false;
            continue;
        }
        // Only odd kernels with matching padding pass, for example 3 with padding 1, so a
        // convolution keeps frames and width and only the pooling shrinks them.
        if (y.nKernelRow != 2 * y.nPadRow + 1 || y.nKernelCol != 2 * y.nPadCol + 1 || y.nPadRow < 0 || y.nPadCol < 0)
            return false;
        if (cells != static_cast<int64_t>(y.nOutChannel) * y.nInChannel * y.nKernelRow * y.nKernelCol) return false;
    }
    // Walks the pooling once to see that some width is left. A width of 40 goes 20, 10, 5, 2, 1,
    // so a sixth convolution layer would leave 0 and the model is refused.
    int frames = kFcnnFloatMaxFrames, width = kFcnnFeatureDim;
    for (int l = 0; l < L - 1; ++l) pool_sizes(l, L, frames, width);
    return width >= 1;
}

// A head needs at least one network, since flush reads res[0] directly, and it needs the
// classifier arrays. A speaker resource may hold zero networks.
bool resource_usable(const FullyCnnFloatModel& r, bool head) {
    if (r.nKeywordNum < 0 || r.nKeywordNum > kVprMaxKeywords || (head && r.nKeywordNum < 1)) return false;
    for (int k = 0; k < r.nKeywordNum; ++k)
        if (!model_usable(r.res[k])) return false;
    return !head || (r.res[0].pFcWeight != nullptr && r.res[0].pFcBias != nullptr);
}

}  // namespace

FulllyCnn_iVector::FulllyCnn_iVector(CFG_VPR* cfg) : pCfg_(cfg), pArcNet_(new KeywordNet()) {
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    pool_.reset(new MatrixMulThreadPool(CFG_VPR::get_inst().wvpr_param_nCalThread));
}

FulllyCnn_iVector::~FulllyCnn_iVector() {
    release_net();
    delete pArcNet_;
}

void FulllyCnn_iVector::release_net() {
    release_keyword_entries(*pArcNet_);
    pArcNet_->arc_count = -1;
    pArcNet_->label_count = -1;
}

// Binds whichever of the two resources the list offers; one is enough. If binding or the shape
// check fails, both pointers are dropped, so no partly bound state remains.
int FulllyCnn_iVector::start(const IVW_VPR_SET* list, int count) {
    if (list == nullptr) count = 0;
    pVprRes_ = nullptr;
    pGenderRes_ = nullptr;
    pCurModel_ = nullptr;
    for (int i = 0; i < count; ++i) {
        int ret = 0;
        if (vpr_set_is(list[i], "IVW_VPR_MLP"))
            ret = bind_speaker_res(list[i], kFullyCnnVectorFloat, "VID Res is NULL", pVprRes_);
        else if (vpr_set_is(list[i], "IVW_GENDER_MLP"))
            ret = bind_speaker_res(list[i], kFullyCnnVectorFloat, "gender res is NULL", pGenderRes_);
        if (ret != 0) {
            pVprRes_ = pGenderRes_ = nullptr;
            return ret;
        }
    }
    if (pVprRes_ == nullptr && pGenderRes_ == nullptr) return vpr_fail("start | CNNVector Res is NULL", kVprNoResource);
    if ((pVprRes_ != nullptr && !resource_usable(*pVprRes_, false)) ||
        (pGenderRes_ != nullptr && !resource_usable(*pGenderRes_, true))) {
        pVprRes_ = pGenderRes_ = nullptr;
        return vpr_fail("start | Invalid VPR_RES", kVprNoResource);
    }
    if (pVprRes_ != nullptr) {
        const int K = pVprRes_->nKeywordNum;
        // Entries of an earlier start are released before the new ones are copied, so that
        // repeated starts do not pile up keywords.
        release_net();
        copy_keyword_entries(*pArcNet_, pVprRes_->pKeyword, K, list, count);
    }
    return try_malloc_mem();
}

// Sizes the buffers for the worst case, 384 frames, over all networks of both resources, so that a
// run needs no bounds checks. The vectors only grow; a smaller model reuses the larger ones.
int FulllyCnn_iVector::try_malloc_mem() {
    size_t act = 0, scr = 0;
    for (const FullyCnnFloatModel* r : {pVprRes_, pGenderRes_}) {
        if (r == nullptr) continue;
        for (int k = 0; k < r->nKeywordNum; ++k) {
            const CnnVectorRes<float>& m = r->res[k];
            int h = kFcnnFloatMaxFrames, w = kFcnnFeatureDim;
            act = std::max(act, static_cast<size_t>(h) * w);
            for (int l = 0; l < m.nLayerNum; ++l) {
                const CnnVectorLayer& y = m.layer[l];
                if (l == m.nLayerNum - 1) {
                    // The final layer stores two values per frame and output, hence nWeightCol ×
                    // frames, with the frames already pooled.
                    act = std::max(act, static_cast<size_t>(y.nWeightCol) * h);
                    break;
                }
                const size_t hw = static_cast<size_t>(h) * w;
                // Counted before pooling, because the product writes the full-size planes into the
                // output buffer and pooling then shrinks them in place. With 384 × 40 cells and 16
                // channels that is 245760 floats.
                act = std::max(act, hw * y.nOutChannel);
                scr = std::max(scr, hw * y.nInChannel * y.nKernelRow * y.nKernelCol);
                pool_sizes(l, m.nLayerNum, h, w);
            }
        }
    }
    if (act > bufA_.size()) {
        // Both buffers get the same size, since they swap roles after every layer.
        bufA_.assign(act, 0.0f);
        bufB_.assign(act, 0.0f);
    }
    if (scr > scratch_.size()) scratch_.assign(scr, 0.0f);
    return 0;
}

int FulllyCnn_iVector::stop() {
    release_net();
    pVprRes_ = nullptr;
    pCurModel_ = nullptr;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int FulllyCnn_iVector::get_dim() { return keyword_model_dim(pVprRes_); }

// Needs an earlier flush that selected a model; until then *out is left unchanged. The result
// points at one member that is bound again on the next call, so it follows the model selected
// last.
void FulllyCnn_iVector::get_plda_res(const PldaRes** out, int) {
    if (out == nullptr || pCurModel_ == nullptr) return;
    bind_plda(plda_, *pCurModel_);
    *out = &plda_;
}

int FulllyCnn_iVector::get_keyword_info(int k, const char** name, float& threshold) {
    return keyword_model_info(pVprRes_, k, name, threshold);
}

// Unfolds the input into one row per output cell, multiplies all rows by the weights at once, then
// applies bias, rectifier, normalisation and pooling in place in out. in and out must be different
// buffers, and frames and width are updated for the next layer.
void FulllyCnn_iVector::cal_conv(const float* in, int layer, int& frames, int& width, const CnnVectorRes<float>* m,
                                 float* out) {
    const CnnVectorLayer& y = m->layer[layer];
    const int IC = y.nInChannel, OC = y.nOutChannel, H = frames, W = width;
    const int kh = y.nKernelRow, kw = y.nKernelCol, ph = y.nPadRow, pw = y.nPadCol;
    const int depth = IC * kh * kw, HW = H * W;
    float* col = scratch_.data();
    for (int yy = 0; yy < H; ++yy)
        for (int x = 0; x < W; ++x) {
            float* row = col + (static_cast<size_t>(yy) * W + x) * depth;
            for (int c = 0; c < IC; ++c)
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx) {
                        // Cells outside the plane read as zero. With a 3 × 3 kernel and padding 1,
                        // the window of the top left cell has 5 such zeros among its 9 values.
                        const int sy = yy + ky - ph, sx = x + kx - pw;
                        *row++ = (sy < 0 || sy >= H || sx < 0 || sx >= W)
                                     ? 0.0f
                                     : in[(static_cast<size_t>(c) * H + sy) * W + sx];
                    }
        }
    std::vector<float> tmp;
    const float* w = aligned(y.pWeight, static_cast<size_t>(OC) * depth, tmp);
    pool_->mul_thr_sgemm_float(w, col, out, depth, OC, HW, 0);
    for (int o = 0; o < OC; ++o) {
        const float b = unaligned_at(y.pBias, o), beta = unaligned_at(y.pBnBeta, o),
                    gamma = unaligned_at(y.pBnGamma, o), mean = unaligned_at(y.pBnMean, o);
        float* v = out + static_cast<size_t>(o) * HW;
        for (int p = 0; p < HW; ++p) {
            const float x = v[p] + b;
            // Normalisation follows the rectifier, so a cut-off value does not end up as zero:
            // with mean 0.5, gamma 2 and beta 1.5 it becomes 1.5 - 0.5 × 2 = 0.5.
            v[p] = beta + (std::max(x, 0.0f) - mean) * gamma;
        }
    }
    if (layer == m->nLayerNum - 2)
        CONVOP::avg_pooling_fix<float>(out, out, OC, H, W, 2, 2, 0, 0, 2, 2);
    else
        CONVOP::max_pooling_fix<float>(out, out, OC, H, W, 1, 2, 0, 0, 1, 2);
    // Must follow the pooling above, which still needs the old sizes; the next layer computes its
    // offsets from the new ones.
    pool_sizes(layer, m->nLayerNum, frames, width);
}

int FulllyCnn_iVector::calculate_ivector(const VprLPCC* features, int begin, int end, const CnnVectorRes<float>* m,
                                         float* out) {
    // Only the first frame of the span is tested for null here. On this failure out is not
    // written.
    if (begin >= end || features == nullptr || features->get_fb_at(begin) == nullptr)
        return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    for (int i = 0; i < m->nDim; ++i) out[i] = 0.0f;
    // The buffers hold 384 frames; a longer span is cut there.
    const int F = std::min(end - begin, kFcnnFloatMaxFrames);
    float* A = bufA_.data();
    for (int t = 0; t < F; ++t) memcpy(A + t * kFcnnFeatureDim, features->get_fb_at(begin + t), kFcnnFeatureDim * 4);
    nFrames_ = F;
    for (int t = 0; t < F; ++t)
        for (int j = 0; j < kFcnnFeatureDim; ++j) {
            float& x = A[t * kFcnnFeatureDim + j];
            x = (x - unaligned_at(m->pMean, j)) * unaligned_at(m->pVar, j);
        }
    int frames = F, width = kFcnnFeatureDim;
    float* cur = bufA_.data();
    float* next = bufB_.data();
    const int L = m->nLayerNum;
    for (int l = 0; l < L - 1; ++l) {
        cal_conv(cur, l, frames, width, m, next);
        std::swap(cur, next);
    }
    // From here frames() reports the pooled count, no longer the input count. A span of one frame
    // ends at 0 and fails below, with out left at zeros.
    nFrames_ = frames;
    if (frames <= 0) return vpr_fail("calculate_ivector| no frame after pooling", kVprNoFrames);
    const CnnVectorLayer& last = m->layer[L - 1];
    const int n = last.nWeightRow, pairs = last.nWeightCol / 2;
    // X [n][frames] to [frames][n] in the free buffer, then each weight-row pair per frame.
    CONVOP::block_transpose(cur, next, n, frames);
    std::vector<float> tmp;
    const float* W = aligned(last.pWeight, static_cast<size_t>(last.nWeightCol) * n, tmp);
    // After the transpose the values in cur are no longer needed, so the pair results go there.
    // Output p owns 2 × frames consecutive values, two per frame: with 3 frames, output 1 at frame
    // 2 lands in cells 10 and 11.
    for (int p = 0; p < pairs; ++p)
        for (int t = 0; t < frames; ++t) {
            const float* x = next + static_cast<size_t>(t) * n;
            float s0 = 0.0f, s1 = 0.0f;
            for (int k = 0; k < n; ++k) {
                s0 += W[static_cast<size_t>(2 * p) * n + k] * x[k];
                s1 += W[static_cast<size_t>(2 * p + 1) * n + k] * x[k];
            }
            cur[(static_cast<size_t>(p) * frames + t) * 2] = s0;
            cur[(static_cast<size_t>(p) * frames + t) * 2 + 1] = s1;
        }
    for (int p = 0; p < n; ++p) {
        const float b = unaligned_at(last.pBias, p), beta = unaligned_at(last.pBnBeta, p),
                    gamma = unaligned_at(last.pBnGamma, p), mean = unaligned_at(last.pBnMean, p);
        float sum = 0.0f;
        for (int i = 0; i < 2 * frames; ++i) {
            const float x = cur[static_cast<size_t>(p) * 2 * frames + i] + b;
            sum += beta + (std::max(x, 0.0f) - mean) * gamma;
        }
        // The mean covers both values of each pair, so 3 frames give an average of 6 values. This
        // makes the embedding length independent of the span length.
        out[p] = sum / static_cast<float>(2 * frames);
    }
    return 0;
}

int FulllyCnn_iVector::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                             float* out) {
    // The gender network runs even without a speaker resource, and its failure ends the flush
    // before any speaker network. It must finish first, as both use the same buffers.
    if (pGenderRes_ != nullptr) {
        const CnnVectorRes<float>& g = pGenderRes_->res[0];
        std::vector<float> emb(static_cast<size_t>(g.nDim));
        const int ret = calculate_ivector(features, begin, end, &g, emb.data());
        if (ret != 0) return vpr_fail("calculate gender fail", ret);
        // Classifier rows are padded to a multiple of 32 values: with nDim 100 the second class
        // starts at value 128.
        const int stride = (g.nDim + 31) / 32 * 32;
        float scores[2];
        for (int t = 0; t < 2; ++t) {
            float s = 0.0f;
            for (int k = 0; k < g.nDim; ++k)
                s += emb[k] * unaligned_at(g.pFcWeight, static_cast<size_t>(t) * stride + k);
            scores[t] = s + unaligned_at(g.pFcBias, t);
        }
        float p[2];
        fcnn_head_probabilities(scores, 2, p);
        fFemale_ = p[0];
        fMale_ = p[1];
    }
    if (pVprRes_ == nullptr) return 0;
    if (out == nullptr) return WVPR_ERROR_INVALID_PARA;
    const FullyCnnFloatModel& r = *pVprRes_;
    return run_keyword_networks(r.pKeyword, r.nKeywordNum, *pArcNet_, keyword, len, index,
                                "WARNING: VPR RES is NOT found for ", false, [&](int j) {
                                    // Recorded before the run, so get_plda_res refers to the
                                    // network chosen for this keyword.
                                    pCurModel_ = &r.res[j];
                                    return calculate_ivector(features, begin, end, pCurModel_, out);
                                });
}

int FulllyCnn_iVector::get_age_gender_rlt(char* buffer, int length) {
    if (buffer == nullptr || length <= 1) return 0;
    // Writes at most length - 2 characters plus the terminator. The text takes 49 characters for
    // probabilities from 0 to 1, so a length below 51 cuts it, and the return value is 0 all the
    // same.
    snprintf(buffer, static_cast<size_t>(length - 1), ",{\"gender\":[{\"female\":\"%.4f\",\"male\":\"%.4f\"}]}",
             fFemale_, fMale_);
    return 0;
}

}  // namespace IVW
