// Direction of a talker around a planar microphone array: phase-transform cross-correlation
// per family of parallel microphone pairs, a weighted least-squares azimuth and elevation per
// hop, a three-source tracker (the running direction) and a history for the wake-up query.
#ifndef IV_PLANAR_ARRAY_DOA_EST_H
#define IV_PLANAR_ARRAY_DOA_EST_H

#include <cstdint>

#include "VadByOmlsa.h"

// One family of parallel microphone pairs (34 32-bit words).
struct DoaPairFamily {
    float fDirX;
    float fDirY;
    float fDirZ;
    int32_t nMember;
    int32_t nMicA[8];
    int32_t nMicB[8];
    float fMinLen;
    float fMaxLen;
    float fTotalLen;
    int32_t nGroup[8];
    float fMaxTdoa;
    int32_t nGridStart;
    int32_t nGridEnd;
};

class PlanarArrayDoaEst {
public:
    static constexpr int kMaxFamily = 4;
    static constexpr int kMaxMember = 8;
    static constexpr int kMaxGroup = 4;
    static constexpr int kMaxRatio = 28;
    static constexpr int kGrid = 61;  // delay grid entries, -D .. D
    static constexpr int kGridHalf = 30;
    static constexpr int kGridPad = 36;  // a bin's row of the grid tables, room for a vector past the end
    static constexpr int kMaxBin = 257;
    static constexpr int kLowBin = 8;
    static constexpr int kHistLen = 110;
    static constexpr int kSources = 3;
    static constexpr int kAzCount = 360;  // -179 .. 180
    static constexpr int kElCount = 91;   // 0 .. 90
    static constexpr int kGuard = 5;      // guard cells at each end of a histogram
    static constexpr int kSmoothLen = 11;
    static constexpr int kFlagPadLead = 10;
    // A wake-up's all-azimuth statistic is ambiguous when a rival peak more than kRivalApart
    // degrees from the highest holds at least kRivalRatio of its weight. Closer rivals are the
    // same lobe spread by reverberation: choosing between them cannot move the answer by more
    // than a beam's half-sector. A keyword window holds some 30 confident hops; with lobe weights
    // spread like counts, two lobes of 30 and 21 differ by 9 against a spread of sqrt(51) = 7.1,
    // so chance alone puts the rival on top in about one keyword in ten: from there on the
    // statistic cannot tell them apart and the beam that heard the keyword best decides.
    static constexpr int kRivalApart = 30;
    static constexpr float kRivalRatio = 0.7f;

    // A wake-up's direction (azimuths -179 .. 180).
    struct WakeDirection {
        int nAngle;    // the answer
        int nPeak;     // highest peak over all azimuths
        float fPeak;   // its smoothed weight
        int nRival;    // highest other peak more than kRivalApart from it; nPeak when none
        float fRival;  // its smoothed weight; 0 when none
        int bSector;   // 1 when ambiguous and the chief beam's sector decided
    };

    PlanarArrayDoaEst();
    ~PlanarArrayDoaEst();
    PlanarArrayDoaEst(const PlanarArrayDoaEst &) = delete;
    PlanarArrayDoaEst &operator=(const PlanarArrayDoaEst &) = delete;

    // positions: nMic triples (x, y, z) in metres. 0, CAE_ERR_INVALID_PARAM for arguments or
    // a geometry beyond the design limits (more than 8 parallel pairs in a family or more
    // than 28 distinct length ratios), CAE_ERR_INIT when memory is short.
    int Initialization(int nMic, int nfft, const float *positions);
    int Initialization(const float *positions, const char *path, int sensitivity);
    int Initialization(const float *positions, int sensitivity);
    void Uninitialization();

    int IsInSelectMicSet(int mic);
    int SetSensitivityValue(int s);

