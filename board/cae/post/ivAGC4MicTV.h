// Gain control variant with a stored envelope history and a gain that can be
// recomputed or set after a wake-up. Constructed by the engine, never run.
#ifndef IV_AGC4MICTV_H
#define IV_AGC4MICTV_H

#include "ivCAEConfig.h"

class AGC4MicTV {
public:
    static constexpr int kHistory = 100;  // envelopes kept

    AGC4MicTV() {}
    void Initialization(int rate, int frameLen, AGC_Config *config);
    // Speech when speechRatio > fVadThr and speechRatio2 > fVadThr2.
    float AuotGainClc(const float *x, int n, int nch, float speechRatio, float speechRatio2);
    // min(fMaxGain, fLimit / the largest stored envelope).
    float CalcGainAfterWK() const;
    // Sets the gain, clamped into [fMinGain, fMaxGain].
    void SetCurGainAfterWK(float g);
    void UnInitialization() {}

    int nRate;
    int nFrameLen;
    int nRiseCount;
    int nRiseFrames;
    float fAttack;
    float fRelease;
    float fEnv;
    float fTarget;
    float fGain;
    float fMaxGain;
    float fMinGain;
    float fRiseStep;
    float fLimit;
    float fVadThr;
    float fVadThr2;
    int nEnvPos;             // next history slot
    int pEnvHist[kHistory];  // last envelopes, as integers
    AGC_Config *pConfig;
};

#endif  // IV_AGC4MICTV_H
