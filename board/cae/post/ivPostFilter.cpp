// Post-filter of one beam spectrum per hop.
#include "ivPostFilter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "ivAlloc.h"
#include "ivVecMath.h"

namespace {

constexpr int kStoredBins = 257;
constexpr float kIntfHoldDecay = 0.6f;  // interference and input-power peak holds
constexpr float kRecKeep = 0.75f;       // recursive power of the minimum search
constexpr float kRecNew = 0.25f;
constexpr float kMinRatio = 3.0f;  // below kMinRatio * minimum: noise only
constexpr float kNoiseKeep = 0.97f;
constexpr float kNoiseNew = 0.03f;
constexpr float kAlphaMax = 0.9f;  // decision-directed smoothing factor
constexpr float kPriorMin = 0.1f;
constexpr float kPriorMinV = 0.0909091f;  // kPriorMin / (1 + kPriorMin)
constexpr float kVMin = 0.001f;
constexpr float kVMax = 1000.0f;
constexpr float kGainBandLimit = 3.0f;  // G_H1 at most this many times the band gain
constexpr float kSpeechKeep = 0.2f;
constexpr float kSpeechNew = 0.8f;
constexpr float kGainMax = 2.5f;
constexpr float kZetaKeep = 0.7f;
constexpr float kZetaNew = 0.3f;
constexpr float kFloorLowDb = -15.0f;        // gain floor without speech ...
constexpr float kFloorHighDb = -8.0f;        // ... and with it
constexpr float kPeakFactor = 0.15848932f;   // -8 dB
constexpr float kNoiseFactor = 0.25118864f;  // -6 dB
constexpr float kAbsenceMax = 0.998f;
constexpr float kAbsenceCut = 0.9f;
constexpr float kMapFloor = 0.3f;  // gain mapping of the wake beams
constexpr float kMapKnee = 0.2f;
constexpr float kMapSlope = 0.875f;

// Stationary noise counts less towards high frequencies: W(k) = 1 - k / 514.
const float *g_Noise_Weight() {
    // Built once on the first call and shared by all instances. The weight falls from 1 at bin 0
    // to about 0.502 at bin 256. The fixed size is why Initialize refuses more than kStoredBins
    // bins.
    static const std::array<float, kStoredBins> table = [] {
        std::array<float, kStoredBins> t{};
        for (int k = 0; k < kStoredBins; ++k) t[k] = 1.0f - static_cast<float>(k) / 514.0f;
        return t;
    }();
    return table.data();
}

using ivalloc::Free;
using ivalloc::NewZeroed;

// Three-point smoothing over n values with the edge weights 0.75 / 0.25.
void SmoothEdges(const float *in, float *out, int n, const float *kernel) {
    // An edge has one neighbour only, so the missing 0.25 goes to the edge value itself and a flat
    // spectrum stays flat. Both edges read a neighbour, so n must be at least 2.
    out[0] = 0.75f * in[0] + 0.25f * in[1];
    ivvec::Smooth3(in, out, n, kernel[0], kernel[1], kernel[2]);
    out[n - 1] = 0.75f * in[n - 1] + 0.25f * in[n - 2];
}

}  // namespace

// The arrays stay null here, so PFProcess must not be called until Initialize has returned 0.
PostFilter::PostFilter() : nRate(kRate), nFrame(0), fNoiseFloor(kNoiseFloor) {}

PostFilter::~PostFilter() { Uninitialize(); }

