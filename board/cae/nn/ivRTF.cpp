// Relative-transfer-function beamformer. Noise statistics: every frame's X X^H snapshot enters a
// ring of L1 frames paired with the beam's noise flags; a running sum per beam adds each completed
// entry and removes the entry it overwrites (re-summed once per ring turn against drift). When enough
// recent frames were mostly noise, the sum / L1 becomes the newest of three history slots whose mean,
// diagonally loaded, gives the MVDR weights. All work memory is allocated by Initialization.
#include "ivRTF.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "ivMath.h"

namespace {

// Metres between neighbouring microphones. Initialization turns fMicDist and fSoundSpeed into
// steering vectors, so changing either member later has no effect until the next Initialization.
const float kMicDist = 0.035f;
const float kRate = 16000.0f;
const float kPi = 3.14159265358979f;
const float kLookDeg[3] = {45.0f, 90.0f, 135.0f};
const int kBeams = 3;
const int kMinMic = 2;
// Also sizes numRe and numIm in UpdateWeights, which are indexed by microphone; the check in
// Initialization keeps them in bounds.
const int kMaxMic = 8;
const int kMinFFT = 64;
const int kMaxFFT = 2048;
const int kFirstBin = 3;  // bins below carry no weights
const int kLanes = 4;     // matrices inverted at once
const int kSlots = 3;     // covariance history slots
const float kEps = 1e-10f;
const float kNoiseMask = 0.15f;
const float kSpeechFrameShare = 0.4f;
// Includes the triggering frame: MaskCalcCommon sets the hold, uses it and lowers it in one pass,
// so that frame and the next four yield no noise flags.
const int kHoldFrames = 5;
const float kSpeechBeamMean = 0.05f;
const float kSpeechMask = 0.2f;
const float kRefPowNew = 0.05f;
const float kRefPowOld = 0.95f;
const float kStep = 0.02f;
const float kRtfMin = 0.3f;
const float kRtfMax = 3.0f;
const float kNoiseBinShare = 0.2f;
const int kNoiseFrames = 20;
const float kDiagLoad = 0.01f;  // share of the mean diagonal added to the noise covariance
const int kMergedRows = 5;      // mask rows handed in for arrays other than two microphones
// Divided by F / 2 to give frame counts: F = 512 gives nL1 = 40000 / 256 = 156, nL2 = 75, nL3 =
// 37, nL4 = 44. The largest F still leaves nL1 = 39, enough to exceed kNoiseFrames.
const int kHist1 = 40000, kHist2 = 19200, kHist3 = 9600;

// v & (v - 1) clears the lowest set bit: 512 & 511 is 0, 96 & 95 is 64. Zero would pass that test
// alone, hence v > 0.
inline bool PowerOfTwo(int v) { return v > 0 && (v & (v - 1)) == 0; }

inline float* NewZero(size_t n) { return new float[n](); }
inline int* NewZeroInt(size_t n) { return new int[n](); }

// Starts a frame: false (and nothing advanced) until the engine is set up and the frame's inputs
// are given; otherwise counts the frame and moves the snapshot ring on by one.
bool NextFrame(RTF& r) {
    if (!r.bInit || r.pMicRe == nullptr || r.pMicIm == nullptr || r.pMask == nullptr) {
        return false;
    }
    // nFrame and nRing start at 0 and advance together, so nRing equals nFrame % nL1: the first
    // frame uses entry 1 and frame nL1 uses entry 0. UpdateCovMat relies on this when it removes
    // or re-sums entries.
    ++r.nFrame;
    r.nRing = (r.nRing + 1) % r.nL1;
    r.nPrevRing = (r.nL1 + r.nRing - 1) % r.nL1;
    return true;
}

// Adds (kAdd) or removes ring entry `ring` to or from the beam's running noise sum, in the bins
// that entry was flagged as noise for.
template <bool kAdd>
void AccumulateNoiseSnapshot(RTF& r, int beam, int ring) {
    const size_t mm = static_cast<size_t>(r.nMic) * r.nMic;
    for (int k = kFirstBin; k < r.nBin; ++k) {
        // The flag is read again on removal, so an entry's flags and snapshot must stay unchanged
        // between its RxxPlus and its RxxMinus; otherwise the sum keeps part of a frame that has
        // left the ring.
        if (!r.pNoiseRing[(static_cast<size_t>(beam) * r.nBin + k) * r.nL1 + ring]) {
            continue;
        }
        const float* hr = r.pRxxHistRe + (static_cast<size_t>(ring) * r.nBin + k) * mm;
        const float* hi = r.pRxxHistIm + (static_cast<size_t>(ring) * r.nBin + k) * mm;
        float* sr = r.pRnnSumRe + (static_cast<size_t>(beam) * r.nBin + k) * mm;
        float* si = r.pRnnSumIm + (static_cast<size_t>(beam) * r.nBin + k) * mm;
        for (size_t e = 0; e < mm; ++e) {
            if (kAdd) {
                sr[e] += hr[e];
                si[e] += hi[e];
            } else {
                sr[e] -= hr[e];
                si[e] -= hi[e];
            }
        }
    }
}

}  // namespace

