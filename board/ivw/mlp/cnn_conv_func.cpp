// The int8 CNN layer executor of the mlp_type 5 model; see cnn_conv_func.h.
#include "cnn_conv_func.h"

#include <string.h>

#include <algorithm>

namespace IVW {

namespace {

enum Kind { kLayer0, kDepwise, kLayer1p, kGroup, kLayer20p, kDeconv, kOut };

// Derives a layer's role from its position alone: three fixed layers at the front, three at the
// back, and alternating depthwise (odd) and grouped (even) layers between. With n = 8 the order is
// layer0, depthwise, 1p, depthwise, group, 20p, deconv, out. With fewer than six layers the two
// ends would overlap, which is why walk refuses them.
Kind kind_of(int l, int n) {
    if (l == 0) return kLayer0;
    if (l == 1) return kDepwise;
    if (l == 2) return kLayer1p;
    if (l == n - 1) return kOut;
    if (l == n - 2) return kDeconv;
    if (l == n - 3) return kLayer20p;
    return l % 2 ? kDepwise : kGroup;
}

// True for layers that leave their output in rings_[l] instead of a block buffer. Their successor
// takes its time context from rows kept there and so gets no time padding.
bool keeps_ring(int l, int n) {
    const Kind k = kind_of(l, n);
    return k == kLayer0 || k == kLayer1p || k == kGroup;
}

// (n + pad2 - (k - 1) - 1) / s + 1; an empty or negative span gives no rows.
int out_extent(int n, int pad2, int k, int s) {
    if (s <= 0) return 0;
    // For n = 40, pad2 = 2, k = 3, s = 2, v is 39 and the result 20. The sign test is needed
    // because division truncates toward zero: v = -1 with s = 2 would otherwise yield one row.
    const int v = n + pad2 - (k - 1) - 1;
    return v < 0 ? 0 : v / s + 1;
}

// Rounds up, so a last partial window still gives a row: n = 5, pad = 0, stride = 2 gives 3. The
// kernel size plays no part.
int pooled_extent(int n, int pad, int stride) { return stride <= 0 ? 0 : (n + 2 * pad + stride - 1) / stride; }

// Widened before multiplying so that two large stored dimensions cannot overflow 32 bits.
int64_t weight_count(const CnnLayerFix& l) {
    return static_cast<int64_t>(l.weight_dim0) * static_cast<int64_t>(l.weight_dim1);
}

// n in-range values without a repeat must cover 0 to n - 1 exactly. shuffle depends on that: a
// repeated entry would leave another output channel unwritten, and an entry out of range would
// write outside the map.
bool bad_table(const CnnLayerFix& l, int n) {
    if (l.shuffle_index == nullptr || n <= 0) return true;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; ++j) {
        const int16_t v = fix::ld16(l.shuffle_index, j);
        if (v < 0 || v >= n || seen[static_cast<size_t>(v)]) return true;
        seen[static_cast<size_t>(v)] = 1;
    }
    return false;
}

bool grouped_ok(const CnnLayerFix& l, int C) {
    // group is tested before it divides. Each group must hold a multiple of 8 channels; 64
    // channels in 4 groups give 16 per group and need 64 * 16 = 1024 weights.
    return l.in_ch == C && l.out_ch == C && l.group >= 1 && C % l.group == 0 && (C / l.group) % 8 == 0 &&
           weight_count(l) >= static_cast<int64_t>(C) * (C / l.group);
}

bool pointwise_shape(const CnnLayerFix& l) {
    return l.kernel_w == 1 && l.kernel_h == 1 && l.stride_w == 1 && l.stride_h == 1;
}

// What a block needs, walked with the largest time extents the rings can hand on.
struct Plan {
    // Indexed by layer; the entry at nconv holds the size of the first projection map, and layers
    // without a ring keep 0.
    int ring_bytes[kCnnMaxLayers];
    // Byte sizes for acc_, the caller's X and Y buffers, work8_, each of the pooled_ maps, and
    // map8_, in that order. They are kept in 64 bits so that a size can be compared with the limit
    // before it is narrowed.
    int64_t acc_bytes, xy_bytes, work8_bytes, pooled_bytes, map_bytes;
};

// 268435456 bytes, which leaves sizes that pass the test well inside an int.
const int64_t kMaxBytes = 1 << 28;

// Dry run of one block: follows the extents W (time), H (features) and C (channels) through the
// layers, refusing a model the executor cannot run and recording the largest use of each buffer.
// Returns null when the model is accepted, otherwise the reason. Its arithmetic and its nprj and
// npool counters mirror the convolution methods, so a change in either place must be made in both.
const char* walk(const CNNMemResFix* res, Plan& p) {
    memset(&p, 0, sizeof(p));
    if (res == nullptr) return "no model";
    const int n = res->nconv;
    if (n < CNNConvFunc::kMinLayers || n > CNNConvFunc::kMaxLayers) return "layer count outside 6 to 50";
    if (res->nprj < 1 || res->npool < 1 || n + res->nprj + res->npool > kCnnMaxLayers)
        return "projection or pooling records missing";
    if (res->qbias == nullptr || res->qweight == nullptr || res->qbias_out == nullptr || res->mean == nullptr ||
        res->var == nullptr || res->prior == nullptr)
        return "quantisation or statistics tables missing";
    if (res->fea_dim < 1 || res->fea_dim > 4096) return "feature dimension out of range";
    if (res->outdim < 1 || res->outdim > 65536) return "output count out of range";
    const CnnLayerFix* L = res->layers;
    // Convolution and projection records carry weights; the pooling records behind them do not, so
    // only their kernels and strides are checked, further down.
    for (int i = 0; i < n + res->nprj; ++i) {
        if (L[i].weights == nullptr || L[i].bias == nullptr) return "a layer without weights";
        // The first layer's input count is that of the feature input, not read.
        if (L[i].out_ch < 1 || L[i].out_ch > 4096 || (i > 0 && (L[i].in_ch < 1 || L[i].in_ch > 65536)))
            return "channel count out of range";
        if (L[i].stride_w < 1 || L[i].stride_h < 1 || L[i].kernel_w < 1 || L[i].kernel_h < 1)
            return "zero kernel or stride";
        if (L[i].dilation_w != 1 || L[i].dilation_h != 1) return "dilated layer";
    }
    for (int i = n + res->nprj; i < n + res->nprj + res->npool; ++i)
        if (L[i].stride_w < 1 || L[i].stride_h < 1 || L[i].kernel_w < 1 || L[i].kernel_h < 1)
            return "zero pooling kernel or stride";
    auto pool_rec = [&](int k) -> const CnnLayerFix* { return k < res->npool ? &L[n + res->nprj + k] : nullptr; };
    // The buffers are shared by the layers of a block, so the largest single demand is what
    // counts, not the sum.
    auto grow = [](int64_t& v, int64_t x) { v = std::max(v, x); };
    // A ring row holds the map's features between one zero byte on each side, so the reader must
    // pad its feature axis by at least one; it must not stride past its own kernel in time.
    auto ring_for = [&](int l, int C, int Hout, int Wout, int& W) -> const char* {
        const CnnLayerFix& nx = L[l + 1];
        if (nx.pad_h < 1) return "layer after a ring without feature padding";
        // Rows that successive windows of the next layer have in common and that must survive from
        // block to block: kernel 3 with stride 1 keeps 2.
        const int d = nx.kernel_w - nx.stride_w;
        if (d < 0) return "time stride larger than the kernel";
        const int64_t bytes = static_cast<int64_t>(Hout + 2 * nx.pad_h) * C * CNNConvFunc::kRingLen;
        if (bytes > kMaxBytes) return "ring too large";
        p.ring_bytes[l] = static_cast<int>(bytes);
        // Upper bound of the W that write_ring can return, since it adds at most d carried rows
        // and at least one.
        W = Wout + std::max(d, 1);
        return nullptr;
    };
    const int F = res->fea_dim;
    int W = CNNConvFunc::kWindowRows, H = F, C = 0;
    int nprj = 0, npool = 0, last_pooled = 0, last_work8 = 0;
    // The first input is 16-bit, with one padding feature on each side of the F values in a row.
    grow(p.xy_bytes, static_cast<int64_t>(W) * (F + 2) * 2);
    for (int l = 0; l < n; ++l) {
        const CnnLayerFix& r = L[l];
        const int p2h = 2 * r.pad_h;
        // Must agree with time_pad, which the executor uses for the same decision.
        const int tp = l == 0 || keeps_ring(l - 1, n) ? 0 : 2 * r.pad_w;
        switch (kind_of(l, n)) {
        case kLayer0: {
            if (r.kernel_w != 3 || r.kernel_h != 3 || r.pad_h != 1 || r.stride_w != 1 || r.stride_h != 1)
                return "first layer is not a padded 3x3";
            if (weight_count(r) < 9LL * r.out_ch) return "first layer weights";
            C = r.out_ch;
            // Feature padding keeps the height at F, while the unpadded time axis loses two rows
            // to the 3x3 kernel.
            const int Ho = F, Wo = W - 2;
            const int64_t S = static_cast<int64_t>(Ho) * Wo;
            // Accumulators are 32-bit here; the int8 map then replaces the input in X, hence one
            // byte per cell below.
            grow(p.acc_bytes, S * C * 4);
            grow(p.xy_bytes, S * C);
            const CnnLayerFix& pr = L[n];
            if (pr.kernel_w != 2 || pr.kernel_h != 2 || pr.stride_w != 2 || pr.stride_h != 2 || pr.pad_w || pr.pad_h)
                return "projection is not a 2x2 of stride 2";
            const int f = Ho / 2, g = Wo / 2;
            // The projection halves both axes. With 64 features and 8 rows f is 32 and g is 4, and
            // f * g = 128 meets the multiple-of-8 rule.
            if (pr.in_ch != C || pr.out_ch % 2 || Ho % 2 || (f * g) % 8 || weight_count(pr) < 4LL * C * pr.out_ch)
                return "projection shape";
            const int64_t pb = static_cast<int64_t>(pr.out_ch) * f * g;
            grow(p.acc_bytes, pb * 2);
            grow(p.work8_bytes, pb);
            p.ring_bytes[n] = static_cast<int>(pb);
            last_work8 = static_cast<int>(pb);
            const CnnLayerFix* pl = pool_rec(0);
            const int To = pooled_extent(Wo, pl->pad_w, pl->stride_w), Fo = pooled_extent(Ho, pl->pad_h, pl->stride_h);
            if (To < 1 || Fo < 1) return "first pooling leaves no rows";
            const char* why = ring_for(0, C, Fo, To, W);
            if (why != nullptr) return why;
            // This ring is filled by the pooling step and not by write_ring, so the bound is set
            // again here with kernel_w - 1 carried rows: a kernel of 3 gives To + 2.
            W = To + (L[1].kernel_w - 1);
            H = Fo;
            npool = 1;
            break;
        }
        case kDepwise: {
            if (r.kernel_w != 3 || r.kernel_h != 3) return "depthwise layer is not 3x3";
            if (r.in_ch != C || r.out_ch != C || C % 8 || weight_count(r) < 9LL * C) return "depthwise shape";
            // Gathering more rows than the ring has slots would return some slots twice.
            if (W + tp > CNNConvFunc::kRingLen) return "more rows than a ring holds";
            const int Ho = out_extent(H, p2h, 3, r.stride_h), Wo = out_extent(W, tp, 3, r.stride_w);
            if (Ho < 1 || Wo < 1) return "depthwise layer leaves no rows";
            // acc_ receives the int8 rows gathered from the ring; the 16-bit products go to X,
            // which accounts for the factor 2 below.
            grow(p.acc_bytes, static_cast<int64_t>(W + tp) * (H + p2h) * C);
            grow(p.xy_bytes, static_cast<int64_t>(Ho) * Wo * C * 2);
            W = Wo;
            H = Ho;
            break;
        }
        case kLayer1p: {
            if (!pointwise_shape(r) || r.pad_h || r.pad_w) return "pointwise layer shape";
            if (r.in_ch != C || weight_count(r) < static_cast<int64_t>(C) * r.out_ch) return "pointwise weights";
            const int64_t S = static_cast<int64_t>(W) * H;
            grow(p.acc_bytes, S * C);
            grow(p.xy_bytes, S * r.out_ch * 2);
            grow(p.map_bytes, S * r.out_ch);
            // C changes before the ring is sized, because the ring stores output channels.
            C = r.out_ch;
            const char* why = ring_for(l, C, H, W, W);
            if (why != nullptr) return why;
            break;
        }
        case kGroup: {
            if (!pointwise_shape(r) || r.pad_h || r.pad_w) return "grouped layer shape";
            if (!grouped_ok(r, C)) return "grouped layer channels";
            if (!r.has_shuffle) return "grouped layer without shuffle";
            const int64_t S = static_cast<int64_t>(W) * H;
            grow(p.acc_bytes, S * C * 2);
            grow(p.xy_bytes, S * C * 2);
            int Ct = C;
            if (r.has_concat) {
                // Chooses the map to join in the same order as convolution_group: projection
                // records first, then the pooled map while npool is 1, then the map in work8_.
                const int stored = nprj < res->nprj ? p.ring_bytes[n + nprj] : npool == 1 ? last_pooled : last_work8;
                // The stored map must fill whole channels at this layer's extents. For S = 128 a
                // map of 2048 bytes adds 16 channels; a remainder would mean that its time or
                // feature extent differs.
                if (stored % S) return "concatenated map does not fit the layer";
                Ct += static_cast<int>(stored / S);
                if (nprj < res->nprj)
                    ++nprj;
                else
                    ++npool;
            }
            grow(p.map_bytes, S * Ct);
            grow(p.xy_bytes, S * Ct);
            // Tested after the concatenation has advanced npool, so one layer can use up a pooled
            // map and produce the next. The result of record 1 goes to pooled_, later ones to
            // work8_.
            if (r.has_pool && npool < res->npool) {
                const CnnLayerFix* pl = pool_rec(npool);
                const int64_t pb = static_cast<int64_t>(pooled_extent(W, pl->pad_w, pl->stride_w)) * Ct *
                                   pooled_extent(H, pl->pad_h, pl->stride_h);
                if (npool == 1) {
                    grow(p.pooled_bytes, pb);
                    last_pooled = static_cast<int>(pb);
                } else {
                    grow(p.work8_bytes, pb);
                    last_work8 = static_cast<int>(pb);
                }
            }
            C = Ct;
            if (C > 4096) return "channel count out of range";
            // The table is checked against the joined channel count, as the shuffle runs after the
            // concatenation.
            if (bad_table(r, C)) return "shuffle table is not a permutation of the channels";
            const char* why = ring_for(l, C, H, W, W);
            if (why != nullptr) return why;
            break;
        }
        case kLayer20p: {
            if (!pointwise_shape(r)) return "residual layer shape";
            if (!grouped_ok(r, C)) return "residual layer channels";
            if (!r.has_shuffle || bad_table(r, C)) return "residual layer shuffle table";
            if (keeps_ring(l - 1, n)) {
                if (W > CNNConvFunc::kRingLen) return "more rows than a ring holds";
            } else if (r.pad_h || r.pad_w) {
                return "residual layer padding";
            }
            const int Ho = H + p2h, Wo = W + tp;
            const int64_t S = static_cast<int64_t>(Ho) * Wo;
            grow(p.acc_bytes, S * C * 2);
            grow(p.xy_bytes, S * C * 2);
            grow(p.map_bytes, S * C);
            // work8_ is added to this layer's output cell by cell, so it must hold at least as
            // many bytes.
            if (last_work8 < S * C) return "residual map smaller than the layer";
            // The record at npool belongs to the map that was just added; this layer pools with
            // the one after it, and both are used up.
            const CnnLayerFix* pl = pool_rec(npool + 1);
            if (pl == nullptr) return "pooling records missing";
            const int To = pooled_extent(Wo, pl->pad_w, pl->stride_w), Fo = pooled_extent(Ho, pl->pad_h, pl->stride_h);
            if (To < 1 || Fo < 1) return "residual pooling leaves no rows";
            npool += 2;
            W = To;
            H = Fo;
            break;
        }
        // The layer is computed as a full matrix product: K inputs from the flattened map times N
        // outputs, so N * K weights are needed. N must be a multiple of 32 and the channel count a
        // multiple of 8.
        case kDeconv: {
            const int K = r.in_ch;
            const int Wo = (W - 1) * r.stride_h - p2h + r.kernel_h;
            const int Ho = (H - 1) * r.stride_w - 2 * r.pad_w + r.kernel_w;
            if (Wo < 1 || Ho < 1) return "transposed layer leaves no rows";
            const int64_t N = static_cast<int64_t>(r.out_ch) * Ho * Wo;
            if (K > static_cast<int64_t>(C) * W * H || N % 32 || r.out_ch % 8 || N > kMaxBytes ||
                weight_count(r) < N * K)
                return "transposed layer shape";
            grow(p.acc_bytes, N * 2);
            grow(p.xy_bytes, N);
            C = r.out_ch;
            W = Wo;
            H = Ho;
            break;
        }
        case kOut: {
            // The output width is rounded up to a multiple of 8, so 61 outputs use 64 columns and
            // the weights must cover the extra ones too.
            const int cap = (res->outdim + 7) / 8 * 8;
            if (!pointwise_shape(r) || r.pad_h || r.pad_w || W * H != 8) return "output layer shape";
            if (r.in_ch != C || r.out_ch != res->outdim || weight_count(r) < static_cast<int64_t>(cap) * C)
                return "output layer weights";
            grow(p.acc_bytes, 8LL * C);
            grow(p.xy_bytes, 8LL * cap * 4);
            break;
        }
        }
        if (p.acc_bytes > kMaxBytes || p.xy_bytes > kMaxBytes || p.map_bytes > kMaxBytes) return "maps too large";
    }
    return nullptr;
}

}  // namespace

