// Scoring cost of the block-wise acoustic networks: the default int8 ShuffleNetV2 of 40 features
// written by tools/gen_ivw_res (first channels 16, doubling to 256; 200 outputs), the six-layer
// mlp_type 5 network (40 features, 200 outputs) and the float ShuffleNetV2 of mlp_type 7 (40
// features, split units of 64 of 128 channels, 200 outputs), each loaded by the real loader and
// driven through the scoring module. One iteration pushes 8 frames (80 ms of audio), which runs one
// block; the real-time factor is the time per iteration over 80 ms. The trained wake-word models
// (the int8 CNN and the float DNN of tools/train_kws/model) run the same way.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "resloader_ivw_mlp.h"
#include "wmlp_api.h"

namespace {

// The engine's frame of feature type 1: 11 rows of 72 values.
constexpr int kWindowValues = 11 * 72;

class Loader : public IVW::ResLoader_IvwMlp {
public:
    Loader() : IVW::ResLoader_IvwMlp(nullptr) {}
    using IVW::ResLoader_IvwMlp::load_imp;
};

// One 8-frame block of the model the writer makes with `what` (its kind and arguments), scored by
// the decoder of mlp_type `type`. A writer of a resource folder ("speech") names the model file in it.
void block_bench(benchmark::State& state, const std::string& what, const std::string& args, int type,
                 const std::string& in_folder = "") {
    const std::string path = "/tmp/bench_ivw_mlp_" + std::to_string(getpid());
    const std::string cmd = std::string("/usr/bin/python3 ") + GEN_IVW_RES + " " + what + " " + path + args;
    if (system(cmd.c_str()) != 0) return state.SkipWithError("model writer failed");
    const std::string file = in_folder.empty() ? path : path + "/" + in_folder;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(path);
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "IVW_MLP", sizeof(key.szResType_) - 1);
    IVW::Res* res = nullptr;
    Loader loader;
    loader.create_res(res, key, "mem");
    if (loader.loadm(res, bytes.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0) != 0)
        return state.SkipWithError("load failed");
    auto* model = static_cast<IVW::IvwMemResBase*>(dynamic_cast<IVW::GeneralResourceLink*>(res)->res_data);
    wIvwMLPInitialize("/nonexistent/ivw_g.cfg");
    CFG_MLP::get_inst().wmlp_param_mlp_type = type;
    IVW::MlpInst* inst = nullptr;
    wIvwMLPCreate(&inst);
    MLP_RES_SET set{model, 1};
    if (wIvwMLPStart(inst, &set, 1) != 0) return state.SkipWithError("start refused");
    // The float DNN reads a whole window of stacked rows per frame, the CNNs one row.
    std::vector<int> frame(static_cast<size_t>(std::max(model->get_fea_dim(), kWindowValues)));
    unsigned seed = 1;
    const short* out[8];
    const clock_t start = clock();
    for (auto _ : state) {
        for (int f = 0; f < 8; ++f) {
            for (int& v : frame) v = static_cast<int>(rand_r(&seed) % 40000) - 20000;
            wIvwMLPPushTask(inst, frame.data());
            while (wIvwMLPReadMlpFea(inst, out, 8) > 0) {
            }
        }
    }
    // Process CPU time per block over the 80 ms of audio it covers.
    const double cpu = static_cast<double>(clock() - start) / CLOCKS_PER_SEC;
    state.counters["rtf"] = cpu / (0.080 * static_cast<double>(state.iterations()));
    wIvwMLPStop(inst);
    wIvwMLPDestroy(inst);
    loader.unload(res);
}

void BM_ShuffleNetV2Block(benchmark::State& state) {
    block_bench(state, "cnn-fix-v2", " " + std::to_string(state.range(0)), 8);
}
BENCHMARK(BM_ShuffleNetV2Block)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// The six-layer int8 CNN of mlp_type 5 (40 features, 200 outputs).
void BM_CnnFixBlock(benchmark::State& state) { block_bench(state, "cnn-fix", "", 5); }
BENCHMARK(BM_CnnFixBlock)->Unit(benchmark::kMicrosecond);

// The float ShuffleNetV2 of mlp_type 7; the argument is the split units' channel count.
void BM_FloatShuffleV2Block(benchmark::State& state) {
    block_bench(state, "cnn-float-v2", " " + std::to_string(state.range(0)), 7);
}
BENCHMARK(BM_FloatShuffleV2Block)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

// The trained wake-word models as the engine loads them (gen_ivw_res.py speech): the int8 CNN
// (mlp_type 5, 24 bands, 170 outputs) and the shipped float DNN (mlp_type 0, 792 inputs, 170 outputs).
void BM_SpeechCnnBlock(benchmark::State& state) { block_bench(state, "speech", " scorer=cnn", 5, "mlp.bin"); }
BENCHMARK(BM_SpeechCnnBlock)->Unit(benchmark::kMicrosecond);

void BM_SpeechDnnBlock(benchmark::State& state) { block_bench(state, "speech", "", 0, "mlp.bin"); }
BENCHMARK(BM_SpeechDnnBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
