// Reference delay estimator: binary band spectra of the delayed first microphone and the
// first reference, smoothed mismatch counts over 240 delays, a candidate validated
// instantaneously and by a histogram, and realignment of both signals by the accepted
// delay with hysteresis.
#include "ivDelayEst.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "fftw_webrtc.h"

namespace {

constexpr int kFarHistoryFloats = kDelayHistory * kDelayBands;  // 7680
constexpr int kNearLagBlocks = 121;                             // near block: 120 blocks behind the newest one
constexpr int kFirstBin = 12;                                   // bands cover bins 12..43
constexpr int kQ9 = 512;
constexpr int32_t kBestInit = 16384;  // 32 mismatching bands in Q9
constexpr int32_t kMeanInit = 10240;  // 20 in Q9
// In Q9 these three are 17, 5.5 and 2 mismatching bands.
constexpr int32_t kProbLowerLimit = 8704;
constexpr int32_t kProbMinSpread = 2816;
constexpr int32_t kProbOffset = 1024;
// Any negative value means no delay yet, but -2 also keeps the window nLastDelay - 2 .. nLastDelay
// + 1 of the histogram update at -4..-1, outside the 240 bins; -1 would touch bin 0.
constexpr int16_t kNoDelay = -2;
constexpr int kDefaultOffset = -6;  // blocks: microphones delayed 384 samples before any estimate
// Delay 120 means no lag, because the near block is itself 120 blocks old. Subtracting 126
// therefore leaves the microphones 6 blocks behind the reference after realignment: an echo
// lagging 10 blocks shows as delay 130, offset 4, and 10 - 4 = 6.
constexpr int kOffsetBase = 126;    // offset = delay - 126 blocks
constexpr int kCausalDelays = 120;  // delays from here on are echoes lagging the reference
constexpr float kFarEnergyActive = 3000.0f;
constexpr float kHistogramCap = 3000.0f;
constexpr float kLastHistogramCap = 250.0f;

// The % operator keeps the sign of a negative position, so one length is added back: Wrap(-32,
// 7680) gives 7648.
int Wrap(int position, int length) {
    position %= length;
    return position < 0 ? position + length : position;
}

void BandMagnitudes(const float *spectrum, float *mag) {
    for (int j = 0; j < kDelayBands; ++j) {
        const int k = kFirstBin + j;
        mag[j] = sqrtf(spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1]);
    }
}

// Thresholds start at half the first non-zero magnitudes and then track the magnitude
// slowly; a band's bit is set while its magnitude is above its threshold.
void TrackThresholds(const tagDelayEstEngine *de, const float *mag, float *thr, float *ready) {
    // While all magnitudes are zero the flag stays clear and the start is tried again on the next
    // block. A band that is zero when the others start keeps threshold 0 and climbs through the
    // tracking below.
    if (*ready == 0.0f) {
        for (int j = 0; j < kDelayBands; ++j) {
            if (mag[j] > 0.0f) {
                thr[j] = 0.5f * mag[j];
                *ready = 1.0f;
            }
        }
    }
    // Tracking also runs on the starting block: magnitude 100 starts at 50 and leaves here as
    // 100/64 + 50 * 63/64 = 50.78, so that band's bit is set.
    for (int j = 0; j < kDelayBands; ++j) thr[j] = de->fThrRate * mag[j] + de->fThrKeep * thr[j];
}

// Stopping at the maximum matters because a wrap to a negative count would fail the minimum-hits
// test for the candidate that has held longest.
int16_t SaturatingIncrement(int16_t value) { return value < INT16_MAX ? static_cast<int16_t>(value + 1) : value; }

}  // namespace

