// Fixed beams: six filter-and-sum beams of the six microphone spectra of one hop, with
// weights read straight from the stored geometry tables.
#ifndef IV_FIX_BEAM_H
#define IV_FIX_BEAM_H

#include <cstdint>

// Pointers of one hop; spectra are split real/imaginary rows of the bin count.
struct FixBeamIO {
    const float *pInR;  // microphone spectra, (mic, bin)
    const float *pInI;
    float *pOutR;  // beam spectra, (beam, bin), overwritten
    float *pOutI;
};

class FixBeam {
public:
    FixBeam() {}
    FixBeam(const FixBeam &) = delete;
    FixBeam &operator=(const FixBeam &) = delete;

    // The tables hold beam x mic x bin weights, bin fastest; they are referenced, not copied.
    void Initialization(int micCount, int fftLength, int beamCount, const float *weightsReal, const float *weightsImag);
    // Y_b[k] = sum over mics of conj(W[b][m][k]) * X_m[k].
    void DoFix(FixBeamIO *io);
    void UnInitialization();

    int32_t nBin = 0;
    int32_t nBeam = 0;
    int32_t nMic = 0;
    const float *pInR = nullptr;
    const float *pInI = nullptr;
    float *pOutR = nullptr;
    float *pOutI = nullptr;
    const float *pWeightR = nullptr;
    const float *pWeightI = nullptr;
};

#endif  // IV_FIX_BEAM_H