RTF::RTF() : fMicDist(kMicDist) {}

RTF::~RTF() { Free(); }

// Releases only what Initialization allocated; the input pointers belong to the caller. Pointers
// are nulled, so the destructor can follow UnInitialization. A new buffer must join one of the two
// lists, or it leaks.
void RTF::Free() {
    float** fs[] = {&pSteerRe,  &pSteerIm,  &pW1Re,      &pW1Im,      &pW2Re,      &pW2Im,      &pHRe,
                    &pHIm,      &pRecW1Re,  &pRecW1Im,   &pRecW2Re,   &pRecW2Im,   &pRxxHistRe, &pRxxHistIm,
                    &pRnnSumRe, &pRnnSumIm, &pRnnSlotRe, &pRnnSlotIm, &pRnnMeanRe, &pRnnMeanIm, &pRefPow,
                    &pBeamMask, &pMatRe,    &pMatIm,     &pInvRe,     &pInvIm};
    for (float** p : fs) {
        delete[] * p;
        *p = nullptr;
    }
    int** is[] = {&pSlotsFilled, &pNoiseFlag, &pSpeechFlag, &pHold, &pMaxIdx, &pNoiseRing};
    for (int** p : is) {
        delete[] * p;
        *p = nullptr;
    }
    bInit = false;
}