CNNConvFunc::CNNConvFunc()
    : res_(nullptr),
      nprj_(0),
      npool_(0),
      nq_(0),
      out_cap_(0),
      nlayers_(0),
      pooled_bytes_(0),
      pool_turn_(0),
      work8_bytes_(0) {
    // Null entries make convolution refuse a layer until start has built the table.
    for (int i = 0; i < kMaxLayers; ++i) layers_[i] = nullptr;
}

// Answers whether a model can run without touching the executor's own state; the computed plan is
// dropped.
const char* CNNConvFunc::check(const CNNMemResFix* res) {
    Plan p;
    return walk(res, p);
}

// Keeps a pointer to the model, which must outlive its use here and should have passed check, as
// nothing is validated again. Record arrays only grow, and both are replaced together so that they
// keep the same length. Buffers are sized separately by try_alloc_mem, which reads res_ and
// therefore has to come after this call.
void CNNConvFunc::start(const CNNMemResFix* res) {
    res_ = res;
    const size_t records = static_cast<size_t>(res->nconv + res->nprj + 1);
    if (records > rings_.size()) {
        rings_.assign(records, CnnLayerBufInfoFix());
        ring_store_.assign(records, std::vector<int8_t>());
    }
    nlayers_ = res->nconv;
    out_cap_ = (res->outdim + 7) / 8 * 8;
    buildNet();
}

