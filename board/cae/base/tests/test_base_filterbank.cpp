// Band filter bank: the telling values of the stored tables, the impulse case,
// the transposition of the two mappings and the refused pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filterbank.h"
#include "simd_check.h"

namespace {

// Pins the filter bank to known numbers and checks its optimised mappings against plain per-bin
// loops. Initialize fills per-bin tables that give each bin two neighbouring bands and two
// weights; Freq2Bark scatters bins into bands through them, and Bark2Freq reads bands back into
// bins. The helper below folds one bin's index and weight into a single zero-based place on the
// band axis, so tests can compare one number per bin. The tests build their own bank, and a bank
// must be initialised before its tables are read.
float Position(const MelFilterBank &fb, int bin) { return (float)(fb.pLeftIdx[bin] - 1) + fb.pRightW[bin]; }

TEST(BaseFilterBank, PostFilterPairTellingValues) {
    MelFilterBank fb;
    ASSERT_EQ(0, fb.Initialize(16000, 256, 24));
    // Bin 4 sits at 1.3294, so its pLeftIdx is 2 and its pRightW 0.3294: the index names the upper
    // of the two bands, and the weight is that band's share.
    const float first[5] = {0.0f, 0.3331f, 0.6659f, 0.9981f, 1.3294f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(first[i], Position(fb, i), 6e-5f) << i;
    EXPECT_NEAR(22.978f, Position(fb, 255), 5e-4f);
    // Entry k is the first bin whose pLeftIdx equals k + 1. Bin 3 at 0.9981 still has index 1,
    // while bin 4 at 1.3294 opens index 2, hence the 4 in second place.
    const int starts[23] = {0,  4,  7,  10, 13, 16, 20,  23,  27,  31,  36, 41,
                            47, 54, 62, 71, 82, 95, 111, 131, 154, 182, 216};
    for (int band = 1; band <= 23; ++band) {
        int firstBin = -1;
        for (int i = 0; i < 256 && firstBin < 0; ++i)
            if (fb.pLeftIdx[i] == band) firstBin = i;
        EXPECT_EQ(starts[band - 1], firstBin) << "band index " << band;
    }
    // Strictly rising positions make each index cover one unbroken run of bins, which is why
    // finding the first bin above is enough. The lower band is the index minus one, and the two
    // weights add up to 1.
    for (int i = 1; i < 256; ++i) {
        EXPECT_GT(Position(fb, i), Position(fb, i - 1));
        EXPECT_EQ(fb.pLeftIdx[i] - 1, fb.pLowIdx[i]);
        EXPECT_FLOAT_EQ(1.0f - fb.pRightW[i], fb.pLowW[i]);
    }
    // Spacing shrinks from a third of a band per bin at the bottom to about 1/45 at the top, so
    // low bands span about three bins and the last ones dozens.
    EXPECT_NEAR(0.333f, Position(fb, 1) - Position(fb, 0), 1e-3f);
    EXPECT_NEAR(0.022f, Position(fb, 255) - Position(fb, 254), 1e-3f);
}

TEST(BaseFilterBank, NetworkPairTellingValues) {
    MelFilterBank fb;
    ASSERT_EQ(0, fb.Initialize(16000, 512, 128));
    const float pos[12] = {0.9197f, 1.8392f, 2.7584f, 3.677f,  4.5947f,  5.5114f,
                           6.4267f, 7.3405f, 8.2525f, 9.1624f, 10.0701f, 10.9753f};
    // Bins 11 and 12 lie at 10.0701 and 10.9753, inside the same band interval, so index 11
    // appears twice. Below them each bin still moves up one band.
    const int index[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11};
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(pos[i], Position(fb, i + 1), 6e-5f) << i + 1;
        EXPECT_EQ(index[i], fb.pLeftIdx[i + 1]) << i + 1;
    }
    EXPECT_EQ(126, fb.pLeftIdx[495]);
    EXPECT_EQ(127, fb.pLeftIdx[496]);
    // The last bin stays under 127, so its upper index is 127, the last valid one for 128 bands.
    EXPECT_NEAR(126.9394f, Position(fb, 511), 6e-5f);
    EXPECT_NEAR(0.920f, Position(fb, 1) - Position(fb, 0), 1e-3f);
    EXPECT_NEAR(0.061f, Position(fb, 511) - Position(fb, 510), 1e-3f);
}

TEST(BaseFilterBank, ImpulseSpreadsOverTwoBands) {
    MelFilterBank fb;
    ASSERT_EQ(0, fb.Initialize(16000, 256, 24));
    // The bands start at 5 so that the exact zeros expected further down prove Freq2Bark
    // overwrites its output instead of adding to it.
    std::vector<float> bins(256, 0.0f), bands(24, 5.0f);
    bins[2] = 1.0f;
    fb.Freq2Bark(bins.data(), bands.data());
    // Bin 2 sits at 0.6659: band 1 receives that share and band 0 the remaining 0.3341.
    EXPECT_NEAR(0.6659f, bands[1], 1e-4f);
    EXPECT_NEAR(0.3341f, bands[0], 1e-4f);
    for (int b = 2; b < 24; ++b) EXPECT_EQ(0.0f, bands[b]);
}

// <Freq2Bark(x), b> equals <x, Bark2Freq(b)> for every pair.
TEST(BaseFilterBank, MappingsAreTransposes) {
    const int pairs[5][2] = {{256, 24}, {256, 64}, {256, 128}, {512, 64}, {512, 128}};
    for (const auto &p : pairs) {
        MelFilterBank fb;
        ASSERT_EQ(0, fb.Initialize(16000, p[0], p[1]));
        std::vector<float> x(p[0]), b(p[1]), fx(p[1]), bb(p[0]);
        // The offset keeps x at 0.5 or above while b changes sign, so neither side of the
        // comparison is trivially zero. The sums run in double to keep the test's own rounding
        // well below the 1e-3 tolerance.
        for (int i = 0; i < p[0]; ++i) x[i] = std::sin(0.37f * i) + 1.5f;
        for (int j = 0; j < p[1]; ++j) b[j] = std::cos(0.91f * j);
        fb.Freq2Bark(x.data(), fx.data());
        fb.Bark2Freq(b.data(), bb.data());
        double lhs = 0, rhs = 0, total = 0;
        for (int j = 0; j < p[1]; ++j) lhs += (double)fx[j] * b[j];
        for (int i = 0; i < p[0]; ++i) rhs += (double)x[i] * bb[i];
        for (int j = 0; j < p[1]; ++j) total += fx[j];
        double sum = 0;
        for (float v : x) sum += v;
        EXPECT_NEAR(lhs, rhs, 1e-3) << p[0] << "/" << p[1];
        EXPECT_NEAR(sum, total, 1e-3);  // every bin's value lands in the bands
    }
}

// Values of every kind the vector checks use, with NaNs and infinities sprinkled in.
std::vector<float> EdgeValues(simdcheck::Kind kind, int n, std::mt19937 &rng, bool specials) {
    std::vector<float> v = simdcheck::Values(kind, n, rng, 1.0f, 1e18f);
    if (specials) {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), -0.0f};
        for (int k = 0; k < n / 16 + 1 && n > 0; ++k) v[rng() % n] = special[rng() % 4];
    }
    return v;
}

