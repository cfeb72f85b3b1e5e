// The acoustic-model loader: container checks, the fully connected kinds and unload.
#include "resloader_ivw_mlp.h"

#include <stdlib.h>
#include <string.h>

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>

#include "log/logging.h"
#include "md5.h"

namespace IVW {

namespace {

// Counted from the start of the unpacked buffer, outer header included; the plain DNN kinds
// instead start at the body behind the inner header.
const uint64_t kAgeModelAt = 444;  // "MLP_AGE"/"MLP_GEND": the model header sits here in the unpacked data

// Logs and hands the code back, so a caller can reject its input in a single return statement.
int refuse(const char* op, const char* why, int code) {
    IVW_LOG(ERROR) << op << " | " << why << " ERROR: ret = " << code;
    return code;
}

// Layer i joins level i to level i + 1 and both numbers go into the name: layer 1 is "weights12"
// with "bias2", layer 10 is "weights1011" with "bias11".
std::string weights_name(int i) { return "weights" + std::to_string(i) + std::to_string(i + 1); }
std::string bias_name(int i) { return "bias" + std::to_string(i + 1); }

// Every layer 1..n has its weights and its bias, and n fits the object's arrays.
int check_layers(const DnnParser& p, int n, int limit, const char* op) {
    // The limit is the length of the model's per-layer arrays (16 or 8), so this test has to come
    // before anything is written at index i - 1.
    if (n > limit) return refuse(op, "more layers than the model holds", RES_MGR_ERROR_INVALID_LENGTH);
    for (int i = 1; i <= n; ++i) {
        if (p.get_var_index(weights_name(i).c_str()) < 0 || p.get_var_index(bias_name(i).c_str()) < 0)
            return refuse(op, ("layer " + std::to_string(i) + " lacks its weights or bias").c_str(),
                          RES_MGR_ERROR_INVALID_LENGTH);
    }
    return 0;
}

// A missing variable gives -1, the same value the model constructors use for a dimension that is
// not known.
int rows_of(const DnnParser& p, const char* name) {
    int k = p.get_var_index(name);
    return k < 0 ? -1 : p.header.var_rows[k];
}

// The layer count comes from the variables matching "bias*", the input size from the rows of
// "mean" and the output size from the rows of "pri". Nothing is verified here; check_layers has to
// confirm the count before it is used as an index.
template <class M>
void dims(const DnnParser& p, M& m) {
    m.nlayers = p.parse_nlayers("bias*");
    m.fea_dim = rows_of(p, "mean");
    m.outdim = rows_of(p, "pri");
}

// Uses the variable index without testing it, so it may run only after check_layers has found the
// weights of each layer.
template <class M>
void pad_dims(const DnnParser& p, M& m) {
    for (int i = 1; i <= m.nlayers; ++i) {
        int k = p.get_var_index(weights_name(i).c_str());
        m.weight_cols[i - 1] = static_cast<int32_t>(mlp_pad(p.header.var_cols[k]));
        m.weight_rows[i - 1] = static_cast<int32_t>(mlp_pad(p.header.var_rows[k]));
    }
}

// Copies the exponent pairs of the statistics and of each layer from the header into the model.
// Layer i goes to slot i - 1, as in the pointer arrays, so the pair for "weights23" sits in
// weight_q[1].
template <class M>
void quant_pairs(const DnnParser& p, M& m) {
    p.get_quant("mean", m.mean_q);
    p.get_quant("pri", m.prior_q);
    p.get_quant("var", m.var_q);
    for (int i = 1; i <= m.nlayers; ++i) {
        p.get_quant(weights_name(i).c_str(), m.weight_q[i - 1]);
        p.get_quant(bias_name(i).c_str(), m.bias_q[i - 1]);
    }
}

// The block sized from the padded element count at 4 bytes, and the parser bounded by it.
bool make_block(DnnParser& p, IvwMemResBase& m) {
    // The widest fields registered are 4-byte float or int32_t, so 4 bytes per element also covers
    // the 16-bit and 8-bit values: 1000 padded elements ask for 4000 bytes. A count of zero or one
    // above the block limit is refused by alloc_block.
    if (!m.alloc_block(static_cast<uint64_t>(p.get_none_vec_align_element_count()) * 4)) return false;
    p.set_block(m.block, m.block + m.block_bytes);
    return true;
}

// The statistics come first in the block of both fixed-point models.
template <class M>
char* register_stats(DnnParser& p, M& m, char* at) {
    // Each call returns the position for the next variable, so the calls form a chain and their
    // order is the layout of the block. The element type follows from the field: mean and var are
    // int16_t in the 8-bit model and int32_t in the sparse one.
    at = p.register_value_typed("mean", m.mean, at);
    at = p.register_value_typed("var", m.var, at);
    return p.register_value_typed("pri", m.prior, at);
}

// A fixed-point layer: the first layer's weights are 16-bit (they meet the features), the rest 8-bit.
template <class M>
char* register_fix_layer(DnnParser& p, M& m, int i, char* at) {
    // The weights array holds void pointers, which carry no element type, so a typed local pointer
    // tells the parser what to expect. It starts as null, and the callers treat a null weight or
    // bias pointer as a failed layer.
    if (i == 1) {
        int16_t* w = nullptr;
        at = p.register_value_typed(weights_name(i).c_str(), w, at);
        m.weights[0] = w;
    } else {
        int8_t* w = nullptr;
        at = p.register_value_typed(weights_name(i).c_str(), w, at);
        m.weights[i - 1] = w;
    }
    return p.register_value_typed(bias_name(i).c_str(), m.bias[i - 1], at);
}

}  // namespace

// The members have no initialisers in the class, so they are cleared here. A layer that was never
// registered then reads as null, and -1 marks dimensions not yet read from a header.
DNNMemResIvw::DNNMemResIvw() {
    memset(bias, 0, sizeof(bias));
    memset(weights, 0, sizeof(weights));
    memset(weight_cols, 0, sizeof(weight_cols));
    memset(weight_rows, 0, sizeof(weight_rows));
    mean = prior = var = nullptr;
    fea_dim = outdim = nlayers = -1;
}

DNNMemResIvwFix::DNNMemResIvwFix() {
    memset(bias, 0, sizeof(bias));
    memset(weights, 0, sizeof(weights));
    memset(weight_cols, 0, sizeof(weight_cols));
    memset(weight_rows, 0, sizeof(weight_rows));
    memset(weight_q, 0, sizeof(weight_q));
    memset(bias_q, 0, sizeof(bias_q));
    mean_q[0] = mean_q[1] = var_q[0] = var_q[1] = prior_q[0] = prior_q[1] = 0;
    mean = prior = var = nullptr;
    fea_dim = outdim = nlayers = -1;
}

// Has no padded weight dimensions, unlike the dense models; layer_out and the weight_index
// pointers take their place.
DNNMemResIvwSparseFix::DNNMemResIvwSparseFix() {
    memset(bias, 0, sizeof(bias));
    memset(weights, 0, sizeof(weights));
    memset(weight_index, 0, sizeof(weight_index));
    memset(layer_out, 0, sizeof(layer_out));
    memset(weight_q, 0, sizeof(weight_q));
    memset(bias_q, 0, sizeof(bias_q));
    mean_q[0] = mean_q[1] = var_q[0] = var_q[1] = prior_q[0] = prior_q[1] = 0;
    mean = var = nullptr;
    prior = nullptr;
    nwinsize = fea_dim = outdim = nlayers = -1;
}

int ResLoader_IvwMlp::generate_float_res(const DnnParser& parser, IvwMemResBase*& out) {
    // Works on a copy because make_block binds the parser to this model's block, while the
    // caller's parser is const.
    DnnParser p = parser;
    std::unique_ptr<DNNMemResIvw> m(new DNNMemResIvw());
    dims(p, *m);
    // Must precede pad_dims and the registration loop, which index the 16-entry arrays and look up
    // variables without further tests.
    int r = check_layers(p, m->nlayers, 16, "generate_float_res");
    if (r != 0) return r;
    pad_dims(p, *m);
    // From here the model owns its block; any early return below destroys the model through the
    // unique_ptr, and the base destructor frees the block with it.
    if (!make_block(p, *m)) return RES_MGR_ERROR_CHECK;
    char* at = m->block;
    at = p.register_value_typed("mean", m->mean, at);
    at = p.register_value_typed("var", m->var, at);
    at = p.register_value_typed("pri", m->prior, at);
    for (int i = 1; i <= m->nlayers; ++i) {
        at = p.register_value_typed(weights_name(i).c_str(), m->weights[i - 1], at);
        at = p.register_value_typed(bias_name(i).c_str(), m->bias[i - 1], at);
        if (m->weights[i - 1] == nullptr || m->bias[i - 1] == nullptr)
            return refuse("generate_float_res", "layer of the wrong element type", RES_MGR_ERROR_INVALID_LENGTH);
    }
    // Ownership passes to the caller only once each layer is registered, so on failure out is left
    // as it was.
    out = m.release();
    return 0;
}

// Same sequence as the float model, with room for 8 layers rather than 16, exponent pairs from the
// header, and 16-bit weights in the first layer only.
int ResLoader_IvwMlp::generate_char_res(const DnnParser& parser, IvwMemResBase*& out) {
    DnnParser p = parser;
    std::unique_ptr<DNNMemResIvwFix> m(new DNNMemResIvwFix());
    dims(p, *m);
    int r = check_layers(p, m->nlayers, 8, "generate_char_res");
    if (r != 0) return r;
    pad_dims(p, *m);
    if (!make_block(p, *m)) return RES_MGR_ERROR_CHECK;
    quant_pairs(p, *m);
    char* at = m->block;
    at = register_stats(p, *m, at);
    for (int i = 1; i <= m->nlayers; ++i) {
        at = register_fix_layer(p, *m, i, at);
        if (m->weights[i - 1] == nullptr || m->bias[i - 1] == nullptr)
            return refuse("generate_char_res", "layer of the wrong element type", RES_MGR_ERROR_INVALID_LENGTH);
    }
    out = m.release();
    return 0;
}

int ResLoader_IvwMlp::generate_sparse_dnn_res(const DnnParser& parser, IvwMemResBase*& out) {
    DnnParser p = parser;
    std::unique_ptr<DNNMemResIvwSparseFix> m(new DNNMemResIvwSparseFix());
    dims(p, *m);
    int r = check_layers(p, m->nlayers, 16, "generate_sparse_dnn_res");
    if (r != 0) return r;
    if (p.get_param_index("nwinsize") < 0)
        return refuse("generate_sparse_dnn_res", "parameter nwinsize missing", RES_MGR_ERROR_INVALID_LENGTH);
    // atoi turns text that does not start with a number into 0, so only the absence of the
    // parameter is an error here.
    m->nwinsize = static_cast<int32_t>(atoi(p.get_param("nwinsize").c_str()));
    // The output width of a layer is the column count of its bias. With 3 layers j runs over 2, 3
    // and 4, so "bias2" to "bias4" fill layer_out[0] to layer_out[2]; check_layers has already
    // shown that these variables exist.
    for (int j = 2; j <= m->nlayers + 1; ++j)
        m->layer_out[j - 2] = p.header.var_cols[p.get_var_index(("bias" + std::to_string(j)).c_str())];
    if (!make_block(p, *m)) {
        IVW_LOG(ERROR) << "generate_sparse_dnn_res"
                       << " | malloc size " << static_cast<uint64_t>(p.get_none_vec_align_element_count()) * 4
                       << " Failed"
                       << " ERROR: ret = " << 0;
        return RES_MGR_ERROR_CHECK;
    }
    quant_pairs(p, *m);
    char* at = m->block;
    at = register_stats(p, *m, at);
    for (int i = 1; i <= m->nlayers; ++i) {
        at = register_fix_layer(p, *m, i, at);
        // The index of a layer follows its weights and bias in the block, under the weights' name
        // with a suffix, such as "weights12_index".
        at = p.register_value_typed((weights_name(i) + "_index").c_str(), m->weight_index[i - 1], at);
        if (m->weights[i - 1] == nullptr || m->bias[i - 1] == nullptr)
            return refuse("generate_sparse_dnn_res", "layer of the wrong element type", RES_MGR_ERROR_INVALID_LENGTH);
    }
    out = m.release();
    return 0;
}

// Parses the header, checks its variable table and only then picks the builder by type string,
// since the builders rely on the table for sizes and positions. out is cleared first, so it stays
// null on each failing path.
int ResLoader_IvwMlp::generate_res_dnn(const char* h, uint64_t avail, IvwMemResBase*& out) {
    out = nullptr;
    std::unique_ptr<DnnParser> p(new DnnParser());
    if (!p->init(h, avail))
        return refuse("generate_res_dnn", "model header beyond the data", RES_MGR_ERROR_INVALID_LENGTH);
    if (!p->check()) return refuse("generate_res_dnn", "variable table beyond the data", RES_MGR_ERROR_INVALID_LENGTH);
    if (p->is_type("MLP_RES_DNN_SPARSE")) return generate_sparse_dnn_res(*p, out);
    if (p->is_type("MLP_RES_DNN_FLOAT")) return generate_float_res(*p, out);
    if (p->is_type("MLP_RES_DNN_CHAR")) return generate_char_res(*p, out);
    if (p->is_type("MLP_RES_DNN")) {
        int k = p->get_var_index("mean");
        // The plain type does not name its element type, so that of "mean" decides. Comparing 8
        // characters takes in the terminator, so only exactly "float" matches; another type, or no
        // "mean" at all, selects the 8-bit builder.
        if (k >= 0 && strncmp(p->header.var_type[k], "float", 8) == 0) return generate_float_res(*p, out);
        return generate_char_res(*p, out);
    }
    IVW_LOG(ERROR) << "generate_res_dnn"
                   << " | pResParserV3.verifyType failed"
                   << " ERROR: ret = " << 0;
    return RES_MGR_ERROR_CHECK;
}

// Unpacks the container into a temporary buffer, decrypts the body there if it is marked so,
// builds the model for the container's kind and hangs it on the caller's link. The link is changed
// only at the very end, so a failed load leaves its fields as they were.
int ResLoader_IvwMlp::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**, int,
                               int offset) {
    // The type field may fill its whole width without a terminator, hence the bounded length.
    std::string type(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
    if (res == nullptr || length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "resType " << type << " is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    std::unique_ptr<char[]> buf;
    unsigned n = 0;
    Res_Outer_Header outer;
    if (int r = unpack_model_container(data + offset, length, type, buf, n, outer)) return r;
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    char* h = buf.get() + RES_OUTER_HEADER_SIZE;
    // The minimum size is tested first, so the header fields are read only when the buffer covers
    // both headers.
    if (n < RES_OUTER_HEADER_SIZE + RES_HEADER_V3_SIZE ||
        RES_OUTER_HEADER_SIZE + static_cast<uint64_t>(u16_at(h + 2)) + u64_at(h + 96) != n ||
        u16_at(h + 2) < RES_HEADER_V3_SIZE) {
        IVW_LOG(ERROR) << "load_imp"
                       << " | Res has desrupt."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    const uint16_t hsize = u16_at(h + 2);
    const uint64_t payload = u64_at(h + 96);
    char* body = h + hsize;
    // Both the value 3 and the exact tag, terminator included, are required. Decryption works in
    // place and must come before the builders, which read from the same buffer.
    if (u16_at(h + 38) == 3 && strncmp(h + 104, "ENCRYPT", 8) == 0)
        mlp_decrypt_data(body, static_cast<unsigned>(payload));
    // The builder is chosen by the type in the container's outer header, not by the type in the
    // key.
    std::string kind(outer.type, strnlen(outer.type, sizeof(outer.type)));
    IvwMemResBase* model = nullptr;
    int r;
    if (kind == "MLP_ENN") {
        r = generate_res_cnn(h, n - RES_OUTER_HEADER_SIZE, model);
    } else if (kind == "MLP_AGE" || kind == "MLP_GEND") {
        // Keeps the unsigned subtraction below from wrapping: with n at 443 the available length
        // would become a huge number instead of -1.
        if (n < kAgeModelAt) return refuse("load_imp", "model header beyond the data", RES_MGR_ERROR_INVALID_LENGTH);
        r = generate_res_dnn(buf.get() + kAgeModelAt, n - kAgeModelAt, model);
    } else {
        r = generate_res_dnn(body, payload, model);
    }
    // A builder that reports success but delivers no model also counts as a failure. Deleting a
    // null model does nothing.
    if (r != 0 || model == nullptr) {
        delete model;
        return r != 0 ? r : RES_MGR_ERROR_CHECK;
    }
    // The link now owns the model until unload. The unpacked buffer is freed on return, so a model
    // must not keep pointers into it.
    link->res_data = model;
    // A model without "pri" reports -1, which is stored as 0.
    link->out_dim = model->get_outdim() > 0 ? model->get_outdim() : 0;
    return 0;
}

int ResLoader_IvwMlp::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr || link->res_data == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | pReslink should not be null";
        // The manager unloads after a failed load too: the empty link is still ours to free.
        delete link;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // load_imp stored the pointer as an IvwMemResBase, so it is cast back to that same type; the
    // virtual destructor then destroys the actual model kind and frees its weight block. The model
    // goes first because it is reached through the link.
    delete static_cast<IvwMemResBase*>(link->res_data);
    delete link;
    return 0;
}

}  // namespace IVW