// Resolves the layer roles once, so that convolution only has to make an indirect call.
void CNNConvFunc::buildNet() {
    for (int l = 0; l < nlayers_; ++l) {
        switch (kind_of(l, nlayers_)) {
        case kLayer0: layers_[l] = &CNNConvFunc::convolution_layer0; break;
        case kDepwise: layers_[l] = &CNNConvFunc::convolution_depwise; break;
        case kLayer1p: layers_[l] = &CNNConvFunc::convolution_layer1p; break;
        case kGroup: layers_[l] = &CNNConvFunc::convolution_group; break;
        case kLayer20p: layers_[l] = &CNNConvFunc::convolution_layer20p; break;
        case kDeconv: layers_[l] = &CNNConvFunc::convolution_layerdeconv; break;
        case kOut: layers_[l] = &CNNConvFunc::convolution_layerout; break;
        }
    }
}

// Sizes the buffers for the model given to start. A buffer grows when too small and is never
// shrunk, so a restart with a smaller model reuses it. need is only raised, to the bytes that X
// and Y must each offer.
void CNNConvFunc::try_alloc_mem(int& need) {
    Plan p;
    if (walk(res_, p) != nullptr) return;  // the decoder refused the model at start
    const int n = res_->nconv;
    // The range includes n, the record of the first projection map.
    for (int i = 0; i <= n; ++i) {
        const size_t bytes = static_cast<size_t>(p.ring_bytes[i]);
        if (bytes > ring_store_[i].size()) ring_store_[i].assign(bytes, 0);
        rings_[i].rows = ring_store_[i].empty() ? nullptr : ring_store_[i].data();
        // The projection record gets the exact size and not the possibly larger store left by an
        // earlier model, because convolution_group takes capacity as the number of bytes to join.
        rings_[i].capacity = static_cast<int32_t>(i < n ? ring_store_[i].size() : bytes);
        rings_[i].ring_len = i < n && bytes > 0 ? kRingLen : 0;
    }
    // Saved projection maps past the first keep their own records.
    for (int i = n + 1; i < n + res_->nprj && i < static_cast<int>(rings_.size()); ++i) rings_[i].capacity = 0;
    // acc_ counts 32-bit elements, so the byte size is divided by 4 and one element added to cover
    // a remainder.
    if (static_cast<int64_t>(acc_.size()) * 4 < p.acc_bytes) acc_.assign(static_cast<size_t>(p.acc_bytes / 4 + 1), 0);
    if (static_cast<int64_t>(work8_.size()) < p.work8_bytes) work8_.assign(static_cast<size_t>(p.work8_bytes), 0);
    if (static_cast<int64_t>(map8_.size()) < p.map_bytes) map8_.assign(static_cast<size_t>(p.map_bytes), 0);
    for (auto& b : pooled_)
        if (static_cast<int64_t>(b.size()) < p.pooled_bytes) b.assign(static_cast<size_t>(p.pooled_bytes), 0);
    // The output layer's bias is read for the rounded-up width; the model holds outdim values.
    out_bias_.assign(static_cast<size_t>(out_cap_), 0);
    const CnnLayerFix& lo = res_->layers[n - 1];
    for (int j = 0; j < res_->outdim; ++j) out_bias_[static_cast<size_t>(j)] = fix::ld32(lo.bias, j);
    if (p.xy_bytes > need) need = static_cast<int>(p.xy_bytes);
}