    // One hop: re, im hold every microphone's spectrum (stride 257); flags (nBin floats, 0 or
    // 1) are the hop's speech flags and are rewritten in place. 0.
    int UpdateDoaEst(const float *re, const float *im, float *flags);
    // Running direction, -180 .. 180.
    int GetDoaEstResult();
    // Windowed azimuth over `wake` history entries before the newest `kick` + 1, within the
    // sector of `chief` (60*chief +- 30 degrees), or over all azimuths. A chief beam whose
    // sector cannot be formed gives no range and the answer -179.
    int GetDoaEstResult(int wake, int kick, int chief);
    int GetDoaEstResult(int wake, int kick);
    // The wake-up query as the flat interface asks it: CAE_ERR_INVALID_PARAM for a null
    // output or a chief beam outside -1..5, else CAE_SUCCESS with the azimuth written.
    int GetDoaEstResult(int wake, int kick, int chief, int *azimuth);
    // Wake-up direction over all azimuths of the window of GetDoaEstResult(wake, kick, chief);
    // the chief beam's sector decides only when that statistic is ambiguous (kRivalRatio), and
    // never for chief -1 (no beam). CAE_ERR_INVALID_PARAM for a null output or a chief beam
    // outside -1..5, else CAE_SUCCESS.
    int GetWakeUpDirection(int wake, int kick, int chief, WakeDirection *out);
    // Window [start, end) of the history and the sector lo .. hi (wrapped once into
    // -179 .. 180). CAE_ERR_INVALID_PARAM when a bound stays outside the azimuths (the
    // sector is then empty), else CAE_SUCCESS.
    int SetSatPars(int start, int end, int lo, int hi);
    int DoaEstStatSmooth();

    // Steps of one hop.
    int GetTdoaInfo(const float *positions);
    void TDOA_Estimation(int k);
    int Rgcc_Peak_search(float *ratio);
    void Doa_Estimation();
    void UpdateTracker();

    // Rounds to the nearest integer, halves toward zero.
    static int RoundDegrees(float v);

    uint32_t nUpdate = 0;  // hops processed; unsigned so that it wraps harmlessly
    int32_t nBin = kMaxBin;
    int32_t nLowBin = kLowBin;
    int32_t nMic = 0;
    const float *pRe = nullptr;
    const float *pIm = nullptr;
    float *pFlags = nullptr;
    float pFlagPad[kMaxBin + 30] = {};
    float fSpeechRatio = 0.0f;
    int32_t nFamily = 0;
    DoaPairFamily family[kMaxFamily] = {};
    float fTdoaGrid[kGrid] = {};
    int32_t nGroupCount = 0;
    float fGroupRatio[kMaxRatio] = {};
    float *pCosTab[kMaxGroup] = {};
    float *pSinTab[kMaxGroup] = {};
    // The same rows by bin: bin b's kGridPad grid values at b * kGridPad, zero past kGridHalf.
    float *pCosByBin[kMaxGroup] = {};
    float *pSinByBin[kMaxGroup] = {};
    float fGroupSpecR[kMaxGroup][kMaxBin] = {};
    float fGroupSpecI[kMaxGroup][kMaxBin] = {};
    float fGcc[kGrid] = {};
    float fTdoa[kMaxFamily] = {};
    float fTdoaNorm[kMaxFamily] = {};
    float fFamilyW[kMaxFamily] = {};
    float fAzimuth = 0.0f;
    float fElevation = 0.0f;
    float fConf = 0.0f;
    int32_t nHistLen = kHistLen;
    int32_t nAzHist[kHistLen] = {};
    int32_t nElHist[kHistLen] = {};
    float fConfHist[kHistLen] = {};
    float fSmoothWin[kSmoothLen] = {};
    int32_t nAzTable[kAzCount] = {};
    float fAzHistogram[kAzCount + 2 * kGuard] = {};
    int32_t nElTable[kElCount] = {};
    float fElHistogram[kElCount + 2 * kGuard] = {};
    int32_t nWinAzimuth = 0;
    int32_t nWinElevation = 0;
    int32_t nSector = 0;
    int32_t nSectorLo[2] = {};
    int32_t nSectorHi[2] = {};
    int32_t nWinStart = 0;
    int32_t nWinEnd = 0;
    float fSrcEnergy[kSources] = {};
    float fSrcAngle[kSources] = {};
    int32_t nCurSrc = 1;
    int32_t nCandSrc = 1;
    float fResult = 0.0f;
    int32_t bTracking = 0;
    float fDecay = 0.97f;
    float fOffThr = 2.0f;
    float fOnThr = 6.0f;
    float fSpeechThr = 0.45f;
    int32_t nKernelHalf = 5;
    int32_t nKernelLen = 11;
    float pFlagKernel[12] = {};
    float pFlagConv[512] = {};
    VadByOmlsa vad;

private:
    void FreeTables();
    void SmoothFlags(float *flags);
    // The smoothed azimuth statistic at azimuth a, from the histogram DoaEstStatSmooth filled.
    float SmoothedAzimuth(int a) const;
};

#endif  // IV_PLANAR_ARRAY_DOA_EST_H
