// Generalised sidelobe canceller: first-call identity, gating, weight limits, the output
// rule, the smoothed powers and real cancellation of a coherent interferer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "GSC.h"

namespace {

constexpr int kBins = 257;
constexpr int kRefs = 5;

// One canceller with the buffers for a call. Both gates start at 1, fully open, and a test closes
// those it wants to hold still. The stage given here has to match the flag given to Run: 0 with
// FixNull, 1 without, as every test pairs them.
struct Bench {
    explicit Bench(int stage)
        : yr(kBins),
          yi(kBins),
          xr(kRefs * kBins),
          xi(kRefs * kBins),
          outR(kBins),
          outI(kBins),
          noise(kBins, 1.0f),
          source(kBins, 1.0f),
          br(kRefs * kBins),
          bi(kRefs * kBins) {
        gsc.Initialization(kBins, 6, kRefs, stage);
    }
    // Leaves the gates alone, so gates set by a test stay in force over later calls.
    void Fill(std::mt19937 &rng, float scale) {
        std::normal_distribution<float> n(0.0f, scale);
        for (auto *v : {&yr, &yi, &xr, &xi})
            for (float &x : *v) x = n(rng);
    }
    // Built anew for each Run, so the pointers stay right even if a test has assigned new contents
    // to the vectors. The order is that of the GSCIO members.
    GSCIO IO() {
        return GSCIO{yr.data(),   yi.data(),   xr.data(),    xi.data(),     0,         nullptr,
                     outR.data(), outI.data(), noise.data(), source.data(), br.data(), bi.data()};
    }
    void Run(bool fixNull) {
        GSCIO io = IO();
        if (fixNull)
            gsc.GSCProcess_FixNull(&io);
        else
            gsc.GSCProcess(&io);
    }
    // Returns a copy, so it can be compared with the weights after a later call. The parts follow
    // each other as blocking real, blocking imaginary, canceller real, canceller imaginary, each
    // with kRefs rows of kBins.
    std::vector<float> Weights() const {
        std::vector<float> w;
        for (const float *p : {gsc.pBlockWR, gsc.pBlockWI, gsc.pCancWR, gsc.pCancWI})
            w.insert(w.end(), p, p + kRefs * kBins);
        return w;
    }
    GSC gsc;
    std::vector<float> yr, yi, xr, xi, outR, outI, noise, source, br, bi;
};

}  // namespace

class BeamGscForms : public ::testing::TestWithParam<bool> {};

TEST_P(BeamGscForms, FirstCallPassesPrimaryAndReferences) {
    const bool fixNull = GetParam();
    Bench b(fixNull ? 0 : 1);
    std::mt19937 rng(1);
    b.Fill(rng, 100.0f);
    b.Run(fixNull);
    // Exact equality although both gates are open: whatever the weights learn during this call
    // must not yet show in its output.
    EXPECT_EQ(b.outR, b.yr);
    EXPECT_EQ(b.outI, b.yi);
    if (!fixNull) {  // the first stage blocks again with the weights it has just learnt
        EXPECT_EQ(b.br, b.xr);
        EXPECT_EQ(b.bi, b.xi);
    }
}

