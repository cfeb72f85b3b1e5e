// Dereverberation of the microphone spectra of every hop: an adaptive multichannel
// weighted-prediction-error filter whose coefficients follow a block-diagonal RLS update.
#ifndef IV_DER_BY_AWPE_H
#define IV_DER_BY_AWPE_H

#include <cstdint>

#include "VadByOmlsa.h"
#include "ivCAEConfig.h"

// Parameter record of SetParamater / GetParamater (nine 32-bit fields).
struct DerByAwpeParsSet {
    int32_t nFFT;
    int32_t nDelayMic;
    int32_t nMic;
    int32_t bOwnTap;
    int32_t nTapMode;
    float fAlpha;
    int32_t nOrderLow;
    int32_t nOrderMid;
    int32_t nOrderHigh;
};

// Per-hop pointer record. Spectra are [mic][257] real and imaginary arrays.
struct DerByAwpe_IO {
    float *pAuxR0;
    float *pAuxI0;
    float *pAuxR1;
    float *pAuxI1;
    float *pMicR;  // current microphone spectra, microphone 0 first
    float *pMicI;
    float *pDelayR;  // spectra the delay line takes its other microphones from
    float *pDelayI;
    float *pNoise;  // regularisation noise, at least nMaxCoef values
    float *pDerR;   // output, 2 x nMic x nBin floats, owned by the stage
    float *pDerI;
    int32_t nAux0;
    int32_t nLamdaMic;  // microphone whose a priori error forms the weight: 0
    int32_t nAux1;
    int32_t nMaxCoef;  // noise values the stage reads per hop
};

// Interface the engine holds its dereverberation through.
class DerBase {
public:
    virtual ~DerBase() {}
    // CAE_SUCCESS, CAE_ERR_INIT (memory) or CAE_ERR_INVALID_PARAM (parameters the
    // band layout and the delay line cannot serve); the engine may ignore it.
    virtual int Initialization(DerByAwpe_IO *io) = 0;
    virtual void UnInitialization(DerByAwpe_IO *io) = 0;
    virtual void SetParamater() = 0;
    virtual void SetParamater(DerByAwpeParsSet set) = 0;
    virtual void GetParamater(DerByAwpeParsSet *out) = 0;
    virtual void UpdateDerSpeech(DerByAwpe_IO io) = 0;
    virtual void UpdateDerSpeech_Banch(DerByAwpe_IO /*io*/) {}
    virtual void Update_White_Noise_Nor(const float *src, float *dst) = 0;
};

class DerByAwpe : public DerBase {
public:
    static constexpr int kBands = 3;
    static constexpr int kProcBins = 256;    // bins 0..255 are processed
    static constexpr int kSpecStride = 257;  // floats per microphone spectrum
    static constexpr int kLanes = 4;         // bins per vector group
    static constexpr int kMaxOrder = 24;     // rows of the tap-flag table
    static constexpr int kMaxSlots = 5;      // reference plus at most four delay mics
    static constexpr int kBandStart[kBands] = {0, 64, 128};

    explicit DerByAwpe(DER_Config *cfg);
    ~DerByAwpe() override;
    DerByAwpe(const DerByAwpe &) = delete;
    DerByAwpe &operator=(const DerByAwpe &) = delete;

    int Initialization(DerByAwpe_IO *io) override;
    void UnInitialization(DerByAwpe_IO *io) override;
    void SetParamater() override;
    void SetParamater(DerByAwpeParsSet set) override;
    void GetParamater(DerByAwpeParsSet *out) override;
    void UpdateDerSpeech(DerByAwpe_IO io) override;
    void UpdateDerSpeech_Banch(DerByAwpe_IO io) override;
    void Update_White_Noise_Nor(const float *src, float *dst) override;

