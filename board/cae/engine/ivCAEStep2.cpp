// Second half of the engine's frame: multi-beam sidelobe cancelling, post-filters, synthesis and
// the direction update per hop, the 1024-point analysis, the neural suppression on every second
// call, the output gain and the 16-bit output.
#include <algorithm>
#include <cstring>

#include "OutputGate.h"
#include "ivCAEEngine.h"
#include "ivMath.h"
#include "ivSimd.h"

namespace {

constexpr int kWindow1024 = CAEEngine::kFft1024;
constexpr int kHalf1024 = CAEEngine::kFft1024 / 2;  // new samples per call in a 1024 window
constexpr int kFeaturesPerFrame = 256;              // the channel's 128 bands, then the echo's 128
constexpr int kBands = 128;
constexpr int kNeuralBins = 512;  // bins 0..511 of a 513-bin spectrum feed the bands
constexpr int kAgcSamples = 512;
constexpr float kNoGain = 1.0f;

// Shifts a 1024-sample window left by the 512 samples of one call.
inline void ShiftWindow1024(float *row, int rows) {
    for (int r = 0; r < rows; ++r) {
        float *w = row + static_cast<size_t>(r) * kWindow1024;
        std::memmove(w, w + kHalf1024, sizeof(float) * kHalf1024);
    }
}

}  // namespace

