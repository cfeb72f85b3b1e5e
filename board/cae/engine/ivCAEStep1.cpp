// First half of the engine's frame: delay estimation, the reference gate, echo cancellation
// and analysis per hop, dereverberation and fixed beams, then the speech flags and class masks.
#include <cstring>

#include "ivCAEEngine.h"

namespace {

// A reference sample beyond +-20 on the 16-bit scale is loud; more than 40 loud samples in a
// frame keep the echo canceller running for the next kAecHoldFrames frames.
constexpr float kRefGateLevel = 20.0f;
constexpr int kRefGateCount = 40;

// Shifts a 512-sample analysis window left by one hop, making room for the new hop at its end.
inline float *ShiftWindow(float *row) {
    std::memmove(row, row + CAEEngine::kHop, sizeof(float) * (CAEEngine::kFft - CAEEngine::kHop));
    return row + (CAEEngine::kFft - CAEEngine::kHop);
}

template <typename T, size_t N>
void CopyArray(T (&dst)[N], const T *src) {
    std::memcpy(dst, src, sizeof dst);
}

}  // namespace

bool CAEEngine::ReferenceGate() {
    int loud = 0;
    for (int n = 0; n < kFrame; ++n) {
        const float x = pRefBuf[static_cast<size_t>(n) * nRef];
        // Written so that a NaN never counts.
        if (x >= 0.0f ? x > kRefGateLevel : x < -kRefGateLevel) ++loud;
    }
    if (loud > kRefGateCount) {
        nAecHold = kAecHoldFrames;
        return true;
    }
    if (--nAecHold > 0) return true;
    nAecHold = 0;
    return false;
}

void CAEEngine::EchoPathHop(const CAEBlockViews &v, int h) {
    const size_t hopSpec = static_cast<size_t>(h) * nMic * nBin;
    // Position 0 of the reference hop is the canceller's carry from the previous hop.
    for (int i = 0; i < kHop; ++i) pRefHop[1 + i] = pRefBuf[static_cast<size_t>(kHop * h + i) * nRef];
    ECRunRef_Neon(&ec, pRefHop, &ecHandOver);
    ECRunStep_Neon(&ec, pMicBuf + static_cast<size_t>(kHop) * h * nMic, pAecOut, &ecHandOver);
    for (int m = 0; m < nMic; ++m) {
        const float *cleaned = pAecOut + static_cast<size_t>(m) * kFft + kHop;
        const float *echo = pAecOut + static_cast<size_t>(nMic + m) * kFft + kHop;
        std::memcpy(ShiftWindow(pStftIn + static_cast<size_t>(m) * kFft), cleaned, sizeof(float) * kHop);
        std::memcpy(ShiftWindow(pStftIn2 + static_cast<size_t>(m) * kFft), echo, sizeof(float) * kHop);
    }
    stft.Update_Input_data(pStftIn, stft.pSpecR + hopSpec, stft.pSpecI + hopSpec, nMic);
    stft.Update_Input_data(pStftIn2, stft.pEchoSpecR + hopSpec, stft.pEchoSpecI + hopSpec, nMic);
    const size_t hopBeams = static_cast<size_t>(h) * nBeam * nBin;
    fixBeamIO.pInR = stft.pEchoSpecR + hopSpec;
    fixBeamIO.pInI = stft.pEchoSpecI + hopSpec;
    fixBeamIO.pOutR = v.echoBeamSpecR + hopBeams;
    fixBeamIO.pOutI = v.echoBeamSpecI + hopBeams;
    fixBeam.DoFix(&fixBeamIO);
}

