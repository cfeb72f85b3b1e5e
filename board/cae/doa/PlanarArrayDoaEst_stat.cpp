// Wake-up direction of the planar estimator: a confidence-weighted, smoothed histogram of the
// azimuths in a window of the history, restricted to the chief beam's sector or searched over all
// azimuths with the sector as the tie-breaker.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "PlanarArrayDoaEst.h"
#include "ivCAEConfig.h"
#include "ivCAETypes.h"

namespace {

constexpr int kMinAz = -179;
constexpr int kMaxAz = 180;
constexpr int kSectorHalf = 30;  // degrees each side of a beam's centre
constexpr int kBeamStep = 60;    // degrees between beam centres
constexpr float kAzStartBest = -0.01f;

}  // namespace

int PlanarArrayDoaEst::SetSatPars(int start, int end, int lo, int hi) {
    // The window never reaches outside the history, whatever the request said.
    nWinStart = std::min(std::max(start, 0), static_cast<int>(kHistLen));
    nWinEnd = std::min(std::max(end, nWinStart), static_cast<int>(kHistLen));
    if (lo < kMinAz) lo += 360;
    if (lo > kMaxAz) lo -= 360;
    if (hi < kMinAz) hi += 360;
    if (hi > kMaxAz) hi -= 360;
    if (lo < kMinAz || lo > kMaxAz || hi < kMinAz || hi > kMaxAz) {
        nSector = 0;  // a bound that stays outside the azimuths would index past the histogram
        return CAE_ERR_INVALID_PARAM;
    }
    if (lo < hi) {
        nSector = 1;
        nSectorLo[0] = lo;
        nSectorHi[0] = hi;
    } else {
        nSector = 2;
        nSectorLo[0] = kMinAz;
        nSectorHi[0] = hi;
        nSectorLo[1] = lo;
        nSectorHi[1] = kMaxAz;
    }
    return CAE_SUCCESS;
}

float PlanarArrayDoaEst::SmoothedAzimuth(int a) const {
    const float *cell = fAzHistogram + (a - kMinAz);
    float v = 0.0f;
    for (int k = 0; k < kSmoothLen; ++k) v += fSmoothWin[k] * cell[k];
    return v;
}

int PlanarArrayDoaEst::DoaEstStatSmooth() {
    std::memset(fAzHistogram, 0, sizeof(fAzHistogram));
    std::memset(fElHistogram, 0, sizeof(fElHistogram));
    for (int t = nWinStart; t < nWinEnd; ++t) {
        fAzHistogram[nAzHist[t] - kMinAz + kGuard] += fConfHist[t];
        fElHistogram[nElHist[t] + kGuard] += fConfHist[t];
    }
    // The azimuth axis is circular: each end's guard cells mirror the other end.
    for (int i = 0; i < kGuard; ++i) {
        fAzHistogram[i] = fAzHistogram[kAzCount + i];
        fAzHistogram[kAzCount + kGuard + i] = fAzHistogram[kGuard + i];
    }

    float best = kAzStartBest;
    nWinAzimuth = kMinAz;
    for (int s = 0; s < nSector; ++s)
        for (int a = nSectorLo[s]; a <= nSectorHi[s]; ++a) {
            const float v = SmoothedAzimuth(a);
            if (v > best) {
                best = v;
                nWinAzimuth = nAzTable[a - kMinAz];
            }
        }

    float bestEl = 0.0f;
    nWinElevation = nElTable[0];
    for (int e = 0; e < kElCount; ++e) {
        float v = 0.0f;
        for (int k = 0; k < kSmoothLen; ++k) v += fSmoothWin[k] * fElHistogram[e + k];
        if (v > bestEl) {
            bestEl = v;
            nWinElevation = nElTable[e];
        }
    }
    return nWinAzimuth;
}

namespace {

// Requests arrive as 32-bit values from outside; the arithmetic is widened so that no
// sum overflows, and the results are clipped to a range that still reads as "outside".
int Clip(int64_t v) {
    constexpr int64_t kFar = 1 << 20;
    return static_cast<int>(std::min(std::max(v, -kFar), kFar));
}

// History window [start, end) of a wake-up request.
void WakeWindow(int wake, int kick, int H, int *start, int *end) {
    const int64_t w = wake, k = kick;
    *start = w + k > H - 1 ? 0 : Clip(H - w - k - 1);
    *end = Clip(H - k - 1);
}

}  // namespace

int PlanarArrayDoaEst::GetDoaEstResult(int wake, int kick, int chief) {
    int start, end;
    WakeWindow(wake, kick, kHistLen, &start, &end);
    const int64_t centre = static_cast<int64_t>(kBeamStep) * chief;
    SetSatPars(start, end, Clip(centre - kSectorHalf), Clip(centre + kSectorHalf));
    return DoaEstStatSmooth();
}

int PlanarArrayDoaEst::GetDoaEstResult(int wake, int kick) {
    int start, end;
    WakeWindow(wake, kick, kHistLen, &start, &end);
    SetSatPars(start, end, kMinAz, kMaxAz);
    return DoaEstStatSmooth();
}

int PlanarArrayDoaEst::GetDoaEstResult(int wake, int kick, int chief, int *azimuth) {
    if (!azimuth || chief < kCaeMinChiefBeam || chief > kCaeMaxChiefBeam) return CAE_ERR_INVALID_PARAM;
    *azimuth = GetDoaEstResult(wake, kick, chief);
    return CAE_SUCCESS;
}

namespace {

// Degrees between two azimuths on the circle, 0 .. 180.
int CircularGap(int a, int b) {
    int d = (a - b) % 360;
    if (d < 0) d += 360;
    return std::min(d, 360 - d);
}

}  // namespace

int PlanarArrayDoaEst::GetWakeUpDirection(int wake, int kick, int chief, WakeDirection *out) {
    if (!out || chief < kCaeMinChiefBeam || chief > kCaeMaxChiefBeam) return CAE_ERR_INVALID_PARAM;
    const int peak = GetDoaEstResult(wake, kick);
    float smooth[kAzCount];
    for (int a = kMinAz; a <= kMaxAz; ++a) smooth[a - kMinAz] = SmoothedAzimuth(a);
    out->nPeak = peak;
    out->fPeak = smooth[peak - kMinAz];
    // The rival is a peak of its own (a plateau counts once, at its first cell), not the
    // highest one's flank.
    out->nRival = peak;
    out->fRival = 0.0f;
    for (int i = 0; i < kAzCount; ++i) {
        const float v = smooth[i];
        const float before = smooth[(i + kAzCount - 1) % kAzCount];
        const float after = smooth[(i + 1) % kAzCount];
        if (v > before && v >= after && v > out->fRival && CircularGap(i + kMinAz, peak) > kRivalApart) {
            out->nRival = i + kMinAz;
            out->fRival = v;
        }
    }
    out->bSector = (chief >= 0 && out->fRival >= kRivalRatio * out->fPeak) ? 1 : 0;
    out->nAngle = out->bSector ? GetDoaEstResult(wake, kick, chief) : peak;
    return CAE_SUCCESS;
}
