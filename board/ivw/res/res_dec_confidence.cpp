// The keyword confidence networks and the container loader of the keyword resource.
#include "res_dec_confidence.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "gbk_unicode.h"
#include "log/logging.h"
#include "md5.h"
#include "res_format.h"

namespace IVW {

namespace {

std::string num(int a) { return std::to_string(a); }

// A variable the model lacks counts as 0 columns instead of failing, so callers that need it test
// its index first.
int32_t cols_of(const DnnParser& p, const std::string& name) {
    int k = p.get_var_index(name.c_str());
    return k < 0 ? 0 : p.header.var_cols[k];
}

// Rows are widened to 64 bits before the multiplication: 65536 rows by 65536 columns would
// overflow a 32-bit product. A missing variable gives 0.
int64_t elements_of(const DnnParser& p, const std::string& name) {
    int k = p.get_var_index(name.c_str());
    return k < 0 ? 0 : static_cast<int64_t>(p.header.var_rows[k]) * p.header.var_cols[k];
}

// Allocates the single block that holds the network's variables and tells the parser its range. It
// must run before the first register call, because the builders start their write position at
// m.block.
bool make_block(DnnParser& p, IvwMemResBase& m) {
    uint64_t bytes = static_cast<uint64_t>(p.get_none_vec_align_element_count()) * 4;
    if (!m.alloc_block(bytes)) {
        IVW_LOG(ERROR) << "generate_dnn_decConfidence_res"
                       << " | malloc size " << bytes << " failed"
                       << " ERROR: ret = " << 0;
        return false;
    }
    p.set_block(m.block, m.block + m.block_bytes);
    return true;
}

// Logs and returns null so that a builder can give up in one statement; the builder's unique_ptr
// then frees the half-built network.
DecConfidenceNet* refused(const char* why) {
    IVW_LOG(ERROR) << "generate_dnn_decConfidence_res"
                   << " | " << why << " ERROR: ret = " << 0;
    return nullptr;
}

// Builds the float variant in two passes: the first proves that each layer has its weights and
// bias and notes its output width, the second places the variables in the block. Layer l reads
// "weights" with both layer numbers and "bias" with the upper one, so l = 0 uses weights12 and
// bias2, and l = 1 uses weights23 and bias3.
DecConfidenceNet* float_net(DnnParser& p) {
    std::unique_ptr<DNNMemResDecConfidence> m(new DNNMemResDecConfidence());
    m->nlayers = p.parse_nlayers("bias*");
    // This test has to precede the loops, since the per-layer arrays have kDecConfidenceLayers
    // slots and are indexed by l without further checks.
    if (m->nlayers > kDecConfidenceLayers) return refused("more layers than the network holds");
    for (int l = 0; l < m->nlayers; ++l) {
        // The layers must run from bias2 without gaps, each with its weights.
        if (p.get_var_index(("bias" + num(l + 2)).c_str()) < 0 ||
            p.get_var_index(("weights" + num(l + 1) + num(l + 2)).c_str()) < 0)
            return refused("a layer lacks its weights or bias");
        m->layer_out[l] = cols_of(p, "bias" + num(l + 2));
    }
    if (!make_block(p, *m)) return nullptr;
    char* at = m->block;
    for (int l = 0; l < m->nlayers; ++l) {
        std::string ij = num(l + 1) + num(l + 2);
        // Each register call returns the position for the next variable, so the order of these
        // calls fixes the layout of the block.
        at = p.register_value_typed_noalign(("weights" + ij).c_str(), m->weights[l], at);
        at = p.register_value_typed_noalign(("bias" + num(l + 2)).c_str(), m->bias[l], at);
        if (m->weights[l] == nullptr || m->bias[l] == nullptr) return refused("a layer of the wrong element type");
        // The last layer has no normalisation step after it. With nlayers = 3, the afternorm, mean
        // and var entries are registered for l = 0 and 1, and those of slot 2 stay null.
        if (l == m->nlayers - 1) break;
        at = p.register_value_typed(("afternormweights" + ij).c_str(), m->afternormweights[l], at);
        at = p.register_value_typed(("afternormbias" + ij).c_str(), m->afternormbias[l], at);
        at = p.register_value_typed(("mean" + ij).c_str(), m->layer_mean[l], at);
        at = p.register_value_typed(("var" + ij).c_str(), m->layer_var[l], at);
    }
    return m.release();
}

// Builds the 8-bit variant along the same two passes. Names count from 1 and slots from 0, so
// layer1_weight lands in weights[0]. Besides the data it records the quantisation values and
// element counts, and it takes the threshold and keywords from the model's parameters.
DecConfidenceNet* fix_net(DnnParser& p) {
    std::unique_ptr<DNNMemResDecConfidenceFix> m(new DNNMemResDecConfidenceFix());
    m->nlayers = p.parse_var_layer_count_regular("layer*bias");
    if (m->nlayers > kDecConfidenceLayers) return refused("more layers than the network holds");
    for (int l = 1; l <= m->nlayers; ++l) {
        if (p.get_var_index(("layer" + num(l) + "_bias").c_str()) < 0 ||
            p.get_var_index(("layer" + num(l) + "_weight").c_str()) < 0)
            return refused("a layer lacks its weights or bias");
        m->layer_out[l - 1] = cols_of(p, "layer" + num(l) + "_bias");
    }
    // Unlike the keywords below, the threshold is mandatory: a model without it yields no network,
    // and this is settled before any memory is allocated for the block.
    if (p.get_param_index("thresh") < 0) return refused("parameter thresh missing");
    if (!make_block(p, *m)) return nullptr;
    char* at = m->block;
    for (int l = 1; l <= m->nlayers; ++l) {
        std::string w = "layer" + num(l) + "_weight", b = "layer" + num(l) + "_bias";
        at = p.register_value_typed_noalign(w.c_str(), m->weights[l - 1], at);
        m->weight_len[l - 1] = elements_of(p, w);
        m->bias_len[l - 1] = elements_of(p, b);
        p.get_quant(w.c_str(), m->weight_q[l - 1]);
        at = p.register_value_typed_noalign(b.c_str(), m->bias[l - 1], at);
        p.get_quant(b.c_str(), m->bias_q[l - 1]);
        if (m->weights[l - 1] == nullptr || m->bias[l - 1] == nullptr)
            return refused("a layer of the wrong element type");
    }
    at = p.register_value_typed("mean", m->mean, at);
    at = p.register_value_typed("var", m->var, at);
    // A model without mean or var is still accepted; the length 0 tells a reader that there is
    // nothing behind the pointer.
    m->mean_len = m->mean != nullptr ? elements_of(p, "mean") : 0;
    m->var_len = m->var != nullptr ? elements_of(p, "var") : 0;
    p.get_quant("mean", m->mean_q);
    p.get_quant("var", m->var_q);
    m->threshold = static_cast<float>(atof(p.get_param("thresh").c_str()));
    // Gaps in the numbering are closed up: with only keyword0 and keyword2 present, they fill
    // slots 0 and 1 and keyword_count is 2. A slot's index is therefore not the number in the
    // parameter's name.
    for (int k = 0; k < kDecConfidenceKeywords; ++k) {
        std::string name = "keyword" + num(k);
        if (p.get_param_index(name.c_str()) < 0) continue;
        std::string gbk = p.get_param(name.c_str());
        std::string utf8 = gbk2utf8(gbk.c_str());
        // A slot has 32 bytes including the terminating NUL, so 31 bytes of text is the limit. The
        // UTF-8 length counts, not the GBK one: ten common Chinese characters take 30 bytes and
        // fit, eleven take 33 and are skipped with a warning.
        if (utf8.size() < 32) {
            memcpy(m->keywords[m->keyword_count], utf8.c_str(), utf8.size() + 1);
            ++m->keyword_count;
        } else {
            IVW_LOG(WARNING) << "generate_dnn_decConfidence_res"
                             << " | keyword too long, is " << gbk;
        }
    }
    return m.release();
}

}  // namespace

int generate_dnn_decConfidence_res(const char* model, uint64_t avail, DecConfidenceNet*& out) {
    out = nullptr;
    std::unique_ptr<DnnParser> p(new DnnParser());
    if (!p->init(model, avail) || !p->check()) {
        IVW_LOG(ERROR) << "generate_dnn_decConfidence_res"
                       << " | variable table beyond the model"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // A result of 0 does not promise a network: an unknown type or a refused model leaves out
    // null, and callers must test it.
    if (p->is_type("MLP_RES_DNN_DECCONFIDENCE"))
        out = float_net(*p);
    else if (p->is_type("MLP_RES_DNN_DECCONFIDENCE_FIX"))
        out = fix_net(*p);
    return 0;
}

// Checks, decrypts in place and parses one confidence model, then hangs it on the KeywordNet
// already in res. The data is an outer header, an inner header and the payload, in that order.
// Since decryption writes into model, the caller must pass a buffer it may have changed.
int ResLoader_KeyWord::load_dnn_decConfidence_res(Res* res, char* model, unsigned size, const WREC_RES_SET& key) {
    const char* op = "load_dnn_decConfidence_res";
    std::string type(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
    if (size < RES_OUTER_HEADER_SIZE + RES_HEADER_V3_SIZE) {
        IVW_LOG(ERROR) << op << " | model shorter than its headers"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (strncmp(model, RES_MAGIC, sizeof(RES_MAGIC)) != 0) {
        IVW_LOG(ERROR) << "Res " << type << " Head Error"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    // The digest covers everything after the outer header as stored, so it has to be compared
    // before the payload is decrypted. The 33 characters compared are the 32 hex digits and the
    // NUL.
    std::string digest = STDMD5::MD5(model + RES_OUTER_HEADER_SIZE, size - RES_OUTER_HEADER_SIZE).hexdigest();
    if (strncmp(model + 20, digest.c_str(), 33) != 0) {
        IVW_LOG(ERROR) << "Res " << type << " is invalid"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    char* h = model + RES_OUTER_HEADER_SIZE;
    const uint64_t hsize = u16_at(h + 2), plen = u32_at(h + 96);
    // The sum is formed in 64 bits, so a huge payload length cannot wrap around and pass the test.
    if (RES_OUTER_HEADER_SIZE + hsize + plen > size) {
        IVW_LOG(ERROR) << op << " | model payload beyond the data"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    char* payload = h + hsize;
    if (u16_at(h + 38) == 3 && strncmp(h + 104, "ENCRYPT", 8) == 0) decrypt_data(payload, static_cast<unsigned>(plen));
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << op << " | load link should not be null"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    KeywordNet* net = static_cast<KeywordNet*>(link->res_data);
    if (net == nullptr) {
        IVW_LOG(ERROR) << op << " | pKeywordRes should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    DecConfidenceNet* conf = nullptr;
    int r = generate_dnn_decConfidence_res(payload, plen, conf);
    if (r != 0) return r;
    net->confidence = conf;
    // A null network is logged but not treated as an error: the keywords stay loaded and work goes
    // on without the second check.
    if (conf == nullptr) IVW_LOG(ERROR) << op << " dnn dec confidence res is NULL. ignore it";
    return 0;
}

// Splits a container into a keyword resource and the confidence model that follows it, and loads
// them in that order. Each part has its own header, with the header length at offset 2, the type
// at 4 and the payload length at 96.
int ResLoader_KeyWord::load_keyword_decConfidence_res(Res* res, const char* data, unsigned size,
                                                      const WREC_RES_SET& key) {
    const char* op = "load_keyword_decConfidence_res";
    const uint64_t hsize = u16_at(data + 2), plen = u32_at(data + 96);
    if (hsize < RES_HEADER_V3_SIZE || hsize + plen > size || plen < RES_HEADER_V3_SIZE) {
        IVW_LOG(ERROR) << op << " | container payload beyond the data"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // Decryption works in place and data is const, so the payload is copied first. The extra byte
    // keeps a NUL behind the copy.
    std::vector<char> buf(plen + 1, '\0');
    memcpy(buf.data(), data + hsize, plen);
    if (strncmp(data + 104, "ENCRYPT", 8) == 0) decrypt_data(buf.data(), static_cast<unsigned>(plen));
    const char* first = buf.data();
    // The comparison includes the terminating NUL, so a longer type that merely begins with
    // KEYWORD is rejected.
    if (strncmp(first + 4, "KEYWORD", 32) != 0) {
        IVW_LOG(ERROR) << op << " | invalid res type: " << std::string(first + 4, strnlen(first + 4, 32))
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    const uint64_t h1 = u16_at(first + 2), l1 = u32_at(first + 96);
    // The second part starts right behind the first: a header of 200 bytes and a payload of 1000
    // put it at 1200. Requiring room for a whole header there also proves that the first payload
    // lies within the container.
    const uint64_t second_at = h1 + l1;
    if (h1 < RES_HEADER_V3_SIZE || second_at + RES_HEADER_V3_SIZE > plen) {
        IVW_LOG(ERROR) << op << " | sub-resource beyond the container"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // The keyword part must be loaded first, because load_dnn_decConfidence_res looks up the net
    // in res and fails when there is none.
    int r = load_res<KeywordNet>(res, first + h1, static_cast<unsigned>(l1), key);
    if (r != 0) {
        IVW_LOG(ERROR) << op << " | load keyword res fail"
                       << " ERROR: ret = " << r;
        return r;
    }
    char* second = buf.data() + second_at;
    if (strncmp(second + 4, "DNN_MODEL", 32) != 0) {
        IVW_LOG(ERROR) << op << " | invalid res type: " << std::string(second + 4, strnlen(second + 4, 32))
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    const uint64_t h2 = u16_at(second + 2), l2 = u32_at(second + 96);
    if (h2 < RES_HEADER_V3_SIZE || second_at + h2 + l2 > plen) {
        IVW_LOG(ERROR) << op << " | sub-resource beyond the container"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // What follows this header is itself wrapped in an outer header with its own digest, and may
    // be encrypted separately, which the called method handles.
    int e = load_dnn_decConfidence_res(res, second + h2, static_cast<unsigned>(l2), key);
    if (e != 0) {
        IVW_LOG(ERROR) << op << " | load dnn dec confidence res fail."
                       << " ERROR: ret = " << e;
        return e;
    }
    return 0;
}

}  // namespace IVW
