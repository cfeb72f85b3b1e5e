// Post-filter: single-channel spectral gain on a cleaned beam from minimum-statistics noise,
// the caller's interference estimate and a log-spectral-amplitude rule with speech presence.
#ifndef IV_POST_FILTER_H
#define IV_POST_FILTER_H

#include <cstdint>

#include "filterbank.h"
#include "ivCAEConfig.h"

// Pointers of one call; input and output may be the same arrays (in-place filtering).
struct PFIO {
    const float *pInR;  // beam spectrum, bins
    const float *pInI;
    float *pOutR;  // filtered spectrum, bins
    float *pOutI;
    void *pReserved5;       // not read
    const float *pIntfPow;  // interference power per bin
    void *pReserved7;       // not read
    int32_t nNoPeakHold;    // 0 allows the input-power peak hold where it is enabled
};

// The gain rule's per-element steps, in four lanes with the vector exponential and logarithm
// (ivVecMath.h), and, suffixed Ref, the same steps with libm. They differ by the approximations'
// few ULP, which exp() of the rule's exponents (up to 3.15) grows to about 25 ULP of a gain at worst.
namespace pfkernels {
// Raises prior to its floor, then writes v (clamped) and the speech-present gain G_H1.
void LsaGain(float *prior, const float *postSnr, float *v, float *gainH1, int n);
void LsaGainRef(float *prior, const float *postSnr, float *v, float *gainH1, int n);
// gain = min(G^p G_min^(1 - p), 2.5) with G = max(G_b G_H1 + (1 - G_b) G_b, G_min).
void BinGain(const float *gainB, const float *gainH1, const float *gainMin, const float *presence, float *gain, int n);
void BinGainRef(const float *gainB, const float *gainH1, const float *gainMin, const float *presence, float *gain,
                int n);
}  // namespace pfkernels

class PostFilter {
public:
    static constexpr int kBands = 24;
    static constexpr int kRate = 16000;
    static constexpr float kNoiseFloor = 1.0f;

    PostFilter();
    ~PostFilter();
    PostFilter(const PostFilter &) = delete;
    PostFilter &operator=(const PostFilter &) = delete;

    // 0, or -1 when the band filter bank has no tables for fftLength / 2 bins (then the
    // filter is not usable). The engine passes (512, 0, 0, 1 or 0, &postConfig).
    int Initialize(int fftLength, int revbFlag, int peakFlag, int mapFlag, const POST_Config *config);
    void PFProcess(PFIO *io);
    void Uninitialize();

    void StationNoiseEst();
    void GainClc();
    void Prior_smoothing();
    void Spp_clc();
    void Get_Output(float *outReal, float *outImag);

    int32_t nPeakFlag = 0;
    int32_t nMapFlag = 0;
    int32_t nRevbFlag = 0;
    int32_t nRate = 0;
    int32_t nFrame = 0;
    int32_t nFFT = 0;
    int32_t nHop = 0;
    int32_t nBin = 0;
    int32_t nMinWin = 0;
    int32_t nLongWin = 0;
    float fNoiseFloor = 0.0f;
    float fSpeechMeasure = 0.0f;  // d, the global speech measure
    const float *pInR = nullptr;
    const float *pInI = nullptr;
    const float *pIntf = nullptr;
    float *pInPow = nullptr;       // |X|^2, bins then bands
    float *pPostSnr = nullptr;     // gamma
    float *pPowF = nullptr;        // S_f, frequency-smoothed |X|^2
    float *pPowRec = nullptr;      // P
    float *pMin = nullptr;         // M
    float *pMinRun = nullptr;      // T
    float *pNoise = nullptr;       // N, stationary noise
    float *pIntfHold = nullptr;    // I
    float *pPeakHold = nullptr;    // H
    float *pFloorRatio = nullptr;  // r
    float *pGainMin = nullptr;     // G_min per bin
    float *pPriorS = nullptr;      // zeta
    float *pTotalNoise = nullptr;  // lambda
    float *pPrior = nullptr;       // xi
    float *pPriorF = nullptr;      // xi_f
    float *pV = nullptr;           // v
    float *pGainH1 = nullptr;      // G_H1
    float *pGainB = nullptr;       // G_b
    float *pGain = nullptr;        // final gain per bin
    float *pPostSnrPrev = nullptr;
    float *pAlpha = nullptr;      // alpha
    float *pSpeechPow = nullptr;  // S-hat
    float *pAbsence = nullptr;    // q
    float *pPresence = nullptr;   // p
    float *pRevb = nullptr;       // reverberation power, zero
    int32_t nBand = 0;
    int32_t nElem = 0;
    MelFilterBank bank;
    float fKernel[4] = {0.25f, 0.5f, 0.25f, 0.0f};
    const POST_Config *pConfig = nullptr;
};

#endif  // IV_POST_FILTER_H
