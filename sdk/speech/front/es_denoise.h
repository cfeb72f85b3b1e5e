// Noise reduction of the VAD front library: an integer single-channel spectral denoiser (OM-LSA gain
// with minima-controlled noise estimation) on 256-sample frames, of which bins 4..80 reach the output.
// The energy VAD measures the energy of its output in energy mode 2.
#ifndef XELU_SPEECH_FRONT_ES_DENOISE_H
#define XELU_SPEECH_FRONT_ES_DENOISE_H

#include <cstdint>

typedef int32_t ivFixFrontNRStatus;

enum {
    FIX_FRONT_NR_OK = 0,
    FIX_FRONT_NR_SIZE = 1,       // size reported
    FIX_FRONT_NR_TOO_SMALL = 2,  // block too small
    FIX_FRONT_NR_BAD_INPUT = 3
};

constexpr int32_t kFixFrontNRBytes = 17048;
constexpr int kNrFrame = 256;
constexpr int kNrBins = 129;
constexpr int kNrMinima = 5;

// The state, at the first 4-byte boundary of the caller's block.
struct FixFrontNRState {
    int32_t nFrame;     // frames since reset
    int32_t nSubWin;    // frames of the current minimum-search sub-window
    int32_t nPrevZeta;  // previous frame's mean smoothed a-priori SNR
    int32_t nLastBin;   // m
    int32_t nFirstBin;  // l
    uint16_t nBias;     // noise-bias factor
    int16_t pIn[kNrFrame];
    int16_t pOut[kNrFrame];
    int32_t pWin[kNrFrame];                    // windowed frame
    int32_t pYRe[kNrFrame], pYIm[kNrFrame];    // weighted spectrum
    int32_t pLambda[kNrBins];                  // noise estimate
    int32_t pLambdaRaw[kNrBins];               // raw noise estimate
    int32_t pSbar[kNrBins];                    // slow power
    int32_t pS[kNrBins];                       // smoothed power
    int32_t pSt[kNrBins];                      // conditional smoothed power
    int32_t pSminStore[kNrMinima * kNrBins];   // stored sub-window minima of S
    int32_t pStminStore[kNrMinima * kNrBins];  // and of the conditional one
    int32_t pSmin[kNrBins], pStmin[kNrBins], pStmp[kNrBins], pSttmp[kNrBins];
    int16_t pXRe[kNrFrame], pXIm[kNrFrame];  // forward spectrum
    int16_t pZRe[kNrFrame], pZIm[kNrFrame];  // inverse-transform output
    uint16_t pG[kNrBins];                    // final gain, Q10
    uint16_t pK[kNrBins];                    // G_H1^2 gamma of the previous frame, Q10
    uint16_t pXi[kNrBins];                   // a-priori SNR, Q10
    uint16_t pZetaBar[kNrBins];              // its recursive average, Q10
};
static_assert(sizeof(FixFrontNRState) + 3 <= kFixFrontNRBytes, "the state fits its block at any 4-byte offset");

// With a null pObj writes the size to *pnSize and returns 1; with a block of at least that size (as
// stated in *pnSize) resets it and returns 0; else 2.
ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Create(void* pObj, int32_t* pnSize);
ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Reset(void* pObj);
// Denoises one frame of 256 samples; *pE and *pE8 get the raw and scaled energy of output samples
// 16..159, *pNoiseLevel the mean a-posteriori SNR (Q10) over the kept bins. 3 for bad input.
ivFixFrontNRStatus ivXELUFixFrontVAD_AiNR_Process(void* pObj, const int16_t* pSamples, int32_t nSamples, int32_t* pE,
                                                  int32_t* pE8, int32_t* pNoiseLevel);

// The state inside a block (for the tests and the reference dump).
FixFrontNRState* FixFrontNRStateOf(void* pObj);
// Windows pSamples (256) and returns the forward power P[0..128] = |DFT|^2 / 2^40 of the windowed frame;
// fills the state's windowed frame and forward spectrum.
void FixFrontNRForwardPower(FixFrontNRState* st, const int16_t* pSamples, int32_t* pPower);

#endif
