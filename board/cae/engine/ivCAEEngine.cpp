// Assembly and teardown of the array engine, its input copy, the single-call pipeline step and
// the state queries behind the flat interface.
#include "ivCAEEngine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ArrayGeometryTables.h"
#include "ivAlloc.h"
#include "ivCAETypes.h"
#include "ivSimd.h"

namespace {

// Builds the processing stages and their buffers, splits incoming audio into microphone and
// reference buffers, and drives the two halves of a step. EngineInit must succeed before audio is
// added or a step is run. The halves, Step1Front and Step2, exchange spectra through a block that
// ViewsOf divides into arrays: the engine's own pWork in the single call, the caller's block in
// the threaded form. The queries at the end read the direction ring, the power history and the
// direction finder. EngineUninit releases everything and relies on the counts that EngineInit set.
constexpr char kVersionAtConstruction[] = "cae3.0.common.1001";
constexpr char kVersion[] = "cae3.0.6mic_circle.1002";

// What the assembly builds whatever the configuration says.
constexpr int kMics = kCaeBuiltMicNum;
constexpr int kBeams = 6;
constexpr int kOutBeams = kCaeBuiltOutNum;
constexpr int kExtraOut = 1;
constexpr int kCgmmClasses = 12;
constexpr int kGscRefs = 5;
// Half the transform plus one: 512 / 2 + 1 = 257, and 1024 / 2 + 1 = 513 for the longer transform.
constexpr int kBins = 257;
constexpr int kBins1024 = 513;
constexpr int kDelayHysteresis = 12;
constexpr int kPowerHistory = 60;
constexpr int kRate = 16000;
constexpr int kAgcFrame = 256;
constexpr int kNeuralBins = kCaeBuiltAesFreqDim;  // bins of a 1024-point spectrum the network's bank reads
constexpr int kNeuralBands = 128;
constexpr int kAecOutPerMic = 2049;
constexpr int kOutFloatSize = 2560;
// The single-call form's block: eight spectra rows (two hops, real and imaginary, two arrays)
// per microphone or beam, and room for the echo flag.
constexpr int kWorkFloatsPerChannel = 8 * kBins;
constexpr float kTwoPi = 6.2831855f;

// Direction-history regions of CAEGetAngle_Beam: low up to 74 degrees, high above 120.
constexpr int32_t kRegionLowMax = 74;
// Whole degrees, so 75 to 120 is the middle region.
constexpr int32_t kRegionHighMin = 121;
// Sums of the beam power leave out the newest entries.
constexpr int kPowerSumSkipNewest = 6;
// Wake-up windows outside these ranges fall back to the defaults.
constexpr int32_t kWakeMin = 31, kWakeMax = 109, kWakeDefault = 55;
constexpr int32_t kKickMin = 1, kKickMax = 19, kKickDefault = 5;
// Moves the linear estimator's -90 to 90 degrees onto 0 to 180.
constexpr int32_t kUlaAngleOffset = 90;

using ivalloc::Free;
using ivalloc::NewZeroed;

}  // namespace

CAEEngine::CAEEngine() : sVersion(kVersionAtConstruction) {}

// Writes x, y, z triples, so positions needs room for 3 * mics floats. Microphone 0 lies on the x
// axis and the others follow at equal angles: with six at 35 mm, microphone 1 is at 60 degrees,
// about (17.5, 30.3, 0) mm.
void CAEEngine::MicPositions(int mics, float distance, float *positions) {
    const float step = kTwoPi / static_cast<float>(mics);
    for (int i = 0; i < mics; ++i) {
        const float angle = static_cast<float>(i) * step;
        positions[3 * i] = distance * std::cos(angle);
        positions[3 * i + 1] = distance * std::sin(angle);
        positions[3 * i + 2] = 0.0f;
    }
}

int16_t CAEEngine::ToPcm16(float gain, float x) { return MC_STFT::FloatToPcm16(gain * x); }

