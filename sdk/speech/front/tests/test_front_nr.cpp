// The noise reduction: its size protocol, bad input, the first frame after reset and the band it keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "es_denoise.h"
#include "fix_math.h"
#include "front_signals.h"

namespace {

struct Denoiser {
    Denoiser() : block(kFixFrontNRBytes + 3) {
        int32_t size = kFixFrontNRBytes;
        status = ivXELUFixFrontVAD_AiNR_Create(block.data() + 1, &size);  // any 4-byte misalignment
    }
    void* obj() { return block.data() + 1; }
    std::vector<uint8_t> block;
    int status;
};

// Output energy of the first `frames` frames of a tone that starts after half a second of low noise,
// when the denoiser sees the onset as speech.
double OnsetEnergy(double hz, int frames) {
    Denoiser d;
    const std::vector<int16_t> pcm = Signal().Quiet(50, 30).Tone(frames + 2, hz, 8000).Samples();
    double total = 0;
    for (int k = 0; k < 50 + frames; ++k) {
        int32_t e = 0, e8 = 0, noise = 0;
        EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), pcm.data() + k * kShift, 256, &e, &e8, &noise), 0);
        if (k >= 50) total += static_cast<uint32_t>(e);
    }
    return total;
}

}  // namespace

TEST(FrontNr, SizeQueryAndSmallBlock) {
    int32_t size = 0;
    EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Create(nullptr, &size), 1);
    EXPECT_EQ(size, 17048);
    std::vector<uint8_t> block(17048);
    size = 17047;
    EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Create(block.data(), &size), 2);
    size = 17048;
    EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Create(block.data(), &size), 0);
    const FixFrontNRState* st = FixFrontNRStateOf(block.data());
    EXPECT_EQ(st->nFirstBin, 4);
    EXPECT_EQ(st->nLastBin, 80);
    EXPECT_EQ(st->nBias, 50000);
    for (int k = 0; k < kNrBins; ++k) EXPECT_EQ(st->pK[k], 1024);
}

TEST(FrontNr, BadInputGivesThreeAndNoEnergy) {
    Denoiser d;
    ASSERT_EQ(d.status, 0);
    std::vector<int16_t> pcm(256, 1000);
    int32_t e = 123, e8 = 456, noise = 0;
    EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), pcm.data(), 255, &e, &e8, &noise), 3);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(e8, 0);
    EXPECT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), nullptr, 256, &e, &e8, &noise), 3);
    EXPECT_EQ(FixFrontNRStateOf(d.obj())->nFrame, 0);
}

TEST(FrontNr, FirstFrameAfterResetHasUnitPosteriorSnrInEveryBin) {
    // With gamma = 1 the a-priori SNR is 0.9 (0.9 K + 0, K = 1) in every bin, and its average starts
    // at 0.3 x 0.9: the same in every bin, whatever the spectrum of the frame.
    const int32_t xi = FixMul(1024, 29491);
    const int32_t zeta = FixMul(xi, 9830);
    for (double hz : {250.0, 1000.0, 3000.0}) {
        Denoiser d;
        const std::vector<int16_t> pcm = Signal().Quiet(1, 300).Tone(2, hz, 5000).Samples();
        std::vector<int16_t> frame(pcm.begin() + 100, pcm.begin() + 356);
        int32_t e = 0, e8 = 0, noise = 0;
        ASSERT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), frame.data(), 256, &e, &e8, &noise), 0);
        const FixFrontNRState* st = FixFrontNRStateOf(d.obj());
        for (int k = 0; k < kNrBins; ++k) ASSERT_EQ(st->pZetaBar[k], zeta) << hz << " Hz, bin " << k;
        // After a reset the next frame is a first frame again.
        ivXELUFixFrontVAD_AiNR_Reset(d.obj());
        ASSERT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), pcm.data() + 200, 256, &e, &e8, &noise), 0);
        for (int k = 0; k < kNrBins; ++k) ASSERT_EQ(st->pZetaBar[k], zeta) << hz << " Hz after reset, bin " << k;
    }
}

TEST(FrontNr, TonesOutsideTheKeptBandGiveNearlyNoEnergy) {
    // Bins 4..80 are 250 Hz .. 5 kHz at 16 kHz; a 1 kHz onset of the same level is the yardstick.
    const double inBand = OnsetEnergy(1000.0, 3);
    ASSERT_GT(inBand, 0.0);
    for (double hz : {100.0, 6000.0}) {
        const double out = OnsetEnergy(hz, 3);
        EXPECT_LT(out, inBand * 1e-3) << hz << " Hz: " << 10 * std::log10(out / inBand + 1e-30) << " dB";
    }
}

TEST(FrontNr, LoudAndSilentInputStayInRange) {
    // Full-scale square waves, silence and single impulses: the output stays within its saturation and
    // the noise level is a mean SNR, never negative.
    Denoiser d;
    std::vector<int16_t> frame(256);
    for (int k = 0; k < 200; ++k) {
        for (int j = 0; j < 256; ++j) {
            const int kind = k % 4;
            frame[j] = kind == 0   ? static_cast<int16_t>((j / 4) % 2 ? 32767 : -32768)
                       : kind == 1 ? 0
                       : kind == 2 ? static_cast<int16_t>(j == k % 256 ? 32767 : 0)
                                   : static_cast<int16_t>(((j * 7919 + k * 104729) % 65536) - 32768);
        }
        int32_t e = 0, e8 = 0, noise = -1;
        ASSERT_EQ(ivXELUFixFrontVAD_AiNR_Process(d.obj(), frame.data(), 256, &e, &e8, &noise), 0);
        EXPECT_GE(noise, 0);
        const FixFrontNRState* st = FixFrontNRStateOf(d.obj());
        for (int j = 0; j < 256; ++j) ASSERT_LE(std::abs(st->pOut[j]), 32760);
    }
}
