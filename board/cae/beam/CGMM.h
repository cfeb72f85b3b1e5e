// CGMM masks: scores each bin of a six-microphone hop against twelve stored direction classes
// and turns the class posteriors into per-beam posteriors, scores, noise and source masks.
#ifndef IV_CGMM_H
#define IV_CGMM_H

#include <cstdint>

// Pointers of one hop. The caller fills the first five; CalcMASK points the others at its
// own arrays, valid until the next call.
struct CGMMIO {
    const float *pMicR;  // microphone spectra, (mic, bin)
    const float *pMicI;
    const float *pUnused3;
    const float *pUnused4;
    const float *pSpeechFlag;  // per-bin speech flag, 0 or 1
    float *pBeamPostSmooth;    // (beam, bin)
    float *pBeamPostInst;      // (beam, bin)
    float *pBeamScore;         // per beam
    float *pBeamScore2;        // per beam, zero
    float *pNoiseMask;         // (beam, bin), 1 where the beam's canceller may adapt
    float *pSourceMask;        // (beam, bin), 1 where the beam's direction dominates
    int16_t *pBeamFlag2;       // all 1
    int16_t *pBeamFlag1;       // all 1
    int16_t *pClassFlag1;      // zero
    int16_t *pClassFlag2;      // zero
};

class CGMM {
public:
    static constexpr int kWinHalf = 3;               // frequency smoothing half length
    static constexpr int kWinLen = 7;                // frequency smoothing taps
    static constexpr int kRowPad = 6;                // zero rows ahead of bin 0 in the smoothing input
    static constexpr int kFirstBin = 3;              // bins below carry no direction
    static constexpr int kWideBandBin = 16;          // first bin of the wide-band mask rule
    static constexpr int kCountBins = 112;           // bins 0..111 counted for dominated beams
    static constexpr float kDominatedCount = 78.4f;  // more zero bins than this: whole beam
    static constexpr int kLongRun = 46;              // a run of this many zero bins: whole beam
    static constexpr int kBeamClasses = 3;           // classes that make up one beam
    static constexpr int kMaxMics = 8;               // largest microphone count of the distance step

    CGMM() {}
    ~CGMM();
    CGMM(const CGMM &) = delete;
    CGMM &operator=(const CGMM &) = delete;

    // The tables are referenced, not copied: RinvR/RinvI (bin, class, row, column) and
    // DetRinv (class, bin).
    // micCount is at most kMaxMics.
    void Initialization(int micCount, int fftLength, int classCount, int beamCount, int frameSlots, const float *RinvR,
                        const float *RinvI, const float *DetRinv);
    void CalcMASK(CGMMIO *io);
    void UnInitialization();

    // Frequency smoothing of rows of nClass values (nBin + kRowPad output rows).
    void iv_neon_conv_f32_Neon(const float *in, const float *window, float *out);
    void GMMMask_To_BeamMask();
    // Top two of count values, the last of equal maxima winning; values is modified.
    static void GetMaxIndex2(float *values, short *indices, float *maxima, int count);

    int32_t nBin = 0;
    int32_t nBeam = 0;
    int32_t nClass = 0;
    int32_t nMic = 0;
    int32_t nSlot = 0;
    float fMicFactor = 0.0f;
    float *pSpecR = nullptr;  // (bin, mic)
    float *pSpecI = nullptr;
    float *pDist = nullptr;        // instant distance Q, (class, bin)
    float *pSmoothIn = nullptr;    // rows of nClass, bin k at row k + kRowPad
    float *pDistS = nullptr;       // recursively averaged smoothed distance, (class, bin)
    float *pPostS = nullptr;       // smoothed posterior, (class, bin)
    float *pPost = nullptr;        // instant posterior, (class, bin)
    float *pClassScore = nullptr;  // per class
    int32_t nConst[5] = {0, 0, 0, 0, 0};
    const float *pSpeechFlag = nullptr;
    float *pBeamPostS = nullptr;  // (beam, bin)
    float *pBeamPost = nullptr;   // (beam, bin)
    float *pBeamScore = nullptr;
    float *pBeamScore2 = nullptr;
    float *pNoiseMask = nullptr;   // (beam, bin)
    float *pSourceMask = nullptr;  // (beam, bin)
    // Top two classes of each bin from kFirstBin on, of the smoothed (S) and instantaneous
    // posteriors: indices and values.
    int *pFirstS = nullptr, *pSecondS = nullptr, *pFirst = nullptr, *pSecond = nullptr;
    float *pTopS = nullptr, *pNextS = nullptr, *pTop = nullptr, *pNext = nullptr;
    float *pTopVal = nullptr;     // top-two scratch values
    int16_t *pTopIdxS = nullptr;  // top two of the smoothed posterior
    int16_t *pTopIdx = nullptr;   // top two of the instant posterior
    int16_t *pBeamFlag1 = nullptr;
    int16_t *pBeamFlag2 = nullptr;
    int16_t *pClassFlag1 = nullptr;
    int16_t *pClassFlag2 = nullptr;
    const float *pRinvR = nullptr;
    const float *pRinvI = nullptr;
    const float *pDetRinv = nullptr;
    int32_t nWinHalf = 0;
    int32_t nWinLen = 0;
    float pWin[kWinLen] = {};
    float *pDistST = nullptr;     // transposed smoothed distance, (class, bin)
    float *pSmoothOut = nullptr;  // rows of nClass, nBin + kRowPad rows
    float *pLike = nullptr;       // instant likelihood, (class, bin)
    float *pLikeS = nullptr;      // smoothed likelihood, (class, bin)
    float *pLikeSum = nullptr;    // per bin
    float *pLikeSumS = nullptr;   // per bin
    float fInScale = 0.0f;
    int16_t *pDominated = nullptr;   // per beam
    int32_t *pClassBeams = nullptr;  // per class, the offsets of its two beams' rows

private:
    void Distances();
    void Likelihoods();
    inline void ClearBeamsOfClass(float *mask, int cls, int bin, float value);
};

#endif  // IV_CGMM_H
