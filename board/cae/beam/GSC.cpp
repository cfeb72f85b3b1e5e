// Generalised sidelobe canceller of one beam.
#include "GSC.h"

#include <algorithm>
#include <cmath>

#include "GSCKernels.h"
#include "ivAlloc.h"

namespace {

using ivalloc::Free;

}  // namespace

GSC::~GSC() { UnInitialization(); }

void GSC::Initialization(int binCount, int beamCount, int refCount, int stageFlag) {
    UnInitialization();
    nBin = binCount;
    nBeam = beamCount;
    nRef = refCount;
    nStage = stageFlag;
    nCall = 0;
    fReg = kReg;
    nLowBand = kLowBand;
    fLowBandLimit = beamCount == 6 ? kLowBandLimit6 : kLowBandLimit;
    fBlockStep = stageFlag == 0 ? kBlockStep1 : kBlockStep2;
    fCancStep = kCancStep;
    const size_t bins = binCount, cells = static_cast<size_t>(refCount) * binCount;
    pPrimPow = new float[bins]();
    pPrimPowS = new float[bins]();
    pBlockPow = new float[cells]();
    pErrR = new float[bins]();
    pErrI = new float[bins]();
    pCancWR = new float[cells]();
    pCancWI = new float[cells]();
    pBlockWR = new float[cells]();
    pBlockWI = new float[cells]();
    pPriorBR = new float[cells]();
    pPriorBI = new float[cells]();
    pErrPow = new float[bins]();
    pBlockPowS = new float[cells]();
    pEstR = new float[bins]();
    pEstI = new float[bins]();
    pBlockPowNew = new float[cells]();
}

void GSC::UnInitialization() {
    Free(pPrimPow);
    Free(pPrimPowS);
    Free(pBlockPow);
    Free(pErrR);
    Free(pErrI);
    Free(pCancWR);
    Free(pCancWI);
    Free(pBlockWR);
    Free(pBlockWI);
    Free(pPriorBR);
    Free(pPriorBI);
    Free(pErrPow);
    Free(pBlockPowS);
    Free(pEstR);
    Free(pEstI);
    Free(pBlockPowNew);
}

void GSC::TakeIO(const GSCIO *io) {
    pPrimR = io->pPrimR;
    pPrimI = io->pPrimI;
    pRefR = io->pRefR;
    pRefI = io->pRefI;
    nNeighbour = io->nNeighbour;
    pNeighbour = io->pNeighbour;
    pOutR = io->pOutR;
    pOutI = io->pOutI;
    pNoiseW = io->pNoiseW;
    pSourceW = io->pSourceW;
    pBlockR = io->pBlockR;
    pBlockI = io->pBlockI;
    ++nCall;
    gsckern::Power(pPrimR, pPrimI, pPrimPow, nBin);
}

void GSC::BlockReferences(float *br, float *bi) {
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        gsckern::Block(pBlockWR + o, pBlockWI + o, pPrimR, pPrimI, pRefR + o, pRefI + o, br + o, bi + o,
                       pBlockPow + o, nBin);
    }
}

void GSC::AdaptBlocking(const float *br, const float *bi) {
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        const gsckern::Nlms step{pSourceW, fBlockStep, pPrimPowS, fReg,          pBlockPow + o, br + o,
                                 bi + o,   pPrimR,     pPrimI,    pBlockWR + o, pBlockWI + o};
        gsckern::Adapt(step, nBin);
    }
    gsckern::LimitToUnit(pBlockWR, pBlockWI, nRef * nBin);
}

void GSC::Cancel() {
    std::fill(pEstR, pEstR + nBin, 0.0f);
    std::fill(pEstI, pEstI + nBin, 0.0f);
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        gsckern::MulAcc(pCancWR + o, pCancWI + o, pBlockR + o, pBlockI + o, pEstR, pEstI, nBin);
    }
    gsckern::Residual(pPrimR, pPrimI, pEstR, pEstI, pErrR, pErrI, pErrPow, nBin);
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        const gsckern::Nlms step{pNoiseW, fCancStep,    pBlockPowS + o, fReg,         pErrPow, pErrR,
                                 pErrI,   pBlockR + o, pBlockI + o,   pCancWR + o, pCancWI + o};
        gsckern::Adapt(step, nBin);
    }
    gsckern::LimitToUnit(pCancWR, pCancWI, nRef * nBin);
    // The canceller may only remove energy: where it would add some, pass the primary.
    gsckern::Quieter(pErrPow, pPrimPow, pPrimR, pPrimI, pErrR, pErrI, pOutR, pOutI, nBin);
}

void GSC::GSCProcess(GSCIO *io) {
    TakeIO(io);
    const bool first = nCall == 1;
    if (first)
        std::copy(pPrimPow, pPrimPow + nBin, pPrimPowS);
    else
        gsckern::Smooth(pPrimPowS, pPrimPow, kKeep, kNew, nBin);

    // Blocked references with the weights of the previous call.
    BlockReferences(pBlockR, pBlockI);
    AdaptBlocking(pBlockR, pBlockI);

    const int cells = nRef * nBin;
    if (first)
        std::copy(pBlockPow, pBlockPow + cells, pBlockPowS);
    else
        gsckern::Smooth(pBlockPowS, pBlockPow, kKeep, kNew, cells);
    Cancel();
}

void GSC::GSCProcess_FixNull(GSCIO *io) {
    TakeIO(io);
    const bool first = nCall == 1;
    if (first)
        std::copy(pPrimPow, pPrimPow + nBin, pPrimPowS);
    else
        gsckern::Accumulate(pPrimPowS, pPrimPow, kKeep, nBin);

    BlockReferences(pPriorBR, pPriorBI);
    AdaptBlocking(pPriorBR, pPriorBI);

    // The blocked power never exceeds the reference's own, and the references are blocked
    // again with the weights just learnt.
    const float limit2 = fLowBandLimit * fLowBandLimit;
    const int low = std::min(std::min(nLowBand, nBin), kLowBand);
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        gsckern::ClampPower(pBlockPow + o, pRefR + o, pRefI + o, nBin);
        float wr[kLowBand], wi[kLowBand];
        for (int k = 0; k < low; ++k) {
            wr[k] = pBlockWR[o + k];
            wi[k] = pBlockWI[o + k];
            const float m2 = wr[k] * wr[k] + wi[k] * wi[k];
            if (m2 > limit2) {
                const float s = fLowBandLimit / std::sqrt(m2);
                wr[k] *= s;
                wi[k] *= s;
            }
        }
        gsckern::Block(wr, wi, pPrimR, pPrimI, pRefR + o, pRefI + o, pBlockR + o, pBlockI + o, pBlockPowNew + o, low);
        gsckern::Block(pBlockWR + o + low, pBlockWI + o + low, pPrimR + low, pPrimI + low, pRefR + o + low,
                       pRefI + o + low, pBlockR + o + low, pBlockI + o + low, pBlockPowNew + o + low, nBin - low);
    }

    const int cells = nRef * nBin;
    if (first)
        std::copy(pBlockPow, pBlockPow + cells, pBlockPowS);
    else
        gsckern::Accumulate(pBlockPowS, pBlockPowNew, kKeep, cells);
    Cancel();
}
