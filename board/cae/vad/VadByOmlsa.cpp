// OM-LSA speech-presence estimator: minimum-controlled noise tracking, a priori
// and a posteriori SNR, OM-LSA gain, 11-point frequency smoothing and flags.
#include "VadByOmlsa.h"

#include <cmath>
#include <cstring>

#include "ivAlloc.h"
#include "ivVecMath.h"

namespace {

// Turns one frame of a complex spectrum into a speech flag per bin and the share of flagged bins.
// Power is smoothed, its running minimum gates the noise update, the noise gives the two SNRs,
// these give a gain, and the gain smoothed across frequency is compared with a threshold. Smoothed
// power, minima, noise, last gain and last a posteriori SNR stay in the object between frames.
// Initialization comes first, since the updates return at once while pPower is null. Within a
// frame the prior step must precede the gain step, because it reads the gain of the frame before.
constexpr float kTimeSmooth = 0.8f;   // recursive smoothing of the power
constexpr float kNoiseSmooth = 0.8f;  // recursive noise update
constexpr float kMinRatio = 5.0f;     // speech when S >= 5 * Smin
constexpr float kNoiseFloor = 0.00001f;
constexpr float kPriorSmooth = 0.8f;  // decision-directed a priori SNR
constexpr float kPriorFloor = 0.05f;
constexpr float kVMin = 0.001f;
constexpr float kVMax = 1000.0f;
constexpr float kFlagThreshold = 0.5f;
constexpr float kInterferenceDecay = 0.6f;
constexpr int kRestartShort = 3, kRestartMid = 30, kRestartLong = 150;
constexpr int kShortUntil = 9, kMidUntil = 99;
constexpr int kGlobalWinPadLen = 12;
constexpr int kPadExtra = 30;

using ivalloc::Free;
using ivalloc::NewZeroed;

// E(v), an approximation of the exponential integral of v.
inline float ExpIntegral(float v) {
    // The pieces nearly meet at their borders: at v = 0.1 they give 1.7 and 1.71, at v = 1 both
    // give about 0.166. The comparison is made in double, so 0.1f, slightly above 0.1, takes the
    // middle piece.
    if ((double)v < 0.1) return -2.3f * log10f(v) - 0.6f;
    if (v < 1.0f) return 0.166f - 1.544f * log10f(v);
    return powf(10.0f, -0.52f * v - 0.26f);
}

// A NaN fails both comparisons and passes through unchanged; the fminf in OmlsaGainsRef then turns
// it into a gain of 1.
inline float Clamp(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Full convolution: out must hold na + nb - 1 values and must not overlap the inputs.
void conv_VADbyOMLSA(const float *a, const float *b, float *out, int na, int nb) {
    for (int m = 0; m <= na + nb - 2; ++m) {
        // i0 and i1 keep both indices inside their arrays. With na = 11 and nb = 257 the last
        // output, m = 266, has i0 = i1 = 10 and uses a[10] * b[256] alone.
        const int i0 = m - (nb - 1) > 0 ? m - (nb - 1) : 0;
        const int i1 = m < na - 1 ? m : na - 1;
        float s = 0.0f;
        for (int i = i0; i <= i1; ++i) s += a[i] * b[m - i];
        out[m] = s;
    }
}

VadByOmlsa::~VadByOmlsa() { Uninitialization(); }

void VadByOmlsa::Initialization(int fft) {
    // Releasing first lets an object be initialized again for another size.
    Uninitialization();
    if (fft < 2) return;
    nFFT = fft;
    nBin = fft / 2 + 1;
    // The updates increment this before tracking, so the first frame is number 1, the one that
    // seeds the state in TrackNoise.
    nFrame = 0;
    // the smoothing writes nBin + 10 values: more than nFFT for tiny transforms
    const int convLen = nFFT > nBin + 2 * kHalfWin ? nFFT : nBin + 2 * kHalfWin;
    pGainConv = NewZeroed<float>(convLen);
    pPower = NewZeroed<float>(nBin);
    pPowerF = NewZeroed<float>(nBin);
    pPowerS = NewZeroed<float>(nBin);
    pPowerMin = NewZeroed<float>(nBin);
    pPowerTmp = NewZeroed<float>(nBin);
    pPrioriSnr = NewZeroed<float>(nBin);
    pPostSnr = NewZeroed<float>(nBin);
    pPostSnrPrev = NewZeroed<float>(nBin);
    pRefFloor = NewZeroed<float>(nBin);
    pV = NewZeroed<float>(nBin);
    pNoisePsd = NewZeroed<float>(nBin);
    pGain = NewZeroed<float>(nBin);
    pGainSq = NewZeroed<float>(nBin);
    // With 0 the gain is not smoothed over time. A caller who wants smoothing has to set this
    // after Initialization, which resets it.
    fGainAlpha = 0.0f;
    pGainSmooth = NewZeroed<float>(nBin);
    // Ten zeros lead the band and twenty follow it. The furthest read in Calc_conv is index nBin +
    // 20, from output nBin + 9 with tap 11.
    pGainPad = NewZeroed<float>(nBin + kPadExtra);
    nHalfWin = kHalfWin;
    nWinLen = kWinLen;
    pLocalWin = NewZeroed<float>(4);
    pLocalWin[0] = 0.25f;
    pLocalWin[1] = 0.5f;
    pLocalWin[2] = 0.25f;
    pGlobalWin = NewZeroed<float>(kWinLen);
    pGlobalWinPad = NewZeroed<float>(kGlobalWinPadLen);
    for (int i = 0; i < kWinLen; ++i) {
        // Hann weights without their zero end points. The eleven raw values add up to 6, so the
        // division makes the weights sum to 1 and a flat gain keeps its level; the centre, i = 5,
        // is 1/6.
        pGlobalWin[i] = (float)(0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 1) / (kWinLen + 1))) / 6.0);
        pGlobalWinPad[i] = pGlobalWin[i];
    }
    pGainCentred = NewZeroed<float>(nBin);
    // Two slots of nBin flags lie one after the other; the forms without a slot argument write the
    // first.
    pSpeechFlag = NewZeroed<float>(2 * nBin);
    fSpeechRatio = 0.0f;
    fSlotRatio[0] = fSlotRatio[1] = 0.0f;
}

