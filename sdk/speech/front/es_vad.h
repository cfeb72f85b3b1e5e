// The energy VAD of the front library: per 10 ms frame a log energy (plain, filtered or after the
// noise reduction), a background level learnt from the first half second, one of two endpoint
// state machines, and numeric codes for speech start, pause, end and time-outs.
#ifndef XELU_SPEECH_FRONT_ES_VAD_H
#define XELU_SPEECH_FRONT_ES_VAD_H

#include <cstdint>

constexpr int32_t kVadFrameBytes = 512;  // 256 samples
constexpr int32_t kVadFirstFrames = 50;  // frames that learn the energy floor

// Codes of FixXELUVADProcessOneFrameData.
enum {
    FIX_VAD_NONE = 0,
    FIX_VAD_SHORT = 1,
    FIX_VAD_START = 5,
    FIX_VAD_PAUSE = 6,
    FIX_VAD_START_PAUSE = 7,
    FIX_VAD_END = 8,
    FIX_VAD_START_END = 9,
    FIX_VAD_BOS_TIMEOUT = 10,
    FIX_VAD_TOO_LONG = 12
};

// State of both endpoint machines: A (threshold) uses T1..T4, B (window) T0, TL, TH.
struct VadEndpointer {
    int32_t bPending, nPendStart, nPendEnd;  // a short loud burst remembered for merging
    int32_t nCandStart, nCandEnd;
    int32_t nSpeechState;  // 0 before any speech, 1 in speech, 2 after an end
    int32_t nRiseFrame, nLoudFrame, nDecayFrame, nFallFrame;
    int32_t nMean, nLowMean, nHighMean, nSpread, nFit;
    int32_t bStatsReady;
    int32_t pThreshold[4];  // A: T1 rise, T2 loud, T3 fall back, T4 confirm; B: T0 base, TL, TH
    int32_t nCode;
    int32_t nState;  // 1 quiet, 2 rising, 3 loud, 4 decaying
    int32_t nPrevState;
    int32_t bLoudSeen;
    int32_t nLoudRun;
    int32_t nQuietCount;
    int32_t bEarlyStart;
    int32_t nPreroll;
    int32_t nSensitivity;
};
typedef VadEndpointer ThresholdEndpointer;
typedef VadEndpointer WindowEndpointer;

struct VadEnergyBuffer {
    int32_t* pFrameEnergy;  // ring of log energies, dB in Q11
    int32_t nSize;
    int32_t nSearchStart;
    int32_t nFrames;
    int32_t nScanned;
    int32_t nAnchor;
    int32_t nFloor;
};

struct VadSegmentResult {
    int32_t nStartFrame, nEndFrame;
    int32_t bStartFound, bEndFound;
    int32_t nFramesSinceEnd;
    int32_t nEosPhase;  // 0 none, 1 confirming silence, 2 waiting for the end silence, 3 done
    int32_t nEosCount;
    int32_t nBosPhase;  // 1 start time-out running, 2 expired, 0 a start was found
    int32_t nBosCount;  // frames left of the start time-out
};

struct FixXELUVAD {
    void* pOSW;  // heap owner, not owned
    void* pNR;   // noise-reduction block, owned
    ThresholdEndpointer tEndpointerA;
    WindowEndpointer tEndpointerB;
    VadEnergyBuffer m_tVADBuffer;
    int32_t* m_nVADBufferEnergy;
    int32_t* m_nVADBufferEnergyQ8;
    VadSegmentResult tResult;
    int32_t nEnergyFloor;
    int32_t nEnergyQ;  // -8 scaled energy, 0 raw energy
    int32_t bSumOverflow;
    int32_t nSumEnergy, nSumEnergyQ8;
    int32_t nSampleRate;
    int32_t nW1, nW2, nY1;
    int16_t* m_pPCMFrame;
    int32_t nNoSpeechFrames;
    int32_t nSpeechFrames;
    int32_t bSpeechStarted;
    int32_t nEndpointerKind;
    int32_t nBosMs, nEosMs, nPauseMs;
    int32_t nEnergyMode;
    int32_t nSpeechTimeoutMs;
    int32_t nReserved;
    int32_t nStatus;
};

int FixXELUVADCreate(FixXELUVAD* pThis, void* pOSW, int32_t nSampleRate, int32_t nRingFrames);
int FixXELUVADReset(FixXELUVAD* pThis);
// One frame: the first 512 bytes of pData, 256 little-endian samples. Returns a FIX_VAD_* code.
int FixXELUVADProcessOneFrameData(FixXELUVAD* pThis, const void* pData, int32_t nBytes, int32_t* pStartFrame,
                                  int32_t* pEndFrame, int32_t* pNoiseLevel);
int FixXELUVADFlush(FixXELUVAD* pThis, int32_t* pStartFrame, int32_t* pEndFrame);
int FixXELUVADDestroy(FixXELUVAD* pThis);

// The endpointer chosen by nEndpointerKind, or null when neither runs.
VadEndpointer* FixXELUVADEndpointer(FixXELUVAD* pThis);

// dB in Q11 of a natural logarithm in Q22.
inline int32_t FixVadDb(int32_t lnQ22) {
    return static_cast<int32_t>(((static_cast<int64_t>((lnQ22 + 16384) >> 15) * 142310) + 1024) >> 11);
}

#endif
