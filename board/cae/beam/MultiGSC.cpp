// Multi-beam generalised sidelobe canceller and output-beam selection.
#include "MultiGSC.h"

#include <algorithm>
#include <cstring>

#include "GSCKernels.h"
#include "ivAlloc.h"

namespace {

using ivalloc::Free;

}  // namespace

// Runs two banks of per-beam cancellers one after the other on each hop, then chooses which
// cleaned beams go to the output slots. Initialization sizes and allocates the buffers and must
// come before DoMultiGSC, which adjusts the source mask, runs the first bank on the fixed beams,
// derives gates, runs the second bank on the first bank's output and ends with the selection. The
// selection also appends to two rolling histories, and the query methods answer from those alone.
// KeepTalkerOverEcho works on the buffers and caller pointers left by the latest hop, so it
// belongs between two DoMultiGSC calls.
MultiGSC::~MultiGSC() { UnInitialization(); }

void MultiGSC::Initialization(int beamCount, int fftLength, int refCount, int outCount) {
    // Has to run before nBeam is overwritten: the release loops over the old canceller arrays with
    // the old beam count.
    UnInitialization();
    // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins.
    nBin = fftLength / 2 + 1;
    nBeam = beamCount;
    nRef = refCount;
    nOut = outCount;
    nHop = 0;
    const int32_t consts[4] = {kMaskBand2, 32, 160, kMaskBand1};
    std::memcpy(nConst, consts, sizeof(nConst));
    nNeighbourWidth = kNeighbourWidth;
    nPowBandEnd = static_cast<int16_t>(nBin);
    nPowBandStart = kPowerBandStart;
    nHistLen = kHistLen;
    nHistBandStart = beamCount == 6 ? kHistBandStart6 : kHistBandStart;
    nLoudest = 0;
    nChiefReq = -1;

    const size_t bins = nBin, beams = nBeam, refs = nRef, outs = nOut;
    // Rows needed so that a reference run can pass the last beam without wrapping: six beams and
    // five references give 6 + 5 - 1 = 10 rows. The max keeps the count at nBeam when there are no
    // references.
    const size_t round = beams + std::max<size_t>(refs, 1) - 1;
    pStage1R = new float[round * bins]();
    pStage1I = new float[round * bins]();
    pStage2R = new float[beams * bins]();
    pStage2I = new float[beams * bins]();
    pOutR = new float[outs * bins]();
    pOutI = new float[outs * bins]();
    pRefTable = new int16_t[beams * refs]();
    pRoundR = new float[round * bins]();
    pRoundI = new float[round * bins]();
    pNoiseGate = new float[beams * bins]();
    pSourceGate = new float[beams * bins]();
    pBlockR = new float[beams * refs * bins]();
    pBlockI = new float[beams * refs * bins]();
    pNoiseMaskCopy = new int16_t[beams * bins]();
    pNeighbourCount = new int32_t[beams]();
    pNeighbour = new int32_t[beams * kNeighbourWidth]();
    pBeamPow = new float[beams]();
    pSortPow = new float[beams]();
    pSortIdx = new int16_t[beams]();
    pNewSel = new int16_t[outs]();
    pPrevSel = new int16_t[outs]();
    pCurSel = new int16_t[outs]();
    pSelHist = new int32_t[outs * kHistLen];
    // Zero would read as a vote for beam 0 in Search_index, so empty history entries hold a value
    // outside the beam range.
    std::fill(pSelHist, pSelHist + outs * kHistLen, -1);
    pVotes = new int32_t[beams]();
    pHistScratch = new int32_t[kHistLen]();
    pPowHist = new float[beams * kHistLen]();

    // Each beam is cleaned against the beams that follow it round the circle (consecutive: RunStage
    // reads them as one run of the stage's input round the circle). With fewer
    // references than beams - 2 the beam's two neighbours are skipped and listed instead.
    for (int i = 0; i < nBeam; ++i) {
        const int first = nRef < nBeam - 2 ? 2 : 1;
        // With six beams and five references, beam 4 gets 5, 0, 1, 2, 3. With three references the
        // run starts two beams on, so beam 0 gets 2, 3, 4. More than nBeam - 1 references would
        // make a beam its own reference.
        for (int j = 0; j < nRef; ++j) pRefTable[i * nRef + j] = static_cast<int16_t>((i + first + j) % nBeam);
        if (nRef < nBeam - 2) {
            int n = 0;
            for (int j = 0; j < nRef && n < kNeighbourWidth; ++j) {
                const int r = pRefTable[i * nRef + j];
                const int gap = std::min((r - i + nBeam) % nBeam, (i - r + nBeam) % nBeam);
                if (gap == 1) pNeighbour[i * kNeighbourWidth + n++] = r;
            }
            pNeighbourCount[i] = n;
        }
    }

    pStage1 = new GSC[beams];
    pStage2 = new GSC[beams];
    for (int i = 0; i < nBeam; ++i) {
        pStage1[i].Initialization(nBin, nBeam, nRef, 0);
        pStage2[i].Initialization(nBin, nBeam, nRef, 1);
    }
}