void VadByOmlsa::Uninitialization() {
    // An array added to the class has to be listed here too, or it leaks on a new Initialization
    // and in the destructor.
    float **arrays[] = {&pGainConv,  &pPower,       &pPowerF,      &pPowerS,   &pPowerMin, &pPowerTmp,
                        &pPrioriSnr, &pPostSnr,     &pPostSnrPrev, &pRefFloor, &pV,        &pNoisePsd,
                        &pGain,      &pGainSq,      &pGainSmooth,  &pGainPad,  &pLocalWin, &pGlobalWinPad,
                        &pGlobalWin, &pGainCentred, &pSpeechFlag};
    for (float **p : arrays) Free(*p);
}

void VadByOmlsa::PowerOf(const float *re, const float *im, int n) {
    for (int k = 0; k < n; ++k) pPower[k] = re[k] * re[k] + im[k] * im[k];
}

// Steps 2 to 5: seeding, smoothing across frequency and time, minimum
// tracking. The interference form adds the two neighbours first.
void VadByOmlsa::TrackNoise(int n, bool neighboursFirst) {
    const float *P = pPower;
    // Starting from the first frame's power makes the minima usable at once. From zeroed minima
    // the test S < 5 * Smin would fail until the second restart, and the noise would stay at its
    // floor.
    if (nFrame == 1) {
        memcpy(pPowerS, P, sizeof(float) * (size_t)n);
        memcpy(pPowerMin, P, sizeof(float) * (size_t)n);
        memcpy(pPowerTmp, P, sizeof(float) * (size_t)n);
        memcpy(pNoisePsd, P, sizeof(float) * (size_t)n);
    }
    // The two edge bins lack a neighbour on one side and take their own power unsmoothed.
    pPowerF[0] = P[0];
    // Both branches weight the neighbours 0.25, 0.5, 0.25 but add in a different order, so the
    // last bits may differ.
    if (neighboursFirst) {
        for (int k = 1; k < n - 1; ++k) pPowerF[k] = (P[k - 1] + P[k + 1]) * 0.25f + 0.5f * P[k];
    } else {
        ivvec::Smooth3(P, pPowerF, n, pLocalWin[0], pLocalWin[1], pLocalWin[2]);
    }
    pPowerF[n - 1] = P[n - 1];
    ivvec::Blend(kTimeSmooth, pPowerS, 1.0f - kTimeSmooth, pPowerF, pPowerS, n);
    // Frames 1 to 9 restart every 3, frames 10 to 99 every 30, later ones every 150, which gives
    // 3, 6, 9, 30, 60, 90, 150, 300 and so on. Short windows at the start let the minimum leave a
    // poor first frame quickly.
    const int period = nFrame <= kShortUntil ? kRestartShort : nFrame <= kMidUntil ? kRestartMid : kRestartLong;
    int k = 0;
    // On a restart the minimum is taken from the window just ended and the present power, and a
    // new window opens at that power. An old low value thus drops out after at most two restarts,
    // which lets the minimum rise with the noise.
    if (nFrame % period == 0) {
        for (; k + 4 <= n; k += 4) {
            const float32x4_t s = vld1q_f32(pPowerS + k);
            vst1q_f32(pPowerMin + k, ivvec::FminPower(vld1q_f32(pPowerTmp + k), s));
            vst1q_f32(pPowerTmp + k, s);
        }
        for (; k < n; ++k) {
            // The old window minimum must be read before the next line replaces it.
            pPowerMin[k] = fminf(pPowerTmp[k], pPowerS[k]);
            pPowerTmp[k] = pPowerS[k];
        }
    } else {
        for (; k + 4 <= n; k += 4) {
            const float32x4_t s = vld1q_f32(pPowerS + k);
            vst1q_f32(pPowerMin + k, ivvec::FminPower(vld1q_f32(pPowerMin + k), s));
            vst1q_f32(pPowerTmp + k, ivvec::FminPower(vld1q_f32(pPowerTmp + k), s));
        }
        for (; k < n; ++k) {
            pPowerMin[k] = fminf(pPowerMin[k], pPowerS[k]);
            pPowerTmp[k] = fminf(pPowerTmp[k], pPowerS[k]);
        }
    }
}

