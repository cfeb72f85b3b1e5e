// Generalised sidelobe canceller of one beam in the STFT domain: NLMS blocking of the primary
// in each reference and NLMS cancelling of the blocked references, gated per bin by masks.
#ifndef IV_GSC_H
#define IV_GSC_H

#include <cstdint>

#include "GSCKernels.h"

// Pointers of one call; spectra are split real/imaginary, references reference-major.
struct GSCIO {
    const float *pPrimR;  // primary Y, bins
    const float *pPrimI;
    const float *pRefR;  // references X, refs x bins
    const float *pRefI;
    int32_t nNeighbour;         // not used
    const int32_t *pNeighbour;  // not used
    float *pOutR;               // output, bins
    float *pOutI;
    const float *pNoiseW;   // canceller adaptation gate per bin, 0..1
    const float *pSourceW;  // blocking adaptation gate per bin, 0..1
    float *pBlockR;         // blocked references B, refs x bins
    float *pBlockI;
};

class GSC {
public:
    static constexpr float kReg = 0.01f;               // regularisation of the step denominators
    static constexpr int kLowBand = 16;                // bins below get the first stage's limit
    static constexpr float kLowBandLimit6 = 10000.0f;  // with six beams: no limit in effect
    static constexpr float kLowBandLimit = 0.6f;       // with other beam counts
    static constexpr float kBlockStep1 = 0.02f;        // first-stage blocking step
    static constexpr float kBlockStep2 = 0.04f;        // second-stage blocking step
    static constexpr float kCancStep = 0.04f;          // canceller step
    static constexpr float kKeep = 0.95f;              // smoothing of the powers
    static constexpr float kNew = 0.05f;

    GSC() {}
    ~GSC();
    GSC(const GSC &) = delete;
    GSC &operator=(const GSC &) = delete;

    // stageFlag 0 for a first-stage canceller, 1 for a second-stage one.
    void Initialization(int binCount, int beamCount, int refCount, int stageFlag);
    void GSCProcess(GSCIO *io);
    void GSCProcess_FixNull(GSCIO *io);
    void UnInitialization();

    int32_t nBeam = 0;
    int32_t nBin = 0;
    int32_t nRef = 0;
    int32_t nCall = 0;
    int32_t nStage = 0;
    float *pPrimPow = nullptr;   // |Y|^2
    float *pPrimPowS = nullptr;  // P
    float *pBlockPow = nullptr;  // |B|^2, refs x bins
    float *pOutR = nullptr;      // the caller's
    float *pOutI = nullptr;
    float *pErrR = nullptr;  // E = Y - Z
    float *pErrI = nullptr;
    float *pCancWR = nullptr;  // canceller weights G, refs x bins
    float *pCancWI = nullptr;
    float *pBlockWR = nullptr;  // blocking weights W, refs x bins
    float *pBlockWI = nullptr;
    float *pPriorBR = nullptr;  // first stage: references blocked with the previous W
    float *pPriorBI = nullptr;
    float *pErrPow = nullptr;  // |E|^2
    float *pBlockR = nullptr;  // the caller's
    float *pBlockI = nullptr;
    float *pBlockPowS = nullptr;  // S, refs x bins
    float *pEstR = nullptr;       // Z = sum G_m B_m
    float *pEstI = nullptr;
    float *pBlockPowNew = nullptr;  // first stage: |B|^2 of the references blocked again, refs x bins
    const float *pNoiseW = nullptr;
    const float *pSourceW = nullptr;
    const float *pPrimR = nullptr;
    const float *pPrimI = nullptr;
    const float *pRefR = nullptr;
    const float *pRefI = nullptr;
    int32_t nNeighbour = 0;
    const int32_t *pNeighbour = nullptr;
    float fReg = 0.0f;
    int32_t nLowBand = 0;
    float fLowBandLimit = 0.0f;
    float fBlockStep = 0.0f;
    float fCancStep = 0.0f;

private:
    void TakeIO(const GSCIO *io);
    // The object's arrays and this call's, for the per-bin procedure of gsckern::Process.
    gsckern::Canceller Arrays(bool fixNull) const;
};

#endif  // IV_GSC_H