void MultiGSC::UnInitialization() {
    // The stage pointers are null when Initialization calls this on a new object, so the loops are
    // skipped then. Otherwise nBeam must still be the count the arrays were allocated with.
    if (pStage1) {
        for (int i = 0; i < nBeam; ++i) pStage1[i].UnInitialization();
    }
    if (pStage2) {
        for (int i = 0; i < nBeam; ++i) pStage2[i].UnInitialization();
    }
    Free(pStage1);
    Free(pStage2);
    Free(pStage1R);
    Free(pStage1I);
    Free(pStage2R);
    Free(pStage2I);
    Free(pOutR);
    Free(pOutI);
    Free(pRefTable);
    Free(pRoundR);
    Free(pRoundI);
    Free(pNoiseGate);
    Free(pSourceGate);
    Free(pBlockR);
    Free(pBlockI);
    Free(pNoiseMaskCopy);
    Free(pNeighbourCount);
    Free(pNeighbour);
    Free(pBeamPow);
    Free(pSortPow);
    Free(pSortIdx);
    Free(pNewSel);
    Free(pPrevSel);
    Free(pCurSel);
    Free(pSelHist);
    Free(pVotes);
    Free(pHistScratch);
    Free(pPowHist);
}

// Prepares the masks for the first stage and so has to run before it. The integer copy truncates:
// 0.99 becomes 0 and 1.0 stays 1.
void MultiGSC::CalcFixNullStep() {
    for (int i = 0; i < nBeam * nBin; ++i) pNoiseMaskCopy[i] = static_cast<int16_t>(pNoiseMask[i]);
    // Below 500 Hz the masks cannot tell directions apart: the blocking adapts at half rate there.
    for (int b = 0; b < nBeam; ++b) {
        // Writes into the caller's own source mask, so the caller must refill these bins before
        // each hop if it wants its own values there. The buffer needs at least kMaskBand2 bins per
        // beam.
        float *row = pSourceMask + b * nBin;
        for (int k = 0; k < kMaskBand1; ++k) row[k] = kMaskLow;
        for (int k = kMaskBand1; k < kMaskBand2; ++k) row[k] = kMaskLow;
    }
}

// Turns the noise mask and the beam posterior into the two weights that the second stage takes in
// place of the raw masks used by the first.
void MultiGSC::CalcGSCStep() { gsckern::Gates(pNoiseMask, pBeamPost, pNoiseGate, pSourceGate, nBeam * nBin); }

void MultiGSC::CloseRound(float *r, float *i) const {
    const size_t bins = nBin;
    // With six beams and five references, rows 6 to 9 become copies of rows 0 to 3. With one
    // reference or none there is nothing to copy.
    for (int b = nBeam; b < nBeam + nRef - 1; ++b) {
        std::memcpy(r + b * bins, r + (b % nBeam) * bins, bins * sizeof(float));
        std::memcpy(i + b * bins, i + (b % nBeam) * bins, bins * sizeof(float));
    }
}

