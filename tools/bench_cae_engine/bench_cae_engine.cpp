// Speed of the array engine on one core, per 32-ms frame of a synthesised room (talker, echo,
// noise, the loudspeaker playing throughout so that the echo canceller and the neural stage run
// on every frame). The counter "rtf" is the real-time factor: processing time over audio time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEThreadParam.h"
#include "nn_model_writer.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;

constexpr int kFrames = 512;
constexpr int kChannels = 8;
constexpr double kFrameSeconds = kFrames / 16000.0;
constexpr double kSceneSeconds = 8.0;
constexpr size_t kBlockBytes = 176960;  // what the daemon allocates per frame

// The frames of the scene, 512 interleaved 8-channel frames each.
const std::vector<std::vector<float>>& SceneBlocks() {
    static const std::vector<std::vector<float>> blocks = [] {
        const size_t n = static_cast<size_t>(kSceneSeconds * sc::kSampleRate);
        const sc::Signal talker = sc::SpeechLike(n, 3);
        const sc::Signal speaker = sc::SpeechLike(n, 4);
        sc::Channels mics = sc::PlaneWave(talker, 60.0);
        sc::AddScaled(mics, sc::Reverberant(speaker, 0.0, 0.25, 2048, 5), 1.0);
        sc::AddScaled(mics, sc::DiffuseNoise(n, 6, 300.0, true), 1.0);
        std::vector<std::vector<float>> out;
        for (size_t b = 0; b + 1 <= n / kFrames; ++b) {
            std::vector<float> f(static_cast<size_t>(kFrames) * kChannels);
            for (int i = 0; i < kFrames; ++i) {
                const size_t t = b * kFrames + i;
                for (int m = 0; m < 6; ++m) f[i * kChannels + m] = mics[m][t];
                f[i * kChannels + 6] = f[i * kChannels + 7] = speaker[t];
            }
            out.push_back(std::move(f));
        }
        return out;
    }();
    return blocks;
}

// Which model the neural stage runs.
enum Model { kNoModel = 0, kSyntheticModel = 1, kShippedModel = 2 };

struct Engine {
    ivHandle h = nullptr;
    explicit Engine(int model, int chief = 0) {
        std::string ini;
        corvane::caeini::CaeIniText(
            {{"nChiefBeam", std::to_string(chief)}, {"aes_model", model == kShippedModel ? CORVANE_AES_MODEL : ""}},
            &ini);
        CAECreate(&h, ini.c_str());
        if (model == kSyntheticModel && h != nullptr) {
            const std::vector<uint8_t> blob = nnw::WriteModel(nnw::SyntheticNetwork(1));
            CAEAddResource(h, 0, reinterpret_cast<const char*>(blob.data()), static_cast<ivUInt32>(blob.size()));
        }
    }
    ~Engine() {
        if (h != nullptr) CAEDel(h);
    }
};

void SetRtf(benchmark::State& state) {
    state.counters["rtf"] = benchmark::Counter(kFrameSeconds * static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Step1(benchmark::State& state) {
    Engine e(kNoModel);
    std::vector<unsigned char> block(kBlockBytes);
    const auto& blocks = SceneBlocks();
    size_t b = 0;
    for (auto _ : state) {
        CAEAppendAudioData(e.h, blocks[b].data(), kFrames);
        CAERunStep_Thread1(e.h, block.data());
        benchmark::DoNotOptimize(block.data());
        b = (b + 1) % blocks.size();
    }
    SetRtf(state);
}
BENCHMARK(BM_Step1)->Unit(benchmark::kMillisecond);

// Step 2 on blocks that step 1 wrote beforehand; arg 1 loads the synthetic model, arg 2 the shipped
// one, so that the neural stage runs on every second frame.
void BM_Step2(benchmark::State& state) {
    Engine first(kNoModel), second(static_cast<int>(state.range(0)));
    const auto& blocks = SceneBlocks();
    std::vector<std::vector<unsigned char>> params(blocks.size(), std::vector<unsigned char>(kBlockBytes));
    for (size_t b = 0; b < blocks.size(); ++b) {
        CAEAppendAudioData(first.h, blocks[b].data(), kFrames);
        CAERunStep_Thread1(first.h, params[b].data());
    }
    size_t b = 0;
    for (auto _ : state) {
        ivPointer out = nullptr;
        ivInt16 n = 0, ch = 0;
        CAERunStep_Thread2(second.h, params[b].data(), &out, &n, &ch);
        benchmark::DoNotOptimize(out);
        b = (b + 1) % blocks.size();
    }
    SetRtf(state);
}
BENCHMARK(BM_Step2)->Arg(kNoModel)->Arg(kSyntheticModel)->Arg(kShippedModel)->Unit(benchmark::kMillisecond);

// Both halves on one instance, with the neural stage (arg: the model, as for BM_Step2).
void BM_SingleCall(benchmark::State& state) {
    Engine e(static_cast<int>(state.range(0)));
    const auto& blocks = SceneBlocks();
    size_t b = 0;
    for (auto _ : state) {
        CAEAppendAudioData(e.h, blocks[b].data(), kFrames);
        ivPInt16 out = nullptr;
        ivInt16 n = 0, ch = 0;
        CAERunStep(e.h, &out, &n, &ch);
        benchmark::DoNotOptimize(out);
        b = (b + 1) % blocks.size();
    }
    SetRtf(state);
}
BENCHMARK(BM_SingleCall)->Arg(kSyntheticModel)->Arg(kShippedModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
