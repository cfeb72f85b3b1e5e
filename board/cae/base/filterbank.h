// Triangular band filter bank: spreads a per-bin spectrum over perceptual bands
// and reads band values back onto bins, with the same two weights per bin.
#ifndef IV_FILTERBANK_H
#define IV_FILTERBANK_H

#include <cstdint>
#include <vector>

class MelFilterBank {
public:
    MelFilterBank() = default;
    ~MelFilterBank();
    MelFilterBank(const MelFilterBank &) = delete;
    MelFilterBank &operator=(const MelFilterBank &) = delete;

    // 0, or -1 when (bins, bands) is not one of (256, 24), (256, 64),
    // (256, 128), (512, 64), (512, 128); the three arguments are kept anyway.
    int Initialize(int rate, int bins, int bands);
    // bands[0 .. nBands-1] from bins[0 .. nBins-1].
    void Freq2Bark(const float *bins, float *bands);
    // bands[c] from bins[c] for c < count, each exactly as Freq2Bark gives it. A band's sum is a
    // chain of dependent additions; on the PC several inputs' chains run side by side.
    void Freq2Bark(const float *const *bins, float *const *bands, int count);
    // bins[0 .. nBins-1] from bands[0 .. nBands-1].
    void Bark2Freq(const float *bands, float *bins) const;
    // The plain per-bin loops the two mappings must agree with: Freq2Bark bit for bit,
    // Bark2Freq on normal numbers (its vector products flush subnormals).
    void Freq2BarkRef(const float *bins, float *bands);
    void Bark2FreqRef(const float *bands, float *bins) const;
    int Uninitialize();

    int32_t nBins = 0;
    int32_t nBands = 0;
    int32_t nRate = 0;
    int32_t *pLowIdx = nullptr;         // lower band of each bin
    const int32_t *pLeftIdx = nullptr;  // stored: upper band of each bin
    float *pLowW = nullptr;             // weight of the lower band
    const float *pRightW = nullptr;     // stored: weight of the upper band
    float *pLowPart = nullptr;          // weighted bins, the lower band's share
    float *pHighPart = nullptr;         // the upper band's share, right after pLowPart
    bool bInit = false;

private:
    // Bins first .. first+count-1 of the weighted shares (pLowPart and pHighPart as one array).
    struct Segment {
        int32_t first, count;
    };
    // The shares each band sums, in the order the per-bin loop adds them: band j's are
    // segments[segBegin[j] .. segBegin[j+1]-1].
    std::vector<Segment> segments;
    std::vector<int32_t> segBegin;
    // Bins first .. first+count-1 all read bands low and low+1.
    struct Run {
        int32_t first, count, low;
    };
    std::vector<Run> runs;
    // pLowW then pRightW: the weight of every share, in the order of pLowPart and pHighPart.
    std::vector<float> shareW;
    template <int N>
    void SumsSideBySide(const float *const *bins, float *const *bands);
    // Per bin, the band values Bark2Freq weighs; a vector past the end for the last run's stores.
    float *pLowVal = nullptr;
    float *pHighVal = nullptr;
};

// The stored tables of one (bins, bands) pair, built once on first use.
struct FilterBankTables {
    const int32_t *pLeftIdx;  // floor(position) + 1 per bin
    const float *pRightW;     // position - floor(position) per bin
};
// Null table pointers for a pair that is not stored.
FilterBankTables GetFilterBankTables(int bins, int bands);

#endif  // IV_FILTERBANK_H
