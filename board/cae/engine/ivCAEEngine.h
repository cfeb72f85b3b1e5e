// The array engine behind a handle: configuration, one instance of every stage, the buffers
// of the two pipeline halves and the state kept from frame to frame. Starts no threads and
// takes no locks; one instance is used by one thread at a time.
#ifndef IV_CAE_ENGINE_H
#define IV_CAE_ENGINE_H

#include <cstdint>
#include <string>

#include "CGMM.h"
#include "DerByAwpe.h"
#include "FixBeam.h"
#include "MC_STFT.h"
#include "MlpFsmn.h"
#include "MultiGSC.h"
#include "OutputGate.h"
#include "PlanarArrayDoaEst.h"
#include "ULA_DOA_Estimator.h"
#include "VadByOmlsa.h"
#include "ivAGC.h"
#include "ivAGC4MicTV.h"
#include "ivCAEConfig.h"
#include "ivCAEPlaybackRun.h"
#include "ivCAEThreadParam.h"
#include "ivCAETypes.h"
#include "ivDelayEst.h"
#include "ivEC_Neon.h"
#include "ivPostFilter.h"
#include "ivResidualEcho.h"
#include "ivRTF.h"

// Pointers to the arrays of one step-1 to step-2 block (or of the engine's own work block,
// which has no hop records). Recomputed from the block address at the start of every call.
struct CAEBlockViews {
    float *micSpecR = nullptr;
    float *micSpecI = nullptr;
    float *derSpecR = nullptr;
    float *derSpecI = nullptr;
    float *beamSpecR = nullptr;
    float *beamSpecI = nullptr;
    float *echoBeamSpecR = nullptr;
    float *echoBeamSpecI = nullptr;
    int32_t *bAecActive = nullptr;
    CAEThreadHop *hop = nullptr;  // null for the work block of the single-call form
};

// One hop's inputs of the multi-beam canceller and the direction update: the class masks and
// the speech flags, from a block's hop record or straight from the stages.
struct CAEHopMasks {
    const float *beamPostSmooth;
    const float *beamPostInst;
    const float *beamScore;
    const float *beamScore2;
    const float *noiseMask;
    float *sourceMask;  // the canceller sets its lowest bins in place
    const int16_t *beamFlag2;
    const int16_t *beamFlag1;
    const int16_t *classFlag1;
    const int16_t *classFlag2;
    float *speechFlag;  // the direction estimator rewrites it in place
    float speechRatio;
};

class CAEEngine {
public:
    static constexpr int kFrame = 512;  // new samples per channel per call
    static constexpr int kHop = 256;    // two hops per call
    static constexpr int kFft = 512;
    static constexpr int kFft1024 = 1024;
    static constexpr int kDoaRing = 64;        // directions kept, one per step-2 call
    static constexpr int kOutChannels = 4;     // three beams and the chief-beam channel
    static constexpr int kAecHoldFrames = 10;  // frames the canceller runs after a loud reference
    // A clipped hop is the loudspeaker's when the canceller's echo estimate alone reaches this
    // (16-bit scale, a quarter of full scale) on some microphone; a talker who clips the
    // microphones over quiet playback is not the loudspeaker.
    static constexpr float kClipEchoPeak = 8192.0f;
    // The canceller's filter is adrift of the echo path while its leak estimate, the mean over the
    // microphones, is over kAdriftLeak and the echo it implies in the error is over kAdriftShare
    // of the error's power, and for kAdriftHoldHops hops (about a second) after.
    static constexpr float kAdriftLeak = 0.1f;
    static constexpr float kAdriftShare = 0.1f;
    // That estimate is smoothed over the better part of a second, and the echo a moved path leaves
    // passes for a talker meanwhile. A hop is adrift at once where the canceller's background filter
    // has just overtaken its foreground for the second time within kOvertakeHops hops (it follows
    // the new path; a talker's error drives it away instead) and the leak estimate of the last few
    // hops' own spectra, the mean over the microphones, is over kAdriftFastLeak with the echo it
    // implies over kAdriftShare of the error.
    static constexpr float kAdriftFastLeak = 0.2f;
    static constexpr int kOvertakeHops = 4;
    static constexpr int kAdriftHoldHops = 62;
    // The chief beam's post-filter leaves the bins KeepTalkerOverEcho took back below this bin (4 kHz):
    // above it the talker gains nothing measurable, and a bin that passes the tests there holds the
    // loudspeaker's residue as often as the talker.
    static constexpr int kKeptBinsPastPost = 128;

