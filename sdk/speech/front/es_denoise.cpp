/*
 * Denoises a frame by weighting its spectrum with per-bin gains and transforming it back. Process
 * updates the noise estimate from smoothed powers and their minima, then recomputes the SNRs with
 * that estimate to get the gains. Each frame depends on the previous one through the state: noise,
 * minima, averaged SNR and the G_H1^2 gamma term. Reset must therefore come before the first
 * frame, and frames must arrive in order. Powers share one fixed scale whatever the block exponent
 * of the transform, so they compare across frames.
 */
#include "es_denoise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fix_assert.h"
#include "fix_math.h"
#include "fix_tables.h"

namespace {

constexpr int32_t kQ15One = 32768;
constexpr int32_t kQ10One = 1024;
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int kFreezeFrames = 13;  // the running minima follow S this long after reset
constexpr int kSubWindow = 10;
constexpr int32_t kSaturation = 32760;

// Power-like quantities never wrap: a loud frame saturates them.
inline int32_t SatPower(int64_t v) {
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), kInt32Max));
}

inline int16_t Clamp16(int32_t v) { return static_cast<int16_t>(std::min(std::max(v, -32768), 32767)); }

// The table holds one half of a symmetric window: j = 128 reads entry 127 and j = 255 reads entry
// 0.
inline int32_t Window(int j) { return kNrHalfWindow[j < 128 ? j : 255 - j]; }

// num / den as a ratio with `frac` fraction bits, normalising num by up to `frac` bits first.
inline int32_t Ratio(int32_t num, int32_t den, int32_t frac) {
    // When num lacks headroom for all frac bits, den gives up the rest, so the quotient keeps its
    // scale and fits 32 bits even with d = 1. For 3000 / 1000 with 10 bits: 3072000 / 1000 = 3072,
    // which is 3.0 in Q10.
    const int32_t b = std::min(FixNorm32(num), frac);
    const int64_t d = std::max<int32_t>(den >> (frac - b), 1);
    return static_cast<int32_t>((static_cast<int64_t>(num) << b) / d);
}

// A-priori SNR from the previous frame's G_H1^2 gamma and this frame's gamma (decision-directed).
inline int32_t PrioriSnr(int32_t k, int32_t gamma) {
    // The constant 6451 is what the formula yields at gamma = 65535, so the term levels off there
    // without a jump and the product stays in 32 bits.
    const int32_t term = gamma < 65536 ? ((std::max(gamma - kQ10One, 0) * 3277) >> 15) : 6451;
    // The floor of 16 (1/64 in Q10) keeps the SNR from reaching zero however quiet the bin is.
    return std::max(FixMul(k, 29491) + term, 16);
}

inline int32_t WienerQ15(int32_t xi) {
    // Computes xi / (1 + xi): xi = 3072 (3.0) gives 3072 * 32768 / 4096 = 24576, or 0.75.
    return static_cast<int32_t>((static_cast<int64_t>(xi) * kQ15One) / (xi + kQ10One));
}

inline int32_t PosteriorV(int32_t gamma, int32_t xi) {
    return static_cast<int32_t>((static_cast<int64_t>(std::min(gamma, 65535)) * WienerQ15(xi)) >> 15);
}

// Speech presence probability (Q15) for the absence probability q (Q15).
int32_t SpeechPresence(int32_t q, int32_t xi, int32_t v) {
    // Evaluates p = (1 - q) / ((1 - q) + q (1 + xi) exp(-v)). With q = 16384, xi = 1024 and v = 0,
    // both a and b are 32768, so p = 16384 * 32768 / 49152 = 10922, one third. As b is not
    // negative, p does not exceed one.
    const int32_t a = static_cast<int32_t>(std::min<int64_t>((static_cast<int64_t>(kQ10One + xi) * q) >> 10, 65535));
    // v can reach 65535, hence the clamp to 16 bits; the factor 32 takes the exponential from Q10
    // to Q15.
    const int32_t e = FixExp(10, Clamp16(-v)) * 32;
    const int64_t b = (static_cast<int64_t>(a) * e) >> 15;
    const int64_t num = kQ15One - q;
    const int64_t den = std::max<int64_t>(num + b, 1);
    return static_cast<int32_t>(std::min<int64_t>((num * kQ15One) / den, kInt32Max));
}

