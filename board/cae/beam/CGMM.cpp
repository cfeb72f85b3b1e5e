// CGMM masks of one hop: class distances, smoothing, posteriors and the beam masks.
#include "CGMM.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "CGMMKernels.h"
#include "GSCKernels.h"
#include "ivAlloc.h"

namespace {

constexpr int kBins = 257;
constexpr double kDistFloor = 1e-8;  // floor of a class distance before 1/mics
constexpr float kLikeReg = 1e-5f;    // added to a distance before the power 1.5
constexpr float kPostReg = 1e-5f;    // added to the likelihood sum of a bin
constexpr double kRatioReg = 1e-10;  // added to the second posterior in the ratio test
constexpr double kCloseRatio = 1.2;  // best/second below this: both classes are present
constexpr float kDistKeep = 0.7f;    // recursive averaging of the smoothed distance
constexpr float kDistNew = 0.3f;
constexpr float kInScale = 9.313226e-10f;  // 2^-30: 16-bit-scale spectra to unit scale
constexpr double kPi = 3.14159265358979323846;

// Frequency weights of the class score: a sine ramp up to bin 30, flat to bin 200, then a
// linear ramp to 0 at bin 256; the stored values keep five significant digits.
const float *WeightFreq() {
    static const std::array<float, kBins> table = [] {
        constexpr double kA = 0.0046063;
        std::array<float, kBins> t{};
        for (int k = 0; k < kBins; ++k) {
            double v;
            if (k <= 30)
                v = kA * std::sin(kPi * k / 60.0);
            else if (k <= 200)
                v = kA;
            else
                v = kA * (256 - k) / 56.0;
            if (v > 0.0) {
                const double scale = std::pow(10.0, 4 - std::floor(std::log10(v)));
                v = std::round(v * scale) / scale;
            }
            t[k] = static_cast<float>(v);
        }
        return t;
    }();
    return table.data();
}

// The three classes of each beam (its own direction and the two half-way directions) and
// their weights.
const int16_t RealBeamIndxMap[6][3] = {{11, 0, 1}, {1, 2, 3}, {3, 4, 5}, {5, 6, 7}, {7, 8, 9}, {9, 10, 11}};
const float PowerWeightMap[3] = {0.5f, 1.0f, 0.5f};
// Normalised Hann window, 0.5 * (1 - cos(2 pi (i + 1) / 8)) / 4.
const float kSmoothWin[CGMM::kWinLen] = {0.036611654f, 0.125f, 0.21338835f, 0.25f, 0.21338835f, 0.125f, 0.036611654f};

using ivalloc::Free;
using ivalloc::NewZeroed;

}  // namespace

CGMM::~CGMM() { UnInitialization(); }

