/*
 * Computes a speaker embedding with a float convolutional network, entirely at flush time. For
 * each keyword network a flush selects, the span is cut into fixed windows of feature frames; a
 * window is normalised, run through the layers and projected, and the projections are averaged
 * into the caller's array. Two activation buffers swap roles after each layer and a third holds
 * the unfolded convolution input. All networks share them, so start sizes them for the largest
 * layer before a window can run.
 */
#include "ivector_cnn.h"

#include <math.h>
#include <stdint.h>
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

const double kBnEpsilon = 1e-5;

// Layer shapes come from the file: what the windows cannot run is refused at start.
bool net_usable(const CnnVectorRes<float>& n) {
    const int L = n.nLayerNum;
    if (L < 1 || L > kCnnVectorMaxLayers || n.pMean == nullptr || n.pVar == nullptr || n.pFcWeight == nullptr ||
        n.pFcBias == nullptr || n.nDim <= 0 || n.nFcRow != n.nDim)
        return false;
    // Follows one window through the layers. A kernel of 2 pad + 1 keeps the plane size and each
    // pooling halves it, rounding down: 128 x 40 becomes 64 x 20, 32 x 10, 16 x 5, 8 x 2, 4 x 1. A
    // sixth layer would bring the width to 0 and is refused.
    int H = kCnnWindowFrames, W = kCnnWindowValues, C = 1;
    for (int l = 0; l < L; ++l) {
        const CnnVectorLayer& y = n.layer[l];
        if (y.pWeight == nullptr || y.pBias == nullptr || y.pBnBeta == nullptr || y.pBnGamma == nullptr ||
            y.pBnMean == nullptr || y.pBnVar == nullptr || y.nInChannel != C || y.nOutChannel <= 0 ||
            y.nOutChannel > 4096 || y.nPadRow < 0 || y.nPadCol < 0 || y.nKernelRow != 2 * y.nPadRow + 1 ||
            y.nKernelCol != 2 * y.nPadCol + 1 || y.nKernelRow > 7 || y.nKernelCol > 7)
            return false;
        C = y.nOutChannel;
        H /= 2;
        W /= 2;
        if (H < 1 || W < 1) return false;
    }
    // The projection reads the last activation as one flat vector, so its row length must match
    // exactly: 64 channels after four layers need 64 * 8 * 2 = 1024 columns.
    return n.nFcCol == C * H * W;
}

}  // namespace

void CNNOP::matrixMul(float* out, const float* a, const float* b, unsigned M, unsigned K, unsigned N) {
    for (unsigned m = 0; m < M; ++m)
        for (unsigned n = 0; n < N; ++n) {
            float s = 0.0f;
            const float* am = a + static_cast<size_t>(m) * K;
            const float* bn = b + static_cast<size_t>(n) * K;
            for (unsigned k = 0; k < K; ++k) s += unaligned_at(am, k) * unaligned_at(bn, k);
            out[static_cast<size_t>(m) * N + n] = s;
        }
}

Cnn_iVector::Cnn_iVector(CFG_VPR* cfg) : pCfg_(cfg), pKwNet_(new KeywordNet()) {
    pKwNet_->arc_count = pKwNet_->label_count = 0;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
}

Cnn_iVector::~Cnn_iVector() {
    release_net();
    delete pKwNet_;
    delete[] pBufA_;
    delete[] pBufB_;
    delete[] pCol_;
}

void Cnn_iVector::release_net() {
    release_keyword_entries(*pKwNet_);
    pKwNet_->arc_count = pKwNet_->label_count = 0;
}

int Cnn_iVector::start(const IVW_VPR_SET* list, int count) {
    // Cleared before binding, so that get_plda_res cannot hand out a network chosen under an
    // earlier start.
    pNet_ = nullptr;
    const int ret = bind_keyword_model(list, count, kCnnVectorFloat, pRes_, net_usable);
    if (ret != 0) return ret;
    const int K = pRes_->nKeywordNum;
    release_net();
    copy_keyword_entries(*pKwNet_, pRes_->pKeyword, K, list, count);
    try_malloc_mem();
    return 0;
}

