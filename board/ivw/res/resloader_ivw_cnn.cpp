// The convolutional acoustic models of "MLP_ENN" containers: the container walk, the two network
// text readers and the five builders.
#include "resloader_ivw_cnn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <vector>

#include "log/logging.h"

namespace IVW {

namespace {

// A decimal integer, 0 when the token is no number.
int32_t number(const std::string& t) {
    // strtol reports overflow only through errno, so errno has to be cleared first. The explicit
    // bounds matter where long is 64 bits wide: "3000000000" parses there without ERANGE but does
    // not fit int32_t, so it yields 0. Trailing characters are ignored, so "12abc" gives 12.
    errno = 0;
    long v = strtol(t.c_str(), nullptr, 10);
    if (errno == ERANGE || v > 2147483647L || v < -2147483647L) return 0;
    return static_cast<int32_t>(v);
}

bool contains(const std::string& s, const char* k) { return s.find(k) != std::string::npos; }
// Matches a prefix only, so "relu_conv1" begins with "relu" but not with "conv", whereas
// contains() finds both.
bool begins(const std::string& s, const char* k) { return s.compare(0, strlen(k), k) == 0; }

// The open layer after a "layer" token closed the previous one.
void reset_layer(Tnet& t) {
    // slice_point is the one field that survives the reset: a value read in one layer is inherited
    // by the layers after it until another slice_point token replaces it. The name becomes the
    // non-empty "undefine", so a later layer that has no name token is still pushed. The -1
    // channel counts mean "not given yet", which parser_shuffle_TNet tests when it closes a layer.
    int32_t slice = t.layer.slice_point;
    t.name = "undefine";
    t.layer = CnnLayer<float, float>();
    t.layer.in_ch = -1;
    t.layer.out_ch = -1;
    t.layer.slice_point = slice;
}

// The kind selects the text reader, the way layer names are matched, the record layout and the
// channel rules. kShuffleV2 and kFixV2 form the "v2" group tested throughout Builder.
enum CnnKind { kPlain, kShuffle, kShuffleV2, kFix, kFixV2 };

const char* builder_name(CnnKind k) {
    switch (k) {
    case kPlain: return "generate_float_cnn_res";
    case kShuffle: return "generate_float_shuffle_cnn_res";
    case kShuffleV2: return "generate_float_shuffle_cnn_res_v2";
    case kFix: return "generate_fix_cnn_res";
    default: return "generate_fix_cnn_shuffleV2_res";
    }
}

int refuse(CnnKind k, const char* why) {
    IVW_LOG(ERROR) << builder_name(k) << " | " << why << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
    return RES_MGR_ERROR_CHECK;
}

// Copies what the text said about a layer into its model record. depthwise and group are skipped
// for kPlain because parser_TNet never reads them.
template <class Rec>
void copy_geometry(CnnKind kind, const CnnLayer<float, float>& from, Rec& to) {
    if (kind != kPlain) {
        to.depthwise = from.depthwise;
        to.group = from.group;
    }
    to.dilation_h = from.dilation_h;
    to.dilation_w = from.dilation_w;
    to.kernel_h = from.kernel_h;
    to.kernel_w = from.kernel_w;
    to.pad_h = from.pad_h;
    to.pad_w = from.pad_w;
    to.stride_h = from.stride_h;
    to.stride_w = from.stride_w;
    to.out_ch = from.out_ch;
    to.right_context = from.right_context;
    // The v2 kinds take slice_point here and leave in_ch alone, because walk() calls v2_in_ch()
    // right after place() to derive it from neighbouring records.
    if (kind == kShuffleV2 || kind == kFixV2)
        to.slice_point = from.slice_point;
    else
        to.in_ch = from.in_ch;
}

// Fills one model from the variable table and the network text. "at" is the write cursor into the
// model's block: each register call takes it and returns the advanced position, so its result must
// be stored before the next call.
template <class Model>
struct Builder {
    CnnKind kind;
    CnnParser p;
    Model* m;
    char* at;
    // Depends on the model type alone: true when a weight element is one byte wide. It is tested
    // with a plain if, so both arms in place() must compile for both models, which is why the
    // pointers there go through reinterpret_cast.
    static const bool fix = sizeof(m->layers[0].weights[0]) == 1;

