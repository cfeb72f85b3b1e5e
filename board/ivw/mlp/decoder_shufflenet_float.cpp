// The float ShuffleNet scorer; see decoder_shufflenet_float.h.
#include "decoder_shufflenet_float.h"

#include <stdint.h>
#include <string.h>

#include "float_frame_ring.h"
#include "float_cnn_common.h"
#include "ivw_cfg.h"
#include "log/logging.h"
#include "mlp_float_kernels.h"
#include "resloader_ivw_cnn.h"
#include "wmlp_api.h"

namespace IVW {

namespace {

using namespace fcnn;

// Four new frames enter per full batch, so consecutive full passes see windows that overlap by two
// rows: 6 - 4 = 2.
const int kRing = 6;          // frames in the window
const int kBatch = 4;         // frames per forward pass
const int kScoreFrames = 48;  // score frames the score buffer holds
const int kDelay = 3;         // entries of the delay ring
const float kClamp = 6.0f;    // hidden values stay within [-6, 6]

// The int result lets check_model return it directly, while plan drops it with a comma expression,
// as in `return refuse(...), p`, and hands back a plan whose ok was not set.
int refuse(const char* why) { return fcnn::refuse("DecoderCNNFloatShuffle", why); }

void clamp(float* x, size_t n) { fcnn::clamp(x, n, -kClamp, kClamp); }

}  // namespace

// Null buffers make the first start_imp allocate them, and a null res makes decode_imp drop its
// tasks until a model is bound.
DecoderCNNFloatShuffle::DecoderCNNFloatShuffle()
    : frames_in(0),
      frames_out(0),
      col_capacity(0),
      prj_capacity(0),
      map_capacity(0),
      n_conv(0),
      n_prj(0),
      fea_dim(0),
      outdim(0),
      delay_count(0),
      delay_bytes(0),
      map_a(nullptr),
      map_b(nullptr),
      prj_buf(nullptr),
      pool_buf(nullptr),
      delay{nullptr, nullptr, nullptr},
      ring(nullptr),
      col_buf(nullptr),
      res(nullptr) {}

DecoderCNNFloatShuffle::~DecoderCNNFloatShuffle() { free_mem(); }

DecoderBase* DecoderCNNFloatShuffle::make() { return new DecoderCNNFloatShuffle(); }

// Dry run of forward on shapes alone. It walks the layers with the same H, W, k and s bookkeeping
// as convolution_layer0, convolution and deconvolution, and records the largest size each buffer
// and cache record will need. A change to the order of steps in those methods has to be made here
// too, or buffers and channels_ no longer match the pass. ok is set only at the end, so an early
// return leaves the model refused.
DecoderCNNFloatShuffle::Plan DecoderCNNFloatShuffle::plan(const CNNMemResFloat* m) {
    Plan p;
    if (m == nullptr) {
        refuse("not a float CNN model");
        return p;
    }
    const int nc = m->nconv, np = m->nprj, nq = m->npool;
    // At least three convolutions are needed because the last three have fixed roles: nc - 3 runs
    // like layer 0, nc - 2 is the deconvolution and nc - 1 yields the class outputs.
    if (nc < 3 || np < 0 || nq < 0 || nc + np + nq > kCnnMaxLayers) {
        refuse("layer counts out of range");
        return p;
    }
    const int F = m->fea_dim, O = m->outdim;
    if (F < 1 || O < 1 || F > kMaxDim || O > kMaxDim || m->mean == nullptr || m->var == nullptr ||
        m->prior == nullptr) {
        refuse("no feature or output dimension");
        return p;
    }
    // Records are laid out as nc time caches, then np projection shortcuts, then nq pooling
    // shortcuts, plus one extra. With nc = 10, np = 2 and nq = 3, the pooling records start at 12
    // and there are 16 in all.
    const int records = nc + np + nq + 1;
    p.cache.assign(static_cast<size_t>(records), 0);
    p.channels.assign(static_cast<size_t>(nc), 0);
    // Floats a record holds and the map it was taken from: a concatenation needs the same rows and columns.
    struct Stored {
        int64_t size = 0;
        int H = 0, W = 0;
    };
    std::vector<Stored> stored(static_cast<size_t>(records));
    Stored delayed;
    // These floors come from uses outside the layers: the input map takes kRing x F floats, and
    // calculate_softmax_pri gathers O floats per frame in the column buffer, 4 * O for a batch,
    // and uses a map as scratch.
    p.map = maxl(4L * O, static_cast<int64_t>(kRing) * F);
    p.col = p.prj = round32(4L * F);
    p.col = maxl(p.col, 4L * O);
    // Widths are those of the steady state, where every time cache holds all its columns: the widest.
    int H = F, W = kRing, C = 1, k = 0, s = 0;
    bool prev_cache = false;
    for (int l = 0; l < nc; ++l) {
        const Layer& L = m->layers[l];
        if (!sane(L, true)) return refuse("convolution without weights or with a zero kernel, stride or dilation"), p;
        if (L.in_ch != C) return refuse("input channels differ from the previous layer's outputs"), p;
        if (l == nc - 2) {
            if (H != 1 || W != 1) return refuse("the deconvolution needs a 1x1 input"), p;
            // Output size of a transposed convolution over a single input cell. A kernel of 4 with
            // no padding and dilation 1 gives 4 cells; padding 1 trims that to 2.
            const int Ho = L.kernel_h - 2 * L.pad_h + (L.dilation_h - 1) * (L.kernel_h - 1);
            const int Wo = L.kernel_w - 2 * L.pad_w + (L.dilation_w - 1) * (L.kernel_w - 1);
            const int64_t cols = static_cast<int64_t>(L.out_ch) * L.kernel_h * L.kernel_w;
            if (Ho < 1 || Wo < 1 || L.weight_dim0 != L.in_ch || L.weight_dim1 != cols ||
                static_cast<int64_t>(Ho) * Wo > static_cast<int64_t>(L.kernel_h) * L.kernel_w)
                return refuse("deconvolution weights or geometry"), p;
            p.col = maxl(p.col, cols * L.in_ch);
            p.map = maxl(p.map, static_cast<int64_t>(L.out_ch) * Ho * Wo);
            H = Ho;
            W = Wo;
            C = L.out_ch;
            p.channels[l] = C;
            prev_cache = false;
            continue;
        }
        const bool first = l == 0 || l == nc - 3;
        const bool last = l == nc - 1;
        // Where the previous layer prepends kept columns, real past frames take the place of zero
        // padding in time, so the width is convolved unpadded. Layer 0 gets its context from the
        // ring instead.
        const int pad = l == 0 || prev_cache ? 0 : L.pad_w;
        const int Ho = conv_size(H, L.pad_h, L.kernel_h, L.stride_h, L.dilation_h);
        const int Wo = conv_size(W, pad, L.kernel_w, L.stride_w, L.dilation_w);
        if (Ho < 1 || Wo < 1) return refuse("a layer leaves no output"), p;
        // D is the length of one unfolded kernel window and M the number of output positions, so
        // the column buffer must hold M * D floats. A 3x3 kernel over 8 channels gives D = 72;
        // with M = 12 that is 864.
        const int64_t D = static_cast<int64_t>(L.kernel_w) * L.in_ch * L.kernel_h;
        const int64_t M = static_cast<int64_t>(Ho) * Wo;
        if (!weights_fit(L, D)) return refuse("weights do not match the layer's geometry"), p;
        p.col = maxl(p.col, M * D);
        int64_t c = L.out_ch;
        p.map = maxl(p.map, c * M);
        if (L.has_sum) {
            // Layer 0 and layer nc - 3 add the next unused pooling record and consume it. The
            // others add the one before s, which has been passed already, so they need s to be at
            // least 1.
            const int r = nc + np + (first ? s : s - 1);
            if (r < nc + np || r >= records) return refuse("a shortcut sum without a stored shortcut"), p;
            p.cache[r] = maxl(p.cache[r], c * M);
            if (first) ++s;
        }
        int pooled = -1;  // the pooling record this layer uses
        if (first) {
            // The projection is sized and stored here but k stays put: the later concatenation
            // that takes record nc + k advances it.
            if (L.has_pool && k < np) {
                const Layer& P = m->layers[nc + k];
                if (!sane(P, true) || P.in_ch != L.out_ch ||
                    !(P.weight_dim0 == P.out_ch && P.weight_dim1 == P.kernel_w * P.in_ch * P.kernel_h))
                    return refuse("projection weights or geometry"), p;
                const int Hp = conv_size(Ho, P.pad_h, P.kernel_h, P.stride_h, P.dilation_h);
                const int Wp = conv_size(Wo, P.pad_w, P.kernel_w, P.stride_w, P.dilation_w);
                if (Hp < 1 || Wp < 1) return refuse("a projection leaves no output"), p;
                const int64_t size = static_cast<int64_t>(P.out_ch) * Hp * Wp;
                p.col = maxl(p.col, static_cast<int64_t>(Hp) * Wp * P.kernel_w * P.in_ch * P.kernel_h);
                p.prj = maxl(p.prj, size);
                p.cache[nc + k] = maxl(p.cache[nc + k], size);
                stored[nc + k] = Stored{size, Hp, Wp};
            }
            if (L.has_shuffle && !table_fits(m, L, L.out_ch)) return refuse("shuffle table"), p;
            if (L.has_shuffle) p.col = maxl(p.col, c * M);
            H = Ho;
            W = Wo;
            // In these layers pooling shrinks the main path itself, so its output becomes H and W
            // below. In the other layers it only fills a shortcut and the main map keeps its
            // shape.
            if (L.has_pool && s < nq) {
                pooled = nc + np + s;
                ++s;
            }
        } else {
            // Order of sources for a concatenation: projections while some remain, then the delay
            // ring when s is 2, then the pooling record s. convolution repeats this choice and
            // must agree with it.
            if (L.has_concat) {
                Stored B;
                if (k < np) {
                    B = stored[nc + k];
                    ++k;
                } else if (s == 2) {
                    B = delayed;
                    ++s;
                } else {
                    if (nc + np + s >= records) return refuse("a concatenation without a stored shortcut"), p;
                    B = stored[nc + np + s];
                    ++s;
                }
                if (B.size > 0 && (B.H != Ho || B.W != Wo))
                    return refuse("a concatenated shortcut does not match the layer's map"), p;
                // With rows and columns equal, size over M is the shortcut's channel count. A
                // 96-float shortcut on a 12-cell map adds 8 channels, so 16 become 24.
                c += B.size / M;
                if (c > kMaxDim) return refuse("too many channels"), p;
                p.map = maxl(p.map, c * M);
            }
            H = Ho;
            W = Wo;
            if (L.has_pool && s < nq) {
                const Layer& Q = m->layers[nc + np + s];
                if (!sane(Q, false)) return refuse("pooling with a zero kernel or stride"), p;
                const int Hp = pool_size(Ho, Q.pad_h, Q.stride_h), Wp = pool_size(Wo, Q.pad_w, Q.stride_w);
                const int64_t size = c * Hp * Wp;
                p.prj = maxl(p.prj, size);
                // The pooling made while s is 2 goes to the delay ring, which shares the
                // projection buffer's size, so it needs no cache record.
                if (s == 2) {
                    delayed = Stored{size, Hp, Wp};
                } else {
                    p.cache[nc + np + s] = maxl(p.cache[nc + np + s], size);
                    stored[nc + np + s] = Stored{size, Hp, Wp};
                }
            }
            if (L.has_shuffle && !table_fits(m, L, static_cast<int>(c))) return refuse("shuffle table"), p;
            p.col = maxl(p.col, c * M);
        }
        if (pooled >= 0) {
            const Layer& Q = m->layers[pooled];
            if (!sane(Q, false)) return refuse("pooling with a zero kernel or stride"), p;
            p.col = maxl(p.col, c * M);  // the pooling's source copy
            H = pool_size(Ho, Q.pad_h, Q.stride_h);
            W = pool_size(Wo, Q.pad_w, Q.stride_w);
            p.map = maxl(p.map, c * H * W);
        }
        prev_cache = false;
        if (!last && l != nc - 3 && l + 1 < nc) {
            const Layer& N = m->layers[l + 1];
            // Columns to carry over so that the next kernel can span the boundary between two
            // passes. Behind a first-type layer this is kernel_w - 1, otherwise kernel_w -
            // stride_w: a kernel of 3 with stride 1 keeps 2, and a width of 4 becomes 6. A 1x1 map
            // keeps nothing.
            const int K1 = first ? N.kernel_w - 1 : N.kernel_w - N.stride_w;
            if (K1 >= 1 && !(H < 2 && W < 2)) {
                p.cache[l] = static_cast<int64_t>(K1) * c * H;
                W += K1;
                p.map = maxl(p.map, c * H * W);
                p.col = maxl(p.col, c * H * W);
                prev_cache = true;
            }
        }
        C = static_cast<int>(c);
        // This count includes concatenated channels. convolution compares its own count with it on
        // each pass, and the next layer's in_ch must equal it.
        p.channels[l] = C;
        // Each frame of a batch takes one output position and each class one channel, so fewer of
        // either would leave scores without a source.
        if (last && (C < O || static_cast<int64_t>(H) * W < kBatch))
            return refuse("the last layer has fewer classes or frames than the scores need"), p;
        if (p.map > kMaxFloats || p.col > kMaxFloats || p.prj > kMaxFloats) return refuse("maps too large"), p;
    }
    p.ok = true;
    return p;
}

// The pointer must have been stored as an IvwMemResBase, since the cast back from void relies on
// that. A resource of another kind comes out of dynamic_cast as null, and plan refuses it.
int DecoderCNNFloatShuffle::check_model(const void* model) {
    const CNNMemResFloat* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    return model == nullptr ? refuse("no model") : plan(m).ok ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

// Plans the model again, grows the buffers to fit and binds res last, only when every needed
// allocation succeeded. Buffers are kept between models and replaced when too small, so starting a
// smaller model after a larger one reuses them.
void DecoderCNNFloatShuffle::start_imp(const void* model) {
    const CNNMemResFloat* m =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    Plan p = plan(m);
    if (!p.ok) return;  // stays unbound: decode_imp scores nothing
    const size_t records = p.cache.size();
    // The vector holds raw buffer pointers, so the buffers are freed before assign overwrites the
    // entries. The loop further down then allocates those the model needs.
    if (layer_cache.size() < records) {
        for (Cache& c : layer_cache) aligned_free_with_offset(c.buf);
        layer_cache.assign(records, Cache());
    }
    n_conv = m->nconv;
    n_prj = m->nprj;
    channels_ = p.channels;
    try_alloc_mem(m, p);
    has_cache_.assign(layer_cache.size(), 0);
    bool complete = ring && map_a && map_b && map_capacity > 0 && prj_buf && pool_buf && delay[0] && delay[1] &&
                    delay[2] && col_buf && score_buf_;
    for (size_t i = 0; i < layer_cache.size(); ++i) {
        Cache& c = layer_cache[i];
        // Records beyond this model's count, left from a larger one, need nothing and are marked
        // unused.
        const int64_t need = i < records ? p.cache[i] : 0;
        if (need > 0 && (c.buf == nullptr || c.capacity < need)) {
            aligned_free_with_offset(c.buf);
            c.buf = alloc_floats(need);
            c.capacity = c.buf == nullptr ? 0 : static_cast<uint32_t>(need);
            c.filled = 0;
            c.bytes = 0;
        }
        // A time cache this network does not keep must not widen its layer with another model's columns.
        has_cache_[i] = need > 0;
        complete = complete && (need == 0 || c.buf != nullptr);
    }
    res = complete ? m : nullptr;
}

// Grows the shared buffers to the plan's sizes. Failures are not reported here: a null pointer or
// a zero capacity is left behind, which start_imp checks before binding the model.
void DecoderCNNFloatShuffle::try_alloc_mem(const CNNMemResFloat* m, const Plan& p) {
    // fea_dim is the row stride of the ring and grows with the widest model seen, so it may exceed
    // the current model's own fea_dim. Code that walks the ring must step by the member, not by
    // res->fea_dim.
    if (m->fea_dim > fea_dim || ring == nullptr) {
        int cap = 0;
        aligned_free_with_offset(ring);
        ring = nullptr;
        if (grow(ring, cap, static_cast<int64_t>(kRing) * m->fea_dim)) fea_dim = m->fea_dim;
    }
    if (m->outdim > outdim) outdim = m->outdim;
    grow(col_buf, col_capacity, p.col);
    // These five buffers share one capacity, so they are replaced together; otherwise prj_capacity
    // would overstate the smaller ones.
    if (p.prj > prj_capacity || prj_buf == nullptr || pool_buf == nullptr || !delay[0] || !delay[1] || !delay[2]) {
        float** bufs[] = {&prj_buf, &pool_buf, &delay[0], &delay[1], &delay[2]};
        bool ok = true;
        for (float** b : bufs) {
            aligned_free_with_offset(*b);
            *b = alloc_floats(p.prj);
            ok = ok && *b != nullptr;
        }
        prj_capacity = ok ? static_cast<int>(p.prj) : 0;
        delay_count = 0;  // new entries hold zeros
        delay_bytes = 0;
    }
    // forward swaps the two maps after each layer, so either may receive the largest output and
    // both need the same capacity.
    if (p.map > map_capacity || map_a == nullptr || map_b == nullptr) {
        int a = 0, b = 0;
        aligned_free_with_offset(map_a);
        aligned_free_with_offset(map_b);
        map_a = map_b = nullptr;
        map_capacity = grow(map_a, a, p.map) && grow(map_b, b, p.map) ? static_cast<int>(p.map) : 0;
    }
    // The size is in bytes: 48 frames of outdim scores at 2 bytes each.
    score_buffer(2 * kScoreFrames * outdim);
}

// The pointers are nulled as well as freed, so a later try_alloc_mem sees them missing and
// allocates again. fea_dim can keep its value because a null ring forces that by itself.
void DecoderCNNFloatShuffle::free_mem() {
    for (Cache& c : layer_cache) aligned_free_with_offset(c.buf);
    layer_cache.clear();
    float** bufs[] = {&ring, &map_a, &map_b, &prj_buf, &pool_buf, &delay[0], &delay[1], &delay[2], &col_buf};
    for (float** b : bufs) {
        aligned_free_with_offset(*b);
        *b = nullptr;
    }
    col_capacity = prj_capacity = map_capacity = 0;
}

// Zeroes the history carried from pass to pass. filled = 0 marks a record as empty, which lets
// do_prj and the pooling step of convolution store into it again.
void DecoderCNNFloatShuffle::reset() {
    const size_t n = static_cast<size_t>(n_conv + n_prj + 1);
    for (size_t i = 0; i < layer_cache.size() && i < n; ++i) {
        Cache& c = layer_cache[i];
        if (c.buf != nullptr) memset(c.buf, 0, c.capacity * sizeof(float));
        c.filled = 0;
        c.bytes = 0;
    }
    if (ring != nullptr) memset(ring, 0, static_cast<size_t>(kRing) * fea_dim * sizeof(float));
}

// Clearing both counters makes the next utterance begin with the left-context step of decode_imp,
// which tests frames_in for zero.
void DecoderCNNFloatShuffle::stop_imp() {
    reset();
    res = nullptr;
    frames_in = frames_out = 0;
}

void DecoderCNNFloatShuffle::normalize(const MLPTASK* tasks, int n) {
    ring_normalize(ring, kRing, fea_dim, *res, tasks, n, frames_in);
}

void DecoderCNNFloatShuffle::pad_zero(int n) { ring_pad_zero(ring, kRing, fea_dim, n, frames_in); }

// Scores pending tasks in multiples of four; other counts stay queued in ntask_ until more arrive
// or a flush comes. The first frames of an utterance, when fewer than a batch, enter the ring
// without a pass, so frames_in runs ahead of frames_out and the flush makes up the difference.
// With 3 frames, then 4, then a flush, the second call scores 4 and the flush the remaining 3.
void DecoderCNNFloatShuffle::decode_imp(int flush) {
    if (res == nullptr) {
        ntask_ = 0;
        return;
    }
    int p = ntask_;
    if (p > 0 && p % kBatch == 0) {
        normalize(tasks_, p);
        forward(p);
        p = 0;
    } else if (p > 0 && frames_in == 0) {
        normalize(tasks_, p);  // left context only
        p = 0;
    }
    if (flush && frames_in > frames_out) {
        // The last frames of an utterance are scored too: normalise them before the zero padding.
        if (p > 0) normalize(tasks_, p);
        p = 0;
        // D is taken before any padding goes in, so zero frames do not count as owed scores. For D
        // = 7 the loop scores 4 frames and the final pass 3.
        const uint64_t D = frames_in - frames_out;
        const int d = static_cast<int>(D % kBatch);
        for (uint64_t i = 0; i < D / kBatch; ++i) {
            pad_zero(kBatch);
            forward(kBatch);
        }
        pad_zero(kBatch);
        // d may be 0. The layers still run then, but calculate_softmax_pri queues nothing.
        forward(d);
    }
    ntask_ = p;
}

// Runs one pass over the window and queues scores for a frames. k and s start at 0 on each pass
// and are advanced by the layers in the order plan used. A layer that fails ends the pass before
// any score is queued.
void DecoderCNNFloatShuffle::forward(int a) {
    const int F = res->fea_dim;
    if (frames_in >= kRing - 1) {
        for (int t = 0; t < kRing; ++t) {
            // The rows are read in time order from the ring and transposed so that time runs along
            // the columns. With frames_in = 8 the rows are 3, 4, 5, 0, 1, 2.
            const float* row = ring + ((frames_in - (kRing - 1) + t) % kRing) * fea_dim;
            for (int j = 0; j < F; ++j) map_a[j * kRing + t] = row[j];
        }
    }
    int H = F, W = kRing, k = 0, s = 0;
    float* in = map_a;
    float* out = map_b;
    for (int l = 0; l < n_conv; ++l) {
        bool ok;
        if (l == 0 || l == n_conv - 3)
            ok = convolution_layer0(in, out, l, k, s, H, W);
        else if (l == n_conv - 2)
            ok = deconvolution(in, out, l, H, W);
        else
            ok = convolution(in, out, l, k, s, H, W);
        if (!ok || H <= 0 || W <= 0) return;
        float* t = in;
        in = out;
        out = t;
    }
    // After the last swap, in holds the network's output and out is free to serve as softmax
    // scratch.
    calculate_softmax_pri(in, out, a, H * W);
}

// The layer's own product and bias into out; H and W become the output's.
bool DecoderCNNFloatShuffle::convolve(const float* in, float* out, int layer, int pad, int& H, int& W) {
    const Layer& L = res->layers[layer];
    return fcnn::convolve(L, in, L.in_ch, pad, H, W, col_buf, col_capacity, out, map_capacity);
}

// Prepends the kept columns to each row of out (C channels of H x W) and keeps the last ones.
bool DecoderCNNFloatShuffle::time_cache(float* out, int layer, int C, int H, int& W, int K1, bool at_least_one) {
    Cache& c = layer_cache[layer];
    const int left = K1 - res->layers[layer + 1].right_context;
    const size_t plane = static_cast<size_t>(C) * H;
    const int Wn = kept_columns(c.filled, left, K1, at_least_one) + W;
    if (static_cast<int64_t>(plane) * Wn > map_capacity || static_cast<int64_t>(plane) * W > col_capacity ||
        static_cast<int64_t>(plane) * K1 > c.capacity)
        return false;
    memcpy(col_buf, out, plane * W * sizeof(float));
    W = prepend_kept(col_buf, out, c.buf, c.filled, plane, W, K1, left, at_least_one);
    return true;
}

// Runs layer 0 and layer n_conv - 3. The order matters: the projection reads the map before leak
// and the shuffle change it, and pooling shrinks the main path before the time cache widens it.
bool DecoderCNNFloatShuffle::convolution_layer0(const float* in, float* out, int layer, int& k, int& s, int& H,
                                                int& W) {
    const Layer& L = res->layers[layer];
    const int nr = n_conv + n_prj;  // first shortcut record
    const int pad = layer == 0 || has_cache_[layer - 1] ? 0 : L.pad_w;
    if (!convolve(in, out, layer, pad, H, W)) return false;
    const int C = L.out_ch;
    const size_t size = static_cast<size_t>(C) * H * W;
    clamp(out, size);
    if (L.has_sum) {
        if (nr + s >= static_cast<int>(layer_cache.size())) return false;
        Cache& r = layer_cache[nr + s];
        if (size > r.capacity) return false;
        for (size_t i = 0; i < size; ++i) out[i] += r.buf[i];
        // Frees the record so that a later pooling can fill it again.
        r.filled = 0;
        ++s;
    }
    if (L.has_pool && k < n_prj) {
        if (!do_prj(out, n_conv + k, H, W, k)) return false;
        clamp(out, size);
    }
    if (L.has_relu) leak(out, size);
    if (L.has_shuffle) {
        if (static_cast<int64_t>(size) > col_capacity) return false;
        do_shffle<float, short>(out, L.shuffle_index, col_buf, C, H, W);
    }
    if (L.has_pool && s < res->npool) {
        const Layer& Q = res->layers[nr + s];
        const int Hp = pool_size(H, Q.pad_h, Q.stride_h), Wp = pool_size(W, Q.pad_w, Q.stride_w);
        if (static_cast<int64_t>(C) * Hp * Wp > map_capacity || static_cast<int64_t>(size) > col_capacity) return false;
        // Pooling writes its result back into out, so it reads from a copy.
        memcpy(col_buf, out, size * sizeof(float));
        max_pooling<float>(col_buf, out, static_cast<unsigned>(C), static_cast<unsigned>(H), static_cast<unsigned>(W),
                           Q.kernel_h, Q.kernel_w, Q.pad_h, Q.pad_w, Q.stride_h, Q.stride_w);
        H = Hp;
        W = Wp;
        ++s;
    }
    if (layer != n_conv - 3 && has_cache_[layer])
        return time_cache(out, layer, C, H, W, res->layers[layer + 1].kernel_w - 1, false);
    return true;
}

// Computes the projection shortcut of the map into prj_buf and leaves data unchanged. prj_buf must
// stay intact until the concatenation in convolution, which copies it into the record.
bool DecoderCNNFloatShuffle::do_prj(const float* data, int layer, int H, int W, int k) {
    (void)k;
    const Layer& P = res->layers[layer];
    const int Hp = conv_size(H, P.pad_h, P.kernel_h, P.stride_h, P.dilation_h);
    const int Wp = conv_size(W, P.pad_w, P.kernel_w, P.stride_w, P.dilation_w);
    if (Hp < 1 || Wp < 1) return false;
    const unsigned D = static_cast<unsigned>(P.kernel_w * P.in_ch * P.kernel_h);
    const unsigned M = static_cast<unsigned>(Hp * Wp);
    const size_t size = static_cast<size_t>(P.out_ch) * M;
    Cache& r = layer_cache[layer];
    if (static_cast<int64_t>(M) * D > col_capacity || static_cast<int64_t>(size) > prj_capacity || size > r.capacity)
        return false;
    im2col_cpu<float>(data, P.in_ch, H, W, P.kernel_h, P.kernel_w, P.pad_h, P.pad_w, P.stride_h, P.stride_w,
                      P.dilation_h, P.dilation_w, 0, col_buf);
    matrix_mul_tmatrix<float, float, float>(col_buf, P.weights, prj_buf, M, D, static_cast<unsigned>(P.out_ch));
    add_bias<float>(prj_buf, P.bias, prj_buf, P.out_ch, static_cast<int>(M));
    // The record is filled here on the first pass only. Later it still holds the previous pass's
    // projection, which the concatenation uses before replacing it with the new one.
    if (r.filled == 0) {
        memcpy(r.buf, prj_buf, size * sizeof(float));
        r.filled = static_cast<int16_t>(Wp);
        r.bytes = static_cast<uint32_t>(size * sizeof(float));
    }
    return true;
}

// Runs the layers between the special ones, and the last. Shortcuts are summed, then concatenated,
// and the map is pooled to the side for a later layer before leak and the shuffle touch it.
bool DecoderCNNFloatShuffle::convolution(const float* in, float* out, int layer, int& k, int& s, int& H, int& W) {
    const Layer& L = res->layers[layer];
    const bool last = layer == n_conv - 1;
    const int nr = n_conv + n_prj;
    const int records = static_cast<int>(layer_cache.size());
    const int pad = has_cache_[layer - 1] ? 0 : L.pad_w;
    if (!convolve(in, out, layer, pad, H, W)) return false;
    const size_t M = static_cast<size_t>(H) * W;
    int c = L.out_ch;
    // The last layer's outputs are the class values and keep their full range.
    if (!last) clamp(out, c * M);
    if (L.has_sum) {
        // Uses the shortcut before s, so s does not move. At s = 0 there is none and the pass
        // ends.
        if (s < 1 || nr + s - 1 >= records) return false;
        Cache& r = layer_cache[nr + s - 1];
        if (c * M > r.capacity) return false;
        for (size_t i = 0; i < c * M; ++i) out[i] += r.buf[i];
        r.filled = 0;
    }
    if (L.has_concat) {
        const float* from = nullptr;
        size_t B = 0;  // bytes
        bool bound = true;
        Cache* taken = nullptr;
        if (k < n_prj) {
            taken = &layer_cache[n_conv + k];
            from = taken->buf;
            B = taken->bytes;
        } else if (s == 2) {
            // The slot that the next push will overwrite, hence the oldest. With one push per pass
            // ahead of this read, pass 3 writes slot 2 and reads slot 0, the pooling from two
            // passes earlier.
            const int e = ((delay_count - kDelay) % kDelay + kDelay) % kDelay;
            from = delay[e];
            B = static_cast<size_t>(delay_bytes);
            bound = false;
        } else {
            if (nr + s >= records) return false;
            Cache& r = layer_cache[nr + s];
            from = r.buf;
            B = r.bytes;
        }
        // A shortcut of another shape (a first batch, before the caches fill) ends the pass.
        const size_t floats = B / sizeof(float);
        // The shortcut must divide into whole channels of M cells and bring the count to what plan
        // found. With M = 12, 96 floats are 8 channels, so 16 own channels require a planned 24.
        if (floats % M != 0 || c + floats / M != static_cast<size_t>(channels_[layer]) ||
            c * M + floats > static_cast<size_t>(map_capacity))
            return false;
        // The shortcut's channels come first, so the layer's own move up. The two ranges can
        // overlap, hence memmove.
        memmove(out + floats, out, c * M * sizeof(float));
        memcpy(out, from, B);
        c += static_cast<int>(floats / M);
        if (taken != nullptr) {
            const size_t prj = taken->bytes / sizeof(float);
            if (prj > taken->capacity || prj > static_cast<size_t>(prj_capacity)) return false;
            // Only now, after the old contents were copied out, does this pass's projection
            // replace them for the next pass.
            memcpy(taken->buf, prj_buf, taken->bytes);
            ++k;
        } else if (!bound) {
            ++s;
        } else {
            layer_cache[nr + s].filled = 0;
            ++s;
        }
        // Delay entries were clamped when they were stored, so that case needs no second pass.
        if (bound) clamp(out, c * M);
    }
    // The shuffle table and the next layer's input channels were checked against the planned
    // count, so any other count must stop here.
    if (c != channels_[layer]) return false;
    const size_t size = static_cast<size_t>(c) * M;
    if (L.has_pool && s < res->npool) {
        const Layer& Q = res->layers[nr + s];
        const int Hp = pool_size(H, Q.pad_h, Q.stride_h), Wp = pool_size(W, Q.pad_w, Q.stride_w);
        const size_t pooled = static_cast<size_t>(c) * Hp * Wp;
        if (pooled > static_cast<size_t>(prj_capacity)) return false;
        // The pooled copy goes to a shortcut store and out keeps its size. s does not advance
        // either: the concatenation or sum that consumes the record does that.
        float* store = s == 2 ? delay[delay_count % kDelay] : pool_buf;
        max_pooling<float>(out, store, static_cast<unsigned>(c), static_cast<unsigned>(H), static_cast<unsigned>(W),
                           Q.kernel_h, Q.kernel_w, Q.pad_h, Q.pad_w, Q.stride_h, Q.stride_w);
        if (s == 2) {
            clamp(store, pooled);
            delay_bytes = static_cast<int>(pooled * sizeof(float));
            delay_count = (delay_count + 1) % (kDelay * 1024);  // only its residue modulo 3 matters
        } else {
            if (nr + s >= records) return false;
            Cache& r = layer_cache[nr + s];
            if (pooled > r.capacity) return false;
            // A record that has not been consumed yet keeps its contents, and the new pooling is
            // dropped.
            if (r.filled == 0) {
                memcpy(r.buf, pool_buf, pooled * sizeof(float));
                r.filled = static_cast<int16_t>(Wp);
                r.bytes = static_cast<uint32_t>(pooled * sizeof(float));
            }
        }
    }
    if (L.has_relu) leak(out, size);
    if (L.has_shuffle) {
        if (static_cast<int64_t>(size) > col_capacity) return false;
        do_shffle<float, short>(out, L.shuffle_index, col_buf, c, H, W);
    }
    if (!last && has_cache_[layer]) {
        const Layer& N = res->layers[layer + 1];
        return time_cache(out, layer, c, H, W, N.kernel_w - N.stride_w, true);
    }
    return true;
}

// Turns the single cell left by layer n_conv - 3 into the map from which the last layer derives
// its frame positions. H and W leave with the new size.
bool DecoderCNNFloatShuffle::deconvolution(const float* in, float* out, int layer, int& H, int& W) {
    return deconvolve(res->layers[layer], in, H, W, col_buf, col_capacity, out, map_capacity);
}

// Turns the first a output positions into score rows and queues them. With fewer positions than
// frames it returns without queueing, and frames_out does not advance.
void DecoderCNNFloatShuffle::calculate_softmax_pri(const float* net_out, float* scratch, int a, int HW) {
    const int O = res->outdim;
    if (HW < a) return;
    // The network stores all positions of a class together, while the softmax needs all classes of
    // a frame together. With O = 3 and HW = 4, class 2 of frame 1 moves from index 9 to index 5.
    for (int k = 0; k < a; ++k)
        for (int i = 0; i < O; ++i) col_buf[k * O + i] = net_out[static_cast<size_t>(i) * HW + k];
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    // New scores go behind those still queued: 10 queue entries at a stride of 2 start at slot 5.
    // The stride is raised to at least 1 above so that this cannot divide by zero.
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < a; ++k, ++slot) {
        // An unread backlog longer than the buffer reuses its oldest slots rather than run past it.
        short* score = score_buf_ + (slot % kScoreFrames) * O;
        const float* x = col_buf + k * O;
        if (cfg.wmlp_param_do_softmax) {
            vec_softmax_float<float, float>(x, scratch, O);
            // Scores are fixed point with 8 fractional bits, so -1.5 becomes -384. The prior is
            // added only on the softmax path; otherwise the raw outputs are scaled alone.
            for (int i = 0; i < O; ++i) score[i] = float_to_score((scratch[i] + res->prior[i]) * 256.0f);
        } else {
            for (int i = 0; i < O; ++i) score[i] = float_to_score((x[i] + 0.0f) * 256.0f);
        }
        queue_score(score);
        ++frames_out;
    }
}

}  // namespace IVW
