// Post-filter: the constants of a silent hop, the Nyquist bin, gain bounds, the minimum-
// search windows and the interference estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ivPostFilter.h"

namespace {

// A 512-point real transform has 512 / 2 + 1 = 257 bins, with bin 256 the Nyquist bin. Several
// checks stop at 256 because that bin is handled apart.
constexpr int kBins = 257;

// Holds one filter and its buffers. A test fills re, im and intf, calls Run, then reads outR, outI
// and the filter's own arrays. State carries over between calls, so a fresh start needs a new
// PfBench.
struct PfBench {
    explicit PfBench(int map) : re(kBins), im(kBins), outR(kBins), outI(kBins), intf(kBins) {
        // ASSERT_EQ cannot be used in a constructor, so a failed initialization is reported but
        // the test runs on.
        EXPECT_EQ(pf.Initialize(512, 0, 0, map, &config), 0);
    }
    void Run() {
        PFIO io{re.data(), im.data(), outR.data(), outI.data(), nullptr, intf.data(), nullptr, 0};
        pf.PFProcess(&io);
    }
    void Noise(std::mt19937 &rng, float scale) {
        std::normal_distribution<float> n(0.0f, scale);
        for (int k = 0; k < kBins; ++k) {
            re[k] = n(rng);
            im[k] = n(rng);
        }
    }
    POST_Config config;
    PostFilter pf;
    std::vector<float> re, im, outR, outI, intf;
};

}  // namespace

TEST(BeamPostFilter, SilentInputConstants) {
    PfBench b(1);
    // Expected gain for prior 0.1 and v 0.001: 0.1 / 1.1 = 1/11, times exp(0.5 * (6.9 - 0.6)) =
    // exp(3.15), about 2.12.
    const float gH1 = static_cast<float>(1.0 / 11.0 * std::exp(0.5 * (-2.3 * std::log10(0.001) - 0.6)));
    for (int hop = 0; hop < 3; ++hop) {
        b.Run();
        for (int k = 0; k < 256; ++k) ASSERT_EQ(b.pf.pTotalNoise[k], 1.0f) << k;
        // These arrays run past the 257 bins, and the extra entries must settle at the same
        // constants.
        for (int i = 0; i < 280; ++i) {
            ASSERT_EQ(b.pf.pPostSnr[i], 0.0f) << i;
            ASSERT_FLOAT_EQ(b.pf.pPrior[i], 0.1f) << i;
            ASSERT_FLOAT_EQ(b.pf.pV[i], 0.001f) << i;
            ASSERT_NEAR(b.pf.pGainH1[i], gH1, 1e-5f * gH1) << i;
        }
        for (int k = 0; k < kBins; ++k) {
            ASSERT_EQ(b.outR[k], 0.0f);
            ASSERT_EQ(b.outI[k], 0.0f);
        }
    }
}

TEST(BeamPostFilter, NyquistBinAndGainBounds) {
    for (int map : {0, 1}) {
        PfBench b(map);
        std::mt19937 rng(11);
        for (int hop = 0; hop < 300; ++hop) {
            // Noise with bursts of a loud tone complex, and interference on some hops.
            b.Noise(rng, 200.0f);
            // Tones sound in hops 20 to 39, 60 to 79 and so on, so the gain is tested through
            // onsets and decays.
            if ((hop / 20) % 2) {
                for (int k = 20; k < 200; k += 9) b.re[k] += 20000.0f;
            }
            for (int k = 0; k < kBins; ++k) b.intf[k] = (hop % 7 == 0) ? 1e6f : 0.0f;
            const std::vector<float> inR = b.re, inI = b.im;
            b.Run();
            ASSERT_EQ(b.outR[256], map ? 0.3f * inR[256] : 0.0f);
            ASSERT_EQ(b.outI[256], map ? 0.3f * inI[256] : 0.0f);
            for (int k = 0; k < 256; ++k) {
                ASSERT_GE(b.pf.pGain[k], 0.0f);
                ASSERT_LE(b.pf.pGain[k], 2.5f);
                // Near-zero inputs are skipped, since dividing by them would magnify rounding
                // beyond the 1e-5 tolerance.
                if (std::fabs(inR[k]) > 1.0f) {
                    const float g = b.outR[k] / inR[k];
                    ASSERT_GE(g, map ? 0.3f - 1e-5f : 0.0f) << k;
                    ASSERT_LE(g, map ? 2.3125f + 1e-5f : 2.5f + 1e-5f) << k;
                }
            }
        }
    }
}

TEST(BeamPostFilter, MinimumSearchWindows) {
    PfBench b(0);
    std::mt19937 rng(12);
    for (int hop = 1; hop <= 205; ++hop) {
        b.Noise(rng, 100.0f);
        b.Run();
        // hop counts from 1, so each limit is the last hop that uses that window.
        const int expected = hop <= 9 ? 3 : hop <= 49 ? 10 : hop <= 199 ? 80 : 32;
        ASSERT_EQ(b.pf.nMinWin, expected) << hop;
        // At a window's end the running minimum restarts from the current power. This fires at
        // hops 3, 6, 9, 10, 20, 30, 40, 80 and 160; the next multiple of 32 is 224, beyond the
        // loop.
        if (hop % expected == 0) {
            for (int k = 0; k < kBins; ++k) ASSERT_EQ(b.pf.pMinRun[k], b.pf.pPowRec[k]);
        }
    }
}

// Bursts of echo on a quiet noise floor pass as speech unless the caller reports their power
// as interference; then the gain in the bursts drops to the floor.
TEST(BeamPostFilter, InterferenceEstimateSuppressesEcho) {
    // Both filters get identical spectra; only told receives a nonzero intf, so any difference in
    // gain comes from it.
    PfBench plain(0), told(0);
    std::mt19937 rng(13);
    std::normal_distribution<float> n(0.0f, 1.0f);
    double gPlain = 0.0, gTold = 0.0;
    for (int hop = 0; hop < 200; ++hop) {
        const bool burst = (hop / 10) % 2 == 1;
        for (int k = 0; k < kBins; ++k) {
            float r = 100.0f * n(rng), i = 100.0f * n(rng);
            const float er = burst ? 3000.0f * n(rng) : 0.0f, ei = burst ? 3000.0f * n(rng) : 0.0f;
            plain.re[k] = told.re[k] = r + er;
            plain.im[k] = told.im[k] = i + ei;
            // Twice the exact echo power of this bin, and zero between bursts.
            told.intf[k] = 2.0f * (er * er + ei * ei);
        }
        plain.Run();
        told.Run();
        // Gains are summed only from hop 110 on, after the filters have had time to adapt.
        if (burst && hop >= 100) {
            for (int k = 10; k < 250; ++k) {
                gPlain += plain.pf.pGain[k];
                gTold += told.pf.pGain[k];
            }
        }
    }
    EXPECT_LT(gTold, 0.3 * gPlain);
}

TEST(BeamPostFilter, RefusesUnsupportedLength) {
    POST_Config config;
    PostFilter pf;
    EXPECT_EQ(pf.Initialize(1024, 0, 0, 1, &config), -1);
}
