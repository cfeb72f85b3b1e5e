/* The 16 kHz path: DC removal, pre-emphasis and window, block scaling, a 256-point complex FFT
 * over the 512 real samples (the first stage folded into the bit-reversed load), the split into
 * the real spectrum, power, the triangular banks and the output scaling. Where 32-bit arithmetic
 * could wrap on extreme input (full-scale square waves with an offset), sums are taken in 64 bits
 * and saturated, so loud input gives the largest value instead of a wrapped one. */
#include "fft_fix32.h"

#include <limits.h>
#include <math.h>
#include <string.h>

#include "fea_tables.h"
#include "ivw_cfg.h"
#include "log/logging.h"

namespace IVW {

namespace {

const int kFrameLen = 400;
const int kWorkLen = 512;
const int kHalfBins = 256;
const int kPreEmphasis = 31785; /* 0.97 in Q15 */
const int kFirstWindow = 79;
const int kLn2Q22 = 2907270;
const int kMaxChans = 64;

int saturate32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

/* floor(a * b / 32768), exact. */
int mul_q15_floor(int a, int b) { return static_cast<int>((static_cast<int64_t>(a) * b) >> 15); }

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
      bPcenFirst_(1) {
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
    if (nUrvoChansNum_ < 0 || nUrvoChansNum_ > 24) nUrvoChansNum_ = nUrvoChansNum_ < 0 ? 0 : 24;
}

FFTFix32::~FFTFix32() {
    delete[] psReal_;
    delete[] psImag_;
    delete[] pfPcenEnergy_;
    delete[] pfPcenSmooth_;
    pwWeight_ = nullptr;
    pucIndex_ = nullptr;
}

void FFTFix32::set_sample_rate(short rate) {
    if (sSampleRate_ == 16000) sSampleRate_ = rate;
}

void FFTFix32::reset() { bPcenFirst_ = 1; }

void FFTFix32::build_filterbank(int* frame, int* fb, int* urvo_fb) {
    /* A main output without tables (an unsupported count) is not computed. */
    if (pwWeight_ == nullptr) fb = nullptr;
    if (sSampleRate_ == 16000)
        static_filterbank_16k(frame, fb, urvo_fb);
    else
        static_filterbank_8k(frame, fb);
}

int FFTFix32::norm_l(int x) {
    if (x == 0) return 0;
    if (x == -1) return 31;
    uint32_t y = static_cast<uint32_t>(x < 0 ? ~x : x);
    return leading_zeros(y) - 1;
}

int FFTFix32::simple_table_ln(unsigned int x, signed char q) {
    uint32_t v = x + 1u;
    if (v == 0) return kLn2Q22 * (32 - q); /* x + 1 = 2^32 */
    int n = leading_zeros(v);
    int m = static_cast<int>(((v << n) >> 21) & 1023u);
    return kLn2Q22 * (31 - n - q) + 128 * g_s16SimpleLnTable[m];
}

void FFTFix32::static_filterbank_16k(int* frame, int* fb, int* urvo_fb) {
    memset(frame + kFrameLen, 0, sizeof(int) * (kWorkLen - kFrameLen));

    int64_t sum = 0;
    for (int n = 0; n < kFrameLen; ++n) sum += frame[n];
    const int mean = static_cast<int>(static_cast<double>(sum) * 0.0025);

    /* Downward, so that frame[n - 1] still holds its raw sample. */
    int peak = 0x8000;
    for (int n = kFrameLen - 1; n >= 1; --n) {
        const int64_t x = static_cast<int64_t>(frame[n]) - mean;
        const int64_t xp = static_cast<int64_t>(frame[n - 1]) - mean;
        const int y = saturate32(32768 * x - kPreEmphasis * xp);
        const int v = static_cast<int>((static_cast<int64_t>(y) * g_sHamWindow_16K[n]) >> 15);
        frame[n] = v;
        peak |= v < 0 ? (v == INT_MIN ? INT_MAX : -v) : v;
    }
    frame[0] = saturate32(static_cast<int64_t>(kFirstWindow) * (static_cast<int64_t>(frame[0]) - mean));

    const int d = norm_l(peak);
    const int s = 17 - d;
    const int64_t r = int64_t(1) << (16 - d);

    for (int k = 0; k < 128; ++k) {
        const int p = g_ucReverseTable_16K[k];
        psReal_[2 * k] = static_cast<short>((r + frame[p] + frame[p + 256]) >> s);
        psReal_[2 * k + 1] = static_cast<short>((r + frame[p] - frame[p + 256]) >> s);
        psImag_[2 * k] = static_cast<short>((r + frame[p + 1] + frame[p + 257]) >> s);
        psImag_[2 * k + 1] = static_cast<short>((r + frame[p + 1] - frame[p + 257]) >> s);
    }
    filterbank_16k(d - 2, psReal_, psImag_, fb, urvo_fb);
}

void FFTFix32::filterbank_16k(int exponent, short* re, short* im, int* fb, int* urvo_fb) {
    const short* T = g_pwFFTCosTable_16K;
    int e = exponent;
    for (int half = 2, t = 7; half <= 128; half <<= 1, --t) {
        const int span = 2 * half;
        const bool halving = half != 16;
        for (int j = 0; j < half; ++j) {
            const int64_t c = T[j << t];
            const int64_t m = T[(j << t) + 128];
            for (int g = 0; g < kHalfBins; g += span) {
                const int u = g + j;
                const int l = u + half;
                const int tr = static_cast<int>((re[l] * c - im[l] * m + 0x4000) >> 15);
                const int ti = static_cast<int>((im[l] * c + re[l] * m + 0x4000) >> 15);
                if (halving) {
                    const int ru = re[u], iu = im[u];
                    re[l] = static_cast<short>((ru - tr + 1) >> 1);
                    im[l] = static_cast<short>((iu - ti + 1) >> 1);
                    re[u] = static_cast<short>((ru + tr + 1) >> 1);
                    im[u] = static_cast<short>((iu + ti + 1) >> 1);
                } else {
                    const int ru = re[u], iu = im[u];
                    re[l] = static_cast<short>(ru - tr);
                    im[l] = static_cast<short>(iu - ti);
                    re[u] = static_cast<short>(ru + tr);
                    im[u] = static_cast<short>(iu + ti);
                }
            }
        }
        if (halving) --e;
    }

    re[kHalfBins] = re[0];
    im[kHalfBins] = im[0];
    for (int n = 0; n < 128; ++n) {
        const int64_t c = T[n];
        const int64_t sn = T[n + 128];
        const int rn = re[n], rm = re[kHalfBins - n], in = im[n], imm = im[kHalfBins - n];
        const int64_t A = (rn + rm + 1) >> 1;
        const int64_t B = (rm - rn + 1) >> 1;
        const int64_t G = (in + imm + 1) >> 1;
        const int64_t D = (in - imm + 1) >> 1;
        const int64_t Q = (sn * G + c * B + 0x4000) >> 15;
        re[n] = static_cast<short>(A + ((c * G - sn * B + 0x4000) >> 15));
        im[n] = static_cast<short>(Q + D);
        re[kHalfBins - n] = static_cast<short>(A + ((sn * B - c * G + 0x4000) >> 15));
        im[kHalfBins - n] = static_cast<short>(Q - D);
    }

    int64_t acc[kMaxChans];
    int64_t uacc[24];
    const int nb = fb ? nChansNum_ : 0;
    const int nu = urvo_fb ? nUrvoChansNum_ : 0;
    for (int i = 0; i < nb; ++i) acc[i] = 0;
    for (int i = 0; i < nu; ++i) uacc[i] = 0;
    for (int b = 1; b < kHalfBins; ++b) {
        const int j = b - 1;
        const int P = saturate32(int64_t(re[b]) * re[b] + int64_t(im[b]) * im[b]);
        if (nb > 0) {
            const int i = pucIndex_[j];
            const int cw = mul_q15_floor(P, pwWeight_[j]);
            if (i < nb) acc[i] += P - cw;
            if (i - 1 >= 0 && i - 1 < nb) acc[i - 1] += cw;
        }
        if (nu > 0) {
            const int M = static_cast<int>(sqrtf(static_cast<float>(P)));
            const int i = g_pucFB24IndexOfFreqSample_16K[j];
            const int cw = mul_q15_floor(M, g_pwFB24WeightOfFreqSample_16K[j]);
            if (i < nu) uacc[i] += M - cw;
            if (i - 1 >= 0 && i - 1 < nu) uacc[i - 1] += cw;
        }
    }

    const int a = e;
    if (nb > 0) {
        for (int i = 0; i < nb; ++i) fb[i] = saturate32(acc[i]);
        if (CFG_FEA::get_inst().wfea_param_isPCEN) {
            pcen(a, fb);
        } else {
            for (int i = 0; i < nb; ++i)
                fb[i] = simple_table_ln(static_cast<unsigned>(fb[i]) + 1u, static_cast<signed char>(2 * a)) >> 8;
        }
    }
    for (int i = 0; i < nu; ++i) {
        const int64_t v = (saturate32(uacc[i]) + int64_t(1)) << (10 - a);
        urvo_fb[i] = saturate32(v);
    }
}

void FFTFix32::pcen(int a, int* fb) {
    const int n = nChansNum_;
    for (int i = 0; i < n; ++i) {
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
        const float v = 16384.0f * (sqrtf(ratio + 2.0f) - 1.4142135f);
        fb[i] = isfinite(v) ? static_cast<int>(v) : 0;
    }
}

}  // namespace IVW