// Builds zeroed buffers, steering vectors, start weights and start transfer functions. bInit
// becomes true last, so if an allocation throws, the engine still counts as not set up and Free
// can release what was obtained.
int RTF::Initialization(int M, int F, int B, const char* /*unused*/) {
    // Sizes are checked before Free, so a refused call leaves an engine that was already set up as
    // it was.
    if (M < kMinMic || M > kMaxMic || !PowerOfTwo(F) || F < kMinFFT || F > kMaxFFT || B != kBeams) {
        return -1;
    }
    Free();
    nMic = M;
    nFFT = F;
    nBeam = B;
    nBin = F / 2 + 1;
    nL1 = kHist1 / (F / 2);
    nL2 = kHist2 / (F / 2);
    nL3 = kHist3 / (F / 2);
    nL4 = nL1 - nL2 - nL3;
    nFrame = 0;
    nRing = 0;
    nPrevRing = 0;
    const int K = nBin;
    const size_t bmk = static_cast<size_t>(B) * M * K;
    const size_t mm = static_cast<size_t>(M) * M;
    pSteerRe = NewZero(bmk);
    pSteerIm = NewZero(bmk);
    pW1Re = NewZero(bmk);
    pW1Im = NewZero(bmk);
    pW2Re = NewZero(bmk);
    pW2Im = NewZero(bmk);
    pHRe = NewZero(bmk);
    pHIm = NewZero(bmk);
    pRecW1Re = NewZero(bmk);
    pRecW1Im = NewZero(bmk);
    pRecW2Re = NewZero(bmk);
    pRecW2Im = NewZero(bmk);
    pRxxHistRe = NewZero(static_cast<size_t>(nL1) * K * mm);
    pRxxHistIm = NewZero(static_cast<size_t>(nL1) * K * mm);
    pRnnSumRe = NewZero(static_cast<size_t>(B) * K * mm);
    pRnnSumIm = NewZero(static_cast<size_t>(B) * K * mm);
    pRnnSlotRe = NewZero(static_cast<size_t>(kSlots) * B * K * mm);
    pRnnSlotIm = NewZero(static_cast<size_t>(kSlots) * B * K * mm);
    pRnnMeanRe = NewZero(static_cast<size_t>(B) * K * mm);
    pRnnMeanIm = NewZero(static_cast<size_t>(B) * K * mm);
    pSlotsFilled = NewZeroInt(B);
    pNoiseFlag = NewZeroInt(static_cast<size_t>(B) * K);
    pSpeechFlag = NewZeroInt(static_cast<size_t>(B) * K);
    pHold = NewZeroInt(B);
    pMaxIdx = NewZeroInt(K);
    pNoiseRing = NewZeroInt(static_cast<size_t>(B) * K * nL1);
    pRefPow = NewZero(K);
    pBeamMask = NewZero(static_cast<size_t>(B) * K);
    pMatRe = NewZero(kLanes * mm);
    pMatIm = NewZero(kLanes * mm);
    pInvRe = NewZero(kLanes * mm);
    pInvIm = NewZero(kLanes * mm);

    for (int i = 0; i < B * K; ++i) {
        pNoiseFlag[i] = 1;
    }
    for (int b = 0; b < B; ++b) {
        const float cosTheta = std::cos(kLookDeg[b] * kPi / 180.0f);
        for (int m = 0; m < M; ++m) {
            // Positions are measured from the array's middle. With two microphones and the default
            // spacing they are -0.0175 and +0.0175; at 45 degrees tau is about 36.4 microseconds
            // either way, or 0.229 radians at 1000 Hz (bin 32 for F = 512).
            const float pos = m * fMicDist - (M - 1) * fMicDist / 2.0f;
            const float tau = cosTheta * pos / fSoundSpeed;
            for (int k = 0; k < K; ++k) {
                const float w = 2.0f * kPi * (kRate / F) * k;
                const size_t i = (static_cast<size_t>(b) * M + m) * K + k;
                pSteerRe[i] = std::cos(w * tau);
                pSteerIm[i] = std::sin(w * tau);
            }
        }
        // Start weights are d / (d^H d), a delay-and-sum beam with unit gain in the look
        // direction. Each |d_m| is 1, so four microphones get magnitude 0.25 each. Bins 0 to 2
        // keep zero weights.
        for (int k = kFirstBin; k < K; ++k) {
            float norm = 0;
            for (int m = 0; m < M; ++m) {
                const size_t i = (static_cast<size_t>(b) * M + m) * K + k;
                norm += pSteerRe[i] * pSteerRe[i] + pSteerIm[i] * pSteerIm[i];
            }
            for (int m = 0; m < M; ++m) {
                const size_t i = (static_cast<size_t>(b) * M + m) * K + k;
                pW1Re[i] = pW2Re[i] = pRecW1Re[i] = pRecW2Re[i] = pSteerRe[i] / (norm + kEps);
                pW1Im[i] = pW2Im[i] = pRecW1Im[i] = pRecW2Im[i] = pSteerIm[i] / (norm + kEps);
            }
        }
        for (int m = 0; m < M; ++m) {
            for (int k = 0; k < K; ++k) {
                const size_t i = (static_cast<size_t>(b) * M + m) * K + k;
                // Taking out microphone 0's phase makes its own entry 1 + 0i. MaskCalcCommon
                // adapts from microphone 1 on, so that reference entry stays fixed.
                const size_t i0 = static_cast<size_t>(b) * M * K + k;
                // d_m * conj(d_0)
                pHRe[i] = pSteerRe[i] * pSteerRe[i0] + pSteerIm[i] * pSteerIm[i0];
                pHIm[i] = pSteerIm[i] * pSteerRe[i0] - pSteerRe[i] * pSteerIm[i0];
            }
        }
    }
    bInit = true;
    return 0;
}