void CAEEngine::GscHop(const CAEBlockViews &v, const CAEHopMasks &m, int h, int chief) {
    const size_t hopBeams = static_cast<size_t>(h) * nBeam * nBin;
    gscIO.pBeamR = v.beamSpecR + hopBeams;
    gscIO.pBeamI = v.beamSpecI + hopBeams;
    gscIO.pBeamPostSmooth = m.beamPostSmooth;
    gscIO.pBeamPostInst = m.beamPostInst;
    gscIO.pBeamScore = m.beamScore;
    gscIO.pBeamScore2 = m.beamScore2;
    gscIO.pNoiseMask = m.noiseMask;
    gscIO.pSourceMask = m.sourceMask;
    gscIO.pBeamFlag2 = m.beamFlag2;
    gscIO.pBeamFlag1 = m.beamFlag1;
    gscIO.pClassFlag1 = m.classFlag1;
    gscIO.pClassFlag2 = m.classFlag2;
    multiGsc.DoMultiGSC(&gscIO);
    // The wake beams are already in their slots: only the chief beam, which the host records, keeps
    // its talker where the talker stands over the loudspeaker's echo. While the canceller is adrift
    // of the echo path the echo it misses stands over its estimate as a talker would, so the beam
    // keeps what its cancellers leave.
    const bool keepTalker = chief >= 0 && bChiefKeepsTalker && (*v.bAecActive & kCaeEchoRan) != 0 &&
                            (*v.bAecActive & (kCaeHopAdrift << h)) == 0;
    if (keepTalker) {
        const size_t row = hopBeams + static_cast<size_t>(chief) * nBin;
        multiGsc.KeepTalkerOverEcho(chief, v.echoBeamSpecR + row, v.echoBeamSpecI + row, aKeptBins);
    }

    const size_t outFloats = static_cast<size_t>(nOut) * nBin;
    const size_t beamFloats = static_cast<size_t>(nBeam) * nBin;
    std::memcpy(pGscOutR + h * outFloats, gscIO.pOutR, sizeof(float) * outFloats);
    std::memcpy(pGscOutI + h * outFloats, gscIO.pOutI, sizeof(float) * outFloats);
    std::memcpy(pBeamSpecR + h * beamFloats, gscIO.pStage2R, sizeof(float) * beamFloats);
    std::memcpy(pBeamSpecI + h * beamFloats, gscIO.pStage2I, sizeof(float) * beamFloats);
    std::memcpy(pBeamPower, multiGsc.pPowHist, sizeof(float) * nBeam * nPowerHist);

    // The post-filters take as interference the part of twice the echo-beam power that each beam's
    // canceller output still holds (the residual echo), so that a talker over the loudspeaker is
    // not suppressed as if no echo had been cancelled.
    const float *er = v.echoBeamSpecR + hopBeams;
    const float *ei = v.echoBeamSpecI + hopBeams;
    for (size_t i = 0; i < beamFloats; ++i) pEchoPow[i] = 2.0f * (er[i] * er[i] + ei[i] * ei[i]);

    const bool post = postConfig.post_on;
    // Once the loudspeaker has played past its onset with no hop adrift of late, the canceller holds
    // the room, and the neural stage and the output gate take what it leaves. Given the residual echo
    // besides, the post-filter took most of the keywords the wake word missed under the loudspeaker's
    // speech (given a quarter of it, as many as given all of it): the wake beams then take none. In the
    // onset and while the canceller is adrift they take it all, or the loudspeaker's own keyword would
    // reach them; the chief beam, which the host records, always does.
    const bool adriftOfLate =
        (*v.bAecActive & (kCaeHopAdrift | kCaeHopAdrift << 1)) != 0 || bFrameAdrift[0] || bFrameAdrift[1];
    const bool wakeResidual = !(bWakeDropsResidual && playback.PlayedPastOnset() && !adriftOfLate);
    for (int k = 0; k < nOut; ++k) {
        // The filter state follows the fixed beam, not the output position.
        const int b = gscIO.pCurSel[k];
        PFIO io = {};
        io.pInR = io.pOutR = gscIO.pOutR + static_cast<size_t>(k) * nBin;
        io.pInI = io.pOutI = gscIO.pOutI + static_cast<size_t>(k) * nBin;
        float *residual = pResidualPow + static_cast<size_t>(k) * nBin;
        io.pIntfPow = residual;
        if (post) {
            // The estimate follows the beam either way, so that it is current when a hop goes adrift.
            pResidual[b].Estimate(io.pInR, io.pInI, pEchoPow + static_cast<size_t>(b) * nBin, residual);
            if (!wakeResidual) std::memset(residual, 0, sizeof(float) * nBin);
            pBeamPost[b].PFProcess(&io);
        }
    }
    // A hop whose microphones the loudspeaker clipped holds echo no linear canceller models (it
    // leaves such hops out of its own update): what reaches the wake beams is the board's own
    // playback at nearly full strength, and a talker under a loudspeaker that loud is lost to the
    // wake word anyway. The hop's wake beams are silent; the chief beam, which the host records,
    // keeps what the suppressors leave.
    const bool clipped = bMuteClipped && (*v.bAecActive & (kCaeHopClipped << h)) != 0;
    if (clipped) {
        std::memset(gscIO.pOutR, 0, sizeof(float) * outFloats);
        std::memset(gscIO.pOutI, 0, sizeof(float) * outFloats);
    }
    const size_t fresh = kHalf1024 + static_cast<size_t>(kHop) * h;
    for (int k = 0; k < nOut; ++k) {
        stft.Update_Output_data(gscIO.pOutR + static_cast<size_t>(k) * nBin,
                                gscIO.pOutI + static_cast<size_t>(k) * nBin, 1, nOut + 2 + k, pOutFloat);
        std::memcpy(pIn1024 + static_cast<size_t>(nOut + k) * kWindow1024 + fresh, pOutFloat, sizeof(float) * kHop);
    }
    if (chief >= 0) {
        float *cR = gscIO.pStage2R + static_cast<size_t>(chief) * nBin;
        float *cI = gscIO.pStage2I + static_cast<size_t>(chief) * nBin;
        PFIO io = {};
        io.pInR = io.pOutR = cR;
        io.pInI = io.pOutI = cI;
        float *residual = pResidualPow + static_cast<size_t>(nOut) * nBin;
        io.pIntfPow = residual;
        io.nNoPeakHold = chief == gscIO.nLoudest ? 1 : 0;
        if (post) {
            pResidual[nBeam].Estimate(cR, cI, pEchoPow + static_cast<size_t>(chief) * nBin, residual);
            pOutPost[0].PFProcess(&io);
            // Its gains are the Bark band's: the echo left in the band's other bins would take the
            // talker's share of a bin taken back.
            if (keepTalker) {
                const float *fixedR = gscIO.pBeamR + static_cast<size_t>(chief) * nBin;
                const float *fixedI = gscIO.pBeamI + static_cast<size_t>(chief) * nBin;
                for (int k = 0; k < std::min(nBin, kKeptBinsPastPost); ++k) {
                    if (aKeptBins[k] == 0) continue;
                    cR[k] = fixedR[k];
                    cI[k] = fixedI[k];
                }
            }
        }
        stft.Update_Output_data(cR, cI, 1, (nOut + 2) * 2, pOutFloat);
        std::memcpy(pChiefIn1024 + static_cast<size_t>(nExtraOut) * kWindow1024 + fresh, pOutFloat,
                    sizeof(float) * kHop);
    }

    const size_t hopMics = static_cast<size_t>(h) * nMic * nBin;
    int angle = 0;
    if (bPlanarDoa) {
        pDoa->UpdateDoaEst(v.micSpecR + hopMics, v.micSpecI + hopMics, m.speechFlag);
        angle = pDoa->GetDoaEstResult();
        if (angle < 0) angle += 360;
    } else if (pUlaDoa != nullptr) {
        pUlaDoa->DO_DOA_estimation(v.micSpecR + hopMics, v.micSpecI + hopMics, m.speechFlag);
        angle = pUlaDoa->Get_DOA_est_result() + 90;
    }
    nDoaAngle = angle;
    pDoaRing[static_cast<uint32_t>(nFrameCount) % kDoaRing] = angle;
}