// Forgets the audio heard so far while keeping the allocations. Zeroed rings and pooled maps stand
// in for the missing past in the first blocks, and held_rows = 0 makes write_ring and do_prj treat
// the next block as the first.
void CNNConvFunc::reset() {
    for (size_t i = 0; i < rings_.size(); ++i) {
        rings_[i].held_rows = 0;
        rings_[i].next_row = 0;
        std::fill(ring_store_[i].begin(), ring_store_[i].end(), 0);
    }
    for (auto& b : pooled_) std::fill(b.begin(), b.end(), 0);
    std::fill(work8_.begin(), work8_.end(), 0);
    std::fill(acc_.begin(), acc_.end(), 0);
    pooled_bytes_ = pool_turn_ = work8_bytes_ = 0;
}

// Runs one layer. W and H bring in the extents of its input and leave with those for the next
// layer. Layers must run in ascending order, because they share the nq_, nprj_ and npool_
// positions and the rings. An unusable layer number sets both extents to 0, which the later layers
// answer by returning early.
void CNNConvFunc::convolution(void* X, void* Y, int layer, int& W, int& H) {
    if (res_ == nullptr || layer < 0 || layer >= nlayers_ || layers_[layer] == nullptr) {
        W = H = 0;
        return;
    }
    (this->*layers_[layer])(X, Y, layer, W, H);
}

