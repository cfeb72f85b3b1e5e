// Dereverberation stage: parameters, sizing, memory, the per-hop order of steps, the
// regularisation noise and the per-bin resets. The steps themselves are in DerByAwpe_rls.cpp.
#include "DerByAwpe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ivAlloc.h"
#include "ivCAETypes.h"

namespace {

constexpr int32_t kDefaultFft = 512;
constexpr int32_t kDefaultDelayMic = 1;
constexpr int32_t kDefaultMic = 1;
constexpr int32_t kDefaultOwnTap = 1;
constexpr int32_t kDefaultTapMode = 2;
constexpr float kDefaultAlpha = 0.9995f;
constexpr int32_t kDefaultOrder[DerByAwpe::kBands] = {7, 5, 4};
constexpr int32_t kSigmaBatch = 5;
constexpr int32_t kNoiseMod = 4;
constexpr float kNoiseGain = 1000.0f;
constexpr float kSigmaInit = static_cast<float>(0.1 / 32768.0);
// These widths must agree with kBandStart and add up to kProcBins: 64 + 64 + 128 = 256. Each is a
// multiple of kLanes, so every band splits into whole groups. Bin 256 belongs to no band.
constexpr int32_t kBandBins[DerByAwpe::kBands] = {64, 64, 128};
constexpr int32_t kMaxTapMode = 4;
// Two-microphone sizing: accepted range of the configured total order and its fallback.
constexpr int32_t kTwoMicOrderMin = 10;
constexpr int32_t kTwoMicOrderMax = 24;
constexpr int32_t kTwoMicOrderDefault = 20;
constexpr float kRampStep = 0.0038461538f;  // 1/260: full strength after 4.16 s
// A fresh filter's coefficients stay far from the room's for tens of seconds: its inverse
// correlation has seen little of the room and each update takes a large step. Subtracted at full
// strength after 4 s, such a prediction cancels parts of the talker's own speech, and a fresh
// board then missed most wake words of its first half minute. So the first fade-in lasts the
// whole start-up.
constexpr float kStartRampStep = 1.0f / static_cast<float>(DerByAwpe::kStartHops);

// The array comes back zeroed. A failure clears *ok and success leaves it alone, so a long run of
// allocations can share one flag and be checked once at the end.
float *NewFloats(size_t n, bool *ok) {
    float *p = new (std::nothrow) float[n]();
    if (!p) *ok = false;
    return p;
}

int32_t *NewInts(size_t n, bool *ok) {
    int32_t *p = new (std::nothrow) int32_t[n]();
    if (!p) *ok = false;
    return p;
}

using ivalloc::Free;

}  // namespace

// Before C++17 a static constexpr member that is indexed at run time, as LocateBin does with
// kBandStart, needs this definition outside the class to link.
constexpr int DerByAwpe::kBandStart[DerByAwpe::kBands];
constexpr uint32_t DerByAwpe::kStartHops;

// Only the pointer is kept. Initialization reads nOrder through it in the two-microphone case, so
// the configuration must still exist then; null selects the default order.
DerByAwpe::DerByAwpe(DER_Config *cfg) : pConfig(cfg), bParamSet(0) {}

DerByAwpe::~DerByAwpe() { FreeState(); }

// With these defaults alone Initialization returns CAE_ERR_INVALID_PARAM, because it needs at
// least two microphones.
void DerByAwpe::SetParamater() {
    nFFT = kDefaultFft;
    nBin = nFFT / 2 + 1;
    nDelayMic = kDefaultDelayMic;
    nMic = kDefaultMic;
    bOwnTap = kDefaultOwnTap;
    nTapMode = kDefaultTapMode;
    fAlpha = kDefaultAlpha;
    for (int b = 0; b < kBands; ++b) nBandOrder[b] = kDefaultOrder[b];
    bParamSet = 1;
}

// Nothing is checked here; Initialization tests the FFT size, microphone count and tap mode. It
// also replaces nDelayMic and the three orders with its own choice, so GetParamater can return
// other values afterwards.
void DerByAwpe::SetParamater(DerByAwpeParsSet set) {
    nFFT = set.nFFT;
    nDelayMic = set.nDelayMic;
    nMic = set.nMic;
    bOwnTap = set.bOwnTap;
    nTapMode = set.nTapMode;
    fAlpha = set.fAlpha;
    nBandOrder[0] = set.nOrderLow;
    nBandOrder[1] = set.nOrderMid;
    nBandOrder[2] = set.nOrderHigh;
    nBin = nFFT / 2 + 1;
    bParamSet = 1;
}