void CAEEngine::Analyse1024(int p, int chief) {
    const size_t frame = static_cast<size_t>(nOut) * nBin1024;  // one pair frame of the wake beams
    const size_t set = 2 * frame;
    stft.Update_Input_data_1024(pIn1024, pSpec1024R + p * frame, pSpec1024I + p * frame, nOut);
    ShiftWindow1024(pIn1024, nOut);
    float *post = pIn1024 + static_cast<size_t>(nOut) * kWindow1024;
    stft.Update_Input_data_1024(post, pSpec1024R + set + p * frame, pSpec1024I + set + p * frame, nOut);
    ShiftWindow1024(post, nOut);
    stft.Update_Input_data_1024(pEchoIn1024, pEchoSpec1024R + static_cast<size_t>(p) * nBin1024,
                                pEchoSpec1024I + static_cast<size_t>(p) * nBin1024, 1);
    ShiftWindow1024(pEchoIn1024, 1);
    if (chief >= 0) {
        float *chiefPost = pChiefIn1024 + static_cast<size_t>(nExtraOut) * kWindow1024;
        const size_t set1Frame = static_cast<size_t>(2 + p) * nBin1024;
        stft.Update_Input_data_1024(chiefPost, pChiefSpec1024R + set1Frame, pChiefSpec1024I + set1Frame, 1);
        ShiftWindow1024(chiefPost, 1);
        const size_t set0Frame = static_cast<size_t>(p) * nBin1024;
        stft.Update_Input_data_1024(pChiefIn1024, pChiefSpec1024R + set0Frame, pChiefSpec1024I + set0Frame, 1);
        ShiftWindow1024(pChiefIn1024, 1);
    }
}

void CAEEngine::BinPowersRef(const float *re, const float *im, float *power, int n) {
    for (int b = 0; b < n; ++b) power[b] = re[b] * re[b] + im[b] * im[b];
}

void CAEEngine::BinPowers(const float *re, const float *im, float *power, int n) {
    int b = 0;
    for (; b + ivsimd::kWidth <= n; b += ivsimd::kWidth)
        vst1q_f32(power + b, ivsimd::Power(vld1q_f32(re + b), vld1q_f32(im + b)));
    BinPowersRef(re + b, im + b, power + b, n - b);
}

void CAEEngine::BandFeaturesRef(const float *band, const float *mean, const float *scale, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = (Urvoln(band[i] + 1.0f) - mean[i]) * scale[i];
}

// The logarithm and the scaling four at a time, in the order of the reference; out holds the
// shifted bands in between. The shift stays in VFP: the logarithm reads bit patterns, and NEON would
// turn a NaN band into its default NaN where VFP keeps the band's payload.
void CAEEngine::BandFeatures(const float *band, const float *mean, const float *scale, float *out, int n) {
    using ivsimd::kWidth;
    const int whole = n - n % kWidth;
    for (int i = 0; i < whole; ++i) out[i] = band[i] + 1.0f;
    UrvolnMany(out, out, whole);
    for (int i = 0; i < whole; i += kWidth)
        vst1q_f32(out + i, vmulq_f32(vsubq_f32(vld1q_f32(out + i), vld1q_f32(mean + i)), vld1q_f32(scale + i)));
    BandFeaturesRef(band + whole, mean + whole, scale + whole, out + whole, n - whole);
}

void CAEEngine::Features(const float *re, const float *im, const float *mean, const float *scale, float *out) {
    BinPowers(re, im, pFeaPow, kNeuralBins);
    pMlpNet->melBank.Freq2Bark(pFeaPow, pFeaBand);
    BandFeatures(pFeaBand, mean, scale, out, kBands);
}

