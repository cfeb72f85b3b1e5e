/*
 * Turns a stream of PCM bytes into the audio of a spoken segment. Write joins the bytes to samples
 * in a ring. Read cuts the ring into overlapping frames, passes them to the VAD, keeps the segment
 * start and end as frame numbers and copies the new part of the segment to an output buffer. Both
 * go through EnterCall, which clears a reported start or pause, while an end, a time-out or a full
 * ring stops further work until UrvoXELUFixFrontReset.
 */
#include "fix_front.h"

#include <algorithm>
#include <cstring>

#include "fix_assert.h"

namespace {

// Equal indices mean an empty ring, so one slot stays free and at most kFixFrontRingSamples - 1
// samples fit.
inline int32_t Used(const UrvoXELUFixFront* p) {
    const int32_t d = p->nWriteIdx - p->nReadIdx;
    return d < 0 ? d + kFixFrontRingSamples : d;
}

inline int16_t Sample(const uint8_t* b) { return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8))); }

// The next 256-sample frame from the ring, advancing by one frame shift; false without one.
bool NextFrame(UrvoXELUFixFront* p) {
    if (Used(p) < kFixFrontFrameLen) return false;
    for (int32_t i = 0; i < kFixFrontFrameLen; ++i) {
        p->m_pPCMFrame[i] = p->m_pPCMBuffer[(p->nReadIdx + i) % kFixFrontRingSamples];
    }
    // Only the frame shift is consumed, so neighbouring frames overlap, by 256 - 160 = 96 samples
    // at 16 kHz and 256 - 80 = 176 at 8 kHz.
    p->nReadIdx = (p->nReadIdx + p->nFrameShift) % kFixFrontRingSamples;
    return true;
}

// Status at the start of a write or read: start and pause are reported once, 9 turns into 8.
// Returns -1 to go on, else the code to return at once.
int32_t EnterCall(UrvoXELUFixFront* p) {
    if (p->nStatus == URVO_FRONT_SPEECH_START || p->nStatus == URVO_FRONT_PAUSE) p->nStatus = 0;
    if (p->nStatus == URVO_FRONT_START_AND_END) {
        p->nStatus = URVO_FRONT_SPEECH_END;
        return URVO_FRONT_SPEECH_END;
    }
    if (p->nStatus != 0) return static_cast<int32_t>(p->nStatus);
    return -1;
}