void OmlsaGains(const float *xi, const float *v, float *gain, int n) {
    const float *const in[2] = {xi, v};
    float *const out[1] = {gain};
    ivvec::ForLanes(in, out, n, [](const float32x4_t *a, float32x4_t *b) {
        float32x4_t x = a[1];
        // The limits also bound E: at v = 0.001 it is 6.3, so the factor exp(E / 2) is at most
        // about 23.3.
        x = ivvec::RaiseTo(x, kVMin);
        x = ivvec::LowerTo(x, kVMax);
        const float32x4_t e = ivvec::Exp(vmulq_f32(vdupq_n_f32(0.5f), ivvec::ExpIntegral(x)));
        // With xi = 0.05 and v = 0.001 this is 0.0476 * 23.3, about 1.11, which the cap below
        // brings to 1.
        const float32x4_t g = vmulq_f32(ivsimd::DivLanes(a[0], vaddq_f32(vdupq_n_f32(1.0f), a[0])), e);
        // fminf: a NaN gain gives 1
        b[0] = vbslq_f32(ivvec::LessEqualPositive(g, 1.0f), g, vdupq_n_f32(1.0f));
    });
}

void OmlsaGainsRef(const float *xi, const float *v, float *gain, int n) {
    for (int k = 0; k < n; ++k) {
        const float g = xi[k] / (1.0f + xi[k]) * expf(0.5f * ExpIntegral(Clamp(v[k], kVMin, kVMax)));
        // fminf returns its other operand for a NaN, so an undefined gain counts as 1, as in the
        // vector form.
        gain[k] = fminf(g, 1.0f);
    }
}

void VadByOmlsa::Decide(float *flags, int n, float *ratio) {
    int count = 0;
    for (int k = 0; k < n; ++k) {
        // Output k + kHalfWin of the full convolution is the window centred on bin k. The
        // comparison is strict: a gain of exactly 0.5 is not speech.
        const bool speech = pGainConv[k + kHalfWin] > kFlagThreshold;
        flags[k] = speech ? 1.0f : 0.0f;
        count += speech ? 1 : 0;
    }
    *ratio = (float)count / (float)n;
}

// Step 6 and the floor of step 7: minimum-controlled noise update.
void VadByOmlsa::Calc_lamda() {
    const float32x4_t keep = vdupq_n_f32(kNoiseSmooth), fresh = vdupq_n_f32(1.0f - kNoiseSmooth);
    const float32x4_t ratio = vdupq_n_f32(kMinRatio), floor = vdupq_n_f32(kNoiseFloor);
    int k = 0;
    for (; k + 4 <= nBin; k += 4) {
        float32x4_t noise = vld1q_f32(pNoisePsd + k);
        // A bin counts as quiet while S < 5 * Smin. The noise of other bins is held, so speech
        // does not leak into the estimate.
        const uint32x4_t quiet =
            ivsimd::GreaterNonNegative(vmulq_f32(ratio, vld1q_f32(pPowerMin + k)), vld1q_f32(pPowerS + k));
        noise = vbslq_f32(quiet, vmlaq_f32(vmulq_f32(keep, noise), fresh, vld1q_f32(pPower + k)), noise);
        // fmaxf(noise, floor): a NaN gives the floor
        noise = vbslq_f32(ivvec::GreaterThanPositive(noise, kNoiseFloor), noise, floor);
        vst1q_f32(pNoisePsd + k, noise);
    }
    for (; k < nBin; ++k) {
        // With Smin = 100 the noise follows the power up to S just below 500 and is held from 500
        // on.
        if (pPowerS[k] < kMinRatio * pPowerMin[k])
            pNoisePsd[k] = kNoiseSmooth * pNoisePsd[k] + (1.0f - kNoiseSmooth) * pPower[k];
        // The floor keeps the division in Calc_prior away from zero, also when the input is
        // silent.
        pNoisePsd[k] = fmaxf(pNoisePsd[k], kNoiseFloor);
    }
}

