// Dereverberation steps of one hop: tap pattern and delay line, delayed observations, a
// priori error and weight, the block-diagonal RLS gain, the coefficient update with the
// ramped and magnitude-limited prediction subtraction, and the inverse-correlation downdate.
//
// Per-band work arrays are [group of 4 bins][coefficient][lanes]; the one-hop steps use 4
// lanes, the two-hop steps 8 (lanes 0-3 the first hop, 4-7 the second). The coefficient and
// inverse-correlation arrays always hold 4 lanes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "DerByAwpe.h"
#include "DerKernels.h"

namespace {

// Predicts each bin's spectrum from ring-buffered earlier spectra with adaptive complex
// coefficients, and writes out the spectrum less that prediction. The steps talk only through
// member arrays: observations feed the gain and the error, y'Py and the weight make the
// denominator, and gain, error and denominator move the coefficients and then P. Observations,
// gains and y'Py have room for two hops, but the error, weight and reciprocals hold one. In the
// two-hop form the first hop's coefficient step must therefore finish before Cal_S_frame2,
// Cal_Lamda and Cal_Rls_T2_frame2 overwrite them for the second.
constexpr int kL = DerByAwpe::kLanes;
constexpr float kLamdaFloor = 99856.0f;  // 316^2: the weight never falls below 316
constexpr float kDenFloor = 10.0f;
constexpr float kQuadMin = 1e-5f;  // |y'Py| outside [1e-5, 1e20] resets its bin
constexpr float kQuadMax = 1e20f;
constexpr float kCoefLimit = 10000.0f;     // a coefficient magnitude above 100 resets its bin
constexpr float kSigmaScale = 1.0025039f;  // 1/0.9995^5: forgetting over one batch of downdates
constexpr uint32_t kDowndatePeriod = 4;
// During the start-up P takes every second hop, so that it reaches the size of a settled filter's
// (and the coefficient updates their small steps) about twice as soon. Every second rather than
// every hop, so that the two-hop update, which downdates once per call, still equals two single hops.
constexpr uint32_t kStartDowndatePeriod = 2;

// Both hops of the two-hop steps share the group layout; the second sits 4 lanes further on.
constexpr int kOneHop = 4;
constexpr int kTwoHops = 8;

}  // namespace

// Fills list with the ring positions to use as taps, in rising order, and returns how many.
// Position t * (c + 1) + s is slot s of the t-th hop. With c = 2, order 3, own tap on and mode 1
// (and kMaxOrder at least 4), the rows 0, 1, 2 take slots 1, 2, 1 and the list is 0, 1, 3, 5, 6,
// 7. The caller's list needs room for up to K * (c + 1) entries.
int DerByAwpe::CalcRefLocation(int order, int *list, int /*unused*/) {
    const int c = nDelayMic;
    // Slots run from 0 to c inclusive, hence c < kMaxSlots; a refused call returns 0 and leaves
    // list untouched.
    if (!list || c < 1 || c >= kMaxSlots || order <= 0) return 0;
    const int K = std::min(order, static_cast<int>(kMaxOrder));
    const int slots = c + 1;
    uint8_t flag[kMaxOrder][kMaxSlots] = {};
    for (int r = 0; r < kMaxOrder; ++r) flag[r][0] = bOwnTap == 1 ? 1 : 0;

    // Rewrites slots 1 to c of a row and leaves slot 0 to bOwnTap. The mode blocks below are
    // cumulative and run from sparse to dense, so a later one replaces the rows an earlier one
    // set; their order matters.
    auto setRow = [&](int r, auto &&pick) {
        for (int s = 1; s <= c; ++s) flag[r][s] = pick(s) ? 1 : 0;
    };
    // One slot per row in rotation: with c = 3, rows 0 to 3 take slots 1, 2, 3, 1. Rows past the
    // last whole multiple of c keep only slot 0.
    if (nTapMode >= 1)
        for (int r = 0; r < c * (kMaxOrder / c); ++r) setRow(r, [&](int s) { return s == r % c + 1; });
    // Thickens the rows of the lower half, again in whole rounds of c: both slots for c = 2, two
    // of three for c = 3, and for c = 4 the pairs 1-2 and 3-4 in turn.
    if (nTapMode >= 2 && c >= 2 && c <= 4)
        for (int r = 0; r < c * ((kMaxOrder / 2) / c); ++r) {
            const int row = r % c;
            if (c == 2)
                setRow(r, [](int) { return true; });
            else if (c == 3)
                setRow(r, [&](int s) { return s != row + 1; });
            else
                setRow(r, [&](int s) { return row % 2 == 0 ? s <= 2 : s >= 3; });
        }
    // Only the first c rows gain one more slot each: all three for c = 3, three of four for c = 4.
    if (nTapMode >= 3 && (c == 3 || c == 4))
        for (int r = 0; r < c; ++r) {
            if (c == 3)
                setRow(r, [](int) { return true; });
            else
                setRow(r, [&](int s) { return s != r + 1; });
        }
    if (nTapMode >= 4)
        for (int r = 0; r < c; ++r) setRow(r, [](int) { return true; });

    int count = 0;
    for (int t = 0; t < K; ++t) {
        // Rows count back from the end of the list: row 0, the densest in the higher modes, lands
        // on the highest positions, which are the latest hops in the ring.
        const int r = K - 1 - t;
        for (int s = 0; s <= c; ++s)
            if (flag[r][s]) list[count++] = t * slots + s;
    }
    return count;
}