int PostFilter::Initialize(int fftLength, int revbFlag, int peakFlag, int mapFlag, const POST_Config *config) {
    // Releases the arrays of an earlier call, so that the filter can be set up again with another
    // size.
    Uninitialize();
    nRevbFlag = revbFlag;
    nPeakFlag = peakFlag;
    nMapFlag = mapFlag;
    pConfig = config;
    nRate = kRate;
    nFrame = 0;
    nFFT = fftLength;
    nHop = fftLength / 2;
    nBin = fftLength / 2 + 1;
    // About 8000 samples, half a second at 16 kHz: for 512 points 8000 / 256 + 1 = 32 hops.
    nLongWin = 8000 / nHop + 1;
    nMinWin = 3;
    fSpeechMeasure = 0.0f;
    nBand = kBands;
    // Arrays of nElem values hold nHop bins and then the bands, so one loop can treat both alike.
    // For 512 points that is 256 + 24 = 280, and band 0 sits at index 256, the place of the
    // Nyquist bin.
    nElem = nHop + kBands;
    // Leaves before anything is allocated below, so after -1 the arrays are null.
    if (bank.Initialize(nRate, nHop, kBands) != 0 || nBin > kStoredBins) return -1;

    // The zeros matter: the holds, the previous gain and the speech power are read on the first
    // hop before they have been computed.
    pInPow = NewZeroed<float>(nElem);
    pPostSnr = NewZeroed<float>(nElem);
    pPowF = NewZeroed<float>(nBin);
    pPowRec = NewZeroed<float>(nBin);
    pMin = NewZeroed<float>(nBin);
    pMinRun = NewZeroed<float>(nBin);
    pNoise = NewZeroed<float>(nElem);
    pIntfHold = NewZeroed<float>(nElem);
    pPeakHold = NewZeroed<float>(nElem);
    pFloorRatio = NewZeroed<float>(nElem);
    pGainMin = NewZeroed<float>(nBin);
    pPriorS = NewZeroed<float>(nElem);
    pTotalNoise = NewZeroed<float>(nElem);
    pPrior = NewZeroed<float>(nElem);
    pPriorF = NewZeroed<float>(nBin);
    pV = NewZeroed<float>(nElem);
    pGainH1 = NewZeroed<float>(nElem);
    pGainB = NewZeroed<float>(nElem);
    pGain = NewZeroed<float>(nBin);
    pPostSnrPrev = NewZeroed<float>(nElem);
    pAlpha = NewZeroed<float>(nElem);
    pSpeechPow = NewZeroed<float>(nElem);
    pAbsence = NewZeroed<float>(nElem);
    pPresence = NewZeroed<float>(nElem);
    pRevb = NewZeroed<float>(nElem);
    return 0;
}

// Runs at the start of Initialize and from the destructor, so an array added there needs its Free
// here.
void PostFilter::Uninitialize() {
    Free(pInPow);
    Free(pPostSnr);
    Free(pPowF);
    Free(pPowRec);
    Free(pMin);
    Free(pMinRun);
    Free(pNoise);
    Free(pIntfHold);
    Free(pPeakHold);
    Free(pFloorRatio);
    Free(pGainMin);
    Free(pPriorS);
    Free(pTotalNoise);
    Free(pPrior);
    Free(pPriorF);
    Free(pV);
    Free(pGainH1);
    Free(pGainB);
    Free(pGain);
    Free(pPostSnrPrev);
    Free(pAlpha);
    Free(pSpeechPow);
    Free(pAbsence);
    Free(pPresence);
    Free(pRevb);
    bank.Uninitialize();
}

