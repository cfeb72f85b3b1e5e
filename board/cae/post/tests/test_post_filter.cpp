// Post-filter: the constants of a silent hop, the Nyquist bin, gain bounds, the minimum-
// search windows and the interference estimate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ivPostFilter.h"
#include "ivResidualEcho.h"
#include "simd_check.h"

namespace {

constexpr int kBins = 257;

struct PfBench {
    explicit PfBench(int map) : re(kBins), im(kBins), outR(kBins), outI(kBins), intf(kBins) {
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
    const float gH1 = static_cast<float>(1.0 / 11.0 * std::exp(0.5 * (-2.3 * std::log10(0.001) - 0.6)));
    for (int hop = 0; hop < 3; ++hop) {
        b.Run();
        for (int k = 0; k < 256; ++k) ASSERT_EQ(b.pf.pTotalNoise[k], 1.0f) << k;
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
        const int expected = hop <= 9 ? 3 : hop <= 49 ? 10 : hop <= 199 ? 80 : 32;
        ASSERT_EQ(b.pf.nMinWin, expected) << hop;
        if (hop % expected == 0) {
            for (int k = 0; k < kBins; ++k) ASSERT_EQ(b.pf.pMinRun[k], b.pf.pPowRec[k]);
        }
    }
}

// Bursts of echo on a quiet noise floor pass as speech unless the caller reports their power
// as interference; then the gain in the bursts drops to the floor.
TEST(BeamPostFilter, InterferenceEstimateSuppressesEcho) {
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
            told.intf[k] = 2.0f * (er * er + ei * ei);
        }
        plain.Run();
        told.Run();
        if (burst && hop >= 100) {
            for (int k = 10; k < 250; ++k) {
                gPlain += plain.pf.pGain[k];
                gTold += told.pf.pGain[k];
            }
        }
    }
    EXPECT_LT(gTold, 0.3 * gPlain);
}

// A canceller that left 1 % of the echo, and a talker over it on alternate stretches. Given the
// whole echo estimate the filter takes the talker down with the echo; given the residual echo it
// keeps the talker far better, and the echo alone still drops well below what came in.
TEST(BeamPostFilter, ResidualEchoKeepsTheTalkerInDoubleTalk) {
    PfBench whole(0), left(0);
    ResidualEcho residual;
    ASSERT_EQ(residual.Initialize(512), 0);
    std::mt19937 rng(14);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> talkR(kBins), talkI(kBins);
    double talkerIn = 0, talkerWhole = 0, talkerLeft = 0, echoIn = 0, echoLeft = 0;
    for (int hop = 0; hop < 600; ++hop) {
        const float env = 1000.0f * std::exp(3.0f * u(rng));
        const bool talker = hop >= 300 && (hop / 25) % 2 == 1;
        for (int k = 0; k < kBins; ++k) {
            const float er = env * n(rng), ei = env * n(rng);
            talkR[k] = talker ? 5000.0f * n(rng) : 0.0f;
            talkI[k] = talker ? 5000.0f * n(rng) : 0.0f;
            whole.re[k] = left.re[k] = 0.1f * er + talkR[k] + 20.0f * n(rng);
            whole.im[k] = left.im[k] = 0.1f * ei + talkI[k] + 20.0f * n(rng);
            whole.intf[k] = 2.0f * (er * er + ei * ei);
        }
        residual.Estimate(left.re.data(), left.im.data(), whole.intf.data(), left.intf.data());
        whole.Run();
        left.Run();
        if (hop < 200) continue;
        for (int k = 4; k < 250; ++k) {
            if (talker) {
                // The talker's part of the output, by the gain the filter gave the mixture.
                const double p = double(talkR[k]) * talkR[k] + double(talkI[k]) * talkI[k];
                talkerIn += p;
                talkerWhole += p * whole.pf.pGain[k] * whole.pf.pGain[k];
                talkerLeft += p * left.pf.pGain[k] * left.pf.pGain[k];
            } else if (hop < 300) {
                echoIn += double(left.re[k]) * left.re[k] + double(left.im[k]) * left.im[k];
                echoLeft += double(left.outR[k]) * left.outR[k] + double(left.outI[k]) * left.outI[k];
            }
        }
    }
    const double keptWhole = 10.0 * std::log10(talkerWhole / talkerIn);
    const double keptLeft = 10.0 * std::log10(talkerLeft / talkerIn);
    const double echoOff = 10.0 * std::log10(echoIn / echoLeft);
    // Measured: -19.0 dB kept with the whole estimate, -5.8 dB with the residual, 18.5 dB of echo off.
    EXPECT_GT(keptLeft, keptWhole + 10.0) << keptWhole << " " << keptLeft;
    EXPECT_GT(keptLeft, -7.5);
    EXPECT_GT(echoOff, 12.0);
}

