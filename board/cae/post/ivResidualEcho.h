// Residual echo of one beam: the part of the canceller's echo estimate the canceller left in the
// beam, for the post-filter's interference input. Per band it tracks the leakage, the share of the
// echo estimate's power that shows up in the beam's power, from how the two powers vary together.
#ifndef IV_RESIDUAL_ECHO_H
#define IV_RESIDUAL_ECHO_H

#include <cstdint>

#include "filterbank.h"

// The post-filter suppresses what its interference input says is there. Given the whole echo
// estimate it also takes a talker who speaks over the loudspeaker wherever the echo estimate is
// strong, although the canceller has already removed most of that echo. The leakage is the
// regression of the beam's band power on the echo estimate's band power, each with its slow mean
// taken off: a talker's power does not vary with the loudspeaker's, so double talk leaves the
// regression nearly where the loudspeaker alone put it, while a stationary noise floor drops out
// with the means. The update slows where the beam is much louder than the echo estimate (a talker
// alone), so a talker does not drag the estimate. Until a band has heard enough echo for the
// regression to hold, its residual is the whole estimate.
class ResidualEcho {
public:
    static constexpr int kBands = 24;
    static constexpr int kRate = 16000;
    static constexpr float kMeanRate = 0.016f;  // slow means of both band powers, about 1 s
    // Step of the regression: kStepScale * echo / beam, at most kStepMax (about 10 hops). A short
    // memory follows a changed echo path within a few hundred milliseconds; the talker's share of
    // its error is kept small by the step rule and the over-estimate below.
    static constexpr float kStepScale = 0.2f;
    static constexpr float kStepMax = 0.1f;
    static constexpr float kTrustedWeight = 0.5f;  // regression weight from which the leakage is trusted
    static constexpr float kLeakMin = 1.0e-3f;     // -30 dB: the canceller never leaves less than this
    static constexpr float kLeakMax = 1.0f;        // the beam never holds more than the whole estimate
    // The residual taken is this many times the regression's: the leakage's spread from hop to
    // hop, and echo the hard limit of a saturating loudspeaker puts where no estimate follows it.
    // A smaller factor keeps a little more talker in double talk but lets far more echo through
    // where the loudspeaker plays alone.
    static constexpr float kOverEstimate = 8.0f;
    // Leakage before any echo was heard: the residual is then the whole estimate, as it was before
    // the regression existed (a cold start suppresses no more and no less than that).
    static constexpr float kLeakStart = 1.0f / kOverEstimate;

    ResidualEcho() = default;
    ~ResidualEcho();
    ResidualEcho(const ResidualEcho &) = delete;
    ResidualEcho &operator=(const ResidualEcho &) = delete;

    // 0, or -1 when the band filter bank has no tables for fftLength / 2 bins.
    int Initialize(int fftLength);
    // One hop: beam spectrum after the canceller (bins), the echo estimate's power in that beam,
    // and the residual echo power out (bins; may be echoPow itself).
    void Estimate(const float *inR, const float *inI, const float *echoPow, float *residual);
    void Uninitialize();

    int32_t nBin = 0;
    int32_t nHop = 0;
    bool bStarted = false;  // the means hold a hop
    float *pBeamPow = nullptr;   // |X|^2 per bin
    float *pLeakBin = nullptr;   // leakage per bin, interpolated from the bands
    float fBeamBand[kBands] = {};
    float fEchoBand[kBands] = {};
    double dBeamMean[kBands] = {};
    double dEchoMean[kBands] = {};
    double dCross[kBands] = {};   // smoothed (beam - mean) (echo - mean)
    double dEchoVar[kBands] = {};  // smoothed (echo - mean)^2
    double dWeight[kBands] = {};   // how much of the two the regression holds, 0 to 1
    float fLeak[kBands] = {};      // leakage per band
    MelFilterBank bank;
};

#endif  // IV_RESIDUAL_ECHO_H
