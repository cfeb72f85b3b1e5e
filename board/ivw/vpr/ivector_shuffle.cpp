/*
 * Turns a span of filter-bank frames into a speaker embedding with a ShuffleNet-like float network
 * chosen by keyword. start() binds the resource with check_net as its test, copies the keywords,
 * lists the units and sizes the buffers; flush() needs that state and runs calculate_ivector on
 * the chosen network. There the frames fill one of two equal buffers, are normalised and pass from
 * unit to unit, the buffers trading places as input and output. A running layer index and the H x
 * W shape travel along, because units find their records by position. Buffers and current network
 * are members, so two calculations on one object would overwrite each other.
 */
#include "ivector_shuffle.h"

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "log/logging.h"
#include "mlp_float_kernels.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
#include "vpr_log.h"
#include "vpr_res_bind.h"
#include "vpr_unaligned.h"

namespace IVW {

namespace {

// These bounds apply to the convolution outputs inside the downsampling and basic units; the stem,
// the transposed convolution and the fully connected layers only go through relu().
const float kClampLow = -8.0f;
const float kClampHigh = 7.9375f;
// Added to a variance before the square root, in cal_bn and in the statistics pooling, so that a
// constant channel does not give a zero deviation.
const double kBnEpsilon = 1e-5;
const int kMinOverrideTokens = 10;
// Working memory beyond this many floats per buffer is refused rather than attempted.
const int64_t kMaxBufferFloats = 64 * 1024 * 1024;

void clamp(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i) x[i] = std::min(std::max(x[i], kClampLow), kClampHigh);
}

void relu(float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (x[i] < 0.0f) x[i] = 0.0f;
}

// One layer's output size; false when the record cannot produce a non-empty output.
bool conv_size(const ShuffleFloatLayer& y, int64_t H, int64_t W, int64_t& Ho, int64_t& Wo) {
    // Padding must stay below the kernel size so that each window covers at least one real input
    // cell.
    if (y.nKernelRow <= 0 || y.nKernelCol <= 0 || y.nStrideRow <= 0 || y.nStrideCol <= 0 || y.nPadRow < 0 ||
        y.nPadCol < 0 || y.nPadRow >= y.nKernelRow || y.nPadCol >= y.nKernelCol)
        return false;
    // Example: H = 688, kernel 3, padding 1 and stride 2 give hr = 687 and Ho = 687 / 2 + 1 = 344.
    const int64_t hr = H + 2 * y.nPadRow - y.nKernelRow, wr = W + 2 * y.nPadCol - y.nKernelCol;
    // Must come before the division, which truncates towards zero: hr = -1 with stride 2 would
    // otherwise yield one output row for a kernel that does not fit.
    if (hr < 0 || wr < 0) return false;
    Ho = hr / y.nStrideRow + 1;
    Wo = wr / y.nStrideCol + 1;
    return true;
}

bool has_arrays(const ShuffleFloatLayer& y, int64_t weights) {
    if (y.pWeight == nullptr || y.pBias == nullptr || y.pBnWeight == nullptr || y.pBnBias == nullptr ||
        y.pBnMean == nullptr || y.pBnVar == nullptr || y.nInChannel <= 0 || y.nOutChannel <= 0)
        return false;
    // The product takes weight rows in pairs: an odd output count is outside its contract.
    if (y.nOutChannel % 2 != 0) return false;
    // The declared matrix may be larger than the layer needs, but not smaller, since the products
    // read that many floats without looking at its shape.
    return static_cast<int64_t>(y.nWeightRow) * y.nWeightCol >= weights;
}

// Shape walk shared by the check and the buffer sizing.
struct Walk {
    // Borrowed network and the shape reached so far. conv() updates only the h and w it is given;
    // the caller sets C once a whole unit has been accepted.
    const CnnVectorShuffleRes& n;
    int64_t H, W, C;
    // Largest float counts seen so far: act for one activation buffer, col for the unfolded input
    // of a convolution.
    size_t act = 0, col = 0;
    bool ok = true;

