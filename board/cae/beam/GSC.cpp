// Generalised sidelobe canceller of one beam.
#include "GSC.h"

#include <algorithm>
#include <cmath>

#include "ivAlloc.h"

namespace {

using ivalloc::Free;

// Scales every complex weight of magnitude above 1 back onto the unit circle.
void LimitToUnit(float *wr, float *wi, int n) {
    for (int i = 0; i < n; ++i) {
        const float m2 = wr[i] * wr[i] + wi[i] * wi[i];
        if (m2 > 1.0f) {
            const float inv = 1.0f / std::sqrt(m2);
            wr[i] *= inv;
            wi[i] *= inv;
        }
    }
}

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
    for (int k = 0; k < nBin; ++k) pPrimPow[k] = pPrimR[k] * pPrimR[k] + pPrimI[k] * pPrimI[k];
}

void GSC::BlockReferences(float *br, float *bi) {
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        for (int k = 0; k < nBin; ++k) {
            const float wr = pBlockWR[o + k], wi = pBlockWI[o + k];
            br[o + k] = pRefR[o + k] - (wr * pPrimR[k] - wi * pPrimI[k]);
            bi[o + k] = pRefI[o + k] - (wi * pPrimR[k] + wr * pPrimI[k]);
            pBlockPow[o + k] = br[o + k] * br[o + k] + bi[o + k] * bi[o + k];
        }
    }
}

void GSC::AdaptBlocking(const float *br, const float *bi) {
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        for (int k = 0; k < nBin; ++k) {
            const float mu = pSourceW[k] * fBlockStep / (pPrimPowS[k] + fReg * pBlockPow[o + k] + fReg);
            pBlockWR[o + k] += mu * (br[o + k] * pPrimR[k] + bi[o + k] * pPrimI[k]);
            pBlockWI[o + k] += mu * (bi[o + k] * pPrimR[k] - br[o + k] * pPrimI[k]);
        }
    }
    LimitToUnit(pBlockWR, pBlockWI, nRef * nBin);
}

void GSC::Cancel() {
    std::fill(pEstR, pEstR + nBin, 0.0f);
    std::fill(pEstI, pEstI + nBin, 0.0f);
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        for (int k = 0; k < nBin; ++k) {
            pEstR[k] += pCancWR[o + k] * pBlockR[o + k] - pCancWI[o + k] * pBlockI[o + k];
            pEstI[k] += pCancWR[o + k] * pBlockI[o + k] + pCancWI[o + k] * pBlockR[o + k];
        }
    }
    for (int k = 0; k < nBin; ++k) {
        pErrR[k] = pPrimR[k] - pEstR[k];
        pErrI[k] = pPrimI[k] - pEstI[k];
        pErrPow[k] = pErrR[k] * pErrR[k] + pErrI[k] * pErrI[k];
    }
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        for (int k = 0; k < nBin; ++k) {
            const float nu = pNoiseW[k] * fCancStep / (pBlockPowS[o + k] + fReg * pErrPow[k] + fReg);
            pCancWR[o + k] += nu * (pErrR[k] * pBlockR[o + k] + pErrI[k] * pBlockI[o + k]);
            pCancWI[o + k] += nu * (pErrI[k] * pBlockR[o + k] - pErrR[k] * pBlockI[o + k]);
        }
    }
    LimitToUnit(pCancWR, pCancWI, nRef * nBin);
    // The canceller may only remove energy: where it would add some, pass the primary.
    for (int k = 0; k < nBin; ++k) {
        const bool louder = pErrPow[k] > pPrimPow[k];
        pOutR[k] = louder ? pPrimR[k] : pErrR[k];
        pOutI[k] = louder ? pPrimI[k] : pErrI[k];
    }
}

void GSC::GSCProcess(GSCIO *io) {
    TakeIO(io);
    const bool first = nCall == 1;
    for (int k = 0; k < nBin; ++k) pPrimPowS[k] = first ? pPrimPow[k] : kKeep * pPrimPowS[k] + kNew * pPrimPow[k];

    // Blocked references with the weights of the previous call.
    BlockReferences(pBlockR, pBlockI);
    AdaptBlocking(pBlockR, pBlockI);

    const int cells = nRef * nBin;
    for (int i = 0; i < cells; ++i) pBlockPowS[i] = first ? pBlockPow[i] : kKeep * pBlockPowS[i] + kNew * pBlockPow[i];
    Cancel();
}

void GSC::GSCProcess_FixNull(GSCIO *io) {
    TakeIO(io);
    const bool first = nCall == 1;
    for (int k = 0; k < nBin; ++k) pPrimPowS[k] = first ? pPrimPow[k] : pPrimPow[k] + kKeep * pPrimPowS[k];

    BlockReferences(pPriorBR, pPriorBI);
    AdaptBlocking(pPriorBR, pPriorBI);

    // The blocked power never exceeds the reference's own, and the references are blocked
    // again with the weights just learnt.
    const float limit2 = fLowBandLimit * fLowBandLimit;
    for (int m = 0; m < nRef; ++m) {
        const int o = m * nBin;
        for (int k = 0; k < nBin; ++k) {
            const float xr = pRefR[o + k], xi = pRefI[o + k];
            pBlockPow[o + k] = std::min(pBlockPow[o + k], xr * xr + xi * xi);
            float wr = pBlockWR[o + k], wi = pBlockWI[o + k];
            if (k < nLowBand) {
                const float m2 = wr * wr + wi * wi;
                if (m2 > limit2) {
                    const float s = fLowBandLimit / std::sqrt(m2);
                    wr *= s;
                    wi *= s;
                }
            }
            pBlockR[o + k] = xr - (wr * pPrimR[k] - wi * pPrimI[k]);
            pBlockI[o + k] = xi - (wi * pPrimR[k] + wr * pPrimI[k]);
        }
    }

    const int cells = nRef * nBin;
    for (int i = 0; i < cells; ++i) {
        const float b2 = pBlockR[i] * pBlockR[i] + pBlockI[i] * pBlockI[i];
        pBlockPowS[i] = first ? pBlockPow[i] : b2 + kKeep * pBlockPowS[i];
    }
    Cancel();
}
