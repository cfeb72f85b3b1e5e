// What the two gain controls (AGC and AGC4MicTV) do alike: the smoothed peak envelope of a
// block, the slow rise and fast fall of the running gain, and the clamp into the gain range.
// The templates work on members of the same names in either class.
#ifndef IV_AGC_SHARED_H
#define IV_AGC_SHARED_H

#include <cmath>

namespace agc_shared {

constexpr float kAttack = 0.25f;
constexpr float kRelease = 0.995f;
constexpr float kFallStep = 0.9f;
constexpr float kRiseDbPerSecond = 0.3f;  // 10^(0.3/frames per second) per rise

inline float RiseStep(int rate, int frameLen) {
    return powf(10.0f, kRiseDbPerSecond / ((float)rate / (float)frameLen));
}

inline float Clamp(float g, float lo, float hi) {
    if (g < lo) g = lo;
    if (g > hi) g = hi;
    return g;
}

// Updates fEnv from the peak magnitude of the n * nch samples and returns it.
template <class Agc>
inline float TrackEnvelope(Agc &agc, const float *x, int n, int nch) {
    const int total = n * nch;
    float peak = total > 0 ? fabsf(x[0]) : 0.0f;
    for (int i = 1; i < total; ++i) {
        const float a = fabsf(x[i]);
        if (a > peak) peak = a;
    }
    const float c = peak > agc.fEnv ? agc.fAttack : agc.fRelease;
    agc.fEnv = (1.0f - c) * peak + c * agc.fEnv;
    return agc.fEnv;
}

// Under speech the gain rises by riseStep every nRiseFrames frames while the envelope times the
// gain stays below fTarget, and is clamped; above fTarget it falls, speech or not. True when the
// envelope times the gain was at or above fTarget before the fall.
template <class Agc>
inline bool StepGain(Agc &agc, float e, bool speech, float riseStep) {
    if (speech) {
        if (e * agc.fGain < agc.fTarget) {
            if (++agc.nRiseCount >= agc.nRiseFrames) {
                agc.nRiseCount = 0;
                agc.fGain *= riseStep;
            }
        }
        agc.fGain = Clamp(agc.fGain, agc.fMinGain, agc.fMaxGain);
    }
    const bool reached = e * agc.fGain >= agc.fTarget;
    if (e * agc.fGain > agc.fTarget) {
        agc.fGain *= kFallStep;
        agc.nRiseCount = agc.nRiseCount - agc.nRiseFrames > 0 ? agc.nRiseCount - agc.nRiseFrames : 0;
    }
    return reached;
}

template <class Agc>
inline bool StepGain(Agc &agc, float e, bool speech) {
    return StepGain(agc, e, speech, agc.fRiseStep);
}

}  // namespace agc_shared

#endif  // IV_AGC_SHARED_H
