// Triangular band filter bank over stored per-bin tables of band index and weight.
#include "filterbank.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "fft_kernels.h"
#include "ivSimd.h"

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
    pLowPart = new float[2 * (size_t)bins]();
    pHighPart = pLowPart + bins;
    pLowVal = new float[bins + ivsimd::kWidth]();
    pHighVal = new float[bins + ivsimd::kWidth]();
    for (int i = 0; i < bins; ++i) {
        pLowIdx[i] = pLeftIdx[i] - 1;
        pLowW[i] = 1.0f - pRightW[i];
    }

    // Each band's shares in the order the per-bin loop adds them (bin by bin, the lower
    // band's share before the upper's), consecutive shares merged into one segment.
    std::vector<std::vector<int32_t>> order((size_t)bands);
    for (int i = 0; i < bins; ++i) {
        if (pLowIdx[i] >= 0 && pLowIdx[i] < bands) order[(size_t)pLowIdx[i]].push_back(i);
        if (pLeftIdx[i] >= 0 && pLeftIdx[i] < bands) order[(size_t)pLeftIdx[i]].push_back(bins + i);
    }
    segBegin.assign(1, 0);
    for (const auto &shares : order) {
        for (size_t n = 0; n < shares.size(); ++n) {
            // A segment stays within one half (lower or upper shares): SumsSideBySide reads its
            // bins from the share's index.
            if (n > 0 && shares[n] == shares[n - 1] + 1 && shares[n] != bins)
                ++segments.back().count;
            else
                segments.push_back({shares[n], 1});
        }
        segBegin.push_back((int32_t)segments.size());
    }
    shareW.assign(pLowW, pLowW + bins);
    shareW.insert(shareW.end(), pRightW, pRightW + bins);
    for (int i = 0; i < bins; ++i) {
        if (i > 0 && pLowIdx[i] == runs.back().low)
            ++runs.back().count;
        else
            runs.push_back({i, 1, pLowIdx[i]});
    }
    bInit = true;
    return 0;
}

void MelFilterBank::Freq2BarkRef(const float *bins, float *bands) {
    memset(bands, 0, sizeof(float) * (size_t)nBands);
    ivfft::Window(bins, pLowW, pLowPart, nBins);
    ivfft::Window(bins, pRightW, pHighPart, nBins);
    for (int i = 0; i < nBins; ++i) {
        bands[pLowIdx[i]] += pLowPart[i];
        bands[pLeftIdx[i]] += pHighPart[i];
    }
}

namespace {

// s + p[0] + p[1] + ... + p[n-1], one addition after the other.
inline float AddInOrder(float s, const float *p, int n) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // On the board eight values come in one vector load and are added one by one in VFP, where
    // the compiler loads each value on its own.
    if (int blocks = n >> 3) {
        asm("1:\n\t"
            "vld1.32 {d0-d3}, [%[p]]!\n\t"
            "vadd.f32 %[s], %[s], s0\n\t"
            "vadd.f32 %[s], %[s], s1\n\t"
            "vadd.f32 %[s], %[s], s2\n\t"
            "vadd.f32 %[s], %[s], s3\n\t"
            "vadd.f32 %[s], %[s], s4\n\t"
            "vadd.f32 %[s], %[s], s5\n\t"
            "vadd.f32 %[s], %[s], s6\n\t"
            "vadd.f32 %[s], %[s], s7\n\t"
            "subs %[b], %[b], #1\n\t"
            "bne 1b"
            : [s] "+t"(s), [p] "+r"(p), [b] "+r"(blocks)
            :
            : "d0", "d1", "d2", "d3", "cc", "memory");
        n &= 7;
    }
#endif
    for (; n >= 4; n -= 4, p += 4) {
        s += p[0];
        s += p[1];
        s += p[2];
        s += p[3];
    }
    for (; n > 0; --n) s += *p++;
    return s;
}

}  // namespace

