// Linear-array direction estimator: steering tables, the per-frame steered response
// (computed on every fifth frame from accumulated cross-spectra) and its one-second average.
#include "ULA_DOA_Estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ivCAETypes.h"

namespace {

// Turns microphone spectra into a direction by testing how well the phase differences between
// microphone pairs fit each candidate angle. Initialize must succeed first, since it sizes the
// tables and the ring that the other methods index. DO_DOA_estimation then drives a frame: it
// binarises the flags, derives the frame weight, lets Calc_Rxy gather cross-spectra and Calc_rcc
// move the result into the ring and fRunResp. The result getters search either fRunResp or a sum
// rebuilt from ring slots, and both routes end in BestInRange.
constexpr double kPi = 3.14159265358979323846;
constexpr int kAngleCentre = 18;    // index of 0 degrees
constexpr float kAngleStep = 5.0f;  // degrees
constexpr int kSteerLowBin = 6;     // bins below carry no steering
constexpr int kWeightLowBin = 9;    // speech weight over bins 9 .. nBin - 8
constexpr int kWeightHighMargin = 8;
constexpr uint32_t kResponsePeriod = 5;
constexpr float kFlagThr = 0.5f;
constexpr float kPhatFloor = 1e-16f;

// Clamps to 0 .. len inclusive; len itself is allowed because the bounds serve a half-open loop.
int64_t ClipWindow(int64_t v, int64_t len) { return std::min(std::max(v, int64_t{0}), len); }

}  // namespace

ULA_DOA_Estimator::~ULA_DOA_Estimator() { Uninitialize(); }

int ULA_DOA_Estimator::Initialize(int nfft, int hop, int mics, float spacing) {
    // Checked before anything is released, so a rejected call leaves an earlier set-up intact. The
    // negated comparison also rejects a NaN spacing.
    if (nfft < 2 || hop < 1 || mics < 2 || !(spacing > 0.0f)) return CAE_ERR_INVALID_PARAM;
    Uninitialize();
    nFFT = nfft;
    nHop = hop;
    nMic = mics;
    fMicDist = spacing;
    nBin = nfft / 2 + 1;
    fBinHz = static_cast<float>(nRate) / static_cast<float>(nfft);
    nUpdate = 0;

    if (mics == 2) {
        nPair = 1;
        nPairA[0] = 0;
        nPairB[0] = 1;
    } else if (mics == 3) {
        nPair = 3;
        const int a[3] = {0, 0, 1}, b[3] = {1, 2, 2};
        for (int p = 0; p < 3; ++p) {
            nPairA[p] = a[p];
            nPairB[p] = b[p];
        }
    } else {
        // With four or more microphones only the first four are used, in pairs 2, 3 and 2 spacings
        // apart.
        nPair = 3;
        const int a[3] = {0, 0, 1}, b[3] = {2, 3, 3};
        for (int p = 0; p < 3; ++p) {
            nPairA[p] = a[p];
            nPairB[p] = b[p];
        }
    }
    for (int i = 0; i < kAngles; ++i) fAngle[i] = static_cast<float>(kAngleCentre - i) * kAngleStep;

    const size_t steer = static_cast<size_t>(mics - 1) * kAngles * nBin;
    // A hop of 160 gives 16000 / 160 = 100 slots. The lower bound of 1 keeps the modulo in
    // Calc_rcc valid when the hop exceeds the rate.
    nRingLen = std::max(1, nRate / hop);
    nRingPos = 0;
    pSteerCos = new (std::nothrow) float[steer]();
    pSteerSin = new (std::nothrow) float[steer]();
    pRingResp = new (std::nothrow) float[static_cast<size_t>(nRingLen) * kAngles]();
    pRingWeight = new (std::nothrow) float[nRingLen]();
    pSumR = new (std::nothrow) float[static_cast<size_t>(nPair) * nBin]();
    pSumI = new (std::nothrow) float[static_cast<size_t>(nPair) * nBin]();
    // A partial allocation is undone as a whole; delete[] accepts the pointers that stayed null.
    if (!pSteerCos || !pSteerSin || !pRingResp || !pRingWeight || !pSumR || !pSumI) {
        Uninitialize();
        return CAE_ERR_INIT;
    }
    for (int k = 1; k < mics; ++k)
        for (int a = 0; a < kAngles; ++a) {
            // Delay across k spacings: at 30 degrees with k = 1 and 0.035 m, 0.035 * 0.5 / 348 is
            // about 50 microseconds. Pairs equally far apart share a table row.
            const double tau = k * static_cast<double>(spacing) * std::sin(fAngle[a] * kPi / 180.0) / fSoundSpeed;
            float *c = pSteerCos + (static_cast<size_t>(k - 1) * kAngles + a) * nBin;
            float *s = pSteerSin + (static_cast<size_t>(k - 1) * kAngles + a) * nBin;
            // Lower bins keep the zeros from allocation, so they add nothing to the response
            // although Calc_Rxy still accumulates them.
            for (int b = kSteerLowBin; b < nBin; ++b) {
                const double ph = -2.0 * kPi * fBinHz * b * tau;
                c[b] = static_cast<float>(std::cos(ph));
                s[b] = static_cast<float>(std::sin(ph));
            }
        }
    // The running sum must start at zero together with the fresh ring, because Calc_rcc subtracts
    // what the ring holds.
    std::memset(fRunResp, 0, sizeof(fRunResp));
    std::memset(fFrameResp, 0, sizeof(fFrameResp));

    // Ranges are angle indices, and index 0 is +90 degrees. Two microphones split into 0 .. -90
    // and 90 .. 5; larger arrays into -35 .. -90, 30 .. -30 and 90 .. 35.
    if (mics == 2) {
        nRanges = 2;
        nRangeStart[0] = 18;
        nRangeLen[0] = 19;
        nRangeStart[1] = 0;
        nRangeLen[1] = 18;
    } else {
        nRanges = 3;
        nRangeStart[0] = 25;
        nRangeLen[0] = 12;
        nRangeStart[1] = 12;
        nRangeLen[1] = 13;
        nRangeStart[2] = 0;
        nRangeLen[2] = 12;
    }
    fLastResult = 0.0f;
    return CAE_SUCCESS;
}