    void need(int64_t a) { act = std::max(act, static_cast<size_t>(std::max<int64_t>(a, 0))); }
    // A convolution (depthwise when dw) of layer l over C channels of H x W; false on a bad record.
    bool conv(int l, int64_t Cin, int64_t& h, int64_t& w, bool dw) {
        const ShuffleFloatLayer& y = n.layer[l];
        int64_t Ho, Wo;
        if (Cin != y.nInChannel || !conv_size(y, h, w, Ho, Wo)) return false;
        // K is the number of unfolded input values per output position. A depthwise layer shares
        // them out among its outputs: 24 channels with a 3 x 3 kernel give K = 216, so 24 outputs
        // take 9 weights each and the layer holds K weights instead of K * nOutChannel.
        const int64_t K = Cin * y.nKernelRow * y.nKernelCol;
        if (dw && K % y.nOutChannel != 0) return false;
        if (!has_arrays(y, dw ? K : K * y.nOutChannel)) return false;
        // The unfolded matrix has one row of K values for each of the Ho * Wo output positions.
        col = std::max(col, static_cast<size_t>(Ho * Wo * K));
        h = Ho;
        w = Wo;
        return true;
    }
};

// The 1 x 2 product writes two neighbours per input position, so the record must describe a
// doubling: 1 x 2 with column stride 2 (as the network is drawn) or 2 x 1 with row stride 2 (as the
// resource loader writes it). Only the position count matters to the statistics pooling that follows.
bool is_doubling_deconv(const ShuffleFloatLayer& d) {
    if (d.nPadRow != 0 || d.nPadCol != 0) return false;
    const bool across_cols = d.nKernelRow == 1 && d.nKernelCol == 2 && d.nStrideRow == 1 && d.nStrideCol == 2;
    const bool across_rows = d.nKernelRow == 2 && d.nKernelCol == 1 && d.nStrideRow == 2 && d.nStrideCol == 1;
    return across_cols || across_rows;
}

bool too_big(int64_t v) { return v < 0 || v > kMaxBufferFloats; }

}  // namespace

// Writes 23 entries, so the array must hold that many: the stem, 4 downsampling and 16 basic
// units, the transposed convolution and the statistics. They consume 1 + 4 * 4 + 16 * 2 + 1 + 2 =
// 52 layer records. The stage table is repeated in check_net, and the two must change together.
void shuffle_unit_sequence(int* units) {
    int u = 0;
    units[u++] = kUnitStem;
    const int stages[4] = {2, 4, 8, 2};
    for (int s = 0; s < 4; ++s) {
        units[u++] = kUnitDownsample;
        for (int b = 0; b < stages[s]; ++b) units[u++] = kUnitBasic;
    }
    units[u++] = kUnitDeconv;
    units[u++] = kUnitStatistics;
}

// Interleaves the two halves of the channels so that the next unit's split sees both branches.
// With C = 4 the planes 0, 1, 2, 3 come out as 0, 2, 1, 3. The copies are memcpy, so src and dst
// must not overlap.
void shuffle_channels(const float* src, float* dst, int C, int H, int W) {
    const size_t plane = static_cast<size_t>(H) * W;
    for (int i = 0; i < C / 2; ++i) {
        memcpy(dst + 2 * i * plane, src + i * plane, plane * sizeof(float));
        memcpy(dst + (2 * i + 1) * plane, src + (C / 2 + i) * plane, plane * sizeof(float));
    }
}

// Takes x as N rows of K inputs and w as 2 * Cout rows of K weights; y is stored channel by
// channel with 2 * N positions each. Weight row 2c + t produces position 2j + t of channel c: for
// N = 3, c = 1, j = 2, t = 1, row 3 fills y[6 + 5] = y[11].
template <>
void matrix_mul_tmatrix_deconv_1X2<float, float, float>(const float* x, const float* w, float* y, int N, int K,
                                                        int Cout) {
    for (int c = 0; c < Cout; ++c)
        for (int t = 0; t < 2; ++t) {
            const float* wr = w + static_cast<size_t>(2 * c + t) * K;
            for (int j = 0; j < N; ++j) {
                const float* xr = x + static_cast<size_t>(j) * K;
                float s = 0.0f;
                for (int k = 0; k < K; ++k) s += xr[k] * wr[k];
                y[static_cast<size_t>(c) * 2 * N + 2 * j + t] = s;
            }
        }
}