// Returns 0, or a non-zero code from the first stage that fails. It does not undo what was built
// before the failure: the caller must run EngineUninit, as CAECreate does through Destroy.
int CAEEngine::EngineInit(const char *configuration) {
    sVersion = kVersion;
    CAEReadConfig(configuration, &caeConfig, &aecConfig, &derConfig, &mlpConfig, &delayConfig, &postConfig, &agcConfig);
    // Nothing is sized before the values that size it are known to be in range, nor is the
    // direction finder's geometry built from a microphone distance outside a board's array;
    // the counts and sizes replaced below are taken whatever the file says.
    if (CAECheckConfig(&caeConfig, &aecConfig, &derConfig, &mlpConfig) != CAE_SUCCESS) return CAE_ERR_INIT;

    nFrameCount = 0;
    // The fixed count is written back to the configuration because the run steps pass
    // caeConfig.nMicNum to ViewsOf. If it differed from nMic, the views would not match the
    // buffers sized here.
    caeConfig.nMicNum = nMic = kMics;
    // Unlike the microphone count, this one comes from the configuration, so SplitFrames must cope
    // with values other than two.
    nRef = caeConfig.nRefNum;
    nBin = kBins;
    nBin1024 = kBins1024;
    caeConfig.nOutNum = nOut = kOutBeams;
    nBeam = kBeams;
    nExtraOut = kExtraOut;
    nCgmmClass = kCgmmClasses;
    nGscPara = kGscRefs;

    // The network is off without echo cancellation; cleared first so that the network does not
    // announce a missing model for a stage that cannot run.
    if (!aecConfig.aec_on) mlpConfig.aes_on = false;
    // Two pointers to one object: pMlp is used to initialise and delete it, while pMlpNet lets
    // CAEAddResource reach the model loader.
    pMlpNet = new MlpAES2MicTV(&mlpConfig);
    pMlp = pMlpNet;
    mlpConfig.aes_freq_dim = kNeuralBins;
    // One channel more than the output beams, the same count as the gain controls below.
    if (pMlp->Initialize(nOut + 1) != 0) return CAE_ERR_INIT;
    nMlpCount = 0;

    std::memset(&ec, 0, sizeof ec);
    int rc = ECInit_Neon(&ec, nMic, 1, &aecConfig);
    if (rc != 0) return rc;

    for (int i = 0; i < nOut + 1; ++i) agc[i].Initialization(kRate, kAgcFrame, &agcConfig);
    stft.Initialization(kFft, kHop, nMic, nRef, nOut);

    pDer = new DerByAwpe(&derConfig);
    DerByAwpeParsSet set;
    // The current set is read first so that the fields not replaced below keep their values when
    // it is written back.
    pDer->GetParamater(&set);
    set.nDelayMic = 1;
    set.nMic = nMic;
    set.nTapMode = 2;
    derIO.nLamdaMic = 0;
    pDer->SetParamater(set);
    rc = pDer->Initialization(&derIO);
    if (rc != 0) return rc;

    nAecHold = kAecHoldFrames;
    nAdriftHold = 0;
    nAdriftGateLeft = 0;
    nSinceOvertake = kOvertakeHops + 1;

    // Output beams plus the extra output, which together size the PCM buffer.
    const size_t outCh = static_cast<size_t>(nOut + nExtraOut);
    pAecOut = NewZeroed<float>(static_cast<size_t>(kAecOutPerMic) * nMic);
    pStftIn = NewZeroed<float>(static_cast<size_t>(kFft) * nMic);
    pStftIn2 = NewZeroed<float>(static_cast<size_t>(kFft) * nMic);
    pIn1024 = NewZeroed<float>(static_cast<size_t>(kFft1024) * (nOut + 3));
    pEchoIn1024 = NewZeroed<float>(static_cast<size_t>(kFft1024) * nMic);
    pChiefIn1024 = NewZeroed<float>(static_cast<size_t>(kFft1024) * (nExtraOut + 1));
    pSpec1024R = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nOut + 3));
    pSpec1024I = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nOut + 3));
    pChiefSpec1024R = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nExtraOut + 1));
    pChiefSpec1024I = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nExtraOut + 1));
    // The leading 2 stands for the two hops of a block: each hop has its own spectrum per beam.
    pBeamSpecR = NewZeroed<float>(2 * static_cast<size_t>(nBin) * nBeam);
    pBeamSpecI = NewZeroed<float>(2 * static_cast<size_t>(nBin) * nBeam);
    pEchoSpec1024R = NewZeroed<float>(2 * static_cast<size_t>(nBin1024) * nMic);
    pEchoSpec1024I = NewZeroed<float>(2 * static_cast<size_t>(nBin1024) * nMic);
    pOutFloat = NewZeroed<float>(kOutFloatSize);
    pGscOutR = NewZeroed<float>(2 * static_cast<size_t>(nBin) * nOut);
    pGscOutI = NewZeroed<float>(2 * static_cast<size_t>(nBin) * nOut);
    pMicBuf = NewZeroed<float>(static_cast<size_t>(kFrame) * nMic);
    pRefHop = NewZeroed<float>(static_cast<size_t>(nBin) * nRef);
    pRefBuf = NewZeroed<float>(static_cast<size_t>(kFrame) * nRef);
    pDerNoise = NewZeroed<float>(kFrame);
    pOutPcm = NewZeroed<int16_t>(2 * outCh * kFrame);
    // Zeroed entries read as 0 degrees, which counts as low, so before any direction is stored
    // AngleAndRegion answers angle 0 and region 0.
    pDoaRing = NewZeroed<int32_t>(kDoaRing);
    std::memset(fFrameVad, 0, sizeof fFrameVad);
    bFrameEcho[0] = bFrameEcho[1] = false;
    playback = CAEPlaybackRun();  // a started engine has heard no room yet
    pEchoPow = NewZeroed<float>(static_cast<size_t>(nBeam) * nBin);
    pResidualPow = NewZeroed<float>(static_cast<size_t>(nOut + 1) * nBin);
    pFeaPow = NewZeroed<float>(kNeuralBins);
    pFeaBand = NewZeroed<float>(kNeuralBands);
    pPreMaskR = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nOut + 1));
    pPreMaskI = NewZeroed<float>(2 * static_cast<size_t>(kBins1024) * (nOut + 1));
    pChiefEchoHeld = NewZeroed<float>(kBins1024);

    nDelayPara = kDelayHysteresis;
    rc = EngineDelayEstInit(&delayEst, nMic, nRef, &delayConfig);
    if (rc != 0) return rc;

    // Sends AngleByWakeUp and WakeUpDirection to pDoa, created below. Their other branch needs
    // pUlaDoa, which this method does not create.
    bPlanarDoa = 1;

    // Only the six-microphone circle of 35 mm has design tables.
    if (nMic != kMic6Count) return CAE_ERR_INIT;
    // The tables are indexed by the microphone, bin and beam counts passed here, so those counts
    // cannot change without new tables.
    fixBeam.Initialization(nMic, kFft, nBeam, WeightR_mic6_35mm, WeightI_mic6_35mm);
    cgmm.Initialization(nMic, kFft, nCgmmClass, nBeam, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);

    // Assigned before the loop, so when one filter fails to initialise, EngineUninit still finds
    // the array and releases it.
    pBeamPost = new PostFilter[nBeam];
    for (int b = 0; b < nBeam; ++b)
        if (pBeamPost[b].Initialize(kFft, 0, 0, 1, &postConfig) != 0) return CAE_ERR_INIT;
    pOutPost = new PostFilter[1];
    if (pOutPost[0].Initialize(kFft, 0, 0, 0, &postConfig) != 0) return CAE_ERR_INIT;
    // One more than the beams, which is why the loop below runs up to and including nBeam.
    pResidual = new ResidualEcho[nBeam + 1];
    for (int b = 0; b <= nBeam; ++b)
        if (pResidual[b].Initialize(kFft) != 0) return CAE_ERR_INIT;

    vad.Initialization(kFft);
    multiGsc.Initialization(nBeam, kFft, nGscPara, nOut);

    pDoa = new PlanarArrayDoaEst();
    // A temporary, freed as soon as Initialization returns and before its result is tested, so a
    // failure does not leak it. The estimator must therefore take what it needs from the positions
    // during the call.
    float *positions = NewZeroed<float>(3 * static_cast<size_t>(nMic));
    MicPositions(nMic, caeConfig.nMicDist, positions);
    rc = pDoa->Initialization(nMic, kFft, positions);
    Free(positions);
    if (rc != 0) return rc;

    // Set before the allocation that uses it. CAEGetBeamPower also tests it to learn whether a
    // history exists.
    nPowerHist = kPowerHistory;
    pBeamPower = NewZeroed<float>(static_cast<size_t>(nBeam) * nPowerHist);
    // Raw storage: the block holds floats and the int32 echo flag.
    pWork = static_cast<float *>(
        std::calloc(static_cast<size_t>(nMic + nBeam) * kWorkFloatsPerChannel + kFrame, sizeof(float)));
    return 0;
}