void RTF::UnInitialization() { Free(); }

// Handles one frame. MaskCalc must come first, because it writes the noise flags of the ring entry
// that UpdateCovMat then adds to the sums. Outputs are fetched separately, while the input
// pointers still refer to this frame.
void RTF::GSC_Rtf() {
    if (!NextFrame(*this)) {
        return;
    }
    MaskCalc(pMask);
    UpdateCovMat(nFrame, pNoiseFlag);
}

// Differs from GSC_Rtf in letting one bin adapt several beams' transfer functions. Both methods
// advance the same frame counter and ring, so only one of them may run per frame.
void RTF::GSC_RtfRuvur() {
    if (!NextFrame(*this)) {
        return;
    }
    MaskCalcRuvur(pMask);
    UpdateCovMat(nFrame, pNoiseFlag);
}

// The strict comparison gives ties to the lower beam, so a bin that is zero in every row yields 0.
// MaskCalcCommon's separate mask threshold keeps such a bin from counting as speech.
void RTF::GetMaxIndex(float* masks, int* index) {
    for (int k = 0; k < nBin; ++k) {
        int best = 0;
        for (int b = 1; b < nBeam; ++b) {
            if (masks[b * nBin + k] > masks[best * nBin + k]) {
                best = b;
            }
        }
        index[k] = best;
    }
}

void RTF::MaskCalc(float* masks) { MaskCalcCommon(masks, false); }

void RTF::MaskCalcRuvur(float* masks) { MaskCalcCommon(masks, true); }

