// Peak-envelope automatic gain control for one output channel: slow rise under
// speech below target, fast fall above it, and a hard limit on the envelope.
// A fresh instance first rises faster, so that a quiet talker is heard from the start.
#ifndef IV_AGC_H
#define IV_AGC_H

#include "ivCAEConfig.h"

class AGC {
public:
    AGC() {}
    // Sets the state; the engine passes (16000, 256, &agcConfig).
    void Initialization(int rate, int frameLen, AGC_Config *config);
    // Updates from n * nch samples and returns the gain to apply to them.
    float AuotGainClc(const float *x, int n, int nch, float speechRatio);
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
    float fOutGain;
    float fMaxGain;
    float fMinGain;
    float fRiseStep;
    float fLimit;
    float fVadThr;
    AGC_Config *pConfig;
    // Start-up: until envelope x gain first reaches fTarget, or nStartUpFrames speech frames have
    // passed, a speech frame raises the gain by up to fStartUpStep, never past the target. Once
    // over, never entered again.
    bool bStartUp;
    int nStartUpCount;
    int nStartUpFrames;
    float fStartUpStep;

private:
    float StartUpRise(float e) const;
};

#endif  // IV_AGC_H