void Cnn_iVector::try_malloc_mem() {
    long act = 0, col = 0;
    for (int k = 0; k < pRes_->nKeywordNum; ++k) {
        const CnnVectorRes<float>& n = pRes_->res[k];
        long H = kCnnWindowFrames, W = kCnnWindowValues;
        for (int l = 0; l < n.nLayerNum; ++l) {
            const CnnVectorLayer& y = n.layer[l];
            col = std::max(col, H * W * y.nInChannel * y.nKernelRow * y.nKernelCol);
            // Both channel counts are at least 1, so their product covers the layer's input as
            // well as its output, and either buffer can take either side after a swap.
            act = std::max(act, H * W * y.nInChannel * y.nOutChannel);
            H /= 2;
            W /= 2;
        }
    }
    act = std::max(act, static_cast<long>(kCnnWindowFrames * kCnnWindowValues));
    if (col > nColCap_) {
        delete[] pCol_;
        pCol_ = new float[col]();
        nColCap_ = col;
    }
    if (act > nBufCap_) {
        delete[] pBufA_;
        delete[] pBufB_;
        pBufA_ = new float[act]();
        pBufB_ = new float[act]();
        nBufCap_ = act;
    }
}

int Cnn_iVector::stop() {
    release_net();
    pRes_ = nullptr;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int Cnn_iVector::get_dim() { return keyword_model_dim(pRes_); }

void Cnn_iVector::get_plda_res(const PldaRes** out, int) {
    // Before the first flush no network is chosen: the pointer is left as it was.
    if (out == nullptr || pNet_ == nullptr) return;
    // The keyword number is ignored: the record describes the network chosen last. It is rebuilt
    // in the same member on each call, so an address obtained earlier shows the new contents.
    bind_plda(plda_, *pNet_);
    *out = &plda_;
}

int Cnn_iVector::get_keyword_info(int k, const char** name, float& threshold) {
    return keyword_model_info(pRes_, k, name, threshold);
}

int Cnn_iVector::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                       float* out) {
    if (pRes_ == nullptr) return WVPR_ERROR_NOT_START;
    if (out == nullptr || features == nullptr) return WVPR_ERROR_INVALID_PARA;
    const CnnFloatModel& r = *pRes_;
    // This kind's line has no space before the quoted keyword.
    return run_keyword_networks(r.pKeyword, r.nKeywordNum, *pKwNet_, keyword, len, index,
                                "WARNING: VPR RES is NOT found for", true, [&](int n) {
                                    // Set before the calculation because normalize, cal_conv and
                                    // cal_bn read pNet_, and kept afterwards for get_plda_res.
                                    pNet_ = &r.res[n];
                                    return calculate_ivector(features, 0, 0, begin, end, out);
                                });
}

void Cnn_iVector::buildInput(const VprLPCC* features, int& pos, int begin, int end) {
    const int n = end - pos;
    const int dim = std::min<int>(kCnnWindowValues, static_cast<int>(features->get_fb_dim()));
    int s, copied;
    if (n > kCnnWindowFrames) {
        bContinued_ = 1;
        s = pos;
        copied = kCnnWindowFrames;
        // A tail of up to nine frames is dropped: with 130 frames left the window takes 128 and
        // pos jumps to end, while with 138 left another window follows for the last 10.
        pos = n <= kCnnRemainderFrames ? end : pos + kCnnWindowFrames;
    } else {
        // After a full window the last one reaches back from end and overlaps its predecessor:
        // frames 0 to 300 give windows starting at 0, 128 and 173, the last with 127 frames and
        // one padding row.
        s = bContinued_ ? end - (kCnnWindowFrames - 1) : pos;
        copied = end - s;
        pos = end;
    }
    const int oldest = features->get_fb_begin();
    for (int f = 0; f < kCnnWindowFrames; ++f) {
        // Rows past the copied ones take frame numbers modulo the window length: for a span of 0
        // to 100, rows 100 to 127 repeat frames 0 to 27.
        int num = f < copied ? s + f : (s + (f - copied)) % kCnnWindowFrames;
        // A padding number below the ring's oldest frame is outside the store: take the span's own frame
        // at the same place modulo the span instead.
        if (f >= copied && num < oldest) {
            const int span = std::max(end - begin, 1);
            // C++ gives a remainder the sign of its dividend, hence the added span. Number 72 for
            // a span of 200 to 300 gives -128 % 100 = -28, then 72, so frame 272 is used.
            num = begin + ((num - begin) % span + span) % span;
        }
        if (num < oldest) num = oldest;
        float* row = pBufA_ + static_cast<size_t>(f) * kCnnWindowValues;
        const float* src = features->get_fb_at(num);
        // Clearing first leaves zeros where the features are narrower than the window or the store
        // returns no frame; normalize still shifts and scales those zeros.
        memset(row, 0, kCnnWindowValues * sizeof(float));
        if (src != nullptr) memcpy(row, src, dim * sizeof(float));
    }
}

