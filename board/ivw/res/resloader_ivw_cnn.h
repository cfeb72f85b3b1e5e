/* Convolutional acoustic models ("MLP_ENN" containers): the weights as a 256-variable model header
 * ("ENN_PARAM") and a network text ("ENN_MODEL") that lists the layers. The text is read into
 * layer descriptions (Tnet), which five builders turn into up to kCnnMaxLayers layer records
 * pointing into the model's block. */
#ifndef IVW_RESLOADER_IVW_CNN_H
#define IVW_RESLOADER_IVW_CNN_H

#include <stdint.h>

#include <list>
#include <string>

#include "resloader_ivw_mlp.h"

namespace IVW {

const int kCnnMaxLayers = 300;

template <class W, class B>
struct CnnLayer {
    uint8_t has_pool = 0, has_sum = 0, has_shuffle = 0, has_concat = 0, has_relu = 0;
    uint8_t depthwise = 0;
    uint8_t has_prj = 0;
    uint8_t has_split = 0;
    uint8_t pad_h = 0, pad_w = 0, kernel_w = 1, kernel_h = 1, stride_w = 1, stride_h = 1;
    uint8_t dilation_w = 1, dilation_h = 1;
    uint8_t right_context = 1;
    int32_t in_ch = 1, out_ch = 1;
    int32_t weight_dim0 = 0, weight_dim1 = 0;
    int32_t group = 1;
    int32_t slice_point = 0;
    W* weights = nullptr;
    B* bias = nullptr;
    int16_t* shuffle_index = nullptr;
};

struct Tnet {
    std::string name;
    CnnLayer<float, float> layer;
};

typedef MlpResHeaderParserV3<MlpResFileHeaderV3CNN> CnnParser;

class CNNMemResFloat : public IvwMemResBase {
public:
    void* get_prior() override { return prior; }
    int get_outdim() override { return outdim; }
    int get_fea_dim() override { return fea_dim; }
    int32_t fea_dim = 0, nconv = 0, nprj = 0, npool = 0;
    int32_t fea_groups = 0, fea_groups_alt = 0;
    int32_t outdim = 0;
    float* mean = nullptr;
    float* var = nullptr;
    float* prior = nullptr;
    CnnLayer<float, float> layers[kCnnMaxLayers];
};

class CNNMemResFix : public IvwMemResBase {
public:
    void* get_prior() override { return prior; }
    int get_outdim() override { return outdim; }
    int get_fea_dim() override { return fea_dim; }
    int32_t fea_dim = 0, nconv = 0, nprj = 0, npool = 0;
    int32_t outdim = 0;
    int32_t* mean = nullptr;
    int32_t* var = nullptr;
    int32_t* prior = nullptr;
    int8_t* qbias = nullptr;
    int32_t* qweight = nullptr;
    int32_t* qbias_out = nullptr;
    CnnLayer<char, float> layers[kCnnMaxLayers];
};

/* The network text split at blank, braces, colon, double quote, CR and LF; empty tokens dropped. */
std::list<std::string> cnn_tokens(const char* text, uint64_t length);
void parser_TNet(const char* text, uint64_t length, std::list<Tnet>& out);
void parser_shuffle_TNet(const char* text, uint64_t length, std::list<Tnet>& out);

/* The builders: 0 with the model in out, else the code the load fails with. */
int generate_float_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out);
int generate_float_shuffle_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out);
int generate_float_shuffle_cnn_res_v2(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out);
int generate_fix_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out);
int generate_fix_cnn_shuffleV2_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out);

}  // namespace IVW

#endif