// Clears the whole record without freeing anything, so a record that already owns rings must go
// through EngineDelayEstUninit first. The config pointer is stored, not copied, and stays the
// caller's.
int EngineDelayEstInit(tagDelayEstEngine *de, int microphones, int references, DELAY_Config *config) {
    if (de == nullptr) return kDelayNullRecord;
    if (microphones < 1 || references < 1) return kDelayNullRecord;
    memset(de, 0, sizeof(*de));
    // Frames are stored interleaved, one float per channel. kDelayRingFrames has to cover the
    // deepest read in EngineDelayEst: delay 0 gives offset -126, which reaches 126 * 64 = 8064
    // frames plus one call's frames behind the write position.
    de->pMicRing = static_cast<float *>(calloc(static_cast<size_t>(microphones) * kDelayRingFrames, sizeof(float)));
    de->pRefRing = static_cast<float *>(calloc(static_cast<size_t>(references) * kDelayRingFrames, sizeof(float)));
    if (de->pMicRing == nullptr || de->pRefRing == nullptr) {
        // One of the two may have succeeded; free accepts the null one.
        free(de->pMicRing);
        free(de->pRefRing);
        de->pMicRing = de->pRefRing = nullptr;
        return kDelayInitFailed;
    }
    de->nMics = microphones;
    de->nRefs = references;
    de->nBandFirst = kFirstBin + 1;
    de->nBandEnd = kFirstBin + kDelayBands;
    de->nBands = kDelayBands;
    // Rate and keep are 1/64 and 63/64; they must add up to 1 for a threshold to settle at a
    // steady magnitude.
    de->fThrRate = 0.015625f;
    de->fThrKeep = 0.984375f;
    de->nHistory = kDelayHistory;
    de->nBlock = kDelayBlock;
    de->nBestInit = kBestInit;
    de->nShiftsAtZero = 13;
    de->nShiftSlope = 3;
    de->nProbLowerLimit = kProbLowerLimit;
    de->nProbMinSpread = kProbMinSpread;
    for (int d = 0; d < kDelayHistory; ++d) de->pMeanBitCount[d] = kMeanInit;
    de->nMinProb = kBestInit;
    de->nLastProb = kBestInit;
    de->nLastDelay = kNoDelay;
    de->nAppliedOffset = 0;
    de->nLastCandidate = kNoDelay;
    // The last bin stands in until a delay is accepted, so that the histogram test has a valid
    // index to compare with.
    de->nCompareDelay = kDelayHistory - 1;
    de->nProbOffset = kProbOffset;
    de->nHistogramMax = 3000;
    de->nLastHistogramMax = 250;
    de->fMinHistogram = 1.5f;
    de->fMinHits = 10.0f;
    de->fMaxHitsNonCausal = 10.0f;
    de->fMaxHitsCausal = 1000.0f;
    de->fQ14 = 1.0f / 16384.0f;
    de->fFractionSlope = 0.05f;
    de->fMinFractionCausal = 0.5f;
    de->fMinFractionNonCausal = 0.25f;
    de->pConfig = config;
    return kDelayOk;
}

int EngineDelayEstUninit(tagDelayEstEngine *de) {
    if (de == nullptr) return kDelayNullRecord;
    free(de->pMicRing);
    free(de->pRefRing);
    de->pMicRing = de->pRefRing = nullptr;
    return kDelayOk;
}

// Stores the new frames in both rings, then slides the two analysis buffers that
// EngineDelayEstDoStep transforms. Microphone frames are expected one block at a time, while the
// reference count may vary, even down to zero.
int EngineDelayEstAudioAppend(tagDelayEstEngine *de, const void *mic, int16_t micFrames, const void *ref,
                              int16_t refFrames) {
    if (de == nullptr) return kDelayNullRecord;
    const float *mic_in = static_cast<const float *>(mic);
    const float *ref_in = static_cast<const float *>(ref);
    const int m = micFrames > 0 ? micFrames : 0;
    const int r = refFrames > 0 ? refFrames : 0;

    for (int i = 0; i < m; ++i) {
        memcpy(de->pMicRing + de->nMicWrite * de->nMics, mic_in + i * de->nMics, sizeof(float) * de->nMics);
        de->nMicWrite = Wrap(de->nMicWrite + 1, kDelayRingFrames);
    }
    for (int i = 0; i < r; ++i) {
        memcpy(de->pRefRing + de->nRefWrite * de->nRefs, ref_in + i * de->nRefs, sizeof(float) * de->nRefs);
        de->nRefWrite = Wrap(de->nRefWrite + 1, kDelayRingFrames);
    }

    // The near buffer holds two consecutive blocks, so successive transforms overlap by half.
    memmove(de->pNearBuf, de->pNearBuf + kDelayBlock, sizeof(float) * kDelayBlock);
    // The lag is counted in units of m, which equals kDelayBlock when called from EngineDelayEst:
    // 121 * 64 = 7744 frames behind the write position.
    de->nNearPos = Wrap(de->nMicWrite - kNearLagBlocks * m, kDelayRingFrames);
    for (int i = 0; i < kDelayBlock; ++i) {
        const int frame = Wrap(de->nNearPos + i, kDelayRingFrames);
        de->pNearBuf[kDelayBlock + i] = de->pMicRing[frame * de->nMics];
    }

    // The far buffer holds the newest 128 reference samples.
    constexpr int kFar = 2 * kDelayBlock;
    // With r = 64 the newer half moves down and 64 samples follow; with r = 200 nothing is kept
    // and copying starts at input frame 72; with r = 0 the buffer stays as it was.
    const int keep = r < kFar ? kFar - r : 0;
    memmove(de->pFarBuf, de->pFarBuf + (kFar - keep), sizeof(float) * keep);
    for (int i = keep; i < kFar; ++i) {
        de->pFarBuf[i] = ref_in[(r - (kFar - i)) * de->nRefs];
    }
    return kDelayOk;
}

