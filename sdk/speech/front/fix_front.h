// The front-end instance: PCM ring, frame cutting, the energy VAD and the speech hand-out, at the
// start of the caller's work buffer with the heap behind it.
#ifndef XELU_SPEECH_FRONT_FIX_FRONT_H
#define XELU_SPEECH_FRONT_FIX_FRONT_H

#include <cstdint>

#include "es_vad.h"
#include "iv_heap.h"
#include "urvo_fix_front.h"

constexpr uint32_t kFixFrontObjectBytes = 720;
constexpr int32_t kFixFrontRingSamples = 32000;
constexpr int32_t kFixFrontOutBytes = 64000;
constexpr int32_t kFixFrontFrameLen = 256;
constexpr int32_t kFixFrontVadRing = 500;

struct UrvoXELUFixFront {
    ivOSSrv tHeap;  // heap header: must come first
    void* pOSSvc;   // the heap owner, the instance itself
    FixXELUVAD tVAD;
    int32_t nSampleRate;
    int32_t nFrameShift;
    int32_t nFrameLen;
    int16_t* m_pPCMBuffer;  // input ring
    uint8_t nOddByte[2];
    int32_t nReadIdx, nWriteIdx, nCopyIdx;
    int16_t* m_pPCMFrame;
    int16_t* m_pOutDataBufferWav;
    int32_t nFrameCount;
    int32_t nOutFrame;
    int32_t nSegStart, nSegEnd;
    int32_t bKeepEnd;
    int32_t bEndReached;
    int32_t bOddPending;
    int64_t nStatus;
};
static_assert(sizeof(UrvoXELUFixFront) <= kFixFrontObjectBytes, "the instance fits its 720 bytes");

#endif