// Also runs after an EngineInit that stopped early, so the stages held by pointer are tested for
// null before use. Pointers are cleared after deletion. The loops use nOut and nBeam, which must
// still hold the values the arrays were made with. The result is 0 in every case.
int CAEEngine::EngineUninit() {
    ECUninitialize_Neon(&ec);
    // pMlp and pMlpNet name the same object, so it is deleted once and both are cleared. A stale
    // pMlpNet would pass the null test in CAEAddResource.
    if (pMlp != nullptr) {
        pMlp->Uninitialize();
        delete pMlp;
        pMlp = nullptr;
        pMlpNet = nullptr;
    }
    for (int i = 0; i < nOut + 1; ++i) agc[i].UnInitialization();
    Free(pAecOut);
    Free(pStftIn);
    Free(pStftIn2);
    Free(pIn1024);
    Free(pEchoIn1024);
    Free(pChiefIn1024);
    Free(pSpec1024R);
    Free(pSpec1024I);
    Free(pChiefSpec1024R);
    Free(pChiefSpec1024I);
    Free(pBeamSpecR);
    Free(pBeamSpecI);
    Free(pEchoSpec1024R);
    Free(pEchoSpec1024I);
    Free(pOutFloat);
    Free(pGscOutR);
    Free(pGscOutI);
    Free(pMicBuf);
    Free(pRefHop);
    Free(pRefBuf);
    Free(pDerNoise);
    Free(pOutPcm);
    Free(pDoaRing);
    Free(pBeamPower);
    Free(pEchoPow);
    Free(pResidualPow);
    Free(pFeaPow);
    Free(pFeaBand);
    Free(pPreMaskR);
    Free(pPreMaskI);
    Free(pChiefEchoHeld);
    stft.Uninitialization();
    if (pDer != nullptr) {
        // Needs the derIO that was given to Initialization, and must come before the delete.
        pDer->UnInitialization(&derIO);
        delete pDer;
        pDer = nullptr;
    }
    EngineDelayEstUninit(&delayEst);
    fixBeam.UnInitialization();
    vad.Uninitialization();
    cgmm.UnInitialization();
    multiGsc.UnInitialization();
    if (pDoa != nullptr) {
        pDoa->Uninitialization();
        delete pDoa;
        pDoa = nullptr;
    }
    if (pOutPost != nullptr) {
        pOutPost[0].Uninitialize();
        delete[] pOutPost;
        pOutPost = nullptr;
    }
    delete[] pResidual;
    pResidual = nullptr;
    if (pBeamPost != nullptr) {
        // Each filter releases its own state first, then delete[] releases the array.
        for (int b = 0; b < nBeam; ++b) pBeamPost[b].Uninitialize();
        delete[] pBeamPost;
        pBeamPost = nullptr;
    }
    // pWork came from std::calloc, not NewZeroed, so it goes back through std::free.
    std::free(pWork);
    pWork = nullptr;
    return 0;
}

