// Speed of the fully-convolutional speaker models' matrix work: the pool's float product at a
// model layer's shape (64 output channels, 64 x 3 x 3 inputs, 256 frames x 10 columns) with 1, 2,
// 4 and 8 workers against the system BLAS (cblas_sgemm, its own threading), and the int8 model's
// embedding of 100, 256 and 512-frame spans (the model uses at most 256) with 1 and 4 workers.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "fcnn_fixture.h"
#include "matmul_pool.h"

namespace {

const int kRows = 64, kDepth = 64 * 9, kCols = 256 * 10;

struct Operands {
    Operands() : a(kRows * kDepth), b(static_cast<size_t>(kCols) * kDepth), c(static_cast<size_t>(kRows) * kCols) {
        for (size_t i = 0; i < a.size(); ++i) a[i] = sinf(0.1f * i);
        for (size_t i = 0; i < b.size(); ++i) b[i] = cosf(0.07f * i);
    }
    std::vector<float> a, b, c;
};

void BM_PoolFloat(benchmark::State& state) {
    Operands o;
    IVW::MatrixMulThreadPool pool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pool.mul_thr_sgemm_float(o.a.data(), o.b.data(), o.c.data(), kDepth, kRows, kCols, 0);
        benchmark::DoNotOptimize(o.c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(
        2.0 * kRows * kDepth * kCols, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PoolFloat)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CblasSgemm(benchmark::State& state) {
    Operands o;
    for (auto _ : state) {
        // C (rows x cols) = A (rows x depth) B^T, B stored cols x depth as the pool's plain layout.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, kRows, kCols, kDepth, 1.0f, o.a.data(), kDepth, o.b.data(),
                    kDepth, 0.0f, o.c.data(), kCols);
        benchmark::DoNotOptimize(o.c.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(
        2.0 * kRows * kDepth * kCols, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_CblasSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Kind3Embedding(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 3;
    CFG_VPR cfg;
    cfg.wvpr_param_nCalThread = static_cast<int>(state.range(1));
    IVW::FulllyCnnFix_iVector model(&cfg);
    auto vpr = fcnn_test::make_resource({"kw"}, 8, {16, 32, 32, 64, 64, 128, 128}, 128, 0, 3);
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", vpr->res.get())};
    if (model.start(list, 1) != 0) {
        state.SkipWithError("start failed");
        return;
    }
    IVW::VprLPCC fea(40);
    for (int t = 0; t < frames; ++t) {
        int32_t f[40];
        for (int j = 0; j < 40; ++j) f[j] = static_cast<int32_t>(600.0 * sin(0.37 * t + 0.91 * j));
        float ff[40];
        memcpy(ff, f, sizeof ff);
        fea.push(ff);
    }
    std::vector<float> out(128);
    for (auto _ : state) {
        if (model.calculate_ivector(&fea, 0, frames, &vpr->res->res[0], out.data()) != 0) state.SkipWithError("failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Kind3Embedding)
    ->Args({100, 1})
    ->Args({256, 1})
    ->Args({512, 1})
    ->Args({256, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