// Runs one block through the estimator. It updates nLastDelay only when a candidate is accepted,
// so between acceptances the caller keeps seeing the previous delay.
int EngineDelayEstDoStep(tagDelayEstEngine *de, int hysteresis, int16_t *farActive) {
    if (de == nullptr) {
        if (farActive != nullptr) *farActive = 0;
        return kDelayNullRecord;
    }

    // 1-4. Band magnitudes, thresholds, near bits.
    memcpy(de->pNearFft, de->pNearBuf, sizeof(de->pNearFft));
    memcpy(de->pFarFft, de->pFarBuf, sizeof(de->pFarFft));
    aec_rdft_forward_128(de->pNearFft);
    aec_rdft_forward_128(de->pFarFft);
    BandMagnitudes(de->pNearFft, de->pNearMag);
    BandMagnitudes(de->pFarFft, de->pFarMag);
    TrackThresholds(de, de->pNearMag, de->pNearThr, &de->fNearThrReady);
    TrackThresholds(de, de->pFarMag, de->pFarThr, &de->fFarThrReady);
    for (int j = 0; j < kDelayBands; ++j) {
        de->pNearBit[j] = de->pNearMag[j] > de->pNearThr[j] ? 1 : 0;
    }

    // 5-6. Far bits into the history.
    memmove(de->pFarBitCount + 1, de->pFarBitCount, sizeof(int16_t) * (kDelayHistory - 1));
    int16_t far_set = 0;
    for (int j = 0; j < kDelayBands; ++j) {
        de->pFarBit[j] = de->pFarMag[j] > de->pFarThr[j] ? 1 : 0;
        far_set = static_cast<int16_t>(far_set + de->pFarBit[j]);
    }
    de->pFarBitCount[0] = far_set;
    memset(de->pBitCount, 0, sizeof(de->pBitCount));
    // The write position moves in steps of 32 through 7680 floats, so a block never straddles the
    // end of the ring.
    memcpy(de->pFarHistory + de->nFarWrite, de->pFarBit, sizeof(de->pFarBit));
    de->nFarWrite = Wrap(de->nFarWrite + kDelayBands, kFarHistoryFloats);

    // 7-8. Mismatch count per delay and its smoothing (faster where the far block had
    // more bits set).
    for (int d = 0; d < kDelayHistory; ++d) {
        // The position has already advanced, so d = 0 is the block just stored and d = 239 wraps
        // round to the oldest one, at nFarWrite itself.
        de->nFarRead = Wrap(de->nFarWrite - kDelayBands * (d + 1), kFarHistoryFloats);
        int mismatches = 0;
        for (int j = 0; j < kDelayBands; ++j) {
            mismatches += de->pNearBit[j] != de->pFarHistory[de->nFarRead + j] ? 1 : 0;
        }
        de->pBitCount[d] = static_cast<int16_t>(kQ9 * mismatches);
    }
    for (int d = 0; d < kDelayHistory; ++d) {
        // A far block without set bits says nothing about the match, so its mean is left alone.
        if (de->pFarBitCount[d] <= 0) continue;
        // The shift runs from 13 for one set bit down to 7 for all 32; 16 bits give 13 - (48 >> 4)
        // = 10, a step of 1/1024 of the difference.
        const int shifts = de->nShiftsAtZero - ((de->nShiftSlope * de->pFarBitCount[d]) >> 4);
        const int32_t diff = de->pBitCount[d] - de->pMeanBitCount[d];
        if (diff >= 0) {
            de->pMeanBitCount[d] += diff >> shifts;
        } else {
            // Shifting the magnitude rounds both directions toward zero. A negative difference
            // shifted directly would round down: -100 >> 7 is -1, while 100 >> 7 is 0, and the
            // means would drift low.
            de->pMeanBitCount[d] -= (-diff) >> shifts;
        }
    }

    // 9. Candidate: the delay with the lowest smoothed count.
    int32_t best = de->nBestInit;
    int32_t worst = 0;
    int candidate = -1;
    for (int d = 0; d < kDelayHistory; ++d) {
        // Strictly lower, so of equal counts the smallest delay wins, and nothing is chosen when
        // every mean is at 16384.
        if (de->pMeanBitCount[d] < best) {
            best = de->pMeanBitCount[d];
            candidate = d;
        }
        if (de->pMeanBitCount[d] > worst) worst = de->pMeanBitCount[d];
    }
    const int32_t valley = worst - best;

    // 13. Far-end energy of the newest block.
    float energy = 0.0f;
    // Only the second half of the buffer is summed; the first half was counted in the previous
    // step when blocks arrive 64 samples at a time.
    for (int i = kDelayBlock; i < 2 * kDelayBlock; ++i) energy += de->pFarBuf[i] * de->pFarBuf[i];
    const bool far_active = energy > kFarEnergyActive;
    if (farActive != nullptr) *farActive = far_active ? 1 : 0;

    // Every count has sat at its maximum for so long that nothing is below the starting
    // value: there is no candidate to weigh in this block.
    if (candidate < 0) {
        if (de->nLastProb < INT32_MAX) de->nLastProb += 1;
        return kDelayOk;
    }

    // 10-12. Instantaneous validity.
    if (de->nMinProb > de->nProbLowerLimit && valley > de->nProbMinSpread) {
        int32_t threshold = best + de->nProbOffset;
        if (threshold < de->nProbLowerLimit) threshold = de->nProbLowerLimit;
        if (threshold < de->nMinProb) de->nMinProb = threshold;
    }
    // The score to beat rises by one per block, so a very good match from long ago does not block
    // newer candidates for good.
    if (de->nLastProb < INT32_MAX) de->nLastProb += 1;
    const bool instantaneous = valley > de->nProbOffset && (best < de->nMinProb || best < de->nLastProb);

    // 14. Histogram update while the far end is active.
    if (far_active) {
        // The valley scaled to 0..1: a spread of 8192, or 16 bands, adds 0.5 to the candidate's
        // bin.
        const float depth = static_cast<float>(valley) * de->fQ14;
        // Sets how long a new candidate must hold before the accepted delay's bins decay at full
        // speed: 10 blocks if it lies below the accepted delay, otherwise 1000.
        const float max_hits = de->nLastDelay > candidate ? de->fMaxHitsNonCausal : de->fMaxHitsCausal;
        if (candidate != de->nLastCandidate) {
            de->nLastCandidate = static_cast<int16_t>(candidate);
            de->nCandidateHits = 1;
        } else {
            de->nCandidateHits = SaturatingIncrement(de->nCandidateHits);
        }
        de->pHistogram[candidate] += depth;
        if (de->pHistogram[candidate] > kHistogramCap) de->pHistogram[candidate] = kHistogramCap;
        // Until then those bins lose only the amount by which the compared delay matches worse
        // than the best one, which is never more than depth.
        const float decrease = max_hits > static_cast<float>(de->nCandidateHits)
                                   ? static_cast<float>(de->pMeanBitCount[de->nCompareDelay] - best) * de->fQ14
                                   : depth;
        // With accepted delay 130 and candidate 135, bins 128..131 lose decrease, 133..136 lose
        // nothing and the others lose depth. Where the windows overlap, decrease still applies,
        // except to the candidate itself.
        for (int i = 0; i < kDelayHistory; ++i) {
            const float in_last = (i >= de->nLastDelay - 2 && i <= de->nLastDelay + 1 && i != candidate) ? 1.0f : 0.0f;
            const bool in_candidate = i >= candidate - 2 && i <= candidate + 1;
            de->pHistogram[i] -= decrease * in_last + (in_candidate ? 0.0f : depth * (1.0f - in_last));
            if (de->pHistogram[i] < 0.0f) de->pHistogram[i] = 0.0f;
        }
    }

    // 15. Histogram validity, stricter for jumps away from the accepted delay.
    de->nAllowedOffset = static_cast<int16_t>(2 * hysteresis);
    // The fraction scales the bar set by the compared bin. Beyond the allowed offset it drops 0.05
    // per block to 0.5 at least: 6 blocks beyond gives 0.7. Below the accepted delay it is 0.25
    // plus 0.05 per block: 5 blocks earlier gives 0.5, and from 15 on it is 1.
    const int diff = candidate - de->nLastDelay;
    float fraction = 1.0f;
    if (diff > de->nAllowedOffset) {
        fraction = 1.0f - de->fFractionSlope * static_cast<float>(diff - de->nAllowedOffset);
        if (fraction < de->fMinFractionCausal) fraction = de->fMinFractionCausal;
    } else if (diff < 0) {
        fraction = de->fMinFractionNonCausal - de->fFractionSlope * static_cast<float>(diff);
        if (fraction > 1.0f) fraction = 1.0f;
    }
    float threshold = de->pHistogram[de->nCompareDelay] * fraction;
    if (threshold < de->fMinHistogram) threshold = de->fMinHistogram;
    const bool histogram =
        de->pHistogram[candidate] >= threshold && static_cast<float>(de->nCandidateHits) > de->fMinHits;

    // 16-17. Acceptance.
    const bool accept = (de->nLastDelay < 0 && (instantaneous || histogram)) || (instantaneous && histogram) ||
                        (histogram && de->pHistogram[candidate] > de->nLastDelayHistogram);
    if (accept) {
        if (candidate != de->nLastDelay) {
            float h = de->pHistogram[candidate];
            // Recording at most 250 while bins can grow to 3000 leaves room for a later candidate
            // to win on its histogram alone.
            if (h > kLastHistogramCap) h = kLastHistogramCap;
            de->nLastDelayHistogram = static_cast<int16_t>(h);
            // nCompareDelay still names the old delay here, so its bin is cut to the new one's
            // height before the index moves; otherwise the old delay could outweigh the new one
            // straight away.
            if (de->pHistogram[candidate] < de->pHistogram[de->nCompareDelay]) {
                de->pHistogram[de->nCompareDelay] = de->pHistogram[candidate];
            }
        }
        de->nLastDelay = static_cast<int16_t>(candidate);
        if (best < de->nLastProb) de->nLastProb = best;
        de->nCompareDelay = static_cast<int16_t>(candidate);
    }
    return kDelayOk;
}