// The canceller's leak estimate (how much of its error still follows its own echo estimate) stays
// low while its filter matches the echo path, talker or not, and climbs once the path has moved
// away from the filter: then what stands over the estimate may be echo the filter misses. Under a
// quiet loudspeaker the estimate learns slowly and stays high from the start, though the echo it
// implies is a small part of what the canceller leaves; so the echo it implies must be a share of
// the error too.
bool CAEEngine::CancellerAdrift() {
    float leak = 0.0f, implied = 0.0f, error = 0.0f, fastLeak = 0.0f, fastImplied = 0.0f;
    for (int m = 0; m < nMic; ++m) {
        const float *cleaned = pAecOut + static_cast<size_t>(m) * kFft + kHop;
        const float *echo = pAecOut + static_cast<size_t>(nMic + m) * kFft + kHop;
        float e = 0.0f, y = 0.0f;
        for (int i = 0; i < kHop; ++i) {
            e += cleaned[i] * cleaned[i];
            y += echo[i] * echo[i];
        }
        leak += ec.leak_est[m];
        implied += ec.leak_est[m] * y;
        fastLeak += ec.leak_fast[m];
        fastImplied += ec.leak_fast[m] * y;
        error += e;
    }
    const bool slow = leak > kAdriftLeak * static_cast<float>(nMic) && implied > kAdriftShare * error;
    // The background filter overtaking twice within a few hops is the new path being learnt; once,
    // it may be a saturating loudspeaker's nonlinear residue under a talker.
    const bool overtaken = ec.fg_updated != 0 && nSinceOvertake <= kOvertakeHops;
    if (ec.fg_updated != 0)
        nSinceOvertake = 0;
    else if (nSinceOvertake <= kOvertakeHops)
        ++nSinceOvertake;
    const bool fast =
        overtaken && fastLeak > kAdriftFastLeak * static_cast<float>(nMic) && fastImplied > kAdriftShare * error;
    if (slow || fast)
        nAdriftHold = kAdriftHoldHops;
    else if (nAdriftHold > 0)
        --nAdriftHold;
    return nAdriftHold > 0;
}

// The echo estimate of the hop just cancelled, on any microphone, at kClipEchoPeak or beyond.
bool CAEEngine::LoudEchoEstimate() const {
    for (int m = 0; m < nMic; ++m) {
        const float *echo = pAecOut + static_cast<size_t>(nMic + m) * kFft + kHop;
        for (int i = 0; i < kHop; ++i)
            if (echo[i] >= kClipEchoPeak || echo[i] <= -kClipEchoPeak) return true;
    }
    return false;
}

void CAEEngine::RawPathHop(int h) {
    for (int m = 0; m < nMic; ++m) {
        float *fresh = ShiftWindow(pStftIn + static_cast<size_t>(m) * kFft);
        const float *in = pMicBuf + static_cast<size_t>(kHop) * h * nMic + m;
        for (int j = 0; j < kHop; ++j) fresh[j] = in[static_cast<size_t>(j) * nMic];
    }
    const size_t hopSpec = static_cast<size_t>(h) * nMic * nBin;
    stft.Update_Input_data(pStftIn, stft.pSpecR + hopSpec, stft.pSpecI + hopSpec, nMic);
}

void CAEEngine::DerAndBeamsHop(const CAEBlockViews &v, int h) {
    const size_t hopSpec = static_cast<size_t>(h) * nMic * nBin;
    float *specR = stft.pSpecR + hopSpec;
    float *specI = stft.pSpecI + hopSpec;
    const float *resR = specR;
    const float *resI = specI;
    if (derConfig.der_on) {
        // Microphone 0's samples of this hop, echo-cancelled or raw as the window now holds them.
        float *noise = pDerNoise + static_cast<size_t>(kHop) * h;
        pDer->Update_White_Noise_Nor(pStftIn + static_cast<size_t>(kHop) * h, noise);
        DerByAwpe_IO io = derIO;
        io.pAuxR0 = specR;
        io.pAuxI0 = specI;
        io.pAuxR1 = specR;
        io.pAuxI1 = specI;
        io.pMicR = specR;
        io.pMicI = specI;
        io.pDelayR = specR;
        io.pDelayI = specI;
        io.pNoise = noise;
        pDer->UpdateDerSpeech(io);
        resR = derIO.pDerR;
        resI = derIO.pDerI;
    }
    if (derConfig.der_debug) stft.LogFrequencySignal(resR, resI, "der", nMic);
    std::memcpy(v.derSpecR + hopSpec, resR, sizeof(float) * nMic * nBin);
    std::memcpy(v.derSpecI + hopSpec, resI, sizeof(float) * nMic * nBin);
    const size_t hopBeams = static_cast<size_t>(h) * nBeam * nBin;
    fixBeamIO.pInR = v.derSpecR + hopSpec;
    fixBeamIO.pInI = v.derSpecI + hopSpec;
    fixBeamIO.pOutR = v.beamSpecR + hopBeams;
    fixBeamIO.pOutI = v.beamSpecI + hopBeams;
    fixBeam.DoFix(&fixBeamIO);
}