TEST(BeamPostFilter, RefusesUnsupportedLength) {
    POST_Config config;
    PostFilter pf;
    EXPECT_EQ(pf.Initialize(1024, 0, 0, 1, &config), -1);
}

namespace {

// A kernel's outputs against its libm reference: NaN where the reference has NaN, the same
// infinity, else within maxUlp of it.
void ExpectWithinUlp(const std::vector<float> &ref, const std::vector<float> &got, int maxUlp, const char *what) {
    ASSERT_EQ(ref.size(), got.size());
    for (size_t i = 0; i < ref.size(); ++i) {
        if (std::isnan(ref[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " [" << i << "] " << got[i];
            continue;
        }
        if (ref[i] == got[i]) continue;
        const double tol = maxUlp * std::ldexp(1.0, std::ilogb(std::max(std::fabs(ref[i]), 1e-38f)) - 23);
        EXPECT_LE(std::fabs(static_cast<double>(ref[i]) - got[i]), tol)
            << what << " [" << i << "] ref " << ref[i] << " got " << got[i];
    }
}

// Values of the gain rule's inputs: log-uniform over the range a hop sees, with zeros, subnormals,
// infinities, NaN and the branch edges of e(v) mixed in.
std::vector<float> RuleInputs(std::mt19937 &rng, int n, float lo, float hi) {
    std::uniform_real_distribution<float> u(std::log(lo), std::log(hi));
    const float edges[] = {0.0f, 1e-40f, 0.1f, 0.0999999f, 1.0f, 0.999999f, 1e-3f, 1e3f, 1e30f, INFINITY, NAN};
    std::vector<float> v(static_cast<size_t>(n));
    for (auto &x : v) x = (rng() % 16 == 0) ? edges[rng() % 11] : std::exp(u(rng));
    return v;
}

}  // namespace

// v and the raised prior are the reference's exactly (same divisions). G_H1 = xi/(1+xi) exp(e(v)):
// exp turns e's absolute error into G_H1's relative one. e's error, 0.5 * 2.3 |log10 v| times the
// two logarithms' errors (2.5 and 0.5 ULP) plus the two roundings of each side's product and
// difference, stays below 6 |e| + 2 ULP of 1 (|log10 v| <= (|e| + 0.3) / 1.15); the two exps and
// the quotient and product add 4 ULP of G_H1.
TEST(BeamPostFilter, LsaGainKernelAgainstLibm) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 3, 4, 7, 64, 280, 4001}) {
        const std::vector<float> prior0 = RuleInputs(rng, n, 1e-3f, 1e4f), post = RuleInputs(rng, n, 1e-4f, 1e5f);
        std::vector<float> pa(prior0), pb(prior0), va(n), vb(n), ga(n), gb(n);
        pfkernels::LsaGainRef(pa.data(), post.data(), va.data(), ga.data(), n);
        pfkernels::LsaGain(pb.data(), post.data(), vb.data(), gb.data(), n);
        ExpectWithinUlp(pa, pb, 0, "prior");
        ExpectWithinUlp(va, vb, 0, "v");
        for (int i = 0; i < n; ++i) {
            if (std::isnan(ga[i]) || ga[i] == gb[i]) {
                EXPECT_EQ(std::isnan(ga[i]), std::isnan(gb[i])) << i;
                continue;
            }
            const double e = std::log(ga[i] * (1.0 + pa[i]) / pa[i]);
            const double tol = (6.0 * std::fabs(e) + 2.0) * std::ldexp(1.0, -23) * ga[i] +
                               4.0 * std::ldexp(1.0, std::ilogb(ga[i]) - 23);
            EXPECT_LE(std::fabs(static_cast<double>(ga[i]) - gb[i]), tol)
                << "[" << i << "] v " << va[i] << " ref " << ga[i] << " got " << gb[i];
        }
    }
}

