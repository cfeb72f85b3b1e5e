// Peak-envelope gain control of one output channel.
#include "ivAGC.h"

#include <math.h>

#include "ivAGCShared.h"

namespace {
constexpr float kTarget = 10000.0f;
constexpr float kLimit = 15000.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kMinGain = 0.9f;
constexpr float kVadThr = 0.3f;
// The start-up takes the gain from 1 to the maximum (26 dB) in five speech frames, 0.16 s,
// where the steady rise needs 8 s of speech; the bound (2 s of speech) ends it for a talker too
// quiet to reach the target even at the maximum gain.
constexpr float kStartUpStepDb = 6.0f;
constexpr int kStartUpFrames = 64;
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
    bStartUp = true;
    nStartUpCount = 0;
    nStartUpFrames = kStartUpFrames;
    fStartUpStep = powf(10.0f, kStartUpStepDb / 20.0f);
}

// The factor that brings envelope x gain to the target, at most fStartUpStep; only asked while
// envelope x gain is below the target.
float AGC::StartUpRise(float e) const {
    const float level = e * fGain;
    if (level * fStartUpStep <= fTarget) return fStartUpStep;
    return fTarget / level;
}

float AGC::AuotGainClc(const float *x, int n, int nch, float speechRatio) {
    const float e = agc_shared::TrackEnvelope(*this, x, n, nch);
    const bool speech = speechRatio > fVadThr;
    const bool reached = agc_shared::StepGain(*this, e, speech, bStartUp ? StartUpRise(e) : fRiseStep);
    if (bStartUp && (reached || (speech && ++nStartUpCount >= nStartUpFrames))) bStartUp = false;
    // The limit tests the gain last applied; only a candidate below the range replaces the
    // running gain.
    float candidate = fGain;
    if (e * fOutGain > fLimit) candidate = fLimit / e;
    if (candidate < fMinGain) fGain = candidate;

    fOutGain = agc_shared::Clamp(candidate, fMinGain, fMaxGain);
    return fOutGain;
}
