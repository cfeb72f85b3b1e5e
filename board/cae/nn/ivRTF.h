// Relative-transfer-function beamformer for a uniform linear array: estimates per-bin transfer
// functions towards microphone 0 from mask-selected speech bins, keeps mask-selected noise covariance
// statistics over a frame history, and derives MVDR weights for three fixed look directions (set 1)
// and for the estimated transfer functions (set 2). The engine constructs it but never runs it.
#ifndef CORVANE_CAE_IVRTF_H
#define CORVANE_CAE_IVRTF_H

class RTF {
public:
    RTF();
    ~RTF();
    RTF(const RTF&) = delete;
    RTF& operator=(const RTF&) = delete;

    // M microphones (2..8), FFT length F (a power of two, 64..4096), B look directions (3).
    // 0, or -1 for sizes it does not support (nothing allocated).
    int Initialization(int M, int F, int B, const char* unused);
    void UnInitialization();

    // One frame on pMicRe/pMicIm (M x K) and pMask (5 x K rows when M != 2, else B x K).
    void GSC_Rtf();
    void GSC_RtfRuvur();
    void MaskCalc(float* masks);
    void MaskCalcRuvur(float* masks);
    void GetMaxIndex(float* masks, int* index);
    void UpdateCovMat(int frame, int* flags);

    // out(k) += sum_m conj(w_m(k)) * X_m(k).
    void CalcOutPut(float* outRe, float* outIm, float* wRe, float* wIm);
    // Six beams of K bins: 0..2 with weight set 1, 3..5 with weight set 2.
    void GetOutput(float* re, float* im);
    // The three beams of weight set 1.
    void GetDoaOutput(float* re, float* im);
    // Two outputs of one beam, from the two recording weight sets.
    void GetRecOutput(float* re, float* im, int beam);

    // Inputs of the current frame, set by the caller.
    float* pMicRe = nullptr;
    float* pMicIm = nullptr;
    float* pMask = nullptr;

    float fMicDist;
    float fSoundSpeed = 340.0f;
    int nMic = 0;
    int nFFT = 0;
    int nBeam = 0;
    int nBin = 0;
    int nL1 = 0, nL2 = 0, nL3 = 0, nL4 = 0;
    int nFrame = 0;
    int nRing = 0;
    int nPrevRing = 0;
    bool bInit = false;

    // B x M x K, re/im
    float *pSteerRe = nullptr, *pSteerIm = nullptr;
    float *pW1Re = nullptr, *pW1Im = nullptr;
    float *pW2Re = nullptr, *pW2Im = nullptr;
    float *pHRe = nullptr, *pHIm = nullptr;
    float *pRecW1Re = nullptr, *pRecW1Im = nullptr;
    float *pRecW2Re = nullptr, *pRecW2Im = nullptr;
    // L1 x K x M x M snapshots of X X^H
    float *pRxxHistRe = nullptr, *pRxxHistIm = nullptr;
    // B x K x M x M: running noise sum, three history slots, their mean
    float *pRnnSumRe = nullptr, *pRnnSumIm = nullptr;
    float *pRnnSlotRe = nullptr, *pRnnSlotIm = nullptr;
    float *pRnnMeanRe = nullptr, *pRnnMeanIm = nullptr;
    int* pSlotsFilled = nullptr;  // B
    int* pNoiseFlag = nullptr;    // B x K
    int* pSpeechFlag = nullptr;   // B x K
    int* pHold = nullptr;         // B
    int* pMaxIdx = nullptr;       // K
    int* pNoiseRing = nullptr;    // B x K x L1
    float* pRefPow = nullptr;     // K
    float* pBeamMask = nullptr;   // B x K, the masks after the row merge
    // Work of the weight update: four interleaved M x M matrices and their inverses, re/im.
    float *pMatRe = nullptr, *pMatIm = nullptr, *pInvRe = nullptr, *pInvIm = nullptr;

private:
    void MaskCalcCommon(float* masks, bool anyBeam);
    void UpdateWeights();
    void UpdateRnnMean(int beam);
    void RxxSigmaSum(int beam);
    void RxxSigmaSumWithScale(int beam, float scale);
    void RxxPlus(int beam, int ring);
    void RxxMinus(int beam, int ring);
    void Free();
};

#endif
