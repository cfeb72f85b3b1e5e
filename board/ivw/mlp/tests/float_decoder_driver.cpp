// Runs the float kernels and the float scorers for ref_float_decoders.py, which checks them against
// numpy. Arrays travel as raw little-endian files.
//   float_decoder_driver im2col C H W kh kw ph pw sh sw dh dw <in> <out>
//   float_decoder_driver mm M K N <x> <w> <out>          (also: dw M K N, group G M K N)
//   float_decoder_driver mm8 K N <x> <w> <out>           the eight-row product of the DNN
//   float_decoder_driver pool C H W kh kw ph pw sh sw <in> <out>
//   float_decoder_driver softmax n <in> <out> | sigmoid n <in> <out>
//   float_decoder_driver shuffle C H W <in> <index int16> <out>
//   float_decoder_driver score <kind> <resource> <frames int32> <width> <softmax 0|1> <schedule> [<resource 2>]
// The schedule is a comma list: a number pushes that many frames, f flushes, r resets, s stops and
// starts again, S stops and starts on the second resource (its frames follow in the same file, as
// wide as its feature dimension). score prints "start <ret>", then "s <frames pushed> <values...>" per score frame.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "decoder_float_makers.h"
#include "log/logging.h"
#include "mlp_float_kernels.h"
#include "mlp_inst.h"
#include "resloader_ivw_mlp.h"

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class T>
std::vector<T> read_array(const char* path) {
    std::string b = slurp(path);
    std::vector<T> v(b.size() / sizeof(T));
    memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

template <class T>
void write_array(const char* path, const std::vector<T>& v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

class Loader : public IVW::ResLoader_IvwMlp {
public:
    Loader() : IVW::ResLoader_IvwMlp(nullptr) {}
    using IVW::ResLoader_IvwMlp::load_imp;
};

const void* load(Loader& loader, IVW::Res*& res, const char* file) {
    std::string bytes = slurp(file);
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "IVW_MLP", sizeof(key.szResType_) - 1);
    loader.create_res(res, key, "mem");
    std::vector<char> room(bytes.begin(), bytes.end());
    int r = loader.loadm(res, room.data(), static_cast<unsigned>(room.size()), key, nullptr, 0, 0);
    if (r != 0) return printf("load %d\n", r), nullptr;
    return dynamic_cast<IVW::GeneralResourceLink*>(res)->res_data;
}

int score(int argc, char** argv) {
    if (argc != 8 && argc != 9) return 2;
    const int kind = atoi(argv[2]);
    std::vector<int> frames = read_array<int>(argv[4]);
    int width = atoi(argv[5]);
    IVW::Res* res = nullptr;
    IVW::Res* res2 = nullptr;
    Loader loader;
    const void* model = load(loader, res, argv[3]);
    const void* model2 = argc == 9 ? load(loader, res2, argv[8]) : nullptr;
    if (model == nullptr || (argc == 9 && model2 == nullptr)) return 1;
    size_t at_frames = 0;

    CFG_MLP::get_inst().wmlp_param_mlp_type = kind;
    CFG_MLP::get_inst().wmlp_param_do_softmax = atoi(argv[6]) != 0;
    IVW::register_float_decoders();
    int pushed = 0;
    {
        IVW::MlpInst inst;
        if (inst.init() != 0) return printf("init failed\n"), 1;
        MLP_RES_SET set = {model, 1};
        printf("start %d\n", inst.start(&set, 1));
        auto drain = [&]() {
            const short* out[8];
            int n;
            while ((n = inst.read_mlp_fea(out, 8)) > 0)
                for (int i = 0; i < n; ++i) {
                    printf("s %d", pushed);
                    for (int c = 0; c < static_cast<IVW::IvwMemResBase*>(const_cast<void*>(set.pData))->get_outdim();
                         ++c)
                        printf(" %d", out[i][c]);
                    printf("\n");
                }
        };
        std::stringstream sched(argv[7]);
        std::string tok;
        while (std::getline(sched, tok, ',')) {
            if (tok == "f") {
                inst.flush();
                drain();
                printf("flush %d\n", pushed);
            } else if (tok == "r") {
                inst.reset();
            } else if (tok == "s" || tok == "S") {
                inst.stop();
                if (tok == "S") {
                    set.pData = model2;
                    width = static_cast<IVW::IvwMemResBase*>(const_cast<void*>(model2))->get_fea_dim();
                }
                printf("start %d\n", inst.start(&set, 1));
            } else {
                for (int n = atoi(tok.c_str()); n > 0; --n) {
                    const size_t at = at_frames;
                    if (at + width > frames.size()) return printf("out of frames\n"), 1;
                    at_frames += static_cast<size_t>(width);
                    IVW::MLPTASK task = {inst.next_task_id(), frames.data() + at};
                    ++pushed;
                    inst.decode(task);
                    drain();
                }
            }
        }
        inst.stop();
    }
    loader.unload(res);
    if (res2 != nullptr) loader.unload(res2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    if (argc < 2) return 2;
    std::string mode = argv[1];
    std::vector<int> a;
    for (int i = 2; i < argc; ++i) a.push_back(atoi(argv[i]));
    if (mode == "im2col" && argc == 15) {
        std::vector<float> in = read_array<float>(argv[13]);
        const int C = a[0], H = a[1], W = a[2], kh = a[3], kw = a[4], ph = a[5], pw = a[6], sh = a[7], sw = a[8],
                  dh = a[9], dw = a[10];
        const int Ho = (H + 2 * ph - (dh * (kh - 1) + 1)) / sh + 1, Wo = (W + 2 * pw - (dw * (kw - 1) + 1)) / sw + 1;
        std::vector<float> out(static_cast<size_t>(Ho) * Wo * C * kh * kw + 1, 7.0f);
        IVW::im2col_cpu<float>(in.data(), C, H, W, kh, kw, ph, pw, sh, sw, dh, dw, 0, out.data());
        write_array(argv[14], out);
    } else if ((mode == "mm" || mode == "dw") && argc == 8) {
        std::vector<float> x = read_array<float>(argv[5]), w = read_array<float>(argv[6]);
        std::vector<float> y(static_cast<size_t>(a[0]) * a[2] + 1, 7.0f);  // one guard value past the end
        if (mode == "mm")
            IVW::matrix_mul_tmatrix<float, float, float>(x.data(), w.data(), y.data(), a[0], a[1], a[2]);
        else
            IVW::matrix_mul_tmatrix_depwise<float, float, float>(x.data(), w.data(), y.data(), a[0], a[1], a[2]);
        write_array(argv[7], y);
    } else if (mode == "group" && argc == 9) {
        std::vector<float> x = read_array<float>(argv[6]), w = read_array<float>(argv[7]);
        std::vector<float> y(static_cast<size_t>(a[1]) * a[3] + 1, 7.0f);
        IVW::matrix_mul_tmatrix_group<float, float, float>(x.data(), w.data(), y.data(), a[0], a[1], a[2], a[3]);
        write_array(argv[8], y);
    } else if (mode == "mm8" && argc == 7) {
        std::vector<float> x = read_array<float>(argv[4]), w = read_array<float>(argv[5]);
        std::vector<float> y(static_cast<size_t>(8) * a[1] + 1, 7.0f);
        IVW::matrix_mul_tmatrix<float, float>(x.data(), w.data(), y.data(), a[0], a[1]);
        write_array(argv[6], y);
    } else if (mode == "pool" && argc == 13) {
        std::vector<float> in = read_array<float>(argv[11]);
        const int Hp = (a[1] + 2 * a[5] + a[7] - 1) / a[7], Wp = (a[2] + 2 * a[6] + a[8] - 1) / a[8];
        std::vector<float> out(static_cast<size_t>(a[0]) * Hp * Wp + 1, 7.0f);
        IVW::max_pooling<float>(in.data(), out.data(), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        write_array(argv[12], out);
    } else if ((mode == "softmax" || mode == "sigmoid") && argc == 5) {
        std::vector<float> in = read_array<float>(argv[3]);
        std::vector<float> out(static_cast<size_t>(a[0]) + 1, 7.0f);
        if (mode == "softmax")
            IVW::vec_softmax_float<float, float>(in.data(), out.data(), a[0]);
        else
            IVW::sigmoid_float<float>(in.data(), out.data(), 1, a[0]);
        write_array(argv[4], out);
    } else if (mode == "shuffle" && argc == 8) {
        std::vector<float> d = read_array<float>(argv[5]);
        std::vector<short> idx = read_array<short>(argv[6]);
        std::vector<float> scratch(d.size());
        IVW::do_shffle<float, short>(d.data(), idx.data(), scratch.data(), a[0], a[1], a[2]);
        write_array(argv[7], d);
    } else if (mode == "score") {
        return score(argc, argv);
    } else {
        return 2;
    }
    return 0;
}