    // Bias and weights of a weighted layer at record s (limit lim), then the text's geometry.
    void place(const Tnet& t, int s, int lim) {
        auto& rec = m->layers[s];
        // Records at or beyond lim get geometry only and register no variables. Pools rely on this
        // by passing -1.
        if (s < lim) {
            std::string b = t.name + "_bias", w = t.name + "_weight";
            int k = p.get_var_index(w.c_str());
            if (fix) {
                int32_t* bias = nullptr;
                at = p.register_value_typed_noalign(b.c_str(), bias, at);
                rec.bias = reinterpret_cast<decltype(rec.bias)>(bias);
                // In the fixed-point models a layer whose name contains "conv0" has 16-bit
                // weights, while the others have 8-bit ones. The record keeps a single pointer
                // type, so whoever reads this record must cast the pointer back to int16_t.
                if (contains(t.name, "conv0")) {
                    int16_t* wt = nullptr;
                    at = p.register_value_typed_noalign(w.c_str(), wt, at);
                    rec.weights = reinterpret_cast<decltype(rec.weights)>(wt);
                } else {
                    int8_t* wt = nullptr;
                    at = p.register_value_typed_noalign(w.c_str(), wt, at);
                    rec.weights = reinterpret_cast<decltype(rec.weights)>(wt);
                }
            } else {
                float* bias = nullptr;
                float* wt = nullptr;
                at = p.register_value_typed_noalign(b.c_str(), bias, at);
                at = p.register_value_typed_noalign(w.c_str(), wt, at);
                rec.bias = reinterpret_cast<decltype(rec.bias)>(bias);
                rec.weights = reinterpret_cast<decltype(rec.weights)>(wt);
            }
            // A weight variable that is not in the table leaves both dimensions as they were. The
            // order depends on the kind: a variable of 64 rows and 9 columns gives 64, 9 for
            // kPlain and 9, 64 for the others.
            if (k >= 0) {
                rec.weight_dim0 = kind == kPlain ? p.header.var_rows[k] : p.header.var_cols[k];
                rec.weight_dim1 = kind == kPlain ? p.header.var_cols[k] : p.header.var_rows[k];
            }
        }
        copy_geometry(kind, t.layer, rec);
    }

    // Derives in_ch of record s for the v2 kinds. It reads out_ch of s itself and the flags and
    // out_ch of earlier records, so place() must already have run for s, and the layers qualifying
    // the previous convolution must come before this one in the text.
    void v2_in_ch(int s) {
        auto* L = m->layers;
        int n = m->nconv;
        if (s == 0) {
            L[s].in_ch = 1;
        } else if (L[s - 1].has_concat && !L[s - 1].has_split) {
            L[s].in_ch = 2 * L[s - 1].out_ch;
        } else {
            L[s].in_ch = L[s].out_ch;
        }
        // The tail of the network overrides the general rule. With six convolutions, records 5 and
        // 4 take the output counts of records 4 and 3.
        if (kind == kShuffleV2) {
            if (s == n - 1 && n >= 2) L[s].in_ch = L[n - 2].out_ch;
            if (s == n - 2 && n >= 3) L[s].in_ch = L[n - 3].out_ch;
        } else {
            // The fixed-point tail has one more special record. With six convolutions, records 5
            // and 4 take the outputs of 4 and 3, and record 3 takes twice the outputs of record 2.
            if ((s == n - 2 || s == n - 1) && s >= 1) L[s].in_ch = L[s - 1].out_ch;
            if (s == n - 3 && n >= 4) L[s].in_ch = 2 * L[n - 4].out_ch;
        }
    }

