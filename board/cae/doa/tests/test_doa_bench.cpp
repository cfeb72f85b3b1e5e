// Cost of one planar direction hop (six microphones on the 35 mm circle) and of the
// wake-up query.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "PlanarArrayDoaEst.h"

namespace {

// Both benchmarks build this fixture ahead of their timed loop, so geometry set-up and random
// spectra stay out of the measurement. The fixed seed gives every run the same input, and the
// destructor releases the estimator.
struct Setup {
    Setup() {
        std::vector<float> pos(18, 0.0f);
        const float step = 6.2831855f / 6;
        for (int i = 0; i < 6; ++i) {
            pos[3 * i] = 0.035f * std::cos(i * step);
            pos[3 * i + 1] = 0.035f * std::sin(i * step);
        }
        doa.Initialization(6, 512, pos.data());
        std::mt19937 rng(2);
        std::normal_distribution<float> g(0.0f, 3000.0f);
        re.resize(6 * 257);
        im.resize(6 * 257);
        for (float &v : re) v = g(rng);
        for (float &v : im) v = g(rng);
    }
    ~Setup() { doa.Uninitialization(); }
    PlanarArrayDoaEst doa;
    std::vector<float> re, im;
};

void BM_DoaHop(benchmark::State &state) {
    Setup s;
    std::vector<float> flags(257);
    for (auto _ : state) {
        // The estimator receives the flags through a writable pointer, so they are reset for each
        // hop; this small fill is part of the measured time.
        std::fill(flags.begin(), flags.end(), 1.0f);
        s.doa.UpdateDoaEst(s.re.data(), s.im.data(), flags.data());
        benchmark::DoNotOptimize(s.doa.fAzimuth);
    }
}
BENCHMARK(BM_DoaHop);

void BM_DoaWakeQuery(benchmark::State &state) {
    Setup s;
    std::vector<float> flags(257, 1.0f);
    // 110 hops fill the whole direction history before the queries are timed.
    for (int h = 0; h < 110; ++h) s.doa.UpdateDoaEst(s.re.data(), s.im.data(), flags.data());
    int chief = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.doa.GetDoaEstResult(55, 5, chief));
        // Cycles through beams 0 .. 5, averaging over sectors that differ in shape: beam 3
        // straddles +-180 degrees and is searched as two ranges.
        chief = (chief + 1) % 6;
    }
}
BENCHMARK(BM_DoaWakeQuery);

}  // namespace

BENCHMARK_MAIN();