// Derives noise and speech flags, smooths the reference power and adapts the transfer functions.
// The ring must already have moved on for this frame, since nPrevRing selects the entry that
// receives the flags.
void RTF::MaskCalcCommon(float* masks, bool anyBeam) {
    if (!bInit || masks == nullptr) {
        return;
    }
    const int K = nBin;
    const int M = nMic;
    // Beam masks: with more than two microphones the outer rows fold into their neighbours.
    if (M != 2) {
        for (int k = 0; k < K; ++k) {
            pBeamMask[k] = std::fmax(masks[K + k], masks[k]);
            pBeamMask[K + k] = masks[2 * K + k];
            pBeamMask[2 * K + k] = std::fmax(masks[3 * K + k], masks[(kMergedRows - 1) * K + k]);
        }
    } else {
        std::memcpy(pBeamMask, masks, sizeof(float) * nBeam * K);
    }

    for (int b = 0; b < nBeam; ++b) {
        const float* mk = pBeamMask + b * K;
        int active = 0;
        for (int k = 0; k < K; ++k) {
            active += mk[k] > kNoiseMask;
        }
        // With K = 257 the limit is 102.8, so 103 active bins mark the beam as speaking. Such a
        // frame restarts a hold that is still running.
        if (active > kSpeechFrameShare * K) {
            pHold[b] = kHoldFrames;
        }
        for (int k = 0; k < K; ++k) {
            const int flag = pHold[b] > 0 ? 0 : (mk[k] <= kNoiseMask);
            pNoiseFlag[b * K + k] = flag;
            // These flags join the previous frame's snapshot. Entry nRing still holds the flags
            // its old snapshot was added with, and RxxMinus needs them later in this frame, so
            // they must not be overwritten here.
            pNoiseRing[(static_cast<size_t>(b) * K + k) * nL1 + nPrevRing] = flag;
        }
        pHold[b] = pHold[b] > 0 ? pHold[b] - 1 : 0;
    }

    std::memset(pSpeechFlag, 0, sizeof(int) * nBeam * K);
    GetMaxIndex(pBeamMask, pMaxIdx);
    for (int b = 0; b < nBeam; ++b) {
        const float* mk = pBeamMask + b * K;
        float mean = 0;
        for (int k = 0; k < K; ++k) {
            mean += mk[k];
        }
        // Keeps a few isolated strong bins from adapting a quiet beam: 10 bins at 1.0 and 247 at 0
        // have a mean of 0.039 and are skipped.
        if (mean / K <= kSpeechBeamMean) {
            continue;
        }
        for (int k = 0; k < K; ++k) {
            if ((anyBeam || pMaxIdx[k] == b) && mk[k] > kSpeechMask) {
                pSpeechFlag[b * K + k] = 1;
            }
        }
    }

    for (int k = 0; k < K; ++k) {
        const float p = pMicRe[k] * pMicRe[k] + pMicIm[k] * pMicIm[k];
        // The first frame seeds the average; blending with the zeroed buffer would make the power
        // 20 times too small and the adaptation step too large. Later, old 1 and new 3 give 1.1.
        pRefPow[k] = nFrame <= 1 ? p : kRefPowNew * p + kRefPowOld * pRefPow[k];
    }

    for (int b = 0; b < nBeam; ++b) {
        for (int m = 1; m < M; ++m) {
            for (int k = 0; k < K; ++k) {
                if (!pSpeechFlag[b * K + k]) {
                    continue;
                }
                const size_t i = (static_cast<size_t>(b) * M + m) * K + k;
                const float x0r = pMicRe[k], x0i = pMicIm[k];
                const float xr = pMicRe[m * K + k], xi = pMicIm[m * K + k];
                // Normalised LMS step: e is the part of x_m that H * x_0 does not predict, and H
                // moves by g * conj(x_0) * e. With x_0, power, mask and H all 1 and x_m = 1.5, e
                // is 0.5 and H becomes 1.01.
                const float er = xr - (pHRe[i] * x0r - pHIm[i] * x0i);
                const float ei = xi - (pHRe[i] * x0i + pHIm[i] * x0r);
                const float g = pBeamMask[b * K + k] * kStep / (pRefPow[k] + kEps);
                // conj(x0) * e
                pHRe[i] += g * (x0r * er + x0i * ei);
                pHIm[i] += g * (x0r * ei - x0i * er);
                // Limits the magnitude to 0.3..3.0 and keeps the phase: 3 + 4i has magnitude 5 and
                // becomes 1.8 + 2.4i. Zero has no phase to keep, so it becomes a real 0.3.
                const float mag = std::sqrt(pHRe[i] * pHRe[i] + pHIm[i] * pHIm[i]);
                float target = mag;
                if (mag > kRtfMax) {
                    target = kRtfMax;
                } else if (mag < kRtfMin) {
                    target = kRtfMin;
                }
                if (target != mag) {
                    if (mag > 0) {
                        pHRe[i] *= target / mag;
                        pHIm[i] *= target / mag;
                    } else {
                        pHRe[i] = target;
                        pHIm[i] = 0;
                    }
                }
            }
        }
    }
}

void RTF::RxxPlus(int beam, int ring) { AccumulateNoiseSnapshot<true>(*this, beam, ring); }

void RTF::RxxMinus(int beam, int ring) { AccumulateNoiseSnapshot<false>(*this, beam, ring); }

// Rebuilds a beam's running sum from the completed ring entries (all but the newest snapshot).
void RTF::RxxSigmaSum(int beam) {
    const size_t mm = static_cast<size_t>(nMic) * nMic;
    std::memset(pRnnSumRe + static_cast<size_t>(beam) * nBin * mm, 0, sizeof(float) * nBin * mm);
    std::memset(pRnnSumIm + static_cast<size_t>(beam) * nBin * mm, 0, sizeof(float) * nBin * mm);
    for (int t = 0; t < nL1; ++t) {
        // Entry nRing holds this frame's snapshot but still the flags of the one it replaced. Its
        // own flags arrive with the next frame's masks.
        if (t != nRing) {
            RxxPlus(beam, t);
        }
    }
}

