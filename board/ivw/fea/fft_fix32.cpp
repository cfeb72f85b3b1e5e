/* The 16 kHz path: DC removal, pre-emphasis and window, block scaling, a 256-point complex FFT
 * over the 512 real samples (the first stage folded into the bit-reversed load), the split into
 * the real spectrum, power, the triangular banks (the vector kernels of fea_fft_kernels.h) and the
 * output scaling. */
#include "fft_fix32.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "fea_fft_kernels.h"
#include "fea_tables.h"
#include "ivw_cfg.h"
#include "log/logging.h"

namespace IVW {

namespace {

const int kWorkLen = 512;
// ln 2 in Q22: 0.693147 times 4194304 rounds to 2907270.
const int kLn2Q22 = 2907270;

int saturate32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int leading_zeros(uint32_t v) { return v == 0 ? 32 : __builtin_clz(v); }

}  // namespace

FFTFix32::FFTFix32(int chans, int urvoChans)
    : nChansNum_(chans),
      nUrvoChansNum_(urvoChans),
      psReal_(new short[kWorkLen]()),
      psImag_(new short[kWorkLen]()),
      sSampleRate_(16000),
      pwWeight_(nullptr),
      pucIndex_(nullptr),
      pfPcenEnergy_(new float[chans > 0 ? chans : 1]()),
      pfPcenSmooth_(new float[chans > 0 ? chans : 1]()),
      bPcenFirst_(1),
      psMainFirst_(),
      psUrvoFirst_() {
    switch (chans) {
    case 24:
        pwWeight_ = g_pwFB24WeightOfFreqSample_16K;
        pucIndex_ = g_pucFB24IndexOfFreqSample_16K;
        break;
    case 40:
        pwWeight_ = g_pwFB40WeightOfFreqSample_16K;
        pucIndex_ = g_pucFB40IndexOfFreqSample_16K;
        break;
    case 64:
        pwWeight_ = g_pwFB64WeightOfFreqSample_16K;
        pucIndex_ = g_pucFB64IndexOfFreqSample_16K;
        break;
    default: IVW_LOG(INFO) << __FUNCTION__ << " | Input FFT transform_chansnum = " << chans; break;
    }
    // psUrvoFirst_ has 26 entries and the speaker bank uses the 24-band table, so the count is
    // clamped before band_runs fills the array.
    if (nUrvoChansNum_ < 0 || nUrvoChansNum_ > 24) nUrvoChansNum_ = nUrvoChansNum_ < 0 ? 0 : 24;
    if (pucIndex_ != nullptr) fea_kernels::band_runs(pucIndex_, nChansNum_, psMainFirst_);
    fea_kernels::band_runs(g_pucFB24IndexOfFreqSample_16K, nUrvoChansNum_, psUrvoFirst_);
}

FFTFix32::~FFTFix32() {
    delete[] psReal_;
    delete[] psImag_;
    delete[] pfPcenEnergy_;
    delete[] pfPcenSmooth_;
    pwWeight_ = nullptr;
    pucIndex_ = nullptr;
}

// Only the first change away from 16000 is accepted, and reset() does not undo it.
void FFTFix32::set_sample_rate(short rate) {
    if (sSampleRate_ == 16000) sSampleRate_ = rate;
}

// The smoother arrays need no clearing, as the next PCEN frame overwrites both.
void FFTFix32::reset() { bPcenFirst_ = 1; }

void FFTFix32::build_filterbank(int* frame, int* fb, int* urvo_fb) {
    /* A main output without tables (an unsupported count) is not computed. */
    if (pwWeight_ == nullptr) fb = nullptr;
    if (sSampleRate_ == 16000)
        static_filterbank_16k(frame, fb, urvo_fb);
    else
        static_filterbank_8k(frame, fb);
}

// For example, 1000 has 22 leading zeros and gives 21: 1000 shifted left by 21 is 2097152000, just
// below 2^31.
int FFTFix32::norm_l(int x) {
    if (x == 0) return 0;
    if (x == -1) return 31;
    uint32_t y = static_cast<uint32_t>(x < 0 ? ~x : x);
    return leading_zeros(y) - 1;
}

// Splits v = x + 1 into a power of two and a 10-bit fraction m, then adds their logarithms; the
// factor 128 lifts the Q15 table to Q22. For x = 2 and q = 0, v is 3, n is 30 and m is 512, so the
// result is ln 2 + ln 1.5, about 1.0986.
int FFTFix32::simple_table_ln(unsigned int x, signed char q) {
    uint32_t v = x + 1u;
    if (v == 0) return kLn2Q22 * (32 - q); /* x + 1 = 2^32 */
    int n = leading_zeros(v);
    int m = static_cast<int>(((v << n) >> 21) & 1023u);
    return kLn2Q22 * (31 - n - q) + 128 * g_s16SimpleLnTable[m];
}

void FFTFix32::static_filterbank_16k(int* frame, int* fb, int* urvo_fb) {
    // d is the frame's headroom in left shifts. Loading at that scale keeps quiet frames precise
    // in 16 bits, and the scale travels on as an exponent so that the banks can take it out again.
    const int d = norm_l(fea_kernels::window_frame(frame));
    fea_kernels::bitrev_load(frame, d, psReal_, psImag_);
    filterbank_16k(d - 2, psReal_, psImag_, fb, urvo_fb);
}

void FFTFix32::filterbank_16k(int exponent, short* re, short* im, int* fb, int* urvo_fb) {
    fea_kernels::fft_stages(re, im);
    fea_kernels::split_real(re, im);

    const int nb = fb ? nChansNum_ : 0;
    const int nu = urvo_fb ? nUrvoChansNum_ : 0;
    int power[fea_kernels::kBinArray];
    if (nb > 0 || nu > 0) fea_kernels::bin_power(re, im, power);

    // The spectrum is scaled by 2^a, hence power by 2^(2a) and magnitude by 2^a.
    const int a = exponent - fea_kernels::kHalvingStages;
    if (nb > 0) {
        fea_kernels::band_sums(power, pwWeight_, psMainFirst_, nb, fb);
        if (CFG_FEA::get_inst().wfea_param_isPCEN) {
            pcen(a, fb);
        } else {
            // Passing q = 2a removes the block scale, and the shift by 8 turns Q22 into Q14.
            // Together with the 1 added inside simple_table_ln, the sum is raised by 2, so an
            // empty band at a = 0 gives ln 2, or 11356, and not the logarithm of zero.
            for (int i = 0; i < nb; ++i)
                fb[i] = simple_table_ln(static_cast<unsigned>(fb[i]) + 1u, static_cast<signed char>(2 * a)) >> 8;
        }
    }
    if (nu > 0) {
        int mag[fea_kernels::kBinArray];
        fea_kernels::bin_magnitude(power, mag);
        fea_kernels::band_sums(mag, g_pwFB24WeightOfFreqSample_16K, psUrvoFirst_, nu, urvo_fb);
        for (int i = 0; i < nu; ++i) urvo_fb[i] = saturate32((urvo_fb[i] + int64_t(1)) << (10 - a));
    }
}

void FFTFix32::pcen(int a, int* fb) {
    const int n = nChansNum_;
    for (int i = 0; i < n; ++i) {
        // Each frame has its own a, so the scale must be removed before the smoother mixes
        // energies of different frames.
        if (a > 0)
            pfPcenEnergy_[i] = static_cast<float>(fb[i]) / ldexpf(1.0f, 2 * a);
        else
            pfPcenEnergy_[i] = static_cast<float>(fb[i]) * ldexpf(1.0f, -2 * a);
    }
    if (bPcenFirst_) {
        bPcenFirst_ = 0;
        memcpy(pfPcenSmooth_, pfPcenEnergy_, sizeof(float) * n);
    }
    for (int i = 0; i < n; ++i) {
        pfPcenSmooth_[i] = 0.025f * pfPcenEnergy_[i] + 0.975f * pfPcenSmooth_[i];
        /* A band that has never had energy has a zero smoother: its ratio is 0, not 0/0. */
        const float ratio = pfPcenSmooth_[i] > 0.0f ? pfPcenEnergy_[i] / powf(pfPcenSmooth_[i], 0.98f) : 0.0f;
        // Subtracting the square root of 2 makes a ratio of 0 come out as 0. A first frame with
        // energy 100 has a smoother of 100, a ratio of about 1.0965 and a value near 5660.
        const float v = 16384.0f * (sqrtf(ratio + 2.0f) - 1.4142135f);
        // Converting a NaN or an infinity to int is undefined, so such a value becomes 0.
        fb[i] = isfinite(v) ? static_cast<int>(v) : 0;
    }
}

}  // namespace IVW