void CAEEngine::NeuralInput(const float *specR, const float *specI, int stride, int slot) {
    // specR/specI: frame 0 of the channel's spectra before the post-filter; frame 1 lies
    // `stride` floats later. The echo estimate's bands are the same for every channel: slot 0
    // computes them, the later slots copy them.
    float *first = pMlpNet->pState->pInput;
    float *in = first + static_cast<size_t>(slot) * 2 * kFeaturesPerFrame;
    for (int f = 0; f < 2; ++f) {
        float *x = in + static_cast<size_t>(f) * kFeaturesPerFrame;
        const size_t echoFrame = static_cast<size_t>(f) * nBin1024;
        Features(specR + static_cast<size_t>(f) * stride, specI + static_cast<size_t>(f) * stride, pMlpNet->pFeaMean,
                 pMlpNet->pFeaScale, x);
        if (slot == 0)
            Features(pEchoSpec1024R + echoFrame, pEchoSpec1024I + echoFrame, pMlpNet->pFeaMean + kBands,
                     pMlpNet->pFeaScale + kBands, x + kBands);
        else
            std::memcpy(x + kBands, first + static_cast<size_t>(f) * kFeaturesPerFrame + kBands,
                        sizeof(float) * kBands);
        x[0] = x[1] = x[kBands] = x[kBands + 1] = 0.0f;
    }
}

void CAEEngine::NeuralPair(bool run, int chief) {
    const size_t frame = static_cast<size_t>(nOut) * nBin1024;
    const size_t set = 2 * frame;
    const int wakeStride = static_cast<int>(frame);
    const int chiefStride = nBin1024;
    const size_t chiefSet1 = 2 * static_cast<size_t>(nBin1024);
    if (run) {
        // The wake beams in slots 0 .. nOut - 1 and the chief beam after them, through the network
        // together: channel k's masks go to its spectra after the post-filter.
        int slots = 0;
        for (int k = 0; k < nOut; ++k) {
            const size_t beam = static_cast<size_t>(k) * nBin1024;
            NeuralInput(pSpec1024R + beam, pSpec1024I + beam, wakeStride, slots++);
        }
        if (chief >= 0) NeuralInput(pChiefSpec1024R, pChiefSpec1024I, chiefStride, slots++);
        pMlpNet->ForwardBatch(0, slots);
        const bool guard = fTalkerGuard > 0.0f;
        if (guard) {
            std::memcpy(pPreMaskR, pSpec1024R + set, sizeof(float) * set);
            std::memcpy(pPreMaskI, pSpec1024I + set, sizeof(float) * set);
        }
        for (int k = 0; k < nOut; ++k) {
            const size_t beam = static_cast<size_t>(k) * nBin1024;
            pMlpNet->GetBatchOutPut(k, pSpec1024R + set + beam, pSpec1024I + set + beam, wakeStride, fMaskFloor);
        }
        for (int f = 0; guard && f < 2; ++f) {
            const float *echoR = pEchoSpec1024R + static_cast<size_t>(f) * nBin1024;
            const float *echoI = pEchoSpec1024I + static_cast<size_t>(f) * nBin1024;
            for (int k = 0; k < nOut; ++k) {
                const size_t at = f * frame + static_cast<size_t>(k) * nBin1024;
                outgate::GuardOverEcho(pSpec1024R + set + at, pSpec1024I + set + at, pPreMaskR + at, pPreMaskI + at,
                                       echoR, echoI, fTalkerGuard, outgate::kTalkerGuardGain, nBin1024);
            }
        }
        if (chief >= 0) {
            // The chief beam's pair before the masks, after the wake beams' pairs.
            float *preR = pPreMaskR + set, *preI = pPreMaskI + set;
            const bool stretch = fChiefStretch < 1.0f;
            for (int f = 0; stretch && f < 2; ++f) {
                std::memcpy(preR + f * nBin1024, pChiefSpec1024R + chiefSet1 + f * chiefStride,
                            sizeof(float) * nBin1024);
                std::memcpy(preI + f * nBin1024, pChiefSpec1024I + chiefSet1 + f * chiefStride,
                            sizeof(float) * nBin1024);
            }
            pMlpNet->GetBatchOutPut(nOut, pChiefSpec1024R + chiefSet1, pChiefSpec1024I + chiefSet1, chiefStride,
                                    fMaskFloor);
            for (int f = 0; stretch && f < 2; ++f)
                outgate::StretchOverEcho(pChiefSpec1024R + chiefSet1 + f * chiefStride,
                                         pChiefSpec1024I + chiefSet1 + f * chiefStride, preR + f * nBin1024,
                                         preI + f * nBin1024, pEchoSpec1024R + static_cast<size_t>(f) * nBin1024,
                                         pEchoSpec1024I + static_cast<size_t>(f) * nBin1024,
                                         outgate::kChiefStretchRatio, fChiefStretch, nBin1024);
        }
    }
    if (mlpConfig.aes_debug) {
        for (int f = 0; f < 2; ++f)
            stft.LogFrequencySignal_1024(pSpec1024R + set + f * frame, pSpec1024I + set + f * frame, "aes_wk", nOut);
        if (chief >= 0)
            for (int f = 0; f < 2; ++f)
                stft.LogFrequencySignal_1024(pChiefSpec1024R + chiefSet1 + f * chiefStride,
                                             pChiefSpec1024I + chiefSet1 + f * chiefStride, "aes_rec", 1);
    }
}

