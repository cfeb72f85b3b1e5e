/* The acoustic models (IVW_MLP) and the age and gender classifiers (IVW_AGE, IVW_GENDER): one model
 * object per resource, its weights in one 32-byte aligned block in the padded layout of the model
 * header parser. Fully connected models come in float, 8-bit and sparse 8-bit kinds; "MLP_ENN"
 * containers hold convolutional models (resloader_ivw_cnn). */
#ifndef IVW_RESLOADER_IVW_MLP_H
#define IVW_RESLOADER_IVW_MLP_H

#include <stdint.h>

#include "mlp_res_header_parser.h"
#include "res_format.h"
#include "res_mgr.h"

namespace IVW {

class IvwMemResBase {
public:
    IvwMemResBase() {}
    virtual ~IvwMemResBase() { ivMemalignFree(block); }
    virtual void* get_prior() = 0;
    virtual int get_outdim() = 0;
    virtual int get_fea_dim() = 0;

    /* Allocates the block for elements 4-byte elements (times 1.1 for the convolutional kinds);
     * false when the size is out of range or the allocation fails. */
    bool alloc_block(uint64_t bytes) {
        if (bytes == 0 || bytes > kMlpMaxBlockBytes) return false;
        block = static_cast<char*>(ivMemalign(static_cast<unsigned>(bytes)));
        block_bytes = block == nullptr ? 0 : bytes;
        return block != nullptr;
    }

    char* block = nullptr;
    uint64_t block_bytes = 0;

private:
    IvwMemResBase(const IvwMemResBase&);
    IvwMemResBase& operator=(const IvwMemResBase&);
};

class DNNMemResIvw : public IvwMemResBase {
public:
    DNNMemResIvw();
    void* get_prior() override { return prior; }
    int get_outdim() override { return outdim; }
    int get_fea_dim() override { return fea_dim; }
    float* bias[16];
    float* weights[16];
    int32_t weight_cols[16];
    int32_t weight_rows[16];
    float* mean;
    float* prior;
    float* var;
    int32_t fea_dim;
    int32_t outdim;
    int32_t nlayers;
};

class DNNMemResIvwFix : public IvwMemResBase {
public:
    DNNMemResIvwFix();
    void* get_prior() override { return prior; }
    int get_outdim() override { return outdim; }
    int get_fea_dim() override { return fea_dim; }
    int16_t* bias[8];
    void* weights[8]; /* layer 1 int16_t, later layers int8_t */
    int32_t weight_cols[8];
    int32_t weight_rows[8];
    int32_t weight_q[8][2];
    int32_t bias_q[8][2];
    int32_t mean_q[2], var_q[2], prior_q[2];
    int16_t* mean;
    int16_t* prior;
    int16_t* var;
    int32_t fea_dim;
    int32_t outdim;
    int32_t nlayers;
};

class DNNMemResIvwSparseFix : public IvwMemResBase {
public:
    DNNMemResIvwSparseFix();
    void* get_prior() override { return prior; }
    int get_outdim() override { return outdim; }
    int get_fea_dim() override { return fea_dim; }
    int32_t* bias[16];
    void* weights[16]; /* layer 1 int16_t, later layers int8_t */
    uint8_t* weight_index[16];
    int32_t layer_out[16];
    int32_t weight_q[16][2];
    int32_t bias_q[16][2];
    int32_t mean_q[2], var_q[2], prior_q[2];
    int32_t* mean;
    int16_t* prior;
    int32_t* var;
    int32_t nwinsize;
    int32_t fea_dim;
    int32_t outdim;
    int32_t nlayers;
};

typedef MlpResHeaderParserV3<MlpResFileHeaderV3> DnnParser;

class ResLoader_IvwMlp : public ResLoader {
public:
    explicit ResLoader_IvwMlp(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res*, const char*, const char*) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int get_parameter(const Res*, const char*, char*, int) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int unload(Res* res) override;
    int update(Res*, const char*, unsigned, Res**, int) override { return RES_MGR_ERROR_INVALID_LENGTH; }
    int save(Res*, char*, unsigned, unsigned&) override { return RES_MGR_ERROR_INVALID_LENGTH; }

    /* The DNN kind of the model header at h (avail bytes there, variables included): 0 with the
     * model in out, 60007 for an unknown type, 60011 for a table or layer set that does not hold. */
    static int generate_res_dnn(const char* h, uint64_t avail, IvwMemResBase*& out);
    static int generate_float_res(const DnnParser& p, IvwMemResBase*& out);
    static int generate_char_res(const DnnParser& p, IvwMemResBase*& out);
    static int generate_sparse_dnn_res(const DnnParser& p, IvwMemResBase*& out);
    /* The convolutional model of the "MLP_ENN" container whose Res_Header_V3 is at h (resloader_ivw_cnn). */
    static int generate_res_cnn(const char* h, uint64_t avail, IvwMemResBase*& out);

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

}  // namespace IVW

#endif
