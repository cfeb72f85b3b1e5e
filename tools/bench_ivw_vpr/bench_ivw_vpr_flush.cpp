// Speed of one voiceprint flush at a wake-up (IVW::VprInst::flush: the span's features, the
// embedding of the configured speaker-model kind and its comparison with 10 enrolled vectors) over a
// 150-frame span, on the thread that writes audio; compare with the 32 ms capture frame. Kind 0: the
// i-vector model of an 8-state keyword, R = 100 and 400; kind 3: the int8 fully-convolutional model
// (8 layers, 16-128 channels, 1 worker); kind 4: the float ShuffleNet of V2 widths. The frames are
// pushed again before each flush (not timed): a flush empties the front-end.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fixture.h"
#include "resloader_ivw_vpr.h"
#include "shuffle_fixture.h"
#include "vpr_fixture.h"
#include "vpr_inst.h"

namespace {

const int kSpan = 150;
const int kEnrolled = 10;

// Enrolled vectors of dim floats.
struct Enrolled {
    explicit Enrolled(int dim) {
        for (int i = 0; i < kEnrolled; ++i) {
            res.emplace_back(new IVW::IvecResIvw());
            res.back()->nDim = dim;
            res.back()->pMean = new float[static_cast<size_t>(dim)];
            for (int j = 0; j < dim; ++j) res.back()->pMean[j] = static_cast<float>(sin(0.1 * (i + 1) * j));
            list.push_back(vpr_test::record(res.back().get(), "IVW_IVECTOR", i));
        }
    }
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    std::vector<IVW_VPR_SET> list;
};

// Flushes of inst over kSpan frames made by frame(t, fb, scores) (scores may stay unused).
void run(benchmark::State& state, int kind, std::vector<IVW_VPR_SET> list, int fbDim,
         const std::function<void(int, float*, short*)>& frame) {
    CFG_VPR::get_inst().wvpr_param_nIvectorType = kind;
    IVW::VprInst inst;
    if (inst.start(list.data(), static_cast<int>(list.size())) != 0 || !inst.is_verifying()) {
        state.SkipWithError("start failed");
        CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
        return;
    }
    std::vector<float> fb(static_cast<size_t>(fbDim));
    std::vector<short> scores(64);
    char result[1024];
    for (auto _ : state) {
        state.PauseTiming();
        for (int t = 0; t < kSpan; ++t) {
            frame(t, fb.data(), scores.data());
            inst.push(fb.data(), scores.data());
        }
        state.ResumeTiming();
        if (inst.flush(nullptr) != 0) state.SkipWithError("flush failed");
        state.PauseTiming();
        if (inst.get_result(result, sizeof(result)) != 0) state.SkipWithError("no result");
        state.ResumeTiming();
    }
    inst.stop();
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
}

// Q14 filter-bank values stored as 32-bit integers in the float slots (the network kinds' frames).
void q14_frame(int t, float* fb, int dim, double scale) {
    for (int j = 0; j < dim; ++j) {
        const int32_t v = static_cast<int32_t>(scale * sin(0.37 * t + 0.91 * j));
        memcpy(fb + j, &v, sizeof v);
    }
}

void BM_FlushKind0(benchmark::State& state) {
    const int R = static_cast<int>(state.range(0));
    std::vector<vpr_test::Keyword> kws = {{"kw", {2, 5, 9, 14, 20, 27, 33, 39}, 0.5f, {}}};
    vpr_test::VidModel vid(kws, R, 3);
    vpr_test::Mlp mlp(64);
    IVW::KeywordNet net;
    vpr_test::fill_net(net, kws);
    Enrolled enrolled(R);
    std::vector<IVW_VPR_SET> list = {vpr_test::record(&mlp, "IVW_MLP"), vpr_test::record(&vid.res, "IVW_VID"),
                                     vpr_test::record(&net, "IVW_KEYWORD")};
    list.insert(list.end(), enrolled.list.begin(), enrolled.list.end());
    run(state, 0, list, 24, [](int t, float* fb, short* scores) {
        for (int j = 0; j < 24; ++j) fb[j] = 60.0f + 30.0f * sinf(0.3f * t + 0.7f * j);
        for (int o = 0; o < 64; ++o) scores[o] = static_cast<short>((o * 97 + t * 31) % 1024 - 512);
    });
}
BENCHMARK(BM_FlushKind0)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_FlushKind3(benchmark::State& state) {
    auto vpr = fcnn_test::make_resource({"kw"}, 8, {16, 32, 32, 64, 64, 128, 128}, 128, 0, 3);
    vpr_test::Mlp mlp(8);
    fcnn_test::Keywords kw({"kw"});
    Enrolled enrolled(128);
    std::vector<IVW_VPR_SET> list = {vpr_test::record(&mlp, "IVW_MLP"), fcnn_test::entry("IVW_VPR_MLP", vpr->res.get()),
                                     fcnn_test::entry("IVW_KEYWORD", &kw.net)};
    list.insert(list.end(), enrolled.list.begin(), enrolled.list.end());
    run(state, 3, list, 40, [](int t, float* fb, short*) { q14_frame(t, fb, 40, 600.0); });
}
BENCHMARK(BM_FlushKind3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlushKind4(benchmark::State& state) {
    shuffle_test::ShuffleNet net(256, 1, 24, {24, 48, 96, 192}, 512);
    vpr_test::Mlp mlp(8);
    fcnn_test::Keywords kw({"kw0"});
    Enrolled enrolled(256);
    std::vector<IVW_VPR_SET> list = {vpr_test::record(&mlp, "IVW_MLP"), fcnn_test::entry("IVW_VPR_MLP", net.res.get()),
                                     fcnn_test::entry("IVW_KEYWORD", &kw.net)};
    list.insert(list.end(), enrolled.list.begin(), enrolled.list.end());
    run(state, 4, list, 64, [](int t, float* fb, short*) { q14_frame(t, fb, 64, 16384.0); });
}
BENCHMARK(BM_FlushKind4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
