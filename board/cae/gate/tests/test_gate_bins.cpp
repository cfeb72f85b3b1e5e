// The output gate, the talker guard and the chief beam's stretch on single bins: what each keeps, drops or restores, at
// the ratios' edges and on values that are not numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "OutputGate.h"

namespace {

TEST(OutputGate, OutputBinsFarUnderTheEchoEstimateAreDropped) {
    const float r = outgate::kEchoGate;
    const struct {
        float re, im, echoRe, echoIm;
        bool kept;
    } cases[] = {
        {1.0f, 1.0f, 10.0f, 0.0f, false},           // 2 against 100: residual echo
        {0.0f, 0.0f, 10.0f, 0.0f, true},            // already silent
        {5.0f, 0.0f, 10.0f, 0.0f, true},            // exactly at the ratio (25 = 0.25 * 100)
        {4.9f, 0.0f, 0.0f, 10.0f, false},           // just under it
        {8.0f, 6.0f, 10.0f, 0.0f, true},            // a talker as loud as the estimate
        {1e-3f, 0.0f, 0.0f, 0.0f, true},            // no loudspeaker: no estimate
        {NAN, 0.0f, 10.0f, 0.0f, true},             // never compares as smaller
        {1.0f, 0.0f, NAN, 0.0f, true},              // an estimate that is not a number
        {-30000.0f, 20000.0f, 1e5f, -1e5f, false},  // large values, no overflow
    };
    for (const auto& c : cases) {
        float re = c.re, im = c.im;
        outgate::GateUnderEcho(&re, &im, &c.echoRe, &c.echoIm, r, 1);
        SCOPED_TRACE(testing::Message() << c.re << " " << c.im << " against " << c.echoRe << " " << c.echoIm);
        if (c.kept) {
            EXPECT_TRUE((std::isnan(c.re) && std::isnan(re)) || re == c.re);
            EXPECT_EQ(im, c.im);
        } else {
            EXPECT_EQ(re, 0.0f);
            EXPECT_EQ(im, 0.0f);
        }
    }
}

// A bin before the masks, after them, the echo estimate, and what the function must leave of it with
// its ratio and its gain or stretch.
struct MaskedBin {
    float preRe, preIm, re, im, echoRe, echoIm;
    float wantRe, wantIm;
};

using MaskedBinFn = void (*)(float*, float*, const float*, const float*, const float*, const float*, float, float, int);

template <size_t N>
void ExpectMaskedBins(const MaskedBin (&cases)[N], MaskedBinFn apply, float ratio, float value) {
    for (const MaskedBin& c : cases) {
        float re = c.re, im = c.im;
        apply(&re, &im, &c.preRe, &c.preIm, &c.echoRe, &c.echoIm, ratio, value, 1);
        SCOPED_TRACE(testing::Message() << c.preRe << " " << c.preIm << " masked to " << c.re << " " << c.im
                                        << " against " << c.echoRe << " " << c.echoIm);
        EXPECT_NEAR(re, c.wantRe, 1e-5f * std::fabs(c.wantRe));
        EXPECT_NEAR(im, c.wantIm, 1e-5f * std::fabs(c.wantIm));
    }
}

TEST(OutputGate, BinsFarOverTheEchoEstimateKeepPartOfTheirPower) {
    // The table's own ratio and gain, so that retuning the engine's leaves it standing.
    const float r = 4.0f, g = 0.3f;
    const MaskedBin cases[] = {
        {10.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 3.0f, 0.0f},                       // 100 against 1, masked to -20 dB
        {10.0f, 0.0f, 5.0f, 0.0f, 1.0f, 0.0f, 5.0f, 0.0f},                       // the masks took less than 10.5 dB
        {10.0f, 0.0f, 3.0f, 0.0f, 1.0f, 0.0f, 3.0f, 0.0f},                       // exactly at the gain
        {6.0f, -8.0f, 0.06f, -0.08f, 0.0f, 4.0f, 1.8f, -2.4f},                   // raised in the phase it had
        {10.0f, 0.0f, 1.0f, 0.0f, 5.0f, 0.0f, 1.0f, 0.0f},                       // exactly at the ratio (100 = 4 * 25)
        {10.0f, 0.0f, 1.0f, 0.0f, 5.1f, 0.0f, 1.0f, 0.0f},                       // under it: residual echo
        {1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.3f},                        // no estimate in this bin
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},                        // silent before the masks
        {NAN, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},                         // never compares as larger
        {10.0f, 0.0f, 1.0f, 0.0f, NAN, 0.0f, 1.0f, 0.0f},                        // an estimate that is not a number
        {-30000.0f, 20000.0f, -3.0f, 2.0f, 100.0f, -100.0f, -9000.0f, 6000.0f},  // large values
    };
    ExpectMaskedBins(cases, outgate::GuardOverEcho, r, g);
}