// Points one canceller at its beam's rows and runs it. Only the first table entry is used to find
// the references, which is why the table must stay consecutive and CloseRound must have been
// called on the input. For beam 4 of six with five references the run starts at row 5 and covers
// rows 5 to 9.
void MultiGSC::RunStage(GSC *stage, const float *inR, const float *inI, float *outR, float *outI, const float *noiseW,
                        const float *sourceW, int beam, bool fixNull) {
    // The references are the beams pRefTable[beam * nRef] on, consecutive round the circle.
    const size_t refs = nRef > 0 ? static_cast<size_t>(pRefTable[beam * nRef]) * nBin : 0;
    GSCIO io;
    io.pPrimR = inR + beam * nBin;
    io.pPrimI = inI + beam * nBin;
    io.pRefR = inR + refs;
    io.pRefI = inI + refs;
    io.nNeighbour = pNeighbourCount[beam];
    io.pNeighbour = pNeighbour + beam * kNeighbourWidth;
    io.pOutR = outR + beam * nBin;
    io.pOutI = outI + beam * nBin;
    io.pNoiseW = noiseW + beam * nBin;
    io.pSourceW = sourceW + beam * nBin;
    // Both stages are handed the same region for a beam, so what the second stage writes here
    // replaces what the first one wrote.
    io.pBlockR = pBlockR + static_cast<size_t>(beam) * nRef * nBin;
    io.pBlockI = pBlockI + static_cast<size_t>(beam) * nRef * nBin;
    if (fixNull)
        stage[beam].GSCProcess_FixNull(&io);
    else
        stage[beam].GSCProcess(&io);
}

void MultiGSC::DoMultiGSC(MultiGSCIO *io) {
    // Becomes 1 on the first hop after construction or Initialization; SelectWKBeam relies on that
    // to start its smoothing and slot memory.
    ++nHop;
    // These pointers are kept after the call returns. KeepTalkerOverEcho reads the fixed beams
    // through them, so the caller's buffers must still be alive and unchanged then.
    pBeamR = io->pBeamR;
    pBeamI = io->pBeamI;
    pBeamPost = io->pBeamPostSmooth;
    pNoiseMask = io->pNoiseMask;
    pSourceMask = io->pSourceMask;
    // The caller gets pointers into this object's buffers, not copies: the next hop overwrites
    // them and re-initialisation ends their life.
    io->pOutR = pOutR;
    io->pOutI = pOutI;
    io->pStage2R = pStage2R;
    io->pStage2I = pStage2I;
    io->pBlockR = pBlockR;
    io->pBlockI = pBlockI;
    io->pRefTable = pRefTable;
    io->pCurSel = pCurSel;
    io->nRef = nRef;
    io->pNoiseMaskCopy = pNoiseMaskCopy;

    CalcFixNullStep();
    const size_t beamFloats = static_cast<size_t>(nBeam) * nBin;
    std::memcpy(pRoundR, pBeamR, beamFloats * sizeof(float));
    std::memcpy(pRoundI, pBeamI, beamFloats * sizeof(float));
    CloseRound(pRoundR, pRoundI);
    for (int i = 0; i < nBeam; ++i)
        RunStage(pStage1, pRoundR, pRoundI, pStage1R, pStage1I, pNoiseMask, pSourceMask, i, true);
    // The first stage fills only the nBeam real rows. The repeated rows must be renewed after the
    // whole bank has run, or the second stage would read references from the previous hop.
    CloseRound(pStage1R, pStage1I);
    CalcGSCStep();
    for (int i = 0; i < nBeam; ++i)
        RunStage(pStage2, pStage1R, pStage1I, pStage2R, pStage2I, pNoiseGate, pSourceGate, i, false);
    SelectWKBeam();
    io->nLoudest = nLoudest;
}