void CGMM::Initialization(int micCount, int fftLength, int classCount, int beamCount, int frameSlots,
                          const float *RinvR, const float *RinvI, const float *DetRinv) {
    UnInitialization();
    nBin = fftLength / 2 + 1;
    nBeam = beamCount;
    nClass = classCount;
    nMic = micCount;
    nSlot = frameSlots;
    fMicFactor = 1.0f / static_cast<float>(micCount);
    const int32_t consts[5] = {16, 32, 160, 6, kWideBandBin};
    std::memcpy(nConst, consts, sizeof(nConst));
    nWinHalf = kWinHalf;
    nWinLen = kWinLen;
    std::memcpy(pWin, kSmoothWin, sizeof(pWin));
    fInScale = kInScale;
    pRinvR = RinvR;
    pRinvI = RinvI;
    pDetRinv = DetRinv;

    const size_t bins = nBin, cls = nClass, beams = nBeam, slots = nSlot;
    pSpecR = NewZeroed<float>(bins * nMic);
    pSpecI = NewZeroed<float>(bins * nMic);
    pDist = NewZeroed<float>(cls * bins * slots);
    pSmoothIn = NewZeroed<float>((bins + 2 * kRowPad) * cls);
    pDistS = NewZeroed<float>(cls * bins);
    pPostS = NewZeroed<float>(cls * bins);
    pPost = NewZeroed<float>(cls * bins);
    pClassScore = NewZeroed<float>(cls);
    pBeamPostS = NewZeroed<float>(beams * bins * slots);
    pBeamPost = NewZeroed<float>(beams * bins * slots);
    pBeamScore = NewZeroed<float>(beams * slots);
    pBeamScore2 = NewZeroed<float>(beams * slots);
    pNoiseMask = NewZeroed<float>(beams * bins * slots);
    pSourceMask = NewZeroed<float>(beams * bins * slots);
    pTopVal = NewZeroed<float>(cls);
    pFirstS = NewZeroed<int>(bins);
    pSecondS = NewZeroed<int>(bins);
    pFirst = NewZeroed<int>(bins);
    pSecond = NewZeroed<int>(bins);
    pTopS = NewZeroed<float>(bins);
    pNextS = NewZeroed<float>(bins);
    pTop = NewZeroed<float>(bins);
    pNext = NewZeroed<float>(bins);
    pTopIdxS = NewZeroed<int16_t>(std::max<size_t>(cls, 2));  // the top two, even of one class
    pTopIdx = NewZeroed<int16_t>(std::max<size_t>(cls, 2));
    pBeamFlag1 = NewZeroed<int16_t>(beams * slots);
    pBeamFlag2 = NewZeroed<int16_t>(beams * slots);
    std::fill(pBeamFlag1, pBeamFlag1 + beams * slots, int16_t{1});
    std::fill(pBeamFlag2, pBeamFlag2 + beams * slots, int16_t{1});
    pClassFlag1 = NewZeroed<int16_t>(cls * bins * slots);
    pClassFlag2 = NewZeroed<int16_t>(cls * bins * slots);
    pDistST = NewZeroed<float>(cls * bins + 4);
    pSmoothOut = NewZeroed<float>(cls * (bins + kRowPad));
    pLike = NewZeroed<float>(cls * bins);
    pLikeS = NewZeroed<float>(cls * bins);
    pLikeSum = NewZeroed<float>(bins);
    pLikeSumS = NewZeroed<float>(bins);
    pDominated = NewZeroed<int16_t>(beams);
    // Class c lies on beam c/2 and on beam c/2 + (c mod 2), beam nBeam being beam 0: the offsets
    // of the two beams' rows.
    pClassBeams = NewZeroed<int32_t>(2 * cls);
    for (int c = 0; c < nClass; ++c) {
        const int b1 = c / 2;
        int b2 = b1 + (c % 2);
        if (b2 >= nBeam) b2 -= nBeam;
        pClassBeams[2 * c] = b1 * nBin;
        pClassBeams[2 * c + 1] = b2 * nBin;
    }
}

void CGMM::UnInitialization() {
    Free(pSpecR);
    Free(pSpecI);
    Free(pDist);
    Free(pSmoothIn);
    Free(pDistS);
    Free(pPostS);
    Free(pPost);
    Free(pClassScore);
    Free(pBeamPostS);
    Free(pBeamPost);
    Free(pBeamScore);
    Free(pBeamScore2);
    Free(pNoiseMask);
    Free(pSourceMask);
    Free(pTopVal);
    Free(pFirstS);
    Free(pSecondS);
    Free(pFirst);
    Free(pSecond);
    Free(pTopS);
    Free(pNextS);
    Free(pTop);
    Free(pNext);
    Free(pTopIdxS);
    Free(pTopIdx);
    Free(pBeamFlag1);
    Free(pBeamFlag2);
    Free(pClassFlag1);
    Free(pClassFlag2);
    Free(pDistST);
    Free(pSmoothOut);
    Free(pLike);
    Free(pLikeS);
    Free(pLikeSum);
    Free(pLikeSumS);
    Free(pDominated);
    Free(pClassBeams);
}

