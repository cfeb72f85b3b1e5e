// Speed of the network scorers as the scorer instance drives them: one frame offered at a time,
// the score frames read after each. Models are synthetic, of the size the board runs: a float and an
// 8-bit DNN of 11 stacked 40-band frames, three hidden layers of 256 and 320 classes (kinds 0, 2),
// and a float CNN over 40 bands (kind 4: 32/32/64 channels, a projection and pooling, 1x1 to
// 320 classes). The real-time factor is processing time over audio time (100 frames per second).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "decoder_float_makers.h"
#include "mlp_inst.h"
#include "resloader_ivw_cnn.h"
#include "resloader_ivw_mlp.h"

namespace {

std::mt19937 g_rng(7);

template <class T>
std::vector<T> randoms(size_t n, double scale) {
    std::normal_distribution<double> d(0.0, scale);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(d(g_rng));
    return v;
}

const int kDims[] = {448, 256, 256, 256, 320};  // 11 x 40 inputs, padded to 448
const int kLayers = 4;

struct FloatDnn {
    IVW::DNNMemResIvw m;
    std::vector<std::vector<float>> store;
    FloatDnn() {
        m.fea_dim = 40;
        m.outdim = 320;
        m.nlayers = kLayers;
        store.push_back(randoms<float>(40, 0.1));
        store.push_back(std::vector<float>(40, 1.0f));
        store.push_back(randoms<float>(320, 1.0));
        m.mean = store[0].data();
        m.var = store[1].data();
        m.prior = store[2].data();
        for (int l = 0; l < kLayers; ++l) {
            store.push_back(randoms<float>(static_cast<size_t>(kDims[l]) * kDims[l + 1], 0.05));
            m.weights[l] = store.back().data();
            store.push_back(randoms<float>(kDims[l + 1], 0.1));
            m.bias[l] = store.back().data();
            m.weight_cols[l] = kDims[l];
            m.weight_rows[l] = kDims[l + 1];
        }
    }
};

struct CharDnn {
    IVW::DNNMemResIvwFix m;
    std::vector<std::vector<short>> shorts;
    std::vector<std::vector<signed char>> chars;
    CharDnn() {
        m.fea_dim = 40;
        m.outdim = 320;
        m.nlayers = kLayers;
        shorts.push_back(randoms<short>(40, 500));
        shorts.push_back(std::vector<short>(40, 8192));
        shorts.push_back(randoms<short>(320, 500));
        m.mean = shorts[0].data();
        m.var = shorts[1].data();
        m.prior = shorts[2].data();
        for (int l = 0; l < kLayers; ++l) {
            if (l == 0) {
                shorts.push_back(randoms<short>(static_cast<size_t>(kDims[0]) * kDims[1], 300));
                m.weights[0] = shorts.back().data();
            } else {
                chars.push_back(randoms<signed char>(static_cast<size_t>(kDims[l]) * kDims[l + 1], 10));
                m.weights[l] = chars.back().data();
            }
            shorts.push_back(randoms<short>(kDims[l + 1], 2000));
            m.bias[l] = shorts.back().data();
            m.weight_cols[l] = kDims[l];
            m.weight_rows[l] = kDims[l + 1];
            m.weight_q[l][0] = l == 0 ? 24 : 12;
            m.bias_q[l][0] = 12;
            m.bias_q[l][1] = 7;
        }
    }
};

// conv0 3x3 1->32; conv1 3x3 32->32 stride_h 2 with projection and pooling; conv2 3x3 32->64 with
// the residual; conv3 reduces to one column; conv4 the deconvolution to 4 columns; conv5 1x1.
struct FloatCnn {
    IVW::CNNMemResFloat m;
    std::vector<std::vector<float>> store;
    void layer(int i, int in, int out, int kh, int kw, int ph, int sh, int sw, int rc, bool deconv = false) {
        IVW::CnnLayer<float, float>& L = m.layers[i];
        L.in_ch = in;
        L.out_ch = out;
        L.kernel_h = static_cast<uint8_t>(kh);
        L.kernel_w = static_cast<uint8_t>(kw);
        L.pad_h = static_cast<uint8_t>(ph);
        L.stride_h = static_cast<uint8_t>(sh);
        L.stride_w = static_cast<uint8_t>(sw);
        L.right_context = static_cast<uint8_t>(rc);
        L.weight_dim0 = deconv ? in : out;
        L.weight_dim1 = deconv ? out * kh * kw : in * kh * kw;
        store.push_back(randoms<float>(static_cast<size_t>(in) * out * kh * kw, 0.1));
        L.weights = store.back().data();
        store.push_back(randoms<float>(out, 0.1));
        L.bias = store.back().data();
    }
    FloatCnn() {
        m.fea_dim = 40;
        m.outdim = 320;
        m.nconv = 6;
        m.nprj = 1;
        m.npool = 1;
        store.push_back(randoms<float>(40, 0.1));
        store.push_back(std::vector<float>(40, 1.0f));
        store.push_back(randoms<float>(320, 1.0));
        m.mean = store[0].data();
        m.var = store[1].data();
        m.prior = store[2].data();
        layer(0, 1, 32, 3, 3, 1, 1, 1, 1);
        layer(1, 32, 32, 3, 2, 1, 2, 1, 0);  // H 40 -> 20, then pooled to 10
        m.layers[1].has_pool = 1;
        layer(2, 32, 32, 10, 1, 0, 1, 1, 1);  // H 10 -> 1, the residual added
        m.layers[2].has_sum = 1;
        layer(3, 32, 64, 1, 4, 0, 1, 4, 0);  // four columns (with three cached) -> one
        layer(4, 64, 64, 1, 4, 0, 1, 1, 1, true);
        layer(5, 64, 320, 1, 1, 0, 1, 1, 1);
        layer(6, 32, 32, 10, 1, 0, 1, 1, 1);  // the projection of conv1's output
        IVW::CnnLayer<float, float>& pool = m.layers[7];
        pool.kernel_h = 2;
        pool.stride_h = 2;
    }
};

void run(benchmark::State& state, const void* model, int kind, int width) {
    CFG_MLP::get_inst().wmlp_param_mlp_type = kind;
    IVW::register_float_decoders();
    IVW::MlpInst inst;
    if (inst.init() != 0) return state.SkipWithError("no decoder");
    MLP_RES_SET set = {model, 1};
    if (inst.start(&set, 1) != 0) return state.SkipWithError("model refused");
    std::vector<int> frames = randoms<int>(static_cast<size_t>(width) * 100, 16384);
    const short* out[8];
    int64_t n = 0;
    for (auto _ : state) {
        for (int f = 0; f < 100; ++f) {
            IVW::MLPTASK task = {inst.next_task_id(), frames.data() + static_cast<size_t>(f) * width};
            inst.decode(task);
            while (inst.read_mlp_fea(out, 8) > 0) {
            }
        }
        n += 100;
    }
    inst.stop();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["RTF"] = benchmark::Counter(static_cast<double>(n) / 100.0,
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FloatDnn(benchmark::State& state) {
    static FloatDnn m;
    run(state, &m.m, 0, 440);
}
void BM_CharDnn(benchmark::State& state) {
    static CharDnn m;
    run(state, &m.m, 2, 440);
}
void BM_FloatCnn(benchmark::State& state) {
    static FloatCnn m;
    run(state, &m.m, 4, 40);
}

BENCHMARK(BM_FloatDnn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CharDnn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatCnn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