    CAEEngine();
    ~CAEEngine() = default;
    CAEEngine(const CAEEngine &) = delete;
    CAEEngine &operator=(const CAEEngine &) = delete;

    // Builds the pipeline from an ini file path or the ini text itself. 0, else the non-zero
    // status of the stage that failed (CAE_ERR_INIT for a configuration out of range).
    int EngineInit(const char *configuration);
    // Takes down whatever EngineInit built, also after a failed EngineInit. Always 0.
    int EngineUninit();

    // First half: the frame in pMicBuf/pRefBuf into the block (a CAEThreadParam). Always 0.
    int EngineRunStep_Thread1(void *block);
    // Second half: reads a block written by the first half (possibly of another instance) and
    // returns 4 channels of 512 samples, channel after channel, valid until the next call.
    int EngineRunStep_Thread2(void *block, short **pOut, short *nsample, short *nchannel);
    // Both halves in one call on this instance, through its own work block. Always 0.
    int EngineRunStep(short **pOut, short *nsample, short *nchannel);

    // Copies nFrames frame-interleaved frames (nMic microphones, then nRef references) into the
    // input buffers; the caller has checked 0 < nFrames <= kFrame.
    void AppendAudio(const float *frames, int nFrames);
    // mic[i][m] = frames[i][m], ref[i][r] = frames[i][mics + r] for nFrames frames of mics + refs
    // values; SplitFramesRef is the per-value loop SplitFrames must match bit for bit.
    static void SplitFrames(const float *frames, int nFrames, int mics, int refs, float *mic, float *ref);
    static void SplitFramesRef(const float *frames, int nFrames, int mics, int refs, float *mic, float *ref);
    // The network's features around the band filter bank: power[b] = re[b]^2 + im[b]^2, and
    // out[i] = (Urvoln(band[i] + 1) - mean[i]) scale[i]. The Ref forms are the per-value loops the
    // vector forms agree with on normal numbers.
    static void BinPowers(const float *re, const float *im, float *power, int n);
    static void BinPowersRef(const float *re, const float *im, float *power, int n);
    static void BandFeatures(const float *band, const float *mean, const float *scale, float *out, int n);
    static void BandFeaturesRef(const float *band, const float *mean, const float *scale, float *out, int n);

    // Microphone positions (x, y, z per microphone) of the circle of radius `distance`,
    // microphone i at i * 2*pi/mics counter-clockwise from the x axis.
    static void MicPositions(int mics, float distance, float *positions);
    // 16-bit sample of gain * x: nearest, halves away from zero, saturated.
    static int16_t ToPcm16(float gain, float x);

    // Queries of the flat interface; the caller has checked the handle and the arguments.
    void AngleAndRegion(int32_t *angle, int32_t *region) const;
    void BeamPower(int beam, float *sum, float *newest) const;
    // CAE_SUCCESS, CAE_ERR_INVALID_PARAM (chief beam out of range) or CAE_ERR_INVALID_HANDLE
    // (no estimator).
    int AngleByWakeUp(int32_t *lenWakeUp, int32_t *lenKickOff, int32_t chiefBeam, int16_t *angle);
    // The same window searched over all azimuths, the chief beam's sector deciding only an
    // ambiguous search; the same results.
    int WakeUpDirection(int32_t *lenWakeUp, int32_t *lenKickOff, int32_t chiefBeam, TCAEWakeDirection *result);