// Fills the buffers from their start, with no record of earlier calls. It does not check nFrames:
// CAEAppendAudioData keeps it within one block, and frames beyond a short count keep their old
// samples.
void CAEEngine::AppendAudio(const float *frames, int nFrames) {
    SplitFrames(frames, nFrames, nMic, nRef, pMicBuf, pRefBuf);
}

// The plain form for any channel counts; SplitFrames must give the same result. With six
// microphones and two references, frame 1 starts at float 8, its microphones go to mic[6] to
// mic[11] and its references to ref[2] and ref[3].
void CAEEngine::SplitFramesRef(const float *frames, int nFrames, int mics, int refs, float *mic, float *ref) {
    const int stride = mics + refs;
    for (int i = 0; i < nFrames; ++i) {
        const float *f = frames + static_cast<size_t>(i) * stride;
        for (int m = 0; m < mics; ++m) mic[i * mics + m] = f[m];
        for (int r = 0; r < refs; ++r) ref[i * refs + r] = f[mics + r];
    }
}

// The board's six microphones and two references make a frame of two vectors; loads and stores
// move the bits unchanged.
void CAEEngine::SplitFrames(const float *frames, int nFrames, int mics, int refs, float *mic, float *ref) {
    // The vector code below has the 6 + 2 layout built in, so any other layout takes the plain
    // loop.
    if (mics != 6 || refs != 2) return SplitFramesRef(frames, nFrames, mics, refs, mic, ref);
    for (int i = 0; i < nFrames; ++i) {
        const float *f = frames + static_cast<size_t>(i) * 8;
        // Vector a holds microphones 0 to 3. The low half of b holds microphones 4 and 5, its high
        // half the two references. Microphones are stored as four plus two floats, because a
        // second full vector would write two floats past the end of the buffer on the last frame
        // of a full block.
        const float32x4_t a = vld1q_f32(f), b = vld1q_f32(f + 4);
        vst1q_f32(mic + i * 6, a);
        vst1_f32(mic + i * 6 + 4, vget_low_f32(b));
        vst1_f32(ref + i * 2, vget_high_f32(b));
    }
}