    // Goes through the layers in text order and spreads them over one record array: convolutions
    // first, then projections, then pools. With nconv 5 and nprj 1, convolutions use 0 to 4, the
    // projection 5 and the first pool 6. The other layer types get no record and only set flags on
    // the latest convolution.
    int walk(const std::list<Tnet>& nets) {
        const bool v2 = kind == kShuffleV2 || kind == kFixV2;
        auto match = [&](const std::string& name, const char* k) {
            return kind == kPlain ? contains(name, k) : begins(name, k);
        };
        int c = 0, pj = 0, q = 0;
        for (const Tnet& t : nets) {
            const std::string& n = t.name;
            if (match(n, "conv")) {
                int lim = v2 ? m->nconv : m->nconv + m->nprj;
                // The text may name more layers than the variable table counted, so the index is
                // checked for each record in addition to the check in build().
                if (c >= kCnnMaxLayers) return refuse(kind, "more than 300 layer records");
                place(t, c, lim);
                if (v2) v2_in_ch(c);
                ++c;
                continue;
            }
            // Without this test, a pool or relu ahead of the first convolution would index
            // layers[-1] below.
            if (c == 0) continue;  // everything else qualifies a convolution
            auto& prev = m->layers[c - 1];
            if (!v2 && match(n, "prj")) {
                int s = m->nconv + pj;
                if (s >= kCnnMaxLayers) return refuse(kind, "more than 300 layer records");
                if (kind != kPlain) prev.has_prj = 1;
                place(t, s, m->nconv + m->nprj);
                ++pj;
            } else if (match(n, "pool")) {
                prev.has_pool = 1;
                // build() sets nprj to 0 for kFixV2, so its pools follow the convolutions
                // directly.
                int s = (kind == kFixV2 ? m->nconv : m->nconv + m->nprj) + q;
                if (s >= kCnnMaxLayers) return refuse(kind, "more than 300 layer records");
                place(t, s, -1);
                if (v2) v2_in_ch(s);
                ++q;
            } else if (!v2 && match(n, "sum")) {
                prev.has_sum = 1;
            } else if (kind != kPlain && match(n, "relu")) {
                prev.has_relu = 1;
            } else if (kind != kPlain && match(n, "shuffle")) {
                prev.has_shuffle = 1;
                std::string var = n;
                // Outside v2 the variable name has an underscore as its eighth character, whatever
                // the layer name has there: "shuffle-3" looks up "shuffle_3". A bare "shuffle" has
                // only seven characters, so the underscore is appended instead of writing at index
                // 7.
                if (!v2) {
                    if (var.size() == 7)
                        var += '_';
                    else
                        var[7] = '_';
                }
                at = p.register_value_typed(var.c_str(), prev.shuffle_index, at);
            } else if (kind != kPlain && match(n, kind == kShuffleV2 ? "concat" : "concate")) {
                prev.has_concat = 1;
            } else if (v2 && match(n, "split")) {
                prev.has_split = 1;
            }
        }
        m->npool = q;
        return 0;
    }

    int build(const char* text, uint64_t length, IvwMemResBase*& out) {
        // The unique_ptr frees the model on each early return. m is only a borrowed alias, and out
        // is written only once everything has succeeded.
        std::unique_ptr<Model> owned(new Model());
        m = owned.get();
        // The fixed-point kinds count convolutions by their bias names. The float kinds halve the
        // count for "conv", as place() looks up a bias and a weight for each convolution. kFixV2
        // has no projections.
        if (kind == kFix || kind == kFixV2) {
            m->nprj = kind == kFix ? p.parse_var_layer_count_regular("prj*_bias") : 0;
            m->nconv = p.parse_var_layer_count_regular("conv*_bias");
        } else {
            m->nprj = p.parse_nlayers("prj*_bias");
            m->nconv = p.parse_var_layer_count("conv") / 2;
        }
        if (m->nconv + m->nprj > kCnnMaxLayers) return refuse(kind, "more than 300 layer records");
        std::list<Tnet> nets;
        if (kind == kPlain)
            parser_TNet(text, length, nets);
        else
            parser_shuffle_TNet(text, length, nets);
        // Four bytes per element plus a tenth of headroom: 1000 elements give 4400 bytes. The cast
        // makes the multiplication 64-bit, and dividing last keeps the fraction from being lost
        // early.
        uint64_t bytes = static_cast<uint64_t>(p.get_none_vec_align_element_count()) * 4 * 11 / 10;
        if (!m->alloc_block(bytes)) {
            if (fix)
                IVW_LOG(ERROR) << builder_name(kind) << " | malloc size " << bytes << " Failed"
                               << " ERROR: ret = " << 0;
            return RES_MGR_ERROR_CHECK;
        }
        // The parser must know the block's limits before the first register call below hands out
        // space from it.
        p.set_block(m->block, m->block + m->block_bytes);
        at = m->block;
        at = p.register_value_typed("mean", m->mean, at);
        at = p.register_value_typed("var", m->var, at);
        at = p.register_value_typed("pri", m->prior, at);
        if (fix) register_tables();
        int mean = p.get_var_index("mean"), pri = p.get_var_index("pri");
        // A missing "mean" gives a fea_dim of -1, and a missing "pri" an output count of 0.
        // fea_dim must be set before set_dims(), which reads it in the float model.
        m->fea_dim = mean < 0 ? -1 : p.header.var_rows[mean];
        int32_t outdim = pri < 0 ? 0 : p.header.var_rows[pri];
        set_dims(outdim);
        int r = walk(nets);
        if (r != 0) return r;
        out = owned.release();
        return 0;
    }