// G^p G_min^(1-p) as exp(t1 + t2), t1 = p ln G, t2 = (1-p) ln G_min: each term's absolute error (Log's
// 1.5 ULP and the product's rounding, 2 ULP of |t|) and the sum's rounding move the result
// relatively by as much; Exp and the reference's two powers and product add 3 ULP. Results below
// FLT_MIN may be flushed to 0.
TEST(BeamPostFilter, BinGainKernelAgainstLibm) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int n : {0, 1, 2, 5, 8, 256, 4003}) {
        const std::vector<float> gb = RuleInputs(rng, n, 1e-3f, 5.0f), gh = RuleInputs(rng, n, 1e-3f, 15.0f);
        std::vector<float> gmin = RuleInputs(rng, n, 1e-30f, 1.0f), p(n), ra(n), rb(n);
        for (auto &x : gmin) x = std::isnan(x) || x > 1.0f ? 1.0f : x;
        for (int k = 0; k < n; ++k) p[k] = rng() % 8 == 0 ? static_cast<float>(rng() % 2) : unit(rng);
        pfkernels::BinGainRef(gb.data(), gh.data(), gmin.data(), p.data(), ra.data(), n);
        pfkernels::BinGain(gb.data(), gh.data(), gmin.data(), p.data(), rb.data(), n);
        for (int k = 0; k < n; ++k) {
            if (std::isnan(ra[k]) || ra[k] == rb[k]) {
                EXPECT_EQ(std::isnan(ra[k]), std::isnan(rb[k])) << k;
                continue;
            }
            const double g = std::max(gb[k] * gh[k] + (1.0f - gb[k]) * gb[k], gmin[k]);
            if (ra[k] < FLT_MIN && rb[k] == 0.0f) continue;
            const double t1 = p[k] == 0.0f ? 0.0 : p[k] * std::log(g);
            const double t2 = p[k] == 1.0f ? 0.0 : (1.0 - p[k]) * std::log(gmin[k]);
            const double tol =
                (2.0 * (std::fabs(t1) + std::fabs(t2)) + 0.5 * std::fabs(t1 + t2)) * std::ldexp(1.0, -23) * ra[k] +
                3.0 * std::ldexp(1.0, std::ilogb(ra[k]) - 23);
            EXPECT_LE(std::fabs(static_cast<double>(ra[k]) - rb[k]), tol)
                << "[" << k << "] g " << g << " gmin " << gmin[k] << " p " << p[k] << " ref " << ra[k] << " got "
                << rb[k];
        }
    }
}