// Feeds the call's frames to the estimator block by block, then overwrites mic and ref with the
// realigned signals read from the rings. micFrames should be a multiple of 64, since only whole
// blocks are appended while the read-out goes back m frames.
int EngineDelayEst(tagDelayEstEngine *de, float *mic, float *ref, int16_t micFrames, int16_t refFrames,
                   int hysteresis) {
    const int m = micFrames > 0 ? micFrames : 0;
    const int r = refFrames > 0 ? refFrames : 0;
    int16_t far_active = 0;
    int ref_frame = 0;
    for (int b = 0; b < m / kDelayBlock; ++b) {
        // The first block absorbs the difference between the two counts, so later blocks pair up
        // at the newest end: m = 256 and r = 300 split as 108, 64, 64, 64. With r = 100 the split
        // is 0, 64, 36, 0.
        int take = b == 0 ? r - m + kDelayBlock : kDelayBlock;
        if (take < 0) take = 0;
        if (ref_frame + take > r) take = r - ref_frame;
        EngineDelayEstAudioAppend(de, mic + b * kDelayBlock * de->nMics, kDelayBlock, ref + ref_frame * de->nRefs,
                                  static_cast<int16_t>(take));
        ref_frame += take;
        EngineDelayEstDoStep(de, hysteresis, &far_active);
    }

    const int d = de->nLastDelay;
    const int target = d == kNoDelay ? kDefaultOffset : d - kOffsetBase;
    int offset = de->nAppliedOffset;
    // A smaller offset applies at once, since holding the larger one would leave the microphones
    // less than 6 blocks behind the reference. A larger one must differ by the hysteresis, cut to
    // three quarters for delays from 120 up: 5 becomes 3 in integer arithmetic.
    if (target < offset) {
        offset = target;
    } else {
        const int h = (d >= 0 && d < kCausalDelays) ? hysteresis : (3 * hysteresis) / 4;
        if (target - offset >= h) offset = target;
    }
    de->nAppliedOffset = static_cast<int16_t>(offset);

    // Only one signal is read late: the reference for a positive offset, the microphones for a
    // negative one. Offset -6 reads them 384 frames back and the reference at its newest r frames.
    if (offset >= 0) {
        de->nRefRead = Wrap(de->nRefWrite - kDelayBlock * offset - r, kDelayRingFrames);
        de->nMicRead = Wrap(de->nMicWrite - m, kDelayRingFrames);
    } else {
        de->nRefRead = Wrap(de->nRefWrite - r, kDelayRingFrames);
        de->nMicRead = Wrap(de->nMicWrite + kDelayBlock * offset - m, kDelayRingFrames);
    }
    for (int i = 0; i < m; ++i) {
        const int frame = Wrap(de->nMicRead + i, kDelayRingFrames);
        memcpy(mic + i * de->nMics, de->pMicRing + frame * de->nMics, sizeof(float) * de->nMics);
    }
    for (int i = 0; i < r; ++i) {
        const int frame = Wrap(de->nRefRead + i, kDelayRingFrames);
        memcpy(ref + i * de->nRefs, de->pRefRing + frame * de->nRefs, sizeof(float) * de->nRefs);
    }
    return kDelayOk;
}
