// Generalised sidelobe canceller of one beam.
#include "GSC.h"

#include <algorithm>

#include "GSCKernels.h"
#include "ivAlloc.h"

namespace {

using ivalloc::Free;

}  // namespace

GSC::~GSC() { UnInitialization(); }

void GSC::Initialization(int binCount, int beamCount, int refCount, int stageFlag) {
    // Frees the arrays of an earlier setup first, so the object can be initialised again with
    // other sizes.
    UnInitialization();
    nBin = binCount;
    nBeam = beamCount;
    nRef = refCount;
    nStage = stageFlag;
    // TakeIO raises this before Arrays tests it against 1, so the next call seeds the smoothed
    // powers from its own frame instead of blending with zeros.
    nCall = 0;
    fReg = kReg;
    nLowBand = kLowBand;
    // Weights are already held to magnitude 1, so 10000 never bites; at 0.6 a low-band weight of
    // magnitude 1 is scaled to 0.6 when the references are blocked again, while the stored weight
    // stays 1.
    fLowBandLimit = beamCount == 6 ? kLowBandLimit6 : kLowBandLimit;
    fBlockStep = stageFlag == 0 ? kBlockStep1 : kBlockStep2;
    fCancStep = kCancStep;
    const size_t bins = binCount, cells = static_cast<size_t>(refCount) * binCount;
    pPrimPow = new float[bins]();
    pPrimPowS = new float[bins]();
    pBlockPow = new float[cells]();
    pErrR = new float[bins]();
    pErrI = new float[bins]();
    // Zero canceller weights give Z = 0, so the first call outputs the primary unchanged.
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

// Keeps the caller's pointers without copying, so its buffers must stay valid until the call ends.
// Must run before Arrays.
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
}

gsckern::Canceller GSC::Arrays(bool fixNull) const {
    gsckern::Canceller c;
    c.yr = pPrimR;
    c.yi = pPrimI;
    c.xr = pRefR;
    c.xi = pRefI;
    c.noiseW = pNoiseW;
    c.sourceW = pSourceW;
    c.wr = pBlockWR;
    c.wi = pBlockWI;
    c.gr = pCancWR;
    c.gi = pCancWI;
    c.primPow = pPrimPow;
    c.primPowS = pPrimPowS;
    c.blockPow = pBlockPow;
    c.blockPowS = pBlockPowS;
    c.priorBR = pPriorBR;
    c.priorBI = pPriorBI;
    c.blockPowNew = pBlockPowNew;
    c.br = pBlockR;
    c.bi = pBlockI;
    c.estR = pEstR;
    c.estI = pEstI;
    c.errR = pErrR;
    c.errI = pErrI;
    c.errPow = pErrPow;
    c.outR = pOutR;
    c.outI = pOutI;
    c.refs = nRef;
    // Rows lie nBin apart, as allocated: bin k of reference m is at m * nBin + k.
    c.stride = nBin;
    c.blockStep = fBlockStep;
    c.cancStep = fCancStep;
    c.reg = fReg;
    c.keep = kKeep;
    c.fresh = kNew;
    c.lowLimit = fLowBandLimit;
    c.lowBand = std::min(nLowBand, kLowBand);
    c.fixNull = fixNull;
    c.first = nCall == 1;
    return c;
}

// Powers are averaged as 0.95 old + 0.05 new, and B comes from the weights before this call's
// update.
void GSC::GSCProcess(GSCIO *io) {
    TakeIO(io);
    gsckern::Process(Arrays(false), nBin);
}

// Powers accumulate as new + 0.95 old, so a steady power of 1 tends to 20, and B is formed again
// with the weights just adapted.
void GSC::GSCProcess_FixNull(GSCIO *io) {
    TakeIO(io);
    gsckern::Process(Arrays(true), nBin);
}
