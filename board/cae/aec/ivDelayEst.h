// Reference delay estimator: finds how far the echo in the first microphone lags the
// loudspeaker reference (binary band spectra of 64-sample blocks matched over 240
// delays) and realigns the microphone and reference frames before echo cancellation.
#ifndef IV_DELAY_EST_H
#define IV_DELAY_EST_H

#include <stdint.h>

#include "ivCAEConfig.h"

constexpr int kDelayRingFrames = 25600;  // 1.6 s of history per channel
constexpr int kDelayBlock = 64;          // samples per block
constexpr int kDelayBands = 32;
constexpr int kDelayHistory = 240;  // blocks of far history compared

// Result codes: 0, 1 when the rings cannot be allocated, 2 for a null record or an
// unusable channel count.
constexpr int kDelayOk = 0;
constexpr int kDelayInitFailed = 1;
constexpr int kDelayNullRecord = 2;

struct tagDelayEstEngine {
    float *pMicRing;  // nMics * kDelayRingFrames, interleaved frames
    float *pRefRing;  // nRefs * kDelayRingFrames
    int32_t nRefRead;
    int32_t nMicRead;
    int32_t nNearPos;
    int32_t nMicWrite;
    int32_t nRefWrite;
    int32_t nMics;
    int32_t nRefs;
    int32_t nFarWrite;
    int32_t nFarRead;
    int16_t nBandFirst;
    int16_t nBandEnd;
    int16_t nBands;
    float fThrRate;
    float fThrKeep;
    int16_t nHistory;
    int16_t nBlock;
    float pNearBuf[2 * kDelayBlock];
    float pFarBuf[2 * kDelayBlock];
    float pNearFft[2 * kDelayBlock];
    float pFarFft[2 * kDelayBlock];
    float pNearMag[kDelayBands];
    float pFarMag[kDelayBands];
    float pNearThr[kDelayBands];
    float pFarThr[kDelayBands];
    int16_t pNearBit[kDelayBands];
    int16_t pFarBit[kDelayBands];
    int16_t pFarHistory[kDelayHistory * kDelayBands];
    int16_t pBitCount[kDelayHistory];
    int16_t pFarBitCount[kDelayHistory];
    int32_t nBestInit;
    int16_t nShiftsAtZero;
    int16_t nShiftSlope;
    int32_t nProbLowerLimit;
    int32_t nProbMinSpread;
    int32_t pMeanBitCount[kDelayHistory];
    int32_t nMinProb;
    int32_t nLastProb;
    int16_t nLastDelay;
    int16_t nAppliedOffset;
    int16_t nLastCandidate;
    int16_t nCompareDelay;
    int32_t nProbOffset;
    float pHistogram[kDelayHistory];
    int16_t nHistogramMax;
    int16_t nLastHistogramMax;
    float fMinHistogram;
    float fMinHits;
    float fMaxHitsNonCausal;
    float fMaxHitsCausal;
    float fQ14;
    float fFractionSlope;
    float fMinFractionCausal;
    float fMinFractionNonCausal;
    int16_t nCandidateHits;
    int16_t nLastDelayHistogram;
    int16_t nAllowedOffset;
    float fFarThrReady;
    float fNearThrReady;
    DELAY_Config *pConfig;
};

int EngineDelayEstInit(tagDelayEstEngine *de, int microphones, int references, DELAY_Config *config);
int EngineDelayEstUninit(tagDelayEstEngine *de);
// Estimates over the block and rewrites mic (micFrames frames of nMics) and ref
// (refFrames frames of nRefs) in place, realigned.
int EngineDelayEst(tagDelayEstEngine *de, float *mic, float *ref, int16_t micFrames, int16_t refFrames, int hysteresis);
int EngineDelayEstAudioAppend(tagDelayEstEngine *de, const void *mic, int16_t micFrames, const void *ref,
                              int16_t refFrames);
int EngineDelayEstDoStep(tagDelayEstEngine *de, int hysteresis, int16_t *farActive);

#endif  // IV_DELAY_EST_H