// Runs one hop. The order is fixed: the noise estimate needs pInPow, the gain needs the noise and
// both holds, and the output needs the gain. The input spectrum is read again in Get_Output and
// nothing is written to the output before that, which is what permits in-place filtering.
void PostFilter::PFProcess(PFIO *io) {
    ++nFrame;
    pInR = io->pInR;
    pInI = io->pInI;
    pIntf = io->pIntfPow;
    const float32x4_t decay = vdupq_n_f32(kIntfHoldDecay), zero = vdupq_n_f32(0.0f);
    int k = 0;
    for (; k + 4 <= nBin; k += 4) {
        vst1q_f32(pInPow + k, ivsimd::Power(vld1q_f32(pInR + k), vld1q_f32(pInI + k)));
        const float32x4_t intf = vld1q_f32(pIntf + k), held = vmulq_f32(decay, vld1q_f32(pIntfHold + k));
        // A louder value is taken at once, while a past one fades by 0.6 per hop: 1000 is followed
        // by 600 and 360 when the interference stops. Values under kHeldPowerFloor become 0, which
        // ends the fading.
        const float32x4_t kept = ivsimd::Max(held, intf);
        vst1q_f32(pIntfHold + k, vbslq_f32(ivvec::LessThanPositive(kept, ivvec::kHeldPowerFloor), zero, kept));
    }
    for (; k < nBin; ++k) {
        pInPow[k] = pInR[k] * pInR[k] + pInI[k] * pInI[k];
        const float kept = std::max(pIntf[k], kIntfHoldDecay * pIntfHold[k]);
        pIntfHold[k] = kept < ivvec::kHeldPowerFloor ? 0.0f : kept;
    }
    if (io->nNoPeakHold == 0 && nPeakFlag == 1) {
        for (k = 0; k + 4 <= nBin; k += 4) {
            const float32x4_t held = vmulq_f32(decay, vld1q_f32(pPeakHold + k)), in = vld1q_f32(pInPow + k);
            vst1q_f32(pPeakHold + k, ivsimd::Max(in, held));
        }
        for (; k < nBin; ++k) pPeakHold[k] = std::max(kIntfHoldDecay * pPeakHold[k], pInPow[k]);
    } else {
        // Clears bins and bands, so that the hold adds nothing to the total noise while off and
        // starts from 0 when it is allowed again.
        std::fill(pPeakHold, pPeakHold + nElem, 0.0f);
    }
    StationNoiseEst();
    // The late-reverberation estimate is not part of this build: its power stays 0.
    GainClc();
    Get_Output(io->pOutR, io->pOutI);
}

// Tracks the stationary noise per bin by a minimum search. The smoothed power is followed by a
// current minimum pMin and by pMinRun, the minimum since the last window end; the noise is updated
// only where the power stays near pMin or the input lies below the noise.
void PostFilter::StationNoiseEst() {
    const int n = nFrame;
    // The search window is 3 hops up to hop 9, 10 up to hop 49, 80 up to hop 199 and nLongWin from
    // then on. The short early windows let a poor first minimum be replaced soon.
    nMinWin = n <= 9 ? 3 : n <= 49 ? 10 : n <= 199 ? 80 : nLongWin;
    SmoothEdges(pInPow, pPowF, nBin, fKernel);
    // Seeds the search with the first spectrum. Minima left at 0 could not rise until the second
    // window end, and the noise would stay at 0 as long.
    if (n == 1) {
        for (int k = 0; k < nBin; ++k) {
            pPowRec[k] = pMin[k] = pMinRun[k] = pPowF[k];
            pNoise[k] = pInPow[k];
        }
    } else {
        ivvec::Blend(kRecKeep, pPowRec, kRecNew, pPowF, pPowRec, nBin);
    }
    int k = 0;
    // At a window end the finished window's minimum becomes pMin and the running one restarts from
    // the present power. Since pMin thus looks back one to two windows, a lasting rise of the
    // noise is accepted after two windows at most.
    if (n % nMinWin == 0) {
        for (; k + 4 <= nBin; k += 4) {
            const float32x4_t rec = vld1q_f32(pPowRec + k);
            vst1q_f32(pMin + k, ivvec::MinPower(rec, vld1q_f32(pMinRun + k)));
            vst1q_f32(pMinRun + k, rec);
        }
        for (; k < nBin; ++k) {
            pMin[k] = std::min(pPowRec[k], pMinRun[k]);
            pMinRun[k] = pPowRec[k];
        }
    } else {
        for (; k + 4 <= nBin; k += 4) {
            const float32x4_t rec = vld1q_f32(pPowRec + k);
            vst1q_f32(pMinRun + k, ivvec::MinPower(vld1q_f32(pMinRun + k), rec));
            vst1q_f32(pMin + k, ivvec::MinPower(vld1q_f32(pMin + k), rec));
        }
        for (; k < nBin; ++k) {
            pMinRun[k] = std::min(pMinRun[k], pPowRec[k]);
            pMin[k] = std::min(pMin[k], pPowRec[k]);
        }
    }
    const float32x4_t ratio = vdupq_n_f32(kMinRatio), keep = vdupq_n_f32(kNoiseKeep), fresh = vdupq_n_f32(kNoiseNew);
    for (k = 0; k + 4 <= nBin; k += 4) {
        const float32x4_t in = vld1q_f32(pInPow + k), noise = vld1q_f32(pNoise + k);
        // With a minimum of 100, a smoothed power of 250 updates the noise, while 400 is taken for
        // speech and freezes it. The second condition lets the estimate fall whenever the input is
        // below it.
        const uint32x4_t update =
            vorrq_u32(ivsimd::GreaterNonNegative(vmulq_f32(ratio, vld1q_f32(pMin + k)), vld1q_f32(pPowRec + k)),
                      ivsimd::GreaterNonNegative(noise, in));
        // Moves 3 % of the way per hop: noise 100 and input 200 give 103.
        vst1q_f32(pNoise + k, vbslq_f32(update, vmlaq_f32(vmulq_f32(keep, noise), fresh, in), noise));
    }
    for (; k < nBin; ++k) {
        if (pPowRec[k] < kMinRatio * pMin[k] || pInPow[k] < pNoise[k])
            pNoise[k] = kNoiseKeep * pNoise[k] + kNoiseNew * pInPow[k];
    }
}

