// Triangular band filter bank over stored per-bin tables of band index and weight.
#include "filterbank.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "fft_kernels.h"

namespace {

constexpr double kTopFrequency = 8000.0;  // the last band ends at half of 16 kHz

// Band scale: positions rise like the critical-band rate, fastest at the lowest
// bins: B(f) = atan(a*f) + r*atan((f/c)^d), normalised so that B(8000 Hz) is
// the last band. One set of constants per bin count.
struct BandScale {
    double a, r, c, d;
};
constexpr BandScale kScale256 = {0.000732787513, 0.21565787, 7640.39019, 2.02451881};
constexpr BandScale kScale512 = {0.000741407359, 0.224701744, 7344.7704, 2.04498256};

double Rate(const BandScale &s, double f) { return std::atan(s.a * f) + s.r * std::atan(std::pow(f / s.c, s.d)); }

// The tables of one pair: bin i sits at position p_i on the band scale;
// pLeftIdx holds floor(p_i) + 1 and pRightW holds p_i - floor(p_i).
struct PairTables {
    std::vector<int32_t> leftIdx;
    std::vector<float> rightW;
    PairTables(int bins, int bands, const BandScale &s) : leftIdx(bins), rightW(bins) {
        const double top = Rate(s, kTopFrequency);
        for (int i = 0; i < bins; ++i) {
            const double f = i * kTopFrequency / bins;
            const double p = (bands - 1) * Rate(s, f) / top;
            const double whole = std::floor(p);
            leftIdx[i] = (int32_t)whole + 1;
            rightW[i] = (float)(p - whole);
        }
    }
};

template <int Bins, int Bands>
const PairTables &Pair() {
    static const PairTables tables(Bins, Bands, Bins == 256 ? kScale256 : kScale512);
    return tables;
}

template <int Bins, int Bands>
FilterBankTables View() {
    const PairTables &t = Pair<Bins, Bands>();
    return {t.leftIdx.data(), t.rightW.data()};
}

}  // namespace

FilterBankTables GetFilterBankTables(int bins, int bands) {
    if (bins == 256 && bands == 24) return View<256, 24>();
    if (bins == 256 && bands == 64) return View<256, 64>();
    if (bins == 256 && bands == 128) return View<256, 128>();
    if (bins == 512 && bands == 64) return View<512, 64>();
    if (bins == 512 && bands == 128) return View<512, 128>();
    return {nullptr, nullptr};
}

MelFilterBank::~MelFilterBank() { Uninitialize(); }

int MelFilterBank::Initialize(int rate, int bins, int bands) {
    Uninitialize();  // a second call starts over
    nRate = rate;
    nBins = bins;
    nBands = bands;
    const FilterBankTables t = GetFilterBankTables(bins, bands);
    if (t.pLeftIdx == nullptr) return -1;
    pLeftIdx = t.pLeftIdx;
    pRightW = t.pRightW;
    pLowIdx = new int32_t[bins];
    pLowW = new float[bins];
    pLowPart = new float[bins]();
    pHighPart = new float[bins]();
    for (int i = 0; i < bins; ++i) {
        pLowIdx[i] = pLeftIdx[i] - 1;
        pLowW[i] = 1.0f - pRightW[i];
    }
    bInit = true;
    return 0;
}

void MelFilterBank::Freq2Bark(const float *bins, float *bands) {
    memset(bands, 0, sizeof(float) * (size_t)nBands);
    ivfft::Window(bins, pLowW, pLowPart, nBins);
    ivfft::Window(bins, pRightW, pHighPart, nBins);
    for (int i = 0; i < nBins; ++i) {
        bands[pLowIdx[i]] += pLowPart[i];
        bands[pLeftIdx[i]] += pHighPart[i];
    }
}

void MelFilterBank::Bark2Freq(const float *bands, float *bins) const {
    for (int i = 0; i < nBins; ++i) bins[i] = bands[pLeftIdx[i]] * pRightW[i] + bands[pLowIdx[i]] * pLowW[i];
}

int MelFilterBank::Uninitialize() {
    if (bInit) {
        delete[] pLowIdx;
        delete[] pLowW;
        delete[] pLowPart;
        delete[] pHighPart;
        pLowIdx = nullptr;
        pLowW = nullptr;
        pLowPart = nullptr;
        pHighPart = nullptr;
        pLeftIdx = nullptr;
        pRightW = nullptr;
        bInit = false;
    }
    return 0;
}
