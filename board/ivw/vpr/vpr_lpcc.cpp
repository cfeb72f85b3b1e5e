/*
 * Stores filter-bank frames in a ring and turns them into the features a speaker model reads. push
 * copies a frame into a pool slot and appends the slot's pointer; build_plp later takes one of two
 * routes by the configured kind. The network kinds have their stored frames normalised in place,
 * while the other route fills a second ring with static PLP values and then with their time
 * differences. Both calls must see the same kind, because it decides whether a cell holds a float
 * or integer bits.
 */
#include "vpr_lpcc.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "cfg_vpr.h"
#include "log/logging.h"
#include "vpr_codes.h"

namespace IVW {

const float p_Mel_Feq24[25] = {0.0002f, 0.0027f, 0.0119f, 0.0297f, 0.0542f, 0.0824f, 0.1124f, 0.144f,  0.1778f,
                               0.2147f, 0.2555f, 0.3004f, 0.3494f, 0.4018f, 0.4566f, 0.5126f, 0.5682f, 0.6221f,
                               0.6729f, 0.7198f, 0.7621f, 0.7997f, 0.8324f, 0.8606f, 0.0f};
const float TRANSFORM_DELTA_COEF[2] = {0.1f, 0.2f};
const float TRANSFORM_EXP_DIM_DELTA_COEF[2] = {0.1f, 0.2f};
const float TRANSFORM_EXP_DIM_ACC_COEF[2] = {0.1f, 0.2f};

namespace {

const float kBandFloor = 1.0f;
const float kCompression = 0.33f;
const int kLifter = 22;
// The 26 points are one half of a mirrored 50-point spectrum: the weights of row 0 add up to 1 +
// 24 * 2 + 1 = 50, so a flat spectrum of 1 gives autocorr[0] = 1.
const double kIdftScale = 50.0;
const double kQ14 = 16384.0;
const double kQ14Inv = 1.0 / 16384.0;
// A dimension whose values are all equal has no spread: its deviation is floored so that the
// z-scores stay finite (they are 0 there anyway).
const float kMinDeviation = 1e-6f;
const int kNetDim = 40;
const int kNet64Dim = 64;

int kind() { return CFG_VPR::get_inst().wvpr_param_nIvectorType; }

// Some kinds keep 32-bit integers in cells typed as float. Copying the bytes reads them without a
// numeric conversion and within the aliasing rules.
int32_t int_at(const float* p) {
    int32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}
void set_int(float* p, int32_t v) { memcpy(p, &v, sizeof(v)); }

int empty_ring() {
    IVW_LOG(ERROR) << "para "
                   << "vFeaInput.size()>0"
                   << " is NULL. "
                   << "WVPR_ERROR_INVALID_PARA"
                   << "=" << WVPR_ERROR_INVALID_PARA;
    return WVPR_ERROR_INVALID_PARA;
}

// The value behind one stored cell, as the form V reads it.
template <typename V>
struct cell;
template <>
struct cell<float> {
    static float get(const float* p) { return *p; }
};
template <>
struct cell<int> {
    static int32_t get(const float* p) { return int_at(p); }
};

}  // namespace

VprLPCC::VprLPCC(unsigned fbDim)
    : nFbDim_(fbDim),
      pFbPool_(new FixElementMemPool<float>(kVprRingSize * fbDim, fbDim)),
      pPlpPool_(new FixElementMemPool<float>(kVprRingSize * kPlpDim, kPlpDim)),
      nPlpDim_(kPlpDim) {
    vFb_.resize(kVprRingSize);
    vPlp_.resize(kVprRingSize);
    init_IDFT();
    init_cepswin();
}

VprLPCC::~VprLPCC() {
    delete pFbPool_;
    delete pPlpPool_;
}

void VprLPCC::init_IDFT() {
    for (int i = 0; i <= kPlpOrder; ++i) {
        fIdft_[i][0] = 1.0f;
        // Inner points occur twice in the mirrored spectrum and the two end points once, hence the
        // factor 2.0 only here.
        for (int j = 1; j < kPlpPoints - 1; ++j)
            fIdft_[i][j] = static_cast<float>(2.0 * cos(M_PI * i * j / (kPlpPoints - 1)));
        fIdft_[i][kPlpPoints - 1] = static_cast<float>(cos(M_PI * i));
    }
}

void VprLPCC::init_cepswin() {
    // The gain is 1 + 11 * sin(pi * n / 22): about 2.57 for n = 1 and 12 at its peak, n = 11.
    for (int n = 1; n <= kPlpOrder; ++n)
        fCepsWin_[n - 1] = static_cast<float>(1.0 + (kLifter / 2) * sin(M_PI * n / kLifter));
}

void VprLPCC::push(const float* frame) {
    if (frame == nullptr || nFbDim_ == 0) return;
    // The pool is sized for as many frames as the ring, so the oldest slot goes back before a new
    // one is taken.
    if (vFb_.full()) {
        pFbPool_->Free(vFb_.front());
        vFb_.pop_front();
    }
    float* slot = pFbPool_->Malloc();
    if (slot == nullptr) return;
    const int k = kind();
    // These kinds receive Q14 integers and store floats: 8192 becomes 0.5. The other branch copies
    // the 32 bits unchanged, so kinds 3, 5 and 6 keep integers.
    if (k == 1 || k == 2 || k == 4) {
        for (unsigned d = 0; d < nFbDim_; ++d) slot[d] = static_cast<float>(int_at(frame + d) * kQ14Inv);
    } else {
        memcpy(slot, frame, nFbDim_ * sizeof(float));
    }
    vFb_.push_back(slot);
}

float* VprLPCC::get_fb_at(int i) const { return vFb_.empty() ? nullptr : vFb_[i]; }

const float* VprLPCC::get_plp_at(int i) const { return vPlp_.empty() ? nullptr : vPlp_[i]; }

void VprLPCC::reset() {
    // Ring and pool are emptied as a pair; a pointer left in the ring would name a slot the pool
    // may hand out again.
    vPlp_.clear();
    pPlpPool_->reset();
}

void VprLPCC::stop() {
    vFb_.clear();
    pFbPool_->reset();
    reset();
}

void VprLPCC::pop_one_frame() {
    if (vPlp_.empty()) return;
    pPlpPool_->Free(vPlp_.front());
    vPlp_.pop_front();
}

template <typename T, typename V>
int VprLPCC::normalize(FixSizeVec<float*> ring, int dim) {
    const int begin = ring.front_pos(), end = ring.end_pos(), n = end - begin;
    if (n <= 0) return empty_ring();
    for (int d = 0; d < dim; ++d) {
        if (std::is_same<V, int>::value) {
            // A 32-bit sum that wraps as the integer form always did; computed unsigned to stay defined.
            uint32_t sum = 0;
            for (int t = begin; t < end; ++t) sum += static_cast<uint32_t>(int_at(ring[t] + d));
            // The division truncates towards zero: a sum of -5 over 2 frames gives a mean of -2.
            const int32_t mean = static_cast<int32_t>(sum) / n;
            for (int t = begin; t < end; ++t)
                set_int(ring[t] + d,
                        static_cast<int32_t>(static_cast<uint32_t>(int_at(ring[t] + d)) - static_cast<uint32_t>(mean)));
        } else {
            float sum = 0.0f;
            for (int t = begin; t < end; ++t) sum += ring[t][d];
            const float mean = sum / static_cast<float>(n);
            for (int t = begin; t < end; ++t) ring[t][d] -= mean;
        }
    }
    return 0;
}

template <typename T, typename V>
int VprLPCC::normalize_mvn(FixSizeVec<float*> ring, int dim) {
    const int begin = ring.front_pos(), end = ring.end_pos(), n = end - begin;
    if (n <= 0) return empty_ring();
    const bool integer = std::is_same<V, int>::value;
    for (int d = 0; d < dim; ++d) {
        T mean;
        if (integer) {
            uint32_t sum = 0;
            for (int t = begin; t < end; ++t) sum += static_cast<uint32_t>(int_at(ring[t] + d));
            mean = static_cast<T>(static_cast<int32_t>(sum) / n);
        } else {
            float sum = 0.0f;
            for (int t = begin; t < end; ++t) sum += ring[t][d];
            mean = sum / static_cast<float>(n);
        }
        // Deviations are scaled by 1/16384 before squaring but not in the numerator below, so y is
        // a z-score times 16384. The integers 0 and 32768 have mean 16384 and dev 1, and give y =
        // -16384 and 16384.
        float var = 0.0f;
        for (int t = begin; t < end; ++t) {
            const double x = static_cast<double>(cell<V>::get(ring[t] + d)) - static_cast<double>(mean);
            var += static_cast<float>((x * kQ14Inv) * (x * kQ14Inv));
        }
        var /= static_cast<float>(n);
        float dev = sqrtf(var);
        // The negated test also replaces a NaN deviation.
        if (!(dev >= kMinDeviation)) dev = kMinDeviation;
        const float scale = 1.0f / dev;
        for (int t = begin; t < end; ++t) {
            const float y = (static_cast<float>(cell<V>::get(ring[t] + d)) - static_cast<float>(mean)) * scale;
            // The integer cast truncates towards zero, so 1 is taken off negative values first:
            // -2.5 becomes -3.5 and is stored as -3. The float form keeps -3.5.
            const float stored = y < 0.0f ? y - 1.0f : y;
            if (integer) {
                set_int(ring[t] + d, static_cast<int32_t>(stored));
            } else {
                ring[t][d] = stored;
            }
        }
    }
    return 0;
}

// The template bodies are in this source file, so other files can link only the forms instantiated
// here; the inline normalize_plp needs the <float, float> one.
template int VprLPCC::normalize<float, float>(FixSizeVec<float*>, int);
template int VprLPCC::normalize<float, int>(FixSizeVec<float*>, int);
template int VprLPCC::normalize_mvn<float, float>(FixSizeVec<float*>, int);
template int VprLPCC::normalize_mvn<float, int>(FixSizeVec<float*>, int);

int VprLPCC::build_plp(int begin, int end) {
    const int k = kind();
    // A network kind normalises at most the dimensions a frame holds.
    const int fb = static_cast<int>(nFbDim_);
    int ret = 0;
    const char* what = " | normalize Fb fail.";
    // V has to match what push stored: float for 1, 2 and 4, int for 3, 5 and 6. These routes
    // cover every stored frame and ignore begin and end.
    if (k == 1 || k == 2) {
        ret = normalize<float, float>(vFb_, fb < kNetDim ? fb : kNetDim);
    } else if (k == 3 || k == 6) {
        ret = normalize<float, int>(vFb_, fb < kNetDim ? fb : kNetDim);
    } else if (k == 4 || k == 5) {
        what = " | normalize Fb64 fail.";
        ret = k == 4 ? normalize_mvn<float, float>(vFb_, fb < kNet64Dim ? fb : kNet64Dim)
                     : normalize_mvn<float, int>(vFb_, fb < kNet64Dim ? fb : kNet64Dim);
    } else {
        // The ring is emptied first so that the deltas run over this span alone.
        reset();
        build_static_plp(begin, end);
        build_dynamic_plp();
        return 0;
    }
    if (ret != 0) IVW_LOG(ERROR) << "build_plp" << what << " ERROR: ret = " << ret;
    return ret;
}

void VprLPCC::filterbank_to_aspec(float* fb, float* aspec) const {
    for (int j = 0; j < kPlpBands; ++j) {
        // The floor is written back to fb, which is the stored frame itself when build_static_plp
        // is the caller.
        if (fb[j] < kBandFloor) fb[j] = kBandFloor;
        aspec[j + 1] = powf(p_Mel_Feq24[j] * fb[j], kCompression);
    }
    // No band lies at the two ends of the spectrum, so points 0 and 25 repeat their neighbours.
    aspec[0] = aspec[1];
    aspec[kPlpPoints - 1] = aspec[kPlpPoints - 2];
}

void VprLPCC::matrix_IDFT(const float* aspec, float* autocorr) const {
    for (int i = 0; i <= kPlpOrder; ++i) {
        double sum = 0.0;
        for (int j = 0; j < kPlpPoints; ++j) sum += static_cast<double>(aspec[j] * fIdft_[i][j]);
        autocorr[i] = static_cast<float>(sum / kIdftScale);
    }
}

// Levinson-Durbin recursion, raising the order by one per pass. For r = 1, 0.5, 0.25 the first
// pass has k = 0.5, a[1] = -0.5 and e = 0.75; in the second acc = 0.25 - 0.25 = 0, so a[2] = 0.
// a[0] stays 0.
float VprLPCC::Durbin(const float* r, float* a) {
    float prev[kPlpOrder + 1];
    for (int j = 0; j <= kPlpOrder; ++j) a[j] = 0.0f;
    float e = r[0];
    for (int i = 1; i <= kPlpOrder; ++i) {
        // Stops before a division by a zero, negative or NaN error; the caller tests the returned
        // value.
        if (!(e > 0.0f)) return e;
        float acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        const float k = acc / e;
        // The update needs the previous order's a[i - j], which the loop below would already have
        // overwritten.
        for (int j = 1; j < i; ++j) prev[j] = a[j];
        for (int j = 1; j < i; ++j) a[j] = prev[j] - k * prev[i - j];
        a[i] = -k;
        e *= 1.0f - k * k;
    }
    return e;
}

// Expects the signs Durbin produces. Each coefficient builds on the earlier ones, so n must
// ascend: a[1] = -0.5 and a[2] = 0 give c[0] = 0.5 and c[1] = 0.125.
void VprLPCC::LPC_to_Cepstrum(const float* a, float* c) {
    for (int n = 1; n <= kPlpOrder; ++n) {
        float sum = 0.0f;
        for (int k = 1; k < n; ++k) sum += static_cast<float>(n - k) * a[k] * c[n - k - 1];
        c[n - 1] = -(a[n] + sum / static_cast<float>(n));
    }
}

bool VprLPCC::aspec_to_LPCep(float* fb, float* plp) const {
    float aspec[kPlpPoints], r[kPlpOrder + 1], a[kPlpOrder + 1];
    filterbank_to_aspec(fb, aspec);
    matrix_IDFT(aspec, r);
    const float e = Durbin(r, a);
    if (!(e > 0.0f)) {
        IVW_LOG(ERROR) << "aspec_to_LPCep"
                       << " | Durbin get predictor coefficients fail.";
        for (int i = 0; i <= kPlpOrder; ++i) plp[i] = 0.0f;
        return false;
    }
    LPC_to_Cepstrum(a, plp);
    // This equals the natural logarithm of e: about -0.288 for e = 0.75.
    plp[kPlpOrder] = -logf(1.0f / e);
    return true;
}

void VprLPCC::build_static_plp(int begin, int end) {
    // The span lies within the kept filter-bank frames and fits the (emptied) PLP ring.
    if (begin < get_fb_begin()) begin = get_fb_begin();
    if (end > get_fb_end()) end = get_fb_end();
    // filterbank_to_aspec reads 24 bands, so narrower frames produce no PLP frames.
    if (nFbDim_ < static_cast<unsigned>(kPlpBands)) return;
    for (int t = begin; t < end && !vPlp_.full(); ++t) {
        float* plp = pPlpPool_->Malloc();
        if (plp == nullptr) return;
        memset(plp, 0, sizeof(float) * kPlpDim);
        // A frame that fails stays in the ring as zeros, which keeps the time spacing the deltas
        // rely on.
        aspec_to_LPCep(vFb_[t], plp);
        for (int n = 0; n < kPlpOrder; ++n) plp[n] *= fCepsWin_[n];
        vPlp_.push_back(plp);
    }
}

// Slope over two frames on each side, with the ends repeated at the borders. On a ramp 0, 1, 2, 3,
// 4 the middle frame gets 0.1 * (3 - 1) + 0.2 * (4 - 0) = 1, the first 0.1 * 1 + 0.2 * 2 = 0.5.
// source and target must differ, as later frames still read the source.
void VprLPCC::delta(int source, int target, const float coef[2]) {
    const int b = vPlp_.front_pos(), last = vPlp_.end_pos() - 1;
    for (int t = b; t <= last; ++t) {
        float sum = 0.0f;
        for (int k = 1; k <= 2; ++k) {
            const int ahead = t + k < last ? t + k : last, behind = t - k > b ? t - k : b;
            sum += coef[k - 1] * (vPlp_[ahead][source] - vPlp_[behind][source]);
        }
        vPlp_[t][target] = sum;
    }
}

void VprLPCC::build_dynamic_plp() {
    if (vPlp_.empty()) return;
    const int step = kPlpOrder + 1;
    for (int d = 0; d < kPlpOrder; ++d) {
        // Values 0-12 are static, 13-25 their deltas, 26-38 the deltas of those. A delta column
        // must be complete over all frames before the next call reads it.
        delta(d, d + step, TRANSFORM_EXP_DIM_DELTA_COEF);
        delta(d + step, d + 2 * step, TRANSFORM_EXP_DIM_ACC_COEF);
    }
    delta(kPlpOrder, kPlpOrder + step, TRANSFORM_DELTA_COEF);
    delta(kPlpOrder + step, kPlpOrder + 2 * step, TRANSFORM_DELTA_COEF);
}

}  // namespace IVW