// Walks the records in the order the units will consume them and refuses a network whose shapes do
// not chain, as the units themselves do not check again. act and col receive their values only at
// the end, so a network refused during the walk reports 0 for both.
bool Vpr_ShuffleV2_iVector::check_net(const CnnVectorShuffleRes& net, int width, size_t& act, size_t& col) {
    act = col = 0;
    if (net.nConvNum < kShuffleNetLayers || net.nConvNum > kShuffleMaxRecords || net.nDim <= 0 ||
        net.pMean == nullptr || net.pVar == nullptr || width <= 0)
        return false;
    Walk k{net, kShuffleInputRows, width, 1};
    // buildInput writes the whole input plane into an activation buffer, so that plane counts too.
    k.need(k.H * k.W);
    int l = 0;
    // Stem.
    if (!k.conv(l, net.layer[l].nInChannel, k.H, k.W, false) || net.layer[l].nInChannel != 1) return false;
    k.C = net.layer[l].nOutChannel;
    k.need(k.C * k.H * k.W);
    ++l;
    const int stages[4] = {2, 4, 8, 2};
    for (int s = 0; s < 4; ++s) {
        // Downsampling unit: two branches from the same input, side by side, then the shuffle.
        const ShuffleFloatLayer* y = &net.layer[l];
        // Both branches start from the same shape, so each walks its own copy; they must end equal
        // to be joined.
        int64_t h1 = k.H, w1 = k.W, h2 = k.H, w2 = k.W;
        if (!k.conv(l, k.C, h1, w1, true) || !k.conv(l + 1, y[1].nInChannel, h1, w1, false)) return false;
        if (y[1].nInChannel != y[0].nOutChannel) return false;
        const int64_t n1 = y[1].nOutChannel * h1 * w1;
        // The pointwise convolution overwrites the depthwise output in place, so the larger of the
        // two decides the room needed.
        k.need(std::max(y[0].nOutChannel, y[1].nOutChannel) * h1 * w1);
        if (!k.conv(l + 2, k.C, h2, w2, true) || !k.conv(l + 3, y[3].nInChannel, h2, w2, false)) return false;
        if (y[3].nInChannel != y[2].nOutChannel || h1 != h2 || w1 != w2 || y[1].nOutChannel != y[3].nOutChannel)
            return false;
        // The second branch is written directly behind the n1 floats of the finished first one.
        k.need(n1 + std::max(y[2].nOutChannel, y[3].nOutChannel) * h2 * w2);
        k.H = h2;
        k.W = w2;
        k.C = 2 * y[3].nOutChannel;
        l += 4;
        for (int b = 0; b < stages[s]; ++b) {
            // Basic unit: the first half through the branch, the second half kept, then the shuffle.
            y = &net.layer[l];
            const int64_t half = k.C / 2;
            int64_t h = k.H, w = k.W;
            // The unit uses the first record's output count to find where the second half of the
            // channels starts, so every count must equal half.
            if (k.C % 2 != 0 || y[0].nInChannel != half || y[0].nOutChannel != half || y[1].nInChannel != half ||
                y[1].nOutChannel != half)
                return false;
            // The branch has to keep H and W, because its planes are interleaved with the
            // untouched planes of the kept half.
            if (!k.conv(l, half, h, w, true) || !k.conv(l + 1, half, h, w, false) || h != k.H || w != k.W) return false;
            k.need(half * k.H * k.W + half * h * w);
            if (y[1].bShortcutSource) {
                if (net.nConvNum >= kShuffleMaxRecords) return false;
                const ShuffleFloatLayer& p = net.layer[net.nConvNum];
                if (p.nKernelRow <= 0 || p.nKernelCol <= 0 || p.nStrideRow <= 0 || p.nStrideCol <= 0 || p.nPadRow < 0 ||
                    p.nPadCol < 0 || p.nPadRow >= p.nKernelRow || p.nPadCol >= p.nKernelCol)
                    return false;
                // Pooled sizes are rounded up: W = 20 without padding at stride 2 gives 21 / 2 =
                // 10, which equals W / 2. W = 5 gives 3 against 2 and is refused, as the unit
                // simply halves W.
                const int64_t hp = (k.H + 2 * p.nPadRow + p.nStrideRow - 1) / p.nStrideRow;
                const int64_t wp = (k.W + 2 * p.nPadCol + p.nStrideCol - 1) / p.nStrideCol;
                // The unit keeps H and halves W: the pooling record must produce exactly that.
                if (hp != k.H || wp != k.W / 2 || wp <= 0) return false;
                k.W = wp;
            }
            l += 2;
        }
    }
    // Transposed convolution: the product doubles the positions; its record describes that either
    // across columns or across rows.
    const ShuffleFloatLayer& d = net.layer[l];
    if (d.nInChannel != k.C || !is_doubling_deconv(d) || !has_arrays(d, 2LL * d.nOutChannel * d.nInChannel))
        return false;
    const int64_t N = k.H * k.W;
    // The unit first stores the input transposed, then the product with twice the positions;
    // either one can be the larger.
    k.need(N * k.C);
    k.need(2 * N * d.nOutChannel);
    if (d.nKernelCol == 2)
        k.W *= 2;
    else
        k.H *= 2;
    k.C = d.nOutChannel;
    ++l;
    // Statistics pooling and two fully connected layers.
    const ShuffleFloatLayer& f0 = net.layer[l];
    const ShuffleFloatLayer& f1 = net.layer[l + 1];
    // The first fully connected layer reads a mean and a deviation per channel, hence 2 * C
    // inputs. nDim may not exceed the last layer's outputs, because the embedding is copied from
    // them.
    if (k.H * k.W <= 0 || f0.nInChannel != 2 * k.C || !has_arrays(f0, int64_t(f0.nOutChannel) * f0.nInChannel) ||
        f1.nInChannel != f0.nOutChannel || !has_arrays(f1, int64_t(f1.nOutChannel) * f1.nInChannel) ||
        net.nDim > f1.nOutChannel)
        return false;
    k.need(2 * k.C);
    k.need(f0.nOutChannel);
    k.need(f1.nOutChannel);
    col = k.col;
    act = k.act;
    return !too_big(static_cast<int64_t>(act)) && !too_big(static_cast<int64_t>(col));
}

