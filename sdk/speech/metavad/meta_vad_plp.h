// The model VAD's PLP front-end: 12 liftered cepstra and the log prediction error of one frame.
#ifndef XELU_SPEECH_METAVAD_META_VAD_PLP_H
#define XELU_SPEECH_METAVAD_META_VAD_PLP_H

#include <cstdint>
#include <vector>

constexpr int kPlpChannels = 24;
constexpr int kPlpOrder = 12;
constexpr int kPlpLifter = 22;
constexpr int kPlpStatics = 13;  // c1..c12, ln E
constexpr float kPlpPreEmphasis = 0.97f;
constexpr float kPlpCompression = 0.33f;

struct MetaVadFeature {
    bool bRemoveMean = true;
    int nChannels = kPlpChannels;
    int nOrder = kPlpOrder;
    int nLifter = kPlpLifter;
    float fPreEmphasis = kPlpPreEmphasis;
    float fLowHz = 0.0f;
    float fHighHz = 0.0f;
    int nSampleRate = 0;
    int nShiftSamples = 0;              // 80 or 160
    int nFrameSamples = 0;              // 160 or 320
    int nFftSize = 0;                   // 256 or 512
    std::vector<float> window;          // Hamming, nFrameSamples
    std::vector<float> centreHz;        // channel centres
    std::vector<int> binChannel;        // per bin 1 .. nFft/2 - 1: the upper channel of its pair (0..24)
    std::vector<float> binWeight;       // per bin: the lower channel's share
    std::vector<float> loudness;        // equal-loudness weight per channel
    std::vector<float> idftCos;         // (nOrder + 1) x (nChannels + 2): cos(pi j k / (nChannels + 1))
    std::vector<float> lifter;          // per cepstrum 1..nOrder
    std::vector<float> fftCos, fftSin;  // twiddles, nFftSize / 2
    std::vector<int> bitReverse;        // nFftSize
    // Work buffers, sized once.
    std::vector<float> re, im, channels, aud, autoCorr, lpc, lpcTmp;
};

// Builds the tables for 8000 or 16000 Hz; false for another rate.
bool MetaVadFeatureInit(MetaVadFeature* pFeature, int nSampleRate);
// Computes the 13 static values of one frame of nFrameSamples samples.
void MetaVadFeatureFrame(MetaVadFeature* pFeature, const int16_t* pSamples, float* pOut);

#endif