    // Steps of one hop (DerByAwpe_rls.cpp).
    int CalcRefLocation(int order, int *list, int unused);
    void Upd_YDelay(const float *micR, const float *micI, const float *delayR, const float *delayI);
    void Cal_Ref(const float *noise);
    void Cal_S(int count, const float *re, const float *im);
    void Cal_Lamda(const float *eR, const float *eI, const float *re, const float *im);
    void Cal_Rls_T1();
    void Cal_Rls_T2();
    void Cal_S_LpCoef_and_GetDerSpeech(int mics, float ramp, const float *xR, const float *xI, float *dR, float *dI);
    void Cal_Sigma();
    // Two-hop variants: lanes 0-3 hold the first hop, lanes 4-7 the second.
    void Cal_Ref_frame1(const float *noise);
    void Cal_Ref_frame2(const float *noise);
    void Cal_S_frame1(int count, const float *re, const float *im);
    void Cal_S_frame2(int count, const float *re, const float *im);
    void Cal_Rls_T1_Banch();
    void Cal_Rls_T2_frame1();
    void Cal_Rls_T2_frame2();
    void Cal_S_LpCoef_and_GetDerSpeech_frame1(int mics, float ramp, const float *xR, const float *xI, float *dR,
                                              float *dI);
    void Cal_S_LpCoef_and_GetDerSpeech_frame2(int mics, float ramp, const float *xR, const float *xI, float *dR,
                                              float *dI);
    void Cal_Sigma_Banch();

    // Resets (DerByAwpe.cpp).
    void Reset_Sigma2();
    void Reset_Sigma_f2(int bin);
    void Reset_Lpcoef_f2(int bin, int n);

    // Band, group and lane of a processed bin (0..255).
    static void LocateBin(int bin, int *band, int *group, int *lane);

    DER_Config *pConfig;
    int32_t bParamSet;
    int32_t nFFT = 0;
    int32_t nBin = 0;
    int32_t nDelayMic = 0;
    int32_t nMic = 0;
    int32_t bOwnTap = 0;
    int32_t nTapMode = 0;
    int32_t nSigmaBatch = 0;
    float fAlpha = 0.0f;
    int32_t *pDelayMicTable = nullptr;
    int32_t nOrderTotal = 0;
    int32_t nBandOrder[kBands] = {};
    int32_t nCoef[kBands] = {};
    int32_t *pTapPos[kBands] = {};
    int32_t nBandBin[kBands] = {};
    int32_t nBandGroup[kBands] = {};
    int32_t nRingLen[kBands] = {};
    float *pCoefR[kBands] = {};
    float *pCoefI[kBands] = {};
    int32_t nCoefStride[kBands] = {};
    float *pSigmaR[kBands] = {};
    float *pSigmaI[kBands] = {};
    int32_t nRingPos[kBands] = {};
    int32_t nSigmaSize[2 * kBands] = {};
    float *pRingR[kBands] = {};
    float *pRingI[kBands] = {};
    int32_t nRingSize[kBands] = {};
    float *pYR[kBands] = {};
    float *pYI[kBands] = {};
    float *pYnR[kBands] = {};
    float *pGainR[kBands] = {};
    float *pGainI[kBands] = {};
    float *pInvDen[kBands] = {};
    float *pInvSqrtDen[kBands] = {};
    float *pUR[kBands] = {};
    float *pUI[kBands] = {};
    float *pQuad = nullptr;
    float fMaxCoef[kProcBins] = {};
    float *pLamda = nullptr;
    float fSigmaInit = 0.0f;
    int32_t nNoiseMod = 0;
    float fNoiseGain = 0.0f;
    float *pPriorR = nullptr;
    float *pPriorI = nullptr;
    VadByOmlsa vad;
    // Hops since the last restart of the fade-in; unsigned so that the count wraps to 0
    // instead of turning the ramp and the downdate schedule negative.
    uint32_t nHop = 0;
    int32_t nMaxCoef = 0;
    // 0 until the first start-up has run its kStartHops hops: meanwhile the inverse correlation
    // takes every second hop and the prediction fades in over the whole start-up.
    int32_t bSettled = 0;

    // Hops of the start-up that follows Initialization (60 s).
    static constexpr uint32_t kStartHops = 3750;
    // Weight of the prediction in the current hop's output: the fade-in.
    float Ramp() const;

private:
    // Lane-generic forms of the steps: observation and gain arrays hold `width` lanes per
    // coefficient (4 for one hop, 8 for two) and the hop sits at lane offset `off`.
    void RefLanes(const float *noise, int width, int off);
    void PriorLanes(int count, const float *re, const float *im, int width, int off);
    void GainLanes(int width, int off);
    void DenLanes(int width, int off);
    void UpdateLanes(int mics, float ramp, const float *xR, const float *xI, float *dR, float *dI, int width, int off);
    void SigmaLanes(int width, int off, int hops);
    void CountHop();
    void Downdate(int width, int off, bool scale);
    static int QuadIndex(int bin, int width, int off);
    void FreeState();
};

#endif  // IV_DER_BY_AWPE_H