// The hop's vector loops against their scalar forms, bit for bit on normal numbers: from a state of
// random powers and gains (with zeros, subnormals and large values), the values each loop leaves
// that no later step overwrites, for both branches of the minimum search, with and without the
// peak hold and the gain mapping.
TEST(BeamPostFilter, VectorLoopsFollowTheirScalarForms) {
    using simdcheck::Kind;
    for (const auto &kn : simdcheck::kKinds) {
        for (int variant = 0; variant < 4; ++variant) {
            const int peak = variant & 1, map = variant >> 1;
            std::mt19937 rng(17 * variant + static_cast<int>(kn.kind));
            POST_Config config;
            PostFilter pf;
            ASSERT_EQ(0, pf.Initialize(512, 0, peak, map, &config));
            const int nb = pf.nBin, nh = pf.nHop, ne = pf.nElem;
            const float large = 1e12f;
            auto fill = [&](float *p, int n, float scale) {
                const std::vector<float> x = simdcheck::Magnitudes(kn.kind, n, rng, scale, large);
                std::copy(x.begin(), x.end(), p);
            };
            for (float *p : {pf.pPowRec, pf.pMin, pf.pMinRun}) fill(p, nb, 100.0f);
            for (float *p : {pf.pNoise, pf.pIntfHold, pf.pPeakHold, pf.pSpeechPow, pf.pPostSnrPrev})
                fill(p, ne, 100.0f);
            fill(pf.pGainH1, ne, 1.0f);
            pf.nFrame = 9 + (variant & 1);  // hop 10 restarts the window of 10, hop 11 does not
            const std::vector<float> re = simdcheck::Values(kn.kind, nb, rng, 10.0f, 1e5f),
                                     im = simdcheck::Values(kn.kind, nb, rng, 10.0f, 1e5f),
                                     intf = simdcheck::Magnitudes(kn.kind, nb, rng, 100.0f, large);
            std::vector<float> outR(nb), outI(nb);
            const std::vector<float> rec0(pf.pPowRec, pf.pPowRec + nb), min0(pf.pMin, pf.pMin + nb),
                run0(pf.pMinRun, pf.pMinRun + nb), noise0(pf.pNoise, pf.pNoise + nb),
                intf0(pf.pIntfHold, pf.pIntfHold + nb), peak0(pf.pPeakHold, pf.pPeakHold + nb),
                speech0(pf.pSpeechPow, pf.pSpeechPow + ne), priorS0(pf.pPriorS, pf.pPriorS + nh);
            PFIO io{re.data(), im.data(), outR.data(), outI.data(), nullptr, intf.data(), nullptr, 0};
            pf.PFProcess(&io);

            // Scalar forms, from the state before the hop and the values the later steps used.
            std::vector<float> pow(nb), hold(nb), peakHold(nb, 0.0f), smooth(nb), rec(nb), mn(nb), run(nb), noise(nb);
            for (int k = 0; k < nb; ++k) {
                pow[k] = re[k] * re[k] + im[k] * im[k];
                hold[k] = std::max(intf[k], 0.6f * intf0[k]);
                if (hold[k] < 1e-30f) hold[k] = 0.0f;
                if (peak) peakHold[k] = std::max(0.6f * peak0[k], pow[k]);
            }
            smooth[0] = 0.75f * pow[0] + 0.25f * pow[1];
            for (int k = 1; k < nb - 1; ++k) smooth[k] = 0.25f * pow[k - 1] + 0.5f * pow[k] + 0.25f * pow[k + 1];
            smooth[nb - 1] = 0.75f * pow[nb - 1] + 0.25f * pow[nb - 2];
            for (int k = 0; k < nb; ++k) {
                rec[k] = 0.75f * rec0[k] + 0.25f * smooth[k];
                if (pf.nFrame % 10 == 0) {
                    mn[k] = std::min(rec[k], run0[k]);
                    run[k] = rec[k];
                } else {
                    run[k] = std::min(run0[k], rec[k]);
                    mn[k] = std::min(min0[k], rec[k]);
                }
                noise[k] = noise0[k];
                if (rec[k] < 3.0f * mn[k] || pow[k] < noise[k]) noise[k] = 0.97f * noise[k] + 0.03f * pow[k];
            }
            std::vector<float> total(nh), post(ne), alpha(ne), speech(ne), priorF(nh), priorS(nh), oR(nb), oI(nb);
            for (int k = 0; k < nh; ++k)
                total[k] = hold[k] + (1.0f - static_cast<float>(k) / 514.0f) * (noise[k] + 0.0f) + peakHold[k] + 1.0f;
            for (int i = 0; i < ne; ++i) {
                post[i] = pf.pInPow[i] / pf.pTotalNoise[i];
                const float share = speech0[i] / (speech0[i] + pf.pTotalNoise[i]);
                alpha[i] = 0.9f - 0.9f * share * share;
                speech[i] = 0.8f * pf.pGainH1[i] * pf.pGainH1[i] * pf.pInPow[i] + 0.2f * speech0[i];
            }
            priorF[0] = 0.75f * pf.pPrior[0] + 0.25f * pf.pPrior[1];
            for (int k = 1; k < nh - 1; ++k)
                priorF[k] = 0.25f * pf.pPrior[k - 1] + 0.5f * pf.pPrior[k] + 0.25f * pf.pPrior[k + 1];
            priorF[nh - 1] = 0.75f * pf.pPrior[nh - 1] + 0.25f * pf.pPrior[nh - 2];
            for (int k = 0; k < nh; ++k) priorS[k] = 0.7f * priorS0[k] + 0.3f * priorF[k];
            for (int k = 0; k < nb; ++k) {
                float g = pf.pGain[k];
                if (map) g = 0.3f + 0.875f * std::max(g - 0.2f, 0.0f);
                oR[k] = re[k] * g;
                oI[k] = im[k] * g;
            }
            const std::string what = std::string(kn.name) + " variant " + std::to_string(variant) + ": ";
            const double flush = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(kn.kind, 100.0f, large), 2);
            auto head = [](const float *p, int n) { return std::vector<float>(p, p + n); };
            // band values overwrite the arrays from nHop on: the bins below it
            simdcheck::ExpectAgree(head(pow.data(), nh), head(pf.pInPow, nh), 0, flush, what + "InPow");
            simdcheck::ExpectAgree(head(hold.data(), nh), head(pf.pIntfHold, nh), 0, flush, what + "IntfHold");
            simdcheck::ExpectAgree(head(peakHold.data(), nh), head(pf.pPeakHold, nh), 0, flush, what + "PeakHold");
            simdcheck::ExpectAgree(smooth, head(pf.pPowF, nb), 0, flush, what + "PowF");
            simdcheck::ExpectAgree(rec, head(pf.pPowRec, nb), 0, flush, what + "PowRec");
            simdcheck::ExpectAgree(mn, head(pf.pMin, nb), 0, flush, what + "Min");
            simdcheck::ExpectAgree(run, head(pf.pMinRun, nb), 0, flush, what + "MinRun");
            simdcheck::ExpectAgree(head(noise.data(), nh), head(pf.pNoise, nh), 0, flush, what + "Noise");
            simdcheck::ExpectAgree(total, head(pf.pTotalNoise, nh), 0, flush, what + "TotalNoise");
            simdcheck::ExpectAgree(post, head(pf.pPostSnr, ne), 0, flush, what + "PostSnr");
            simdcheck::ExpectAgree(alpha, head(pf.pAlpha, ne), 0, flush, what + "Alpha");
            simdcheck::ExpectAgree(speech, head(pf.pSpeechPow, ne), 0, flush, what + "SpeechPow");
            simdcheck::ExpectAgree(priorF, head(pf.pPriorF, nh), 0, flush, what + "PriorF");
            simdcheck::ExpectAgree(priorS, head(pf.pPriorS, nh), 0, flush, what + "PriorS");
            simdcheck::ExpectAgree(oR, outR, 0, flush, what + "OutR");
            simdcheck::ExpectAgree(oI, outI, 0, flush, what + "OutI");
        }
    }
}
