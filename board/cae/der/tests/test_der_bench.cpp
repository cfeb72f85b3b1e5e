// Cost of one dereverberation hop with the engine's configuration (six microphones).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "DerByAwpe.h"

namespace {

void BM_DerHop(benchmark::State &state) {
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpeParsSet set;
    der.GetParamater(&set);
    set.nMic = 6;
    der.SetParamater(set);
    DerByAwpe_IO io{};
    der.Initialization(&io);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    const int hops = 16;
    // All spectra are drawn before the timed loop, so the random generator adds nothing to the
    // measured cost. Sixteen different hops used in turn keep the filter adapting to changing
    // input instead of one repeated spectrum.
    std::vector<std::vector<float>> re(hops), im(hops);
    for (int h = 0; h < hops; ++h) {
        re[h].resize(6 * 257);
        im[h].resize(6 * 257);
        for (float &v : re[h]) v = g(rng);
        for (float &v : im[h]) v = g(rng);
    }
    std::vector<float> noise(io.nMaxCoef, 1000.0f);
    int h = 0;
    for (auto _ : state) {
        // The copy keeps the output pointers that Initialization stored in io, and only the inputs
        // are replaced per hop, so io.pDerR still shows what the call wrote.
        DerByAwpe_IO hop = io;
        hop.pMicR = hop.pDelayR = re[h].data();
        hop.pMicI = hop.pDelayI = im[h].data();
        hop.pNoise = noise.data();
        der.UpdateDerSpeech(hop);
        benchmark::DoNotOptimize(io.pDerR[100]);
        h = (h + 1) % hops;
    }
    der.UnInitialization(&io);
}
BENCHMARK(BM_DerHop);

}  // namespace

BENCHMARK_MAIN();
