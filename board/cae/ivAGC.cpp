// Peak-envelope gain control of one output channel.
#include "ivAGC.h"

#include <cmath>

namespace {
constexpr float kAttack = 0.25f;
constexpr float kRelease = 0.995f;
constexpr float kTarget = 10000.0f;
constexpr float kLimit = 15000.0f;
constexpr float kMaxGain = 20.0f;
constexpr float kMinGain = 0.9f;
constexpr float kVadThr = 0.3f;
constexpr float kFallStep = 0.9f;
constexpr float kRiseDbPerSecond = 0.3f;  // 10^(0.3/frames per second) per rise
}  // namespace

void AGC::Initialization(int rate, int frameLen, AGC_Config *config) {
    nRate = rate;
    nFrameLen = frameLen;
    nRiseCount = 0;
    nRiseFrames = 1;
    fAttack = kAttack;
    fRelease = kRelease;
    fEnv = 1.0f;
    fTarget = kTarget;
    fGain = 1.0f;
    fOutGain = 1.0f;
    fMaxGain = kMaxGain;
    fMinGain = kMinGain;
    // One second of rises on every frame multiplies the gain by 10^0.3, about 2, whatever the
    // frame length; the casts keep a fractional frame rate such as 16000 / 512 = 31.25.
    fRiseStep = powf(10.0f, kRiseDbPerSecond / ((float)rate / (float)frameLen));
    fLimit = kLimit;
    fVadThr = kVadThr;
    pConfig = config;
}

float AGC::AuotGainClc(const float *x, int n, int nch, float speechRatio) {
    const int total = n * nch;
    float peak = total > 0 ? fabsf(x[0]) : 0.0f;
    for (int i = 1; i < total; ++i) {
        const float a = fabsf(x[i]);
        if (a > peak) peak = a;
    }
    const float c = peak > fEnv ? fAttack : fRelease;
    // Rises fast and sinks slowly: from 1000, a peak of 9000 gives 0.75 * 9000 + 0.25 * 1000 =
    // 7000.
    fEnv = (1.0f - c) * peak + c * fEnv;
    const float e = fEnv;

    if (speechRatio > fVadThr) {
        if (e * fGain < fTarget) {
            if (++nRiseCount >= nRiseFrames) {
                nRiseCount = 0;
                fGain *= fRiseStep;
            }
        }
        if (fGain < fMinGain) fGain = fMinGain;
        if (fGain > fMaxGain) fGain = fMaxGain;
    }
    // Outside the speech test, so loud noise lowers the gain too, while a rise step needs speech.
    if (e * fGain > fTarget) {
        fGain *= kFallStep;
        nRiseCount = nRiseCount - nRiseFrames > 0 ? nRiseCount - nRiseFrames : 0;
    }
    float candidate = fGain;
    // Tests the gain returned last time. The cut stays out of fGain unless it falls below the
    // floor: at e = 12000 and a last gain of 1.5, 18000 is over the limit and the candidate
    // becomes 1.25.
    if (e * fOutGain > fLimit) candidate = fLimit / e;
    if (candidate < fMinGain) fGain = candidate;

    if (candidate < fMinGain) candidate = fMinGain;
    if (candidate > fMaxGain) candidate = fMaxGain;
    fOutGain = candidate;
    return fOutGain;
}