void CAEEngine::Step1Front(const CAEBlockViews &v, bool copyMicSpecAfterDer) {
    *v.bAecActive = 0;
    if (delayConfig.delay_on) EngineDelayEst(&delayEst, pMicBuf, pRefBuf, kFrame, kFrame, nDelayPara);

    const bool echoPath = aecConfig.aec_on && ReferenceGate();
    const size_t bothHopsMic = CaeBlockSpecFloats(nMic);
    if (echoPath) {
        *v.bAecActive = kCaeEchoRan;
        for (int h = 0; h < kCaeHops; ++h) {
            EchoPathHop(v, h);
            // The canceller has just raised its hold for this very hop.
            if (ec.sat_hold != 0 && LoudEchoEstimate()) *v.bAecActive |= kCaeHopClipped << h;
            if (CancellerAdrift()) *v.bAecActive |= kCaeHopAdrift << h;
        }
    } else {
        const size_t bothHopsBeam = CaeBlockSpecFloats(nBeam);
        std::memset(stft.pEchoSpecR, 0, sizeof(float) * bothHopsMic);
        std::memset(stft.pEchoSpecI, 0, sizeof(float) * bothHopsMic);
        std::memset(v.echoBeamSpecR, 0, sizeof(float) * bothHopsBeam);
        std::memset(v.echoBeamSpecI, 0, sizeof(float) * bothHopsBeam);
        for (int h = 0; h < kCaeHops; ++h) RawPathHop(h);
    }
    if (aecConfig.aec_debug) {
        for (int h = 0; h < kCaeHops; ++h) {
            const size_t hopSpec = static_cast<size_t>(h) * nMic * nBin;
            stft.LogFrequencySignal(stft.pSpecR + hopSpec, stft.pSpecI + hopSpec, "aec_mic", nMic);
            stft.LogFrequencySignal(stft.pEchoSpecR + hopSpec, stft.pEchoSpecI + hopSpec, "aec_lasty", nMic);
        }
    }
    if (!copyMicSpecAfterDer) {
        std::memcpy(v.micSpecR, stft.pSpecR, sizeof(float) * bothHopsMic);
        std::memcpy(v.micSpecI, stft.pSpecI, sizeof(float) * bothHopsMic);
    }
    for (int h = 0; h < kCaeHops; ++h) DerAndBeamsHop(v, h);
    if (copyMicSpecAfterDer) {
        std::memcpy(v.micSpecR, stft.pSpecR, sizeof(float) * bothHopsMic);
        std::memcpy(v.micSpecI, stft.pSpecI, sizeof(float) * bothHopsMic);
    }
}

CAEHopMasks CAEEngine::MasksOfHop(const CAEBlockViews &v, int h) {
    const size_t hopSpec = static_cast<size_t>(h) * nMic * nBin;
    vad.UpdataVad(v.derSpecR + hopSpec, v.derSpecI + hopSpec);
    cgmmIO.pMicR = v.derSpecR + hopSpec;
    cgmmIO.pMicI = v.derSpecI + hopSpec;
    cgmmIO.pSpeechFlag = vad.pSpeechFlag;
    cgmm.CalcMASK(&cgmmIO);
    return CAEHopMasks{cgmmIO.pBeamPostSmooth, cgmmIO.pBeamPostInst, cgmmIO.pBeamScore, cgmmIO.pBeamScore2,
                       cgmmIO.pNoiseMask,      cgmmIO.pSourceMask,   cgmmIO.pBeamFlag2, cgmmIO.pBeamFlag1,
                       cgmmIO.pClassFlag1,     cgmmIO.pClassFlag2,   vad.pSpeechFlag,   vad.fSpeechRatio};
}

CAEHopMasks CAEEngine::MasksOfRecord(CAEThreadHop *rec) {
    return CAEHopMasks{rec->beamPostSmooth, rec->beamPostInst, rec->beamScore,  rec->beamScore2,
                       rec->noiseMask,      rec->sourceMask,   rec->beamFlag2,  rec->beamFlag1,
                       rec->classFlag1,     rec->classFlag2,   rec->speechFlag, rec->speechRatio};
}

void CAEEngine::FillHopRecord(CAEThreadHop *rec, const CAEHopMasks &m) {
    CopyArray(rec->beamPostSmooth, m.beamPostSmooth);
    CopyArray(rec->beamPostInst, m.beamPostInst);
    CopyArray(rec->beamScore, m.beamScore);
    CopyArray(rec->beamScore2, m.beamScore2);
    CopyArray(rec->noiseMask, m.noiseMask);
    CopyArray(rec->sourceMask, m.sourceMask);
    CopyArray(rec->beamFlag2, m.beamFlag2);
    CopyArray(rec->beamFlag1, m.beamFlag1);
    CopyArray(rec->classFlag1, m.classFlag1);
    CopyArray(rec->classFlag2, m.classFlag2);
    CopyArray(rec->speechFlag, m.speechFlag);
    rec->speechRatio = m.speechRatio;
}
