// Fixed beams of one hop.
#include "FixBeam.h"

#include <cstring>

#include "GSCKernels.h"

void FixBeam::Initialization(int micCount, int fftLength, int beamCount, const float *weightsReal,
                             const float *weightsImag) {
    nBin = fftLength / 2 + 1;
    nBeam = beamCount;
    nMic = micCount;
    pWeightR = weightsReal;
    pWeightI = weightsImag;
}

void FixBeam::DoFix(FixBeamIO *io) {
    pInR = io->pInR;
    pInI = io->pInI;
    pOutR = io->pOutR;
    pOutI = io->pOutI;
    const size_t total = static_cast<size_t>(nBin) * nBeam;
    std::memset(pOutR, 0, total * sizeof(float));
    std::memset(pOutI, 0, total * sizeof(float));
    // Microphones are summed in order 0..nMic-1 for every bin, so each bin sees the same
    // single-precision accumulation whatever the vector width of the target.
    for (int b = 0; b < nBeam; ++b) {
        float *yr = pOutR + static_cast<size_t>(b) * nBin;
        float *yi = pOutI + static_cast<size_t>(b) * nBin;
        for (int m = 0; m < nMic; ++m) {
            const size_t w = (static_cast<size_t>(b) * nMic + m) * nBin;
            const float *wr = pWeightR + w;
            const float *wi = pWeightI + w;
            const float *xr = pInR + static_cast<size_t>(m) * nBin;
            const float *xi = pInI + static_cast<size_t>(m) * nBin;
            gsckern::ConjMulAcc(xr, xi, wr, wi, yr, yi, nBin);
        }
    }
}

void FixBeam::UnInitialization() {}