int CNNConvFunc::time_pad(int l) const { return l == 0 || keeps_ring(l - 1, nlayers_) ? 0 : 2 * L(l).pad_w; }

// Appends Wout rows per channel to the ring of layer l and sets W to the rows the next layer
// should read: the new ones plus m carried ones. With kernel 3, stride 1, right_context 1 and Wout
// = 4, the first block has m = 1 and W = 5, with a zeroed slot as the extra row. held_rows is then
// 2, so later blocks get W = 6.
void CNNConvFunc::write_ring(int l, const int8_t* map, int Nc, int Wout, int Hout, int at, int& W) {
    CnnLayerBufInfoFix& ring = rings_[static_cast<size_t>(l)];
    const CnnLayerFix& nx = L(l + 1);
    const int d = nx.kernel_w - nx.stride_w;
    int m = std::max<int>(ring.held_rows, d - nx.right_context);
    if (m < 1) m = 1;
    ring.held_rows = static_cast<uint16_t>(std::min(d, Wout + m));
    const int width = Hout + 2 * nx.pad_h, len = ring.ring_len;
    if (len > 0 && ring.rows != nullptr) {
        for (int c = 0; c < Nc; ++c)
            for (int j = 0; j < Wout; ++j) {
                // Each channel has its own ring of len rows. The mask wraps the index and requires
                // len to be a power of two: in a ring of 16, slot 14 + 3 becomes 1.
                int8_t* row = ring.rows + (static_cast<int64_t>(c) * len + ((ring.next_row + j) & (len - 1))) * width;
                const int8_t* src = map + (static_cast<int64_t>(c) * Wout + j) * Hout;
                row[0] = 0;
                // The activation is applied while storing, so readers of the ring get activated
                // values and must not apply it again. The zeros on both sides serve as the next
                // layer's feature padding.
                for (int f = 0; f < Hout; ++f) row[at + f] = fix::leaky(src[f]);
                row[at + Hout] = 0;
            }
        // Advanced after all channels are written, as they share one write position.
        ring.next_row = static_cast<uint8_t>((ring.next_row + Wout) & (len - 1));
    }
    W = Wout + m;
}