// Computes pGain from the powers of this hop and the state of the last one. On entry pGainH1,
// pPostSnrPrev and pSpeechPow still hold the previous hop's values, so the prior must be computed
// before LsaGain and the speech power update overwrite them. Bins and bands pass through the same
// steps; the bands then supply the gain floor, the speech presence and the limit for the bins.
void PostFilter::GainClc() {
    const float *w = g_Noise_Weight();
    const float32x4_t noiseFloor = vdupq_n_f32(fNoiseFloor);
    int k = 0;
    for (; k + 4 <= nBin; k += 4) {
        const float32x4_t stationary = vaddq_f32(vld1q_f32(pNoise + k), vld1q_f32(pRevb + k));
        const float32x4_t t =
            vaddq_f32(vmlaq_f32(vld1q_f32(pIntfHold + k), vld1q_f32(w + k), stationary), vld1q_f32(pPeakHold + k));
        // The added floor of 1 keeps the divisor positive: digital silence gives a ratio of 0, not
        // 0 / 0.
        vst1q_f32(pTotalNoise + k, vaddq_f32(t, noiseFloor));
    }
    for (; k < nBin; ++k) pTotalNoise[k] = pIntfHold[k] + w[k] * (pNoise[k] + pRevb[k]) + pPeakHold[k] + fNoiseFloor;
        // Band values go behind the first nHop bins (over the Nyquist bin).
#if defined(__ARM_NEON)
    // The board takes them one by one (the batch would only add its pointer tables there).
    bank.Freq2Bark(pInPow, pInPow + nHop);
    bank.Freq2Bark(pIntfHold, pIntfHold + nHop);
    bank.Freq2Bark(pPeakHold, pPeakHold + nHop);
    bank.Freq2Bark(pNoise, pNoise + nHop);
    bank.Freq2Bark(pRevb, pRevb + nHop);
    bank.Freq2Bark(pTotalNoise, pTotalNoise + nHop);
#else
    // The two lists are matched by position and must name the same six arrays as the single calls
    // above.
    const float *const spectra[] = {pInPow, pIntfHold, pPeakHold, pNoise, pRevb, pTotalNoise};
    float *const bands[] = {pInPow + nHop, pIntfHold + nHop, pPeakHold + nHop,
                            pNoise + nHop, pRevb + nHop,     pTotalNoise + nHop};
    bank.Freq2Bark(spectra, bands, 6);
#endif

    const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f), alphaMax = vdupq_n_f32(kAlphaMax);
    int i = 0;
    for (; i + 4 <= nElem; i += 4) {
        const float32x4_t total = vld1q_f32(pTotalNoise + i), speech = vld1q_f32(pSpeechPow + i);
        const float32x4_t gamma = ivsimd::DivLanes(vld1q_f32(pInPow + i), total);
        const float32x4_t share = ivsimd::DivLanes(speech, vaddq_f32(speech, total));
        // Alpha is 0.9 without past speech and falls as speech dominates. Speech 300 against noise
        // 100 has a share of 0.75 and gives 0.9 - 0.9 * 0.5625 = 0.394, so the prior then follows
        // the current hop more closely.
        const float32x4_t alpha = vsubq_f32(alphaMax, vmulq_f32(vmulq_f32(alphaMax, share), share));
        const float32x4_t g = vld1q_f32(pGainH1 + i);
        const float32x4_t excess = vsubq_f32(gamma, one);
        const float32x4_t kept = vmulq_f32(vmulq_f32(vmulq_f32(alpha, g), g), vld1q_f32(pPostSnrPrev + i));
        vst1q_f32(pPostSnr + i, gamma);
        vst1q_f32(pAlpha + i, alpha);
        // Decision-directed prior: the last hop's cleaned ratio weighted by alpha, plus the
        // present excess over the noise. On the first hop the old part is 0, so a ratio of 11
        // gives 0.1 * 10 = 1.
        vst1q_f32(pPrior + i, vmlaq_f32(kept, vsubq_f32(one, alpha), ivsimd::Max(zero, excess)));
        vst1q_f32(pPostSnrPrev + i, gamma);
    }
    for (; i < nElem; ++i) {
        const float gamma = pInPow[i] / pTotalNoise[i];
        pPostSnr[i] = gamma;
        const float share = pSpeechPow[i] / (pSpeechPow[i] + pTotalNoise[i]);
        pAlpha[i] = kAlphaMax - kAlphaMax * share * share;
        pPrior[i] =
            pAlpha[i] * pGainH1[i] * pGainH1[i] * pPostSnrPrev[i] + (1.0f - pAlpha[i]) * std::max(gamma - 1.0f, 0.0f);
        pPostSnrPrev[i] = gamma;
    }
    // Also raises pPrior to at least 0.1 in place and writes pV; the two calls below rely on both,
    // so it has to come first.
    pfkernels::LsaGain(pPrior, pPostSnr, pV, pGainH1, nElem);
    Prior_smoothing();
    Spp_clc();
    bank.Bark2Freq(pGainH1 + nHop, pGainB);
    // Gives the bands their own gain as reference. In the loop below their limit is then three
    // times themselves and leaves them unchanged.
    std::copy(pGainH1 + nHop, pGainH1 + nElem, pGainB + nHop);
    const float32x4_t bandLimit = vdupq_n_f32(kGainBandLimit), speechNew = vdupq_n_f32(kSpeechNew),
                      speechKeep = vdupq_n_f32(kSpeechKeep);
    for (i = 0; i + 4 <= nElem; i += 4) {
        const float32x4_t h = vld1q_f32(pGainH1 + i), limit = vmulq_f32(bandLimit, vld1q_f32(pGainB + i));
        // Holds back a single bin that stands out from its band: a bin gain of 0.9 in a band with
        // 0.1 is cut to 0.3.
        const float32x4_t g = ivsimd::Min(limit, h);
        vst1q_f32(pGainH1 + i, g);
        // Uses the limited gain, and is read by the next hop's alpha. Gain 0.5, power 1000 and an
        // old value of 100 give 200 + 20 = 220.
        vst1q_f32(pSpeechPow + i, vmlaq_f32(vmulq_f32(vmulq_f32(vmulq_f32(speechNew, g), g), vld1q_f32(pInPow + i)),
                                            speechKeep, vld1q_f32(pSpeechPow + i)));
    }
    for (; i < nElem; ++i) {
        pGainH1[i] = std::min(pGainH1[i], kGainBandLimit * pGainB[i]);
        pSpeechPow[i] = kSpeechNew * pGainH1[i] * pGainH1[i] * pInPow[i] + kSpeechKeep * pSpeechPow[i];
    }
    pfkernels::BinGain(pGainB, pGainH1, pGainMin, pPresence, pGain, nHop);
    // BinGain fills only the first nHop bins. The Nyquist bin has lost its place in the shared
    // arrays to band 0, so it is muted here.
    pGain[nBin - 1] = 0.0f;
}

