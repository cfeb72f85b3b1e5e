// Triangular band filter bank: spreads a per-bin spectrum over perceptual bands
// and reads band values back onto bins, with the same two weights per bin.
#ifndef IV_FILTERBANK_H
#define IV_FILTERBANK_H

#include <cstdint>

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
    // bins[0 .. nBins-1] from bands[0 .. nBands-1].
    void Bark2Freq(const float *bands, float *bins) const;
    int Uninitialize();

    int32_t nBins = 0;
    int32_t nBands = 0;
    int32_t nRate = 0;
    int32_t *pLowIdx = nullptr;         // lower band of each bin
    const int32_t *pLeftIdx = nullptr;  // stored: upper band of each bin
    float *pLowW = nullptr;             // weight of the lower band
    const float *pRightW = nullptr;     // stored: weight of the upper band
    float *pLowPart = nullptr;
    float *pHighPart = nullptr;
    bool bInit = false;
};

// The stored tables of one (bins, bands) pair, built once on first use.
struct FilterBankTables {
    const int32_t *pLeftIdx;  // floor(position) + 1 per bin
    const float *pRightW;     // position - floor(position) per bin
};
// Null table pointers for a pair that is not stored.
FilterBankTables GetFilterBankTables(int bins, int bands);

#endif  // IV_FILTERBANK_H