// Shifts slots from the oldest end, since the other order would copy slot 0 over all of them. The
// scale ignores how many entries were flagged; a common factor cancels in the MVDR ratio, apart
// from the kEps terms.
void RTF::RxxSigmaSumWithScale(int beam, float scale) {
    const size_t mm = static_cast<size_t>(nMic) * nMic;
    const size_t per = static_cast<size_t>(nBin) * mm;
    const size_t slot = static_cast<size_t>(nBeam) * per;
    for (int s = kSlots - 1; s > 0; --s) {
        std::memcpy(pRnnSlotRe + s * slot + beam * per, pRnnSlotRe + (s - 1) * slot + beam * per, sizeof(float) * per);
        std::memcpy(pRnnSlotIm + s * slot + beam * per, pRnnSlotIm + (s - 1) * slot + beam * per, sizeof(float) * per);
    }
    const float* sr = pRnnSumRe + beam * per;
    const float* si = pRnnSumIm + beam * per;
    float* dr = pRnnSlotRe + beam * per;
    float* di = pRnnSlotIm + beam * per;
    for (size_t e = 0; e < per; ++e) {
        dr[e] = sr[e] * scale;
        di[e] = si[e] * scale;
    }
    if (pSlotsFilled[beam] < kSlots) {
        ++pSlotsFilled[beam];
    }
}

// Divides by the number of slots filled so far: after the first update the mean is slot 0 itself,
// so slots that are still empty do not pull it down.
void RTF::UpdateRnnMean(int beam) {
    const size_t per = static_cast<size_t>(nBin) * nMic * nMic;
    const size_t slot = static_cast<size_t>(nBeam) * per;
    const int n = pSlotsFilled[beam];
    float* mr = pRnnMeanRe + beam * per;
    float* mi = pRnnMeanIm + beam * per;
    for (size_t e = 0; e < per; ++e) {
        float r = 0, i = 0;
        for (int s = 0; s < n; ++s) {
            r += pRnnSlotRe[s * slot + beam * per + e];
            i += pRnnSlotIm[s * slot + beam * per + e];
        }
        mr[e] = n > 0 ? r / n : 0;
        mi[e] = n > 0 ? i / n : 0;
    }
}

// The order is fixed: remove the old entry while its snapshot still exists, overwrite it, then add
// the previous entry, whose flags have just arrived. The frame argument must be the count that
// matches nRing.
void RTF::UpdateCovMat(int frame, int* flags) {
    (void)flags;  // the flags reach the statistics through the ring written by MaskCalc
    if (!bInit || pMicRe == nullptr || pMicIm == nullptr) {
        return;
    }
    const int M = nMic;
    const int K = nBin;
    const size_t mm = static_cast<size_t>(M) * M;
    // Up to frame nL1 the entry has not been used before. With nL1 = 156, frame 157 returns to
    // entry 1 and is the first to take a snapshot out.
    if (frame > nL1) {
        for (int b = 0; b < nBeam; ++b) {
            RxxMinus(b, nRing);
        }
    }
    for (int k = kFirstBin; k < K; ++k) {
        float* hr = pRxxHistRe + (static_cast<size_t>(nRing) * K + k) * mm;
        float* hi = pRxxHistIm + (static_cast<size_t>(nRing) * K + k) * mm;
        for (int i = 0; i < M; ++i) {
            const float ar = pMicRe[i * K + k], ai = pMicIm[i * K + k];
            for (int j = 0; j < M; ++j) {
                const float br = pMicRe[j * K + k], bi = pMicIm[j * K + k];
                hr[i * M + j] = ar * br + ai * bi;  // x_i * conj(x_j)
                hi[i * M + j] = ai * br - ar * bi;
            }
        }
    }
    // Frame 1 has no completed predecessor. A re-sum already covers nPrevRing, so RxxPlus must not
    // run as well or that entry would count twice.
    if (frame > 1) {
        for (int b = 0; b < nBeam; ++b) {
            if (frame % nL1 == 0) {
                RxxSigmaSum(b);
            } else {
                RxxPlus(b, nPrevRing);
            }
        }
    }
    if (frame < nL1) {
        return;
    }
    for (int b = 0; b < nBeam; ++b) {
        int noisyFrames = 0;
        for (int t = 0; t < nL1; ++t) {
            int n = 0;
            for (int k = 0; k < K; ++k) {
                n += pNoiseRing[(static_cast<size_t>(b) * K + k) * nL1 + t];
            }
            // With K = 257, 52 flagged bins make a frame noisy, and 21 such frames are needed.
            // With fewer, the beam keeps its earlier slots and mean.
            noisyFrames += n > kNoiseBinShare * K;
        }
        if (noisyFrames > kNoiseFrames) {
            RxxSigmaSumWithScale(b, 1.0f / nL1);
            UpdateRnnMean(b);
        }
    }
    // Runs even if no beam gained noise statistics, because the transfer functions behind weight
    // set 2 may have moved in this frame.
    UpdateWeights();
}