// Smooths the prior over time and derives from its band mean the speech measure d, which sets the
// gain floor here and the absence probability in Spp_clc. It must therefore run before Spp_clc.
void PostFilter::Prior_smoothing() {
    SmoothEdges(pPrior, pPriorF, nHop, fKernel);
    ivvec::Blend(kZetaKeep, pPriorS, kZetaNew, pPriorF, pPriorS, nHop);
    float mean = 0.0f;
    for (int i = nHop; i < nElem; ++i) {
        pPriorS[i] = kZetaKeep * pPriorS[i] + kZetaNew * pPrior[i];
        mean += pPriorS[i];
    }
    mean /= static_cast<float>(nBand);
    // Maps the mean into 0.1 up to just under 1: a mean of 0.1 gives 0.46, a mean of 1.35 gives
    // 0.91.
    const float d = 0.9f * mean / (mean + 0.15f) + 0.1f;
    fSpeechMeasure = d;
    // Interpolates in dB between the two floors. For d = 0.46 this is -11.8 dB, a factor of about
    // 0.066; for d = 0.91 it is -8.6 dB, about 0.137.
    const float floorLevel = std::pow(10.0f, ((1.0f - d) * kFloorLowDb + d * kFloorHighDb) / 10.0f);
    for (int i = nHop; i < nElem; ++i) {
        // Each noise source brings its own floor factor, weighted by its part of the total noise.
        // Where interference dominates, the result is close to floorLevel; only that part moves
        // with d.
        const float r = (kPeakFactor * pPeakHold[i] + floorLevel * pIntfHold[i] + kNoiseFactor * pNoise[i] +
                         kNoiseFactor * pRevb[i]) /
                        pTotalNoise[i];
        pFloorRatio[i] = std::min(r, 1.0f);
    }
    bank.Bark2Freq(pFloorRatio + nHop, pGainMin);
}