// Copies the newest rows of each channel, borders included, out of the ring into one contiguous
// block; next_row tells where the newest row ends.
void CNNConvFunc::gather(int l, int Nc, int rows, int width, int8_t* out) const {
    const CnnLayerBufInfoFix& ring = rings_[static_cast<size_t>(l)];
    transpose_nonconsit_data(ring.rows, ring.next_row, ring.ring_len, out, Nc, rows, width);
}

// Reorders from one channel after another to one position after another, the layout the output
// product reads.
void CNNConvFunc::channels_to_positions(const int8_t* in, int8_t* out, int Nc, int S) const {
    for (int c = 0; c < Nc; ++c)
        for (int s = 0; s < S; ++s) out[static_cast<int64_t>(s) * Nc + c] = in[static_cast<int64_t>(c) * S + s];
}

// Scatters channels: with shuffle_index[1] = 3, input channel 1 lands at offset 3 * S. Input and
// output must be different buffers.
void CNNConvFunc::shuffle(const int8_t* in, int8_t* out, const CnnLayerFix& l, int Nc, int S) {
    for (int i = 0; i < Nc; ++i)
        memcpy(out + static_cast<int64_t>(fix::ld16(l.shuffle_index, i)) * S, in + static_cast<int64_t>(i) * S,
               static_cast<size_t>(S));
}

// Convolves the 16-bit feature window, feeds the projection branch, then pools into ring 0. There
// is no time padding because the window already brings its context rows.
void CNNConvFunc::convolution_layer0(void* X, void* Y, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, 0, r.kernel_w, r.stride_w);
    if (Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    const int Nc = r.out_ch;
    matrix_mul_tmatrix_fix_3x3(static_cast<const int16_t*>(X), r.weights, acc_.data(), H + 2 * r.pad_h, W, Ho, Wo, r);
    // The products are complete in acc_, so the input in X can be overwritten by the int8 map.
    int8_t* map = static_cast<int8_t*>(X);
    add_bias_fix_intIn_charOut(acc_.data(), r.bias, map, res_->qweight[nq_], res_->qbias[nq_], res_->qbias_out[nq_], Nc,
                               Ho * Wo);
    ++nq_;
    // Runs straight after the first convolution: it needs the unpooled map and takes the next
    // quantisation entry.
    do_prj(map, Wo, Ho);
    W = Wo;
    H = Ho;
    max_pooling_fix_padding_postcopy(map, Y, Nc, W, H, L(nlayers_ + res_->nprj + npool_), L(1), rings_[0]);
    ++npool_;
}

// Computes the projection of the current block into work8_. The saved record is filled here only
// for the first block after a reset; afterwards convolution_group refreshes it once it has read
// the old content. Blocks 1 and 2 therefore both join block 1's projection, and block 3 joins
// block 2's.
void CNNConvFunc::do_prj(const int8_t* map, int W, int H) {
    const CnnLayerFix& r = L(nlayers_ + nprj_);
    const int f = H / 2, g = W / 2;
    int16_t* a16 = reinterpret_cast<int16_t*>(acc_.data());
    matrix_mul_tmatrix_fix_2x2(map, reinterpret_cast<const int8_t*>(r.weights), a16, H, W, f, g, r);
    const int bytes = r.out_ch * f * g;
    add_bias_fix_shortIn_charOut_noTrans(a16, r.bias, work8_.data(), res_->qweight[nq_], res_->qbias[nq_], r.out_ch,
                                         f * g);
    ++nq_;
    work8_bytes_ = bytes;
    CnnLayerBufInfoFix& saved = rings_[static_cast<size_t>(nlayers_ + nprj_)];
    const int room = static_cast<int>(ring_store_[static_cast<size_t>(nlayers_ + nprj_)].size());
    if (saved.held_rows == 0 && saved.rows != nullptr && bytes <= room) {
        memcpy(saved.rows, work8_.data(), static_cast<size_t>(bytes));
        saved.held_rows = static_cast<uint16_t>(g);
    }
}

// Gathers its input from the previous layer's ring into acc_, uses X as 16-bit scratch and writes
// the int8 result to Y, which must be passed as X to the following layer.
void CNNConvFunc::convolution_depwise(void* X, void* Y, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int p = time_pad(l), Fp = H + 2 * r.pad_h;
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, p, r.kernel_w, r.stride_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    int8_t* in = reinterpret_cast<int8_t*>(acc_.data());
    // Fp includes the zero borders stored with each row, so the kernel finds its feature padding
    // in place.
    gather(l - 1, r.out_ch, W + p, Fp, in);
    int16_t* x16 = static_cast<int16_t*>(X);
    matrix_mul_tmatrix_depwise_fix(in, reinterpret_cast<const int8_t*>(r.weights), r, Fp, W + p, Ho, Wo, x16);
    add_bias_fix_depwise(x16, r.bias, static_cast<int8_t*>(Y), res_->qweight[nq_], res_->qbias[nq_], r.out_ch, Ho * Wo);
    ++nq_;
    W = Wo;
    H = Ho;
}