    void register_tables();
    void set_dims(int32_t outdim);
};

template <>
void Builder<CNNMemResFix>::register_tables() {
    at = p.register_value_typed("QBias", m->qbias, at);
    at = p.register_value_typed("QWeight", m->qweight, at);
    // Only kFix registers QBiasOut; for kFixV2 the cursor moves straight on to the layer
    // variables.
    if (kind == kFix) at = p.register_value_typed("QBiasOut", m->qbias_out, at);
}
template <>
void Builder<CNNMemResFloat>::register_tables() {}

template <>
void Builder<CNNMemResFix>::set_dims(int32_t outdim) {
    m->outdim = outdim;
}
template <>
void Builder<CNNMemResFloat>::set_dims(int32_t outdim) {
    // The zero tests keep both divisions defined: a fea_dim of 0 gives 0 groups and an outdim of
    // 0.
    m->fea_groups = m->fea_groups_alt = m->fea_dim == 0 ? 0 : m->fea_dim / m->fea_dim;
    m->outdim = m->fea_groups == 0 ? 0 : outdim / m->fea_groups;
}

template <class Model>
int run(CnnKind kind, const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    Builder<Model> b;
    b.kind = kind;
    // The builder works on its own copy, since the caller's parser is const and build() has to
    // call set_block().
    b.p = p;
    b.m = nullptr;
    b.at = nullptr;
    return b.build(text, length, out);
}

}  // namespace

// Splits at blanks, line ends, braces, colons and double quotes, and drops the separators, so
// layer { name: "conv0" } becomes layer, name, conv0. Runs of separators produce no empty tokens.
// A tab is not a separator and stays inside its token.
std::list<std::string> cnn_tokens(const char* text, uint64_t length) {
    std::list<std::string> out;
    std::string cur;
    for (uint64_t i = 0; i < length; ++i) {
        char ch = text[i];
        if (ch == ' ' || ch == '{' || ch == ':' || ch == '"' || ch == '}' || ch == '\r' || ch == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Reads the plain network text, where a key must equal its token exactly. A layer stays open until
// the next "layer" token or the end of the text pushes it.
void parser_TNet(const char* text, uint64_t length, std::list<Tnet>& out) {
    std::list<std::string> tokens = cnn_tokens(text, length);
    Tnet open;
    // Each num_output takes the previous one as its input count, starting from 1: outputs 32 then
    // 64 give layers of 1 to 32 and 32 to 64. Layers without num_output do not disturb the chain.
    int32_t last_out = 1;
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        const std::string& t = *it;
        if (t == "layer") {
            if (!open.name.empty()) {
                out.push_back(open);
                reset_layer(open);
            }
            continue;
        }
        static const char* const keys[] = {"name",     "pad_h",    "pad_w",      "kernel_h",        "kernel_w",
                                           "stride_h", "stride_w", "num_output", "dilation_w_right"};
        bool key = false;
        for (const char* k : keys) key = key || t == k;
        if (!key) continue;
        auto next = std::next(it);
        // A key with no value after it ends the reading, but the open layer is still pushed after
        // the loop.
        if (next == tokens.end()) break;
        const std::string& v = *next;
        auto& L = open.layer;
        if (t == "name")
            open.name = v;
        else if (t == "pad_h")
            L.pad_h = static_cast<uint8_t>(number(v));
        else if (t == "pad_w")
            L.pad_w = static_cast<uint8_t>(number(v));
        else if (t == "kernel_h")
            L.kernel_h = static_cast<uint8_t>(number(v));
        else if (t == "kernel_w")
            L.kernel_w = static_cast<uint8_t>(number(v));
        else if (t == "stride_h")
            L.stride_h = static_cast<uint8_t>(number(v));
        else if (t == "stride_w")
            L.stride_w = static_cast<uint8_t>(number(v));
        else if (t == "dilation_w_right")
            L.right_context = static_cast<uint8_t>(number(v));
        else if (t == "num_output") {
            L.in_ch = last_out;
            L.out_ch = number(v);
            last_out = L.out_ch;
        }
        // Skips the value, so a layer whose name happens to be "layer" or "pad_h" is not mistaken
        // for a key.
        it = next;
    }
    if (!open.name.empty()) out.push_back(open);
}

// Reads the shuffle network text, in which layers name their inputs through "bottom" and so form a
// graph instead of a chain. Channel counts are therefore looked up by layer name, and an unknown
// name counts as 0.
void parser_shuffle_TNet(const char* text, uint64_t length, std::list<Tnet>& out) {
    std::list<std::string> tokens = cnn_tokens(text, length);
    Tnet open;
    std::vector<std::string> bottoms;
    std::map<std::string, int32_t> channels;
    channels["label"] = 0;
    auto ch_of = [&](const std::string& n) {
        auto f = channels.find(n);
        return f == channels.end() ? 0 : f->second;
    };
    static const char* const keys[] = {
        "layer",    "name",     "bottom",   "DeepWiseConvolution", "group",         "pad_h", "pad_w",      "kernel_h",
        "kernel_w", "stride_h", "stride_w", "num_output",          "right_context", "split", "slice_point"};
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        const std::string& t = *it;
        const char* key = nullptr;
        // A token matches when it merely contains a key, and the first match in table order wins,
        // so changing the order of keys can change how a token is read.
        for (const char* k : keys)
            if (contains(t, k)) {
                key = k;
                break;
            }
        if (key == nullptr) continue;
        std::string k = key;
        auto& L = open.layer;
        if (k == "layer") {
            // Nothing has been named before the first layer token, so there is no layer to push
            // yet.
            if (open.name.empty()) continue;
            if (L.in_ch == -1) {
                // A sum adds its inputs element by element and keeps the channel count of the
                // first one, while other layers stack theirs. Two bottoms of 24 channels give 24
                // for a sum and 48 otherwise.
                if (contains(open.name, "sum")) {
                    L.in_ch = bottoms.empty() ? 0 : ch_of(bottoms[0]);
                } else {
                    int64_t sum = 0;
                    for (const std::string& b : bottoms) sum += ch_of(b);
                    // The addition is done in 64 bits so that a total beyond int32_t can be
                    // detected; it becomes 0.
                    L.in_ch = static_cast<int32_t>(sum > 2147483647 ? 0 : sum);
                }
                // A layer without num_output passes its channels through. Recording them under its
                // name lets later layers use it as a bottom.
                if (L.out_ch == -1) {
                    L.out_ch = L.in_ch;
                    channels.emplace(open.name, L.out_ch);
                }
            }
            out.push_back(open);
            reset_layer(open);
            bottoms.clear();
            continue;
        }
        // This word and "split" act as flags in themselves, so no value token is consumed after
        // them.
        if (k == "DeepWiseConvolution") {
            L.depthwise = 1;
            continue;
        }
        if (k == "split") {
            L.has_split = 1;
            continue;
        }
        auto next = std::next(it);
        if (next == tokens.end()) break;
        const std::string& v = *next;
        it = next;
        if (k == "name")
            open.name = v;
        else if (k == "bottom")
            bottoms.push_back(v);
        else if (k == "group")
            L.group = static_cast<uint8_t>(number(v));
        else if (k == "pad_h")
            L.pad_h = static_cast<uint8_t>(number(v));
        else if (k == "pad_w")
            L.pad_w = static_cast<uint8_t>(number(v));
        else if (k == "kernel_h")
            L.kernel_h = static_cast<uint8_t>(number(v));
        else if (k == "kernel_w")
            L.kernel_w = static_cast<uint8_t>(number(v));
        else if (k == "stride_h")
            L.stride_h = static_cast<uint8_t>(number(v));
        else if (k == "stride_w")
            L.stride_w = static_cast<uint8_t>(number(v));
        else if (k == "right_context")
            L.right_context = static_cast<uint8_t>(number(v));
        else if (k == "slice_point")
            L.slice_point = number(v);
        else if (k == "num_output") {
            L.out_ch = number(v);
            // The count is stored under the current name, so name must come before num_output
            // within a layer. emplace keeps the first entry when a name occurs twice.
            channels.emplace(open.name, L.out_ch);
        }
    }
    if (!open.name.empty()) out.push_back(open);
}

int generate_float_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    return run<CNNMemResFloat>(kPlain, p, text, length, out);
}
int generate_float_shuffle_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    return run<CNNMemResFloat>(kShuffle, p, text, length, out);
}
int generate_float_shuffle_cnn_res_v2(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    return run<CNNMemResFloat>(kShuffleV2, p, text, length, out);
}
int generate_fix_cnn_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    return run<CNNMemResFix>(kFix, p, text, length, out);
}
int generate_fix_cnn_shuffleV2_res(const CnnParser& p, const char* text, uint64_t length, IvwMemResBase*& out) {
    return run<CNNMemResFix>(kFixV2, p, text, length, out);
}