// Writes one hop as nDelayMic + 1 consecutive blocks per band: slot 0 from mic, the others from
// the delay channels named by pDelayMicTable. Only the final position is wrapped, not q + i, so
// the ring length and nRingPos must be multiples of nDelayMic + 1 for a hop to stay in one piece.
void DerByAwpe::Upd_YDelay(const float *micR, const float *micI, const float *delayR, const float *delayI) {
    for (int b = 0; b < kBands; ++b) {
        const int q = nRingPos[b];
        const int nbb = nBandBin[b];
        const size_t bytes = sizeof(float) * static_cast<size_t>(nbb);
        std::memcpy(pRingR[b] + q * nbb, micR + kBandStart[b], bytes);
        std::memcpy(pRingI[b] + q * nbb, micI + kBandStart[b], bytes);
        for (int i = 1; i <= nDelayMic; ++i) {
            const size_t src = static_cast<size_t>(pDelayMicTable[i - 1]) * kSpecStride + kBandStart[b];
            std::memcpy(pRingR[b] + (q + i) * nbb, delayR + src, bytes);
            std::memcpy(pRingI[b] + (q + i) * nbb, delayI + src, bytes);
        }
        nRingPos[b] = (q + nDelayMic + 1) % nRingLen[b];
    }
}

// Maps a bin to its place in pQuad, which follows the lane layout of the work arrays. With two
// hops, bin 6 is lane 2 of group 1: 1 * 8 + 0 + 2 = 10 for the first hop and 14 for the second.
// The one-hop form ignores off.
int DerByAwpe::QuadIndex(int bin, int width, int off) {
    return width == kOneHop ? bin : (bin / kL) * kTwoHops + off + bin % kL;
}

// ---- delayed observations -------------------------------------------------------------

void DerByAwpe::RefLanes(const float *noise, int width, int off) {
    for (int b = 0; b < kBands; ++b) {
        const int n = nCoef[b];
        const int nbb = nBandBin[b];
        for (int k = 0; k < n; ++k) {
            // nRingPos is the block to be overwritten next, so tap position 0 is the oldest block
            // of a full ring and higher positions are later ones. Calling this before or after
            // Upd_YDelay shifts all the taps by one hop.
            const int block = (pTapPos[b][k] + nRingPos[b]) % nRingLen[b];
            const float *sr = pRingR[b] + block * nbb;
            const float *si = pRingI[b] + block * nbb;
            const float nz = noise[k];
            for (int g = 0; g < nBandGroup[b]; ++g) {
                // For group 1, coefficient 2 of n = 6, second hop: 1 * 8 * 6 + 8 * 2 + 4 = 68. The
                // noise goes into pYnR alone, which the gain reads; the predictions use the plain
                // pYR.
                const int at = g * width * n + width * k + off;
                derkern::Observe(sr + kL * g, si + kL * g, nz, pYR[b] + at, pYI[b] + at, pYnR[b] + at);
            }
        }
    }
}

void DerByAwpe::Cal_Ref(const float *noise) { RefLanes(noise, kOneHop, 0); }
void DerByAwpe::Cal_Ref_frame1(const float *noise) { RefLanes(noise, kTwoHops, 0); }
void DerByAwpe::Cal_Ref_frame2(const float *noise) { RefLanes(noise, kTwoHops, 4); }

// ---- a priori error and weight --------------------------------------------------------