// Computes w = R^-1 d / (d^H R^-1 d), using one inverse for both sets: steering vectors give set
// 1, transfer functions set 2. Beams without any filled slot keep their start weights.
void RTF::UpdateWeights() {
    const int M = nMic;
    const int K = nBin;
    const size_t mm = static_cast<size_t>(M) * M;
    for (int b = 0; b < nBeam; ++b) {
        if (pSlotsFilled[b] == 0) {
            continue;
        }
        for (int k0 = kFirstBin; k0 < K; k0 += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                const int k = k0 + l;
                // The last batch can pass the final bin: for K = 257 it covers 255, 256 and two
                // lanes beyond. Those repeat k0's matrix, which avoids reading out of bounds, and
                // their results are skipped after the inversion.
                const float* rr = pRnnMeanRe + (static_cast<size_t>(b) * K + (k < K ? k : k0)) * mm;
                const float* ri = pRnnMeanIm + (static_cast<size_t>(b) * K + (k < K ? k : k0)) * mm;
                float trace = 0;
                for (int i = 0; i < M; ++i) {
                    trace += rr[i * M + i];
                }
                // Loading follows the noise level: diagonal values 2 and 4 give 0.01 * 6 / 2 =
                // 0.03. It keeps a rank-deficient mean invertible, and kEps does so for an
                // all-zero one.
                const float load = kDiagLoad * trace / M + kEps;
                for (size_t e = 0; e < mm; ++e) {
                    pMatRe[kLanes * e + l] = rr[e];
                    pMatIm[kLanes * e + l] = ri[e];
                }
                for (int i = 0; i < M; ++i) {
                    pMatRe[kLanes * (i * M + i) + l] += load;
                }
            }
            iv_mat_inv_neon4(pMatRe, pMatIm, pInvRe, pInvIm, M);
            for (int l = 0; l < kLanes && k0 + l < K; ++l) {
                const int k = k0 + l;
                for (int set = 0; set < 2; ++set) {
                    const float* dRe = set == 0 ? pSteerRe : pHRe;
                    const float* dIm = set == 0 ? pSteerIm : pHIm;
                    float* wRe = set == 0 ? pW1Re : pW2Re;
                    float* wIm = set == 0 ? pW1Im : pW2Im;
                    float numRe[kMaxMic], numIm[kMaxMic];
                    float denRe = 0, denIm = 0;
                    for (int i = 0; i < M; ++i) {
                        float sr = 0, si = 0;
                        for (int j = 0; j < M; ++j) {
                            const float ar = pInvRe[kLanes * (i * M + j) + l];
                            const float ai = pInvIm[kLanes * (i * M + j) + l];
                            const size_t dj = (static_cast<size_t>(b) * M + j) * K + k;
                            sr += ar * dRe[dj] - ai * dIm[dj];
                            si += ar * dIm[dj] + ai * dRe[dj];
                        }
                        numRe[i] = sr;
                        numIm[i] = si;
                        const size_t di = (static_cast<size_t>(b) * M + i) * K + k;
                        denRe += dRe[di] * sr + dIm[di] * si;  // conj(d_i) * num_i
                        denIm += dRe[di] * si - dIm[di] * sr;
                    }
                    denRe += kEps;
                    const float den = denRe * denRe + denIm * denIm;
                    // den is the denominator's squared magnitude. The negated test catches NaN as
                    // well as 0, and the bin then keeps its previous weights.
                    if (!(den > 0)) {
                        continue;
                    }
                    for (int i = 0; i < M; ++i) {
                        const size_t wi = (static_cast<size_t>(b) * M + i) * K + k;
                        wRe[wi] = (numRe[i] * denRe + numIm[i] * denIm) / den;
                        wIm[wi] = (numIm[i] * denRe - numRe[i] * denIm) / den;
                    }
                }
            }
        }
    }
    // The recording outputs follow the latest weights.
    const size_t bmk = static_cast<size_t>(nBeam) * M * K;
    std::memcpy(pRecW1Re, pW1Re, sizeof(float) * bmk);
    std::memcpy(pRecW1Im, pW1Im, sizeof(float) * bmk);
    std::memcpy(pRecW2Re, pW2Re, sizeof(float) * bmk);
    std::memcpy(pRecW2Im, pW2Im, sizeof(float) * bmk);
}

