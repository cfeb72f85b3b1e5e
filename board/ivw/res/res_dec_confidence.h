/* The keyword confidence network a keyword container ("IVW_KEYWORD_WITH_DECCONFIDENCE") may carry:
 * a small fully connected model the keyword decoder runs as a second check on a wake-up, in a
 * float and an 8-bit variant chosen by the model type. Both hold at most kDecConfidenceLayers. */
#ifndef IVW_RES_DEC_CONFIDENCE_H
#define IVW_RES_DEC_CONFIDENCE_H

#include <stdint.h>

#include "res_keyword.h"
#include "resloader_ivw_mlp.h"

namespace IVW {

const int kDecConfidenceLayers = 8;
const int kDecConfidenceKeywords = 8;

class DNNMemResDecConfidence : public IvwMemResBase, public DecConfidenceNet {
public:
    void* get_prior() override { return nullptr; }
    int get_outdim() override { return 0; }
    int get_fea_dim() override { return 0; }
    float* weights[kDecConfidenceLayers] = {};
    float* bias[kDecConfidenceLayers] = {};
    float* layer_mean[kDecConfidenceLayers] = {};
    float* layer_var[kDecConfidenceLayers] = {};
    float* afternormweights[kDecConfidenceLayers] = {};
    float* afternormbias[kDecConfidenceLayers] = {};
    int32_t layer_out[kDecConfidenceLayers] = {};
    int32_t nlayers = 0;
};

class DNNMemResDecConfidenceFix : public IvwMemResBase, public DecConfidenceNet {
public:
    void* get_prior() override { return nullptr; }
    int get_outdim() override { return 0; }
    int get_fea_dim() override { return 0; }
    float* thresh() override { return &threshold; }
    int32_t weight_q[kDecConfidenceLayers][2] = {};
    int32_t bias_q[kDecConfidenceLayers][2] = {};
    int32_t mean_q[2] = {};
    int32_t var_q[2] = {};
    int8_t* weights[kDecConfidenceLayers] = {};
    int32_t* bias[kDecConfidenceLayers] = {};
    int32_t* mean = nullptr;
    int32_t* var = nullptr;
    int32_t layer_out[kDecConfidenceLayers] = {};
    int32_t nlayers = 0;
    float threshold = 0; /* the model's "thresh"; changed by "wres_keyword_confidence_thres" */
    int32_t keyword_count = 0;
    char keywords[kDecConfidenceKeywords][32] = {};
    /* Element counts of the variables behind the pointers, so a reader can check the network's
     * dimensions against what the model file holds. */
    int64_t weight_len[kDecConfidenceLayers] = {};
    int64_t bias_len[kDecConfidenceLayers] = {};
    int64_t mean_len = 0;
    int64_t var_len = 0;
};

/* The network of a model payload (its 13,400-byte header and variables, avail bytes): 0 with the
 * network (or null for a type that is none of the two, or a layer set that does not hold) in out;
 * 60011 for a variable table that does not fit the payload. */
int generate_dnn_decConfidence_res(const char* model, uint64_t avail, DecConfidenceNet*& out);

}  // namespace IVW

#endif
