// Speed of the network scorers as the scorer instance drives them: one frame offered at a time,
// the score frames read after each. Models are synthetic, of the size the board runs: a float and an
// 8-bit DNN of 11 stacked 40-band frames, three hidden layers of 256 and 320 classes (kinds 0, 2),
// a float CNN over 40 bands (kind 4: 32/32/64 channels, a projection and pooling, 1x1 to 320
// classes), and a float ShuffleNet over 40 bands (kind 6: 32 channels doubled by each concatenation,
// grouped and per-channel convolutions, shuffles). The real-time factor is processing time over
// audio time (100 frames per second).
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

// conv0 3x3 1->32 with projection, shuffle and pooling; conv1 concatenates the projection (64);
// conv2 1x1 in four groups, pooled as a shortcut; conv3 3x1 per channel concatenates it; conv4
// pools into the delay ring; conv5 concatenates the delayed pooling; conv6 reduces to one column;
// conv7 the deconvolution to 4 columns; conv8 1x1 to 320 classes. The shuffle tables live in the
// model's block, as the loader leaves them.
struct FloatShuffle {
    IVW::CNNMemResFloat m;
    std::vector<std::vector<float>> store;
    void layer(int i, int in, int out, int kh, int kw, int ph, int sh, int sw, int rc, int per) {
        IVW::CnnLayer<float, float>& L = m.layers[i];
        L.in_ch = in;
        L.out_ch = out;
        L.kernel_h = static_cast<uint8_t>(kh);
        L.kernel_w = static_cast<uint8_t>(kw);
        L.pad_h = static_cast<uint8_t>(ph);
        L.stride_h = static_cast<uint8_t>(sh);
        L.stride_w = static_cast<uint8_t>(sw);
        L.right_context = static_cast<uint8_t>(rc);
        L.weight_dim0 = out;
        L.weight_dim1 = per;
        store.push_back(randoms<float>(static_cast<size_t>(out) * per, 0.1));
        L.weights = store.back().data();
        store.push_back(randoms<float>(out, 0.1));
        L.bias = store.back().data();
    }
    void shuffle(int i, int channels, int at) {
        int16_t* t = reinterpret_cast<int16_t*>(m.block) + at;
        for (int j = 0; j < channels; ++j) t[j] = static_cast<int16_t>((j % 4) * (channels / 4) + j / 4);
        m.layers[i].shuffle_index = t;
        m.layers[i].has_shuffle = 1;
    }
    FloatShuffle() {
        m.fea_dim = 40;
        m.outdim = 320;
        m.nconv = 9;
        m.nprj = 1;
        m.npool = 3;
        m.alloc_block(1024);
        store.push_back(randoms<float>(40, 0.1));
        store.push_back(std::vector<float>(40, 1.0f));
        store.push_back(randoms<float>(320, 1.0));
        m.mean = store[0].data();
        m.var = store[1].data();
        m.prior = store[2].data();
        layer(0, 1, 32, 3, 3, 1, 1, 1, 1, 9);
        m.layers[0].has_pool = m.layers[0].has_relu = 1;
        shuffle(0, 32, 0);
        layer(1, 32, 32, 3, 2, 1, 1, 1, 0, 32 * 6);  // after one cached column: 20 x 4
        m.layers[1].has_concat = m.layers[1].has_relu = 1;
        shuffle(1, 64, 64);
        layer(2, 64, 32, 1, 1, 0, 1, 1, 1, 16);
        m.layers[2].group = 4;
        m.layers[2].has_pool = m.layers[2].has_relu = 1;
        layer(3, 32, 32, 3, 1, 1, 1, 1, 1, 3);
        m.layers[3].depthwise = 1;
        m.layers[3].has_concat = m.layers[3].has_relu = 1;
        shuffle(3, 64, 128);
        layer(4, 64, 32, 1, 1, 0, 1, 1, 1, 64);
        m.layers[4].has_pool = m.layers[4].has_relu = 1;
        layer(5, 32, 32, 1, 1, 0, 1, 1, 1, 32);
        m.layers[5].has_concat = m.layers[5].has_relu = 1;
        shuffle(5, 64, 192);
        layer(6, 64, 64, 20, 4, 0, 1, 4, 1, 64 * 80);
        m.layers[6].has_relu = 1;
        layer(7, 64, 64, 1, 4, 0, 1, 1, 1, 64 * 4);
        m.layers[7].weight_dim0 = 64;
        layer(8, 64, 320, 1, 1, 0, 1, 1, 1, 64);
        layer(9, 32, 32, 2, 1, 0, 2, 1, 1, 64);                              // the projection: 40 x 4 -> 20 x 4
        const int pools[3][4] = {{2, 1, 2, 1}, {2, 2, 1, 1}, {2, 1, 1, 1}};  // kh, kw, sh, sw
        for (int q = 0; q < 3; ++q) {
            IVW::CnnLayer<float, float>& P = m.layers[10 + q];
            P.kernel_h = static_cast<uint8_t>(pools[q][0]);
            P.kernel_w = static_cast<uint8_t>(pools[q][1]);
            P.stride_h = static_cast<uint8_t>(pools[q][2]);
            P.stride_w = static_cast<uint8_t>(pools[q][3]);
        }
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
    state.counters["RTF"] =
        benchmark::Counter(static_cast<double>(n) / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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
void BM_FloatShuffle(benchmark::State& state) {
    static FloatShuffle m;
    run(state, &m.m, 6, 40);
}

BENCHMARK(BM_FloatCnn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatShuffle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