// After the masks, before the synthesis: each output frame of the pair against the echo estimate of
// the same frame (beam 0's, through the same analysis). Without playback the estimate is zero and
// nothing is dropped.
void CAEEngine::GateResidualEcho(int chief) {
    if (fEchoGate <= 0.0f) return;
    // The onset gate is for the wake word; the chief beam, which the host records, keeps its talker.
    const float wake = playback.InOnset() ? std::max(fEchoGate, fOnsetGate) : fEchoGate;
    const size_t frame = static_cast<size_t>(nOut) * nBin1024;
    const size_t set = 2 * frame;
    const size_t chiefSet1 = 2 * static_cast<size_t>(nBin1024);
    for (int f = 0; f < 2; ++f) {
        const float *echoR = pEchoSpec1024R + static_cast<size_t>(f) * nBin1024;
        const float *echoI = pEchoSpec1024I + static_cast<size_t>(f) * nBin1024;
        for (int k = 0; k < nOut; ++k) {
            const size_t at = set + f * frame + static_cast<size_t>(k) * nBin1024;
            outgate::GateUnderEcho(pSpec1024R + at, pSpec1024I + at, echoR, echoI, wake, nBin1024);
        }
        if (chief >= 0) {
            // While the canceller is adrift, and for a while after, what stands near its estimate is
            // more likely the echo it misses than a talker.
            if (bFrameAdrift[f])
                nAdriftGateLeft = outgate::kAdriftGateFrames;
            else if (nAdriftGateLeft > 0)
                --nAdriftGateLeft;
            const bool hard = bFrameAdrift[f] || nAdriftGateLeft > 0;
            const float ratio = hard ? std::max(fEchoGate, fAdriftGate) : fEchoGate;
            const size_t at = chiefSet1 + static_cast<size_t>(f) * nBin1024;
            outgate::GateUnderHeldEcho(pChiefSpec1024R + at, pChiefSpec1024I + at, echoR, echoI, pChiefEchoHeld,
                                       fEchoHoldDecay, ratio, nBin1024);
        }
    }
}

// While the loudspeaker plays, the speech in the beams is mostly the echo the canceller left: the
// gain neither rises on it nor lifts it (a gain learnt from a quiet talker before the playback
// would lift the board's own playback into the wake-word engine). It may still fall, and what it
// learnt before comes back when the loudspeaker stops.
float CAEEngine::OutputGain(AGC &gain, const float *x, int frame) {
    if (!bFrameEcho[frame]) return gain.AuotGainClc(x, kAgcSamples, 1, fFrameVad[frame]);
    return std::min(gain.AuotGainClc(x, kAgcSamples, 1, 0.0f), kNoGain);
}

