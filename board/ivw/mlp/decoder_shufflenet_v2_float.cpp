// The float ShuffleNetV2 scorer's frame side; see decoder_shufflenet_v2_float.h.
#include "decoder_shufflenet_v2_float.h"

#include <string.h>

#include "float_cnn_common.h"
#include "float_frame_ring.h"
#include "ivw_cfg.h"
#include "mlp_float_kernels.h"
#include "resloader_ivw_cnn.h"
#include "wmlp_api.h"

namespace IVW {

namespace {

using namespace fcnn;

const float kLow = -8.0f;  // hidden values stay within [-8, 7.9375]
const float kHigh = 7.9375f;

// A double unit runs two depthwise and pointwise branches on its input and joins both outputs. A
// single or twice unit runs its branch over the first channels and carries the rest past it; twice
// puts a second depthwise and pointwise pair in that branch. The exit turns the last map into
// class scores.
enum Kind { kDouble, kSingle, kTwice, kExit };
// The units after the entry, in their fixed order; their records follow each other from record 1.
const Kind kSequence[DecoderCNNFloatShuffleV2::kUnits] = {
    kDouble, kSingle, kSingle, kDouble, kSingle, kTwice,  kSingle, kDouble, kSingle, kSingle, kTwice,
    kSingle, kSingle, kTwice,  kSingle, kSingle, kSingle, kSingle, kSingle, kDouble, kSingle, kExit};

// Layer records a unit consumes: two per depthwise and pointwise pair, three for the exit. With
// kSequence this gives 4 doubles, 14 singles, 3 twices and 1 exit, so 16 + 28 + 12 + 3 = 59
// records, and the entry makes the 60 that plan insists on. A change to the sequence moves every
// later record index.
int records(Kind k) { return k == kSingle ? 2 : k == kExit ? 3 : 4; }

int refuse(const char* why) { return fcnn::refuse("DecoderCNNFloatShuffleV2", why); }

void clamp(float* x, size_t n) { fcnn::clamp(x, n, kLow, kHigh); }

// Columns a time cache adds in the steady state, 0 when the next record keeps none.
int cache_columns(const Layer& next) {
    // A kernel of width 3 and stride 1 needs 2 columns of history to return as many columns as
    // arrived. A zero pad_w marks a record that runs without history.
    const int K1 = next.kernel_w - next.stride_w;
    return next.pad_w == 0 || K1 < 1 ? 0 : K1;
}

// The channels the next record does not read through its time cache (rest_floats at src) go behind
// the cached ones in dst (lead_floats), at their own width.
bool hand_over_rest(const float* src, float* dst, size_t lead_floats, size_t rest_floats, int64_t capacity) {
    // The bound is tested before the copy, so a refusal leaves dst untouched. Callers pass map_c
    // as src and the unit's out map as dst; memcpy needs them apart.
    if (static_cast<int64_t>(lead_floats + rest_floats) > capacity) return false;
    memcpy(dst + lead_floats, src, rest_floats * sizeof(float));
    return true;
}

}  // namespace

DecoderCNNFloatShuffleV2::DecoderCNNFloatShuffleV2()
    : frames_in(0),
      frames_out(0),
      res(nullptr),
      fea_dim(0),
      outdim(0),
      priming(false),
      net_ready(false),
      n_conv(0),
      col_capacity(0),
      map_capacity(0),
      lead(0),
      channels(0),
      ring(nullptr),
      scratch(nullptr),
      map_a(nullptr),
      map_b(nullptr),
      map_c(nullptr),
      col_buf(nullptr) {
    buildNet();
}

DecoderBase* DecoderCNNFloatShuffleV2::make() { return new DecoderCNNFloatShuffleV2(); }

DecoderCNNFloatShuffleV2::~DecoderCNNFloatShuffleV2() { free_mem(); }

// Zeroed capacities go with the null pointers, so a later try_alloc_mem would allocate again
// instead of trusting an old size. The feature and output dimensions stay, which is harmless
// because start_imp also tests ring and scratch for null.
void DecoderCNNFloatShuffleV2::free_mem() {
    for (std::vector<Cache>* v : {&time_cache, &slice_cache}) {
        for (Cache& c : *v) aligned_free_with_offset(c.buf);
        v->clear();
    }
    float** bufs[] = {&ring, &scratch, &map_a, &map_b, &map_c, &col_buf};
    for (float** b : bufs) {
        aligned_free_with_offset(*b);
        *b = nullptr;
    }
    col_capacity = map_capacity = 0;
}

// Turns kSequence into the method table that forward walks. plan and records read the same
// sequence, so the sizes planned and the units run stay in step.
void DecoderCNNFloatShuffleV2::buildNet() {
    for (int u = 0; u < kUnits; ++u) {
        switch (kSequence[u]) {
        case kDouble: units[u] = &DecoderCNNFloatShuffleV2::unit_double_depwise_conv; break;
        case kSingle: units[u] = &DecoderCNNFloatShuffleV2::unit_split_single_depwise_conv; break;
        case kTwice: units[u] = &DecoderCNNFloatShuffleV2::unit_split_twice_depwise_conv; break;
        case kExit: units[u] = &DecoderCNNFloatShuffleV2::unit_exit; break;
        }
    }
}

// Walks the records in the order forward runs them and tracks the map's shape: C channels, of
// which the first R are widened by a time cache to W columns while the others keep Wa. These
// mirror channels, lead, W and aux at run time. Each refusal returns a plan whose ok was not set;
// ok becomes true only at the end. A change in a unit's shapes or buffer use must be repeated
// here.
DecoderCNNFloatShuffleV2::Plan DecoderCNNFloatShuffleV2::plan(const CNNMemResFloat* m) {
    Plan p;
    if (m == nullptr) return refuse("not a float CNN model"), p;
    if (m->nconv != kLayers || m->npool < 0 || m->nconv + m->nprj + m->npool > kCnnMaxLayers)
        return refuse("the network does not have the 60 layer records of the unit sequence"), p;
    const int F = m->fea_dim, O = m->outdim;
    if (F < 1 || O < 1 || F > kMaxDim || O > kMaxDim || m->mean == nullptr || m->var == nullptr || m->prior == nullptr)
        return refuse("no feature or output dimension"), p;
    const CnnLayer<float, float>* L = m->layers;
    for (int l = 0; l < kLayers; ++l)
        if (!sane(L[l], true)) return refuse("a layer without weights or with a zero kernel, stride or dilation"), p;
    const int records_n = m->nconv + m->npool;
    p.time_cache.assign(static_cast<size_t>(records_n), 0);
    p.slice_cache.assign(static_cast<size_t>(records_n), 0);
    // The maps must at least hold the feature window, because forward writes kRing columns for
    // each of the F features straight into map_a.
    p.map = maxl(32L * O, static_cast<int64_t>(kRing) * F);
    p.col = round32(8L * F);
    // One convolution over ch channels of H x W without column padding; false when refused.
    auto conv = [&](const Layer& c, int ch, int& H, int& W, bool depthwise) {
        const int Ho = conv_size(H, c.pad_h, c.kernel_h, c.stride_h, c.dilation_h);
        const int Wo = conv_size(W, 0, c.kernel_w, c.stride_w, c.dilation_w);
        // D is the number of inputs under one kernel position over all channels, and the column
        // buffer needs D floats per output position. A 3 by 3 kernel over 24 channels gives 216,
        // and a 10 by 4 output then needs 8640 floats.
        const int64_t D = static_cast<int64_t>(c.kernel_w) * ch * c.kernel_h;
        if (Ho < 1 || Wo < 1 || !weights_fit(c, D) || (depthwise && (!c.depthwise || c.out_ch != ch))) return false;
        p.col = maxl(p.col, D * Ho * Wo);
        p.map = maxl(p.map, static_cast<int64_t>(c.out_ch) * Ho * Wo);
        H = Ho;
        W = Wo;
        return true;
    };
    // Depthwise and pointwise records dw, dw + 1 over ch channels.
    auto branch = [&](int dw, int ch, int& H, int& W) {
        return conv(L[dw], ch, H, W, true) && conv(L[dw + 1], L[dw].out_ch, H, W, false);
    };
    // The time cache of record l over R channels of H rows; W takes its columns.
    auto cache = [&](int l, int64_t R, int H, int& W) {
        // The following record decides how much history is kept, so the cache filed under l is
        // sized from l + 1. Sizes assume a full cache, the widest a map gets; a first pass with
        // empty caches needs no more.
        const int K1 = cache_columns(L[l + 1]);
        if (K1 > 0) p.time_cache[static_cast<size_t>(l)] = R * H * K1;
        W += K1;
        p.map = maxl(p.map, R * H * W);
    };
    int H = F, W = kRing;
    if (!conv(L[0], 1, H, W, false)) return refuse("the entry convolution leaves no output"), p;
    int C = L[0].out_ch, R = C, Wa = W;
    cache(0, R, H, W);
    int a = 1;
    for (int u = 0; u < kUnits; ++u) {
        const Kind k = kSequence[u];
        if (k == kDouble) {
            // Both branches address the input with one plane size, so every channel has to have
            // the same width. The unit itself accepts a partly cached map if the widths happen to
            // agree; the plan is stricter.
            if (R != C) return refuse("a doubling unit after a partly cached map"), p;
            // The second branch starts at the slice point if the preceding record is marked as
            // split; otherwise both branches read from channel 0. The bounds below keep either
            // reading inside the C channels present.
            const int off = L[a - 1].has_split ? L[a - 1].slice_point : 0;
            if (L[a].out_ch > C || off < 0 || off + L[a + 2].out_ch > C)
                return refuse("a doubling unit reads channels its input does not have"), p;
            int H1 = H, W1 = W, H2 = H, W2 = W;
            if (!branch(a, L[a].out_ch, H1, W1) || !branch(a + 2, L[a + 2].out_ch, H2, W2) || H1 != H2 || W1 != W2)
                return refuse("the branches of a doubling unit do not fit"), p;
            const int64_t K1 = L[a + 1].out_ch, N = K1 + L[a + 3].out_ch, M = static_cast<int64_t>(H1) * W1;
            if (N > kMaxDim || !table_fits(m, L[a + 3], static_cast<int>(N))) return refuse("shuffle table"), p;
            // The second branch works in place behind the first one's output, and its depthwise
            // step may have more channels than its pointwise step. The larger of the two has to
            // fit there, not just the final channels.
            p.map = maxl(p.map, (K1 + maxl(L[a + 2].out_ch, L[a + 3].out_ch)) * M);
            p.col = maxl(p.col, N * M);
            // Only the channels the next record reads get history. If N is 116 and the next record
            // takes 58, then 58 channels are widened and the other 58 follow at the plain width.
            R = static_cast<int>(L[a + 4].out_ch < N ? L[a + 4].out_ch : N);
            C = static_cast<int>(N);
            H = H1;
            Wa = W = W1;
            cache(a + 3, R, H, W);
        } else if (k == kSingle || k == kTwice) {
            const int B = L[a].slice_point;
            // The branch reads exactly the channels the previous unit widened. With any other
            // slice point the carried channels would be sought at the wrong offset, since the two
            // groups have different widths.
            if (B < 1 || R != B || C < B)
                return refuse("a split unit's slice point differs from its cached channels"), p;
            const int64_t Nc = C - B;
            int Hb = H, Wb = W;
            if (!branch(a, B, Hb, Wb)) return refuse("the branch of a split unit does not fit"), p;
            int last = a + 1;
            if (k == kTwice) {
                cache(a + 1, L[a + 1].out_ch, Hb, Wb);
                if (!branch(a + 2, L[a + 1].out_ch, Hb, Wb)) return refuse("the second branch of a split unit"), p;
                last = a + 3;
            }
            // The branch starts K1 columns wider than the carried channels and its depthwise step
            // uses them up. With 4 new columns, kernel 3 and stride 1, 6 columns go in and 4 come
            // out, matching Wa so the two groups can be joined.
            if (Hb != H || Wb != Wa) return refuse("a split unit's branch does not keep the carried map's shape"), p;
            const Layer& rc = k == kTwice ? L[a + 2] : L[a];
            // One column is enough, since the carried channels are delayed by a single frame: one
            // float per channel and row. It is filed under the record before the unit, the same
            // index split_unit passes.
            if (rc.right_context == 1) p.slice_cache[static_cast<size_t>(a - 1)] = Nc * H;
            const int64_t N = L[last].out_ch + Nc, M = static_cast<int64_t>(H) * Wa;
            if (N > kMaxDim || !table_fits(m, L[last], static_cast<int>(N))) return refuse("shuffle table"), p;
            p.map = maxl(p.map, (maxl(B, L[last].out_ch) + Nc) * M);
            p.col = maxl(p.col, N * M);
            C = static_cast<int>(N);
            // Pooling parameters sit in the first record after the convolutions. A pooled map goes
            // on without a time cache, so all channels have one width again and R equals C.
            if (L[last].has_pool) {
                if (m->npool < 1) return refuse("pooling without a pooling record"), p;
                const Layer& Q = L[m->nconv];
                if (!sane(Q, false)) return refuse("pooling with a zero kernel or stride"), p;
                H = pool_size(H, Q.pad_h, Q.stride_h);
                R = C;
                W = Wa = pool_size(Wa, Q.pad_w, Q.stride_w);
            } else {
                R = static_cast<int>(L[last + 1].out_ch < N ? L[last + 1].out_ch : N);
                W = Wa;
                cache(last, R, H, W);
            }
        } else {
            // The exit convolution reads every channel as one block, which needs a uniform width.
            // It must also shrink the map to a single position, because the deconvolution size
            // below is worked out for a 1 by 1 input, where the stride drops out.
            if (R != C && W != Wa) return refuse("the exit needs one width"), p;
            int He = H, We = W;
            if (!conv(L[a], C, He, We, false) || He != 1 || We != 1)
                return refuse("the exit convolution does not cover the map"), p;
            const Layer& d = L[a + 1];
            const int Ho = (d.kernel_h - 1) * d.dilation_h - 2 * d.pad_h + 1;
            const int Wo = (d.kernel_w - 1) * d.dilation_w - 2 * d.pad_w + 1;
            const int64_t cols = static_cast<int64_t>(d.out_ch) * d.kernel_h * d.kernel_w;
            if (d.in_ch != L[a].out_ch || Ho < 1 || Wo < 1 || d.weight_dim0 != d.in_ch || d.weight_dim1 != cols)
                return refuse("deconvolution weights or geometry"), p;
            p.col = maxl(p.col, cols * d.in_ch);
            p.map = maxl(p.map, static_cast<int64_t>(d.out_ch) * Ho * Wo);
            int Hf = Ho, Wf = Wo;
            const Layer& f = L[a + 2];
            if (!conv(f, d.out_ch, Hf, Wf, false) || f.weight_dim1 != f.kernel_w * d.out_ch * f.kernel_h)
                return refuse("the output convolution does not fit"), p;
            // Each output position is one frame's score, so a full batch needs at least kBatch
            // positions. Classes beyond O are allowed and are not scored.
            if (f.out_ch < O || static_cast<int64_t>(Hf) * Wf < kBatch)
                return refuse("the output has fewer classes or positions than scored"), p;
        }
        a += records(k);
    }
    // The limit comes before ok is set because capacities are later narrowed to int.
    if (p.map > kMaxFloats || p.col > kMaxFloats) return refuse("maps too large"), p;
    for (int64_t n : p.time_cache)
        if (n > kMaxFloats) return refuse("maps too large"), p;
    p.ok = true;
    return p;
}

// The pointer must really be an IvwMemResBase, since the static_cast cannot check it. The
// dynamic_cast then turns any other kind of resource into null, which plan refuses just as it
// refuses a missing model.
int DecoderCNNFloatShuffleV2::check_model(const void* model) {
    const CNNMemResFloat* m =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    return plan(m).ok ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

// Buffers only grow, so restarting with the same or a smaller network reuses them. Returns false
// if any needed buffer could not be had; start_imp then leaves net_ready false and forward does
// nothing.
bool DecoderCNNFloatShuffleV2::try_alloc_mem(const CNNMemResFloat* m, const Plan& p) {
    const size_t n = p.time_cache.size();
    // More records than before means both lists are rebuilt from empty. The old buffers are freed
    // first because assign would drop their pointers.
    if (time_cache.size() < n) {
        for (std::vector<Cache>* v : {&time_cache, &slice_cache}) {
            for (Cache& c : *v) aligned_free_with_offset(c.buf);
            v->assign(n, Cache());
        }
    }
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        const int64_t need[2] = {p.time_cache[i], p.slice_cache[i]};
        Cache* c[2] = {&time_cache[i], &slice_cache[i]};
        for (int j = 0; j < 2; ++j) {
            // A record that needs nothing now keeps whatever buffer it has. Contents of reused
            // buffers are stale here; reset, which start_imp calls afterwards, empties them.
            if (need[j] == 0 || (c[j]->buf != nullptr && c[j]->capacity >= need[j])) continue;
            aligned_free_with_offset(c[j]->buf);
            c[j]->buf = alloc_floats(need[j]);
            c[j]->capacity = c[j]->buf == nullptr ? 0 : need[j];
            c[j]->filled = 0;
            ok = ok && c[j]->buf != nullptr;
        }
    }
    grow(col_buf, col_capacity, p.col);
    // The three maps share one capacity because forward swaps two of them and the units use the
    // third as workspace. They are replaced together, and map_capacity stays 0 unless all three
    // allocations succeed.
    if (p.map > map_capacity || map_a == nullptr || map_b == nullptr || map_c == nullptr) {
        int a = 0, b = 0, c = 0;
        for (float** q : {&map_a, &map_b, &map_c}) {
            aligned_free_with_offset(*q);
            *q = nullptr;
        }
        map_capacity =
            grow(map_a, a, p.map) && grow(map_b, b, p.map) && grow(map_c, c, p.map) ? static_cast<int>(p.map) : 0;
    }
    n_conv = m->nconv;
    return ok && col_buf != nullptr && map_capacity > 0;
}

void DecoderCNNFloatShuffleV2::start_imp(const void* model) {
    const CNNMemResFloat* m =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    // Unbinding first means every early return below leaves the scorer without a model, not with
    // the previous one.
    res = nullptr;
    if (m == nullptr || m->fea_dim < 1 || m->outdim < 1 || m->mean == nullptr || m->var == nullptr ||
        m->prior == nullptr)
        return;  // stays unbound: decode_imp scores nothing
    // fea_dim is the size the ring was allocated for and may exceed the new model's dimension
    // after a larger model. That is why forward reads its row length from res instead.
    if (m->fea_dim > fea_dim || ring == nullptr) {
        aligned_free_with_offset(ring);
        ring = alloc_floats(static_cast<int64_t>(kRing) * m->fea_dim);
        fea_dim = ring == nullptr ? 0 : m->fea_dim;
    }
    if (m->outdim > outdim || scratch == nullptr) {
        aligned_free_with_offset(scratch);
        scratch = alloc_floats(2 * static_cast<int64_t>(m->outdim));
        outdim = scratch == nullptr ? 0 : m->outdim;
    }
    if (ring == nullptr || scratch == nullptr || score_buffer(2 * kScoreFrames * outdim) == nullptr) return;
    // A network check_model refused never reaches here through the instance; bound directly, such a
    // model keeps its frame side and scores nothing.
    const Plan p = plan(m);
    buildNet();
    net_ready = p.ok && try_alloc_mem(m, p);
    res = m;
    reset();
}

// Empties the ring and the time caches but leaves frames_in and frames_out alone. Slice caches
// need no clearing, since a filled count of 0 makes the next use overwrite the column without
// reading it.
void DecoderCNNFloatShuffleV2::reset() {
    if (ring != nullptr) memset(ring, 0, static_cast<size_t>(kRing) * fea_dim * sizeof(float));
    for (size_t i = 0; i < time_cache.size() && i <= static_cast<size_t>(n_conv); ++i) {
        Cache& c = time_cache[i];
        if (c.buf != nullptr) memset(c.buf, 0, static_cast<size_t>(c.capacity) * sizeof(float));
        c.filled = 0;
    }
    // With every time cache empty the branches start a frame short; a slice cache still counted as
    // full would hand the carried channels over a frame apart from them.
    for (Cache& c : slice_cache) c.filled = 0;
}

void DecoderCNNFloatShuffleV2::stop_imp() {
    reset();
    res = nullptr;
    // A zero frames_in is what makes the next decode_imp run the priming passes again.
    frames_in = frames_out = 0;
}

void DecoderCNNFloatShuffleV2::normalize(const MLPTASK* tasks, int n) {
    ring_normalize(ring, kRing, fea_dim, *res, tasks, n, frames_in);
}

void DecoderCNNFloatShuffleV2::pad_zero(int n) { ring_pad_zero(ring, kRing, fea_dim, n, frames_in); }

// Scores pending tasks in batches of kBatch. A stream's first call is filled up to a whole batch
// with zero frames placed before the real ones; later calls wait for a multiple of kBatch, and
// leftovers stay in ntask_ for the next call. A flush pads after the last real frame and runs
// until the frames still owed have been scored.
void DecoderCNNFloatShuffleV2::decode_imp(int flush) {
    if (res == nullptr) {
        ntask_ = 0;
        return;
    }
    int p = ntask_;
    if (p > 0 && frames_in == 0) {
        // The network's caches are filled from zero frames first; what those passes compute is not a
        // score of anything offered, so nothing of it reaches the queue.
        pad_zero(1);
        // frames_out still advances during priming, so the difference from frames_in remains the
        // network's lag. The single zero frame added before the loop puts the input one frame
        // ahead of the output.
        priming = true;
        for (int i = 0; i < kPrimingPasses; ++i) {
            pad_zero(kBatch);
            forward(kBatch);
        }
        priming = false;
        pad_zero(kBatch - p);
        normalize(tasks_, p);
        forward(kBatch);
        p = 0;
    } else if (p > 0 && p % kBatch == 0) {
        normalize(tasks_, p);
        forward(p);
        p = 0;
    }
    if (flush && frames_in > frames_out) {
        // Remembered before any flush padding, so that afterwards frames_in can be set to the old
        // count plus only the real frames normalised here.
        const uint64_t before = frames_in;
        if (p > 0) normalize(tasks_, p);
        const uint64_t real = frames_in - before;
        pad_zero(kBatch - p);
        // Frames still owed a score beyond this batch: the pending ones and the network's lag.
        const int64_t owed = static_cast<int64_t>(frames_in - frames_out) - kBatch;
        forward(kBatch);
        if (owed > 0) {
            // With a kBatch of 4, a lag of 1 and 2 pending frames, frames_in leads by 5 after
            // padding. The first pass scores 4 and owed is 1, so no further full pass runs and the
            // last one scores 1 frame. When owed is a multiple of kBatch, r is 0 and the last pass
            // queues nothing.
            const int r = static_cast<int>(owed % kBatch);
            for (int64_t i = 0; i < owed / kBatch; ++i) {
                pad_zero(kBatch);
                forward(kBatch);
            }
            pad_zero(kBatch);
            forward(r);
        }
        // The padding is taken back out, so repeated flushes do not accumulate it.
        frames_in = before + real;
        p = 0;
    }
    ntask_ = p;
}

// Runs the network once over the current window and scores the first a output positions. Any unit
// that fails ends the pass early, in which case nothing is queued and frames_out does not move.
void DecoderCNNFloatShuffleV2::forward(int a) {
    if (!net_ready) return;
    const int F = res->fea_dim;
    if (frames_in >= kRing - 1) {
        for (int t = 0; t < kRing; ++t) {
            // The window is turned on its side: features become rows and time becomes columns, so
            // feature j of frame t lands at j * kRing + t. The network sees one channel of F rows.
            const float* row = window_row(frames_in - (kRing - 1) + t);
            for (int j = 0; j < F; ++j) map_a[j * kRing + t] = row[j];
        }
    }
    int layer = 0, H = F, W = kRing, aux = kRing;
    float* in = map_a;
    float* out = map_b;
    if (!unit_entry(in, out, layer, H, W, aux)) return;
    for (int u = 0; u < kUnits; ++u) {
        float* t = in;
        in = out;
        // map_a and map_b trade places before each unit, so a unit reads the previous result and
        // writes the other map. map_c is free workspace inside every unit, and nothing may be left
        // in it for the next one.
        out = t;
        if (!(this->*units[u])(in, out, layer, H, W, aux) || H < 1 || W < 1) return;
    }
    if (layer >= n_conv - 1) calculate_softmax_pri(out, a, H * W);
}

bool DecoderCNNFloatShuffleV2::convolution_calc(const float* in, float* out, int layer, int ch, int& H, int& W,
                                                int64_t out_capacity) {
    // Time context comes from the caches alone: no column padding.
    return convolve(res->layers[layer], in, ch, 0, H, W, col_buf, col_capacity, out, out_capacity);
}

bool DecoderCNNFloatShuffleV2::depwise_calc(const float* in, float* out, int layer, int ch, int& H, int& W,
                                            int64_t out_capacity) {
    // check_model let only per-channel weights reach a depthwise record: the product is per channel.
    return convolve(res->layers[layer], in, ch, 0, H, W, col_buf, col_capacity, out, out_capacity);
}

bool DecoderCNNFloatShuffleV2::deconvolution(const float* in, float* out, int layer, int& H, int& W) {
    return deconvolve(res->layers[layer], in, H, W, col_buf, col_capacity, out, map_capacity);
}

// Puts the columns kept from earlier passes in front of the new ones and sets W to the wider
// result. Without a cache it is a plain copy. For kernel 3, stride 1 and a right context of 1, K1
// is 2 and left is 1. Only the ch leading channels may be passed, as all rows share one width.
bool DecoderCNNFloatShuffleV2::post_copy_with_padding(const float* src, float* dst, int layer, int ch, int H, int& W) {
    const Layer& next = res->layers[layer + 1];
    const int K1 = cache_columns(next);
    const size_t rows = static_cast<size_t>(ch) * H;
    if (K1 == 0) {
        if (static_cast<int64_t>(rows) * W > map_capacity) return false;
        memcpy(dst, src, rows * W * sizeof(float));
        return true;
    }
    Cache& c = time_cache[static_cast<size_t>(layer)];
    const int left = K1 - next.right_context;
    // The width is worked out before anything is written, because a cache that is not yet full may
    // contribute fewer columns than K1.
    const int Wn = kept_columns(c.filled, left, K1, true) + W;
    if (static_cast<int64_t>(rows) * Wn > map_capacity || static_cast<int64_t>(rows) * K1 > c.capacity) return false;
    W = prepend_kept(src, dst, c.buf, c.filled, rows, W, K1, left, true);
    return true;
}

// Delays the carried channels by one column and returns the resulting width, or 0 if the cache
// cannot serve. Columns 1 to 4 on first use give 1 to 3 and keep 4; columns 5 to 8 then give 4 to
// 7 and keep 8. src and dst must not overlap.
int DecoderCNNFloatShuffleV2::post_copy_with_padding_forSlicedata(const float* src, float* dst, int cache, int ch,
                                                                  int H, int W) {
    Cache& c = slice_cache[static_cast<size_t>(cache)];
    const size_t rows = static_cast<size_t>(ch) * H;
    if (W < 1 || (rows > 0 && (c.buf == nullptr || static_cast<int64_t>(rows) > c.capacity))) return 0;
    const int first = c.filled == 0 ? 1 : 0;  // the first use drops the newest column instead of delaying
    const int Wn = W - first;
    for (size_t r = 0; r < rows; ++r) {
        float* d = dst + r * Wn;
        // The kept column has to be read out before the newest one replaces it at the end of the
        // row.
        if (!first) *d++ = c.buf[r];
        memcpy(d, src + r * W, static_cast<size_t>(W - 1) * sizeof(float));
        c.buf[r] = src[r * W + W - 1];
    }
    c.filled = 1;
    return Wn;
}

// Runs records dw and dw + 1, leaving the result in out and its shape in H and W. The depthwise
// result is only clamped; the leaky step follows the pointwise convolution alone.
bool DecoderCNNFloatShuffleV2::branch(const float* in, float* out, int64_t out_capacity, int dw, int ch, int& H,
                                      int& W) {
    const Layer& d = res->layers[dw];
    const Layer& p = res->layers[dw + 1];
    if (!depwise_calc(in, out, dw, ch, H, W, out_capacity)) return false;
    clamp(out, static_cast<size_t>(d.out_ch) * H * W);
    // Input and output are the same buffer, so convolve has to take its input into col_buf before
    // it writes any result.
    if (!convolution_calc(out, out, dw + 1, d.out_ch, H, W, out_capacity)) return false;
    const size_t n = static_cast<size_t>(p.out_ch) * H * W;
    clamp(out, n);
    leak(out, n);
    return true;
}

bool DecoderCNNFloatShuffleV2::unit_entry(float* in, float* out, int& layer, int& H, int& W, int& aux) {
    const Layer& e = res->layers[0];
    if (!convolution_calc(in, map_c, 0, 1, H, W, map_capacity)) return false;
    const size_t n = static_cast<size_t>(e.out_ch) * H * W;
    clamp(map_c, n);
    leak(map_c, n);
    // aux holds the width before cache columns are added. Later units need it to find and size
    // channels that were not widened.
    aux = W;
    channels = lead = e.out_ch;
    if (!post_copy_with_padding(map_c, out, 0, lead, H, W)) return false;
    layer = 1;
    return true;
}

bool DecoderCNNFloatShuffleV2::unit_double_depwise_conv(float* in, float* out, int& layer, int& H, int& W, int& aux) {
    const int a = layer;
    const Layer* L = res->layers;
    if (lead != channels && W != aux) return false;
    const int off = L[a - 1].has_split ? L[a - 1].slice_point : 0;
    const size_t plane = static_cast<size_t>(H) * W;
    int H1 = H, W1 = W, H2 = H, W2 = W;
    if (!branch(in, map_c, map_capacity, a, L[a].out_ch, H1, W1)) {
        H = H1;
        W = W1;
        return false;
    }
    const size_t M = static_cast<size_t>(H1) * W1, first = static_cast<size_t>(L[a + 1].out_ch) * M;
    // The second result goes directly behind the first, so the joined map is already contiguous
    // for the shuffle. The capacity passed on is reduced by the part already used.
    if (!branch(in + off * plane, map_c + first, map_capacity - static_cast<int64_t>(first), a + 2, L[a + 2].out_ch, H2,
                W2) ||
        H2 != H1 || W2 != W1)
        return false;
    const int N = L[a + 1].out_ch + L[a + 3].out_ch;
    if (static_cast<int64_t>(N * M) > col_capacity) return false;
    do_shffle<float, short>(map_c, L[a + 3].shuffle_index, col_buf, N, H1, W1);
    H = H1;
    W = W1;
    const int R = L[a + 4].out_ch < N ? L[a + 4].out_ch : N;
    aux = W;
    // After the shuffle the first R channels are widened with history and the rest are appended at
    // the plain width. With R and N - R both 58, W of 6 and aux of 4, out holds 58 * H * 6 floats
    // followed by 58 * H * 4.
    if (!post_copy_with_padding(map_c, out, a + 3, R, H, W)) return false;
    if (!hand_over_rest(map_c + static_cast<size_t>(R) * M, out, static_cast<size_t>(R) * H * W,
                        static_cast<size_t>(N - R) * M, map_capacity))
        return false;
    lead = R;
    channels = N;
    layer = a + 4;
    return true;
}

bool DecoderCNNFloatShuffleV2::unit_split_single_depwise_conv(float* in, float* out, int& layer, int& H, int& W,
                                                              int& aux) {
    return split_unit(in, out, layer, H, W, aux, false);
}

bool DecoderCNNFloatShuffleV2::unit_split_twice_depwise_conv(float* in, float* out, int& layer, int& H, int& W,
                                                             int& aux) {
    return split_unit(in, out, layer, H, W, aux, true);
}

// Shared by both split units. The first B channels go through the branch, the others are carried
// past it, and the two are joined in map_c, then shuffled and, if the last record asks for it,
// pooled first.
bool DecoderCNNFloatShuffleV2::split_unit(float* in, float* out, int& layer, int& H, int& W, int& aux, bool twice) {
    const int a = layer;
    const Layer* L = res->layers;
    const int B = L[a].slice_point;
    if (lead != B || channels < B) return false;
    const int Nc = channels - B;
    // The leading channels are W columns wide, cache columns included, so they set the offset; the
    // carried ones behind them are aux columns wide.
    const float* carried = in + static_cast<size_t>(B) * H * W;
    const int Hc = H, Wc = aux;
    int Hb = H, Wb = W;
    if (!branch(in, map_c, map_capacity, a, B, Hb, Wb)) {
        H = Hb;
        W = Wb;
        return false;
    }
    int last = a + 1;
    if (twice) {
        // The second pair needs its own history, so the first result is moved from map_c to out
        // with cached columns in front, then processed back into map_c. The input map stays
        // untouched because carried still points into it.
        if (!post_copy_with_padding(map_c, out, a + 1, L[a + 1].out_ch, Hb, Wb) ||
            !branch(out, map_c, map_capacity, a + 2, L[a + 1].out_ch, Hb, Wb)) {
            H = Hb;
            W = Wb;
            return false;
        }
        last = a + 3;
    }
    const size_t M = static_cast<size_t>(Hb) * Wb, branch_floats = static_cast<size_t>(L[last].out_ch) * M;
    const size_t carried_floats = static_cast<size_t>(Nc) * Hc * Wc;
    if (Hb != Hc || static_cast<int64_t>(branch_floats + carried_floats) > map_capacity) return false;
    // A branch that looks one frame ahead is a frame behind its input: the carried channels wait a frame too.
    const Layer& look = twice ? L[a + 2] : L[a];
    int Wd = Wc;
    if (look.right_context == 1)
        Wd = post_copy_with_padding_forSlicedata(carried, map_c + branch_floats, a - 1, Nc, Hc, Wc);
    else
        memcpy(map_c + branch_floats, carried, carried_floats * sizeof(float));
    // The widths agree when both sides are equally far along: on a first pass the delayed channels
    // are one column short, and so must the branch be.
    if (Wd != Wb) {
        W = 0;  // the halves do not line up (caches of another start): no scores from this pass
        return false;
    }
    const int N = L[last].out_ch + Nc;
    H = Hb;
    W = Wb;
    const Layer& s = L[last];
    if (static_cast<int64_t>(N * M) > col_capacity) return false;
    // The pooled map is written to out and shuffled there. It gets no history, so lead equals
    // channels and aux equals W, the uniform layout a doubling unit requires.
    if (s.has_pool && res->npool >= 1) {
        const Layer& Q = L[n_conv];
        const int Hp = pool_size(H, Q.pad_h, Q.stride_h), Wp = pool_size(W, Q.pad_w, Q.stride_w);
        if (static_cast<int64_t>(N) * Hp * Wp > map_capacity) return false;
        max_pooling<float>(map_c, out, static_cast<unsigned>(N), static_cast<unsigned>(H), static_cast<unsigned>(W),
                           Q.kernel_h, Q.kernel_w, Q.pad_h, Q.pad_w, Q.stride_h, Q.stride_w);
        H = Hp;
        W = aux = Wp;
        leak(out, static_cast<size_t>(N) * H * W);
        do_shffle<float, short>(out, s.shuffle_index, col_buf, N, H, W);
        lead = channels = N;
    } else {
        do_shffle<float, short>(map_c, s.shuffle_index, col_buf, N, H, W);
        const int R = L[last + 1].out_ch < N ? L[last + 1].out_ch : N;
        aux = W;
        if (!post_copy_with_padding(map_c, out, last, R, H, W)) return false;
        if (!hand_over_rest(map_c + static_cast<size_t>(R) * M, out, static_cast<size_t>(R) * H * W,
                            static_cast<size_t>(N - R) * M, map_capacity))
            return false;
        lead = R;
        channels = N;
    }
    layer = last + 1;
    return true;
}

// Convolution, deconvolution and output convolution alternate between out and map_c, so no step
// overwrites its own input. The final result is neither clamped nor leaked, since it goes to
// scoring as it is.
bool DecoderCNNFloatShuffleV2::unit_exit(float* in, float* out, int& layer, int& H, int& W, int& aux) {
    const int a = layer;
    const Layer* L = res->layers;
    if (lead != channels && W != aux) return false;
    if (!convolution_calc(in, out, a, channels, H, W, map_capacity) || !deconvolution(out, map_c, a + 1, H, W))
        return false;
    clamp(map_c, static_cast<size_t>(L[a + 1].out_ch) * H * W);
    if (!convolution_calc(map_c, out, a + 2, L[a + 1].out_ch, H, W, map_capacity)) return false;
    channels = lead = L[a + 2].out_ch;
    aux = W;
    layer = a + 3;
    return true;
}

// Queues one score row for each of the first a positions. net_out is stored class by class, so
// frame k is gathered with a step of HW. If there are fewer positions than a, nothing is scored or
// counted.
void DecoderCNNFloatShuffleV2::calculate_softmax_pri(const float* net_out, int a, int HW) {
    const int O = res->outdim;
    if (HW < a || a < 0) return;
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    // The first slot follows from the unread queue: 6 entries at a stride of 2 start at slot 3.
    // The modulo by kScoreFrames then wraps it around.
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < a; ++k) {
        // Counted before the priming test, so frames that are computed but discarded still count
        // as delivered.
        ++frames_out;
        if (priming) continue;
        float* x = scratch;
        for (int i = 0; i < O; ++i) x[i] = net_out[static_cast<size_t>(i) * HW + k];
        // An unread backlog longer than the buffer reuses its oldest slots rather than run past it.
        short* score = score_buf_ + (slot++ % kScoreFrames) * O;
        if (cfg.wmlp_param_do_softmax) {
            // The first O floats of scratch hold the raw values and the second O receive the
            // softmax result, hence its size of twice outdim. The prior is added per class before
            // scaling by 256, so a sum of -1.5 becomes -384. Without softmax the raw values are
            // scaled and no prior is applied.
            vec_softmax_float<float, float>(x, scratch + O, O);
            for (int i = 0; i < O; ++i) score[i] = float_to_score((scratch[O + i] + res->prior[i]) * 256.0f);
        } else {
            for (int i = 0; i < O; ++i) score[i] = float_to_score((x[i] + 0.0f) * 256.0f);
        }
        queue_score(score);
    }
}

}  // namespace IVW