void DerByAwpe::GetParamater(DerByAwpeParsSet *out) {
    if (!bParamSet) SetParamater();
    if (!out) return;
    out->nFFT = nFFT;
    out->nDelayMic = nDelayMic;
    out->nMic = nMic;
    out->bOwnTap = bOwnTap;
    out->nTapMode = nTapMode;
    out->fAlpha = fAlpha;
    out->nOrderLow = nBandOrder[0];
    out->nOrderMid = nBandOrder[1];
    out->nOrderHigh = nBandOrder[2];
}

// The microphone count picks the delay microphones and tap positions, from which the ring,
// coefficient and correlation sizes follow. The arrays are then allocated and the output pair is
// handed over through io. Any failed allocation frees the working arrays and returns CAE_ERR_INIT.
int DerByAwpe::Initialization(DerByAwpe_IO *io) {
    if (!io) return CAE_ERR_INVALID_PARAM;
    if (!bParamSet) SetParamater();
    // The band layout is fixed to bins 0..255 of a 512-point spectrum, and the delay line
    // names microphones 1..3 or 1, 2, 4, which must exist.
    if (nFFT != kDefaultFft || nMic < 2 || nMic == 3 || nTapMode < 0 || nTapMode > kMaxTapMode)
        return CAE_ERR_INVALID_PARAM;
    // This comes after the parameter checks, so a refused call leaves the arrays of an earlier
    // set-up in place.
    FreeState();
    nSigmaBatch = kSigmaBatch;

    bool ok = true;
    int32_t listLen = 0;
    if (nMic == 2) {
        nDelayMic = 1;
        pDelayMicTable = NewInts(1, &ok);
        if (ok) pDelayMicTable[0] = 1;
        int32_t order = pConfig ? pConfig->nOrder : kTwoMicOrderDefault;
        // An odd order is rounded up so that both microphones get equal shares: 11 becomes 12 and
        // 23 becomes 24, still within the maximum. Anything outside 10 to 24 becomes 20.
        if (order >= kTwoMicOrderMin && order <= kTwoMicOrderMax)
            order += order % 2;
        else
            order = kTwoMicOrderDefault;
        nOrderTotal = order;
        nBandOrder[0] = order / 2;
        nBandOrder[1] = order / 2;
        nBandOrder[2] = order / 4;
        nCoef[0] = order;
        nCoef[1] = order;
        nCoef[2] = order / 2;
        listLen = (nDelayMic + 1) * nBandOrder[0];
        for (int b = 0; b < kBands && ok; ++b) {
            pTapPos[b] = NewInts(listLen, &ok);
            // With two microphones every ring position is used, so the position list is simply the
            // identity.
            if (ok)
                for (int j = 0; j < listLen; ++j) pTapPos[b][j] = j;
        }
    } else {
        nDelayMic = 3;
        pDelayMicTable = NewInts(3, &ok);
        if (ok) {
            pDelayMicTable[0] = 1;
            pDelayMicTable[1] = 2;
            pDelayMicTable[2] = nMic > 4 ? 4 : 3;
        }
        for (int b = 0; b < kBands; ++b) nBandOrder[b] = kDefaultOrder[b];
        listLen = (nDelayMic + 1) * nBandOrder[0];
        for (int b = 0; b < kBands && ok; ++b) {
            pTapPos[b] = NewInts(listLen, &ok);
            if (!ok) break;
            const int count = CalcRefLocation(nBandOrder[b], pTapPos[b], 0);
            nCoef[b] = count - (count % 2);  // pairs: drop the last position when odd
        }
    }
    if (!ok) {
        FreeState();
        return CAE_ERR_INIT;
    }

    nMaxCoef = std::max(nCoef[0], std::max(nCoef[1], nCoef[2]));
    // The caller learns from this how many noise values a hop needs.
    io->nMaxCoef = nMaxCoef;

    nNoiseMod = kNoiseMod;
    fNoiseGain = kNoiseGain;
    fSigmaInit = kSigmaInit;
    for (int b = 0; b < kBands; ++b) {
        nBandBin[b] = kBandBins[b];
        nBandGroup[b] = kBandBins[b] / kLanes;
        // One slot for the reference and one per delay microphone, each as long as the band's
        // order. With three delay microphones and orders 7, 5 and 4 that is 28, 20 and 16
        // positions per bin.
        nRingLen[b] = (nDelayMic + 1) * nBandOrder[b];
        nRingSize[b] = nRingLen[b] * nBandBin[b];
        nCoefStride[b] = nCoef[b] * nBandBin[b];
    }
    // Real parts hold a0, br, a1 per pair (1.5 floats per coefficient), imaginary parts bi.
    const int32_t sigmaR[kBands] = {nCoefStride[0] * 3 / 2, nCoefStride[1] * 3 / 2, nCoefStride[2] * 3 / 2};
    const int32_t sigmaI[kBands] = {nCoefStride[0] / 2, nCoefStride[1] / 2, nCoefStride[2] / 2};
    // The sizes are not stored band by band: the order is real 0, imaginary 0, real 1, real 2,
    // imaginary 1, imaginary 2.
    nSigmaSize[0] = sigmaR[0];
    nSigmaSize[1] = sigmaI[0];
    nSigmaSize[2] = sigmaR[1];
    nSigmaSize[3] = sigmaR[2];
    nSigmaSize[4] = sigmaI[1];
    nSigmaSize[5] = sigmaI[2];

    // Each microphone has its own coefficients, while one inverse correlation per band serves all
    // of them. The coefficients start at zero, so the first prediction is zero.
    for (int b = 0; b < kBands; ++b) {
        const size_t stride = static_cast<size_t>(nCoefStride[b]);
        pCoefR[b] = NewFloats(static_cast<size_t>(nMic) * stride, &ok);
        pCoefI[b] = NewFloats(static_cast<size_t>(nMic) * stride, &ok);
        pSigmaR[b] = NewFloats(static_cast<size_t>(sigmaR[b]), &ok);
        pSigmaI[b] = NewFloats(static_cast<size_t>(sigmaI[b]), &ok);
    }
    // This writes through the arrays just allocated, hence the check. It also needs the sizes,
    // group counts and fSigmaInit set above.
    if (ok) Reset_Sigma2();
    for (int b = 0; b < kBands; ++b) {
        const size_t stride = static_cast<size_t>(nCoefStride[b]);
        nRingPos[b] = 0;
        pRingR[b] = NewFloats(nRingSize[b], &ok);
        pRingI[b] = NewFloats(nRingSize[b], &ok);
        // The factor 2 makes room for the eight lanes per coefficient of the two-hop path; a
        // single hop uses four.
        pYR[b] = NewFloats(2 * stride, &ok);
        pYI[b] = NewFloats(2 * stride, &ok);
        pYnR[b] = NewFloats(2 * stride, &ok);
        pGainR[b] = NewFloats(2 * stride, &ok);
        pGainI[b] = NewFloats(2 * stride, &ok);
        pInvDen[b] = NewFloats(nBandBin[b], &ok);
        pInvSqrtDen[b] = NewFloats(nBandBin[b], &ok);
        pUR[b] = NewFloats(stride, &ok);
        pUI[b] = NewFloats(stride, &ok);
    }
    pLamda = NewFloats(kProcBins, &ok);
    pQuad = NewFloats(2 * kProcBins, &ok);
    pPriorR = NewFloats(static_cast<size_t>(nMic) * kProcBins, &ok);
    pPriorI = NewFloats(static_cast<size_t>(nMic) * kProcBins, &ok);
    std::memset(fMaxCoef, 0, sizeof(fMaxCoef));
    const size_t outLen = 2 * static_cast<size_t>(nMic) * static_cast<size_t>(nBin);
    float *derR = NewFloats(outLen, &ok);
    float *derI = NewFloats(outLen, &ok);
    // The output arrays are still locals here and unknown to FreeState, so they are deleted by
    // hand. They reach io only once everything has succeeded.
    if (!ok) {
        delete[] derR;
        delete[] derI;
        FreeState();
        return CAE_ERR_INIT;
    }
    nHop = 0;
    bSettled = 0;
    vad.Uninitialization();  // a repeated set-up must not leak the estimator's arrays
    vad.Initialization(nFFT);
    io->pDerR = derR;
    io->pDerI = derI;
    return CAE_SUCCESS;
}

