// Per-hop cost of the beamforming stages (two hops per 32 ms frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "ArrayGeometryTables.h"
#include "CGMM.h"
#include "FixBeam.h"
#include "MultiGSC.h"
#include "ivPostFilter.h"
#include "test_base_util.h"

namespace {

constexpr int kBins = 257;

using basetest::Noise;

void BM_FixBeam(benchmark::State &state) {
    FixBeam fix;
    fix.Initialization(6, 512, 6, WeightR_mic6_35mm, WeightI_mic6_35mm);
    const std::vector<float> re = Noise(6 * kBins, 1, 3000.0f), im = Noise(6 * kBins, 2, 3000.0f);
    std::vector<float> outR(6 * kBins), outI(6 * kBins);
    FixBeamIO io{re.data(), im.data(), outR.data(), outI.data()};
    for (auto _ : state) {
        fix.DoFix(&io);
        benchmark::DoNotOptimize(outR.data());
    }
}
BENCHMARK(BM_FixBeam);

void BM_CgmmCalcMask(benchmark::State &state) {
    CGMM cgmm;
    cgmm.Initialization(6, 512, 12, 6, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
    const std::vector<float> re = Noise(6 * kBins, 3, 30000.0f), im = Noise(6 * kBins, 4, 30000.0f);
    std::vector<float> flags(kBins, 1.0f);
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
    gsc.Initialization(6, 512, 5, 3);
    const std::vector<float> re = Noise(6 * kBins, 5, 3000.0f), im = Noise(6 * kBins, 6, 3000.0f);
    std::vector<float> post(6 * kBins, 0.3f), noise(6 * kBins), source(6 * kBins);
    for (int i = 0; i < 6 * kBins; ++i) noise[i] = (i % 3) ? 1.0f : 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < 6 * kBins; ++i) source[i] = (i % 3) ? 0.0f : 1.0f;
        MultiGSCIO io{};
        io.pBeamR = re.data();
        io.pBeamI = im.data();
        io.pBeamPostSmooth = post.data();
        io.pNoiseMask = noise.data();
        io.pSourceMask = source.data();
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
    PFIO io{re.data(), im.data(), outR.data(), outI.data(), nullptr, intf.data(), nullptr, 0};
    for (auto _ : state) {
        pf.PFProcess(&io);
        benchmark::DoNotOptimize(outR.data());
    }
}
BENCHMARK(BM_PostFilter);

}  // namespace

BENCHMARK_MAIN();