// cfg stays with the caller and may be null. When given, it is written here and again in stop(),
// so it must outlive the last stop().
Vpr_ShuffleV2_iVector::Vpr_ShuffleV2_iVector(CFG_VPR* cfg) : pCfg_(cfg), pKwNet_(new KeywordNet()) {
    for (int& u : units_) u = kUnitNone;
    pKwNet_->arc_count = -1;
    pKwNet_->label_count = -1;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
}

// The keyword entries are released before the KeywordNet that holds them. The bound resource is
// not freed, since it is only borrowed.
Vpr_ShuffleV2_iVector::~Vpr_ShuffleV2_iVector() {
    release_net();
    delete pKwNet_;
    delete[] pBufA_;
    delete[] pBufB_;
    delete[] pCol_;
}

void Vpr_ShuffleV2_iVector::release_net() { release_keyword_entries(*pKwNet_); }

// Contract of the units: the result is in out on return, layer has moved past the records used,
// and H and W describe the new shape. A unit may swap in and out to achieve this, which is why
// both are references to pointers.
int Vpr_ShuffleV2_iVector::run_unit(int unit, float*& in, float*& out, int& layer, int& H, int& W) {
    switch (unit) {
    case kUnitStem: return unit_pure_conv(in, out, layer, H, W);
    case kUnitDownsample: return unit_double_depwise_conv(in, out, layer, H, W);
    case kUnitBasic: return unit_split_single_depwise_conv(in, out, layer, H, W);
    case kUnitDeconv: return unit_deconv(in, out, layer, H, W);
    case kUnitStatistics: return unit_fullyconnect(in, out, layer, H, W);
    default: return kVprNoResource;
    }
}

int Vpr_ShuffleV2_iVector::start(const IVW_VPR_SET* list, int count) {
    pNet_ = nullptr;
    // The lambda lets the binding test each network against this object's feature width; the sizes
    // it computes are dropped here and computed again in try_malloc_mem.
    const int ret = bind_keyword_model(list, count, kShuffleVectorFloat, pRes_, [this](const CnnVectorShuffleRes& n) {
        size_t act, col;
        return check_net(n, nFbDim_, act, col);
    });
    if (ret != 0) return ret;
    // Read at every start, so a change of the environment variable takes effect at the next start
    // and not in between.
    const char* input = getenv(kShuffleInputEnv);
    overridePath_ = input != nullptr ? input : "";
    const int K = pRes_->nKeywordNum;
    // Entries of an earlier start must go before the same KeywordNet is filled again.
    release_net();
    copy_keyword_entries(*pKwNet_, pRes_->pKeyword, K, list, count);
    shuffle_unit_sequence(units_);
    return try_malloc_mem();
}

// Sizes the buffers for the largest network of the resource, so flush() can switch networks
// without allocating. Buffers only grow and are kept across stop() and start().
int Vpr_ShuffleV2_iVector::try_malloc_mem() {
    int64_t act = 0, col = 0;
    for (int k = 0; pRes_ != nullptr && k < pRes_->nKeywordNum; ++k) {
        const CnnVectorShuffleRes& m = pRes_->res[k];
        // The bound of 16384 positions per channel, halved at each pooling point ...
        int64_t c = 64;
        for (int l = 0; l < std::min<int>(m.nLayerNum, kShuffleMaxRecords); ++l) {
            const ShuffleFloatLayer& y = m.layer[l];
            // Starts at 256 * 64 = 16384 positions; the record carrying bShortcutSource still uses
            // the old value, and the one after it gets 8192.
            const int64_t S = 256 * c;
            col = std::max(col, S * std::max(y.nKernelCol, 0) * std::max(y.nKernelRow, 0) * std::max(y.nInChannel, 0));
            act = std::max(act, 2 * S * std::max(y.nOutChannel, 0));
            if (y.bShortcutSource) c /= 2;
        }
        // ... and what the units really hold, which can exceed it for unpooled wide inputs.
        size_t a = 0, s = 0;
        check_net(m, nFbDim_, a, s);
        act = std::max<int64_t>(act, static_cast<int64_t>(a));
        col = std::max<int64_t>(col, static_cast<int64_t>(s));
    }
    int64_t wmax = 0, bmax = 0;
    for (int k = 0; pRes_ != nullptr && k < pRes_->nKeywordNum; ++k)
        for (int l = 0; l < pRes_->res[k].nConvNum; ++l) {
            const ShuffleFloatLayer& y = pRes_->res[k].layer[l];
            // Room for a realigned copy of the largest weight matrix, including the two weight
            // rows per output that the transposed convolution needs.
            wmax =
                std::max<int64_t>(wmax, 2LL * y.nOutChannel * y.nInChannel * std::max(y.nKernelRow * y.nKernelCol, 1));
            bmax = std::max<int64_t>(bmax, y.nOutChannel);
        }
    if (wTmp_.size() < static_cast<size_t>(wmax)) wTmp_.assign(static_cast<size_t>(wmax), 0.0f);
    if (bTmp_.size() < static_cast<size_t>(bmax)) bTmp_.assign(static_cast<size_t>(bmax), 0.0f);
    // Cutting here can only shorten the loose bound: a network accepted by check_net needs no more
    // than this limit. It also keeps the capacities within int.
    act = std::min(act, kMaxBufferFloats);
    col = std::min(col, kMaxBufferFloats);
    // Both buffers get the same size because they swap roles after each unit. The null test forces
    // an allocation on first use even when act is 0.
    if (act > nBufCap_ || pBufA_ == nullptr) {
        act = std::max<int64_t>(act, nBufCap_);
        delete[] pBufA_;
        delete[] pBufB_;
        pBufA_ = new float[act]();
        pBufB_ = new float[act]();
        nBufCap_ = static_cast<int>(act);
    }
    if (col > nColCap_) {
        delete[] pCol_;
        pCol_ = new float[col]();
        nColCap_ = static_cast<int>(col);
    }
    return 0;
}