void CGMM::CalcMASK(CGMMIO *io) {
    cgmmkern::Transpose(io->pMicR, nBin, nMic, nBin, pSpecR, nMic);
    cgmmkern::Transpose(io->pMicI, nBin, nMic, nBin, pSpecI, nMic);
    pSpeechFlag = io->pSpeechFlag;
    io->pBeamPostSmooth = pBeamPostS;
    io->pBeamPostInst = pBeamPost;
    io->pBeamScore = pBeamScore;
    io->pBeamScore2 = pBeamScore2;
    io->pNoiseMask = pNoiseMask;
    io->pSourceMask = pSourceMask;
    io->pBeamFlag2 = pBeamFlag2;
    io->pBeamFlag1 = pBeamFlag1;
    io->pClassFlag1 = pClassFlag1;
    io->pClassFlag2 = pClassFlag2;

    Distances();

    iv_neon_conv_f32_Neon(pSmoothIn, pWin, pSmoothOut);
    cgmmkern::Transpose(pSmoothOut + kWinHalf * nClass, nClass, nBin, nClass, pDistST, nBin);
    const int total = nClass * nBin;
    gsckern::Smooth(pDistS, pDistST, kDistKeep, kDistNew, total);

    Likelihoods();

    const float *weight = WeightFreq();
    cgmmkern::RowDots(pPostS, nClass, nBin, weight, nBin, pClassScore);
    GMMMask_To_BeamMask();
}

// Q(c, k) = x^T Rinv conj(x) scaled to unit input level and per microphone: the distance
// of the bin's microphone vector from class c.
void CGMM::Distances() {
    const int mics = nMic;
    const int mm = mics * mics;
    // The products of the bin's microphone pairs serve all classes of that bin.
    float pairRe[kMaxMics * kMaxMics], pairIm[kMaxMics * kMaxMics];
    for (int k = kFirstBin; k < nBin; ++k) {
        const float *xr = pSpecR + k * mics;
        const float *xi = pSpecI + k * mics;
        cgmmkern::Pairs(xr, xi, mics, pairRe, pairIm);
        const float *rr = pRinvR + static_cast<size_t>(k) * nClass * mm;
        const float *ri = pRinvI + static_cast<size_t>(k) * nClass * mm;
        cgmmkern::QuadraticClasses(rr, ri, pairRe, pairIm, mm, nClass, pSmoothIn + (k + kRowPad) * nClass);
    }
    if (nBin <= kFirstBin) return;
    // The quadratic forms become distances in place, then go to pDist class by class.
    float *rows = pSmoothIn + (kFirstBin + kRowPad) * nClass;
    cgmmkern::FloorDistances(rows, fInScale, kDistFloor, fMicFactor, rows, (nBin - kFirstBin) * nClass);
    cgmmkern::Transpose(rows, nClass, nBin - kFirstBin, nClass, pDist + kFirstBin, nBin);
}

void CGMM::iv_neon_conv_f32_Neon(const float *in, const float *window, float *out) {
    cgmmkern::Smooth(in, window, kWinLen, nBin + kRowPad, nClass, out);
}

// Ls = Det / (Qs + 1e-5)^1.5, L = Det / (Q + 1e-5)^1.5 and the posteriors over classes.
void CGMM::Likelihoods() {
    const int total = nClass * nBin;
    cgmmkern::Likelihood(pDetRinv, pDistS, kLikeReg, pLikeS, total);
    cgmmkern::Likelihood(pDetRinv, pDist, kLikeReg, pLike, total);
    cgmmkern::Posteriors(pLike, nClass, nBin, kPostReg, pLikeSum, pPost);
    cgmmkern::Posteriors(pLikeS, nClass, nBin, kPostReg, pLikeSumS, pPostS);
}

void CGMM::GetMaxIndex2(float *values, short *indices, float *maxima, int count) {
    if (count < 2) {
        indices[0] = 0;
        indices[1] = 0;
        maxima[0] = values[0];
        maxima[1] = -1.0f;
        values[0] = -1.0f;
        return;
    }
    for (int pass = 0; pass < 2; ++pass) {
        int best = 0;
        float top = values[0];
        for (int i = 1; i < count; ++i) {
            if (values[i] >= top) {
                top = values[i];
                best = i;
            }
        }
        indices[pass] = static_cast<short>(best);
        maxima[pass] = top;
        values[best] = -1.0f;
    }
}

void CGMM::ClearBeamsOfClass(float *mask, int cls, int bin, float value) {
    mask[pClassBeams[2 * cls] + bin] = value;
    mask[pClassBeams[2 * cls + 1] + bin] = value;
}