// Reads the depthwise result from X and leaves its own in the ring, so Y is not used.
void CNNConvFunc::convolution_layer1p(void* X, void* /*Y*/, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int p = time_pad(l);
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, p, r.kernel_w, r.stride_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    const int S = (W + p) * (H + 2 * r.pad_h), S2 = Ho * Wo;
    int8_t* cm = reinterpret_cast<int8_t*>(acc_.data());
    // The input lies position by position; the 1x1 product wants whole channels, and copying to
    // acc_ also frees X for the products.
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < r.in_ch; ++c)
            cm[static_cast<int64_t>(c) * S + s] = static_cast<const int8_t*>(X)[s * r.in_ch + c];
    int16_t* x16 = static_cast<int16_t*>(X);
    matrix_mul_tmatrix_fix_1x1(cm, reinterpret_cast<const int8_t*>(r.weights), x16, H, W, Ho, Wo, r);
    const int32_t qw = res_->qweight[nq_];
    const int qb = res_->qbias[nq_];
    ++nq_;
    int8_t* map = map8_.data();
    for (int o = 0; o < r.out_ch; ++o) {
        const int32_t b = fix::ld32(r.bias, o);
        for (int s = 0; s < S2; ++s) {
            const int64_t k = static_cast<int64_t>(o) * S2 + s;
            // Scales the product with the layer's multiplier, adds the channel's bias, shifts by
            // qb and limits the result to int8.
            map[k] = fix::sat8(static_cast<int16_t>(fix::qshift(fix::wadd(fix::wmul(x16[k], qw), b), qb)));
        }
    }
    write_ring(l, map, r.out_ch, Wo, Ho, L(l + 1).pad_h, W);
    H = Ho;
}

// Grouped 1x1 convolution followed by optional concatenation, optional pooling, channel shuffle
// and the write to the ring. The joined map is built in map8_, while X serves first as input, then
// as 16-bit scratch, then as the shuffled map.
void CNNConvFunc::convolution_group(void* X, void* /*Y*/, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int p = time_pad(l);
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, p, r.kernel_w, r.stride_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    const int S = Ho * Wo, C = r.out_ch;
    int16_t* a16 = reinterpret_cast<int16_t*>(acc_.data());
    matrix_mul_tmatrix_group_fix(static_cast<const int8_t*>(X), reinterpret_cast<const int8_t*>(r.weights), r,
                                 H + 2 * r.pad_h, W + p, Ho, Wo, a16);
    int16_t* x16 = static_cast<int16_t*>(X);
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c) x16[static_cast<int64_t>(c) * S + s] = a16[static_cast<int64_t>(s) * C + c];
    // The concatenation puts the stored map's channels first.
    int stored = 0;
    const int8_t* from = nullptr;
    if (r.has_concat) {
        if (nprj_ < res_->nprj) {
            CnnLayerBufInfoFix& saved = rings_[static_cast<size_t>(nlayers_ + nprj_)];
            stored = saved.capacity;
            from = saved.rows;
        } else {
            stored = npool_ == 1 ? pooled_bytes_ : work8_bytes_;
            // pool_turn_ already points past the newest map, so minus 2 selects the one before it:
            // after three poolings it is 3 and slot 1 is read, while slot 2 holds the newest.
            // After the first pooling the index is -1, which the double modulo maps to slot 2,
            // still zero from the reset.
            from = npool_ == 1 ? pooled_[((pool_turn_ - 2) % 3 + 3) % 3].data() : work8_.data();
        }
    }
    int8_t* map = map8_.data();
    if (stored > 0) memcpy(map, from, static_cast<size_t>(stored));
    add_bias_fix_shortIn_charOut_noTrans(x16, r.bias, map + stored, res_->qweight[nq_], res_->qbias[nq_], C, S);
    ++nq_;
    if (r.has_concat) {
        if (nprj_ < res_->nprj) {
            // The projection branch joins one block late: the record takes this block's output now.
            CnnLayerBufInfoFix& saved = rings_[static_cast<size_t>(nlayers_ + nprj_)];
            // Must follow the memcpy into map8_, which needed the previous content. work8_ still
            // holds this block's projection, since pooling writes there only once npool_ has
            // passed 1.
            if (saved.rows != nullptr) memcpy(saved.rows, work8_.data(), static_cast<size_t>(saved.capacity));
            ++nprj_;
        } else {
            ++npool_;
        }
    }
    // Channels after the join; S divides the stored size because walk checked it.
    const int Ct = C + stored / S;
    if (r.has_pool && npool_ < res_->npool) {
        const CnnLayerFix& pl = L(nlayers_ + res_->nprj + npool_);
        const int bytes = pooled_extent(Wo, pl.pad_w, pl.stride_w) * Ct * pooled_extent(Ho, pl.pad_h, pl.stride_h);
        int8_t* dst;
        if (npool_ == 1) {
            dst = pooled_[pool_turn_ % 3].data();
            ++pool_turn_;
            pooled_bytes_ = bytes;
        } else {
            dst = work8_.data();
            work8_bytes_ = bytes;
        }
        // Pools the joined map before shuffle and activation, so a later concatenation or residual
        // sum sees channels in their original order.
        max_pooling_fix(map, dst, Ct, Wo, Ho, pl.kernel_w, pl.kernel_h, pl.pad_w, pl.pad_h, pl.stride_w, pl.stride_h);
    }
    int8_t* sh = static_cast<int8_t*>(X);
    shuffle(map, sh, r, Ct, S);
    write_ring(l, sh, Ct, Wo, Ho, 1, W);
    H = Ho;
}