// Finds per band the probability p that speech is present, from the absence probability q, the
// prior and v, and spreads it to the bins. Needs fSpeechMeasure and pPriorS from Prior_smoothing
// and pV from LsaGain.
void PostFilter::Spp_clc() {
    const float d = fSpeechMeasure;
    const float c = fNoiseFloor;
    for (int i = nHop; i < nElem; ++i) {
        // More speech overall and a higher smoothed prior both lower q. With c = 1, d = 0.91 and a
        // smoothed prior of 1.35, q is about 0.47; with 0.46 and 0.1 it is about 0.74.
        const float q = std::min(1.0f - d * (0.2f + 0.8f / (c + 1.0f + 0.15f / (c + pPriorS[i]))), kAbsenceMax);
        pAbsence[i] = q;
        float p = 0.0f;
        // From q = 0.9 upwards p stays 0, which also keeps 1 - q well away from 0 in the division.
        // For q = 0.5, prior 3 and v = 2, p = 1 / (1 + 4 * 0.135) = 0.65.
        if (q < kAbsenceCut) p = std::min(1.0f / (1.0f + q / (1.0f - q) * (1.0f + pPrior[i]) * std::exp(-pV[i])), 1.0f);
        pPresence[i] = p;
    }
    bank.Bark2Freq(pPresence + nHop, pPresence);
    // From here on the band part of pPresence holds q, not p. The copy must follow Bark2Freq,
    // which reads p from that place.
    std::copy(pAbsence + nHop, pAbsence + nElem, pPresence + nHop);
}

