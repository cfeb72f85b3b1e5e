// Multi-beam generalised sidelobe canceller: cleans each fixed beam twice against the other
// five and picks the three loudest cleaned beams as output beams, with selection histories.
#ifndef IV_MULTI_GSC_H
#define IV_MULTI_GSC_H

#include <cstdint>

#include "GSC.h"

// Pointers of one hop: fields up to pClassFlag2 are filled by the caller (the CGMM ones
// straight from CGMMIO), the rest by DoMultiGSC.
struct MultiGSCIO {
    const float *pBeamR;  // fixed beams, (beam, bin)
    const float *pBeamI;
    const float *pBeamPostSmooth;  // CGMM beam posterior (smoothed), (beam, bin)
    const float *pBeamPostInst;    // not read
    const float *pBeamScore;       // not read
    const float *pBeamScore2;      // not read
    const float *pNoiseMask;       // CGMM noise mask, (beam, bin)
    float *pSourceMask;            // CGMM source mask, (beam, bin); bins 0..15 set to 0.5
    const int16_t *pBeamFlag2;     // not read
    const int16_t *pBeamFlag1;     // not read
    const int16_t *pClassFlag1;    // not read
    const int16_t *pClassFlag2;    // not read
    void *pReserved;               // not used
    float *pOutR;                  // output beams, (slot, bin)
    float *pOutI;
    float *pStage2R;  // second-stage outputs of all beams, (beam, bin)
    float *pStage2I;
    float *pBlockR;  // blocked references, (beam, ref, bin)
    float *pBlockI;
    int16_t *pRefTable;  // (beam, ref)
    int16_t *pCurSel;    // fixed beam of each output slot
    int32_t nRef;
    int16_t *pNoiseMaskCopy;  // (beam, bin), the noise mask truncated to integers
    int32_t nLoudest;         // beam with the largest smoothed power
};

class MultiGSC {
public:
    static constexpr int kHistLen = 60;    // hops kept in the histories
    static constexpr int kMaskBand1 = 6;   // the source mask is forced to 0.5 below
    static constexpr int kMaskBand2 = 16;  // bins kMaskBand1 and then kMaskBand2
    static constexpr float kMaskLow = 0.5f;
    static constexpr int kPowerBandStart = 10;  // selection power: bins 10 .. end
    static constexpr int kHistBandStart6 = 16;  // history power: bins 16 .. end (six beams)
    static constexpr int kHistBandStart = 22;   // other beam counts
    static constexpr float kPowerKeep = 0.94f;
    static constexpr float kPowerNew = 0.06f;
    static constexpr float kFadeNew = 0.75f;  // cross-fade of a slot whose beam changed
    static constexpr float kFadeOld = 0.25f;
    static constexpr int kNeighbourWidth = 3;
    // KeepTalkerOverEcho: power ratios of a bin's second-stage output over the canceller's echo
    // estimate in that beam (the echo left there is small beside it) and over the mean of the beam's
    // blocked references (it comes from the beam's own direction, which the blocking takes out of
    // the references and the loudspeaker's echo does not). A lower second ratio keeps more of a
    // talker in double talk for some of the linear echo. It was higher while what the canceller left
    // of a saturating loudspeaker after a path change reached the chief beam, since a lower one took
    // that echo back with the fixed beam; the canceller now takes it by learning the loudspeaker's
    // drive curve.
    static constexpr float kTalkerOverEcho = 16.0f;
    static constexpr float kTalkerOverBlocked = 2.0f;

    MultiGSC() {}
    ~MultiGSC();
    MultiGSC(const MultiGSC &) = delete;
    MultiGSC &operator=(const MultiGSC &) = delete;

    void Initialization(int beamCount, int fftLength, int refCount, int outCount);
    void DoMultiGSC(MultiGSCIO *io);
    void UnInitialization();

    // Beam most often in output slot `slot` over the history, the lowest on equal counts.
    int Search_index(int slot);
    // Summed power history of a beam; -1 means beam 5 and 6 beam 0.
    float get_GSC_beam_power(int beam);
    float get_channel_power(int slot);
    // Beam with the largest summed power history, the first among equals.
    int Is_power_max(int unused);
    // Stable ascending insertion sort carrying the indices 0..count-1 along.
    static void Inser_sort(float *values, short *indices, int count);
    // First slot below the output count holding key, or -1.
    int Mysearch(const short *values, short key);