// Grouped 1x1 convolution whose result is averaged with the map in work8_, shuffled and pooled
// into Y, the input of the transposed layer.
void CNNConvFunc::convolution_layer20p(void* X, void* Y, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int p = time_pad(l), Fp = H + 2 * r.pad_h;
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, p, r.kernel_w, r.stride_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    const int C = r.out_ch, S = Ho * Wo;
    // After a layer that leaves its output in a ring (the pointwise layer of a six-layer model, or a
    // grouped layer), the input is that ring's newest rows; nothing else writes the block buffer.
    if (keeps_ring(l - 1, nlayers_)) gather(l - 1, C, W + p, Fp, static_cast<int8_t*>(X));
    int16_t* a16 = reinterpret_cast<int16_t*>(acc_.data());
    matrix_mul_tmatrix_group_fix(static_cast<const int8_t*>(X), reinterpret_cast<const int8_t*>(r.weights), r, Fp,
                                 W + p, Ho, Wo, a16);
    int16_t* x16 = static_cast<int16_t*>(X);
    for (int s = 0; s < S; ++s)
        for (int c = 0; c < C; ++c) x16[static_cast<int64_t>(c) * S + s] = a16[static_cast<int64_t>(s) * C + c];
    int8_t* map = map8_.data();
    add_bias_fix_shortIn_charOut_noTrans(x16, r.bias, map, res_->qweight[nq_], res_->qbias[nq_], C, S);
    ++nq_;
    const int8_t* res = work8_.data();
    // The average truncates toward zero: 100 and 51 give 75, -3 and 0 give -1. Both maps must have
    // the same channel order, so the shuffle comes after the sum.
    for (int k = 0; k < C * S; ++k) map[k] = fix::leaky(fix::sat8((map[k] + res[k]) / 2));
    // Steps past the pooling record that belongs to the residual map, so that the next one serves
    // this layer's own pooling.
    ++npool_;
    int8_t* sh = static_cast<int8_t*>(X);
    shuffle(map, sh, r, C, S);
    const CnnLayerFix& pl = L(nlayers_ + res_->nprj + npool_);
    max_pooling_fix(sh, static_cast<int8_t*>(Y), C, Wo, Ho, pl.kernel_w, pl.kernel_h, pl.pad_w, pl.pad_h, pl.stride_w,
                    pl.stride_h);
    W = pooled_extent(Wo, pl.pad_w, pl.stride_w);
    H = pooled_extent(Ho, pl.pad_h, pl.stride_h);
    ++npool_;
}

// Expands the time axis again through one full matrix product over the flattened input. With W =
// 4, stride_h = 2, pad_h = 1 and kernel_h = 4 the new time extent is 3 * 2 - 2 + 4 = 8.
void CNNConvFunc::convolution_layerdeconv(void* X, void* Y, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    // The time extent comes from the feature-axis fields and the feature extent from the time-axis ones.
    const int Wo = (W - 1) * r.stride_h - 2 * r.pad_h + r.kernel_h;
    const int Ho = (H - 1) * r.stride_w - 2 * r.pad_w + r.kernel_w;
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    const int N = r.out_ch * Ho * Wo;
    int16_t* a16 = reinterpret_cast<int16_t*>(acc_.data());
    matrix_mul_tmatrix_fix(static_cast<const int8_t*>(X), reinterpret_cast<const int8_t*>(r.weights), a16, W * H,
                           r.in_ch, N);
    add_bias_fix_short(a16, r.bias, static_cast<int8_t*>(Y), res_->qweight[nq_], res_->qbias[nq_], res_->qbias_out[nq_],
                       r.out_ch, Ho * Wo, 1.0f);
    ++nq_;
    W = Wo;
    H = Ho;
}

// Produces the 32-bit scores in Y, out_cap_ values for each position. W and H keep their values,
// since a 1x1 kernel without padding leaves the extents alone.
void CNNConvFunc::convolution_layerout(void* X, void* Y, int l, int& W, int& H) {
    const CnnLayerFix& r = L(l);
    const int p = time_pad(l);
    const int Ho = out_extent(H, 2 * r.pad_h, r.kernel_h, r.stride_h), Wo = out_extent(W, p, r.kernel_w, r.stride_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        W = Wo;
        H = Ho;
        return;
    }
    int8_t* pm = reinterpret_cast<int8_t*>(acc_.data());
    channels_to_positions(static_cast<const int8_t*>(X), pm, r.in_ch, W * H);
    int16_t* x16 = static_cast<int16_t*>(X);
    // Works on the rounded-up width, so for 61 outputs the last 3 of 64 columns are padding whose
    // bias is 0 in out_bias_; a reader of Y must step by out_cap_, not by outdim.
    matrix_mul_tmatrix_fix_1x1_out(pm, reinterpret_cast<const int8_t*>(r.weights), x16, H, W, Ho, Wo, r.in_ch,
                                   out_cap_);
    add_bias_fix_shortIn_intout(x16, out_bias_.data(), static_cast<int32_t*>(Y), res_->qweight[nq_], res_->qbias[nq_],
                                res_->qbias_out[nq_], out_cap_, 0);
    ++nq_;
}

}  // namespace IVW