    // Members, in the engine's order.
    int32_t nFrameCount = 0;
    int32_t nMic = 0;
    int32_t nRef = 0;
    int32_t nBeam = 0;
    int32_t nCgmmClass = 0;
    int32_t nGscPara = 0;
    int32_t nOut = 0;
    int32_t nExtraOut = 0;
    int32_t nBin = 0;
    int32_t nBin1024 = 0;
    int32_t bPlanarDoa = 0;
    int32_t nPowerHist = 0;
    int32_t nMicSpacing = 0;  // table choice of a four-microphone array; never consulted here
    float *pGscOutR = nullptr;
    float *pGscOutI = nullptr;
    AGC agc[6];
    AGC4MicTV agcTv[6];  // constructed only
    float fFrameVad[8] = {};
    bool bFrameEcho[2] = {};               // the echo path ran for the frame (the loudspeaker was playing)
    bool bFrameAdrift[2] = {};             // step 1 marked a hop of the frame adrift
    int32_t nAdriftGateLeft = 0;           // frames the chief beam's gate stays hard after the last adrift one
    float fEchoGate = outgate::kEchoGate;  // GateUnderEcho's ratio on the output spectra; 0 turns the gate off
    float fEchoHoldDecay = outgate::kEchoHoldDecay;  // the chief beam's gate: its held estimate's fall a frame
    float fOnsetGate = outgate::kOnsetEchoGate;      // its ratio just after the loudspeaker starts again; 0: fEchoGate
    float fAdriftGate = outgate::kAdriftEchoGate;    // the chief beam's ratio in a frame step 1 marked adrift
    CAEPlaybackRun playback;  // the loudspeaker's playing since it last started again, for the onset gate
    float fMaskFloor = outgate::kMaskFloor;        // least gain of the neural masks; 0 leaves them as they are
    float fTalkerGuard = outgate::kTalkerGuard;    // GuardOverEcho's ratio on the wake beams; 0 turns the guard off
    float fChiefStretch = outgate::kChiefStretch;  // StretchOverEcho's stretch on the chief beam; 1 turns it off
    bool bChiefKeepsTalker = true;                 // KeepTalkerOverEcho on the chief beam, and past its post-filter
    bool bMuteClipped = true;                      // hops step 1 marked clipped leave the wake beams silent
    // The wake beams' post-filters take no residual echo once the canceller holds the room.
    bool bWakeDropsResidual = true;
    tagEC_Neon ec = {};
    ECRefHandOver ecHandOver = {};  // filled by the reference step for the microphone step
    float *pAecOut = nullptr;
    float *pStftIn = nullptr;
    float *pStftIn2 = nullptr;
    int32_t nAecHold = 0;
    int32_t nAdriftHold = 0;     // hops the canceller still counts as adrift
    int32_t nSinceOvertake = 0;  // hops since the canceller's background filter last overtook its foreground
    MC_STFT stft;
    DerBase *pDer = nullptr;
    DerByAwpe_IO derIO = {};
    float *pDerNoise = nullptr;
    float *pOutFloat = nullptr;
    int16_t *pOutPcm = nullptr;
    float *pMicBuf = nullptr;
    float *pRefBuf = nullptr;
    float *pRefHop = nullptr;
    int32_t nDoaAngle = 0;
    ULA_DOA_Estimator *pUlaDoa = nullptr;  // never created
    PlanarArrayDoaEst *pDoa = nullptr;
    int32_t *pDoaRing = nullptr;
    float *pBeamPower = nullptr;
    float *pIn1024 = nullptr;
    float *pChiefIn1024 = nullptr;
    float *pEchoIn1024 = nullptr;
    float *pSpec1024R = nullptr;
    float *pSpec1024I = nullptr;
    float *pChiefSpec1024R = nullptr;
    float *pChiefSpec1024I = nullptr;
    float *pEchoSpec1024R = nullptr;
    float *pEchoSpec1024I = nullptr;
    float *pBeamSpecR = nullptr;
    float *pBeamSpecI = nullptr;
    int32_t nMlpCount = 0;
    MlpFsmn *pMlp = nullptr;
    RTF rtf;  // constructed only
    VadByOmlsa vad;
    int32_t nDelayPara = 0;
    tagDelayEstEngine delayEst = {};
    CGMMIO cgmmIO = {};
    CGMM cgmm;
    FixBeamIO fixBeamIO = {};
    FixBeam fixBeam;
    MultiGSCIO gscIO = {};
    MultiGSC multiGsc;
    PostFilter *pBeamPost = nullptr;
    PostFilter *pOutPost = nullptr;
    ResidualEcho *pResidual = nullptr;  // nBeam + 1: each fixed beam's, then the chief post-filter's
    float *pWork = nullptr;             // the single-call form's block (no hop records)
    std::string sVersion;
    CAE_Config caeConfig;
    AEC_Config aecConfig;
    DER_Config derConfig;
    MLP_Config mlpConfig;
    DELAY_Config delayConfig;
    POST_Config postConfig;
    AGC_Config agcConfig;