    // After DoMultiGSC, while the loudspeaker plays: the cancellers' weights, learnt on the
    // residual echo between a talker's words, also take the talker's own leakage through the
    // blocking, and they do it wherever the talker speaks. A bin of `beam` whose second-stage
    // output stands kTalkerOverEcho times over the echo estimate (echoR, echoI: that beam's, bins)
    // and kTalkerOverBlocked times over its blocked references is the talker's, from the beam's
    // own direction, and takes the hop's fixed beam back. Only pStage2R/I of `beam` change; the
    // output slots and the selection powers are this hop's as DoMultiGSC left them. kept, when given,
    // receives 1 for each bin taken back and 0 for the others.
    void KeepTalkerOverEcho(int beam, const float *echoR, const float *echoI, uint8_t *kept = nullptr);

    void CalcFixNullStep();
    void CalcGSCStep();
    void SelectWKBeam();

    int32_t nBin = 0;
    int32_t nBeam = 0;
    int32_t nRef = 0;
    int32_t nOut = 0;
    int32_t nHop = 0;
    int32_t nConst[4] = {0, 0, 0, 0};
    const float *pBeamR = nullptr;
    const float *pBeamI = nullptr;
    const float *pBeamPost = nullptr;
    const float *pNoiseMask = nullptr;
    float *pSourceMask = nullptr;
    // (beam, bin); beams nBeam .. nBeam+nRef-2 repeat the first ones round the circle, so that
    // every beam's references (the beams after it, pRefTable) are one run of the second stage's input.
    float *pStage1R = nullptr;
    float *pStage1I = nullptr;
    float *pStage2R = nullptr;  // (beam, bin)
    float *pStage2I = nullptr;
    float *pOutR = nullptr;  // (slot, bin)
    float *pOutI = nullptr;
    int16_t *pRefTable = nullptr;  // (beam, ref)
    float *pRoundR = nullptr;      // the first stage's input beams round the circle as pStage1R
    float *pRoundI = nullptr;
    float *pNoiseGate = nullptr;  // (beam, bin)
    float *pSourceGate = nullptr;
    float *pBlockR = nullptr;  // (beam, ref, bin)
    float *pBlockI = nullptr;
    int16_t *pNoiseMaskCopy = nullptr;
    int32_t *pNeighbourCount = nullptr;
    int32_t *pNeighbour = nullptr;
    int32_t nNeighbourWidth = 0;
    GSC *pStage1 = nullptr;     // first-stage cancellers, one per beam
    GSC *pStage2 = nullptr;     // second-stage cancellers
    float *pBeamPow = nullptr;  // smoothed second-stage power per beam
    int16_t nPowBandEnd = 0;
    int16_t nPowBandStart = 0;
    float *pSortPow = nullptr;
    int16_t *pSortIdx = nullptr;
    int16_t *pNewSel = nullptr;
    int16_t *pPrevSel = nullptr;
    int16_t *pCurSel = nullptr;
    int32_t nLoudest = 0;
    int32_t nHistLen = 0;
    int32_t *pSelHist = nullptr;  // (slot, hop), oldest first, -1 before any hop
    int32_t *pVotes = nullptr;
    int32_t *pHistScratch = nullptr;
    int32_t nHistBandStart = 0;
    float *pPowHist = nullptr;  // (beam, hop), oldest first
    int32_t nChiefReq = -1;

private:
    // inR, inI: a stage's input beams round the circle (nBeam + nRef - 1 of them).
    void RunStage(GSC *stage, const float *inR, const float *inI, float *outR, float *outI, const float *noiseW,
                  const float *sourceW, int beam, bool fixNull);
    // Beams nBeam .. nBeam+nRef-2 of a round (beam, bin) array from its first ones.
    void CloseRound(float *r, float *i) const;
};

#endif  // IV_MULTI_GSC_H
