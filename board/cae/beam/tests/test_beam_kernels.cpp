// The sidelobe canceller's and the CGMM masks' vector kernels against their scalar references, on random spectra and
// on zeros, subnormals, large values and mixtures of them, for whole vectors and every tail length.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CGMMKernels.h"
#include "GSCKernels.h"
#include "simd_check.h"

namespace {

using simdcheck::Kind;
using Arrays = std::vector<std::vector<float>>;

// Inputs of one case: `count` arrays of n values (the first `mags` of them magnitudes), from one seed.
// `large`: the magnitude of the large values.
Arrays Inputs(Kind kind, int n, int count, int mags, unsigned seed, float large = 1e18f) {
    std::mt19937 rng(seed);
    Arrays a;
    for (int i = 0; i < count; ++i)
        a.push_back(i < mags ? simdcheck::Magnitudes(kind, n, rng, 100.0f, large)
                             : simdcheck::Values(kind, n, rng, 100.0f, large));
    return a;
}

struct KernelCase {
    const char *name;
    // Runs the vector (true) or reference form on a fresh copy of the inputs and returns every array
    // it writes.
    std::function<Arrays(bool, Kind, int, unsigned)> run;
    int factors = 1;    // input factors of the largest product a flushed subnormal sits in, itself apart
    double gain = 1.0;  // and the largest constant factor it meets (a reciprocal of a regulariser)
};

// Three calls of a canceller's procedure on fresh spectra and gates each call: stored state, the
// blocked references and every per-bin output. The references' rows lie `stride` = n + 3 apart.
// Large values are 1e6: products of three calls' chains of them stay finite (an infinity times a
// flushed subnormal is NaN on NEON, and an infinity in a step turns a whole weight to NaN).
Arrays RunCanceller(bool vec, Kind kind, int n, unsigned seed, bool fixNull, float lowLimit) {
    constexpr int kRefs = 5;
    const auto Inputs = [](Kind kind, int n, int count, int mags, unsigned seed) {
        return ::Inputs(kind, n, count, mags, seed, 1e6f);
    };
    const int stride = n + 3, cells = kRefs * stride;
    Arrays state = Inputs(kind, cells, 6, 2, seed);  // S, scratch |B|^2, W, G (re, im)
    Arrays bins = Inputs(kind, n, 1, 1, seed + 50);  // P
    std::vector<float> br(cells), bi(cells), priorR(cells), priorI(cells), powNew(cells), out(7 * n);
    for (int call = 0; call < 3; ++call) {
        Arrays y = Inputs(kind, n, 4, 2, seed + 100 + call);  // gates, Y
        for (int g = 0; g < 2; ++g)
            for (auto &v : y[g]) v = std::min(v, 1.0f);
        Arrays x = Inputs(kind, cells, 2, 0, seed + 200 + call);
        gsckern::Canceller c;
        c.yr = y[2].data();
        c.yi = y[3].data();
        c.xr = x[0].data();
        c.xi = x[1].data();
        c.noiseW = y[0].data();
        c.sourceW = y[1].data();
        c.blockPowS = state[0].data();
        c.blockPow = state[1].data();
        c.wr = state[2].data();
        c.wi = state[3].data();
        c.gr = state[4].data();
        c.gi = state[5].data();
        c.primPowS = bins[0].data();
        c.primPow = out.data();
        c.estR = out.data() + n;
        c.estI = out.data() + 2 * n;
        c.errR = out.data() + 3 * n;
        c.errI = out.data() + 4 * n;
        c.errPow = out.data() + 5 * n;
        std::vector<float> outR(n), outI(n);
        c.outR = outR.data();
        c.outI = outI.data();
        c.priorBR = priorR.data();
        c.priorBI = priorI.data();
        c.blockPowNew = powNew.data();
        c.br = br.data();
        c.bi = bi.data();
        c.refs = kRefs;
        c.stride = stride;
        c.blockStep = fixNull ? 0.02f : 0.04f;
        c.cancStep = 0.04f;
        c.reg = 0.01f;
        c.keep = 0.95f;
        c.fresh = 0.05f;
        c.lowLimit = lowLimit;
        c.lowBand = 16;
        c.fixNull = fixNull;
        c.first = call == 0;
        (vec ? gsckern::Process : gsckern::ProcessRef)(c, n);
        state.push_back(outR);
        state.push_back(outI);
    }
    // The scalar steps' per-reference scratch (state[1], the prior B and |B|^2 formed again) is
    // not compared: the vector pass keeps it in registers.
    state[1].clear();
    for (int m = 0; m < kRefs; ++m)  // what lies between the rows is left alone
        for (int k = n; k < stride; ++k)
            for (auto *a : {&br, &bi}) EXPECT_EQ((*a)[m * stride + k], 0.0f);
    state.push_back(br);
    state.push_back(bi);
    state.push_back(bins[0]);
    state.push_back(out);
    return state;
}

// NaNs, signed zeros and (with `infinities`) infinities sprinkled over arrays of inputs. Where two
// inputs are multiplied and subnormals may meet the infinities, leave them out: NEON flushes the
// subnormal and makes the product NaN.
Arrays WithSpecials(Arrays a, unsigned seed, bool infinities = true) {
    std::mt19937 rng(seed + 999);
    const float special[] = {NAN, -NAN, -0.0f, 0.0f, INFINITY, -INFINITY};
    for (auto &v : a)
        for (size_t k = 0; k < v.size() / 8 + 1 && !v.empty(); ++k)
            v[rng() % v.size()] = special[rng() % (infinities ? 6 : 4)];
    return a;
}

const KernelCase kCases[] = {
    // The canceller's procedures with the limit of the low band binding (0.6) and not.
    {"CancellerSecondStage",
     [](bool vec, Kind kind, int n, unsigned seed) { return RunCanceller(vec, kind, n, seed, false, 10000.0f); }, 3,
     1e4},
    {"CancellerFirstStage",
     [](bool vec, Kind kind, int n, unsigned seed) { return RunCanceller(vec, kind, n, seed, true, 10000.0f); }, 3,
     1e4},
    {"CancellerFirstStageLowLimit",
     [](bool vec, Kind kind, int n, unsigned seed) { return RunCanceller(vec, kind, n, seed, true, 0.6f); }, 3, 1e4},
    {"Gates",
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = Inputs(kind, n, 2, 2, seed);
         std::vector<float> noise(n), source(n);
         (vec ? gsckern::Gates : gsckern::GatesRef)(a[0].data(), a[1].data(), noise.data(), source.data(), n);
         return Arrays{noise, source};
     }},
    {"ConjMulSum",  // six rows `stride` = n + 1 apart
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = Inputs(kind, 6 * (n + 1), 4, 0, seed);
         std::vector<float> yr(n, 7.0f), yi(n, 7.0f);
         (vec ? gsckern::ConjMulSum : gsckern::ConjMulSumRef)(a[0].data(), a[1].data(), a[2].data(), a[3].data(), 6,
                                                              n + 1, yr.data(), yi.data(), n);
         return Arrays{yr, yi};
     }},
    {"Smooth",
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = Inputs(kind, n, 2, 2, seed);
         (vec ? gsckern::Smooth : gsckern::SmoothRef)(a[0].data(), a[1].data(), 0.95f, 0.05f, n);
         return Arrays{a[0]};
     }},
    {"CgmmPairs",  // up to the largest microphone count, and the board's six
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays out;
         for (int mics : {n % 9, 6, 8}) {
             Arrays a = Inputs(kind, mics, 2, 0, seed);
             std::vector<float> re(mics * mics), im(mics * mics);
             (vec ? cgmmkern::Pairs : cgmmkern::PairsRef)(a[0].data(), a[1].data(), mics, re.data(), im.data());
             out.push_back(re);
             out.push_back(im);
         }
         return out;
     }},
    {"CgmmQuadratic",
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = Inputs(kind, n, 4, 0, seed);
         const float q = (vec ? cgmmkern::Quadratic : cgmmkern::QuadraticRef)(a[0].data(), a[1].data(), a[2].data(),
                                                                              a[3].data(), n);
         return Arrays{{q}};
     }},
    {"CgmmQuadraticClasses",  // 36 pairs (six microphones) and n, for 0 .. 13 classes
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays out;
         for (int count : {36, n})
             for (int classes = 0; classes <= 13; ++classes) {
                 Arrays a = Inputs(kind, count * classes, 2, 0, seed);
                 Arrays pairs = Inputs(kind, count, 2, 0, seed + 100);
                 std::vector<float> q(classes);
                 (vec ? cgmmkern::QuadraticClasses : cgmmkern::QuadraticClassesRef)(
                     a[0].data(), a[1].data(), pairs[0].data(), pairs[1].data(), count, classes, q.data());
                 out.push_back(q);
             }
         return out;
     }},
    {"CgmmLikelihood",
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = Inputs(kind, n, 2, 2, seed);
         std::vector<float> like(n);
         (vec ? cgmmkern::Likelihood : cgmmkern::LikelihoodRef)(a[0].data(), a[1].data(), 1e-5f, like.data(), n);
         return Arrays{like};
     },
     1, 3.2e7},         // 1 / sqrt(1e-5^3)
    {"CgmmPosteriors",  // rows of n bins for 12 classes and for 1
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays out;
         for (int classes : {12, 1}) {
             Arrays a = Inputs(kind, n * classes, 1, 1, seed);
             std::vector<float> sum(n), post(n * classes);
             (vec ? cgmmkern::Posteriors : cgmmkern::PosteriorsRef)(a[0].data(), classes, n, 1e-5f, sum.data(),
                                                                    post.data());
             out.push_back(sum);
             out.push_back(post);
         }
         return out;
     },
     1, 1e5},             // 1 / 1e-5
    {"CgmmWeightedRows",  // three rows as a beam's classes, and one
     [](bool vec, Kind kind, int n, unsigned seed) {
         const float w[3] = {0.5f, 1.0f, 0.5f};
         Arrays out;
         for (bool specials : {false, true})
             for (int count : {3, 1}) {
                 Arrays a = Inputs(kind, n, count, count, seed);
                 if (specials) a = WithSpecials(a, seed);
                 const float *rows[3] = {};
                 for (int r = 0; r < count; ++r) rows[r] = a[r].data();
                 std::vector<float> o(n, 7.0f);
                 (vec ? cgmmkern::WeightedRows : cgmmkern::WeightedRowsRef)(rows, w, count, n, o.data());
                 out.push_back(o);
             }
         return out;
     }},
    {"CgmmRowDots",  // 12 rows (whole groups of four) and 7 (a tail), n + 2 apart
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays out;
         for (bool specials : {false, true})
             for (int count : {12, 7}) {
                 Arrays a = Inputs(kind, count * (n + 2), 2, 2, seed);
                 if (specials) a = WithSpecials(a, seed, kind != Kind::kSubnormal && kind != Kind::kMixed);
                 std::vector<float> sum(count, 7.0f);
                 (vec ? cgmmkern::RowDots : cgmmkern::RowDotsRef)(a[0].data(), count, n + 2, a[1].data(), n,
                                                                  sum.data());
                 out.push_back(sum);
             }
         return out;
     },
     1, 1e4},           // n products of magnitude up to 100
    {"CgmmCountZeros",  // masks of zeros and ones, and any values
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = WithSpecials(Inputs(kind, n, 2, 0, seed), seed);
         for (size_t k = 0; k < a[0].size(); ++k) a[0][k] = (a[1][k] > 0.0f) ? 1.0f : (k % 3 ? 0.0f : -0.0f);
         Arrays out;
         for (const auto &x : a)
             out.push_back({static_cast<float>((vec ? cgmmkern::CountZeros : cgmmkern::CountZerosRef)(x.data(), n))});
         return out;
     }},
    {"CgmmFloorDistances",  // the engine's constants; values about the floor too
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays a = WithSpecials(Inputs(kind, n, 1, 0, seed), seed);
         std::mt19937 rng(seed);
         for (auto &x : a[0])
             if (rng() % 4 == 0) x = std::ldexp(1e-8f, 30) * (1.0f + (static_cast<int>(rng() % 5) - 2) * 1e-7f);
         std::vector<float> o(n, 7.0f);
         (vec ? cgmmkern::FloorDistances : cgmmkern::FloorDistancesRef)(a[0].data(), 9.313226e-10f, 1e-8, 1.0f / 6.0f,
                                                                        o.data(), n);
         return Arrays{o};
     }},
    {"CgmmTranspose",  // 6 rows of n (the microphones), n rows of 12 and n rows of 3; NaNs kept as they are
     [](bool vec, Kind kind, int n, unsigned seed) {
         Arrays out;
         const int shapes[][2] = {{6, n}, {n, 12}, {n, 3}, {5, n}, {7, n}, {2, n}};
         for (const auto &sh : shapes) {
             const int rows = sh[0], cols = sh[1], inStride = cols + 1, outStride = rows + 2;
             Arrays a = WithSpecials(Inputs(kind, rows * inStride + 1, 1, 0, seed), seed);
             std::vector<float> o(cols * outStride + 1, 7.0f);
             (vec ? cgmmkern::Transpose : cgmmkern::TransposeRef)(a[0].data(), inStride, rows, cols, o.data(),
                                                                  outStride);
             out.push_back(o);
         }
         return out;
     }},
    {"CgmmSmooth",  // rows of 12 classes and of 5 (a tail), seven taps and five
     [](bool vec, Kind kind, int n, unsigned seed) {
         const float window[7] = {0.036611654f, 0.125f, 0.21338835f, 0.25f, 0.21338835f, 0.125f, 0.036611654f};
         Arrays out;
         for (int taps : {7, 5})
             for (int width : {12, 5}) {
                 Arrays a = Inputs(kind, (n + 7) * width, 1, 0, seed);
                 std::vector<float> o(n * width);
                 (vec ? cgmmkern::Smooth : cgmmkern::SmoothRef)(a[0].data(), window, taps, n, width, o.data());
                 out.push_back(o);
             }
         return out;
     }},
};

TEST(BeamKernels, VectorFormsAgreeWithTheirScalarReferences) {
    for (const auto &c : kCases)
        for (const auto &k : simdcheck::kKinds)
            for (int n : simdcheck::kCounts)
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    const Arrays ref = c.run(false, k.kind, n, seed), vec = c.run(true, k.kind, n, seed);
                    for (size_t i = 0; i < ref.size(); ++i)
                        simdcheck::ExpectAgree(
                            ref[i], vec[i], 0,
                            c.gain * simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 100.0f), c.factors),
                            std::string(c.name) + " " + k.name + " n=" + std::to_string(n) + " output " +
                                std::to_string(i));
                }
}

}  // namespace