// The run sums against the per-bin scatter, bit for bit (both add in VFP in the same order), and
// the vector spreading against the per-bin reads; the bank is set up twice, a second Initialize
// starting over.
TEST(BaseFilterBank, FastMappingsAgreeWithPerBinLoops) {
    const int pairs[5][2] = {{256, 24}, {256, 64}, {256, 128}, {512, 64}, {512, 128}};
    std::mt19937 rng(17);
    // One object goes through all ten setups with no Uninitialize between them. Round two begins
    // with 256/24 straight after 512/128, so anything left over from the larger pair would show
    // up.
    MelFilterBank fb;
    for (int round = 0; round < 2; ++round) {
        for (const auto &p : pairs) {
            ASSERT_EQ(0, fb.Initialize(16000, p[0], p[1]));
            for (const auto &kind : simdcheck::kKinds) {
                for (bool specials : {false, true}) {
                    const std::string what = std::to_string(p[0]) + "/" + std::to_string(p[1]) + " " + kind.name +
                                             (specials ? " +nan/inf" : "");
                    const std::vector<float> x = EdgeValues(kind.kind, p[0], rng, specials);
                    // Opposite fill values make a band that either routine fails to write show up
                    // as a mismatch.
                    std::vector<float> ref(p[1], 7.0f), fast(p[1], -7.0f);
                    fb.Freq2BarkRef(x.data(), ref.data());
                    fb.Freq2Bark(x.data(), fast.data());
                    EXPECT_EQ(0, std::memcmp(ref.data(), fast.data(), ref.size() * sizeof(float))) << what;
                    // Several inputs at once (the input itself among them), every count up to 7.
                    for (int count = 1; count <= 7; ++count) {
                        std::vector<std::vector<float>> ins, outs;
                        for (int c = 0; c < count; ++c) {
                            // The already checked x takes the middle place, index 0 for a count of
                            // 1 and index 3 for 7; the other inputs are drawn afresh, so a mix-up
                            // between inputs becomes visible.
                            ins.push_back(c == count / 2 ? x : EdgeValues(kind.kind, p[0], rng, specials));
                            outs.emplace_back(p[1], -9.0f);
                        }
                        // Pointers are gathered in a second pass, once both outer vectors have
                        // stopped growing.
                        std::vector<const float *> inPtr;
                        std::vector<float *> outPtr;
                        for (int c = 0; c < count; ++c) {
                            inPtr.push_back(ins[c].data());
                            outPtr.push_back(outs[c].data());
                        }
                        fb.Freq2Bark(inPtr.data(), outPtr.data(), count);
                        // Bit for bit, but that a NaN may carry another sign or payload (the compiler
                        // orders the operands of each addition as it likes).
                        for (int c = 0; c < count; ++c) {
                            std::vector<float> one(p[1], 7.0f);
                            fb.Freq2BarkRef(ins[c].data(), one.data());
                            for (int j = 0; j < p[1]; ++j) {
                                const bool same = std::memcmp(&one[j], &outs[c][j], sizeof(float)) == 0 ||
                                                  (std::isnan(one[j]) && std::isnan(outs[c][j]));
                                EXPECT_TRUE(same) << what << " input " << c << " of " << count << " band " << j << ": "
                                                  << one[j] << " and " << outs[c][j];
                            }
                        }
                    }

                    const std::vector<float> b = EdgeValues(kind.kind, p[1], rng, specials);
                    std::vector<float> back(p[0], 7.0f), vec(p[0], -7.0f);
                    fb.Bark2FreqRef(b.data(), back.data());
                    fb.Bark2Freq(b.data(), vec.data());
                    // Unlike the band sums, this result goes through the simdcheck comparison with
                    // an allowance, not through memcmp.
                    simdcheck::ExpectAgree(back, vec, 0, simdcheck::FlushAllowance(1.0f), "Bark2Freq " + what);
                }
            }
        }
    }
}

// A refused pair still records the requested sizes, but leaves bInit false and the table pointer
// null. Uninitialize returns 0 even then, and the same object can afterwards take a supported
// pair.
TEST(BaseFilterBank, UnknownPairIsRefused) {
    MelFilterBank fb;
    EXPECT_EQ(-1, fb.Initialize(16000, 512, 24));
    EXPECT_FALSE(fb.bInit);
    EXPECT_EQ(512, fb.nBins);
    EXPECT_EQ(24, fb.nBands);
    EXPECT_EQ(nullptr, fb.pLowIdx);
    EXPECT_EQ(0, fb.Uninitialize());
    ASSERT_EQ(0, fb.Initialize(16000, 256, 24));
    EXPECT_TRUE(fb.bInit);
    EXPECT_EQ(0, fb.Uninitialize());
    EXPECT_FALSE(fb.bInit);
}

}  // namespace