TEST_P(BeamGscForms, ZeroGatesFreezeTheirWeights) {
    const bool fixNull = GetParam();
    Bench b(fixNull ? 0 : 1);
    std::mt19937 rng(2);
    // Warm-up, so that the weights have moved away from their start. Otherwise a frozen weight
    // could not be told from one that was reset.
    for (int call = 0; call < 5; ++call) {
        b.Fill(rng, 50.0f);
        b.Run(fixNull);
    }
    // Bins with source weight 0 keep their blocking weights, bins with noise weight 0
    // keep their canceller weights; the others move.
    for (int k = 0; k < kBins; ++k) {
        // The two patterns repeat every six bins and give all four combinations: bin 0 has both
        // gates open, bin 1 neither, bin 2 only the source gate, bin 3 only the noise gate.
        b.source[k] = k % 2 ? 0.0f : 1.0f;
        b.noise[k] = k % 3 ? 0.0f : 1.0f;
    }
    const std::vector<float> before = b.Weights();
    b.Fill(rng, 50.0f);
    b.Run(fixNull);
    const std::vector<float> after = b.Weights();
    int movedBlock = 0, movedCanc = 0;
    for (int part = 0; part < 4; ++part) {
        for (int m = 0; m < kRefs; ++m) {
            for (int k = 0; k < kBins; ++k) {
                // Index into the layout of Weights(): part 2, reference 1, bin 3 gives (2 * 5 + 1)
                // * 257 + 3 = 2830.
                const size_t i = (part * kRefs + m) * kBins + k;
                const bool frozen = part < 2 ? b.source[k] == 0.0f : b.noise[k] == 0.0f;
                if (frozen) {
                    // Compared exactly, since a closed gate must stop the update altogether and
                    // not merely make it small.
                    ASSERT_EQ(after[i], before[i]) << part << " " << k;
                } else {
                    (part < 2 ? movedBlock : movedCanc) += after[i] != before[i];
                }
            }
        }
    }
    // Guards against passing because nothing adapts. The 129 even bins give 1290 free blocking
    // values, of which more than 642 must move; the 86 multiples of three give 860 free canceller
    // values, of which more than 321 must.
    EXPECT_GT(movedBlock, kRefs * kBins / 2);
    EXPECT_GT(movedCanc, kRefs * kBins / 4);
}

TEST_P(BeamGscForms, SilenceLeavesWeightsAndOutputsZero) {
    const bool fixNull = GetParam();
    Bench b(fixNull ? 0 : 1);
    std::mt19937 rng(3);
    for (int call = 0; call < 4; ++call) {
        b.Fill(rng, 80.0f);
        b.Run(fixNull);
    }
    const std::vector<float> before = b.Weights();
    // Only the spectra are cleared. The gates stay open, so it is the silent input alone that has
    // to keep the weights still.
    for (auto *v : {&b.yr, &b.yi, &b.xr, &b.xi}) std::fill(v->begin(), v->end(), 0.0f);
    b.Run(fixNull);
    // The weights must keep what they have learnt, not fall to zero. A division of zero by zero
    // would also fail here, because NaN compares unequal to itself.
    EXPECT_EQ(b.Weights(), before);
    for (int k = 0; k < kBins; ++k) {
        EXPECT_EQ(b.outR[k], 0.0f);
        EXPECT_EQ(b.outI[k], 0.0f);
    }
}

// Weights of magnitude exactly 1 stay; larger ones are pulled back to the unit circle.
TEST_P(BeamGscForms, WeightsAreLimitedToUnitMagnitude) {
    const bool fixNull = GetParam();
    Bench b(fixNull ? 0 : 1);
    std::mt19937 rng(4);
    b.Fill(rng, 10.0f);
    b.Run(fixNull);  // past the first call
    // With both gates closed no adaptation takes place, so any change in the weights below comes
    // from the limit, which must act even then.
    std::fill(b.noise.begin(), b.noise.end(), 0.0f);
    std::fill(b.source.begin(), b.source.end(), 0.0f);
    for (int i = 0; i < kRefs * kBins; ++i) {
        const bool big = i % 2;
        // Odd cells get 3 + 4j of magnitude 5, which scales to 0.6 + 0.8j, and -1.2 + 0.5j of
        // magnitude 1.3. Even cells get 0.6 + 0.8j and 1, both of magnitude 1.
        b.gsc.pBlockWR[i] = big ? 3.0f : 0.6f;
        b.gsc.pBlockWI[i] = big ? 4.0f : 0.8f;
        b.gsc.pCancWR[i] = big ? -1.2f : 1.0f;
        b.gsc.pCancWI[i] = big ? 0.5f : 0.0f;
    }
    b.Run(fixNull);
    for (int i = 0; i < kRefs * kBins; ++i) {
        if (i % 2) {
            // Scaling goes through a square root and a division, so the limited weights get a
            // tolerance. The untouched ones below must match exactly.
            ASSERT_NEAR(b.gsc.pBlockWR[i], 0.6f, 1e-6f);
            ASSERT_NEAR(b.gsc.pBlockWI[i], 0.8f, 1e-6f);
            ASSERT_NEAR(b.gsc.pCancWR[i], -1.2f / 1.3f, 1e-6f);
            ASSERT_NEAR(b.gsc.pCancWI[i], 0.5f / 1.3f, 1e-6f);
        } else {
            ASSERT_EQ(b.gsc.pBlockWR[i], 0.6f);
            ASSERT_EQ(b.gsc.pBlockWI[i], 0.8f);
            ASSERT_EQ(b.gsc.pCancWR[i], 1.0f);
            ASSERT_EQ(b.gsc.pCancWI[i], 0.0f);
        }
    }
}

