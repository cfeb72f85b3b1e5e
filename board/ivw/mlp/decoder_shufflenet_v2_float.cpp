// The float ShuffleNetV2 scorer's frame side; see decoder_shufflenet_v2_float.h.
#include "decoder_shufflenet_v2_float.h"

#include <string.h>

#include "float_frame_ring.h"
#include "ivw_cfg.h"
#include "mlp_float_kernels.h"
#include "resloader_ivw_cnn.h"

namespace IVW {

namespace {

float* alloc_floats(int64_t n) {
    float* p = static_cast<float*>(aligned_alloc_with_offset(static_cast<int>(n * sizeof(float)), 16));
    if (p != nullptr) memset(p, 0, static_cast<size_t>(n) * sizeof(float));
    return p;
}

}  // namespace

DecoderCNNFloatShuffleV2::DecoderCNNFloatShuffleV2()
    : frames_in(0),
      frames_out(0),
      res(nullptr),
      fea_dim(0),
      outdim(0),
      priming(false),
      ring(nullptr),
      scratch(nullptr) {}

DecoderCNNFloatShuffleV2::~DecoderCNNFloatShuffleV2() { free_mem(); }

void DecoderCNNFloatShuffleV2::free_mem() {
    aligned_free_with_offset(ring);
    aligned_free_with_offset(scratch);
    ring = scratch = nullptr;
}

void DecoderCNNFloatShuffleV2::start_imp(const void* model) {
    const CNNMemResFloat* m =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFloat*>(static_cast<const IvwMemResBase*>(model));
    res = nullptr;
    if (m == nullptr || m->fea_dim < 1 || m->outdim < 1 || m->mean == nullptr || m->var == nullptr ||
        m->prior == nullptr)
        return;  // stays unbound: decode_imp scores nothing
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
    res = m;
}

void DecoderCNNFloatShuffleV2::reset() {
    if (ring != nullptr) memset(ring, 0, static_cast<size_t>(kRing) * fea_dim * sizeof(float));
}

void DecoderCNNFloatShuffleV2::stop_imp() {
    reset();
    res = nullptr;
    frames_in = frames_out = 0;
}

void DecoderCNNFloatShuffleV2::normalize(const MLPTASK* tasks, int n) {
    ring_normalize(ring, kRing, fea_dim, *res, tasks, n, frames_in);
}

void DecoderCNNFloatShuffleV2::pad_zero(int n) { ring_pad_zero(ring, kRing, fea_dim, n, frames_in); }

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
        const uint64_t before = frames_in;
        if (p > 0) normalize(tasks_, p);
        const uint64_t real = frames_in - before;
        pad_zero(kBatch - p);
        // Frames still owed a score beyond this batch: the pending ones and the network's lag.
        const int64_t owed = static_cast<int64_t>(frames_in - frames_out) - kBatch;
        forward(kBatch);
        if (owed > 0) {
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

void DecoderCNNFloatShuffleV2::forward(int a) {
    // The network units are not built yet: a pass computes nothing and scores nothing.
    (void)a;
}

void DecoderCNNFloatShuffleV2::calculate_softmax_pri(const float* net_out, int a, int HW) {
    const int O = res->outdim;
    if (HW < a || a < 0) return;
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < a; ++k) {
        ++frames_out;
        if (priming) continue;
        float* x = scratch;
        for (int i = 0; i < O; ++i) x[i] = net_out[static_cast<size_t>(i) * HW + k];
        // An unread backlog longer than the buffer reuses its oldest slots rather than run past it.
        short* score = score_buf_ + (slot++ % kScoreFrames) * O;
        if (cfg.wmlp_param_do_softmax) {
            vec_softmax_float<float, float>(x, scratch + O, O);
            for (int i = 0; i < O; ++i) score[i] = float_to_score((scratch[O + i] + res->prior[i]) * 256.0f);
        } else {
            for (int i = 0; i < O; ++i) score[i] = float_to_score((x[i] + 0.0f) * 256.0f);
        }
        queue_score(score);
    }
}

}  // namespace IVW
