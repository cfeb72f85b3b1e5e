// Peak-envelope gain control of one output channel.
#include "ivAGC.h"

#include "ivAGCShared.h"

namespace {
constexpr float kTarget = 10000.0f;
constexpr float kLimit = 15000.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kMinGain = 0.9f;
constexpr float kVadThr = 0.3f;
}  // namespace

void AGC::Initialization(int rate, int frameLen, AGC_Config *config) {
    nRate = rate;
    nFrameLen = frameLen;
    nRiseCount = 0;
    nRiseFrames = 1;
    fAttack = agc_shared::kAttack;
    fRelease = agc_shared::kRelease;
    fEnv = 1.0f;
    fTarget = kTarget;
    fGain = 1.0f;
    fOutGain = 1.0f;
    fMaxGain = kMaxGain;
    fMinGain = kMinGain;
    fRiseStep = agc_shared::RiseStep(rate, frameLen);
    fLimit = kLimit;
    fVadThr = kVadThr;
    pConfig = config;
}

float AGC::AuotGainClc(const float *x, int n, int nch, float speechRatio) {
    const float e = agc_shared::TrackEnvelope(*this, x, n, nch);
    agc_shared::StepGain(*this, e, speechRatio > fVadThr);
    // The limit tests the gain last applied; only a candidate below the range replaces the
    // running gain.
    float candidate = fGain;
    if (e * fOutGain > fLimit) candidate = fLimit / e;
    if (candidate < fMinGain) fGain = candidate;

    fOutGain = agc_shared::Clamp(candidate, fMinGain, fMaxGain);
    return fOutGain;
}