// This can run before anything was allocated and again after an earlier release, so it counts on
// Free accepting null and clearing the pointer it is given.
void DerByAwpe::FreeState() {
    Free(pDelayMicTable);
    for (int b = 0; b < kBands; ++b) {
        Free(pTapPos[b]);
        Free(pCoefR[b]);
        Free(pCoefI[b]);
        Free(pSigmaR[b]);
        Free(pSigmaI[b]);
        Free(pRingR[b]);
        Free(pRingI[b]);
        Free(pYR[b]);
        Free(pYI[b]);
        Free(pYnR[b]);
        Free(pGainR[b]);
        Free(pGainI[b]);
        Free(pInvDen[b]);
        Free(pInvSqrtDen[b]);
        Free(pUR[b]);
        Free(pUI[b]);
    }
    Free(pQuad);
    Free(pLamda);
    Free(pPriorR);
    Free(pPriorI);
}

// The output arrays are held by the io record, not by the object, so they are released only when
// io is passed. The parameters stay set, and Initialization can be called again.
void DerByAwpe::UnInitialization(DerByAwpe_IO *io) {
    FreeState();
    vad.Uninitialization();
    if (io) {
        Free(io->pDerR);
        Free(io->pDerI);
    }
}

// bSettled is never cleared here, so when nHop wraps to 0 the long start-up is not repeated.
void DerByAwpe::CountHop() {
    ++nHop;
    if (nHop >= kStartHops) bSettled = 1;
}