    // Working pointers and scratch of the steps.
    CAEBlockViews blk1;               // the block step 1 writes
    CAEBlockViews blk2;               // the block step 2 reads
    MlpAES2MicTV *pMlpNet = nullptr;  // pMlp as the network type the features are written for
    float *pEchoPow = nullptr;        // nBeam x nBin: twice the echo-beam power of the current hop
    float *pResidualPow = nullptr;    // (nOut + 1) x nBin: the residual echo each post-filter takes
    float *pFeaPow = nullptr;         // 512 bin powers of one 1024-point frame
    float *pFeaBand = nullptr;        // 128 band energies
    // The chief beam's bins KeepTalkerOverEcho took back in the current hop.
    uint8_t aKeptBins[kCaeBins] = {};
    float *pPreMaskR = nullptr;  // the wake beams' and the chief beam's pairs of 1024-point spectra before the masks
    float *pPreMaskI = nullptr;
    float *pChiefEchoHeld = nullptr;  // the echo estimate's power the chief beam's gate holds, 1024-point bins

private:
    static CAEBlockViews ViewsOf(void *block, int mics, int beams, bool withHops);

    // Step 1 up to the fixed beams of the dereverberated spectra; the microphone spectra are
    // copied into the block before or after the dereverberation.
    void Step1Front(const CAEBlockViews &v, bool copyMicSpecAfterDer);
    bool ReferenceGate();
    void EchoPathHop(const CAEBlockViews &v, int h);
    void RawPathHop(int h);
    bool LoudEchoEstimate() const;
    bool CancellerAdrift();
    void DerAndBeamsHop(const CAEBlockViews &v, int h);
    // The OM-LSA and CGMM update of hop h of the block's dereverberated spectra.
    CAEHopMasks MasksOfHop(const CAEBlockViews &v, int h);
    static CAEHopMasks MasksOfRecord(CAEThreadHop *rec);
    void FillHopRecord(CAEThreadHop *rec, const CAEHopMasks &m);

    // Step 2. masks[h] null: computed in the hop loop (single-call form).
    void Step2(const CAEBlockViews &v, CAEThreadHop *records, short **pOut, short *nsample, short *nchannel);
    void GscHop(const CAEBlockViews &v, const CAEHopMasks &m, int h, int chief);
    void Analyse1024(int p, int chief);
    void NeuralPair(bool run, int chief);
    void NeuralInput(const float *specR, const float *specI, int stride, int slot);
    void Features(const float *re, const float *im, const float *mean, const float *scale, float *out);
    void GateResidualEcho(int chief);
    void SynthesisePair(int chief);
    float OutputGain(AGC &gain, const float *x, int frame);
};

// What an ivHandle points to: the tag, then the engine.
struct CAEHandleRecord {
    uint32_t nTag;
    CAEEngine engine;
};

#endif  // IV_CAE_ENGINE_H