// Where the canceller would add energy the primary passes unchanged; elsewhere E = Y - Z.
TEST_P(BeamGscForms, OutputNeverLouderThanPrimary) {
    const bool fixNull = GetParam();
    Bench b(fixNull ? 0 : 1);
    std::mt19937 rng(5);
    b.Fill(rng, 10.0f);
    // Uses up the first call, which passes the primary whatever the weights are and would hide the
    // rule tested here.
    b.Run(fixNull);
    std::fill(b.noise.begin(), b.noise.end(), 0.0f);
    std::fill(b.source.begin(), b.source.end(), 0.0f);
    for (int i = 0; i < kRefs * kBins; ++i) {
        // Zero blocking weights leave the references as they are, so the expected output can be
        // worked out from X_0 directly.
        b.gsc.pBlockWR[i] = b.gsc.pBlockWI[i] = 0.0f;
        b.gsc.pCancWR[i] = (i / kBins == 0) ? 0.5f : 0.0f;  // Z = 0.5 X_0
        b.gsc.pCancWI[i] = 0.0f;
    }
    int passed = 0, cancelled = 0;
    b.Fill(rng, 10.0f);
    b.Run(fixNull);
    for (int k = 0; k < kBins; ++k) {
        const float er = b.yr[k] - 0.5f * b.xr[k], ei = b.yi[k] - 0.5f * b.xi[k];
        // With Y = 10 and X_0 = -10 the difference is 15, louder than Y, so 10 must come out; with
        // X_0 = 10 it is 5 and is kept. The choice is made for each bin on its own.
        const bool louder = er * er + ei * ei > b.yr[k] * b.yr[k] + b.yi[k] * b.yi[k];
        EXPECT_FLOAT_EQ(b.outR[k], louder ? b.yr[k] : er) << k;
        EXPECT_FLOAT_EQ(b.outI[k], louder ? b.yi[k] : ei) << k;
        (louder ? passed : cancelled)++;
    }
    // Both outcomes must occur often enough among the 257 bins, or one side of the rule would go
    // untested.
    EXPECT_GT(passed, 20);
    EXPECT_GT(cancelled, 20);
}

INSTANTIATE_TEST_SUITE_P(Forms, BeamGscForms, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             // Gives the two instances readable names in the test listing instead
                             // of indices.
                             return i.param ? std::string("FixNull") : std::string("Process");
                         });

// With frozen weights the first stage's primary power settles near twenty times the mean
// |Y|^2 (a leaky sum), the second stage's near the mean itself.
TEST(BeamGsc, SmoothedPowersSettle) {
    Bench first(0), second(1);
    std::mt19937 rng(6);
    // Closes the source gates only; the noise gates keep the 1 set by Bench.
    std::fill(first.source.begin(), first.source.end(), 0.0f);
    std::fill(second.source.begin(), second.source.end(), 0.0f);
    double mean = 0.0;
    const int calls = 400;
    for (int call = 0; call < calls; ++call) {
        first.Fill(rng, 10.0f);
        // Both cancellers get the same spectra, so their powers differ only by how each form
        // smooths.
        second.yr = first.yr;
        second.yi = first.yi;
        second.xr = first.xr;
        second.xi = first.xi;
        first.Run(true);
        second.Run(false);
    }
    mean = 200.0;  // E|Y|^2 = 2 * 10^2
    double p1 = 0.0, p2 = 0.0;
    for (int k = 0; k < kBins; ++k) {
        p1 += first.gsc.pPrimPowS[k];
        p2 += second.gsc.pPrimPowS[k];
    }
    // A sum that keeps 0.95 of itself per call settles at 1 / (1 - 0.95) = 20 times its mean
    // input; weighting the new value by 0.05 brings that to 1. After 400 calls the start has
    // decayed to about 1e-9. Averaged over 257 bins the relative spread is about 0.01, well inside
    // both tolerances.
    EXPECT_NEAR(p1 / kBins / mean, 20.0, 1.0);
    EXPECT_NEAR(p2 / kBins / mean, 1.0, 0.06);
}