void MultiGSC::KeepTalkerOverEcho(int beam, const float *echoR, const float *echoI, uint8_t *kept) {
    // Cleared before the early return, so the caller sees no stale flags even when nothing is
    // done.
    if (kept != nullptr) std::fill(kept, kept + nBin, uint8_t{0});
    if (beam < 0 || beam >= nBeam || nRef <= 0 || pBeamR == nullptr) return;
    const size_t row = static_cast<size_t>(beam) * nBin;
    const float *yR = pBeamR + row;
    const float *yI = pBeamI + row;
    float *outR = pStage2R + row;
    float *outI = pStage2I + row;
    // The blocked references are stored per beam as nRef rows of nBin, so beam * nBin * nRef is
    // the start of this beam's block, as in RunStage.
    const float *bR = pBlockR + row * nRef;
    const float *bI = pBlockI + row * nRef;
    for (int k = 0; k < nBin; ++k) {
        const float out = outR[k] * outR[k] + outI[k] * outI[k];
        const float echo = echoR[k] * echoR[k] + echoI[k] * echoI[k];
        float blocked = 0.0f;
        for (int r = 0; r < nRef; ++r) {
            const size_t at = static_cast<size_t>(r) * nBin + k;
            blocked += bR[at] * bR[at] + bI[at] * bI[at];
        }
        // Multiplying by nRef compares against the mean without a division. With five references
        // and a blocked sum of 100 the mean is 20, so the output power must exceed 40. Both tests
        // are strict, so a silent bin is not taken back.
        if (out > kTalkerOverEcho * echo && nRef * out > kTalkerOverBlocked * blocked) {
            outR[k] = yR[k];
            outI[k] = yI[k];
            if (kept != nullptr) kept[k] = 1;
        }
    }
}

void MultiGSC::Inser_sort(float *values, short *indices, int count) {
    for (int i = 0; i < count; ++i) indices[i] = static_cast<short>(i);
    for (int i = 1; i < count; ++i) {
        const float v = values[i];
        const short idx = indices[i];
        int j = i - 1;
        // The strict comparison leaves equal values in their original order. Values 3, 1, 2 end as
        // 1, 2, 3 with indices 1, 2, 0.
        while (j >= 0 && values[j] > v) {
            values[j + 1] = values[j];
            indices[j + 1] = indices[j];
            --j;
        }
        values[j + 1] = v;
        indices[j + 1] = idx;
    }
}

int MultiGSC::Mysearch(const short *values, short key) {
    for (int i = 0; i < nOut; ++i)
        if (values[i] == key) return i;
    return -1;
}

