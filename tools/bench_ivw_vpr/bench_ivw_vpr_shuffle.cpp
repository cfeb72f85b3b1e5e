// Speed of the float ShuffleNet speaker model (kind 4): one embedding of a 100, 256 and 512-frame
// span (the network always reads 688 rows of 64 values) on a network of ShuffleNet V2 widths
// (24-channel stem, units splitting into 24, 48, 96 and 192 channels, a 512-wide hidden layer and a
// 256-value embedding), against the 32 ms capture frame.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fixture.h"
#include "shuffle_fixture.h"

namespace {

void BM_ShuffleFloatEmbedding(benchmark::State& state) {
    shuffle_test::ShuffleNet net(256, 1, 24, {24, 48, 96, 192}, 512);
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 4;
    IVW::VprLPCC fea(64);
    for (int t = 0; t < 512; ++t) {
        int32_t fr[64];
        for (int j = 0; j < 64; ++j) fr[j] = static_cast<int32_t>(16384.0 * sin(0.3 * t + 0.7 * j));
        float ff[64];
        memcpy(ff, fr, sizeof ff);
        fea.push(ff);
    }
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    if (m.start(list, 1) != 0) {
        state.SkipWithError("start failed");
        return;
    }
    std::vector<float> out(256);
    const int frames = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int index = 0;
        m.flush(&fea, "kw0", 3, 0, frames, index, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ShuffleFloatEmbedding)->Arg(100)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