void Cnn_iVector::normalize() {
    for (int f = 0; f < kCnnWindowFrames; ++f)
        for (int d = 0; d < kCnnWindowValues; ++d) {
            float& x = pBufA_[f * kCnnWindowValues + d];
            x = (x - unaligned_at(pNet_->pMean, d)) * unaligned_at(pNet_->pVar, d);
        }
}

void Cnn_iVector::cal_bn(float* data, int layer, int count) {
    const CnnVectorLayer& y = pNet_->layer[layer];
    for (int o = 0; o < y.nOutChannel; ++o) {
        const float sd = static_cast<float>(sqrt(static_cast<double>(unaligned_at(y.pBnVar, o)) + kBnEpsilon));
        const float beta = unaligned_at(y.pBnBeta, o), mean = unaligned_at(y.pBnMean, o),
                    gamma = unaligned_at(y.pBnGamma, o);
        float* p = data + static_cast<size_t>(o) * count;
        for (int i = 0; i < count; ++i) {
            // Rectification precedes the normalisation, so negative sums all map to one value:
            // with beta 0.5, mean 1, gamma 2 and sd 2, an input of -3 gives 0.5 + (0 - 1) / 2 * 2
            // = -0.5.
            const float v = std::max(p[i], 0.0f);
            p[i] = beta + (v - mean) / sd * gamma;
        }
    }
}

void Cnn_iVector::cal_conv(const float* in, int layer, int H, int W, float* out) {
    const CnnVectorLayer& y = pNet_->layer[layer];
    const int IC = y.nInChannel, kh = y.nKernelRow, kw = y.nKernelCol, depth = IC * kh * kw;
    // Unfolds the image into one row per output position, ordered by channel, kernel row and
    // kernel column. The weights must use the same order, since the convolution then becomes a
    // plain dot product of the two.
    float* row = pCol_;
    for (int yy = 0; yy < H; ++yy)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < IC; ++c)
                for (int ky = 0; ky < kh; ++ky)
                    for (int kx = 0; kx < kw; ++kx) {
                        const int sy = yy - y.nPadRow + ky, sx = x - y.nPadCol + kx;
                        *row++ = (sy < 0 || sy >= H || sx < 0 || sx >= W)
                                     ? 0.0f
                                     : in[(static_cast<size_t>(c) * H + sy) * W + sx];
                    }
    CNNOP::matrixMul(out, y.pWeight, pCol_, y.nOutChannel, depth, H * W);
    for (int o = 0; o < y.nOutChannel; ++o)
        for (int p = 0; p < H * W; ++p) out[static_cast<size_t>(o) * H * W + p] += unaligned_at(y.pBias, o);
    cal_bn(out, layer, H * W);
    if (layer == pNet_->nLayerNum - 1)
        CONVOP::avg_pooling_fix<float>(out, out, y.nOutChannel, H, W, 2, 2, 0, 0, 2, 2);
    else
        CONVOP::max_pooling_fix<float>(out, out, y.nOutChannel, H, W, 2, 2, 0, 0, 2, 2);
}

int Cnn_iVector::calculate_ivector(const VprLPCC* features, int, int, int begin, int end, float* out) {
    // Refusing an empty span also guarantees at least one window, so the final division never
    // meets zero.
    if (begin >= end) return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    // Cleared for each network: buildInput sets it on a long span, and the next network would
    // otherwise treat its first window as a tail.
    bContinued_ = 0;
    const int D = pNet_->nDim;
    for (int j = 0; j < D; ++j) out[j] = 0.0f;
    int pos = begin, windows = 0;
    while (pos < end) {
        buildInput(features, pos, begin, end);
        normalize();
        int H = kCnnWindowFrames, W = kCnnWindowValues;
        float* a = pBufA_;
        float* b = pBufB_;
        for (int l = 0; l < pNet_->nLayerNum; ++l) {
            cal_conv(a, l, H, W, b);
            H /= 2;
            W /= 2;
            // After the swap a is the newest activation, so the projection reads the last layer's
            // output for odd and even layer counts alike.
            std::swap(a, b);
        }
        float y[1];
        for (int j = 0; j < D; ++j) {
            CNNOP::matrixMul(y, a, pNet_->pFcWeight + static_cast<size_t>(j) * pNet_->nFcCol, 1, pNet_->nFcCol, 1);
            out[j] += y[0] + unaligned_at(pNet_->pFcBias, j);
        }
        ++windows;
    }
    for (int j = 0; j < D; ++j) out[j] /= static_cast<float>(windows);
    return 0;
}

}  // namespace IVW