// A target in the primary and an interferer leaking into the primary and every reference:
// with the canceller free to adapt, the interferer is removed from the output.
TEST(BeamGsc, CancelsCoherentInterferer) {
    for (bool fixNull : {false, true}) {
        Bench b(fixNull ? 0 : 1);
        // Keeps the blocking from adapting. The target is absent from the references, so there is
        // nothing to block, and only the canceller learns.
        std::fill(b.source.begin(), b.source.end(), 0.0f);
        std::mt19937 rng(7);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> sr(kBins), si(kBins);
        double interf = 0.0;
        // Target only in the primary; interferer u in the primary as (0.8 + 0.3j) u and in
        // reference m as (0.5 + 0.1m + (0.2 - 0.05m)j) u.
        auto frame = [&] {
            // Holds the interference energy of the latest frame only; the measuring loop adds the
            // frames up itself.
            interf = 0.0;
            for (int k = 0; k < kBins; ++k) {
                sr[k] = 30.0f * n(rng);
                si[k] = 30.0f * n(rng);
                const float ur = 100.0f * n(rng), ui = 100.0f * n(rng);
                // The leak has a power gain of 0.73, so it lies about 9 dB above the target in the
                // primary.
                const float lr = 0.8f * ur - 0.3f * ui, li = 0.8f * ui + 0.3f * ur;
                b.yr[k] = sr[k] + lr;
                b.yi[k] = si[k] + li;
                interf += lr * lr + li * li;
                for (int m = 0; m < kRefs; ++m) {
                    // Every reference is a fixed complex multiple of the same u, so constant
                    // weights can cancel it: reference 4 has gain 0.9, and a weight of (0.8 +
                    // 0.3j) / 0.9 on it alone would do.
                    const float gr = 0.5f + 0.1f * m, gi = 0.2f - 0.05f * m;
                    b.xr[m * kBins + k] = gr * ur - gi * ui;
                    b.xi[m * kBins + k] = gr * ui + gi * ur;
                }
            }
        };
        for (int call = 0; call < 500; ++call) {
            frame();
            b.Run(fixNull);
        }
        // Residual interference on fresh frames with the weights held (gates closed).
        std::fill(b.noise.begin(), b.noise.end(), 0.0f);
        double resid = 0.0, total = 0.0;
        for (int call = 0; call < 50; ++call) {
            // Must come before Run, so that the target and the interference energy used below
            // belong to the same frame as the output.
            frame();
            b.Run(fixNull);
            total += interf;
            for (int k = 0; k < kBins; ++k) {
                // Subtracting the known target leaves the interference that got through, along
                // with any damage to the target, which therefore counts against the canceller too.
                const float er = b.outR[k] - sr[k], ei = b.outI[k] - si[k];
                resid += er * er + ei * ei;
            }
        }
        // A ratio of energies summed over all 50 frames, so one quiet frame cannot dominate. The
        // limit of -10 dB allows a tenth of the leaked energy to remain.
        const double db = 10.0 * std::log10(resid / total);
        EXPECT_LT(db, -10.0) << (fixNull ? "FixNull" : "Process");
        std::printf("%s: residual interference %.1f dB\n", fixNull ? "FixNull" : "Process", db);
    }
}