// Each band sums its shares from 0 in their per-bin order, so it rounds as in Freq2BarkRef;
// only the scattered read-modify-writes are gone.
void MelFilterBank::Freq2Bark(const float *bins, float *bands) {
    ivfft::Window(bins, pLowW, pLowPart, nBins);
    ivfft::Window(bins, pRightW, pHighPart, nBins);
    // Locals: the stores to bands could alias the members for all the compiler knows.
    const Segment *seg = segments.data();
    const int32_t *begin = segBegin.data();
    const float *parts = pLowPart;
    for (int j = 0, count = nBands; j < count; ++j) {
        float s = 0.0f;
        for (const Segment *end = segments.data() + begin[j + 1]; seg < end; ++seg)
            s = AddInOrder(s, parts + seg->first, seg->count);
        bands[j] = s;
    }
}

// N inputs' bands at once: every share is its bin times its weight, rounded, as Window forms it,
// and each band adds its shares from 0 in the order Freq2Bark does.
template <int N>
void MelFilterBank::SumsSideBySide(const float *const *bins, float *const *bands) {
    const float *x[N];
    for (int c = 0; c < N; ++c) x[c] = bins[c];
    const Segment *seg = segments.data();
    const int32_t *begin = segBegin.data();
    const float *const w = shareW.data();
    const int nb = nBins;
    for (int j = 0, count = nBands; j < count; ++j) {
        float s[N] = {};
        for (const Segment *end = segments.data() + begin[j + 1]; seg < end; ++seg) {
            const float *ws = w + seg->first;
            const int bin = seg->first < nb ? seg->first : seg->first - nb;
            for (int i = 0; i < seg->count; ++i)
                for (int c = 0; c < N; ++c) s[c] += x[c][bin + i] * ws[i];
        }
        for (int c = 0; c < N; ++c) bands[c][j] = s[c];
    }
}

void MelFilterBank::Freq2Bark(const float *const *bins, float *const *bands, int count) {
#if defined(__ARM_NEON)
    // The board counts instructions, which one input at a time (vector products, then the sums
    // in VFP) keeps fewest.
    for (int c = 0; c < count; ++c) Freq2Bark(bins[c], bands[c]);
#else
    int c = 0;
    for (; c + 6 <= count; c += 6) SumsSideBySide<6>(bins + c, bands + c);
    for (; c + 3 <= count; c += 3) SumsSideBySide<3>(bins + c, bands + c);
    for (; c < count; ++c) SumsSideBySide<1>(bins + c, bands + c);
#endif
}

void MelFilterBank::Bark2FreqRef(const float *bands, float *bins) const {
    for (int i = 0; i < nBins; ++i) bins[i] = bands[pLeftIdx[i]] * pRightW[i] + bands[pLowIdx[i]] * pLowW[i];
}

// The band values are spread over their runs of bins first (a run's last store may pass its
// end; the next run overwrites that), then every bin is weighed as in Bark2FreqRef.
void MelFilterBank::Bark2Freq(const float *bands, float *bins) const {
    using ivsimd::kWidth;
    // Locals: the stores could alias the members for all the compiler knows.
    float *const lowVal = pLowVal, *const highVal = pHighVal;
    const float *const lowW = pLowW, *const rightW = pRightW;
    const int n = nBins;
    for (const Run &r : runs) {
        const float32x4_t lo = vdupq_n_f32(bands[r.low]), hi = vdupq_n_f32(bands[r.low + 1]);
        for (int i = r.first, end = r.first + r.count; i < end; i += kWidth) {
            vst1q_f32(lowVal + i, lo);
            vst1q_f32(highVal + i, hi);
        }
    }
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const float32x4_t high = vmulq_f32(vld1q_f32(highVal + i), vld1q_f32(rightW + i));
        vst1q_f32(bins + i, vmlaq_f32(high, vld1q_f32(lowVal + i), vld1q_f32(lowW + i)));
    }
    for (; i < n; ++i) bins[i] = highVal[i] * rightW[i] + lowVal[i] * lowW[i];
}

int MelFilterBank::Uninitialize() {
    if (bInit) {
        delete[] pLowIdx;
        delete[] pLowW;
        delete[] pLowPart;
        delete[] pLowVal;
        delete[] pHighVal;
        pLowIdx = nullptr;
        pLowW = nullptr;
        pLowPart = nullptr;
        pHighPart = nullptr;
        pLowVal = nullptr;
        pHighVal = nullptr;
        segments.clear();
        segBegin.clear();
        runs.clear();
        shareW.clear();
        pLeftIdx = nullptr;
        pRightW = nullptr;
        bInit = false;
    }
    return 0;
}