void ULA_DOA_Estimator::Uninitialize() {
    delete[] pSteerCos;
    delete[] pSteerSin;
    delete[] pRingResp;
    delete[] pRingWeight;
    delete[] pSumR;
    delete[] pSumI;
    // Nulling makes a repeated call harmless, as when the destructor follows an explicit release.
    pSteerCos = pSteerSin = pRingResp = pRingWeight = pSumR = pSumI = nullptr;
}

void ULA_DOA_Estimator::DO_DOA_estimation(const float *re, const float *im, float *flags) {
    ++nUpdate;
    pRe = re;
    pIm = im;
    for (int b = 0; b < nBin; ++b) flags[b] = flags[b] > kFlagThr ? 1.0f : 0.0f;
    float sum = 0.0f;
    int count = 0;
    // For nfft 512 this averages bins 9 .. 249, 241 in all. Below 17 bins the loop is empty and
    // the weight becomes 0.
    for (int b = kWeightLowBin; b <= nBin - kWeightHighMargin; ++b, ++count) sum += flags[b];
    fFrameWeight = count ? sum / static_cast<float>(count) : 0.0f;
    // Calc_Rxy fills this on every fifth call only; on the others Calc_rcc must store zeros, not
    // the previous response again.
    std::memset(fFrameResp, 0, sizeof(fFrameResp));
    Calc_Rxy(flags);
    Calc_rcc();
}

