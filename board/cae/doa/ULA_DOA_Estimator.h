// Direction of a talker in front of a uniform linear array: steered phase-transform
// cross-power over 37 angles from 90 to -90 degrees, averaged over about one second.
#ifndef IV_ULA_DOA_ESTIMATOR_H
#define IV_ULA_DOA_ESTIMATOR_H

#include <cstdint>

class ULA_DOA_Estimator {
public:
    static constexpr int kAngles = 37;
    static constexpr int kMaxPairs = 3;
    static constexpr int kMaxRanges = 3;
    static constexpr int kRateHz = 16000;

    ULA_DOA_Estimator() {}
    ~ULA_DOA_Estimator();
    ULA_DOA_Estimator(const ULA_DOA_Estimator &) = delete;
    ULA_DOA_Estimator &operator=(const ULA_DOA_Estimator &) = delete;

    // 0, 2 for sizes the tables cannot be built from (nMic < 2, hop < 1, nfft < 2, a
    // spacing that is not a positive number), 1 when memory is short.
    int Initialize(int nfft, int hop, int nMic, float spacing);
    void Uninitialize();

    // One frame: re, im hold every microphone's spectrum (stride nfft/2 + 1); flags (one per
    // bin) are binarised in place.
    void DO_DOA_estimation(const float *re, const float *im, float *flags);
    int Get_DOA_est_result();
    // Within sub-range `range`; a range the array does not have means all angles.
    int Get_DOA_est_result(int range);
    // Over the ring slots of a wake-up window, weighted by each frame's speech weight.
    int Get_DOA_est_result(int wake, int kick);
    int Get_DOA_est_result(int wake, int kick, int range);
    static int peak_search(const float *values, int n);

    void Calc_rcc();
    void Calc_Rxy(const float *flags);

    float fSoundSpeed = 348.0f;
    float fMicDist = 0.0f;
    uint32_t nUpdate = 0;  // calls; unsigned so that the every-fifth-call test survives a wrap
    int32_t nRate = kRateHz;
    int32_t nFFT = 0;
    int32_t nHop = 0;
    int32_t nBin = 0;
    float fBinHz = 0.0f;
    int32_t nMic = 0;
    int32_t nPair = 0;
    int32_t nPairA[kMaxPairs] = {};
    int32_t nPairB[kMaxPairs] = {};
    float fAngle[kAngles] = {};
    float *pSteerCos = nullptr;  // [spacing multiple - 1][angle][bin]
    float *pSteerSin = nullptr;
    int32_t nRingLen = 0;
    int32_t nRingPos = 0;
    float *pRingResp = nullptr;    // [slot][angle]
    float *pRingWeight = nullptr;  // [slot]
    float fRunResp[kAngles] = {};
    float fFrameResp[kAngles] = {};
    float fFrameWeight = 0.0f;
    float *pSumR = nullptr;  // [pair][bin] running cross-spectrum sums
    float *pSumI = nullptr;
    float fSmoothFast = 0.95f;
    float fSmoothSlow = 0.875f;
    int32_t nRanges = 0;
    int32_t nRangeStart[kMaxRanges] = {};
    int32_t nRangeLen[kMaxRanges] = {};
    float fLastResult = 0.0f;

private:
    const float *pRe = nullptr;
    const float *pIm = nullptr;
    int BestInRange(const float *resp, int range);
};

#endif  // IV_ULA_DOA_ESTIMATOR_H
