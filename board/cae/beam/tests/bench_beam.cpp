// Per-hop cost of the beamforming stages (two hops per 32 ms frame).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ArrayGeometryTables.h"
#include "CGMM.h"
#include "CGMMKernels.h"
#include "FixBeam.h"
#include "GSCKernels.h"
#include "MultiGSC.h"
#include "ivPostFilter.h"
#include "test_base_util.h"

namespace {

// Times the beamforming stages as whole objects and then the numeric kernels beneath them, the
// latter once in vector form and once as scalar reference. Each benchmark builds its inputs and
// objects before the timed loop, so that setup stays out of the result, and repeats the same call
// on the same data. Objects and in-place buffers are not reset between iterations, so state they
// hold carries over. The bin count of 257 matches the 512-point transform passed to the stages.
constexpr int kBins = 257;

using basetest::Noise;

void BM_FixBeam(benchmark::State &state) {
    FixBeam fix;
    fix.Initialization(6, 512, 6, WeightR_mic6_35mm, WeightI_mic6_35mm);
    const std::vector<float> re = Noise(6 * kBins, 1, 3000.0f), im = Noise(6 * kBins, 2, 3000.0f);
    std::vector<float> outR(6 * kBins), outI(6 * kBins);
    // The structure holds raw pointers into the vectors, so none of them may be resized while the
    // loop runs.
    FixBeamIO io{re.data(), im.data(), outR.data(), outI.data()};
    for (auto _ : state) {
        fix.DoFix(&io);
        // Marks the result as used, so that the compiler has less freedom to drop the work being
        // timed.
        benchmark::DoNotOptimize(outR.data());
    }
}
BENCHMARK(BM_FixBeam);

void BM_CgmmCalcMask(benchmark::State &state) {
    CGMM cgmm;
    cgmm.Initialization(6, 512, 12, 6, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
    const std::vector<float> re = Noise(6 * kBins, 3, 30000.0f), im = Noise(6 * kBins, 4, 30000.0f);
    std::vector<float> flags(kBins, 1.0f);
    // Zeroed first, then only the three inputs are set; the mask pointer read in the loop is the
    // one CalcMASK has put there.
    CGMMIO io{};
    io.pMicR = re.data();
    io.pMicI = im.data();
    io.pSpeechFlag = flags.data();
    for (auto _ : state) {
        cgmm.CalcMASK(&io);
        benchmark::DoNotOptimize(io.pNoiseMask);
    }
}
BENCHMARK(BM_CgmmCalcMask);

void BM_MultiGsc(benchmark::State &state) {
    MultiGSC gsc;
    // Six beams, five references and three outputs: each beam is cleaned against the other five,
    // and the selection takes its sorting path because there are fewer slots than beams.
    gsc.Initialization(6, 512, 5, 3);
    const std::vector<float> re = Noise(6 * kBins, 5, 3000.0f), im = Noise(6 * kBins, 6, 3000.0f);
    std::vector<float> post(6 * kBins, 0.3f), noise(6 * kBins), source(6 * kBins);
    // Two values in three are marked as noise, and the source mask below is its exact complement.
    // As 257 is not a multiple of 3, the pattern shifts from one beam to the next.
    for (int i = 0; i < 6 * kBins; ++i) noise[i] = (i % 3) ? 1.0f : 0.0f;
    for (auto _ : state) {
        // Refilled on each pass because DoMultiGSC overwrites the first 16 bins of each beam with
        // 0.5. The cost of this loop is therefore part of the measured time.
        for (int i = 0; i < 6 * kBins; ++i) source[i] = (i % 3) ? 0.0f : 1.0f;
        MultiGSCIO io{};
        io.pBeamR = re.data();
        io.pBeamI = im.data();
        io.pBeamPostSmooth = post.data();
        io.pNoiseMask = noise.data();
        io.pSourceMask = source.data();
        // Only the first pass takes the first-hop branch of the selection; the later ones measure
        // the steady state with smoothing and slot keeping.
        gsc.DoMultiGSC(&io);
        benchmark::DoNotOptimize(io.pOutR);
    }
}
BENCHMARK(BM_MultiGsc);

void BM_PostFilter(benchmark::State &state) {
    POST_Config config;
    PostFilter pf;
    pf.Initialize(512, 0, 0, 1, &config);
    const std::vector<float> re = Noise(kBins, 7, 3000.0f), im = Noise(kBins, 8, 3000.0f);
    std::vector<float> outR(kBins), outI(kBins), intf(kBins, 0.0f);
    // Filled by position, so the order of the values must follow the members of PFIO.
    PFIO io{re.data(), im.data(), outR.data(), outI.data(), nullptr, intf.data(), nullptr, 0};
    for (auto _ : state) {
        pf.PFProcess(&io);
        benchmark::DoNotOptimize(outR.data());
    }
}
BENCHMARK(BM_PostFilter);

// Each vector kernel against its scalar reference at the engine's sizes (six microphones, 257 bins, twelve
// classes, five references), in pairs: where the reference runs faster on a machine, that machine may run it.
template <bool kVec>
void BM_KernCanceller(benchmark::State &state) {
    // Five references of 257 bins make 1285 cells, the size of each per-reference array below.
    constexpr int kRefs = 5, cells = kRefs * kBins;
    // The benchmark argument, 0 or 1, goes into the canceller description, so both settings are
    // timed by the same function.
    const bool fixNull = state.range(0) != 0;
    std::vector<float> yr = Noise(kBins, 11, 300.0f), yi = Noise(kBins, 12, 300.0f);
    std::vector<float> xr = Noise(cells, 13, 300.0f), xi = Noise(cells, 14, 300.0f);
    std::vector<float> gate(kBins, 0.5f), gate2(kBins, 0.25f);
    std::vector<float> wr = Noise(cells, 15, 0.1f), wi = Noise(cells, 16, 0.1f), gr = Noise(cells, 17, 0.1f),
                       gi = Noise(cells, 18, 0.1f);
    std::vector<float> pp(kBins), pps(kBins, 1e4f), bps(cells, 1e4f), bp(cells), pbr(cells), pbi(cells), bpn(cells),
        br(cells), bi(cells), er(kBins), ei(kBins), zr(kBins), zi(kBins), ep(kBins), outR(kBins), outI(kBins);
    // Positional as well: most entries are float pointers, so two swapped ones would still compile
    // and merely time the wrong data.
    gsckern::Canceller c{yr.data(),  yi.data(),  xr.data(),  xi.data(),   gate.data(), gate2.data(), wr.data(),
                         wi.data(),  gr.data(),  gi.data(),  pp.data(),   pps.data(),  bps.data(),   bp.data(),
                         pbr.data(), pbi.data(), bpn.data(), br.data(),   bi.data(),   zr.data(),    zi.data(),
                         er.data(),  ei.data(),  ep.data(),  outR.data(), outI.data(), kRefs,        kBins,
                         0.05f,      0.05f,      1e-3f,      0.95f,       0.05f,       1.0f,         16,
                         fixNull,    false};
    // The template flag is a compile-time constant, so choosing between the two functions adds no
    // run-time decision. Both need the same signature for the conditional expression to compile.
    for (auto _ : state) {
        (kVec ? gsckern::Process : gsckern::ProcessRef)(c, kBins);
        benchmark::DoNotOptimize(outR.data());
    }
}
// One run for each argument value; with the scalar line below this gives four results, to be
// compared at equal argument.
BENCHMARK_TEMPLATE(BM_KernCanceller, true)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_KernCanceller, false)->Arg(0)->Arg(1);

template <bool kVec>
void BM_KernConjMulSum(benchmark::State &state) {
    const std::vector<float> xr = Noise(6 * kBins, 21, 300.0f), xi = Noise(6 * kBins, 22, 300.0f),
                             wr = Noise(6 * kBins, 23, 1.0f), wi = Noise(6 * kBins, 24, 1.0f);
    std::vector<float> yr(kBins), yi(kBins);
    for (auto _ : state) {
        (kVec ? gsckern::ConjMulSum : gsckern::ConjMulSumRef)(xr.data(), xi.data(), wr.data(), wi.data(), 6, kBins,
                                                              yr.data(), yi.data(), kBins);
        benchmark::DoNotOptimize(yr.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernConjMulSum, true);
BENCHMARK_TEMPLATE(BM_KernConjMulSum, false);

template <bool kVec>
void BM_KernGates(benchmark::State &state) {
    // 6 * 257 = 1542 values in one call, the same length CalcGSCStep passes for six beams.
    const int n = 6 * kBins;
    std::vector<float> m(n, 0.3f), b(n, 0.6f), noise(n), source(n);
    for (auto _ : state) {
        (kVec ? gsckern::Gates : gsckern::GatesRef)(m.data(), b.data(), noise.data(), source.data(), n);
        benchmark::DoNotOptimize(noise.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernGates, true);
BENCHMARK_TEMPLATE(BM_KernGates, false);

template <bool kVec>
void BM_KernSmooth(benchmark::State &state) {
    // Twelve classes of 257 bins, 3084 values, handled as one flat array.
    const int n = 12 * kBins;
    std::vector<float> s(n, 1.0f), p = Noise(n, 25, 1.0f);
    for (auto _ : state) {
        (kVec ? gsckern::Smooth : gsckern::SmoothRef)(s.data(), p.data(), 0.95f, 0.05f, n);
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernSmooth, true);
BENCHMARK_TEMPLATE(BM_KernSmooth, false);

// The distances of all bins: Pairs and (argument 1) QuadraticClasses per bin.
template <bool kVec>
void BM_KernDistances(benchmark::State &state) {
    // 36 is 6 * 6, one value for each pair of microphones, so re and im hold one full matrix per
    // bin.
    constexpr int kClasses = 12, mm = 36;
    const std::vector<float> xr = Noise(6 * kBins, 26, 300.0f), xi = Noise(6 * kBins, 27, 300.0f),
                             rr = Noise(kBins * kClasses * mm, 28, 1.0f), ri = Noise(kBins * kClasses * mm, 29, 1.0f);
    std::vector<float> out(kBins * kClasses);
    float re[mm], im[mm];
    const bool classes = state.range(0) != 0;
    for (auto _ : state) {
        // The input is read as six consecutive values per bin here, not as one row of bins per
        // microphone.
        for (int k = 0; k < kBins; ++k) {
            (kVec ? cgmmkern::Pairs : cgmmkern::PairsRef)(xr.data() + 6 * k, xi.data() + 6 * k, 6, re, im);
            // With argument 0 only the pair products are timed, so the gap between the two results
            // shows roughly what the class distances add.
            if (classes)
                (kVec ? cgmmkern::QuadraticClasses : cgmmkern::QuadraticClassesRef)(
                    rr.data() + k * kClasses * mm, ri.data() + k * kClasses * mm, re, im, mm, kClasses,
                    out.data() + k * kClasses);
            // In the run without classes nothing else reads the pair products, so they are marked
            // as used for each bin.
            benchmark::DoNotOptimize(re);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernDistances, true)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_KernDistances, false)->Arg(0)->Arg(1);

template <bool kVec>
void BM_KernLikelihoods(benchmark::State &state) {
    const int n = 12 * kBins;
    const std::vector<float> det = Noise(n, 30, 1.0f), dist = Noise(n, 31, 1.0f);
    std::vector<float> like(n), sum(kBins), post(n), d(n);
    // Keeps each distance at 0.1 or more, whatever the sign of the noise.
    for (int i = 0; i < n; ++i) d[i] = std::abs(dist[i]) + 0.1f;
    for (auto _ : state) {
        (kVec ? cgmmkern::Likelihood : cgmmkern::LikelihoodRef)(det.data(), d.data(), 1e-5f, like.data(), n);
        // Removes negative signs before the posteriors are formed. This scalar pass is timed in
        // both variants, so the measured ratio understates the gain of the kernels themselves.
        for (float &v : like) v = std::abs(v);
        (kVec ? cgmmkern::Posteriors : cgmmkern::PosteriorsRef)(like.data(), 12, kBins, 1e-5f, sum.data(), post.data());
        benchmark::DoNotOptimize(post.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernLikelihoods, true);
BENCHMARK_TEMPLATE(BM_KernLikelihoods, false);

template <bool kVec>
void BM_KernSmoothClasses(benchmark::State &state) {
    constexpr int kTaps = 5, rows = kBins + 4;
    // The input is longer than the output, 266 rows against 261, which leaves room for the window
    // to reach past the last output row.
    const std::vector<float> in = Noise((rows + kTaps) * 12, 32, 1.0f);
    const float window[kTaps] = {0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
    std::vector<float> out(rows * 12);
    for (auto _ : state) {
        (kVec ? cgmmkern::Smooth : cgmmkern::SmoothRef)(in.data(), window, kTaps, rows, 12, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernSmoothClasses, true);
BENCHMARK_TEMPLATE(BM_KernSmoothClasses, false);

template <bool kVec>
void BM_KernRows(benchmark::State &state) {
    const std::vector<float> rows = Noise(12 * kBins, 33, 1.0f), w = Noise(kBins, 34, 1.0f);
    std::vector<float> sum(12), out(kBins), t(12 * kBins), f(12 * kBins);
    const float *rp[6];
    // WeightedRows takes a list of row pointers; here they are the first six of the twelve rows.
    for (int i = 0; i < 6; ++i) rp[i] = rows.data() + i * kBins;
    int zeros = 0;
    for (auto _ : state) {
        (kVec ? cgmmkern::RowDots : cgmmkern::RowDotsRef)(rows.data(), 12, kBins, w.data(), kBins, sum.data());
        (kVec ? cgmmkern::WeightedRows : cgmmkern::WeightedRowsRef)(rp, w.data(), 6, kBins, out.data());
        (kVec ? cgmmkern::Transpose : cgmmkern::TransposeRef)(rows.data(), kBins, 12, kBins, t.data(), 12);
        (kVec ? cgmmkern::FloorDistances : cgmmkern::FloorDistancesRef)(t.data(), 9.3e-10f, 1e-8, 0.5f, f.data(),
                                                                        12 * kBins);
        // The steps form a chain: the transposed values feed the distance floor, and the weighted
        // rows feed this count. The benchmark reports the five kernels as one sum, so it cannot
        // tell which of them gained.
        zeros += (kVec ? cgmmkern::CountZeros : cgmmkern::CountZerosRef)(out.data(), kBins);
        benchmark::DoNotOptimize(f.data());
    }
    // The total is used after the loop, so the counts cannot be discarded as dead results.
    benchmark::DoNotOptimize(zeros);
}
BENCHMARK_TEMPLATE(BM_KernRows, true);
BENCHMARK_TEMPLATE(BM_KernRows, false);

template <bool kVec>
void BM_KernTopTwo(benchmark::State &state) {
    const std::vector<float> v = Noise(12 * kBins, 35, 1.0f);
    std::vector<float> a(12 * kBins), top(kBins), next(kBins);
    std::vector<int> first(kBins), second(kBins);
    // Makes the noise non-negative once, before timing starts.
    for (size_t i = 0; i < v.size(); ++i) a[i] = std::abs(v[i]);
    for (auto _ : state) {
        (kVec ? cgmmkern::TopTwo : cgmmkern::TopTwoRef)(a.data(), 12, kBins, kBins, first.data(), second.data(),
                                                        top.data(), next.data());
        benchmark::DoNotOptimize(top.data());
    }
}
BENCHMARK_TEMPLATE(BM_KernTopTwo, true);
BENCHMARK_TEMPLATE(BM_KernTopTwo, false);

}  // namespace

// Supplies main, which runs the benchmarks registered above; the library's --benchmark_filter
// option picks out a single pair.
BENCHMARK_MAIN();