TEST(OutputGate, MasksOfBinsFarOverTheEchoEstimateAreStretched) {
    // Ratio 16 and stretch 0.5: a gain g becomes min(2 g, 1) where the bin stood over 16 times the
    // estimate before the masks.
    const float r = 16.0f, s = 0.5f;
    const MaskedBin cases[] = {
        {10.0f, 0.0f, 3.0f, 0.0f, 1.0f, 0.0f, 6.0f, 0.0f},    // 100 against 1: 0.3 -> 0.6
        {6.0f, -8.0f, 1.2f, -1.6f, 0.0f, 1.0f, 2.4f, -3.2f},  // in the phase it had
        {10.0f, 0.0f, 5.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f},   // exactly half: to 1
        {10.0f, 0.0f, 8.0f, 0.0f, 1.0f, 0.0f, 10.0f, 0.0f},   // over half: no more than 1
        {10.0f, 0.0f, 3.0f, 0.0f, 2.5f, 0.0f, 3.0f, 0.0f},    // exactly at the ratio: as masked
        {10.0f, 0.0f, 3.0f, 0.0f, 2.4f, 0.0f, 6.0f, 0.0f},    // just over it
        {1.0f, 1.0f, 0.1f, 0.1f, 0.0f, 0.0f, 0.2f, 0.2f},     // no estimate in this bin
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},     // silent before the masks
        {10.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f},    // masked to nothing stays so
        {NAN, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f},      // never compares as larger
        {10.0f, 0.0f, 1.0f, 0.0f, NAN, 0.0f, 1.0f, 0.0f},     // an estimate that is not a number
        {-30000.0f, 20000.0f, -3000.0f, 2000.0f, 100.0f, -100.0f, -6000.0f, 4000.0f},  // large values
    };
    ExpectMaskedBins(cases, outgate::StretchOverEcho, r, s);
}

TEST(OutputGate, TheHeldEstimateGatesWhatTheEchoLeavesAfterItFalls) {
    // One bin frame by frame, with the table's own ratio and fall: the held power is the larger of
    // the estimate's and the fallen held power.
    const float r = 0.25f, decay = 0.5f;
    const struct {
        float re, echoRe;
        float held;  // after the frame
        bool kept;
    } frames[] = {
        {1.0f, 0.0f, 0.0f, true},        // nothing heard yet: nothing gated
        {4.0f, 10.0f, 100.0f, false},    // 16 against 25
        {3.0f, 0.0f, 50.0f, false},      // the estimate gone, its echo not: 9 against 12.5
        {3.0f, 0.0f, 25.0f, true},       // 9 against 6.25: it has fallen far enough
        {2.0f, 4.0f, 16.0f, true},       // an estimate over the fallen hold takes its place
        {1.0f, NAN, 8.0f, false},        // not a number: the hold falls and still gates
        {1.0f, 0.0f, 4.0f, true},        // 1 against 1: at the ratio
        {0.0f, 100.0f, 10000.0f, true},  // already silent
        {30.0f, 0.0f, 5000.0f, false},   // 900 against 1250
    };
    float held = 0.0f;
    int k = 0;
    for (const auto& f : frames) {
        float re = f.re, im = 0.0f;
        const float echoIm = 0.0f;
        outgate::GateUnderHeldEcho(&re, &im, &f.echoRe, &echoIm, &held, decay, r, 1);
        SCOPED_TRACE(testing::Message() << "frame " << k++);
        EXPECT_FLOAT_EQ(held, f.held);
        EXPECT_EQ(re, f.kept ? f.re : 0.0f);
        EXPECT_EQ(im, 0.0f);
    }
}

// In a silence after loud echo the held power falls as held * decay^frames (the closed form, in
// double) down to kHeldEchoFloor and is 0 under it, never a subnormal float; an estimate whose power
// is itself subnormal holds nothing.
TEST(OutputGate, TheHeldEstimateFallsToZeroWithoutSubnormals) {
    const float floor = outgate::kHeldEchoFloor;
    for (const float decay : {outgate::kEchoHoldDecay, 0.5f, 1.0f / (1 << 26)}) {
        SCOPED_TRACE(testing::Message() << "decay " << decay);
        const float loud = 1e12f, silent = 0.0f;
        float held = 0.0f, re = 0.0f, im = 0.0f;
        outgate::GateUnderHeldEcho(&re, &im, &loud, &silent, &held, decay, 0.25f, 1);
        ASSERT_EQ(held, 1e24f);
        double expected = 1e24;
        int frames = 0;
        for (; held != 0.0f && frames < 1000; ++frames) {
            outgate::GateUnderHeldEcho(&re, &im, &silent, &silent, &held, decay, 0.25f, 1);
            expected *= decay;
            ASSERT_NE(std::fpclassify(held), FP_SUBNORMAL) << "frame " << frames;
            if (held != 0.0f) EXPECT_NEAR(held / expected, 1.0, 1e-4) << "frame " << frames;
        }
        // 0 once the closed form is under the floor, not before.
        EXPECT_LT(expected, floor * 1.001);
        EXPECT_GT(expected, floor * decay * 0.999);
        const float faint = 1e-20f;  // a power of 1e-40
        outgate::GateUnderHeldEcho(&re, &im, &faint, &silent, &held, decay, 0.25f, 1);
        EXPECT_EQ(held, 0.0f);
    }
}

}  // namespace