// Decision-directed estimate: pGain and pPostSnrPrev still hold the previous frame here, so this
// must run before Calc_math. With power 4, noise 1, old gain 1 and old SNR 2, the a posteriori SNR
// is 4, xi is 0.8 * 2 + 0.2 * 3 = 2.2 and v is 2.2 * 4 / 3.2 = 2.75.
void VadByOmlsa::Calc_prior() {
    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
    const float32x4_t keep = vdupq_n_f32(kPriorSmooth), fresh = vdupq_n_f32(1.0f - kPriorSmooth);
    int k = 0;
    for (; k + 4 <= nBin; k += 4) {
        const float32x4_t post = ivsimd::DivLanes(vld1q_f32(pPower + k), vld1q_f32(pNoisePsd + k));
        const float32x4_t g = vld1q_f32(pGain + k);
        const float32x4_t excess = vsubq_f32(post, one);
        // The factors are multiplied in the same order as in the scalar tail; another order could
        // round differently and make a bin's result depend on its position.
        const float32x4_t xi = vmlaq_f32(vmulq_f32(vmulq_f32(vmulq_f32(keep, g), g), vld1q_f32(pPostSnrPrev + k)),
                                         fresh, ivsimd::Max(excess, zero));
        const float32x4_t prior = vbslq_f32(ivvec::GreaterThanPositive(xi, kPriorFloor), xi, vdupq_n_f32(kPriorFloor));
        vst1q_f32(pPostSnr + k, post);
        vst1q_f32(pPrioriSnr + k, prior);
        vst1q_f32(pPostSnrPrev + k, post);
        float32x4_t v = ivsimd::DivLanes(vmulq_f32(prior, post), vaddq_f32(one, prior));
        v = ivvec::RaiseTo(v, kVMin);
        v = ivvec::LowerTo(v, kVMax);
        vst1q_f32(pV + k, v);
    }
    for (; k < nBin; ++k) {
        pPostSnr[k] = pPower[k] / pNoisePsd[k];
        const float g = pGain[k];
        float xi = kPriorSmooth * g * g * pPostSnrPrev[k] + (1.0f - kPriorSmooth) * fmaxf(pPostSnr[k] - 1.0f, 0.0f);
        pPrioriSnr[k] = fmaxf(xi, kPriorFloor);
        // Stored after xi has used the old value; moving it up would feed the present frame in
        // twice.
        pPostSnrPrev[k] = pPostSnr[k];
        const float v = pPrioriSnr[k] * pPostSnr[k] / (1.0f + pPrioriSnr[k]);
        pV[k] = Clamp(v, kVMin, kVMax);
    }
}

void VadByOmlsa::Calc_math() { OmlsaGains(pPrioriSnr, pV, pGain, nBin); }

void VadByOmlsa::Calc_conv() {
    ivvec::Blend(fGainAlpha, pGainSmooth, 1.0f - fGainAlpha, pGain, pGainSmooth, nBin);
    // The band alone is rewritten, so the zeros around it from Initialization must stay untouched.
    memcpy(pGainPad + kPadLead, pGainSmooth, sizeof(float) * (size_t)nBin);
    // Four outputs at a time, each summing its taps in order; the zeros behind the band cover the
    // last group's reads (kPadExtra).
    const int outputs = nBin + 2 * kHalfWin;
    int i = 0;
    for (; i + 4 <= outputs; i += 4) {
        float32x4_t s = vdupq_n_f32(0.0f);
        // Tap j meets band bin i + j - 10. The window is symmetric, so this equals the convolution
        // of conv_VADbyOMLSA; the twelfth tap is zero.
        for (int j = 0; j < kGlobalWinPadLen; ++j) s = vmlaq_n_f32(s, vld1q_f32(pGainPad + i + j), pGlobalWinPad[j]);
        vst1q_f32(pGainConv + i, s);
    }
    for (; i < outputs; ++i) {
        float s = 0.0f;
        for (int j = 0; j < kGlobalWinPadLen; ++j) s += pGlobalWinPad[j] * pGainPad[i + j];
        pGainConv[i] = s;
    }
}