// Speech-absence mapping of a Q10 value into a Q15 probability.
int32_t AbsenceMap(int32_t value) {
    const int32_t t = FixMul(FixLn(value, 10), 14231) >> 7;
    // The result rises with the value, and the caller subtracts the product of such terms from
    // one. The pieces nearly meet: t = -32767 gives 33, t = -16385 gives 2 * 16366 + 33 = 32765,
    // and beyond that it is one.
    if (t < -32767) return 33;
    if (t <= -16385) return 2 * (((t + 32768) * 32735) >> 15) + 33;
    return kQ15One;
}

inline uint8_t BitReverse8(uint32_t i) {
    uint32_t r = 0;
    for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    return static_cast<uint8_t>(r);
}

// In-place 256-point radix-2 transform with Q15 twiddles; sign -1 forward, +1 inverse (unscaled).
void Fft256(int64_t* re, int64_t* im, int sign) {
    for (uint32_t i = 0; i < kNrFrame; ++i) {
        const uint32_t j = BitReverse8(i);
        // Swapping only when j > i exchanges each pair once; without the test the second visit
        // would undo the first.
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= kNrFrame; len <<= 1) {
        const int half = len / 2;
        // The twiddle tables are indexed for the full length, so short stages stride through them:
        // length 2 uses entry 0 only, length 256 uses 0..127.
        const int step = kNrFrame / len;
        for (int start = 0; start < kNrFrame; start += len) {
            for (int k = 0; k < half; ++k) {
                const int64_t wr = kNrCos[k * step];
                const int64_t wi = sign < 0 ? kNrSin[k * step] : -static_cast<int64_t>(kNrSin[k * step]);
                const int a = start + k;
                const int b = a + half;
                const int64_t tr = (re[b] * wr - im[b] * wi + 16384) >> 15;
                const int64_t ti = (re[b] * wi + im[b] * wr + 16384) >> 15;
                // The lower output must be written first, since it needs re[a] and im[a] before tr
                // and ti are added to them.
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

int64_t RoundShift(int64_t v, int s) { return s > 0 ? (v + (int64_t{1} << (s - 1))) >> s : v; }

// Forward transform with block scaling: the windowed frame is brought to 14 bits, transformed, and
// the spectrum cut to 16 bits; returns the exponent a, the spectrum being DFT / 2^(18 - a).
int32_t ForwardTransform(FixFrontNRState* st) {
    // OR-ing the magnitudes preserves the top bit of the largest, which is all the normalisation
    // needs. Starting from 32768 keeps the mask nonzero for a silent frame and limits how far a
    // quiet one is scaled up.
    int32_t m = 32768;
    for (int j = 0; j < kNrFrame; ++j) m |= st->pWin[j] < 0 ? -st->pWin[j] : st->pWin[j];
    const int32_t s0 = std::min(17, 18 - FixNorm32(m));
    int64_t re[kNrFrame], im[kNrFrame];
    for (int j = 0; j < kNrFrame; ++j) {
        re[j] = st->pWin[j] >> s0;
        im[j] = 0;
    }
    Fft256(re, im, -1);
    int64_t peak = 0;
    for (int k = 0; k < kNrFrame; ++k) peak = std::max({peak, re[k] < 0 ? -re[k] : re[k], im[k] < 0 ? -im[k] : im[k]});
    // s1 is the smallest rounded shift at which the largest component fits 16 bits. One shift
    // serves all bins, so their relative levels survive.
    int s1 = 0;
    while (RoundShift(peak, s1) > 32767) ++s1;
    for (int k = 0; k < kNrFrame; ++k) {
        st->pXRe[k] = Clamp16(static_cast<int32_t>(RoundShift(re[k], s1)));
        st->pXIm[k] = Clamp16(static_cast<int32_t>(RoundShift(im[k], s1)));
    }
    return 18 - (s0 + s1);
}

void Analyse(FixFrontNRState* st, int32_t* pPower, int32_t* pShift) {
    for (int j = 0; j < kNrFrame; ++j) st->pWin[j] = static_cast<int32_t>(st->pIn[j]) * Window(j);
    const int32_t a = ForwardTransform(st);
    // The spectrum is DFT / 2^(18 - a), so its square carries 2^(36 - 2a); another 2a + 4 bits
    // bring every frame to DFT^2 / 2^40. For a = 3 that is 30 + 10. A negative shift means a loud
    // frame and goes left.
    const int32_t shift = 2 * a + 4;
    for (int k = 0; k < kNrBins; ++k) {
        const int64_t e =
            static_cast<int64_t>(st->pXRe[k]) * st->pXRe[k] + static_cast<int64_t>(st->pXIm[k]) * st->pXIm[k];
        pPower[k] = SatPower(shift >= 0 ? e >> shift : (shift > -32 ? e << -shift : kInt32Max));
    }
    *pShift = a;
}

// Spectral smoothing over three neighbours, 1/4 1/2 1/4, each term divided on its own.
template <typename T>
int32_t Smooth3(const T* x, int k) {
    // Dividing before adding keeps the sum within 32 bits for saturated powers. The end bins have
    // one neighbour and do not renormalise, so their weights add up to 3/4.
    int32_t v = x[k] / 2;
    if (k > 0) v += x[k - 1] / 4;
    if (k < kNrBins - 1) v += x[k + 1] / 4;
    return v;
}

// The five stored minima of one bin after a sub-window closes; returns their least.
int32_t CloseSubWindow(int32_t* store, int k, int32_t entering, bool fill) {
    int32_t least = entering;
    for (int i = 0; i < kNrMinima - 1; ++i) {
        int32_t& slot = store[i * kNrBins + k];
        // Moves every minimum one sub-window down, dropping the oldest in row 0; ascending order
        // reads each row before it is overwritten. With fill, all rows take the entering value.
        slot = fill ? entering : store[(i + 1) * kNrBins + k];
        least = std::min(least, slot);
    }
    store[(kNrMinima - 1) * kNrBins + k] = entering;
    return least;
}

}  // namespace

FixFrontNRState* FixFrontNRStateOf(void* pObj) {
    // Rounding up can skip up to 3 bytes, which the size assertion in the header allows for.
    const uintptr_t p = (reinterpret_cast<uintptr_t>(pObj) + 3u) & ~static_cast<uintptr_t>(3u);
    return reinterpret_cast<FixFrontNRState*>(p);
}

ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Create(void* pObj, int32_t* pnSize) {
    URVO_FRONT_ASSERT((0) != pnSize);
    if (pObj == nullptr) {
        *pnSize = kFixFrontNRBytes;
        return FIX_FRONT_NR_SIZE;
    }
    if (*pnSize < kFixFrontNRBytes) return FIX_FRONT_NR_TOO_SMALL;
    return ivXELUFixFrontVAD_AiNR_Reset(pObj);
}

ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Reset(void* pObj) {
    URVO_FRONT_ASSERT((0) != pObj);
    FixFrontNRState* st = FixFrontNRStateOf(pObj);
    std::memset(st, 0, sizeof(*st));
    st->nFirstBin = 4;
    st->nLastBin = 80;
    st->nBias = 50000;
    for (int k = 0; k < kNrBins; ++k) {
        st->pG[k] = 0;
        // A previous G_H1^2 gamma of 1.0 gives the first frame a neutral starting SNR.
        st->pK[k] = kQ10One;
    }
    return FIX_FRONT_NR_OK;
}

void FixFrontNRForwardPower(FixFrontNRState* st, const int16_t* pSamples, int32_t* pPower) {
    std::memcpy(st->pIn, pSamples, sizeof(st->pIn));
    int32_t a = 0;
    // The exponent is dropped because the powers already have the fixed scale. The frame counter
    // and noise estimates stay untouched.
    Analyse(st, pPower, &a);
}

ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Process(void* pObj, const int16_t* pSamples, int32_t nSamples, int32_t* pE,
                                                  int32_t* pE8, int32_t* pNoiseLevel) {
    URVO_FRONT_ASSERT((0) != pObj);
    if (pSamples == nullptr) return FIX_FRONT_NR_BAD_INPUT;
    // A rejected frame leaves the state as it was, so the sequence can continue with the next good
    // one.
    if (nSamples != kNrFrame) {
        if (pE) *pE = 0;
        if (pE8) *pE8 = 0;
        return FIX_FRONT_NR_BAD_INPUT;
    }
    FixFrontNRState* st = FixFrontNRStateOf(pObj);
    const int l = st->nFirstBin;
    const int m = st->nLastBin;
    std::memcpy(st->pIn, pSamples, sizeof(st->pIn));
    std::memset(st->pOut, 0, sizeof(st->pOut));

    int32_t P[kNrBins];
    int32_t a = 0;
    Analyse(st, P, &a);
    const bool first = st->nFrame == 0;
    if (first) {
        // Seeding the noise with the first frame's own power makes gamma 1.0 in each nonzero bin,
        // instead of dividing by the zeros left by reset.
        for (int k = 0; k < kNrBins; ++k) st->pLambda[k] = st->pLambdaRaw[k] = st->pSbar[k] = P[k];
    }

    // A-posteriori and a-priori SNR with the noise estimate of the previous frame.
    int32_t xi4[kNrBins], v4[kNrBins];
    for (int k = 0; k < kNrBins; ++k) {
        const int32_t gamma = Ratio(P[k], st->pLambda[k], 10);
        xi4[k] = PrioriSnr(st->pK[k], gamma);
        v4[k] = PosteriorV(gamma, xi4[k]);
        st->pXi[k] = static_cast<uint16_t>(std::min(xi4[k], 65535));
    }

    // Smoothed powers and their running minima; noise-only bins feed the conditional power.
    for (int k = 0; k < kNrBins; ++k) {
        const int32_t sf = Smooth3(P, k);
        if (first) {
            st->pS[k] = st->pSt[k] = sf;
        } else {
            st->pS[k] = SatPower(int64_t{FixMul(st->pS[k], 29491)} + FixMul(sf, 3277));
        }
        if (st->nFrame <= kFreezeFrames) {
            st->pSmin[k] = st->pStmp[k] = st->pSt[k] = st->pStmin[k] = st->pSttmp[k] = st->pS[k];
        } else {
            st->pSmin[k] = std::min(st->pSmin[k], st->pS[k]);
            st->pStmp[k] = std::min(st->pStmp[k], st->pS[k]);
            // A bin counts as noise when its power is below about 7.6 times the minimum and its
            // smoothed power below about 2.8 times. Otherwise pSt is fed back to itself and holds,
            // up to rounding, so speech does not raise it.
            const bool noiseOnly = FixMul(P[k], 4291) < st->pSmin[k] && FixMul(st->pS[k], 11820) < st->pSmin[k];
            st->pSt[k] = SatPower(int64_t{FixMul(st->pSt[k], 29491)} + FixMul(noiseOnly ? P[k] : st->pSt[k], 3277));
            st->pStmin[k] = std::min(st->pStmin[k], st->pSt[k]);
            st->pSttmp[k] = std::min(st->pSttmp[k], st->pSt[k]);
        }
    }

    // Raw noise estimate with the speech-presence controlled smoothing.
    for (int k = 0; k < kNrBins; ++k) {
        const int32_t gammaMin = FixMul(Ratio(P[k], st->pStmin[k], 10), 19740);
        const int32_t zeta = FixMul(Ratio(st->pS[k], st->pStmin[k], 10), 19740);
        // Alpha of one with h = 0 holds the estimate, the outcome when the bin stands well above
        // its minimum. If S is 3 times pStmin, zeta = 3072 * 19740 >> 15 = 1850, over 1709, so the
        // noise is frozen.
        int32_t alpha = kQ15One;
        int64_t h = 0;
        if (zeta < 65536) {
            const bool z = zeta > 1709;
            if (gammaMin > 3071 || z) {
                alpha = kQ15One;
            } else if (gammaMin <= kQ10One) {
                // 27853 and 4915 sum to 32768, so the noise moves 15% towards the current power.
                alpha = 27853;
                h = FixMul(P[k], 4915);
            } else {
                // q falls linearly from near one at gammaMin = 1024 to near zero at 3071; 2048
                // gives 16384, a half. The more probable speech is, the closer alpha gets to one
                // and the less of this frame enters the noise.
                const int32_t q = (3072 - gammaMin) * 16;
                const int32_t p = SpeechPresence(q, xi4[k], v4[k]);
                if (p < 65536) {
                    alpha = 27853 + FixMul(p, 4915);
                    h = FixMul(P[k], kQ15One - alpha);
                } else {
                    alpha = 37682;
                    h = -static_cast<int64_t>(FixMul(P[k], 4914));
                }
            }
        }
        st->pLambdaRaw[k] = SatPower(FixMul(st->pLambdaRaw[k], alpha) + h);
    }

    // Minimum search in sub-windows of 10 frames. The stored minima are zero after reset, which
    // would hold the minima (and the noise estimate) at zero for five sub-windows: the first close
    // fills all five instead.
    if (++st->nSubWin >= kSubWindow) {
        st->nSubWin = 0;
        // nFrame is still 9 at the first close and 19 at the second, so only the first one fills.
        const bool fill = st->nFrame < kSubWindow;
        for (int k = 0; k < kNrBins; ++k) {
            st->pSmin[k] = CloseSubWindow(st->pSminStore, k, st->pStmp[k], fill);
            // The new sub-window restarts from the current value, letting the minimum rise once
            // older sub-windows have left the store.
            st->pStmp[k] = st->pS[k];
            st->pStmin[k] = CloseSubWindow(st->pStminStore, k, st->pSttmp[k], fill);
            st->pSttmp[k] = st->pSt[k];
        }
    }

    for (int k = 0; k < kNrBins; ++k) {
        // Widening before the factor 4 lets SatPower catch an overflow. The gains below already
        // use this estimate, as do the next frame's first SNRs.
        st->pLambda[k] = SatPower(int64_t{4} * FixMul(st->pLambdaRaw[k], st->nBias));
        st->pZetaBar[k] = static_cast<uint16_t>(FixMul(st->pZetaBar[k], 22938) + FixMul(xi4[k], 9830));
    }

    // Speech-absence probability: local, global and frame terms.
    int32_t pLocal[kNrBins], pGlobal[kNrBins];
    int32_t localSum = 0;
    for (int k = 0; k < kNrBins; ++k) {
        pLocal[k] = AbsenceMap(Smooth3(st->pZetaBar, k));
        int64_t g = 0;
        for (int j = -15; j <= 15; ++j) {
            if (k + j >= 0 && k + j < kNrBins) g += static_cast<int64_t>(kNrHann31[j + 15]) * st->pZetaBar[k + j];
        }
        pGlobal[k] = AbsenceMap(static_cast<int32_t>(g >> 15));
        if (k >= 2 && k <= 126) localSum += pLocal[k];
    }
    // 262 is about 32768 / 125, so this tests the mean over bins 2..126 against a quarter. Below
    // it, isolated local peaks in the middle bins are pushed to the floor.
    if (FixMul(localSum, 262) <= 8191) {
        for (int k = 16; k <= 113; ++k) pLocal[k] = 33;
    }
    int32_t zSum = 0;
    for (int k = 1; k < kNrBins; ++k) zSum += st->pZetaBar[k];
    const int32_t z = zSum >> 7;
    const int32_t t = FixMul(FixLn(z, 10), 14231) >> 7;
    int32_t pFrame = kQ15One;
    if (t < -32767) {
        pFrame = 33;
    } else if (z < st->nPrevZeta && t < -16384) {
        pFrame = ((((t + 32768) * 32735) >> 14) & 0xFFFE) + 33;
    }
    st->nPrevZeta = z;

    // Gains of the kept bins.
    int64_t gammaSum = 0;
    for (int k = l; k <= m; ++k) {
        // Each factor is at most 32768, so the first product is at most 2^30 and fits 32 bits.
        // Factors of 16384, 32768 and 32768 give q = 16384.
        const int32_t q = std::min(kQ15One - (FixMul(pLocal[k] * pGlobal[k], pFrame) >> 15), 32702);
        const int32_t gamma = std::min(Ratio(P[k], st->pLambda[k], 10), 65535);
        gammaSum += gamma;
        // pK still holds the previous frame's value here; it is replaced at the end of the
        // iteration, after its last use.
        const int32_t xi = PrioriSnr(st->pK[k], gamma);
        st->pXi[k] = static_cast<uint16_t>(std::min(xi, 65535));
        const int32_t wiener = WienerQ15(xi);
        const int32_t v = PosteriorV(gamma, xi);
        int32_t gH1 = kQ15One;
        if (v >= 1 && v <= 5120) {
            gH1 = FixMul(FixLsaGain(v), wiener);
        } else if (v >= 5121 && v <= 32767) {
            gH1 = wiener;
        }
        int32_t p = 1;
        if (q <= 29490) p = std::min(std::max(SpeechPresence(q, xi, v), 1), 65535);
        st->pSbar[k] = SatPower(int64_t{FixMul(st->pSbar[k], 26214)} + FixMul(P[k], 6554));
        // Reading three bins to either side requires nFirstBin >= 3 and nLastBin <= 125; the 4 and
        // 80 set by Reset satisfy this.
        const int32_t lambdaMin = std::min({st->pLambda[k - 3], st->pLambda[k], st->pLambda[k + 3]});
        const int32_t r = Ratio(lambdaMin, st->pSbar[k], 15);
        const int32_t gMin = FixMul(FixSqrt(r), 46);
        // Mixing logarithms makes the gain G_H1^p * gMin^(1 - p): p near one gives the speech
        // gain, p near zero the floor.
        const int32_t lnGain = (FixMul(FixLn(gH1, 15), p) >> 12) + (FixMul(FixLn(gMin, 15), kQ15One - p) >> 12);
        st->pG[k] = static_cast<uint16_t>(std::min(FixExp(10, Clamp16(lnGain)), 65535));
        // Stores the speech-conditional gain squared times gamma, not the final gain: gamma = 2048
        // with gH1 = 16384 gives 512 for the next frame's SNR.
        const int32_t kNew = std::min(FixMul(std::min(FixMul(gamma, gH1), 65535), gH1), 65535);
        st->pK[k] = static_cast<uint16_t>(std::max(kNew, 0));
    }
    if (pNoiseLevel) *pNoiseLevel = static_cast<int32_t>(gammaSum / (m - l + 1));

    // Synthesis: kept bins weighted by their gain, mirrored, transformed back and windowed again.
    int64_t re[kNrFrame] = {}, im[kNrFrame] = {};
    std::memset(st->pYRe, 0, sizeof(st->pYRe));
    std::memset(st->pYIm, 0, sizeof(st->pYIm));
    for (int k = l; k <= m; ++k) {
        // The product fits 32 bits only because the gain is capped at 65535: 32768 * 65535 is just
        // under 2^31.
        st->pYRe[k] = (static_cast<int32_t>(st->pXRe[k]) * st->pG[k]) >> 10;
        st->pYIm[k] = (static_cast<int32_t>(st->pXIm[k]) * st->pG[k]) >> 10;
        // The conjugate mirror makes the inverse real, so only re is read afterwards. Bins outside
        // the kept range stay zero.
        st->pYRe[kNrFrame - k] = st->pYRe[k];
        st->pYIm[kNrFrame - k] = -st->pYIm[k];
    }
    for (int k = 0; k < kNrFrame; ++k) {
        re[k] = st->pYRe[k];
        im[k] = st->pYIm[k];
    }
    Fft256(re, im, +1);
    // The spectrum was DFT / 2^(18 - a); undoing that, the 1/256 of the inverse and both Q15
    // windows leaves the denoised frame at the input's scale times the squared window.
    const int shift = 8 + 30 - (18 - a);
    int32_t e = 0, e8 = 0;
    for (int j = 0; j < kNrFrame; ++j) {
        const int64_t v = re[j] * Window(j);
        const int64_t y64 = shift >= 0 ? RoundShift(v, shift) : v << -shift;
        const int32_t y = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(y64, -kSaturation), kSaturation));
        st->pOut[j] = static_cast<int16_t>(y);
        if (j >= 16 && j <= 159) {
            e = FixAdd(e, y * y);
            // Dropping 2 bits before squaring and 4 after gives y^2 / 256: y = 400 adds 160000 to
            // e and 625 to e8.
            const int32_t y2 = y >> 2;
            e8 = FixAdd(e8, (y2 * y2 + 8) >> 4);
        }
    }
    if (pE) *pE = e;
    if (pE8) *pE8 = e8;
    // Advanced last, because seeding, the freeze period and the first sub-window fill all test the
    // count of frames completed before this one.
    st->nFrame += 1;
    return FIX_FRONT_NR_OK;
}