// The frame (in 16-bit samples as bytes, little-endian) handed to the VAD.
void FrameBytes(const int16_t* frame, uint8_t* out) {
    for (int32_t i = 0; i < kFixFrontFrameLen; ++i) {
        const uint16_t v = static_cast<uint16_t>(frame[i]);
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

}  // namespace

int UrvoXELUFixFrontCreate(UrvoXELUFixFront** ppThis, const ivUserSys* pUserSys, int32_t nSampleRate) {
    if (nSampleRate != 16000 && nSampleRate != 8000) return URVO_FRONT_BAD_ARG;
    if (ppThis == nullptr) return URVO_FRONT_BAD_ARG;
    void* pObject = nullptr;
    ivOSXELUSrvInit(&pObject, kFixFrontObjectBytes, pUserSys);
    UrvoXELUFixFront* pThis = static_cast<UrvoXELUFixFront*>(pObject);
    pThis->pOSSvc = pThis;
    *ppThis = pThis;
    pThis->nSampleRate = nSampleRate;
    pThis->nFrameLen = kFixFrontFrameLen;
    // Both shifts are 10 ms, the unit in which the VAD counts its time limits.
    pThis->nFrameShift = nSampleRate == 16000 ? 160 : 80;
    FixXELUVADCreate(&pThis->tVAD, pThis, nSampleRate, kFixFrontVadRing);
    pThis->m_pPCMBuffer = static_cast<int16_t*>(ivReallocMem(pThis, nullptr, 2 * kFixFrontRingSamples));
    URVO_FRONT_ASSERT(pThis->m_pPCMBuffer);
    pThis->m_pPCMFrame = static_cast<int16_t*>(ivReallocMem(pThis, nullptr, 2 * kFixFrontFrameLen));
    URVO_FRONT_ASSERT(pThis->m_pPCMFrame);
    pThis->m_pOutDataBufferWav = static_cast<int16_t*>(ivReallocMem(pThis, nullptr, kFixFrontOutBytes));
    URVO_FRONT_ASSERT(pThis->m_pOutDataBufferWav);
    // FixXELUVADCreate has already reset the endpointer with early start off. The flag has to be
    // set before the reset below, which derives the pre-roll from it: 20 frames instead of 30.
    if (VadEndpointer* ep = FixXELUVADEndpointer(&pThis->tVAD)) ep->bEarlyStart = -1;
    pThis->bKeepEnd = -1;
    UrvoXELUFixFrontReset(pThis);
    pThis->nStatus = 0;
    return URVO_FRONT_OK;
}

// Ring indices and frame count return to zero together, so frame k begins at sample k *
// nFrameShift modulo the ring size; Read relies on this to find the segment start. -1 stands for
// no segment and for nothing handed out yet. A kept odd byte is dropped.
int UrvoXELUFixFrontReset(UrvoXELUFixFront* pThis) {
    if (pThis == nullptr) return URVO_FRONT_OK;
    pThis->nFrameCount = 0;
    pThis->nOutFrame = -1;
    pThis->nSegStart = pThis->nSegEnd = -1;
    pThis->bEndReached = 0;
    pThis->bOddPending = 0;
    pThis->nReadIdx = pThis->nWriteIdx = pThis->nCopyIdx = 0;
    pThis->nStatus = 0;
    FixXELUVADReset(&pThis->tVAD);
    return URVO_FRONT_OK;
}

int UrvoXELUFixFrontSetParam(UrvoXELUFixFront* pThis, int32_t nCode, int32_t nValue) {
    if (pThis == nullptr) return URVO_FRONT_BAD_ARG;
    FixXELUVAD& vad = pThis->tVAD;
    // Early start and sensitivity go to the machine chosen at the time of the call, so the
    // endpointer kind has to be set before them. With a kind that selects no machine they are
    // ignored, yet the call succeeds.
    VadEndpointer* ep = FixXELUVADEndpointer(&vad);
    switch (nCode) {
    case URVO_FRONT_PARAM_BOS_MS: vad.nBosMs = nValue; break;
    case URVO_FRONT_PARAM_EOS_MS: vad.nEosMs = nValue; break;
    case URVO_FRONT_PARAM_ENERGY_MODE: vad.nEnergyMode = nValue; break;
    case URVO_FRONT_PARAM_SPEECH_TIMEOUT: vad.nSpeechTimeoutMs = nValue; break;
    case URVO_FRONT_PARAM_EARLY_START:
        if (ep) ep->bEarlyStart = nValue;
        break;
    case URVO_FRONT_PARAM_SENSITIVITY:
        if (ep) ep->nSensitivity = std::min(std::max(nValue, 1), 10);
        break;
    case URVO_FRONT_PARAM_ENDPOINTER: vad.nEndpointerKind = nValue; break;
    case URVO_FRONT_PARAM_RESERVED: vad.nReserved = nValue; break;
    case URVO_FRONT_PARAM_KEEP_END: pThis->bKeepEnd = nValue; break;
    default: return URVO_FRONT_BAD_PARAM;  // above 8, and negative codes as well
    }
    return URVO_FRONT_OK;
}

// A write may end in the middle of a sample: five bytes give two samples and a kept byte, which
// the first byte of the next call completes. The whole samples of a block go in together or not at
// all.
int UrvoXELUFixFrontWrite(UrvoXELUFixFront* pThis, const void* pData, uint32_t nBytes) {
    if (pThis == nullptr || pData == nullptr || nBytes == 0) return URVO_FRONT_BAD_ARG;
    const int32_t early = EnterCall(pThis);
    if (early >= 0) return early;
    const uint8_t* bytes = static_cast<const uint8_t*>(pData);
    uint32_t remaining = nBytes;
    if (pThis->bOddPending) {
        pThis->nOddByte[1] = bytes[0];
        pThis->m_pPCMBuffer[pThis->nWriteIdx] = Sample(pThis->nOddByte);
        pThis->bOddPending = 0;
        const int32_t next = (pThis->nWriteIdx + 1) % kFixFrontRingSamples;
        // Moving the write index onto the read index would make a full ring look empty, so the
        // index stays where it is.
        if (next == pThis->nReadIdx) {
            pThis->nStatus = URVO_FRONT_RING_FULL;
            return URVO_FRONT_RING_FULL;
        }
        pThis->nWriteIdx = next;
        ++bytes;
        --remaining;
    }
    const uint32_t n = remaining / 2;
    if (remaining & 1u) {
        pThis->nOddByte[0] = bytes[remaining - 1];
        pThis->bOddPending = 1;
    }
    if (static_cast<uint64_t>(Used(pThis)) + n > kFixFrontRingSamples - 1) {
        pThis->nStatus = URVO_FRONT_RING_FULL;
        return URVO_FRONT_RING_FULL;
    }
    for (uint32_t i = 0; i < n; ++i) {
        pThis->m_pPCMBuffer[pThis->nWriteIdx] = Sample(bytes + 2 * i);
        pThis->nWriteIdx = pThis->nWriteIdx + 1 == kFixFrontRingSamples ? 0 : pThis->nWriteIdx + 1;
    }
    return static_cast<int>(pThis->nStatus);
}

// Runs the VAD over the complete frames waiting in the ring, stopping early at the end of speech,
// and then hands out audio. The outputs are zeroed first, so an early return leaves no stale
// values. The audio lies in a buffer of the object that later calls write again.
int UrvoXELUFixFrontRead(UrvoXELUFixFront* pThis, const void** ppSpeech, uint32_t* pnSpeechBytes, int32_t* pbNearSpeech,
                         int32_t* pnEosPhase, int32_t* pnEosLeft, int32_t* pnBosPhase, int32_t* pnBosLeft) {
    if (ppSpeech) *ppSpeech = nullptr;
    if (pnSpeechBytes) *pnSpeechBytes = 0;
    int32_t nearSpeech = 0, eosPhase = 0, eosLeft = 0, bosPhase = 0, bosLeft = 0;
    if (pbNearSpeech) *pbNearSpeech = 0;
    if (pnEosPhase) *pnEosPhase = 0;
    if (pnEosLeft) *pnEosLeft = 0;
    if (pnBosPhase) *pnBosPhase = 0;
    if (pnBosLeft) *pnBosLeft = 0;
    if (pThis == nullptr) return URVO_FRONT_BAD_ARG;
    const int32_t early = EnterCall(pThis);
    if (early >= 0) return early;

    FixXELUVAD& vad = pThis->tVAD;
    const VadSegmentResult& res = vad.tResult;
    int32_t f = 1;
    bool endedOnEnd = false;
    uint8_t frame[kVadFrameBytes];
    while (NextFrame(pThis)) {
        // The VAD leaves s and e alone when it returns a held status, so they start from the last
        // result.
        int32_t s = res.nStartFrame, e = res.nEndFrame, noise = 0;
        FrameBytes(pThis->m_pPCMFrame, frame);
        int32_t c = FixXELUVADProcessOneFrameData(&vad, frame, kVadFrameBytes, &s, &e, &noise);
        bosPhase = res.nBosPhase;
        eosPhase = res.nEosPhase;
        bosLeft = bosPhase == 0 ? vad.nBosMs / 10 : bosPhase == 1 ? res.nBosCount : 0;
        switch (eosPhase) {
        case 0: eosLeft = vad.nEosMs / 10; break;
        case 1:
            // nEosCount is what remains of the 40 confirming frames: with 1200 ms and 30 left, 120
            // + 30 - 40 = 110 frames remain until the end.
            eosLeft = vad.nEosMs / 10 + res.nEosCount - 40;
            // Once the silence is nearly confirmed f turns 0, and unless bKeepEnd is set the
            // segment end stops following the current frame.
            if (res.nEosCount <= 9) f = 0;
            break;
        case 2: eosLeft = res.nEosCount, f = 0; break;
        default: eosLeft = 0, f = 0; break;
        }
        const bool keep = f != 0 || pThis->bKeepEnd != 0;
        const VadEndpointer* ep = FixXELUVADEndpointer(&vad);
        bool endNow = c == FIX_VAD_END || c == FIX_VAD_START_END;
        // With early start the segment opens at frame 0 as soon as the second frame is processed,
        // without waiting for the VAD, and a start time-out ends the segment instead of being
        // reported as one.
        if (ep && ep->bEarlyStart != 0 && pThis->nFrameCount > 0) {
            if (pThis->nSegStart == -1) {
                s = pThis->nSegStart = 0;
                pThis->nStatus = URVO_FRONT_SPEECH_START;
            }
            if (keep) e = pThis->nFrameCount;
            pThis->nSegEnd = std::max(pThis->nSegEnd, e);
            if (c == FIX_VAD_BOS_TIMEOUT) endNow = true;
        }
        if (c == FIX_VAD_PAUSE || c == FIX_VAD_START_PAUSE) {
            pThis->nStatus = URVO_FRONT_PAUSE;
        } else if (endNow || c == FIX_VAD_TOO_LONG) {
            pThis->nStatus = URVO_FRONT_SPEECH_END;
            if (pThis->nSegStart == -1) {
                // No start has been reported yet, so the status carries both events; EnterCall
                // turns it into a plain end on the next call.
                if (endNow) pThis->nStatus = URVO_FRONT_START_AND_END;
                pThis->nSegStart = s;
            }
            pThis->nSegEnd = std::max(pThis->nSegEnd, e);
            pThis->nFrameCount += 1;
            pThis->bEndReached = -1;
            endedOnEnd = true;
            break;
        } else if (c == FIX_VAD_START) {
            if (pThis->nSegStart == -1) pThis->nSegStart = s;
            if (e > 0 && keep) e = pThis->nFrameCount;
            pThis->nSegEnd = std::max(pThis->nSegEnd, e);
            pThis->nStatus = URVO_FRONT_SPEECH_START;
        } else if (c == FIX_VAD_BOS_TIMEOUT) {
            pThis->nStatus = URVO_FRONT_START_TIMEOUT;
        } else {
            if (e > 0 && keep) e = pThis->nFrameCount;
            pThis->nSegEnd = std::max(pThis->nSegEnd, e);
        }
        pThis->nFrameCount += 1;
    }
    if (!endedOnEnd) {
        const VadEndpointer* ep = FixXELUVADEndpointer(&vad);
        if (pThis->nSegStart >= 0 && ep && ep->nQuietCount <= 9) nearSpeech = 1;
    }
    if (pThis->bEndReached != 0 || endedOnEnd) {
        int32_t fs = 0, fe = 0;
        // A speech time-out leaves the VAD inside an open segment. The flush closes it, and its
        // end counts only if it is later than the one already known.
        const int r = FixXELUVADFlush(&vad, &fs, &fe);
        if (r == FIX_VAD_END || r == FIX_VAD_START_END) {
            pThis->nStatus = URVO_FRONT_SPEECH_END;
            if (pThis->nSegStart == -1) {
                pThis->nStatus = URVO_FRONT_START_AND_END;
                pThis->nSegStart = fs;
            }
            pThis->nSegEnd = std::max(pThis->nSegEnd, fe);
        }
    }
    if (pbNearSpeech) *pbNearSpeech = nearSpeech;
    if (pnEosPhase) *pnEosPhase = eosPhase;
    if (pnEosLeft) *pnEosLeft = eosLeft;
    if (pnBosPhase) *pnBosPhase = bosPhase;
    if (pnBosLeft) *pnBosLeft = bosLeft;

    // Hand out the audio from the last hand-out (or the segment start) up to the segment end.
    const int status = static_cast<int>(pThis->nStatus);
    const int idle = status != 0 ? status : URVO_FRONT_NOTHING_NEW;
    if (pThis->nOutFrame >= pThis->nSegEnd) return idle;
    if (pThis->nSegStart == -1) return URVO_FRONT_NOTHING_NEW;
    int32_t outFrame = pThis->nOutFrame;
    int32_t copyIdx = pThis->nCopyIdx;
    if (outFrame == -1) {
        // The first hand-out begins at the segment start: frame 70 at 16 kHz is sample 11200,
        // taken modulo the ring size.
        outFrame = pThis->nSegStart;
        copyIdx =
            static_cast<int32_t>((static_cast<int64_t>(pThis->nSegStart) * pThis->nFrameShift) % kFixFrontRingSamples);
        if (pThis->nSegStart >= pThis->nSegEnd) return idle;
    }
    // nSegEnd is exclusive: outFrame 70 and nSegEnd 75 give 5 * 160 = 800 samples, or 1600 bytes.
    // A part too long for the buffer returns before nOutFrame moves, so nothing is marked as
    // handed out.
    const int64_t n = static_cast<int64_t>(pThis->nFrameShift) * (pThis->nSegEnd - outFrame);
    if (2 * n > kFixFrontOutBytes) return URVO_FRONT_TOO_MUCH;
    for (int64_t i = 0; i < n; ++i) {
        pThis->m_pOutDataBufferWav[i] = pThis->m_pPCMBuffer[copyIdx];
        copyIdx = copyIdx + 1 == kFixFrontRingSamples ? 0 : copyIdx + 1;
    }
    pThis->nCopyIdx = copyIdx;
    pThis->nOutFrame = pThis->nSegEnd;
    if (ppSpeech) *ppSpeech = pThis->m_pOutDataBufferWav;
    if (pnSpeechBytes) *pnSpeechBytes = static_cast<uint32_t>(2 * n);
    return status;
}

// Frees in the reverse order of UrvoXELUFixFrontCreate, with the VAD last because its blocks are
// the oldest. The memory of the object itself is not released here.
int UrvoXELUFixFrontDestroy(UrvoXELUFixFront* pThis) {
    URVO_FRONT_ASSERT(pThis);
    ivFreeMem(pThis, pThis->m_pOutDataBufferWav);
    pThis->m_pOutDataBufferWav = nullptr;
    ivFreeMem(pThis, pThis->m_pPCMFrame);
    pThis->m_pPCMFrame = nullptr;
    ivFreeMem(pThis, pThis->m_pPCMBuffer);
    pThis->m_pPCMBuffer = nullptr;
    FixXELUVADDestroy(&pThis->tVAD);
    return 0;
}