void CAEEngine::SynthesisePair(int chief) {
    const size_t frame = static_cast<size_t>(nOut) * nBin1024;
    const size_t set = 2 * frame;
    const size_t outCh = static_cast<size_t>(nOut + nExtraOut);
    const bool gain = agcConfig.agc_on;
    for (int f = 0; f < 2; ++f) {
        stft.Update_Output_data_1024(pSpec1024R + set + f * frame, pSpec1024I + set + f * frame, nOut, 0, pOutFloat);
        for (int c = 0; c < nOut; ++c) {
            const float *x = pOutFloat + static_cast<size_t>(c) * kFrame;
            const float g = gain ? OutputGain(agc[c], x, f) : kNoGain;
            int16_t *dst = pOutPcm + (f * outCh + c) * kFrame;
            MC_STFT::ScaledToPcm16(g, x, dst, kFrame);
        }
    }
    if (chief < 0) return;  // channel nOut keeps what it last held
    const size_t chiefSet1 = 2 * static_cast<size_t>(nBin1024);
    for (int f = 0; f < 2; ++f) {
        const size_t at = chiefSet1 + static_cast<size_t>(f) * nBin1024;
        stft.Update_Output_data_1024(pChiefSpec1024R + at, pChiefSpec1024I + at, 1, nOut, pOutFloat);
        const float g = gain ? OutputGain(agc[nOut], pOutFloat, f) : kNoGain;
        int16_t *dst = pOutPcm + (f * outCh + nOut) * kFrame;
        MC_STFT::ScaledToPcm16(g, pOutFloat, dst, kFrame);
    }
}

void CAEEngine::Step2(const CAEBlockViews &v, CAEThreadHop *records, short **pOut, short *nsample, short *nchannel) {
    // Counters wrap as 32-bit values.
    nFrameCount = static_cast<int32_t>(static_cast<uint32_t>(nFrameCount) + 1u);
    const uint32_t q = static_cast<uint32_t>(nMlpCount);
    nMlpCount = static_cast<int32_t>(q + 1u);
    const int p = static_cast<int>(q & 1u);
    const bool aecActive = (*v.bAecActive & kCaeEchoRan) != 0;
    const int chief = static_cast<int16_t>(caeConfig.nChiefBeam);

    float ratio = 0.0f;
    for (int h = 0; h < kCaeHops; ++h) {
        const CAEHopMasks m = records != nullptr ? MasksOfRecord(&records[h]) : MasksOfHop(v, h);
        GscHop(v, m, h, chief);
        ratio = m.speechRatio;
    }
    fFrameVad[p] = ratio;
    bFrameEcho[p] = aecActive;
    bFrameAdrift[p] = (*v.bAecActive & (kCaeHopAdrift | kCaeHopAdrift << 1)) != 0;
    playback.Count(aecActive);

    const size_t outFloats = static_cast<size_t>(nOut) * nBin;
    const size_t beamFloats = static_cast<size_t>(nBeam) * nBin;
    for (int h = 0; h < kCaeHops; ++h) {
        const size_t fresh = kHalf1024 + static_cast<size_t>(kHop) * h;
        for (int k = 0; k < nOut; ++k) {
            const size_t at = h * outFloats + static_cast<size_t>(k) * nBin;
            stft.Update_Output_data(pGscOutR + at, pGscOutI + at, 1, k, pOutFloat);
            std::memcpy(pIn1024 + static_cast<size_t>(k) * kWindow1024 + fresh, pOutFloat, sizeof(float) * kHop);
        }
        // Echo-estimate beam 0 only.
        stft.Update_Output_data(v.echoBeamSpecR + h * beamFloats, v.echoBeamSpecI + h * beamFloats, 1, nOut, pOutFloat);
        std::memcpy(pEchoIn1024 + fresh, pOutFloat, sizeof(float) * kHop);
        if (chief >= 0) {
            const size_t at = h * beamFloats + static_cast<size_t>(chief) * nBin;
            stft.Update_Output_data(pBeamSpecR + at, pBeamSpecI + at, 1, nOut + 1, pOutFloat);
            std::memcpy(pChiefIn1024 + fresh, pOutFloat, sizeof(float) * kHop);
        }
    }
    Analyse1024(p, chief);

    const size_t outCh = static_cast<size_t>(nOut + nExtraOut);
    *nsample = static_cast<short>(kFrame);
    *nchannel = static_cast<short>(outCh);
    if (p == 0) {
        // The second frame of the previous pair.
        *pOut = pOutPcm + outCh * kFrame;
        return;
    }
    // Without a complete model the spectra pass unmasked.
    const bool neural = mlpConfig.aes_on && aecActive && pMlpNet->IsModelReady();
    NeuralPair(neural, chief);
    GateResidualEcho(chief);
    SynthesisePair(chief);
    *pOut = pOutPcm;
}