// Drops the borrowed resource but keeps the working buffers for the next start. Afterwards flush()
// returns 0 and leaves out untouched.
int Vpr_ShuffleV2_iVector::stop() {
    release_net();
    pRes_ = nullptr;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int Vpr_ShuffleV2_iVector::get_dim() { return keyword_model_dim(pRes_); }

int Vpr_ShuffleV2_iVector::get_keyword_info(int k, const char** name, float& threshold) {
    return keyword_model_info(pRes_, k, name, threshold);
}

int Vpr_ShuffleV2_iVector::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                                 float* out) {
    // Tested before the arguments: without a bound resource, null pointers also return 0.
    if (pRes_ == nullptr) return 0;
    if (out == nullptr || features == nullptr) return WVPR_ERROR_INVALID_PARA;
    const ShuffleFloatModel& r = *pRes_;
    return run_keyword_networks(r.pKeyword, r.nKeywordNum, *pKwNet_, keyword, len, index,
                                "WARNING: VPR RES is NOT found for ", true, [&](int m) {
                                    pNet_ = &r.res[m];
                                    return calculate_ivector(features, m, 0, begin, end, pNet_, out);
                                });
}

// Fills the input plane, one row of W values per frame, and sets nFrame_ for normalize(). An empty
// span returns false and leaves the buffer as it was.
bool Vpr_ShuffleV2_iVector::buildInput(const VprLPCC* features, int b, int e) {
    if (b >= e) return false;
    const int W = nFbDim_;
    // Narrower features leave the remaining columns zero, wider ones are cut to W.
    const int dim = std::min<int>(W, static_cast<int>(features->get_fb_dim()));
    // A span starting below the ring's oldest frame reads from the oldest one kept.
    b = std::max(b, features->get_fb_begin());
    // Counted after b was raised: a span from 0 to 900 whose oldest kept frame is 300 has 600
    // rows. A longer span keeps its first 688 frames, and one that has left the ring completely
    // gives 0.
    nFrame_ = std::min(std::max(e - b, 0), kShuffleInputRows);
    for (int f = 0; f < nFrame_; ++f) {
        float* row = pBufA_ + static_cast<size_t>(f) * W;
        const float* src = features->get_fb_at(b + f);
        memset(row, 0, W * sizeof(float));
        if (src != nullptr) memcpy(row, src, dim * sizeof(float));
    }
    // The network reads 688 rows whatever the span: rows past the span are zero, not a stale input.
    memset(pBufA_ + static_cast<size_t>(nFrame_) * W, 0,
           static_cast<size_t>(kShuffleInputRows - nFrame_) * W * sizeof(float));
    return true;
}

// pVar is multiplied in, not divided by. Only the rows of real frames are touched, so the padding
// rows stay exactly zero instead of becoming -mean * pVar.
void Vpr_ShuffleV2_iVector::normalize(const CnnVectorShuffleRes* net) {
    const int W = nFbDim_;
    for (int f = 0; f < nFrame_; ++f) {
        float* row = pBufA_ + static_cast<size_t>(f) * W;
        for (int j = 0; j < W; ++j) row[j] = (row[j] - unaligned_at(net->pMean, j)) * unaligned_at(net->pVar, j);
    }
}

