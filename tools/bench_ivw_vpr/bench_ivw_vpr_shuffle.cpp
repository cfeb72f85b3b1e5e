// Speed of the float ShuffleNet speaker model (kind 4): one embedding of a 100, 256 and 512-frame
// span (the network always reads 688 rows of 64 values) on a network of ShuffleNet V2 widths
// (24-channel stem, units splitting into 24, 48, 96 and 192 channels, a 512-wide hidden layer and a
// 256-value embedding), against the 32 ms capture frame. The int8 members (kinds 5 and 6): one
// flush of a 150-frame span on a network of a 24-channel stem, stages of 48, 96, 192 and 384
// channels, the transposed convolution to 512 and fully connected 1024 -> 512 -> 256.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fixture.h"
#include "shuffle_fix_fixture.h"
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

void BM_ShuffleFixFlush(benchmark::State& state) {
    const bool fb40 = state.range(0) == 6;
    shuffle_test::ShuffleFixNet net(fb40);
    CFG_VPR::get_inst().wvpr_param_nIvectorType = static_cast<int>(state.range(0));
    const int width = fb40 ? 40 : 64;
    IVW::VprLPCC fea(width);
    std::vector<int32_t> fr(width);
    for (int t = 0; t < 512; ++t) {
        for (int j = 0; j < width; ++j) fr[j] = static_cast<int32_t>(16384.0 * sin(0.3 * t + 0.7 * j));
        fea.push(reinterpret_cast<const float*>(fr.data()));
    }
    CFG_VPR cfg;
    std::unique_ptr<IVW::Vpr_ShuffleV2_fix_base> m;
    if (fb40)
        m.reset(new IVW::Vpr_ShuffleV2_Fb40_iVector_fix(&cfg));
    else
        m.reset(new IVW::Vpr_ShuffleV2_iVector_fix(&cfg));
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    if (m->start(list, 1) != 0) {
        state.SkipWithError("start failed");
        return;
    }
    std::vector<float> out(256);
    const int frames = static_cast<int>(state.range(1));
    for (auto _ : state) {
        int index = 0;
        if (m->flush(&fea, "kw0", 3, 100, 100 + frames, index, out.data()) != 0) state.SkipWithError("flush failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_ShuffleFixFlush)
    ->Args({5, 150})
    ->Args({6, 150})
    ->Args({5, 256})
    ->Args({6, 256})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