int ResLoader_IvwMlp::generate_res_cnn(const char* h, uint64_t avail, IvwMemResBase*& out) {
    // Cleared first so that the caller sees null on each failing path; the builders set it only on
    // success.
    out = nullptr;
    const char *param = nullptr, *model = nullptr;
    uint64_t param_len = 0, model_len = 0;
    if (avail >= RES_HEADER_V3_SIZE) {
        const char* end = h + avail;
        // The container's own header size is the offset of the first sub-resource. Offsets are
        // 64-bit, so adding a 32-bit length from the data cannot wrap around the comparison with
        // avail.
        uint64_t at = u16_at(h + 2);
        int subs = u16_at(h + 60);
        for (int i = 0; i < subs && at + RES_HEADER_V3_SIZE <= avail; ++i) {
            const char* s = h + at;
            uint64_t hs = u16_at(s + 2), len = u32_at(s + 96);
            // Requiring a full header size also guarantees that "at" advances on each turn. A
            // block that overruns the data ends the walk, but payloads found before it are kept.
            if (hs < RES_HEADER_V3_SIZE || at + hs + len > avail) break;  // a sub-resource beyond the data
            const char* pay = s + hs;
            // The limit of 32 exceeds the literal's length, so its terminator is compared too and
            // the tag must match exactly. If a tag occurs twice, the later block wins.
            if (strncmp(s + 4, "ENN_PARAM", 32) == 0) {
                param = pay;
                param_len = len;
            } else if (strncmp(s + 4, "ENN_MODEL", 32) == 0) {
                model = pay;
                model_len = len;
            }
            at += hs + len;
            (void)end;
        }
    }
    if (param == nullptr || model == nullptr) {
        IVW_LOG(ERROR) << "generate_res_cnn"
                       << " | Res MLP_ENN is InValid"
                       << " ERROR: ret = " << 0;
        return RES_MGR_ERROR_CHECK;
    }
    std::unique_ptr<CnnParser> p(new CnnParser());
    // check() runs only if init() succeeded, and both must pass before a builder uses the row and
    // column tables.
    if (!p->init(param, param_len) || !p->check()) {
        IVW_LOG(ERROR) << "generate_res_cnn"
                       << " | variable table beyond the data"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (p->is_type("MLP_RES_CNN_FLOAT")) return generate_float_cnn_res(*p, model, model_len, out);
    if (p->is_type("MLP_RES_CNN_SHUFFLE_FLOAT")) return generate_float_shuffle_cnn_res(*p, model, model_len, out);
    if (p->is_type("MLP_RES_CNN_SHUFFLE_FLOAT_V2")) return generate_float_shuffle_cnn_res_v2(*p, model, model_len, out);
    if (p->is_type("MLP_RES_CNN_FIX")) return generate_fix_cnn_res(*p, model, model_len, out);
    if (p->is_type("MLP_RES_CNN_FIX_V2")) return generate_fix_cnn_shuffleV2_res(*p, model, model_len, out);
    // A type that matches none of the five is refused without a log line.
    return RES_MGR_ERROR_CHECK;
}

}  // namespace IVW