// During start-up hop 1875 gives 0.5. At hop 3750 bSettled switches to the steeper slope, but 3750
// / 260 is capped at 1, so the weight moves on from 3749 / 3750 without a jump. If the count later
// restarts, 260 hops reach full strength.
float DerByAwpe::Ramp() const {
    return std::min(1.0f, static_cast<float>(nHop) * (bSettled ? kRampStep : kStartRampStep));
}

// The reference is gathered before the current spectra enter the delay line, so the prediction
// rests on earlier hops alone. Microphone 0's error then gives the weight, the weight the gain,
// and the gain the new coefficients and output of all microphones.
void DerByAwpe::UpdateDerSpeech(DerByAwpe_IO io) {
    CountHop();
    const float ramp = Ramp();
    vad.UpdataVad_MicDre(io.pMicR, io.pMicI);
    Cal_Ref(io.pNoise);
    Upd_YDelay(io.pMicR, io.pMicI, io.pDelayR, io.pDelayI);
    Cal_S(1, io.pMicR, io.pMicI);
    // Only microphone 0's a priori error exists when the weight is formed.
    const int lm = (io.nLamdaMic >= 0 && io.nLamdaMic < nMic) ? io.nLamdaMic : 0;
    // The errors are packed 256 floats per microphone and the spectra 257, so the offsets differ:
    // microphone 1 starts at 256 in one and at 257 in the other.
    Cal_Lamda(pPriorR + kProcBins * lm, pPriorI + kProcBins * lm, io.pMicR + kSpecStride * lm,
              io.pMicI + kSpecStride * lm);
    Cal_Rls_T1();
    Cal_Rls_T2();
    Cal_S_LpCoef_and_GetDerSpeech(nMic, ramp, io.pMicR, io.pMicI, io.pDerR, io.pDerI);
    Cal_Sigma();
}

// Two hops are handled in one call. The second hop's spectra follow all microphones of the first,
// 6 * 257 = 1542 floats on for six microphones, and its noise starts 256 values on. Its reference
// is gathered only after the first hop has entered the delay line, as two single calls would do.
void DerByAwpe::UpdateDerSpeech_Banch(DerByAwpe_IO io) {
    const size_t second = static_cast<size_t>(nMic) * kSpecStride;
    const int lm = (io.nLamdaMic >= 0 && io.nLamdaMic < nMic) ? io.nLamdaMic : 0;

    CountHop();
    const float ramp1 = Ramp();
    vad.UpdataVad_MicDre(io.pMicR, io.pMicI);
    Cal_Ref_frame1(io.pNoise);
    Upd_YDelay(io.pMicR, io.pMicI, io.pDelayR, io.pDelayI);
    Cal_Ref_frame2(io.pNoise + kProcBins);
    Upd_YDelay(io.pMicR + second, io.pMicI + second, io.pDelayR + second, io.pDelayI + second);
    Cal_S_frame1(1, io.pMicR, io.pMicI);
    Cal_Lamda(pPriorR + kProcBins * lm, pPriorI + kProcBins * lm, io.pMicR + kSpecStride * lm,
              io.pMicI + kSpecStride * lm);
    Cal_Rls_T1_Banch();
    Cal_Rls_T2_frame1();
    Cal_S_LpCoef_and_GetDerSpeech_frame1(nMic, ramp1, io.pMicR, io.pMicI, io.pDerR, io.pDerI);

    // The second hop has its own count and fade-in weight. The estimator sees its spectra only
    // now, so the first hop's weight cannot depend on them.
    CountHop();
    const float ramp2 = Ramp();
    vad.UpdataVad_MicDre(io.pMicR + second, io.pMicI + second);
    Cal_S_frame2(1, io.pMicR + second, io.pMicI + second);
    Cal_Lamda(pPriorR + kProcBins * lm, pPriorI + kProcBins * lm, io.pMicR + second + kSpecStride * lm,
              io.pMicI + second + kSpecStride * lm);
    Cal_Rls_T2_frame2();
    Cal_Sigma_Banch();
    Cal_S_LpCoef_and_GetDerSpeech_frame2(nMic, ramp2, io.pMicR + second, io.pMicI + second, io.pDerR + second,
                                         io.pDerI + second);
}

