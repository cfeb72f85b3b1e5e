// Speed of one wake-word feature chain as the engine drives it: 320-byte writes (10 ms), each
// followed by reading every front frame and speaker frame. Reports frames per second and the
// real-time factor (processing time over audio time, 100 frames per second of audio), for the
// default chain (type 4: 40 bands), the 24-band chain with deltas and speaker bank (type 2), the
// 64-band chain (type 8) and the default chain with PCEN.
#include <benchmark/benchmark.h>
#include <math.h>

#include <random>
#include <vector>

#include "fea_front.h"

namespace {

std::vector<short> speechlike(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<short> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double env = 0.5 + 0.5 * sin(2 * M_PI * 3 * t);
        out[i] = static_cast<short>(lrint(3000 * (0.3 * noise(rng) + env * sin(2 * M_PI * (180 + 60 * sin(t)) * t))));
    }
    return out;
}

void BM_FeaChain(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const bool pcen = state.range(1) != 0;
    CFG_FEA::get_inst().wfea_param_isPCEN = pcen;
    CFG_FEA cfg;
    cfg.wfea_param_feaType = type;
    IVW::FeaFront chain(&cfg);
    chain.start();
    const std::vector<short> audio = speechlike(16000 * 10);
    const char* bytes = reinterpret_cast<const char*>(audio.data());
    const size_t total = audio.size() * 2;
    std::vector<int> out(11 * 75);
    float* sp = nullptr;
    size_t at = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        chain.push_wav_build_fea(bytes + at, 320, 0);
        while (chain.read_front_fea(out.data(), 0)) benchmark::DoNotOptimize(out.data());
        while (chain.read_urvo_fb(&sp)) benchmark::DoNotOptimize(sp);
        at = (at + 320) % total;
        ++frames;  // one 10 ms write completes one frame
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(frames) / 100.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    CFG_FEA::get_inst().wfea_param_isPCEN = false;
}
BENCHMARK(BM_FeaChain)->ArgNames({"type", "pcen"})->Args({4, 0})->Args({2, 0})->Args({8, 0})->Args({4, 1});

}  // namespace
BENCHMARK_MAIN();
