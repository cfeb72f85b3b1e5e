// OM-LSA speech-presence estimator: per-bin noise tracking by minimum-controlled
// recursive averaging, OM-LSA gain, 11-point smoothing across frequency and a
// speech flag per bin where the smoothed gain exceeds 0.5.
#ifndef IV_VAD_BY_OMLSA_H
#define IV_VAD_BY_OMLSA_H

#include <cstdint>

// out[m] = sum_i a[i] * b[m - i], m = 0 .. na + nb - 2.
void conv_VADbyOMLSA(const float *a, const float *b, float *out, int na, int nb);

// OM-LSA gain per bin: gain = min(xi / (1 + xi) exp(E(v) / 2), 1), v clamped to [0.001, 1000] and E
// the rule's approximation of the exponential integral. Four lanes at a time with the vector
// exponential and logarithm (ivVecMath.h); the Ref form with libm, which it follows within the
// approximations' few ULP (exp of E/2, up to 3.15, grows them to about 20 ULP of a gain at worst).
void OmlsaGains(const float *xi, const float *v, float *gain, int n);
void OmlsaGainsRef(const float *xi, const float *v, float *gain, int n);

class VadByOmlsa {
public:
    static constexpr int kHalfWin = 5;     // half-width of the gain smoothing
    static constexpr int kWinLen = 11;     // taps of the gain smoothing
    static constexpr int kPadLead = 10;    // zeros before the band in pGainPad
    static constexpr int kSlotBins = 257;  // bins of the slot form

    VadByOmlsa() {}
    ~VadByOmlsa();
    VadByOmlsa(const VadByOmlsa &) = delete;
    VadByOmlsa &operator=(const VadByOmlsa &) = delete;

    // Allocates and clears all state for an nFFT-point spectrum.
    void Initialization(int nFFT);
    void Uninitialization();

    // Full update from nBin real and imaginary parts: flags in slot 0 of
    // pSpeechFlag and fSpeechRatio.
    void UpdataVad(const float *re, const float *im);
    // Noise tracking only (pPower, the smoothed powers, the noise estimate).
    void UpdataVad_MicDre(const float *re, const float *im);
    void UpdataVad_GscDre(const float *re, const float *im);
    // Full update of 257 bins taken from entries 257..513 of the inputs;
    // flags into slot `slot` (0 or 1) and the ratio into fSlotRatio[slot].
    void UpdataVad(const float *re, const float *im, int slot);
    // Full update with an interference floor from a second spectrum.
    void UpdataVad(const float *re, const float *im, const float *refRe, const float *refIm, float factor);

    // Steps of the slot form.
    void Calc_lamda();
    void Calc_prior();
    void Calc_math();
    void Calc_conv();
    void Calc_vad(int slot);

    int32_t nFrame = 0;
    int32_t nFFT = 0;
    int32_t nBin = 0;
    float *pGainConv = nullptr;
    float *pPower = nullptr;
    float *pPowerF = nullptr;
    float *pPowerS = nullptr;
    float *pPowerMin = nullptr;
    float *pPowerTmp = nullptr;
    float *pPrioriSnr = nullptr;
    float *pPostSnr = nullptr;
    float *pPostSnrPrev = nullptr;
    float *pRefFloor = nullptr;
    float *pV = nullptr;
    float *pNoisePsd = nullptr;
    float *pGain = nullptr;
    float *pGainSq = nullptr;
    float fGainAlpha = 0.0f;
    float *pGainSmooth = nullptr;
    float *pGainPad = nullptr;
    int32_t nHalfWin = 0;
    int32_t nWinLen = 0;
    float *pLocalWin = nullptr;
    float *pGlobalWinPad = nullptr;
    float *pGlobalWin = nullptr;
    float *pGainCentred = nullptr;
    float *pSpeechFlag = nullptr;
    float fSpeechRatio = 0.0f;
    float fSlotRatio[2] = {0.0f, 0.0f};

private:
    void TrackNoise(int nBins, bool neighboursFirst);  // steps 2..5 on pPower
    void PowerOf(const float *re, const float *im, int nBins);
    void Decide(float *flags, int nBins, float *ratio);
};

#endif  // IV_VAD_BY_OMLSA_H