// Overwrites the input plane with numbers from a text file, packed one after another from the
// start of pBufA_ whatever the line lengths. Returns the count placed, or -1 when the file cannot
// be opened; places that are not filled keep the frame data.
int Vpr_ShuffleV2_iVector::readInput(const char* path) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        printf("file %s open failed\n", path);
        return -1;
    }
    std::string line;
    int placed = 0, c, lineNo = 0;
    std::vector<std::string> tokens;
    bool eof = false;
    while (!eof) {
        line.clear();
        while ((c = fgetc(fp)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        eof = c == EOF;
        // A final line without a newline is still parsed; only the empty remainder after a closing
        // newline ends the loop here.
        if (eof && line.empty()) break;
        // The first line is skipped whatever it contains.
        if (lineNo++ == 0) continue;
        tokens.clear();
        std::string tok;
        for (size_t i = 0; i < line.size(); ++i) {
            const unsigned char ch = static_cast<unsigned char>(line[i]);
            // A byte from 0x80 to 0xFE takes the next byte with it, so the second byte of a
            // two-byte character is never taken for a separator.
            if (ch >= 0x80 && ch <= 0xFE && i + 1 < line.size() && line[i + 1] != '\0') {
                tok.push_back(line[i]);
                tok.push_back(line[++i]);
            } else if (ch == ' ') {
                // Each single space ends a token, so two in a row produce an empty one, which
                // counts towards the minimum and is read as 0: "1  2" gives 1, 0, 2.
                tokens.push_back(tok);
                tok.clear();
            } else {
                tok.push_back(line[i]);
            }
        }
        tokens.push_back(tok);
        if (tokens.size() < static_cast<size_t>(kMinOverrideTokens)) continue;
        for (const std::string& t : tokens) {
            if (placed >= nBufCap_) break;
            pBufA_[placed++] = strtof(t.c_str(), nullptr);
        }
    }
    fclose(fp);
    return placed;
}

// Batch normalisation in place, with x holding one run of positions values per channel. For
// example x = 3, mean 1, gamma 2, variance 4 and beta 0.5 give about 2 * 2 / 2 + 0.5 = 2.5.
void Vpr_ShuffleV2_iVector::cal_bn(float* x, int layer, int positions, const CnnVectorShuffleRes* net) {
    const ShuffleFloatLayer& y = net->layer[layer];
    for (int c = 0; c < y.nOutChannel; ++c) {
        const float mean = unaligned_at(y.pBnMean, c), gamma = unaligned_at(y.pBnWeight, c),
                    beta = unaligned_at(y.pBnBias, c);
        const float v = static_cast<float>(static_cast<double>(unaligned_at(y.pBnVar, c)) + kBnEpsilon);
        const float sd = sqrtf(v);
        float* p = x + static_cast<size_t>(c) * positions;
        // Precomputing gamma / sd would round differently and could change the last bits of the
        // result.
        for (int i = 0; i < positions; ++i) p[i] = (p[i] - mean) * gamma / sd + beta;
    }
}

namespace {

// Weights and biases may sit at any byte offset in the resource block; the products want aligned floats.
const float* aligned_copy(const float* p, size_t n, float* scratch) {
    // The result may point into scratch, which the next call overwrites, so it has to be used up
    // first. Callers keep weights and biases in separate scratch vectors.
    if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) return p;
    memcpy(scratch, p, n * sizeof(float));
    return scratch;
}

}  // namespace

// Unfolds the input into pCol_, multiplies it by the weights, then adds the bias and normalises. H
// and W are replaced by the output shape, so a caller that still needs the old one must pass
// copies.
void Vpr_ShuffleV2_iVector::convolution_calc(float* in, float* out, int layer, int C, int& H, int& W) {
    const ShuffleFloatLayer& y = pNet_->layer[layer];
    const int Ho = (H + 2 * y.nPadRow - y.nKernelRow) / y.nStrideRow + 1;
    const int Wo = (W + 2 * y.nPadCol - y.nKernelCol) / y.nStrideCol + 1;
    const int K = C * y.nKernelRow * y.nKernelCol, P = Ho * Wo;
    im2col_cpu<float>(in, C, H, W, y.nKernelRow, y.nKernelCol, y.nPadRow, y.nPadCol, y.nStrideRow, y.nStrideCol, 1, 1,
                      0, pCol_);
    // The unfolded input is consumed before out is written: in may be out.
    const float* w = aligned_copy(y.pWeight, static_cast<size_t>(K) * y.nOutChannel, wTmp_.data());
    matrix_mul_tmatrix<float, float, float>(pCol_, w, out, P, K, y.nOutChannel);
    const float* b = aligned_copy(y.pBias, y.nOutChannel, bTmp_.data());
    add_bias<float>(out, b, out, y.nOutChannel, P);
    cal_bn(out, layer, P, pNet_);
    H = Ho;
    W = Wo;
}

