// The fully connected scorers; see decoder_dnn.h.
#include "decoder_dnn.h"

#include <stdint.h>
#include <string.h>

#include "ivw_cfg.h"
#include "log/logging.h"
#include "mlp_dnn_kernels.h"
#include "mlp_float_kernels.h"
#include "resloader_ivw_mlp.h"
#include "wmlp_api.h"

namespace IVW {

namespace {

const int64_t kMaxWidth = int64_t(1) << 20;  // no layer here is a million wide

// Logs the reason and returns the error code. The width checks below call it as "refuse(...), 0":
// the comma drops the code and returns 0, their own sign of refusal.
int refuse(const char* op, const char* why) {
    IVW_LOG(ERROR) << op << " | " << why << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
    return WMLP_ERROR_INVALID_PARA_VALUE;
}

// The weights are read through float pointers, and a misaligned float access is undefined
// behaviour.
bool aligned_floats(const float* p) { return reinterpret_cast<uintptr_t>(p) % alignof(float) == 0; }

// Layer widths: each layer reads the previous one's outputs, the first one whole feature groups,
// the last one at least the classes scored. Returns the widest input or output, 0 when refused.
int64_t float_widths(const DNNMemResIvw* m) {
    const char* op = "DecoderDNNFloat::check_model";
    if (m == nullptr) return refuse(op, "not a float DNN model"), 0;
    if (m->nlayers < 1 || m->nlayers > 16 || m->fea_dim < 1 || m->outdim < 1 || m->mean == nullptr ||
        m->var == nullptr || m->prior == nullptr)
        return refuse(op, "layer count or dimensions out of range"), 0;
    int64_t widest = 0;
    for (int l = 0; l < m->nlayers; ++l) {
        const int64_t in = m->weight_cols[l], out = m->weight_rows[l];
        // The width limit also protects the later size arithmetic: eight rows of 2^20 elements at
        // 4 bytes each make 2^25 bytes, which fits an int.
        if (m->weights[l] == nullptr || m->bias[l] == nullptr || !aligned_floats(m->weights[l]) ||
            !aligned_floats(m->bias[l]) || in < 1 || out < 1 || in > kMaxWidth || out > kMaxWidth)
            return refuse(op, "layer without weights or of no width"), 0;
        if (l > 0 && in != m->weight_rows[l - 1]) return refuse(op, "layer widths do not chain"), 0;
        widest = in > widest ? in : widest;
        widest = out > widest ? out : widest;
    }
    // Guarantees that normalize() has at least one whole feature group to fill.
    if (m->weight_cols[0] < m->fea_dim) return refuse(op, "input narrower than a feature frame"), 0;
    // The last layer may be wider than the number of classes. The extra outputs are computed and
    // then skipped when the scores are read.
    if (m->weight_rows[m->nlayers - 1] < m->outdim) return refuse(op, "fewer outputs than classes"), 0;
    return widest;
}

// A dynamic_cast cannot start from void, so the pointer goes through IvwMemResBase first and must
// have been stored as that type. Null and models of another class both give null, which the width
// check refuses.
const DNNMemResIvw* as_float(const void* model) {
    return model == nullptr ? nullptr : dynamic_cast<const DNNMemResIvw*>(static_cast<const IvwMemResBase*>(model));
}

// n counts floats, and its size in bytes must fit an int. The callers pass 1024 or a size bounded
// by kMaxWidth.
float* alloc_zeroed(int64_t n) {
    float* p = static_cast<float*>(aligned_alloc_with_offset(static_cast<int>(n * sizeof(float)), 16));
    if (p != nullptr) memset(p, 0, static_cast<size_t>(n) * sizeof(float));
    return p;
}

}  // namespace

DecoderDNNFloat::DecoderDNNFloat()
    : res(nullptr), capacity(1024), buf_a(alloc_zeroed(1024)), buf_b(alloc_zeroed(1024)) {}

DecoderDNNFloat::~DecoderDNNFloat() {
    aligned_free_with_offset(buf_a);
    aligned_free_with_offset(buf_b);
}

DecoderBase* DecoderDNNFloat::make() { return new DecoderDNNFloat(); }

int DecoderDNNFloat::check_model(const void* model) {
    if (model == nullptr) return refuse("DecoderDNNFloat::check_model", "no model");
    return float_widths(as_float(model)) > 0 ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

// res is cleared first, so a refused model or a failed allocation leaves the decoder unbound
// instead of tied to the model before. The widths are checked again here, so starting does not
// depend on an earlier check_model() call.
void DecoderDNNFloat::start_imp(const void* model) {
    const DNNMemResIvw* m = as_float(model);
    res = nullptr;
    if (float_widths(m) == 0) return;  // unbound: nothing is scored
    try_alloc_mem(m);
    if (buf_a != nullptr && buf_b != nullptr && score_buf_ != nullptr) res = m;
}

void DecoderDNNFloat::try_alloc_mem(const DNNMemResIvw* m) {
    // Eight rows of the widest input or output: the normalised frames are as wide as layer 0's input.
    realloc_buff(static_cast<int>(kBatch * float_widths(m)));
    score_buffer(2 * kScoreFrames * m->outdim);
}

// The buffers swap roles after every layer and so are replaced as a pair. If one allocation fails,
// capacity drops to 0 and the next start tries again.
void DecoderDNNFloat::realloc_buff(int elements) {
    if (elements <= capacity && buf_a != nullptr && buf_b != nullptr) return;
    aligned_free_with_offset(buf_a);
    aligned_free_with_offset(buf_b);
    buf_a = alloc_zeroed(elements);
    buf_b = alloc_zeroed(elements);
    capacity = buf_a != nullptr && buf_b != nullptr ? elements : 0;
}

// Frames gather until their number is a multiple of kBatch, then the batch is scored and the queue
// emptied. A flush scores whatever is left: 3 waiting frames stay queued without it and give 3
// scores with it. The buffers hold kBatch rows, so ntask_ must not go beyond that. An unbound
// decoder empties the queue in the same way but scores nothing.
void DecoderDNNFloat::decode_imp(int flush) {
    const int p = ntask_;
    if (res != nullptr && ((p > 0 && p % kBatch == 0) || (flush && p > 0))) {
        normalize(tasks_, p);
        forward(p);
    }
    if ((p > 0 && p % kBatch == 0) || flush) ntask_ = 0;
}

// A row holds several consecutive feature frames, and the same mean and var are applied to each
// group. An input of 128 with 40 features uses 128 / 40 * 40 = 120 values and pads 8, so a task's
// frame must supply 120 integers.
void DecoderDNNFloat::normalize(const MLPTASK* tasks, int n) {
    const int in = res->weight_cols[0], F = res->fea_dim;
    const int used = in / F * F;  // whole feature groups; the padding beyond them reads 0
    for (int t = 0; t < n; ++t) {
        float* row = buf_a + static_cast<size_t>(t) * in;
        const int* x = tasks[t].frame;
        // Group by group: the board's core has no divide instruction for i % F.
        for (int g = 0; g < used; g += F) normalize_features(x + g, res->mean, res->var, row + g, F);
        for (int i = used; i < in; ++i) row[i] = 0.0f;
    }
}

void DecoderDNNFloat::forward(int n) {
    float* in = buf_a;
    float* out = buf_b;
    const int last = res->nlayers - 1;
    for (int l = 0; l <= last; ++l) {
        const int K = res->weight_cols[l], N = res->weight_rows[l];
        // The multiplication is not given the frame count, unlike the sigmoid. In a short batch
        // the rows from n on can hold leftovers of an earlier one; they are not scored.
        matrix_mul_tmatrix_add_vec(in, res->weights[l], res->bias[l], out, K, N);
        // The last layer skips the sigmoid because the softmax works on its raw sums.
        if (l != last) sigmoid_float<float>(out, out, n, N);
        float* t = in;
        in = out;
        out = t;
    }
    // After the final swap in is the last layer's output, and out is free to serve as scratch
    // space.
    calculate_softmax_pri(in, out, n);
}

// Turns n rows of network output into queued 16-bit scores. Rows are as wide as the last layer,
// not as the class count: with 112 outputs and 100 classes, frame 1 starts at 112 and its last 12
// values are passed over.
void DecoderDNNFloat::calculate_softmax_pri(const float* net_out, float* scratch, int n) {
    const int O = res->outdim, stride_out = res->weight_rows[res->nlayers - 1];
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < n; ++k, ++slot) {
        // The slot follows the number of frames still queued and wraps at kScoreFrames, so writing
        // stays inside the score buffer however long the backlog.
        short* score = score_buf_ + (slot % kScoreFrames) * O;
        const float* x = net_out + static_cast<size_t>(k) * stride_out;
        // The null prior in the other branch means that raw outputs are converted without it.
        if (cfg.wmlp_param_do_softmax) {
            vec_softmax_float<float, float>(x, scratch, O);
            float_to_scores(scratch, res->prior, score, O);
        } else {
            float_to_scores(x, nullptr, score, O);
        }
        queue_score(score);
    }
}

// ---- 8-bit DNN ----------------------------------------------------------------------------------

namespace {

const DNNMemResIvwFix* as_char(const void* model) {
    return model == nullptr ? nullptr : dynamic_cast<const DNNMemResIvwFix*>(static_cast<const IvwMemResBase*>(model));
}

// As float_widths, and every Q format inside the range the shifts and the sigmoid table take.
int64_t char_widths(const DNNMemResIvwFix* m) {
    const char* op = "DecoderDNNChar::check_model";
    if (m == nullptr) return refuse(op, "not an 8-bit DNN model"), 0;
    if (m->nlayers < 1 || m->nlayers > 8 || m->fea_dim < 1 || m->outdim < 1 || m->mean == nullptr ||
        m->var == nullptr || m->prior == nullptr)
        return refuse(op, "layer count or dimensions out of range"), 0;
    int64_t widest = 0;
    for (int l = 0; l < m->nlayers; ++l) {
        const int64_t in = m->weight_cols[l], out = m->weight_rows[l];
        // Layer 0 has 16-bit weights and is read through a short pointer, hence the alignment
        // test. Later layers have byte weights, which need none.
        if (m->weights[l] == nullptr || m->bias[l] == nullptr || in < 1 || out < 1 || in > kMaxWidth ||
            out > kMaxWidth || reinterpret_cast<uintptr_t>(m->weights[0]) % alignof(short) != 0)
            return refuse(op, "layer without weights or of no width"), 0;
        if (l > 0 && in != m->weight_rows[l - 1]) return refuse(op, "layer widths do not chain"), 0;
        const int a = DecoderDNNChar::acc_q(m, l), s = DecoderDNNChar::sum_q(m, l), t = DecoderDNNChar::act_q(m, l);
        // The activation format is checked only where a sigmoid follows, so the last layer is
        // exempt. Its upper limit of 8 fraction bits goes with the unsigned bytes the sigmoid
        // writes.
        if (a < 0 || a > 30 || s < 0 || s > 26 || ((l < m->nlayers - 1) && (t < 1 || t > 8)))
            return refuse(op, "Q format out of range"), 0;
        widest = in > widest ? in : widest;
        widest = out > widest ? out : widest;
    }
    if (m->weight_cols[0] < m->fea_dim) return refuse(op, "input narrower than a feature frame"), 0;
    if (m->weight_rows[m->nlayers - 1] < m->outdim) return refuse(op, "fewer outputs than classes"), 0;
    return widest;
}

}  // namespace

// These three accessors name the fraction bits of a layer's product sums, of its sums once the
// bias is added, and of its sigmoid output. The check and forward() both go through them, so what
// was checked is what is used.
int DecoderDNNChar::acc_q(const DNNMemResIvwFix* m, int l) { return m->weight_q[l][0]; }
int DecoderDNNChar::sum_q(const DNNMemResIvwFix* m, int l) { return m->bias_q[l][0]; }
int DecoderDNNChar::act_q(const DNNMemResIvwFix* m, int l) { return m->bias_q[l][1]; }

// realloc_buff() reads the capacity and both pointers, so they have to be set before the body
// calls it.
DecoderDNNChar::DecoderDNNChar() : res(nullptr), capacity(0), buf_a(nullptr), buf_b(nullptr) { realloc_buff(1024); }

DecoderDNNChar::~DecoderDNNChar() {
    aligned_free_with_offset(buf_a);
    aligned_free_with_offset(buf_b);
}

DecoderBase* DecoderDNNChar::make() { return new DecoderDNNChar(); }

int DecoderDNNChar::check_model(const void* model) {
    if (model == nullptr) return refuse("DecoderDNNChar::check_model", "no model");
    return char_widths(as_char(model)) > 0 ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

// Binds the model last, once both work buffers and the score buffer exist; on an earlier exit res
// stays null.
void DecoderDNNChar::start_imp(const void* model) {
    const DNNMemResIvwFix* m = as_char(model);
    res = nullptr;
    const int64_t widest = char_widths(m);
    if (widest == 0) return;
    realloc_buff(static_cast<int>(kBatch * widest));
    score_buffer(2 * kScoreFrames * m->outdim);
    if (buf_a != nullptr && buf_b != nullptr && score_buf_ != nullptr) res = m;
}

// Sizes count 32-bit elements, the widest type kept here. The shorts and bytes that also pass
// through buf_a need less room.
void DecoderDNNChar::realloc_buff(int elements) {
    if (elements <= capacity && buf_a != nullptr && buf_b != nullptr) return;
    aligned_free_with_offset(buf_a);
    aligned_free_with_offset(buf_b);
    buf_a = static_cast<int*>(aligned_alloc_with_offset(elements * 4, 16));
    buf_b = static_cast<int*>(aligned_alloc_with_offset(elements * 4, 16));
    if (buf_a != nullptr) memset(buf_a, 0, static_cast<size_t>(elements) * 4);
    if (buf_b != nullptr) memset(buf_b, 0, static_cast<size_t>(elements) * 4);
    capacity = buf_a != nullptr && buf_b != nullptr ? elements : 0;
}

// Follows the same batching rule as the float decoder: full batches at once, a remainder only on
// flush, and no more than kBatch frames per pass.
void DecoderDNNChar::decode_imp(int flush) {
    const int p = ntask_;
    if (res != nullptr && ((p > 0 && p % kBatch == 0) || (flush && p > 0))) {
        normalize(tasks_, p);
        forward(p);
    }
    if ((p > 0 && p % kBatch == 0) || flush) ntask_ = 0;
}

void DecoderDNNChar::normalize(const MLPTASK* tasks, int n) {
    const int in = res->weight_cols[0], F = res->fea_dim;
    const int used = in / F * F;
    short* rows = reinterpret_cast<short*>(buf_a);
    for (int t = 0; t < n; ++t) {
        short* row = rows + static_cast<size_t>(t) * in;
        const int* x = tasks[t].frame;
        for (int i = 0; i < used; ++i) {
            const int j = i % F;
            // The product is formed unsigned so that an overflow wraps instead of being undefined.
            // A difference of 1000 with var 4096 gives 4096000 >> 13 = 500. The result is cut to
            // 16 bits without saturation, so the model's mean and var must keep it in range.
            const uint32_t prod = static_cast<uint32_t>(x[i] - res->mean[j]) * static_cast<uint32_t>(res->var[j]);
            row[i] = static_cast<short>(static_cast<int>(prod) >> 13);
        }
        for (int i = used; i < in; ++i) row[i] = 0;
    }
}

// The buffers keep fixed roles here instead of swapping. buf_a holds a layer's input, as shorts
// for layer 0 and as unsigned bytes afterwards; buf_b holds its 32-bit sums. The sigmoid may
// overwrite buf_a because the layer has finished reading it by then.
void DecoderDNNChar::forward(int n) {
    const int last = res->nlayers - 1;
    for (int l = 0; l <= last; ++l) {
        const int K = res->weight_cols[l], N = res->weight_rows[l];
        if (l == 0)
            matrix_mul_tmatrix(reinterpret_cast<const short*>(buf_a), static_cast<const short*>(res->weights[0]), buf_b,
                               K, N);
        else
            matrix_mul_tmatrix(reinterpret_cast<const unsigned char*>(buf_a),
                               static_cast<const signed char*>(res->weights[l]), buf_b, K, N);
        matrix_add_vec(buf_b, res->bias[l], acc_q(res, l), sum_q(res, l), buf_b, n, N);
        if (l != last) sigmoid_int(buf_b, reinterpret_cast<unsigned char*>(buf_a), sum_q(res, l), act_q(res, l), n, N);
    }
    // The last layer has no sigmoid, so its sums are still in buf_b, and buf_a is free as scratch
    // space.
    calculate_softmax_pri(buf_b, buf_a, n);
}

// The scores are integers throughout, and q tells the softmax how many fraction bits the last
// layer's sums carry.
void DecoderDNNChar::calculate_softmax_pri(const int* net_out, int* scratch, int n) {
    const int O = res->outdim, stride_out = res->weight_rows[res->nlayers - 1], q = sum_q(res, res->nlayers - 1);
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int k = 0; k < n; ++k, ++slot) {
        short* score = score_buf_ + (slot % kScoreFrames) * O;
        const int* x = net_out + static_cast<size_t>(k) * stride_out;
        if (cfg.wmlp_param_do_softmax) {
            vec_softmax_int(x, q, scratch, O);
            // The prior has two more fraction bits than the scores, so a stored 1024 adds 256. The
            // sum is clamped to 16 bits, as wrapping would turn a very low score into a high one.
            for (int i = 0; i < O; ++i) score[i] = saturate16(scratch[i] + (res->prior[i] >> 2));
        } else {
            for (int i = 0; i < O; ++i) score[i] = saturate16(x[i] + (res->prior[i] >> 2));
        }
        queue_score(score);
    }
}

// ---- sparse 8-bit DNN ---------------------------------------------------------------------------

namespace {

const DNNMemResIvwSparseFix* as_sparse(const void* model) {
    return model == nullptr ? nullptr
                            : dynamic_cast<const DNNMemResIvwSparseFix*>(static_cast<const IvwMemResBase*>(model));
}

// Rounds the input up to a multiple of 32 rows: 11 frames of 40 features are 440 values and become
// 448 rows. normalize() fills the extra rows with zeros.
int sparse_input_rows(const DNNMemResIvwSparseFix* m) { return (m->nwinsize * m->fea_dim + 31) / 32 * 32; }

// Every neuron's list ends inside the block, reads rows of the layer's input and weights inside the
// block; the Q formats fit the shifts. Returns the widest map (rows), 0 when refused.
int64_t sparse_widths(const DNNMemResIvwSparseFix* m) {
    const char* op = "DecoderDNNCharSparse::check_model";
    if (m == nullptr) return refuse(op, "not a sparse 8-bit DNN model"), 0;
    if (m->nlayers < 1 || m->nlayers > 16 || m->fea_dim < 1 || m->outdim < 1 || m->nwinsize < 1 || m->mean == nullptr ||
        m->var == nullptr || m->prior == nullptr || static_cast<int64_t>(m->nwinsize) * m->fea_dim > kMaxWidth)
        return refuse(op, "layer count or dimensions out of range"), 0;
    const char* end = m->block + m->block_bytes;
    int64_t widest = sparse_input_rows(m);
    int rows = sparse_input_rows(m);
    for (int l = 0; l < m->nlayers; ++l) {
        const int out = m->layer_out[l];
        const char* w = static_cast<const char*>(m->weights[l]);
        const unsigned char* idx = m->weight_index[l];
        const int q_acc = m->weight_q[l][0], q_sum = m->bias_q[l][0], q_act = m->bias_q[l][1];
        // The null and width tests come before the bias end is computed, so the pointer arithmetic
        // works on usable values.
        if (w == nullptr || idx == nullptr || m->bias[l] == nullptr || out < 1 || out > kMaxWidth ||
            reinterpret_cast<const char*>(m->bias[l] + out) > end || q_acc < 0 || q_acc > 30 || q_sum < 0 ||
            q_sum > 26 || (l < m->nlayers - 1 && (q_act < 1 || q_act > 8)))
            return refuse(op, "layer without weights, of no width or with Q formats out of range"), 0;
        const int64_t wsize = l == 0 ? 2 : 1;
        int64_t entries = 0;
        const unsigned char* p = idx;
        for (int n = 0; n < out; ++n) {
            // A neuron's list is made of groups of four bytes, each byte a step from the previous
            // row; a group starting with 255 ends the list. The steps 2, 0, 5, 1 select rows 2, 2,
            // 7 and 8. The row count starts again at 0 for the next neuron.
            int row = 0;
            for (;;) {
                if (reinterpret_cast<const char*>(p + 4) > end) return refuse(op, "index list beyond the model"), 0;
                if (p[0] == 255) {
                    p += 4;
                    break;
                }
                for (int e = 0; e < 4; ++e) row += p[e];
                // Testing once per group is enough: the steps are unsigned, so the last row of a
                // group is its highest.
                if (row >= rows) return refuse(op, "index list beyond the layer's input"), 0;
                entries += 4;
                p += 4;
            }
        }
        // Layer 0 weights take two bytes and later ones take one. Dividing the remaining space by
        // the weight size gives the number that fits, which must cover every index entry.
        if (w > end || (end - w) / wsize < entries) return refuse(op, "weights beyond the model"), 0;
        widest = out > widest ? out : widest;
        // The next layer reads exactly this layer's outputs, without the rounding up used for the
        // first input.
        rows = out;
    }
    if (m->layer_out[m->nlayers - 1] < m->outdim) return refuse(op, "fewer outputs than classes"), 0;
    return widest;
}

}  // namespace

DecoderDNNCharSparse::DecoderDNNCharSparse() : capacity(0), buf_a(nullptr), buf_b(nullptr), res(nullptr) {}

DecoderDNNCharSparse::~DecoderDNNCharSparse() {
    aligned_free_with_offset(buf_a);
    aligned_free_with_offset(buf_b);
}

DecoderBase* DecoderDNNCharSparse::make() { return new DecoderDNNCharSparse(); }

int DecoderDNNCharSparse::check_model(const void* model) {
    if (model == nullptr) return refuse("DecoderDNNCharSparse::check_model", "no model");
    return sparse_widths(as_sparse(model)) > 0 ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
}

// capacity counts bytes here, not elements as in the dense decoders. Both buffers are replaced
// together, and the model is bound only if they and the score buffer exist.
void DecoderDNNCharSparse::start_imp(const void* model) {
    const DNNMemResIvwSparseFix* m = as_sparse(model);
    res = nullptr;
    const int64_t widest = sparse_widths(m);
    if (widest == 0) return;
    const int bytes = static_cast<int>(32 * widest);  // eight frames of int32 per row
    if (bytes > capacity || buf_a == nullptr || buf_b == nullptr) {
        aligned_free_with_offset(buf_a);
        aligned_free_with_offset(buf_b);
        buf_a = static_cast<char*>(aligned_alloc_with_offset(bytes, 16));
        buf_b = static_cast<char*>(aligned_alloc_with_offset(bytes, 16));
        if (buf_a != nullptr) memset(buf_a, 0, static_cast<size_t>(bytes));
        if (buf_b != nullptr) memset(buf_b, 0, static_cast<size_t>(bytes));
        capacity = buf_a != nullptr && buf_b != nullptr ? bytes : 0;
    }
    score_buffer(2 * kScoreFrames * m->outdim);
    if (capacity > 0 && score_buf_ != nullptr) res = m;
}

// Uses the dense decoders' batching rule. A pass has eight columns, one per frame, so ntask_ must
// not be above eight when it is scored.
void DecoderDNNCharSparse::decode_imp(int flush) {
    const int p = ntask_;
    if (res != nullptr && ((p > 0 && p % kBatch == 0) || (flush && p > 0))) {
        normalize(tasks_, p);
        forward(p);
    }
    if ((p > 0 && p % kBatch == 0) || flush) ntask_ = 0;
}

// The layout is the transpose of the dense one: a row holds one feature for eight frames, so
// feature 3 of frame 2 is at 8 * 3 + 2 = 26. In a short batch the columns from n on keep older
// values, which are computed but not scored.
void DecoderDNNCharSparse::normalize(const MLPTASK* tasks, int n) {
    const int F = res->fea_dim, used = res->nwinsize * F, rows = sparse_input_rows(res);
    short* x = reinterpret_cast<short*>(buf_a);
    for (int f = 0; f < n; ++f) {
        const int* in = tasks[f].frame;
        for (int j = 0; j < used; ++j) {
            const int k = j % F;
            const uint32_t prod = static_cast<uint32_t>(res->var[k]) * static_cast<uint32_t>(in[j] - res->mean[k]);
            x[8 * j + f] = static_cast<short>(static_cast<int>(prod) >> 13);
        }
    }
    // Clears the padding rows for all eight frames, as the index lists may refer to them. With 440
    // used rows out of 448 that is 8 * 8 shorts, or 128 bytes.
    memset(x + 8 * used, 0, static_cast<size_t>(rows - used) * 8 * sizeof(short));
}

// buf_a holds the activations as shorts in every layer, and buf_b the sums. Each layer multiplies,
// shifts to the bias format, adds the bias and, except for the last, applies the sigmoid back into
// buf_a. All eight columns are processed whatever n is.
void DecoderDNNCharSparse::forward(int n) {
    const char* end = res->block + res->block_bytes;
    int rows = sparse_input_rows(res);
    short* act = reinterpret_cast<short*>(buf_a);
    int* sums = reinterpret_cast<int*>(buf_b);
    const int last = res->nlayers - 1;
    for (int l = 0; l <= last; ++l) {
        const int N = res->layer_out[l];
        // The number of fraction bits to drop. With 12 in the products and 10 in the bias, d is 2
        // and a sum of 400 becomes 100; a negative d shifts left instead, so -3 turns 5 into 40.
        // The left shift is done unsigned because shifting a negative int is not well defined in
        // older C++ standards.
        const int d = res->weight_q[l][0] - res->bias_q[l][0];
        const unsigned char* idx = res->weight_index[l];
        const unsigned char* idx_end = reinterpret_cast<const unsigned char*>(end);
        if (l == 0) {
            matrix_mul_tmatrix_sparse(act, static_cast<const short*>(res->weights[0]), idx, idx_end, sums, rows, N);
            for (int i = 0; i < 8 * N; ++i)
                sums[i] = d >= 1 ? sums[i] >> d : static_cast<int>(static_cast<uint32_t>(sums[i]) << (-d));
        } else {
            // The 16-bit products land in the front of the sum map, widened in place from the back.
            short* narrow = reinterpret_cast<short*>(buf_b);
            matrix_mul_tmatrix_sparse(act, static_cast<const signed char*>(res->weights[l]), idx, idx_end, narrow, rows,
                                      N);
            // An int at i covers the shorts at 2i and 2i + 1. Going down from the end, those have
            // already been read; going up, the first write would destroy narrow[1] before its
            // turn.
            for (int i = 8 * N - 1; i >= 0; --i) {
                const int v = narrow[i];
                sums[i] = d >= 1 ? v >> d : static_cast<int>(static_cast<uint32_t>(v) << (-d));
            }
        }
        // The bias belongs to the row, so the same value goes to all eight frames. Adding as
        // unsigned lets an overflow wrap without undefined behaviour.
        for (int j = 0; j < N; ++j)
            for (int f = 0; f < 8; ++f)
                sums[8 * j + f] =
                    static_cast<int>(static_cast<uint32_t>(sums[8 * j + f]) + static_cast<uint32_t>(res->bias[l][j]));
        if (l != last) sigmoid_int_sparse(sums, act, res->bias_q[l][0], res->bias_q[l][1], 8 * N);
        rows = N;
    }
    calculate_softmax_pri(sums, reinterpret_cast<int*>(buf_a), n);
}

// Class i of frame f sits at 8 * i + f, so a frame's scores are picked out with a step of eight.
// The softmax is handed the start of column f, and its results lie side by side in scratch.
void DecoderDNNCharSparse::calculate_softmax_pri(const int* net_out, int* scratch, int n) {
    const int O = res->outdim, q = res->bias_q[res->nlayers - 1][0];
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int stride = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    size_t slot = score_queue_.size() / static_cast<size_t>(stride);
    for (int f = 0; f < n; ++f, ++slot) {
        short* score = score_buf_ + (slot % kScoreFrames) * O;
        if (cfg.wmlp_param_do_softmax) {
            vec_softmax_int_sparse_fix(net_out + f, q, scratch, O);
            // As in the dense decoder, the prior loses two fraction bits before it is added, and
            // the sum is clamped to 16 bits.
            for (int i = 0; i < O; ++i) score[i] = saturate16(scratch[i] + (res->prior[i] >> 2));
        } else {
            for (int i = 0; i < O; ++i) score[i] = saturate16(net_out[8 * i + f] + (res->prior[i] >> 2));
        }
        queue_score(score);
    }
}

}  // namespace IVW