void CGMM::GMMMask_To_BeamMask() {
    const int cells = nBeam * nBin;
    std::fill(pNoiseMask, pNoiseMask + cells, 1.0f);
    std::fill(pSourceMask, pSourceMask + cells, 0.0f);

    // The top two classes of every bin, smoothed and instantaneous.
    const int bins = nBin - kFirstBin;
    cgmmkern::TopTwo(pPostS + kFirstBin, nClass, nBin, bins, pFirstS, pSecondS, pTopS, pNextS);
    cgmmkern::TopTwo(pPost + kFirstBin, nClass, nBin, bins, pFirst, pSecond, pTop, pNext);
    if (bins > 0) {  // the last bin's, as inspected after a hop
        pTopIdxS[0] = static_cast<int16_t>(pFirstS[bins - 1]);
        pTopIdxS[1] = static_cast<int16_t>(pSecondS[bins - 1]);
        pTopIdx[0] = static_cast<int16_t>(pFirst[bins - 1]);
        pTopIdx[1] = static_cast<int16_t>(pSecond[bins - 1]);
    }
    for (int j = kFirstBin; j < nBin; ++j) {
        const int at = j - kFirstBin;
        const int f = pFirstS[at], c2 = pSecondS[at];
        const double ratio = static_cast<double>(pTopS[at]) / (static_cast<double>(pNextS[at]) + kRatioReg);
        const int d = pFirst[at], e = pSecond[at];

        ClearBeamsOfClass(pNoiseMask, f, j, 0.0f);
        if (j >= kWideBandBin && ratio < kCloseRatio) ClearBeamsOfClass(pNoiseMask, c2, j, 0.0f);
        if (f == d && j < kWideBandBin) ClearBeamsOfClass(pSourceMask, f, j, 1.0f);
        if (j >= kWideBandBin) {
            ClearBeamsOfClass(pSourceMask, f, j, 1.0f);
            ClearBeamsOfClass(pSourceMask, c2, j, 1.0f);
            ClearBeamsOfClass(pSourceMask, d, j, 1.0f);
            ClearBeamsOfClass(pSourceMask, e, j, 1.0f);
        }
    }

    const int counted = std::min(kCountBins, nBin);
    auto countZeros = [&](int b) { return static_cast<int16_t>(cgmmkern::CountZeros(pNoiseMask + b * nBin, counted)); };
    // The beam that dominates the most low bins is the talker's: never adapt its canceller.
    int top = 0;
    for (int b = 0; b < nBeam; ++b) {
        pDominated[b] = countZeros(b);
        if (pDominated[b] > pDominated[top]) top = b;
    }
    std::fill(pNoiseMask + top * nBin, pNoiseMask + (top + 1) * nBin, 0.0f);

    for (int k = 0; k < nBin; ++k) {
        if (pSpeechFlag[k] == 0.0f) {
            for (int b = 0; b < nBeam; ++b) {
                pNoiseMask[b * nBin + k] = 1.0f;
                pSourceMask[b * nBin + k] = 0.0f;
            }
        }
    }

    for (int b = 0; b < nBeam; ++b) {
        float *row = pNoiseMask + b * nBin;
        pDominated[b] = countZeros(b);
        bool whole = pDominated[b] > kDominatedCount;
        // A run of kLongRun zeros from `start` on: checked from its end back, a bin that is not
        // zero moves the start past it.
        for (int start = 0; !whole && start + kLongRun <= nBin;) {
            int k = start + kLongRun - 1;
            while (k >= start && row[k] == 0.0f) --k;
            if (k < start)
                whole = true;
            else
                start = k + 1;
        }
        if (whole) std::fill(row, row + nBin, 0.0f);
    }

    for (int b = 0; b < nBeam; ++b) {
        const float *rowsS[kBeamClasses], *rows[kBeamClasses];
        for (int i = 0; i < kBeamClasses; ++i) {
            const int c = RealBeamIndxMap[b][i];
            rowsS[i] = pPostS + c * nBin + kFirstBin;
            rows[i] = pPost + c * nBin + kFirstBin;
        }
        cgmmkern::WeightedRows(rowsS, PowerWeightMap, kBeamClasses, nBin - kFirstBin,
                               pBeamPostS + b * nBin + kFirstBin);
        cgmmkern::WeightedRows(rows, PowerWeightMap, kBeamClasses, nBin - kFirstBin, pBeamPost + b * nBin + kFirstBin);
        float score = 0.0f;
        for (int i = 0; i < kBeamClasses; ++i) score += PowerWeightMap[i] * pClassScore[RealBeamIndxMap[b][i]];
        pBeamScore[b] = score;
    }
}
