// bench_aec: per-hop cost of the echo canceller (6 microphones, one reference, 256-sample
// hops) at each level, and of the reference delay estimator per 512-frame block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "echo_scene.h"
#include "ivDelayEst.h"
#include "ivEC_Neon.h"

namespace {

namespace aec = corvane::aec_scene;

constexpr int kMics = 6;
constexpr int kHop = 256;

// Built on first use and then shared by the benchmarks, so synthesis is paid for outside their
// timed loops. Equal begin and end times make MakeEchoScene leave the talker out.
const aec::EchoScene& Scene() {
    static const aec::EchoScene scene = [] {
        aec::EchoSceneSpec spec;
        spec.seconds = 12.0;
        spec.double_talk_begin = spec.double_talk_end = 0.0;
        return aec::MakeEchoScene(spec);
    }();
    return scene;
}

// Runs one canceller across the iterations, so its adaptation carries on from hop to hop. The
// inverted rate counter yields time per iteration times 62500: a hop of 100 microseconds reads as
// 6.25 ms per second of audio.
void BM_EchoCancellerHop(benchmark::State& state) {
    const aec::EchoScene& s = Scene();
    AEC_Config config;
    config.aec_level = static_cast<int>(state.range(0));
    tagEC_Neon ec;
    std::memset(&ec, 0, sizeof(ec));
    if (ECInit_Neon(&ec, kMics, 1, &config) != kEcOk) {
        state.SkipWithError("init failed");
        return;
    }
    ECRefHandOver hand_over{};
    // The hop is written from index 1 and element 0 stays zero, the same layout RunEchoCanceller
    // uses.
    std::vector<float> ref_hop(kHop + 1, 0.0f), mic_hop(kMics * kHop);
    std::vector<float> out(2 * kMics * 512 + kMics);
    const size_t hops = s.ref.size() / kHop;
    size_t hop = 0;
    for (auto _ : state) {
        // Wraps to the start of the scene after its last whole hop, because the library may ask
        // for more iterations than the scene has hops. The canceller is not reset at the wrap.
        const size_t start = (hop++ % hops) * kHop;
        std::memcpy(ref_hop.data() + 1, &s.ref[start], kHop * sizeof(float));
        // Interleaves the microphones sample by sample. This copying lies inside the timed loop
        // and is part of the reported cost.
        for (int i = 0; i < kHop; ++i) {
            for (int m = 0; m < kMics; ++m) mic_hop[i * kMics + m] = s.mics[m][start + i];
        }
        // The reference goes first, and the same hand_over then passes to the microphone step.
        ECRunRef_Neon(&ec, ref_hop.data(), &hand_over);
        ECRunStep_Neon(&ec, mic_hop.data(), out.data(), &hand_over);
        benchmark::DoNotOptimize(out.data());
    }
    ECUninitialize_Neon(&ec);
    // Milliseconds of processing per second of audio (62.5 hops).
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(1.0 / 62500.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Arg is the level, read back through state.range(0).
BENCHMARK(BM_EchoCancellerHop)->Arg(1)->Arg(4)->Arg(5);

// Same scheme as the canceller benchmark with blocks of 512 frames: 50 microseconds per block
// reads as 31250 times that, about 1.56 ms per second of audio.
void BM_DelayEstimatorBlock(benchmark::State& state) {
    const aec::EchoScene& s = Scene();
    DELAY_Config config;
    tagDelayEstEngine de;
    EngineDelayEstInit(&de, kMics, 1, &config);
    std::vector<float> mic(512 * kMics), ref(512);
    const size_t blocks = s.ref.size() / 512;
    size_t block = 0;
    for (auto _ : state) {
        const size_t start = (block++ % blocks) * 512;
        std::memcpy(ref.data(), &s.ref[start], 512 * sizeof(float));
        for (int i = 0; i < 512; ++i) {
            for (int m = 0; m < kMics; ++m) mic[i * kMics + m] = s.mics[m][start + i];
        }
        EngineDelayEst(&de, mic.data(), ref.data(), 512, 512, 12);
        benchmark::DoNotOptimize(mic.data());
    }
    EngineDelayEstUninit(&de);
    // 31.25 blocks of 512 frames per second of audio.
    state.counters["ms_per_audio_s"] =
        benchmark::Counter(1.0 / 31250.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DelayEstimatorBlock);

}  // namespace

BENCHMARK_MAIN();