// Allocates and copies nothing: it only computes pointers into the block, which must outlive them.
// The order is four microphone-sized arrays, four beam-sized arrays, the echo flag and, if asked
// for, the hop records. Both threads must pass the same counts, or the second would read from
// other offsets than the first wrote to.
CAEBlockViews CAEEngine::ViewsOf(void *block, int mics, int beams, bool withHops) {
    CAEBlockViews v;
    float *p = static_cast<float *>(block);
    const size_t micSpec = CaeBlockSpecFloats(mics);
    const size_t beamSpec = CaeBlockSpecFloats(beams);
    v.micSpecR = p;
    v.micSpecI = v.micSpecR + micSpec;
    v.derSpecR = v.micSpecI + micSpec;
    v.derSpecI = v.derSpecR + micSpec;
    v.beamSpecR = v.derSpecI + micSpec;
    v.beamSpecI = v.beamSpecR + beamSpec;
    v.echoBeamSpecR = v.beamSpecI + beamSpec;
    v.echoBeamSpecI = v.echoBeamSpecR + beamSpec;
    // The flag is an int32 in the slot after the last float array, so the block must be aligned
    // for both types.
    v.bAecActive = reinterpret_cast<int32_t *>(v.echoBeamSpecI + beamSpec);
    // The records start right behind the flag. A block without room for them must be viewed with
    // withHops false, which leaves a null pointer.
    v.hop = withHops ? reinterpret_cast<CAEThreadHop *>(v.bAecActive + 1) : nullptr;
    return v;
}

// First half of the threaded step. Its views are kept in blk1 and those of the second half in
// blk2, so the halves can work on different blocks without replacing each other's pointers.
int CAEEngine::EngineRunStep_Thread1(void *block) {
    blk1 = ViewsOf(block, caeConfig.nMicNum, nBeam, true);
    Step1Front(blk1, false);
    // Comes after Step1Front because the records are taken from what it left in the block. They
    // carry each hop's results to the second thread.
    for (int h = 0; h < kCaeHops; ++h) FillHopRecord(&blk1.hop[h], MasksOfHop(blk1, h));
    return 0;
}

// Second half of the threaded step. The block must have been through EngineRunStep_Thread1 first,
// since its spectra, flag and hop records are read as they stand.
int CAEEngine::EngineRunStep_Thread2(void *block, short **pOut, short *nsample, short *nchannel) {
    blk2 = ViewsOf(block, caeConfig.nMicNum, nBeam, true);
    Step2(blk2, blk2.hop, pOut, nsample, nchannel);
    return 0;
}

// Runs both halves in turn on pWork. That block has no hop records, so the views are made without
// them and Step2 is given a null pointer in their place.
int CAEEngine::EngineRunStep(short **pOut, short *nsample, short *nchannel) {
    blk1 = ViewsOf(pWork, caeConfig.nMicNum, nBeam, false);
    blk2 = blk1;
    Step1Front(blk1, true);
    Step2(blk2, nullptr, pOut, nsample, nchannel);
    return 0;
}

// Reports the ring entry selected by nFrameCount, and the region that holds most of the ring's
// angles: 0 low, 1 middle, 2 high. The count is made unsigned before the remainder is taken, so
// the index stays inside the ring even for a negative count.
void CAEEngine::AngleAndRegion(int32_t *angle, int32_t *region) const {
    *angle = pDoaRing[static_cast<uint32_t>(nFrameCount) % kDoaRing];
    int high = 0, middle = 0, low = 0;
    for (int i = 0; i < kDoaRing; ++i) {
        const int32_t a = pDoaRing[i];
        if (a >= kRegionHighMin)
            ++high;
        else if (a <= kRegionLowMax)
            ++low;
        else
            ++middle;
    }
    // High must beat both others outright, and a tie of low and middle goes to low. Counts of high
    // 4, middle 4, low 2 give region 1; high 4, middle 2, low 4 give region 0.
    if (high > middle && high > low)
        *region = 2;
    else
        *region = low >= middle ? 0 : 1;
}