void ULA_DOA_Estimator::Calc_Rxy(const float *flags) {
    for (int p = 0; p < nPair; ++p) {
        const float *ar = pRe + nPairA[p] * nBin, *ai = pIm + nPairA[p] * nBin;
        const float *br = pRe + nPairB[p] * nBin, *bi = pIm + nPairB[p] * nBin;
        float *sr = pSumR + p * nBin, *si = pSumI + p * nBin;
        for (int b = 0; b < nBin; ++b) {
            const float qr = ar[b] * br[b] + ai[b] * bi[b];
            const float qi = ai[b] * br[b] - ar[b] * bi[b];
            // Scales the bin to unit magnitude so that phase alone counts, and drops it where the
            // flag is 0. The floor avoids 0 / 0 in an empty bin.
            const float s = flags[b] / std::sqrt(std::max(qr * qr + qi * qi, kPhatFloor));
            sr[b] += qr * s;
            si[b] += qi * s;
        }
    }
    if (nUpdate % kResponsePeriod != 0) return;
    for (int p = 0; p < nPair; ++p) {
        const int k = nPairB[p] - nPairA[p];
        const float *sr = pSumR + p * nBin, *si = pSumI + p * nBin;
        for (int a = 0; a < kAngles; ++a) {
            const float *c = pSteerCos + (static_cast<size_t>(k - 1) * kAngles + a) * nBin;
            const float *s = pSteerSin + (static_cast<size_t>(k - 1) * kAngles + a) * nBin;
            float v = 0.0f;
            // Real part of the summed cross-spectrum times the steering phasor, largest when the
            // two phases cancel.
            for (int b = 0; b < nBin; ++b) v += sr[b] * c[b] - si[b] * s[b];
            fFrameResp[a] += v;
        }
    }
    std::memset(pSumR, 0, sizeof(float) * static_cast<size_t>(nPair) * nBin);
    std::memset(pSumI, 0, sizeof(float) * static_cast<size_t>(nPair) * nBin);
}

void ULA_DOA_Estimator::Calc_rcc() {
    float *slot = pRingResp + static_cast<size_t>(nRingPos) * kAngles;
    const float oldW = pRingWeight[nRingPos];
    for (int a = 0; a < kAngles; ++a) {
        // The slot about to be overwritten is the oldest, so its contribution is removed with the
        // weight it was added with, before slot and weight are replaced.
        fRunResp[a] = fRunResp[a] - oldW * slot[a] + fFrameWeight * fFrameResp[a];
        slot[a] = fFrameResp[a];
    }
    pRingWeight[nRingPos] = fFrameWeight;
    nRingPos = (nRingPos + 1) % nRingLen;
}

// Ties go to the lowest index, so an all-zero response yields 0, which is 90 degrees in a full
// search.
int ULA_DOA_Estimator::peak_search(const float *values, int n) {
    int p = 0;
    for (int i = 1; i < n; ++i)
        if (values[i] > values[p]) p = i;
    return p;
}

int ULA_DOA_Estimator::BestInRange(const float *resp, int range) {
    int start = 0, len = kAngles;
    if (range >= 0 && range < nRanges) {
        start = nRangeStart[range];
        len = nRangeLen[range];
    }
    // The peak index is relative to the range, hence the added start. Angles are multiples of 5,
    // so the integer conversion loses nothing.
    const int p = start + peak_search(resp + start, len);
    fLastResult = fAngle[p];
    return static_cast<int>(fLastResult);
}

int ULA_DOA_Estimator::Get_DOA_est_result() { return BestInRange(fRunResp, -1); }

int ULA_DOA_Estimator::Get_DOA_est_result(int range) { return BestInRange(fRunResp, range); }

int ULA_DOA_Estimator::Get_DOA_est_result(int wake, int kick) { return Get_DOA_est_result(wake, kick, -1); }

int ULA_DOA_Estimator::Get_DOA_est_result(int wake, int kick, int range) {
    // Widened to 64 bits so that sums of extreme int arguments cannot overflow before clipping.
    const int64_t L = nRingLen, w = wake, k = kick;
    const int64_t start = ClipWindow(w + k > L - 1 ? 0 : L - w - k - 1, L);
    const int64_t end = ClipWindow(L - k - 1, L);
    float resp[kAngles] = {};
    for (int64_t t = start; t < end; ++t) {
        const float *slot = pRingResp + t * kAngles;
        for (int a = 0; a < kAngles; ++a) resp[a] += pRingWeight[t] * slot[a];
    }
    return BestInRange(resp, range);
}
