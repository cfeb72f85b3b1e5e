// Runs an int8 CNN model file through the real loader and the scoring module for ref_cnn_fix.py:
//   ivw_cnn_fix_driver <model block file> <frames file> <softmax 0|1> <stride> <script...>
// The frames file holds int32 frames of the model's feature dimension. Script words: "pushN" pushes
// the next N frames, reading every score frame after each push; "fillN" pushes N without reading;
// "flush"; "reset"; "restart" (stop and start again). Prints "load <code>", "start <code>", then
// "score <index> <values...>" for each frame read (index counts reads since the start) and
// "mark <word>" after each word. The scorer kind is 8 unless CNN_FIX_MLP_TYPE names another.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "resloader_ivw_mlp.h"
#include "wmlp_api.h"

namespace {

class Loader : public IVW::ResLoader_IvwMlp {
public:
    Loader() : IVW::ResLoader_IvwMlp(nullptr) {}
    using IVW::ResLoader_IvwMlp::load_imp;
};

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    std::string bytes = slurp(argv[1]);
    std::vector<char> room(bytes.begin(), bytes.end());
    room.push_back('\0');
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "IVW_MLP", sizeof(key.szResType_) - 1);
    IVW::Res* res = nullptr;
    Loader loader;
    loader.create_res(res, key, "mem");
    int r = loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
    printf("load %d\n", r);
    if (r != 0) return 0;
    auto* model = static_cast<IVW::IvwMemResBase*>(dynamic_cast<IVW::GeneralResourceLink*>(res)->res_data);
    const int F = model->get_fea_dim(), M = model->get_outdim();
    std::string fr = slurp(argv[2]);
    std::vector<int> frames(fr.size() / 4);
    memcpy(frames.data(), fr.data(), frames.size() * 4);
    const int nframes = F > 0 ? static_cast<int>(frames.size()) / F : 0;

    wIvwMLPInitialize("/nonexistent/ivw_g.cfg");
    const char* type = getenv("CNN_FIX_MLP_TYPE");
    CFG_MLP::get_inst().wmlp_param_mlp_type = type != nullptr ? atoi(type) : 8;
    CFG_MLP::get_inst().wmlp_param_do_softmax = atoi(argv[3]) != 0;
    CFG_MLP::get_inst().wmlp_param_nframe_stride = atoi(argv[4]);
    IVW::MlpInst* inst = nullptr;
    if (wIvwMLPCreate(&inst) != 0) return 3;
    MLP_RES_SET set{model, 1};
    printf("start %d\n", wIvwMLPStart(inst, &set, 1));
    int next = 0, reads = 0;
    auto drain = [&]() {
        const short* out[8];
        int n;
        while ((n = wIvwMLPReadMlpFea(inst, out, 8)) > 0) {
            for (int i = 0; i < n; ++i) {
                printf("score %d", reads++);
                for (int j = 0; j < M; ++j) printf(" %d", out[i][j]);
                printf("\n");
            }
        }
    };
    for (int a = 5; a < argc; ++a) {
        const char* w = argv[a];
        if (strncmp(w, "push", 4) == 0) {
            int n = atoi(w + 4);
            for (int i = 0; i < n && next < nframes; ++i) {
                wIvwMLPPushTask(inst, frames.data() + static_cast<size_t>(next++) * F);
                drain();
            }
        } else if (strncmp(w, "fill", 4) == 0) {
            int n = atoi(w + 4);
            for (int i = 0; i < n && next < nframes; ++i)
                wIvwMLPPushTask(inst, frames.data() + static_cast<size_t>(next++) * F);
        } else if (strcmp(w, "flush") == 0) {
            wIvwMLPFlushTask(inst);
            drain();
        } else if (strcmp(w, "reset") == 0) {
            wIvwMLPReset(inst);
            drain();
        } else if (strcmp(w, "restart") == 0) {
            wIvwMLPStop(inst);
            printf("start %d\n", wIvwMLPStart(inst, &set, 1));
        }
        printf("mark %s\n", w);
    }
    wIvwMLPStop(inst);
    wIvwMLPDestroy(inst);
    loader.unload(res);
    return 0;
}
