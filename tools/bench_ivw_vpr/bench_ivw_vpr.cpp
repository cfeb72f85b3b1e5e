// Speed of the voiceprint work done at a wake-up, on the thread that writes audio: building the
// PLP frames of a 256-frame span, and one i-vector of dimension R (400 and, for scale, 100) over a
// 150-frame span of an 8-state keyword. Compare each with the 32 ms capture frame.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "cfg_vpr.h"
#include "ivector_dnn.h"
#include "vpr_fixture.h"
#include "vpr_lpcc.h"

namespace {

void fill(IVW::VprLPCC& fea, int frames) {
    for (int t = 0; t < frames; ++t) {
        float fb[24];
        for (int j = 0; j < 24; ++j) fb[j] = 60.0f + 30.0f * sinf(0.3f * t + 0.7f * j);
        fea.push(fb);
    }
}

void BM_Plp(benchmark::State& state) {
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
    const int span = static_cast<int>(state.range(0));
    IVW::VprLPCC fea(24);
    fill(fea, span);
    for (auto _ : state) {
        fea.build_plp(0, span);
        benchmark::DoNotOptimize(fea.get_plp_at(span - 1));
    }
}
BENCHMARK(BM_Plp)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_Ivector(benchmark::State& state) {
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
    const int R = static_cast<int>(state.range(0));
    const int T = 150;
    std::vector<vpr_test::Keyword> kws = {{"kw", {2, 5, 9, 14, 20, 27, 33, 39}, 0.5f, {}}};
    vpr_test::VidModel vid(kws, R, 3);
    vpr_test::Mlp mlp(40);
    IVW::KeywordNet net;
    vpr_test::fill_net(net, kws);
    IVW_VPR_SET list[3] = {vpr_test::record(&vid.res, "IVW_VID"), vpr_test::record(&mlp, "IVW_MLP"),
                           vpr_test::record(&net, "IVW_KEYWORD")};
    CFG_VPR cfg;
    IVW::DNN_iVector model(&cfg);
    if (model.start(list, 3) != 0) {
        state.SkipWithError("start failed");
        return;
    }
    IVW::VprLPCC fea(24);
    fill(fea, T);
    fea.build_plp(0, T);
    short scores[40];
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < 40; ++o) scores[o] = static_cast<short>((o * 97 + t * 31) % 1024 - 512);
        model.push(scores);
    }
    std::vector<float> out(static_cast<size_t>(R));
    for (auto _ : state) {
        if (model.calculate_ivector(&fea, 0, 0, 0, T, out.data()) != 0) state.SkipWithError("i-vector failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Ivector)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