void DerByAwpe::PriorLanes(int count, const float *re, const float *im, int width, int off) {
    count = std::min(count, static_cast<int>(nMic));
    for (int m = 0; m < count; ++m)
        for (int b = 0; b < kBands; ++b) {
            const int n = nCoef[b];
            for (int g = 0; g < nBandGroup[b]; ++g) {
                // Coefficients step by 4 lanes per group whatever the width, while the
                // observations step by width; mixing the two strides would read another
                // coefficient's lanes.
                const size_t cat = static_cast<size_t>(m) * nCoefStride[b] + g * kL * n;
                const int yat = g * width * n + off;
                float zr[kL], zi[kL];
                derkern::Predict(pCoefR[b] + cat, pCoefI[b] + cat, pYR[b] + yat, pYI[b] + yat, n, width, zr, zi);
                for (int l = 0; l < kL; ++l) {
                    const int bin = kBandStart[b] + kL * g + l;
                    pPriorR[kProcBins * m + bin] = re[kSpecStride * m + bin] - zr[l];
                    pPriorI[kProcBins * m + bin] = im[kSpecStride * m + bin] - zi[l];
                }
            }
        }
}

void DerByAwpe::Cal_S(int count, const float *re, const float *im) { PriorLanes(count, re, im, kOneHop, 0); }
void DerByAwpe::Cal_S_frame1(int count, const float *re, const float *im) { PriorLanes(count, re, im, kTwoHops, 0); }
void DerByAwpe::Cal_S_frame2(int count, const float *re, const float *im) { PriorLanes(count, re, im, kTwoHops, 4); }

void DerByAwpe::Cal_Lamda(const float *eR, const float *eI, const float * /*re*/, const float * /*im*/) {
    const float *phi = vad.pPower;
    for (int bin = 0; bin < kProcBins; ++bin) {
        const float e2 = eR[bin] * eR[bin] + eI[bin] * eI[bin];
        // The smaller of error power and phi counts, then the floor. An error of (300, 400) has
        // power 250000: with phi = 160000 the weight is 400, with phi = 10000 it is 316.
        const float l2 = std::max(std::min(e2, phi[bin]), kLamdaFloor);
        pLamda[bin] = std::sqrt(l2);
    }
}

// ---- RLS gain -------------------------------------------------------------------------

void DerByAwpe::GainLanes(int width, int off) {
    for (int b = 0; b < kBands; ++b) {
        const int n = nCoef[b];
        for (int g = 0; g < nBandGroup[b]; ++g) {
            const float *yr = pYnR[b] + g * width * n + off;
            const float *yi = pYI[b] + g * width * n + off;
            float *kr = pGainR[b] + g * width * n + off;
            float *ki = pGainI[b] + g * width * n + off;
            float qr[kL], qi[kL];
            derkern::Gain(pSigmaR[b] + g * 6 * n, pSigmaI[b] + g * 2 * n, yr, yi, kr, ki, n, width, qr, qi);
            for (int l = 0; l < kL; ++l)
                pQuad[QuadIndex(kBandStart[b] + kL * g + l, width, off)] = std::sqrt(qr[l] * qr[l] + qi[l] * qi[l]);
        }
    }
}

void DerByAwpe::Cal_Rls_T1() { GainLanes(kOneHop, 0); }
void DerByAwpe::Cal_Rls_T1_Banch() {
    // Both hops against the same P, the one held when the call began.
    GainLanes(kTwoHops, 0);
    GainLanes(kTwoHops, 4);
}

// Prepares two reciprocals of one denominator: the coefficient step scales the error by 1/den,
// while the downdate scales K by 1/sqrt(den) so that u u' equals K K'/den. With |y'Py| = 84 and
// weight 316, den is 400 and they are 0.0025 and 0.05.
void DerByAwpe::DenLanes(int width, int off) {
    for (int b = 0; b < kBands; ++b)
        for (int v = 0; v < nBandBin[b]; ++v) {
            const int bin = kBandStart[b] + v;
            const float den = std::max(pQuad[QuadIndex(bin, width, off)] + pLamda[bin], kDenFloor);
            pInvDen[b][v] = 1.0f / den;
            pInvSqrtDen[b][v] = 1.0f / std::sqrt(den);
        }
}

void DerByAwpe::Cal_Rls_T2() { DenLanes(kOneHop, 0); }
void DerByAwpe::Cal_Rls_T2_frame1() { DenLanes(kTwoHops, 0); }
void DerByAwpe::Cal_Rls_T2_frame2() { DenLanes(kTwoHops, 4); }

// ---- coefficient update and output ----------------------------------------------------