void VadByOmlsa::Calc_vad(int slot) {
    if (slot < 0 || slot > 1) return;
    Decide(pSpeechFlag + slot * nBin, nBin, &fSlotRatio[slot]);
}

void VadByOmlsa::UpdataVad(const float *re, const float *im) {
    if (pPower == nullptr) return;
    UpdataVad_MicDre(re, im);
    Calc_prior();
    Calc_math();
    Calc_conv();
    Decide(pSpeechFlag, nBin, &fSpeechRatio);
}

// The counter, the powers and the noise move on, while gains, SNRs and flags keep the values of
// the last full update.
void VadByOmlsa::UpdataVad_MicDre(const float *re, const float *im) {
    if (pPower == nullptr) return;
    ++nFrame;
    PowerOf(re, im, nBin);
    TrackNoise(nBin, false);
    Calc_lamda();
}

void VadByOmlsa::UpdataVad_GscDre(const float *re, const float *im) { UpdataVad_MicDre(re, im); }

// Only defined for the 257 bins of a 512-point transform; other sizes and
// slots other than 0 and 1 do nothing.
void VadByOmlsa::UpdataVad(const float *re, const float *im, int slot) {
    // The checks precede the counter, so a refused call leaves the state as it was. Both slots
    // share one noise state and one frame counter: a call for each slot advances the restart
    // schedule by two.
    if (pPower == nullptr || nBin != kSlotBins || slot < 0 || slot > 1) return;
    ++nFrame;
    // The inputs must hold at least 514 values, of which the second 257 are read.
    PowerOf(re + kSlotBins, im + kSlotBins, nBin);
    TrackNoise(nBin, false);
    Calc_lamda();
    Calc_prior();
    Calc_math();
    Calc_conv();
    Calc_vad(slot);
}

void VadByOmlsa::UpdataVad(const float *re, const float *im, const float *refRe, const float *refIm, float factor) {
    if (pPower == nullptr) return;
    ++nFrame;
    // The floor jumps up with the reference and then fades by 0.6 per frame: a reference power of
    // 10 with factor 1 gives 20, then 12 and 7.2 once the reference is silent.
    for (int k = 0; k < nBin; ++k) {
        pRefFloor[k] =
            fmaxf(kInterferenceDecay * pRefFloor[k], 2.0f * factor * (refIm[k] * refIm[k] + refRe[k] * refRe[k]));
        pPower[k] = im[k] * im[k] + re[k] * re[k];
    }
    TrackNoise(nBin, true);
    Calc_lamda();
    const float *P = pPower;
    for (int k = 0; k < nBin; ++k) {
        // The interference enters through this denominator; pNoisePsd itself is tracked without
        // it. A bin explained by the reference gets a low SNR.
        pPostSnr[k] = P[k] / (pNoisePsd[k] + pRefFloor[k]);
        const float g = pGain[k];
        const float xi =
            kPriorSmooth * g * g * pPostSnrPrev[k] + (1.0f - kPriorSmooth) * fmaxf(pPostSnr[k] - 1.0f, 0.0f);
        pPrioriSnr[k] = fmaxf(xi, kPriorFloor);
        pPostSnrPrev[k] = pPostSnr[k];
        const float v = pPostSnr[k] * pPrioriSnr[k] / (pPrioriSnr[k] + 1.0f);
        pV[k] = v;
    }
    // Below 0.001 E is taken at 0.001; above 1000 it is 10^-520.26, 0 in floats: E of the clamped v.
    OmlsaGains(pPrioriSnr, pV, pGain, nBin);
    for (int k = 0; k < nBin; ++k) {
        pGainSq[k] = pGain[k] * pGain[k];
        pGainSmooth[k] = fGainAlpha * pGainSmooth[k] + (1.0f - fGainAlpha) * pGain[k];
    }
    // The window is the first operand, hence na = kWinLen; the nBin + 10 results are the reason
    // pGainConv can be longer than nFFT.
    conv_VADbyOMLSA(pGlobalWin, pGainSmooth, pGainConv, kWinLen, nBin);
    for (int k = 0; k < nBin; ++k) pGainCentred[k] = pGainConv[k + kHalfWin];
    int count = 0;
    for (int k = 0; k < nBin; ++k) {
        const bool speech = pGainCentred[k] > kFlagThreshold;
        pSpeechFlag[k] = speech ? 1.0f : 0.0f;
        count += speech ? 1 : 0;
    }
    fSpeechRatio = (float)count / (float)nBin;
}
