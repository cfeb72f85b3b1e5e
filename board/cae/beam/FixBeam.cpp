// Fixed beams of one hop.
#include "FixBeam.h"

#include <cstddef>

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
    // Microphones are summed in order 0..nMic-1 for every bin, so each bin sees the same
    // single-precision accumulation whatever the vector width of the target.
    for (int b = 0; b < nBeam; ++b) {
        const size_t w = static_cast<size_t>(b) * nMic * nBin;
        const size_t y = static_cast<size_t>(b) * nBin;
        gsckern::ConjMulSum(pInR, pInI, pWeightR + w, pWeightI + w, nMic, nBin, pOutR + y, pOutI + y, nBin);
    }
}

void FixBeam::UnInitialization() {}