void DerByAwpe::UpdateLanes(int mics, float ramp, const float *xR, const float *xI, float *dR, float *dI, int width,
                            int off) {
    mics = std::min(mics, static_cast<int>(nMic));
    // Cleared once per call, not per microphone: the maximum then runs over all updated
    // microphones, and one large coefficient in any of them resets the bin.
    std::memset(fMaxCoef, 0, sizeof(fMaxCoef));
    for (int m = 0; m < mics; ++m)
        for (int b = 0; b < kBands; ++b) {
            const int n = nCoef[b];
            for (int g = 0; g < nBandGroup[b]; ++g) {
                const size_t cat = static_cast<size_t>(m) * nCoefStride[b] + g * kL * n;
                const int yat = g * width * n + off;
                const int bin0 = kBandStart[b] + kL * g;
                const size_t xat = static_cast<size_t>(kSpecStride) * m + bin0;
                // Only microphone 0 has its error taken from Cal_S; for the others the null
                // pointers make the kernel predict it afresh from x with the old coefficients.
                const bool first = m == 0;
                const derkern::Group group{pCoefR[b] + cat,
                                           pCoefI[b] + cat,
                                           pYR[b] + yat,
                                           pYI[b] + yat,
                                           pGainR[b] + yat,
                                           pGainI[b] + yat,
                                           n,
                                           width,
                                           first ? pPriorR + bin0 : nullptr,
                                           first ? pPriorI + bin0 : nullptr,
                                           xR + xat,
                                           xI + xat,
                                           pInvDen[b] + kL * g,
                                           ramp,
                                           fMaxCoef + bin0,
                                           dR + xat,
                                           dI + xat};
                derkern::Update(group);
            }
        }
    for (int bin = 0; bin < kProcBins; ++bin)
        if (!(fMaxCoef[bin] <= kCoefLimit)) {
            Reset_Lpcoef_f2(bin, nMic);
            Reset_Sigma_f2(bin);
        }
}

void DerByAwpe::Cal_S_LpCoef_and_GetDerSpeech(int mics, float ramp, const float *xR, const float *xI, float *dR,
                                              float *dI) {
    UpdateLanes(mics, ramp, xR, xI, dR, dI, kOneHop, 0);
}
void DerByAwpe::Cal_S_LpCoef_and_GetDerSpeech_frame1(int mics, float ramp, const float *xR, const float *xI, float *dR,
                                                     float *dI) {
    UpdateLanes(mics, ramp, xR, xI, dR, dI, kTwoHops, 0);
}
void DerByAwpe::Cal_S_LpCoef_and_GetDerSpeech_frame2(int mics, float ramp, const float *xR, const float *xI, float *dR,
                                                     float *dI) {
    UpdateLanes(mics, ramp, xR, xI, dR, dI, kTwoHops, 4);
}

// ---- inverse correlation --------------------------------------------------------------

void DerByAwpe::Downdate(int width, int off, bool scale) {
    for (int b = 0; b < kBands; ++b) {
        const int n = nCoef[b];
        for (int g = 0; g < nBandGroup[b]; ++g) {
            const float *kr = pGainR[b] + g * width * n + off;
            const float *ki = pGainI[b] + g * width * n + off;
            derkern::Downdate(pSigmaR[b] + g * 6 * n, pSigmaI[b] + g * 2 * n, kr, ki, pInvSqrtDen[b] + kL * g,
                              pUR[b] + g * kL * n, pUI[b] + g * kL * n, n, width, scale, kSigmaScale);
        }
    }
}

// Checks y'Py of each hop in the call, then downdates P if the hop count is due.
void DerByAwpe::SigmaLanes(int width, int off, int hops) {
    for (int bin = 0; bin < kProcBins; ++bin) {
        bool out = false;
        for (int h = 0; h < hops; ++h) {
            const float q = pQuad[QuadIndex(bin, width, width == kOneHop ? 0 : 4 * h)];
            out = out || q < kQuadMin || q > kQuadMax;
        }
        if (out) {
            Reset_Sigma_f2(bin);
            Reset_Lpcoef_f2(bin, nMic);
            // One bin out of range restarts the count for all bins, and as 0 is a multiple of
            // every period, this same call goes on to downdate.
            nHop = 0;
        }
    }
    // With nSigmaBatch = 5 the batch is 20: hops 0, 20, 40 downdate and scale, while hops 4, 8,
    // 12, 16 (every even hop before bSettled) only downdate. With nSigmaBatch = 0 P is never
    // scaled; the test of batch also keeps the modulo from dividing by zero.
    const uint32_t batch = kDowndatePeriod * static_cast<uint32_t>(nSigmaBatch);
    if (batch && nHop % batch == 0)
        Downdate(width, off, true);
    else if (nHop % (bSettled ? kDowndatePeriod : kStartDowndatePeriod) == 0)
        Downdate(width, off, false);
}

void DerByAwpe::Cal_Sigma() { SigmaLanes(kOneHop, 0, 1); }
// P is downdated at most once per call, with the second hop's gain.
void DerByAwpe::Cal_Sigma_Banch() { SigmaLanes(kTwoHops, 4, 2); }
