// The float CNN scorer; see decoder_cnn_float.h.
#include "decoder_cnn_float.h"

#include <stdint.h>
#include <string.h>

#include "float_cnn_common.h"
#include "float_frame_ring.h"
#include "ivw_cfg.h"
#include "log/logging.h"
#include "mlp_float_kernels.h"
#include "resloader_ivw_cnn.h"
#include "wmlp_api.h"

namespace IVW {

namespace {

const int kRing = 6;          // frames in the window
const int kBatch = 4;         // frames per forward pass
const int kScoreFrames = 24;  // score frames the score buffer holds

using namespace fcnn;

int refuse(const char* why) { return fcnn::refuse("DecoderCNNFloat", why); }

}  // namespace

DecoderCNNFloat::DecoderCNNFloat()
    : frames_in(0),
      frames_out(0),
      col_capacity(0),
      prj_capacity(0),
      map_capacity(0),
      n_conv(0),
      n_prj(0),
      fea_dim(0),
      outdim(0),
      ring(nullptr),
      map_a(nullptr),
      map_b(nullptr),
      prj_buf(nullptr),
      col_buf(nullptr),
      res(nullptr) {}

DecoderCNNFloat::~DecoderCNNFloat() { free_mem(); }

DecoderBase* DecoderCNNFloat::make() { return new DecoderCNNFloat(); }

// Walks the network with sizes only, following the same order of steps as convolution(), project()
// and forward(). Those methods rely on the sizes found here, so a change to the geometry or the
// step order must be made in both places. Cache records run in the order time caches (one per
// convolution), projection residuals, then one last residual kept after the final projection.
DecoderCNNFloat::Plan DecoderCNNFloat::plan(const CNNMemResFloat* m) {
    Plan p;
    if (m == nullptr) {
        refuse("not a float CNN model");
        return p;
    }
    // Layer nc - 2 is the deconvolution and layer 0 must be a convolution reading the one-channel
    // image, hence at least three.
    const int nc = m->nconv, np = m->nprj, nq = m->npool;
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
    p.cache.assign(static_cast<size_t>(nc + np + 1), 0);
    p.map = maxl(4L * O, static_cast<int64_t>(kRing) * F);
    p.col = p.prj = round32(4L * F);
    p.col = maxl(p.col, 4L * O);  // the scorer's transposition
    // Widths are those of the steady state, where every time cache holds all its columns: the widest.
    int H = F, W = kRing, k = 0, q = 0;
    // Tells whether the previous layer put kept columns in front of this layer's input. Those
    // columns replace the padding in time.
    bool prev_cache = false;
    for (int l = 0; l < nc; ++l) {
        const CnnLayer<float, float>& L = m->layers[l];
        if (!sane(L, true)) {
            refuse("convolution without weights or with a zero kernel, stride or dilation");
            return p;
        }
        if (L.in_ch != (l == 0 ? 1 : m->layers[l - 1].out_ch)) {
            refuse("input channels differ from the previous layer's outputs");
            return p;
        }
        if (l == nc - 2) {
            if (H != 1 || W != 1) {
                refuse("the deconvolution needs a 1x1 input");
                return p;
            }
            // Output size of a transposed convolution whose input is a single point: a kernel of 4
            // with padding 1 and dilation 1 gives 4 - 2 + 0 = 2.
            const int Ho = L.kernel_h * 1 - 2 * L.pad_h + (L.dilation_h - 1) * (L.kernel_h - 1);
            const int Wo = L.kernel_w * 1 - 2 * L.pad_w + (L.dilation_w - 1) * (L.kernel_w - 1);
            const int64_t cols = static_cast<int64_t>(L.out_ch) * L.kernel_h * L.kernel_w;
            // The column buffer is sized below by the kernel area, so an output larger than that
            // area is refused. A 3x3 kernel with dilation 2 and no padding would give 5x5 = 25
            // points against 9.
            if (Ho < 1 || Wo < 1 || L.weight_dim0 != L.in_ch || L.weight_dim1 != cols ||
                static_cast<int64_t>(Ho) * Wo > static_cast<int64_t>(L.kernel_h) * L.kernel_w) {
                refuse("deconvolution weights or geometry");
                return p;
            }
            p.col = maxl(p.col, cols * L.in_ch);
            p.map = maxl(p.map, static_cast<int64_t>(L.out_ch) * Ho * Wo);
            H = Ho;
            W = Wo;
            // The deconvolution has no residual, pooling or time cache, so the rest of the walk is
            // skipped. Its sizes still meet the limit check in the next layer, because the maxima
            // in p do not shrink.
            prev_cache = false;
            continue;
        }
        // Must agree with the pad chosen in convolution(), which tests whether the previous
        // layer's cache buffer exists. Layer 0 takes its context from the ring and is not padded
        // in time either.
        const int pad = l == 0 || prev_cache ? 0 : L.pad_w;
        const int Ho = conv_size(H, L.pad_h, L.kernel_h, L.stride_h, L.dilation_h);
        const int Wo = conv_size(W, pad, L.kernel_w, L.stride_w, L.dilation_w);
        if (Ho < 1 || Wo < 1) {
            refuse("a layer leaves no output");
            return p;
        }
        const int64_t D = static_cast<int64_t>(L.kernel_w) * L.in_ch * L.kernel_h;
        const int64_t M = static_cast<int64_t>(Ho) * Wo;
        // Two weight shapes are accepted: a full patch per output, or a patch split evenly among
        // the outputs. With a 3x3 kernel and 16 channels in and out, D is 144, so a row of weights
        // holds either 144 values or 144 / 16 = 9.
        if (L.weight_dim0 != L.out_ch ||
            !(L.weight_dim1 == D || (D % L.out_ch == 0 && L.weight_dim1 == D / L.out_ch))) {
            refuse("weights do not match the layer's geometry");
            return p;
        }
        p.col = maxl(p.col, M * D);
        p.map = maxl(p.map, L.out_ch * M);
        if (L.has_sum) {
            if (k < 1) {
                refuse("a residual sum before any projection");
                return p;
            }
            // A sum reads the residual of the latest projection, k - 1, at the size of this
            // layer's output, so that record must be at least as large. The same number of floats
            // is later copied out of the projection buffer, which the next line provides for.
            p.cache[nc + k - 1] = maxl(p.cache[nc + k - 1], L.out_ch * M);
            if (k <= np) p.prj = maxl(p.prj, L.out_ch * M);
            // The first sum after the last projection also stores its result in the extra record,
            // and k moves past np so that later sums read that record. With two projections, sums
            // use records nc, nc + 1 and from then on nc + 2.
            if (k == np) {
                p.cache[nc + np] = maxl(p.cache[nc + np], L.out_ch * M);
                k = np + 1;
            }
        }
        if (L.has_pool && k < np) {
            const CnnLayer<float, float>& P = m->layers[nc + k];
            if (!sane(P, true) || P.in_ch != L.out_ch || P.weight_dim0 != P.out_ch ||
                P.weight_dim1 != P.kernel_w * P.in_ch * P.kernel_h) {
                refuse("projection weights or geometry");
                return p;
            }
            const int Hp = conv_size(Ho, P.pad_h, P.kernel_h, P.stride_h, P.dilation_h);
            const int Wp = conv_size(Wo, P.pad_w, P.kernel_w, P.stride_w, P.dilation_w);
            if (Hp < 1 || Wp < 1) {
                refuse("a projection leaves no output");
                return p;
            }
            const int64_t size = static_cast<int64_t>(P.out_ch) * Hp * Wp;
            p.col = maxl(p.col, static_cast<int64_t>(Hp) * Wp * P.kernel_w * P.in_ch * P.kernel_h);
            p.prj = maxl(p.prj, size);
            p.cache[nc + k] = maxl(p.cache[nc + k], size);
            ++k;
        }
        H = Ho;
        W = Wo;
        if (L.has_pool && q < nq) {
            const CnnLayer<float, float>& Q = m->layers[nc + np + q];
            if (!sane(Q, false)) {
                refuse("pooling with a zero kernel or stride");
                return p;
            }
            p.col = maxl(p.col, L.out_ch * M);  // the pooling's source copy
            // Rounds up, and the kernel does not enter: 5 rows without padding at stride 2 give (5
            // + 1) / 2 = 3.
            H = (Ho + 2 * Q.pad_h + Q.stride_h - 1) / Q.stride_h;
            W = (Wo + 2 * Q.pad_w + Q.stride_w - 1) / Q.stride_w;
            p.map = maxl(p.map, static_cast<int64_t>(L.out_ch) * H * W);
            ++q;
        }
        prev_cache = false;
        if (l + 1 < nc) {
            const CnnLayer<float, float>& N = m->layers[l + 1];
            const int K1 = N.kernel_w - 1;
            // A next layer with a kernel K1 + 1 columns wide needs K1 older columns to carry on
            // where the last batch stopped. For a kernel of 3 and a map 2 columns wide, W becomes
            // 4, and an unpadded convolution at stride 1 brings it back to 2. A 1x1 map keeps
            // nothing, which also leaves the deconvolution its 1x1 input.
            if (!(H < 2 && W < 2) && !(N.kernel_w < 2 && N.kernel_h < 2) && K1 >= 1) {
                p.cache[l] = static_cast<int64_t>(K1) * L.out_ch * H;
                W += K1;
                p.map = maxl(p.map, static_cast<int64_t>(L.out_ch) * H * W);
                p.col = maxl(p.col, static_cast<int64_t>(L.out_ch) * H * W);
                prev_cache = true;
            }
        }
        // calculate_softmax_pri() reads a class from each channel and a frame from each position,
        // so four positions are needed for a full batch.
        if (l == nc - 1 && (L.out_ch < O || static_cast<int64_t>(H) * W < kBatch)) {
            refuse("the last layer has fewer classes or frames than the scores need");
            return p;
        }
        // The sizes are 64-bit here and are narrowed when the buffers are allocated, so the limit
        // has to be applied first.
        if (p.map > kMaxFloats || p.col > kMaxFloats || p.prj > kMaxFloats) {
            refuse("maps too large");
            return p;
        }
    }
    p.ok = true;
    return p;
}

// The pointer must have been an IvwMemResBase pointer before it became void, since it is cast back
// to exactly that type. A model of another class turns into null in the dynamic_cast and is
// refused by plan().
int DecoderCNNFloat::check_model(const void* model) {
    const CNNMemResFloat* m = dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    return model == nullptr ? refuse("no model") : plan(m).ok ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

void DecoderCNNFloat::start_imp(const void* model) {
    const CNNMemResFloat* m =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    Plan p = plan(m);
    if (!p.ok) return;  // stays unbound: decode_imp scores nothing
    const size_t records = static_cast<size_t>(m->nconv + m->nprj + 1);
    // Too few records means dropping them all, buffers included, and starting afresh. Otherwise
    // the old records stay, and the loop further down frees, keeps or enlarges each one.
    if (layer_cache.size() < records) {
        for (LayerCache& c : layer_cache) aligned_free_with_offset(c.buf);
        layer_cache.assign(records, LayerCache());
    }
    n_conv = m->nconv;
    n_prj = m->nprj;
    pending_ = m;
    try_alloc_mem(p);
    pending_ = nullptr;
    // A time cache this network does not keep must not widen its layer with another model's columns.
    for (size_t i = 0; i < layer_cache.size(); ++i) {
        LayerCache& c = layer_cache[i];
        const int64_t need = i < p.cache.size() ? p.cache[i] : 0;
        if (need == 0) {
            aligned_free_with_offset(c.buf);
            c = LayerCache();
        } else if (c.buf == nullptr || c.capacity < need) {
            aligned_free_with_offset(c.buf);
            c.buf = alloc_floats(need);
            c.capacity = c.buf == nullptr ? 0 : static_cast<uint32_t>(need);
            c.filled = 0;
        }
    }
    // The model is bound only when every buffer the plan asks for exists, so the scoring code can
    // use them without null checks. After a failed allocation res is null and decode_imp()
    // discards its frames.
    bool complete = ring && map_a && map_b && map_capacity > 0 && prj_buf && col_buf && score_buf_;
    for (size_t i = 0; i < p.cache.size(); ++i) complete = complete && (p.cache[i] == 0 || layer_cache[i].buf);
    res = complete ? m : nullptr;
}

// Buffers grow and are not shrunk, so a smaller model reuses those of a larger one. fea_dim and
// outdim are therefore the largest seen so far; the current model's own dimensions must be read
// from res.
void DecoderCNNFloat::try_alloc_mem(const Plan& p) {
    const CNNMemResFloat* m = pending_;
    if (m->fea_dim > fea_dim || ring == nullptr) {
        int cap = 0;
        aligned_free_with_offset(ring);
        ring = nullptr;
        // fea_dim is the row length of the ring and changes only once a ring of that length
        // exists. After a failure the null ring makes the next start try again.
        if (grow(ring, cap, static_cast<int64_t>(kRing) * m->fea_dim)) fea_dim = m->fea_dim;
    }
    if (m->outdim > outdim) outdim = m->outdim;
    grow(col_buf, col_capacity, p.col);
    grow(prj_buf, prj_capacity, p.prj);
    // forward() swaps the two maps after each layer, so they need the same capacity. Both are
    // replaced together, and if either allocation fails the capacity becomes 0, which start_imp()
    // takes as incomplete.
    if (p.map > map_capacity || map_a == nullptr || map_b == nullptr) {
        int a = 0, b = 0;
        aligned_free_with_offset(map_a);
        aligned_free_with_offset(map_b);
        map_a = map_b = nullptr;
        map_capacity = grow(map_a, a, p.map) && grow(map_b, b, p.map) ? static_cast<int>(p.map) : 0;
    }
    score_buffer(2 * kScoreFrames * outdim);
}

void DecoderCNNFloat::free_mem() {
    for (LayerCache& c : layer_cache) aligned_free_with_offset(c.buf);
    layer_cache.clear();
    aligned_free_with_offset(ring);
    aligned_free_with_offset(map_a);
    aligned_free_with_offset(map_b);
    aligned_free_with_offset(prj_buf);
    aligned_free_with_offset(col_buf);
    ring = map_a = map_b = prj_buf = col_buf = nullptr;
    col_capacity = prj_capacity = map_capacity = 0;
}

// Setting filled to 0 matters as much as the zeroing: it makes project() seed its residual from
// the next batch instead of adding one left from the previous utterance.
void DecoderCNNFloat::reset() {
    for (LayerCache& c : layer_cache) {
        if (c.buf != nullptr) memset(c.buf, 0, c.capacity * sizeof(float));
        c.filled = 0;
    }
    if (ring != nullptr) memset(ring, 0, static_cast<size_t>(kRing) * fea_dim * sizeof(float));
}

void DecoderCNNFloat::stop_imp() {
    reset();
    res = nullptr;
    frames_in = frames_out = 0;
}

void DecoderCNNFloat::normalize(const MLPTASK* tasks, int n) {
    ring_normalize(ring, kRing, fea_dim, *res, tasks, n, frames_in);
}

void DecoderCNNFloat::pad_zero(int n) { ring_pad_zero(ring, kRing, fea_dim, n, frames_in); }

// Frames are scored four at a time. A count that is not a multiple of four stays queued, except at
// the start of an utterance, where the first frames go into the ring as context and yield no
// scores. Those frames remain owed, and the flush pays them back by pushing zero frames through
// the network.
void DecoderCNNFloat::decode_imp(int flush) {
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
        // The debt is taken before any padding is added. With 6 frames owed, one pass yields 4
        // scores and the last pass yields d = 2; with 4 owed, the last pass runs but yields none.
        const uint64_t D = frames_in - frames_out;
        const int d = static_cast<int>(D % kBatch);
        for (uint64_t i = 0; i < D / kBatch; ++i) {
            pad_zero(kBatch);
            forward(kBatch);
        }
        pad_zero(kBatch);
        forward(d);
    }
    ntask_ = p;
}

// Runs one pass over the window and queues a scores. a must not exceed kBatch, as the transposed
// scores are laid out in room planned for four frames.
void DecoderCNNFloat::forward(int a) {
    // The image is as tall as this model's frames; the ring's rows may be longer (an earlier model).
    const int F = res->fea_dim;
    // The counter is unsigned, so fewer than five frames would wrap the subtraction below. With
    // frames_in at 8 the ring rows are read in the order 3, 4, 5, 0, 1, 2.
    if (frames_in >= kRing - 1) {
        for (int t = 0; t < kRing; ++t) {
            const float* row = ring + ((frames_in - (kRing - 1) + t) % kRing) * fea_dim;
            // The image is stored feature by feature with time running fastest: feature 2 at time
            // 3 lands at 2 * 6 + 3 = 15.
            for (int j = 0; j < F; ++j) map_a[j * kRing + t] = row[j];
        }
    }
    // prj and pool count the projections and poolings met so far in this pass. They restart at 0
    // and must advance exactly as k and q do in plan().
    int H = F, W = kRing, prj = 0, pool = 0;
    float* in = map_a;
    float* out = map_b;
    for (int l = 0; l < n_conv; ++l) {
        const bool ok = l == n_conv - 2 ? deconvolution(in, out, l, H, W) : convolution(in, out, l, prj, pool, H, W);
        if (!ok || H <= 0 || W <= 0) return;
        float* t = in;
        in = out;
        out = t;
    }
    calculate_softmax_pri(in, out, a, H * W);
}

// The steps are convolution, bias, residual sum, projection, leaky activation, pooling and time
// cache. The order matters: the projection and the stored sum see values before the activation,
// and the cache keeps columns after pooling. H and W are updated to the map left in out; false
// ends the pass without scores.
bool DecoderCNNFloat::convolution(const float* in, float* out, int layer, int& prj, int& pool, int& H, int& W) {
    const CnnLayer<float, float>& L = res->layers[layer];
    const int pad = layer == 0 || layer_cache[layer - 1].buf != nullptr ? 0 : L.pad_w;
    const int Ho = conv_size(H, L.pad_h, L.kernel_h, L.stride_h, L.dilation_h);
    const int Wo = conv_size(W, pad, L.kernel_w, L.stride_w, L.dilation_w);
    if (H < 1 || W < 1 || Ho < 1 || Wo < 1) {
        H = Ho;
        W = Wo;
        return false;
    }
    const int C = L.out_ch;
    const unsigned D = static_cast<unsigned>(L.kernel_w * L.in_ch * L.kernel_h);
    const unsigned M = static_cast<unsigned>(Ho * Wo);
    // The plan sized every buffer for the widest batch; a narrower one always fits.
    if (static_cast<int64_t>(M) * D > col_capacity || static_cast<int64_t>(C) * M > map_capacity) return false;
    im2col_cpu<float>(in, L.in_ch, H, W, L.kernel_h, L.kernel_w, L.pad_h, pad, L.stride_h, L.stride_w, L.dilation_h,
                      L.dilation_w, 0, col_buf);
    if (static_cast<unsigned>(L.weight_dim1) == D) {
        matrix_mul_tmatrix<float, float, float>(col_buf, L.weights, out, M, D, static_cast<unsigned>(C));
    } else {
        // Split weights: output n reads only its own F floats of each patch, starting at n * F.
        // Products are added in fours before joining acc; regrouping them can change the last bits
        // of the result.
        const unsigned F = D / static_cast<unsigned>(C);
        for (unsigned n = 0; n < static_cast<unsigned>(C); ++n)
            for (unsigned m = 0; m < M; ++m) {
                const float* x = col_buf + static_cast<size_t>(m) * D + static_cast<size_t>(n) * F;
                const float* w = L.weights + static_cast<size_t>(n) * F;
                float acc = 0.0f;
                unsigned f = 0;
                for (; f + 4 <= F; f += 4) {
                    float s = x[f] * w[f];
                    s += x[f + 1] * w[f + 1];
                    s += x[f + 2] * w[f + 2];
                    s += x[f + 3] * w[f + 3];
                    acc += s;
                }
                for (; f < F; ++f) acc += x[f] * w[f];
                out[static_cast<size_t>(n) * M + m] = acc;
            }
    }
    add_bias<float>(out, L.bias, out, C, static_cast<int>(M));
    const size_t size = static_cast<size_t>(C) * M;
    if (L.has_sum && prj >= 1) {
        LayerCache& r = layer_cache[n_conv + prj - 1];
        // Adds the stored projection, which from the second batch on is the one of the batch
        // before. The current projection, still in prj_buf, then takes its place for next time.
        // This has to happen before project() below overwrites prj_buf.
        for (size_t i = 0; i < size; ++i) out[i] += r.buf[i];
        if (prj <= n_prj) {
            memcpy(r.buf, prj_buf, size * sizeof(float));
            r.filled = static_cast<int16_t>(Wo);
            if (prj == n_prj) {
                LayerCache& s = layer_cache[n_conv + n_prj];
                memcpy(s.buf, out, size * sizeof(float));
                s.filled = static_cast<int16_t>(Wo);
                prj = n_prj + 1;
            }
        }
    }
    if (L.has_pool && prj < n_prj) {
        if (!project(out, n_conv + prj, Ho, Wo)) return false;
        ++prj;
    }
    // The last layer stays linear because its raw outputs go to the softmax.
    if (layer != n_conv - 1)
        for (size_t i = 0; i < size; ++i)
            if (out[i] < 0.0f) out[i] *= kLeak;
    H = Ho;
    W = Wo;
    if (L.has_pool && pool < res->npool) {
        const CnnLayer<float, float>& Q = res->layers[n_conv + n_prj + pool];
        const int Hp = (Ho + 2 * Q.pad_h + Q.stride_h - 1) / Q.stride_h;
        const int Wp = (Wo + 2 * Q.pad_w + Q.stride_w - 1) / Q.stride_w;
        if (static_cast<int64_t>(C) * Hp * Wp > map_capacity) return false;
        memcpy(col_buf, out, size * sizeof(float));
        max_pooling<float>(col_buf, out, static_cast<unsigned>(C), static_cast<unsigned>(Ho), static_cast<unsigned>(Wo),
                           Q.kernel_h, Q.kernel_w, Q.pad_h, Q.pad_w, Q.stride_h, Q.stride_w);
        H = Hp;
        W = Wp;
        ++pool;
    }
    LayerCache& c = layer_cache[layer];
    if (c.buf != nullptr && layer + 1 < n_conv) {
        const CnnLayer<float, float>& N = res->layers[layer + 1];
        const int K1 = N.kernel_w - 1;
        // Of the K1 columns the next kernel needs besides its current one, right_context lie ahead
        // and the rest behind: a kernel of 5 with right_context 1 gives K1 = 4 and left = 3.
        const int left = K1 - N.right_context;
        const int Wn = kept_columns(c.filled, left, K1, false) + W;
        const size_t plane = static_cast<size_t>(C) * H;
        // The widened map is checked before anything is written, since the kept columns and the
        // new ones both have to fit in out.
        if (static_cast<int64_t>(plane) * Wn > map_capacity || static_cast<int64_t>(plane) * K1 > c.capacity)
            return false;
        memcpy(col_buf, out, plane * W * sizeof(float));
        W = prepend_kept(col_buf, out, c.buf, c.filled, plane, W, K1, left, false);
    }
    return true;
}

// Computes the projection into prj_buf and leaves the stored residual alone, because the coming
// sum still needs the previous batch's values.
bool DecoderCNNFloat::project(const float* in, int layer, int H, int W) {
    const CnnLayer<float, float>& P = res->layers[layer];
    const int Hp = conv_size(H, P.pad_h, P.kernel_h, P.stride_h, P.dilation_h);
    const int Wp = conv_size(W, P.pad_w, P.kernel_w, P.stride_w, P.dilation_w);
    if (Hp < 1 || Wp < 1) return false;
    const unsigned D = static_cast<unsigned>(P.kernel_w * P.in_ch * P.kernel_h);
    const unsigned M = static_cast<unsigned>(Hp * Wp);
    const size_t size = static_cast<size_t>(P.out_ch) * M;
    LayerCache& r = layer_cache[layer];
    if (static_cast<int64_t>(M) * D > col_capacity || static_cast<int64_t>(size) > prj_capacity || size > r.capacity)
        return false;
    im2col_cpu<float>(in, P.in_ch, H, W, P.kernel_h, P.kernel_w, P.pad_h, P.pad_w, P.stride_h, P.stride_w, P.dilation_h,
                      P.dilation_w, 0, col_buf);
    matrix_mul_tmatrix<float, float, float>(col_buf, P.weights, prj_buf, M, D, static_cast<unsigned>(P.out_ch));
    add_bias<float>(prj_buf, P.bias, prj_buf, P.out_ch, static_cast<int>(M));
    // The first batch after a reset has no predecessor, so its own projection serves as the
    // residual.
    if (r.filled == 0) {
        memcpy(r.buf, prj_buf, size * sizeof(float));
        r.filled = static_cast<int16_t>(Wp);
    }
    return true;
}

bool DecoderCNNFloat::deconvolution(const float* in, float* out, int layer, int& H, int& W) {
    return deconvolve(res->layers[layer], in, H, W, col_buf, col_capacity, out, map_capacity);
}

void DecoderCNNFloat::calculate_softmax_pri(const float* net_out, float* scratch, int a, int HW) {
    const int O = res->outdim;
    if (HW < a) return;
    // The network output holds one plane of HW positions per class; this turns it into one row of
    // classes per frame. With 3 classes and HW = 4, class 2 of frame 1 moves from index 9 to index
    // 5.
    for (int k = 0; k < a; ++k)
        for (int i = 0; i < O; ++i) col_buf[k * O + i] = net_out[static_cast<size_t>(i) * HW + k];
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    // A stride below 1 counts as 1, which also keeps the division below from dividing by zero.
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < a; ++k, ++slot) {
        // An unread backlog longer than the buffer reuses its oldest slots rather than run past it.
        short* score = score_buf_ + (slot % kScoreFrames) * O;
        const float* x = col_buf + k * O;
        if (cfg.wmlp_param_do_softmax) {
            // The prior is added to the softmax result before scaling to 1/256 units, so a sum of
            // -1.5 becomes -384. Without softmax the output is scaled alone.
            vec_softmax_float<float, float>(x, scratch, O);
            for (int i = 0; i < O; ++i) score[i] = float_to_score((scratch[i] + res->prior[i]) * 256.0f);
        } else {
            for (int i = 0; i < O; ++i) score[i] = float_to_score((x[i] + 0.0f) * 256.0f);
        }
        queue_score(score);
        ++frames_out;
    }
}

}  // namespace IVW