void PostFilter::Get_Output(float *outReal, float *outImag) {
    const float32x4_t knee = vdupq_n_f32(kMapKnee), zero = vdupq_n_f32(0.0f);
    int k = 0;
    for (; k + 4 <= nBin; k += 4) {
        float32x4_t g = vld1q_f32(pGain + k);
        // Gains up to 0.2 become 0.3, 1 stays 1 and 2.5 becomes 2.31, so a mapped beam is never
        // fully muted; even the Nyquist bin, whose gain is 0, passes at 0.3. pGain itself keeps
        // the unmapped value.
        if (nMapFlag == 1) {
            const float32x4_t above = vsubq_f32(g, knee);
            g = vmlaq_f32(vdupq_n_f32(kMapFloor), vdupq_n_f32(kMapSlope), ivsimd::Max(zero, above));
        }
        // Scaling both parts by one real gain keeps the phase.
        vst1q_f32(outReal + k, vmulq_f32(vld1q_f32(pInR + k), g));
        vst1q_f32(outImag + k, vmulq_f32(vld1q_f32(pInI + k), g));
    }
    for (; k < nBin; ++k) {
        float g = pGain[k];
        if (nMapFlag == 1) g = kMapFloor + kMapSlope * std::max(g - kMapKnee, 0.0f);
        outReal[k] = pInR[k] * g;
        outImag[k] = pInI[k] * g;
    }
}

