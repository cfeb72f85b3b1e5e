// Residual echo of one beam from the canceller's echo estimate and a per-band leakage.
#include "ivResidualEcho.h"

#include <algorithm>

#include "ivAlloc.h"

ResidualEcho::~ResidualEcho() { Uninitialize(); }

int ResidualEcho::Initialize(int fftLength) {
    Uninitialize();
    nHop = fftLength / 2;
    nBin = nHop + 1;
    if (bank.Initialize(kRate, nHop, kBands) != 0) return -1;
    pBeamPow = ivalloc::NewZeroed<float>(nBin);
    pLeakBin = ivalloc::NewZeroed<float>(nBin);
    bStarted = false;
    for (int b = 0; b < kBands; ++b) {
        dBeamMean[b] = dEchoMean[b] = dCross[b] = dEchoVar[b] = dWeight[b] = 0.0;
        fLeak[b] = kLeakStart;
    }
    return 0;
}

void ResidualEcho::Uninitialize() {
    ivalloc::Free(pBeamPow);
    ivalloc::Free(pLeakBin);
    bank.Uninitialize();
}

void ResidualEcho::Estimate(const float *inR, const float *inI, const float *echoPow, float *residual) {
    for (int k = 0; k < nBin; ++k) pBeamPow[k] = inR[k] * inR[k] + inI[k] * inI[k];
    bank.Freq2Bark(pBeamPow, fBeamBand);
    bank.Freq2Bark(echoPow, fEchoBand);
    if (!bStarted) {
        for (int b = 0; b < kBands; ++b) {
            dBeamMean[b] = fBeamBand[b];
            dEchoMean[b] = fEchoBand[b];
        }
        bStarted = true;
    }
    for (int b = 0; b < kBands; ++b) {
        const double beam = fBeamBand[b], echo = fEchoBand[b];
        // No echo estimate, no evidence: the band keeps what it learnt, its means too, or a
        // talker heard while the loudspeaker is silent would pass for the beam's mean when the
        // loudspeaker comes back, and the leakage would read as nothing for a second.
        if (!(echo > 0.0)) continue;
        const double dBeam = beam - dBeamMean[b], dEcho = echo - dEchoMean[b];
        dBeamMean[b] += kMeanRate * dBeam;
        dEchoMean[b] += kMeanRate * dEcho;
        const double step = beam > 0.0 ? std::min<double>(kStepScale * echo / beam, kStepMax) : kStepMax;
        dCross[b] += step * (dBeam * dEcho - dCross[b]);
        dEchoVar[b] += step * (dEcho * dEcho - dEchoVar[b]);
        dWeight[b] += step * (1.0 - dWeight[b]);
        if (!(dEchoVar[b] > 0.0)) continue;
        const double fitted = std::min<double>(std::max<double>(dCross[b] / dEchoVar[b], kLeakMin), kLeakMax);
        const double trust = std::min<double>(dWeight[b] / kTrustedWeight, 1.0);
        fLeak[b] = static_cast<float>(trust * fitted + (1.0 - trust) * kLeakStart);
    }
    bank.Bark2Freq(fLeak, pLeakBin);
    for (int k = nHop; k < nBin; ++k) pLeakBin[k] = fLeak[kBands - 1];
    for (int k = 0; k < nBin; ++k) residual[k] = kOverEstimate * pLeakBin[k] * echoPow[k];
}