// Same steps as convolution_calc, but each output uses only its own share of the K unfolded
// values, so just K weights are realigned.
void Vpr_ShuffleV2_iVector::depwise_calc(float* in, float* out, int layer, int C, int& H, int& W) {
    const ShuffleFloatLayer& y = pNet_->layer[layer];
    const int Ho = (H + 2 * y.nPadRow - y.nKernelRow) / y.nStrideRow + 1;
    const int Wo = (W + 2 * y.nPadCol - y.nKernelCol) / y.nStrideCol + 1;
    const int K = C * y.nKernelRow * y.nKernelCol, P = Ho * Wo;
    im2col_cpu<float>(in, C, H, W, y.nKernelRow, y.nKernelCol, y.nPadRow, y.nPadCol, y.nStrideRow, y.nStrideCol, 1, 1,
                      0, pCol_);
    const float* w = aligned_copy(y.pWeight, static_cast<size_t>(K), wTmp_.data());
    matrix_mul_tmatrix_depwise<float, float, float>(pCol_, w, out, P, K, y.nOutChannel);
    const float* b = aligned_copy(y.pBias, y.nOutChannel, bTmp_.data());
    add_bias<float>(out, b, out, y.nOutChannel, P);
    cal_bn(out, layer, P, pNet_);
    H = Ho;
    W = Wo;
}

int Vpr_ShuffleV2_iVector::unit_pure_conv(float*& in, float*& out, int& layer, int& H, int& W) {
    const ShuffleFloatLayer& y = pNet_->layer[layer];
    convolution_calc(in, out, layer, y.nInChannel, H, W);
    relu(out, static_cast<size_t>(y.nOutChannel) * H * W);
    ++layer;
    return 0;
}

int Vpr_ShuffleV2_iVector::unit_double_depwise_conv(float*& in, float*& out, int& layer, int& H, int& W) {
    const ShuffleFloatLayer* y = &pNet_->layer[layer];
    // The first branch works on copies because the second needs the original H and W, and in must
    // stay intact until both have read it.
    int H1 = H, W1 = W;
    depwise_calc(in, out, layer, y[0].nInChannel, H1, W1);
    clamp(out, static_cast<size_t>(y[0].nOutChannel) * H1 * W1);
    convolution_calc(out, out, layer + 1, y[1].nInChannel, H1, W1);
    const size_t n1 = static_cast<size_t>(y[1].nOutChannel) * H1 * W1;
    // Together with relu this limits the output to [0, 7.9375]: -9 becomes -8 and then 0, while 12
    // becomes 7.9375. The lower bound shows only in the depthwise outputs, which skip relu.
    clamp(out, n1);
    relu(out, n1);
    float* b2 = out + n1;
    depwise_calc(in, b2, layer + 2, y[2].nInChannel, H, W);
    clamp(b2, static_cast<size_t>(y[2].nOutChannel) * H * W);
    convolution_calc(b2, b2, layer + 3, y[3].nInChannel, H, W);
    const size_t n2 = static_cast<size_t>(y[3].nOutChannel) * H * W;
    clamp(b2, n2);
    relu(b2, n2);
    // Both branches are done with in, so it can take the shuffled planes; the swap then makes it
    // the output.
    shuffle_channels(out, in, 2 * y[3].nOutChannel, H, W);
    std::swap(in, out);
    layer += 4;
    return 0;
}

int Vpr_ShuffleV2_iVector::unit_split_single_depwise_conv(float*& in, float*& out, int& layer, int& H, int& W) {
    const ShuffleFloatLayer* y = &pNet_->layer[layer];
    const size_t plane = static_cast<size_t>(H) * W;
    // The branch result goes into the second half of out, leaving the first half for the kept
    // channels.
    float* branch = out + static_cast<size_t>(y[0].nOutChannel) * plane;
    int Hb = H, Wb = W;
    depwise_calc(in, branch, layer, y[0].nInChannel, Hb, Wb);
    clamp(branch, static_cast<size_t>(y[0].nOutChannel) * Hb * Wb);
    convolution_calc(branch, branch, layer + 1, y[1].nInChannel, Hb, Wb);
    const size_t nb = static_cast<size_t>(y[1].nOutChannel) * Hb * Wb;
    clamp(branch, nb);
    relu(branch, nb);
    // With input planes 0, 1, 2, 3 and branch results a, b for planes 0 and 1, out becomes 2, 3,
    // a, b and the shuffle gives 2, a, 3, b.
    memcpy(out, in + static_cast<size_t>(y[0].nOutChannel) * plane,
           static_cast<size_t>(y[1].nInChannel) * plane * sizeof(float));
    H = Hb;
    W = Wb;
    const int C = 2 * y[1].nOutChannel;
    shuffle_channels(out, in, C, H, W);
    layer += 2;
    if (!y[1].bShortcutSource) {
        std::swap(in, out);
        return 0;
    }
    // Pooling records follow the nConvNum convolution records. Pooling moves the data from in to
    // out, so no swap is needed on this path.
    const ShuffleFloatLayer& p = pNet_->layer[pNet_->nConvNum + nPoolIdx_];
    max_pooling<float>(in, out, C, H, W, p.nKernelRow, p.nKernelCol, p.nPadRow, p.nPadCol, p.nStrideRow, p.nStrideCol);
    W /= 2;
    return 0;
}