void MultiGSC::SelectWKBeam() {
    const bool first = nHop == 1;
    for (int b = 0; b < nBeam; ++b) {
        const float *r = pStage2R + b * nBin;
        const float *im = pStage2I + b * nBin;
        float e = 0.0f;
        for (int k = nPowBandStart; k < nPowBandEnd; ++k) e += r[k] * r[k] + im[k] * im[k];
        // The first hop is taken unsmoothed, since there is no earlier power to blend with. Later
        // a stored 100 and a new 200 give 94 + 12 = 106.
        pBeamPow[b] = first ? e : kPowerKeep * pBeamPow[b] + kPowerNew * e;
    }
    // The sort works in place, so it gets a copy and the smoothed powers stay in beam order for
    // the next hop.
    std::memcpy(pSortPow, pBeamPow, nBeam * sizeof(float));
    Inser_sort(pSortPow, pSortIdx, nBeam);
    nLoudest = pSortIdx[nBeam - 1];
    // When every beam has a slot, slot j is simply beam j; otherwise slots are filled from the
    // loudest down. nOut must not exceed nBeam, or the index would go below zero.
    for (int j = 0; j < nOut; ++j) pNewSel[j] = nOut == nBeam ? static_cast<int16_t>(j) : pSortIdx[nBeam - 1 - j];
    if (first) std::memcpy(pPrevSel, pNewSel, nOut * sizeof(int16_t));

    // A beam that stays among the selected keeps its slot.
    for (int j = 0; j < nOut; ++j) {
        // Previous 2, 4, 0 and new 4, 1, 2 become 2, 1, 4 and then 2, 4, 1: beams 2 and 4 stay put
        // and only the last slot changes.
        const int q = Mysearch(pNewSel, pPrevSel[j]);
        if (q >= 0) std::swap(pNewSel[j], pNewSel[q]);
    }
    std::memcpy(pCurSel, pNewSel, nOut * sizeof(int16_t));

    for (int j = 0; j < nOut; ++j) {
        const int cur = pCurSel[j], prev = pPrevSel[j];
        float *oR = pOutR + j * nBin;
        float *oI = pOutI + j * nBin;
        const float *cR = pStage2R + cur * nBin;
        const float *cI = pStage2I + cur * nBin;
        if (cur == prev) {
            std::memcpy(oR, cR, nBin * sizeof(float));
            std::memcpy(oI, cI, nBin * sizeof(float));
        } else {
            const float *pR = pStage2R + prev * nBin;
            const float *pI = pStage2I + prev * nBin;
            for (int k = 0; k < nBin; ++k) {
                // A changed slot mixes both beams of this same hop for one hop only; pPrevSel is
                // updated below, so if the choice holds, the next hop takes the new beam alone.
                oR[k] = kFadeNew * cR[k] + kFadeOld * pR[k];
                oI[k] = kFadeNew * cI[k] + kFadeOld * pI[k];
            }
        }
    }
    std::memcpy(pPrevSel, pCurSel, nOut * sizeof(int16_t));

    for (int b = 0; b < nBeam; ++b) {
        const float *r = pStage2R + b * nBin;
        const float *im = pStage2I + b * nBin;
        float h = 0.0f;
        for (int k = nHistBandStart; k < nBin; ++k) h += r[k] * r[k] + im[k] * im[k];
        float *hist = pPowHist + b * nHistLen;
        // Source and destination overlap, which memmove allows and memcpy does not. The oldest hop
        // drops out and the newest goes to the end.
        std::memmove(hist, hist + 1, (nHistLen - 1) * sizeof(float));
        hist[nHistLen - 1] = h;
    }
    for (int j = 0; j < nOut; ++j) {
        int32_t *hist = pSelHist + j * nHistLen;
        std::memmove(hist, hist + 1, (nHistLen - 1) * sizeof(int32_t));
        hist[nHistLen - 1] = pCurSel[j];
    }
}

int MultiGSC::Search_index(int slot) {
    std::memcpy(pHistScratch, pSelHist + slot * nHistLen, nHistLen * sizeof(int32_t));
    std::fill(pVotes, pVotes + nBeam, 0);
    for (int i = 0; i < nHistLen; ++i) {
        const int b = pHistScratch[i];
        // Skips the empty entries of a young history. If a slot has no votes at all, the result is
        // beam 0.
        if (b >= 0 && b < nBeam) ++pVotes[b];
    }
    int best = 0;
    for (int b = 1; b < nBeam; ++b)
        if (pVotes[b] > pVotes[best]) best = b;
    return best;
}

float MultiGSC::get_GSC_beam_power(int beam) {
    // This is a clamp to the opposite end, not a modulo: with six beams, -3 also gives beam 5.
    if (beam < 0) beam = nBeam - 1;
    if (beam >= nBeam) beam = 0;
    const float *hist = pPowHist + beam * nHistLen;
    float sum = 0.0f;
    for (int i = 0; i < nHistLen; ++i) sum += hist[i];
    return sum;
}

// Gives the history power of the beam that held the slot most often, not the power of what the
// slot actually carried.
float MultiGSC::get_channel_power(int slot) { return get_GSC_beam_power(Search_index(slot)); }

// Can differ from nLoudest, which comes from exponentially smoothed power over a wider band, while
// this compares plain sums over the last kHistLen hops.
int MultiGSC::Is_power_max(int) {
    int best = 0;
    float top = get_GSC_beam_power(0);
    for (int b = 1; b < nBeam; ++b) {
        const float p = get_GSC_beam_power(b);
        if (p > top) {
            top = p;
            best = b;
        }
    }
    return best;
}