void DerByAwpe::Update_White_Noise_Nor(const float *src, float *dst) {
    for (int i = 0; i < nMaxCoef; ++i) {
        const float x = src[i];
        int32_t v;
        // Only NaN differs from itself. It and values beyond the int32 range are caught first
        // because converting them would be undefined behaviour.
        if (!(x == x))
            v = 0;
        else if (x >= 2147483647.0f)
            v = INT32_MAX;
        else if (x <= -2147483648.0f)
            v = INT32_MIN;
        else
            v = static_cast<int32_t>(x);
        dst[i] = fNoiseGain * static_cast<float>(v % nNoiseMod);
    }
}

// Bin 70 lies in band 1 at offset 6, which is group 1, lane 2. The range is not checked here, so
// callers must pass 0 to 255.
void DerByAwpe::LocateBin(int bin, int *band, int *group, int *lane) {
    int b = 0;
    if (bin >= kBandStart[2])
        b = 2;
    else if (bin >= kBandStart[1])
        b = 1;
    const int v = bin - kBandStart[b];
    *band = b;
    *group = v / kLanes;
    *lane = v % kLanes;
}

// Every 2 x 2 block becomes fSigmaInit times the identity. A pair takes 12 floats, four lanes each
// of a0, br and a1, so a group of n / 2 pairs takes 6 * n. With n = 20, group 1, pair 2, lane 3
// has a0 at 120 + 24 + 3 = 147 and a1 at 155.
void DerByAwpe::Reset_Sigma2() {
    for (int b = 0; b < kBands; ++b) {
        const int n = nCoef[b];
        std::memset(pSigmaR[b], 0, sizeof(float) * static_cast<size_t>(nCoefStride[b] * 3 / 2));
        std::memset(pSigmaI[b], 0, sizeof(float) * static_cast<size_t>(nCoefStride[b] / 2));
        for (int g = 0; g < nBandGroup[b]; ++g)
            for (int p = 0; p < n / 2; ++p)
                for (int l = 0; l < kLanes; ++l) {
                    float *blk = pSigmaR[b] + g * 6 * n + 12 * p + l;
                    blk[0] = fSigmaInit;
                    blk[8] = fSigmaInit;
                }
    }
}

// Gives one bin the same start values and leaves the other three lanes of its group alone. Bins
// outside 0 to 255 are ignored, including the last bin of the spectrum.
void DerByAwpe::Reset_Sigma_f2(int bin) {
    if (bin < 0 || bin >= kProcBins) return;
    int b, g, l;
    LocateBin(bin, &b, &g, &l);
    const int n = nCoef[b];
    for (int p = 0; p < n / 2; ++p) {
        float *blk = pSigmaR[b] + g * 6 * n + 12 * p + l;
        blk[0] = fSigmaInit;
        blk[4] = 0.0f;
        blk[8] = fSigmaInit;
        // The imaginary part has just four floats per pair, hence 2 * n per group against 6 * n
        // for the real part.
        pSigmaI[b][g * 2 * n + 4 * p + l] = 0.0f;
    }
}

// Clears one bin's coefficients for the first n microphones, with n capped at nMic; zero or less
// clears nothing.
void DerByAwpe::Reset_Lpcoef_f2(int bin, int n) {
    if (bin < 0 || bin >= kProcBins) return;
    int b, g, l;
    LocateBin(bin, &b, &g, &l);
    const int nc = nCoef[b];
    n = std::min(n, static_cast<int>(nMic));
    for (int m = 0; m < n; ++m)
        for (int k = 0; k < nc; ++k) {
            // Microphone, group, coefficient, lane, from slowest to fastest. With 20 coefficients,
            // bin 70 of microphone 1 has coefficient 3 at 1280 + 80 + 12 + 2 = 1374.
            const size_t idx = static_cast<size_t>(m) * nCoefStride[b] + g * 4 * nc + 4 * k + l;
            pCoefR[b][idx] = 0.0f;
            pCoefI[b][idx] = 0.0f;
        }
}