// Handles a single beam, with weights laid out as M rows of K. It adds to the output, so callers
// clear the buffers first.
void RTF::CalcOutPut(float* outRe, float* outIm, float* wRe, float* wIm) {
    if (!bInit || pMicRe == nullptr || pMicIm == nullptr) {
        return;
    }
    const int K = nBin;
    for (int m = 0; m < nMic; ++m) {
        for (int k = 0; k < K; ++k) {
            const float wr = wRe[m * K + k], wi = wIm[m * K + k];
            const float xr = pMicRe[m * K + k], xi = pMicIm[m * K + k];
            outRe[k] += wr * xr + wi * xi;
            outIm[k] += wr * xi - wi * xr;
        }
    }
}

// re and im each need 2 * nBeam * K floats, 1542 for F = 512. With null microphone inputs both
// come back cleared.
void RTF::GetOutput(float* re, float* im) {
    if (!bInit || re == nullptr || im == nullptr) {
        return;
    }
    const int K = nBin;
    const size_t mk = static_cast<size_t>(nMic) * K;
    std::memset(re, 0, sizeof(float) * 2 * nBeam * K);
    std::memset(im, 0, sizeof(float) * 2 * nBeam * K);
    for (int b = 0; b < nBeam; ++b) {
        CalcOutPut(re + b * K, im + b * K, pW1Re + b * mk, pW1Im + b * mk);
        CalcOutPut(re + (nBeam + b) * K, im + (nBeam + b) * K, pW2Re + b * mk, pW2Im + b * mk);
    }
}

void RTF::GetDoaOutput(float* re, float* im) {
    if (!bInit || re == nullptr || im == nullptr) {
        return;
    }
    const int K = nBin;
    const size_t mk = static_cast<size_t>(nMic) * K;
    std::memset(re, 0, sizeof(float) * nBeam * K);
    std::memset(im, 0, sizeof(float) * nBeam * K);
    for (int b = 0; b < nBeam; ++b) {
        CalcOutPut(re + b * K, im + b * K, pW1Re + b * mk, pW1Im + b * mk);
    }
}

// A beam index out of range leaves both buffers untouched. Otherwise each receives 2 * K floats,
// with the set 1 output in the first row.
void RTF::GetRecOutput(float* re, float* im, int beam) {
    if (!bInit || re == nullptr || im == nullptr || beam < 0 || beam >= nBeam) {
        return;
    }
    const int K = nBin;
    const size_t mk = static_cast<size_t>(nMic) * K;
    std::memset(re, 0, sizeof(float) * 2 * K);
    std::memset(im, 0, sizeof(float) * 2 * K);
    CalcOutPut(re, im, pRecW1Re + beam * mk, pRecW1Im + beam * mk);
    CalcOutPut(re + K, im + K, pRecW2Re + beam * mk, pRecW2Im + beam * mk);
}
