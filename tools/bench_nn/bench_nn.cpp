// Speed of the neural suppression stage on the synthetic network (arg 0) and the shipped model
// (arg 1): one Forward, one full neural step (four channels of Forward and GetOutPut, run on every
// second 32 ms frame; channel by channel and, as the engine runs it, together), and the 8-bit kernels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "1FrameInput.h"
#include "MlpFsmn.h"
#include "nn_model_writer.h"
#include "operator.h"

namespace {

const int kChannels = 4;
const int kStride = 1539;

// The network with the synthetic model, or with the shipped one (arg 1 of the benchmarks).
struct Loaded {
    MLP_Config config;
    MlpAES2MicTV net{&config};
    explicit Loaded(bool shipped = false) {
        config.aes_freq_dim = 512;
        if (shipped) config.aes_model = CORVANE_AES_MODEL;
        net.Initialize(kChannels);
        const std::vector<uint8_t> blob = nnw::WriteModel(nnw::SyntheticNetwork(1));
        if (!shipped) net.LoadModel(reinterpret_cast<const char*>(blob.data()), static_cast<unsigned>(blob.size()));
        std::mt19937 g(1);
        std::uniform_real_distribution<float> d(-4, 4);
        for (int i = 0; i < net.pState->nInLen; ++i) net.pState->pInput[i] = d(g);
    }
};

void BM_NetworkForward(benchmark::State& state) {
    Loaded l(state.range(0) != 0);
    if (!l.net.IsModelReady()) {
        state.SkipWithError("model not ready");
        return;
    }
    for (auto _ : state) {
        l.net.Forward(0);
        benchmark::DoNotOptimize(l.net.pState->pOutput[0]);
    }
}
BENCHMARK(BM_NetworkForward)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the pipeline does on an odd call: four channels, each Forward then masking two spectra.
void BM_NetworkStep(benchmark::State& state) {
    Loaded l(state.range(0) != 0);
    if (!l.net.IsModelReady()) {
        state.SkipWithError("model not ready");
        return;
    }
    std::vector<float> re(2 * kStride, 1.0f), im(2 * kStride, 1.0f);
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            l.net.Forward(c);
            l.net.GetOutPut(re.data(), im.data(), kStride);
        }
        benchmark::DoNotOptimize(re[0]);
    }
}
BENCHMARK(BM_NetworkStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same step as the engine runs it: the four channels through the network together, then
// masking each channel's two spectra with its slot's masks.
void BM_NetworkStepTogether(benchmark::State& state) {
    Loaded l(state.range(0) != 0);
    if (!l.net.IsModelReady()) {
        state.SkipWithError("model not ready");
        return;
    }
    const int in = l.net.pState->nInLen;
    for (int c = 1; c < kChannels; ++c)
        std::copy(l.net.pState->pInput, l.net.pState->pInput + in, l.net.pState->pInput + c * in);
    std::vector<float> re(2 * kStride, 1.0f), im(2 * kStride, 1.0f);
    for (auto _ : state) {
        l.net.ForwardBatch(0, kChannels);
        for (int c = 0; c < kChannels; ++c) l.net.GetBatchOutPut(c, re.data(), im.data(), kStride);
        benchmark::DoNotOptimize(re[0]);
    }
}
BENCHMARK(BM_NetworkStepTogether)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PanelKernel(benchmark::State& state) {
    const int K = static_cast<int>(state.range(0));
    const int N = static_cast<int>(state.range(1));
    std::vector<signed char> W(static_cast<size_t>(K) * N), x(K);
    std::mt19937 g(2);
    for (auto& v : W) v = static_cast<signed char>(g());
    for (auto& v : x) v = static_cast<signed char>(g());
    std::vector<int> y(N);
    for (auto _ : state) {
        asm_neon_sgemm_lowbit(K, N, W.data(), x.data(), y.data());
        benchmark::DoNotOptimize(y[0]);
    }
    state.SetItemsProcessed(state.iterations() * K * N);
}
BENCHMARK(BM_PanelKernel)->Args({256, 256})->Args({512, 256})->Args({256, 1024})->Args({40, 12});

void BM_MultiFrameKernel(benchmark::State& state) {
    const int M = 8, K = 256, N = 256;
    std::vector<signed char> A(M * K), W(K * N);
    std::mt19937 g(3);
    for (auto& v : A) v = static_cast<signed char>(g());
    for (auto& v : W) v = static_cast<signed char>(g());
    std::vector<int> Y(M * N);
    for (auto _ : state) {
        linalg_gemm_w_packed(M, N, K, A.data(), W.data(), Y.data());
        benchmark::DoNotOptimize(Y[0]);
    }
    state.SetItemsProcessed(state.iterations() * M * K * N);
}
BENCHMARK(BM_MultiFrameKernel);

void BM_FsmnFilter(benchmark::State& state) {
    std::vector<signed char> mem(21 * 256, 3), coef(21 * 256, -2);
    FSMN_MemBlock<signed char> b;
    b.data = mem.data();
    b.rows = 21;
    b.width = 256;
    b.counter = 100;
    std::vector<float> y(256);
    for (auto _ : state) {
        fsmn_quan(&b, coef.data(), y.data(), 0.01f);
        benchmark::DoNotOptimize(y[0]);
    }
}
BENCHMARK(BM_FsmnFilter);

}  // namespace

BENCHMARK_MAIN();