int Vpr_ShuffleV2_iVector::unit_deconv(float*& in, float*& out, int& layer, int& H, int& W) {
    const ShuffleFloatLayer& y = pNet_->layer[layer];
    const int Cin = y.nInChannel, Cout = y.nOutChannel, N = H * W;
    // Turns channel planes into one row of Cin values per position, the layout the product reads.
    for (int c = 0; c < Cin; ++c)
        for (int j = 0; j < N; ++j) out[static_cast<size_t>(j) * Cin + c] = in[static_cast<size_t>(c) * N + j];
    const float* w = aligned_copy(y.pWeight, static_cast<size_t>(2) * Cout * Cin, wTmp_.data());
    // The product may overwrite in because out now holds the transposed copy; add_bias then brings
    // the result back to out.
    matrix_mul_tmatrix_deconv_1X2<float, float, float>(out, w, in, N, Cin, Cout);
    // With kernel 2 and stride 2 across columns, W = 5 becomes 2 * 4 + 2 = 10 while H stays the
    // same.
    H = y.nStrideRow * (H - 1) - 2 * y.nPadRow + y.nKernelRow;
    W = y.nStrideCol * (W - 1) - 2 * y.nPadCol + y.nKernelCol;
    const int P = H * W;
    const float* b = aligned_copy(y.pBias, Cout, bTmp_.data());
    add_bias<float>(in, b, out, Cout, P);
    cal_bn(out, layer, P, pNet_);
    relu(out, static_cast<size_t>(Cout) * P);
    ++layer;
    return 0;
}

int Vpr_ShuffleV2_iVector::unit_fullyconnect(float*& in, float*& out, int& layer, int& H, int& W) {
    // The channel count comes from the preceding record, the transposed convolution.
    const int C = pNet_->layer[layer - 1].nOutChannel, N = H * W;
    if (N <= 0) return vpr_fail("calculate_ivector| no frame for the statistics", kVprNoFrames);
    const float n = static_cast<float>(N);
    for (int c = 0; c < C; ++c) {
        const float* x = in + static_cast<size_t>(c) * N;
        float s = 0.0f;
        for (int i = 0; i < N; ++i) s += x[i];
        const float mu = s / n;
        float v = 0.0f;
        for (int i = 0; i < N; ++i) v += (x[i] - mu) * (x[i] - mu);
        v /= n;
        out[c] = mu;
        // Means fill the first C places and deviations the next C. The variance is divided by n,
        // not n - 1: values 1 and 3 give mean 2 and a deviation of about 1.
        out[C + c] = sqrtf(static_cast<float>(static_cast<double>(v) + kBnEpsilon));
    }
    float* src = out;
    float* dst = in;
    // The first layer goes from out to in and the second back to out, where the caller expects the
    // result. Both end in relu, so the embedding holds no negative values.
    for (int f = 0; f < 2; ++f) {
        const ShuffleFloatLayer& y = pNet_->layer[layer + f];
        const float* w = aligned_copy(y.pWeight, static_cast<size_t>(y.nOutChannel) * y.nInChannel, wTmp_.data());
        matrix_mul_tmatrix<float, float, float>(src, w, dst, 1, y.nInChannel, y.nOutChannel);
        const float* b = aligned_copy(y.pBias, y.nOutChannel, bTmp_.data());
        add_bias<float>(dst, b, dst, y.nOutChannel, 1);
        cal_bn(dst, layer + f, 1, pNet_);
        relu(dst, y.nOutChannel);
        std::swap(src, dst);
    }
    layer += 2;
    return 0;
}

int Vpr_ShuffleV2_iVector::calculate_ivector(const VprLPCC* features, int, int, int b, int e,
                                             const CnnVectorShuffleRes* net, float* out) {
    if (b >= e) return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    pNet_ = net;
    const int D = net->nDim;
    // Cleared first so that a failing unit leaves zeros in out; an empty span returns earlier and
    // does not touch it.
    for (int j = 0; j < D; ++j) out[j] = 0.0f;
    buildInput(features, b, e);
    normalize(net);
    // Comes after normalize(), so values from the file enter the network unscaled.
    if (!overridePath_.empty()) readInput(overridePath_.c_str());
    int H = kShuffleInputRows, W = nFbDim_, layer = 0;
    float* in = pBufA_;
    float* o = pBufB_;
    for (int u = 0; u < kShuffleUnits; ++u) {
        const int ret = run_unit(units_[u], in, o, layer, H, W);
        if (ret != 0) return ret;
        // The unit's output becomes the next input, and after the last unit in points to the
        // embedding.
        std::swap(in, o);
    }
    memcpy(out, in, static_cast<size_t>(D) * sizeof(float));
    return 0;
}

}  // namespace IVW
