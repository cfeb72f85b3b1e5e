// Gain control variant with an envelope history for a gain set after a wake-up.
#include "ivAGC4MicTV.h"

#include <cmath>

namespace {
constexpr float kAttack = 0.25f;
constexpr float kRelease = 0.995f;
constexpr float kInitGain = 10.0f;
constexpr float kTarget = 15000.0f;
constexpr float kLimit = 20000.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kMinGain = 0.2f;
constexpr float kVadThr = 0.0f;
constexpr float kFallStep = 0.9f;
constexpr float kRiseDbPerSecond = 0.3f;
}  // namespace

void AGC4MicTV::Initialization(int rate, int frameLen, AGC_Config *config) {
    nRate = rate;
    nFrameLen = frameLen;
    nRiseCount = 0;
    nRiseFrames = 1;
    fAttack = kAttack;
    fRelease = kRelease;
    fEnv = 1.0f;
    fTarget = kTarget;
    fGain = kInitGain;
    fMaxGain = kMaxGain;
    fMinGain = kMinGain;
    fRiseStep = powf(10.0f, kRiseDbPerSecond / ((float)rate / (float)frameLen));
    fLimit = kLimit;
    fVadThr = kVadThr;
    fVadThr2 = kVadThr;
    nEnvPos = 0;
    // Zeros mark frames not heard yet; they cannot win the maximum in CalcGainAfterWK.
    for (int i = 0; i < kHistory; ++i) pEnvHist[i] = 0;
    pConfig = config;
}

float AGC4MicTV::AuotGainClc(const float *x, int n, int nch, float speechRatio,
                             float speechRatio2) {
    const int total = n * nch;
    float peak = total > 0 ? fabsf(x[0]) : 0.0f;
    for (int i = 1; i < total; ++i) {
        const float a = fabsf(x[i]);
        if (a > peak) peak = a;
    }
    const float c = peak > fEnv ? fAttack : fRelease;
    fEnv = (1.0f - c) * peak + c * fEnv;
    const float e = fEnv;
    // Ring of the last kHistory envelopes, cut to whole numbers; the oldest is overwritten.
    pEnvHist[nEnvPos] = (int)e;
    nEnvPos = (nEnvPos + 1) % kHistory;

    // Both ratios must exceed their thresholds for a rise; the fall step and the limit below run
    // on every frame.
    if (speechRatio > fVadThr && speechRatio2 > fVadThr2) {
        if (e * fGain < fTarget) {
            if (++nRiseCount >= nRiseFrames) {
                nRiseCount = 0;
                fGain *= fRiseStep;
            }
        }
        if (fGain < fMinGain) fGain = fMinGain;
        if (fGain > fMaxGain) fGain = fMaxGain;
    }
    if (e * fGain > fTarget) {
        fGain *= kFallStep;
        nRiseCount = nRiseCount - nRiseFrames > 0 ? nRiseCount - nRiseFrames : 0;
    }
    float g = fGain;
    if (e * g > fLimit) g = fLimit / e;
    if (g < fMinGain) g = fMinGain;
    if (g > fMaxGain) g = fMaxGain;
    // Stores the limited gain, so after a peak it climbs back by rise steps. At e = 4000 and gain
    // 10, the fall step gives 9, 36000 is over the limit, and 20000 / 4000 = 5 is kept.
    fGain = g;
    return fGain;
}

// Finds the gain that would put the loudest remembered envelope at the limit: 4000 gives 5, while
// 500 gives 40, capped to 20. It changes no state; SetCurGainAfterWK applies a gain.
float AGC4MicTV::CalcGainAfterWK() const {
    int peak = pEnvHist[0];
    for (int i = 1; i < kHistory; ++i)
        if (pEnvHist[i] > peak) peak = pEnvHist[i];
    // Without any envelope of at least 1 there is nothing to divide by.
    if (peak <= 0) return fMaxGain;
    const float g = fLimit / (float)peak;
    return g < fMaxGain ? g : fMaxGain;
}

// Applies the floor that CalcGainAfterWK leaves out. Envelope and history stay as they are, so the
// next AuotGainClc adjusts from this gain.
void AGC4MicTV::SetCurGainAfterWK(float g) {
    if (g < fMinGain) g = fMinGain;
    if (g > fMaxGain) g = fMaxGain;
    fGain = g;
}
