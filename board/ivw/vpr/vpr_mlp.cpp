/*
 * Runs a small feed-forward network over the PLP frames of a span and turns its outputs into class
 * scores. start checks the model's shapes and sizes the buffers, after which the inner loops index
 * without further tests. flush cuts the span into batches; for each one, normalize fills the input
 * rows and forward adds the softmax of every row to the class sums. Those sums, divided by the
 * class priors, join a total that lasts until stop or reset. stop keeps the buffers for the next
 * start, while reset frees them.
 */
#include "vpr_mlp.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "log/logging.h"
#include "perf_log.h"
#include "vpr_codes.h"
#include "vpr_log.h"

namespace IVW {

namespace {

const int kAlign = 16;
// Layer widths beyond this are not a classifier's (and would make the batch buffers huge).
const int kMaxWidth = 1 << 16;

// 8 rows of n floats on a 16-byte boundary; the advance (1..16) sits in the byte below the rows.
float* alloc_rows(int n) {
    const size_t bytes = sizeof(float) * static_cast<size_t>(kVprMlpBatch) * static_cast<size_t>(n);
    unsigned char* raw = static_cast<unsigned char*>(malloc(bytes + kAlign));
    if (raw == nullptr) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    // An address already on the boundary still moves by 16, so there is always a byte in front of
    // the rows for the advance; an address 8 past a boundary moves by 8.
    const unsigned advance = static_cast<unsigned>(kAlign - at % kAlign);  // 1..16
    unsigned char* aligned = raw + advance;
    aligned[-1] = static_cast<unsigned char>(advance);
    memset(aligned, 0, bytes);
    return reinterpret_cast<float*>(aligned);
}

// Takes only pointers from alloc_rows: the byte before the rows tells how far to step back to the
// address malloc returned.
void free_rows(float* p) {
    if (p == nullptr) return;
    unsigned char* aligned = reinterpret_cast<unsigned char*>(p);
    free(aligned - aligned[-1]);
}

int invalid(const char* why, int code) {
    IVW_LOG(ERROR) << "start"
                   << " | Invalid VPR_RES: " << why << " ERROR: ret = " << code;
    return code;
}

}  // namespace

// One pass over the weights serves all eight rows, so in and out must each have eight rows even
// when fewer hold frames. They must not overlap, because out is written while in is still being
// read.
template <typename T, typename W>
void matrix_mul_tmatrix_8frame(const T* in, const W* w, T* out, int K, int N) {
    const T* r0 = in;
    const T* r1 = in + K;
    const T* r2 = in + 2 * K;
    const T* r3 = in + 3 * K;
    const T* r4 = in + 4 * K;
    const T* r5 = in + 5 * K;
    const T* r6 = in + 6 * K;
    const T* r7 = in + 7 * K;
    for (int n = 0; n < N; ++n) {
        // The product is formed in size_t: two widths of 65536 would overflow a 32-bit int.
        const W* wn = w + static_cast<size_t>(n) * K;
        T s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
        for (int k = 0; k < K; ++k) {
            const T v = static_cast<T>(wn[k]);
            s0 += r0[k] * v;
            s1 += r1[k] * v;
            s2 += r2[k] * v;
            s3 += r3[k] * v;
            s4 += r4[k] * v;
            s5 += r5[k] * v;
            s6 += r6[k] * v;
            s7 += r7[k] * v;
        }
        out[n] = s0;
        out[N + n] = s1;
        out[2 * N + n] = s2;
        out[3 * N + n] = s3;
        out[4 * N + n] = s4;
        out[5 * N + n] = s5;
        out[6 * N + n] = s6;
        out[7 * N + n] = s7;
    }
}

template <typename T>
void matrix_add_vec_8frame(const T* in, const T* bias, T* out, int rows, int N) {
    for (int f = 0; f < rows; ++f) {
        const T* x = in + static_cast<size_t>(f) * N;
        T* y = out + static_cast<size_t>(f) * N;
        int n = 0;
        // Groups of four, then the rest one by one: N = 10 takes 8 values here and 2 in the loop
        // below.
        for (; n + 4 <= N; n += 4) {
            y[n] = x[n] + bias[n];
            y[n + 1] = x[n + 1] + bias[n + 1];
            y[n + 2] = x[n + 2] + bias[n + 2];
            y[n + 3] = x[n + 3] + bias[n + 3];
        }
        for (; n < N; ++n) y[n] = x[n] + bias[n];
    }
}

template <typename T>
void sigmoid_float_8frame(const T* in, T* out, int rows, int N) {
    for (int f = 0; f < rows; ++f) {
        const T* x = in + static_cast<size_t>(f) * N;
        T* y = out + static_cast<size_t>(f) * N;
        int n = 0;
        for (; n + 4 <= N; n += 4) {
            // Extreme inputs need no clamp: at x = -100 expf overflows to infinity and the result
            // is 0, and for large x it tends to 1.
            y[n] = 1 / (1 + expf(-x[n]));
            y[n + 1] = 1 / (1 + expf(-x[n + 1]));
            y[n + 2] = 1 / (1 + expf(-x[n + 2]));
            y[n + 3] = 1 / (1 + expf(-x[n + 3]));
        }
        for (; n < N; ++n) y[n] = 1 / (1 + expf(-x[n]));
    }
}

// The templates are defined in this source file, so these are the forms other files can link.
template void matrix_mul_tmatrix_8frame<float, float>(const float*, const float*, float*, int, int);
template void matrix_add_vec_8frame<float>(const float*, const float*, float*, int, int);
template void sigmoid_float_8frame<float>(const float*, float*, int, int);

wVprMlpBase::wVprMlpBase()
    : nOutDim_(0),
      nFeaDim_(0),
      nBufDim_(0),
      pfOut_(nullptr),
      pfAccum_(nullptr),
      pfBufA_(nullptr),
      pfBufB_(nullptr),
      pRes_(nullptr),
      pLpcc_(nullptr),
      fTotal_(0.0f),
      bStart_(0) {}

wVprMlpBase::~wVprMlpBase() { free_all(); }

void wVprMlpBase::free_all() {
    delete[] pfOut_;
    delete[] pfAccum_;
    free_rows(pfBufA_);
    free_rows(pfBufB_);
    pfOut_ = pfAccum_ = pfBufA_ = pfBufB_ = nullptr;
}

int wVprMlpBase::check_model(const DNNMemResIvw* m) {
    if (m == nullptr) return invalid("not a float DNN model", kVprNoResource);
    // Checked before the loop below, which uses the layer count to index the model's arrays.
    if (m->nlayers < 1 || m->nlayers > kVprMlpMaxLayers) return invalid("layer count", kVprNoResource);
    // Each input row is built from whole PLP frames of 39 values.
    if (m->fea_dim < 1 || m->fea_dim > kPlpDim) return invalid("feature dimension", kVprNoResource);
    if (m->mean == nullptr || m->var == nullptr || m->prior == nullptr)
        return invalid("no mean, deviation or prior", kVprNoResource);
    for (int l = 0; l < m->nlayers; ++l) {
        const int K = m->weight_cols[l], N = m->weight_rows[l];
        if (m->weights[l] == nullptr || m->bias[l] == nullptr || K < 1 || N < 1 || K > kMaxWidth || N > kMaxWidth)
            return invalid("layer without weights or of no width", kVprNoResource);
        // The outputs of one layer are the inputs of the next, so the widths have to agree.
        if (l > 0 && K != m->weight_rows[l - 1]) return invalid("layer widths do not chain", kVprNoResource);
    }
    // An odd count leaves the same number of context frames on both sides. A width of 429 with 39
    // features gives 11 frames, 5 on each side; a width of 430 gives 11 too, with one value left
    // for padding.
    const int M = m->weight_cols[0] / m->fea_dim;
    if (M < 1 || M % 2 == 0) return invalid("input is not an odd number of frames", kVprNoResource);
    // forward keeps the softmax in an array of kVprMlpMaxClasses and reads the classes from the
    // last layer's output row, so both limits have to hold.
    if (m->outdim < 1 || m->outdim > kVprMlpMaxClasses || m->outdim > m->weight_rows[m->nlayers - 1])
        return invalid("class count", kVprUnmatchedRes);
    return 0;
}

int wVprMlpBase::start(const IVW_VPR_SET* record, int count) {
    PerfLogRpt trace("start");
    if (bStart_) return vpr_refuse("!bStart_", "WVPR_ERROR_ALREADY_START", WVPR_ERROR_ALREADY_START);
    if (record == nullptr) return vpr_refuse("pResSet", "WVPR_ERROR_NULL_HANDLE", WVPR_ERROR_NULL_HANDLE);
    if (count != 1) return vpr_refuse("nRes==1", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    const IvwMemResBase* base = static_cast<const IvwMemResBase*>(record->pData);
    // The cast yields null for a resource of another type, which check_model then refuses.
    const DNNMemResIvw* m = base == nullptr ? nullptr : dynamic_cast<const DNNMemResIvw*>(base);
    const int r = check_model(m);
    if (r != 0) return r;
    pRes_ = m;
    nFeaDim_ = m->fea_dim;
    // run_network swaps the two buffers after each layer, so each must fit the widest input or
    // output of the whole network.
    int widest = 0;
    for (int l = 0; l < m->nlayers; ++l) {
        if (m->weight_cols[l] > widest) widest = m->weight_cols[l];
        if (m->weight_rows[l] > widest) widest = m->weight_rows[l];
    }
    if (widest > nBufDim_) {
        free_rows(pfBufA_);
        free_rows(pfBufB_);
        pfBufA_ = alloc_rows(widest);
        pfBufB_ = alloc_rows(widest);
        // A failed allocation leaves the size at 0, so a later start tries again instead of using
        // a missing buffer.
        nBufDim_ = pfBufA_ != nullptr && pfBufB_ != nullptr ? widest : 0;
        if (nBufDim_ == 0) return invalid("no memory for the batch buffers", kVprNoResource);
    }
    if (m->outdim > nOutDim_) {
        delete[] pfOut_;
        delete[] pfAccum_;
        pfOut_ = new float[m->outdim];
        pfAccum_ = new float[m->outdim];
        nOutDim_ = m->outdim;
    }
    memset(pfOut_, 0, sizeof(float) * nOutDim_);
    memset(pfAccum_, 0, sizeof(float) * nOutDim_);
    fTotal_ = 0.0f;
    bStart_ = 1;
    return 0;
}

// The ring must hold a frame, since get_plp_at gives null otherwise; flush calls this only for a
// non-empty span. With 5 context frames per side, the first frame of the ring fills six places of
// its own row.
void wVprMlpBase::normalize(int first, int count) {
    const int D = nFeaDim_, K0 = pRes_->weight_cols[0];
    const int M = K0 / D, h = M / 2;
    const int lo = pLpcc_->get_plp_begin(), hi = pLpcc_->get_plp_end() - 1;
    for (int r = 0; r < count; ++r) {
        const int t = first + r;
        float* row = pfBufA_ + static_cast<size_t>(r) * K0;
        int at = 0;
        for (int o = -h; o <= h; ++o) {
            int u = t + o;
            if (u < lo) u = lo;
            if (u > hi) u = hi;
            const float* plp = pLpcc_->get_plp_at(u);
            // var is applied as a factor, not as a divisor.
            for (int j = 0; j < D; ++j) row[at++] = (plp[j] - pRes_->mean[j]) * pRes_->var[j];
        }
        // The buffer also serves as layer output, so leftovers of an earlier batch must be cleared
        // from the tail.
        for (; at < K0; ++at) row[at] = 0.0f;
    }
}

const float* wVprMlpBase::run_network() {
    float* in = pfBufA_;
    float* out = pfBufB_;
    const int last = pRes_->nlayers - 1;
    for (int l = 0; l <= last; ++l) {
        const int K = pRes_->weight_cols[l], N = pRes_->weight_rows[l];
        matrix_mul_tmatrix_8frame<float, float>(in, pRes_->weights[l], out, K, N);
        matrix_add_vec_8frame<float>(out, pRes_->bias[l], out, kVprMlpBatch, N);
        // The last layer stays linear because forward applies the softmax to it.
        if (l != last) sigmoid_float_8frame<float>(out, out, kVprMlpBatch, N);
        float* t = in;
        in = out;
        out = t;
    }
    // After the final swap in points at the newest output: pfBufB_ for an odd number of layers,
    // pfBufA_ for an even one.
    return in;
}

// Rows from count on hold old data and are left out of the sums. Outputs of 0, 0 and ln 2 add
// 0.25, 0.25 and 0.5.
void wVprMlpBase::forward(int count) {
    const float* net = run_network();
    const int stride = pRes_->weight_rows[pRes_->nlayers - 1];
    float e[kVprMlpMaxClasses];
    for (int r = 0; r < count; ++r) {
        const float* v = net + static_cast<size_t>(r) * stride;
        float sum = 0.0f;
        for (int i = 0; i < nOutDim_; ++i) {
            e[i] = expf(v[i]);
            sum += e[i];
        }
        for (int i = 0; i < nOutDim_; ++i) pfOut_[i] += e[i] / sum;
    }
}

int wVprMlpBase::flush(const VprLPCC* lpcc) {
    PerfLogRpt trace("flush");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (lpcc == nullptr) return vpr_refuse("pPlpBuild", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    pLpcc_ = lpcc;
    const int b = lpcc->get_plp_begin(), e = lpcc->get_plp_end();
    // pfOut_ still holds the scores published by the previous flush; here it starts again as a
    // plain sum.
    memset(pfOut_, 0, sizeof(float) * nOutDim_);
    int s = b;
    // The strict comparison leaves 1 to 8 frames for the last batch: 16 frames run as 8 and 8, 20
    // as 8, 8 and 4.
    for (; s + kVprMlpBatch < e; s += kVprMlpBatch) {
        normalize(s, kVprMlpBatch);
        forward(kVprMlpBatch);
    }
    if (s < e) {
        normalize(s, e - s);
        forward(e - s);
    }
    for (int i = 0; i < nOutDim_; ++i) {
        // The sums are not divided by the frame count, so longer spans weigh more. Sums of 6 and 2
        // with priors 0.75 and 0.25 both give 8, hence scores of 0.5 each.
        const float q = pfOut_[i] / pRes_->prior[i];
        fTotal_ += q;
        pfAccum_[i] += q;
    }
    // Needs a loop of its own, since fTotal_ is complete only after the last class.
    for (int i = 0; i < nOutDim_; ++i) pfOut_[i] = pfAccum_[i] / fTotal_;
    return 0;
}

int wVprMlpBase::reset() {
    PerfLogRpt trace("reset");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    free_all();
    // The sizes go to 0 together with the buffers, so that the next start allocates them again.
    nOutDim_ = nFeaDim_ = nBufDim_ = 0;
    pRes_ = nullptr;
    pLpcc_ = nullptr;
    fTotal_ = 0.0f;
    bStart_ = 0;
    return 0;
}

int wVprMlpBase::stop() {
    PerfLogRpt trace("stop");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    fTotal_ = 0.0f;
    pRes_ = nullptr;
    pLpcc_ = nullptr;
    bStart_ = 0;
    if (pfOut_ != nullptr) memset(pfOut_, 0, sizeof(float) * nOutDim_);
    if (pfAccum_ != nullptr) memset(pfAccum_, 0, sizeof(float) * nOutDim_);
    return 0;
}

}  // namespace IVW