namespace pfkernels {
// Turns the prior xi and the posterior ratio into v = ratio * xi / (1 + xi) and the gain xi / (1 +
// xi) * exp(E(v) / 2), E being an approximated exponential integral. Prior is input and output at
// once. Any change of the rule belongs in LsaGainRef too.
void LsaGain(float *prior, const float *postSnr, float *v, float *gainH1, int n) {
    using namespace ivsimd;
    const float *const in[2] = {prior, postSnr};
    float *const out[3] = {prior, v, gainH1};
    ivvec::ForLanes(in, out, n, [](const float32x4_t *a, float32x4_t *b) {
        const float32x4_t one = vdupq_n_f32(1.0f);
        const uint32x4_t low = ivvec::LessThanPositive(a[0], kPriorMin);
        const float32x4_t xi = vbslq_f32(low, vdupq_n_f32(kPriorMin), a[0]);
        const float32x4_t xiShare = DivLanes(xi, vaddq_f32(xi, one));
        float32x4_t v =
            vbslq_f32(low, vmulq_f32(a[1], vdupq_n_f32(kPriorMinV)), DivLanes(vmulq_f32(a[1], xi), vaddq_f32(xi, one)));
        // The lower bound keeps the logarithm finite when the input power, and with it v, is 0; it
        // also limits the exponent to about 3.15.
        v = ivvec::RaiseTo(v, kVMin);
        v = ivvec::LowerTo(v, kVMax);
        const float32x4_t e = vmulq_f32(vdupq_n_f32(0.5f), ivvec::ExpIntegral(v));
        b[0] = xi;
        b[1] = v;
        b[2] = vmulq_f32(xiShare, ivvec::Exp(e));
    });
}

void LsaGainRef(float *prior, const float *postSnr, float *v, float *gainH1, int n) {
    for (int i = 0; i < n; ++i) {
        float x;
        if (prior[i] < kPriorMin) {
            prior[i] = kPriorMin;
            x = postSnr[i] * kPriorMinV;
        } else {
            x = postSnr[i] * prior[i] / (prior[i] + 1.0f);
        }
        x = std::min(std::max(x, kVMin), kVMax);
        v[i] = x;
        float e;
        // The three pieces nearly meet: at 0.1 the first two give 1.70 and 1.71 before halving,
        // and at 1 the last two both give 0.166.
        if (x < 0.1f)
            e = 0.5f * (-2.3f * std::log10(x) - 0.6f);
        else if (x < 1.0f)
            e = 0.5f * (0.166f - 1.544f * std::log10(x));
        else
            e = 0.5f * std::pow(10.0f, -0.52f * x - 0.26f);
        // Prior 3 and ratio 4 give v = 3, an exponent of 0.0076 and a gain of 0.75 * 1.0076 =
        // 0.756.
        gainH1[i] = prior[i] / (prior[i] + 1.0f) * std::exp(e);
    }
}

void BinGain(const float *gainB, const float *gainH1, const float *gainMin, const float *presence, float *gain, int n) {
    const float *const in[4] = {gainB, gainH1, gainMin, presence};
    float *const out[1] = {gain};
    ivvec::ForLanes(in, out, n, [](const float32x4_t *a, float32x4_t *b) {
        const float32x4_t one = vdupq_n_f32(1.0f), zero = vdupq_n_f32(0.0f);
        const float32x4_t gb = a[0], gMin = a[2], p = a[3];
        // The band gain acts as its own weight: a strong band follows the bin gain, a weak one
        // falls back to the band gain. Band 0.8 and bin 0.5 give 0.4 + 0.16 = 0.56.
        float32x4_t g = vaddq_f32(vmulq_f32(gb, a[1]), vmulq_f32(vsubq_f32(one, gb), gb));
        g = ivsimd::Max(gMin, g);
        // G^p G_min^(1 - p) as one exponential. Where p is 0 or 1 (no speech, or speech for sure:
        // often whole vectors) the result is G_min or G exactly, as pow gives it, also of 0 and NaN;
        // a subnormal power counts as 0 on both builds (NEON would flush it in the product).
        const float32x4_t q = vsubq_f32(one, p);
        // A magnitude pattern below 0x00800000 has a zero exponent field, so this matches 0 and
        // the subnormals of either sign.
        const uint32x4_t absent = ivsimd::LessBelowSignBit(ivsimd::AbsBits(p), 0x00800000u);
        const uint32x4_t sure = ivsimd::LessBelowSignBit(ivsimd::AbsBits(q), 0x00800000u);
        float32x4_t mixed = zero;
        // The logarithms and the exponential are skipped when all four lanes are already decided.
        // Otherwise G = 0.56, minimum 0.1 and p = 0.5 give sqrt(0.056) = 0.24.
        if (ivsimd::AnyLane(vmvnq_u32(vorrq_u32(absent, sure))))
            mixed = ivvec::Exp(vmlaq_f32(vmulq_f32(p, ivvec::Log(g)), q, ivvec::Log(gMin)));
        g = vbslq_f32(absent, gMin, vbslq_f32(sure, g, mixed));
        b[0] = ivvec::LowerTo(g, kGainMax);
    });
}

void BinGainRef(const float *gainB, const float *gainH1, const float *gainMin, const float *presence, float *gain,
                int n) {
    for (int k = 0; k < n; ++k) {
        float g = std::max(gainB[k] * gainH1[k] + (1.0f - gainB[k]) * gainB[k], gainMin[k]);
        const float p = presence[k];
        // With p = 0 the first power is 1 and the minimum gain remains; with p = 1 it is the
        // reverse. The vector version picks these two cases explicitly.
        g = std::pow(g, p) * std::pow(gainMin[k], 1.0f - p);
        gain[k] = std::min(g, kGainMax);
    }
}

}  // namespace pfkernels