// Each beam has nPowerHist entries in a row, the newest last. The beam number is not checked here,
// as CAEGetBeamPower has done that. Either output may be null.
void CAEEngine::BeamPower(int beam, float *sum, float *newest) const {
    const float *hist = pBeamPower + static_cast<size_t>(beam) * nPowerHist;
    if (sum != nullptr) {
        float s = 0.0f;
        // With 60 entries and 6 left out, the sum covers entries 0 to 53.
        for (int i = 0; i < nPowerHist - kPowerSumSkipNewest; ++i) s += hist[i];
        *sum = s;
    }
    if (newest != nullptr) *newest = hist[nPowerHist - 1];
}

// Answers with one angle for the wake-up word: 0 to 359 from the planar estimator, or the linear
// one's angle plus 90. *angle is written only on success.
int CAEEngine::AngleByWakeUp(int32_t *lenWakeUp, int32_t *lenKickOff, int32_t chiefBeam, int16_t *angle) {
    if (!bPlanarDoa) {
        if (pUlaDoa == nullptr) return CAE_ERR_INVALID_HANDLE;
        *angle =
            static_cast<int16_t>(pUlaDoa->Get_DOA_est_result(*lenWakeUp, *lenKickOff, chiefBeam) + kUlaAngleOffset);
        return CAE_SUCCESS;
    }
    if (pDoa == nullptr) return CAE_ERR_INVALID_HANDLE;
    // One bad length resets both: 80 and 20 become 55 and 5, although 80 alone would pass. The new
    // values go back through the pointers to the caller's request.
    if (*lenWakeUp < kWakeMin || *lenWakeUp > kWakeMax || *lenKickOff < kKickMin || *lenKickOff > kKickMax) {
        *lenWakeUp = kWakeDefault;
        *lenKickOff = kKickDefault;
    }
    int azimuth = 0;
    const int rc = pDoa->GetDoaEstResult(*lenWakeUp, *lenKickOff, chiefBeam, &azimuth);
    if (rc != CAE_SUCCESS) return rc;
    // The estimator answers from -179 to 180, so -30 becomes 330, which still fits an int16_t.
    if (azimuth < 0) azimuth += 360;
    *angle = static_cast<int16_t>(azimuth);
    return CAE_SUCCESS;
}

namespace {

// Azimuths of the estimator (-179 .. 180) as the interface reports them (0 .. 359).
int32_t FullCircle(int azimuth) { return azimuth < 0 ? azimuth + 360 : azimuth; }

}  // namespace

// The fuller form of AngleByWakeUp: besides the angle it reports a peak and a rival direction with
// their strengths. *result is written only on success.
int CAEEngine::WakeUpDirection(int32_t *lenWakeUp, int32_t *lenKickOff, int32_t chiefBeam, TCAEWakeDirection *result) {
    if (!bPlanarDoa || pDoa == nullptr) {
        // The linear estimator has no all-azimuth statistic: its sector answer stands.
        int16_t angle = 0;
        // If the planar estimator is selected but absent, this call returns
        // CAE_ERR_INVALID_HANDLE, so the missing pointer needs no test of its own here.
        const int rc = AngleByWakeUp(lenWakeUp, lenKickOff, chiefBeam, &angle);
        if (rc != CAE_SUCCESS) return rc;
        *result = TCAEWakeDirection{angle, angle, 0.0f, angle, 0.0f, 1};
        return CAE_SUCCESS;
    }
    // The same limits and the same joint reset as in AngleByWakeUp; change the two together or the
    // calls will use different windows for one request.
    if (*lenWakeUp < kWakeMin || *lenWakeUp > kWakeMax || *lenKickOff < kKickMin || *lenKickOff > kKickMax) {
        *lenWakeUp = kWakeDefault;
        *lenKickOff = kKickDefault;
    }
    // Collected in a local, so a failed query leaves the caller's result alone.
    PlanarArrayDoaEst::WakeDirection d{};
    const int rc = pDoa->GetWakeUpDirection(*lenWakeUp, *lenKickOff, chiefBeam, &d);
    if (rc != CAE_SUCCESS) return rc;
    // The three directions are moved to 0 to 359, for example -90 to 270. The strengths and the
    // sector flag pass through unchanged.
    result->nAngle = FullCircle(d.nAngle);
    result->nPeak = FullCircle(d.nPeak);
    result->fPeak = d.fPeak;
    result->nRival = FullCircle(d.nRival);
    result->fRival = d.fRival;
    result->bSector = d.bSector;
    return CAE_SUCCESS;
}
