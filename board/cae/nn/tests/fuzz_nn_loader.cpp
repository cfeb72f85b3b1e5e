// libFuzzer target over the model loader and the network's model check: any input must be refused
// or loaded so that every parameter the tables point at lies inside the blob; a model the network
// accepts must run a forward pass and mask a spectrum without reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "MlpFsmn.h"
#include "NNRes_Loader.h"

namespace {

void TouchParameters(NNResInfo* res) {
    volatile unsigned sink = 0;
    for (int i = 0; i < res->layer_count; ++i) {
        NNLayerV2* l = &res->layers[i];
        for (const auto& entry : l->params) {
            const char* p = entry.second.first;
            const int64_t bytes = NNLayerParamBytes(res, l, entry.first);
            if (p == nullptr) {
                continue;
            }
            for (int64_t b = 0; b < bytes; ++b) {
                sink = sink + static_cast<unsigned char>(p[b]);
            }
        }
        sink = sink + static_cast<unsigned>(NNLayerGroups(l)) + static_cast<unsigned>(NNLayerInDim(l));
    }
    for (const auto& name : res->layer_names) {
        if (GetLayerByName(res, name.first.c_str()) == nullptr) {
            __builtin_trap();
        }
    }
    for (int g = 0; g < 2; ++g) {
        res->lstm_group = g;
        for (const auto& key : res->lstm_names[g]) {
            if (GetLstmLayerByName(res, key.first.c_str() + 5) == nullptr) {
                __builtin_trap();
            }
        }
    }
    res->lstm_group = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MLP_Config config = [] {
        MLP_Config c;
        c.aes_freq_dim = 512;
        return c;
    }();
    static MlpAES2MicTV* net = [] {
        auto* n = new MlpAES2MicTV(&config);
        n->Initialize(1);
        return n;
    }();
    if (size == 0 || size > (1u << 22)) {
        return 0;
    }
    NNResInfo res;
    if (LoadNNResource(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), &res, true) == 0) {
        TouchParameters(&res);
    }
    if (net->LoadModel(reinterpret_cast<const char*>(data), static_cast<unsigned>(size)) == 0) {
        std::memset(net->pState->pInput, 0, sizeof(float) * net->pState->nInLen);
        net->Forward(0);
        std::vector<float> re(1026, 1.0f), im(1026, 1.0f);
        net->GetOutPut(re.data(), im.data(), 513);
    }
    return 0;
}
