// Gain control variant with an envelope history for a gain set after a wake-up.
#include "ivAGC4MicTV.h"

#include "ivAGCShared.h"

namespace {
constexpr float kInitGain = 10.0f;
constexpr float kTarget = 15000.0f;
constexpr float kLimit = 20000.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kMinGain = 0.2f;
// The comparison is strict, so a ratio of exactly 0 counts as no speech and any positive ratio as
// speech.
constexpr float kVadThr = 0.0f;
}  // namespace

void AGC4MicTV::Initialization(int rate, int frameLen, AGC_Config *config) {
    nRate = rate;
    nFrameLen = frameLen;
    nRiseCount = 0;
    nRiseFrames = 1;
    fAttack = agc_shared::kAttack;
    fRelease = agc_shared::kRelease;
    fEnv = 1.0f;
    fTarget = kTarget;
    fGain = kInitGain;
    fMaxGain = kMaxGain;
    fMinGain = kMinGain;
    // With 16000 and 256, for example, there are 62.5 frames a second and each rise multiplies the
    // gain by 10^0.0048, about 1.011.
    fRiseStep = agc_shared::RiseStep(rate, frameLen);
    fLimit = kLimit;
    fVadThr = kVadThr;
    fVadThr2 = kVadThr;
    nEnvPos = 0;
    for (int i = 0; i < kHistory; ++i) pEnvHist[i] = 0;
    pConfig = config;
}

float AGC4MicTV::AuotGainClc(const float *x, int n, int nch, float speechRatio, float speechRatio2) {
    const float e = agc_shared::TrackEnvelope(*this, x, n, nch);
    pEnvHist[nEnvPos] = (int)e;
    nEnvPos = (nEnvPos + 1) % kHistory;

    agc_shared::StepGain(*this, e, speechRatio > fVadThr && speechRatio2 > fVadThr2);
    float g = fGain;
    // An envelope of 4000 at gain 9 would give 36000, so the gain drops to 5 at once. The clamp
    // below comes last, so an envelope above 100000 still gets the minimum gain 0.2.
    if (e * g > fLimit) g = fLimit / e;
    fGain = agc_shared::Clamp(g, fMinGain, fMaxGain);
    return fGain;
}

float AGC4MicTV::CalcGainAfterWK() const {
    int peak = pEnvHist[0];
    for (int i = 1; i < kHistory; ++i)
        if (pEnvHist[i] > peak) peak = pEnvHist[i];
    // All stored envelopes are 0, which also happens when they were below 1 and got truncated;
    // dividing would fail.
    if (peak <= 0) return fMaxGain;
    const float g = fLimit / (float)peak;
    return g < fMaxGain ? g : fMaxGain;
}

void AGC4MicTV::SetCurGainAfterWK(float g) { fGain = agc_shared::Clamp(g, fMinGain, fMaxGain); }
