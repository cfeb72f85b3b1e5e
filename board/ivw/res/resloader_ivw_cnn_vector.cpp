// The speaker-embedding model loader: the container checks, kind selection and block sizing, the
// five builders and the Winograd kernel transform of the fixed-point fully convolutional kind.
#include "resloader_ivw_cnn_vector.h"

#include <string.h>

#include <iomanip>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "gbk_unicode.h"
#include "ivw_cfg.h"
#include "ivw_ini_section.h"
#include "log/logging.h"
#include "md5.h"

namespace IVW {

// Shared by all loaders: load_res stores here the kind of its latest payload, and
// kCnnVectorUnknown when no type string matched. The build works from a local copy of the kind, so
// a second load changing this does not disturb one in progress.
std::atomic<int> ResLoader_IvwCnnVector::nResType_(kCnnVectorUnknown);

namespace {

// Logs and hands back the given code, so that a caller can fail in one return statement.
int refuse(const char* op, const std::string& why, int code) {
    IVW_LOG(ERROR) << op << " | " << why << " ERROR: ret = " << code;
    return code;
}

// Next multiple of 32: 1 gives 32, 32 stays 32, 33 gives 64. The sizing pass and the copy in
// build() must both use it for the keyword, or the room counted and the room used would differ.
uint64_t round32(uint64_t x) { return (x + 31) / 32 * 32; }

// The type strings in the order they are tested; the first sub-model's decides the kind.
struct KindName {
    const char* type;
    int kind;
};
// These are compared byte for byte with the text in the file, so the spelling of an entry must
// stay exactly as it is.
const KindName kKindNames[] = {
    {"MLP_RES_SHUFFLE_FIX", kShuffleVectorFix},         {"MLP_RES_CNN_VETOR_FLOAT", kCnnVectorFloat},
    {"MLP_RES_CNN_VECTOR_FIX", kCnnVectorFix},          {"MLP_RES_FULLYCNN_VECTOR", kFullyCnnVectorFloat},
    {"MLP_RES_FULLYFIXCNN_VECTOR", kFullyCnnVectorFix}, {"MLP_RES_SHUFFLE_FLOAT", kShuffleVectorFloat}};

// For log text only. The default stands for kShuffleVectorFix; kCnnVectorFix does not get here,
// because size_and_build returns before any builder is called.
const char* builder_name(int kind) {
    switch (kind) {
    case kCnnVectorFloat: return "gen_cnn_vector";
    case kFullyCnnVectorFloat: return "gen_fully_cnn_float_vector";
    case kFullyCnnVectorFix: return "gen_fully_cnn_fix_vector";
    case kShuffleVectorFloat: return "gen_shuffle_float_vector";
    default: return "gen_shuffle_fix_vector";
    }
}

// A view of one sub-model behind its own header. It points into the payload and owns nothing, so
// the payload must outlive the build.
struct SubModel {
    const char* body;
    uint64_t length;
};

// A parameter value is text only when its terminator lies inside its 16 bytes.
template <class P>
bool param_text(const P& p, const char* name, std::string& out) {
    int k = p.get_param_index(name);
    if (k < 0 || memchr(p.header.param_value[k], 0, 16) == nullptr) return false;
    out = p.header.param_value[k];
    return true;
}

// A missing variable gives -1 rows here but 0 columns in cols_of. Layers take their channel counts
// from this result, so a channel count of -1 means that the bias was not in the file.
template <class P>
int32_t rows_of(const P& p, const std::string& name) {
    int k = p.get_var_index(name.c_str());
    return k < 0 ? -1 : p.header.var_rows[k];
}

template <class P>
int32_t cols_of(const P& p, const std::string& name) {
    int k = p.get_var_index(name.c_str());
    return k < 0 ? 0 : p.header.var_cols[k];
}

// Places variables at a cursor in the block; a copy the parser refuses (element width that is not
// the file's, no room left) marks the build failed.
template <class P>
struct Placer {
    const P& p;
    char* at;
    // Keeps the first refused name only. Placement carries on after a refusal and build() tests
    // this once the fill has returned, so a fill that reads through a placed pointer has to test
    // it for null itself.
    std::string failed;

    template <class E>
    void padded(const std::string& name, E*& out) {
        // The parser returns the new cursor, so the order of the calls in a fill is the order of
        // the data in the block.
        at = p.register_value_typed(name.c_str(), out, at);
        if (out == nullptr && failed.empty()) failed = name;
    }
    template <class E>
    void plain(const std::string& name, E*& out) {
        // Used for the weights. The fixed-point fully convolutional fill reads them back as one
        // unbroken run of rows * cols elements, so they must not be switched to padded().
        at = p.register_value_typed_noalign(name.c_str(), out, at);
        if (out == nullptr && failed.empty()) failed = name;
    }
};

std::string num(int i) { return std::to_string(i); }

// Kernel and padding of the square layers, read afresh for every layer.
template <class L>
void square_geometry(L& l) {
    // Kernel and padding come from the configuration and not from the model file, with one value
    // for both directions. The configuration in force at load time therefore has to suit the
    // model.
    const CFG_RES& cfg = CFG_RES::get_inst();
    l.nKernelCol = l.nKernelRow = cfg.wres_param_kernel_size;
    l.nPadCol = l.nPadRow = cfg.wres_param_pad_size;
}

// A float layer of kinds 0 and 2 (variables named by the layer name and number i = l + 1).
template <class P>
void float_layer(Placer<P>& put, const std::string& name, int i, CnnVectorLayer& l, int32_t in) {
    // Names count from 1 while the records count from 0: record 0 is filled from conv1_bias,
    // bn1_beta and so on.
    const std::string n = num(i);
    put.padded(name + n + "_bias", l.pBias);
    // The row count of the bias serves as the number of output channels. The caller passes it on
    // as the input count of the next layer, so layers must be filled in ascending order.
    l.nOutChannel = rows_of(put.p, name + n + "_bias");
    put.padded("bn" + n + "_beta", l.pBnBeta);
    put.padded("bn" + n + "_gamma", l.pBnGamma);
    put.padded("bn" + n + "_moving_mean", l.pBnMean);
    put.padded("bn" + n + "_moving_var", l.pBnVar);
    put.plain(name + n + "_weight", l.pWeight);
    l.nWeightRow = rows_of(put.p, name + n + "_weight");
    l.nWeightCol = cols_of(put.p, name + n + "_weight");
    l.nInChannel = in;
}

template <class P>
int conv_count(const P& p) {
    // The last layer of a fully convolutional model is named dconv and the others conv, so the two
    // patterns have to be added to get the layer count.
    return p.parse_var_layer_count_regular("conv*weight") + p.parse_var_layer_count_regular("dconv*weight");
}

typedef CnnVectorVprRes<CnnVectorRes<float> > FloatVectorModel;
typedef CnnVectorVprRes<FullyCnnVectorFixRes> FixVectorModel;
typedef CnnVectorVprRes<CnnVectorShuffleRes> ShuffleFloatModel;
typedef CnnVectorVprRes<CnnVectorShuffleFixRes> ShuffleFixModel;

// ---- kind 0 -------------------------------------------------------------------------------------
template <class P>
int fill_cnn_vector(Placer<P>& put, FloatVectorModel& m, int k) {
    // Fills record k from sub-model k. The count is tested before the loop because the layer
    // records are a fixed array.
    const P& p = put.p;
    CnnVectorRes<float>& r = m.res[k];
    r.nLayerNum = p.parse_var_layer_count_regular("conv*weight");
    if (r.nLayerNum > kCnnVectorMaxLayers)
        return refuse("gen_cnn_vector", "more layers than the model holds", RES_MGR_ERROR_CHECK);
    put.plain("factor", r.pFactor);
    put.plain("speaker_weight", r.pFcWeight);
    put.padded("speaker_bias", r.pFcBias);
    put.padded("mean", r.pMean);
    put.padded("var", r.pVar);
    // The suffix is 0 for every sub-model, since each has its own variable table and the names
    // need not tell sub-models apart.
    put.padded("mat0_0", r.pMat0);
    put.padded("mu_0", r.pMu);
    put.padded("P_0", r.pP);
    put.padded("pldamean_0", r.pPldaMean);
    put.padded("Q_0", r.pQ);
    put.padded("vv_0", r.pVv);
    r.nFcRow = rows_of(p, "speaker_weight");
    // The embedding size is the column count of the speaker weights here; the fully convolutional
    // kinds take it from the rows of their last layer instead.
    r.nFcCol = r.nDim = cols_of(p, "speaker_weight");
    for (int l = 0; l < r.nLayerNum; ++l) {
        square_geometry(r.layer[l]);
        float_layer(put, "conv", l + 1, r.layer[l], l == 0 ? 1 : r.layer[l - 1].nOutChannel);
    }
    return 0;
}

// ---- kind 2 -------------------------------------------------------------------------------------
template <class P>
int fill_fully_cnn_float(Placer<P>& put, FloatVectorModel& m, int k) {
    const P& p = put.p;
    CnnVectorRes<float>& r = m.res[k];
    r.nLayerNum = conv_count(p);
    if (r.nLayerNum > kCnnVectorMaxLayers)
        return refuse("gen_fully_cnn_float_vector", "more layers than the model holds", RES_MGR_ERROR_CHECK);
    const int heads = p.parse_var_layer_count_regular("fc*weight");
    // The loop below writes one record for each head, so the head count is held to the same limit
    // as the sub-models, whatever the number of sub-models is.
    if (heads > kVprMaxKeywords)
        return refuse("gen_fully_cnn_float_vector", "more heads than the model holds", RES_MGR_ERROR_CHECK);
    put.padded("mean", r.pMean);
    put.padded("var", r.pVar);
    // The head goes to records 0 up, whatever the sub-model: the last sub-model's stays. One copy
    // serves them all.
    if (heads > 0) {
        float* w = nullptr;
        float* b = nullptr;
        // The pattern counts the heads, but the variable placed is fc7 in all cases; all head
        // records then share these two pointers into the block.
        put.plain("fc7_weight", w);
        put.plain("fc7_bias", b);
        for (int j = 0; j < heads; ++j) {
            m.res[j].pFcWeight = w;
            m.res[j].pFcBias = b;
        }
    }
    for (int l = 0; l < r.nLayerNum; ++l) {
        square_geometry(r.layer[l]);
        // Only the last layer carries the dconv name. With 6 layers the names run conv1 to conv5
        // and then dconv6.
        float_layer(put, l == r.nLayerNum - 1 ? "dconv" : "conv", l + 1, r.layer[l],
                    l == 0 ? 1 : r.layer[l - 1].nOutChannel);
    }
    if (r.nLayerNum > 0) r.nDim = r.layer[r.nLayerNum - 1].nWeightRow;
    return 0;
}

// ---- kind 3 -------------------------------------------------------------------------------------
// The file interleaves each group of eight output channels (byte 8m + t of a group is value m of
// channel t); the weights go back to plain order before the transform.
bool deinterleave_groups(signed char* w, int in, int out) {
    // Eight output channels of in x 9 bytes each. With in = 2 a group is 144 bytes and a channel
    // 18; value 3 of channel 5 moves from byte 8 * 3 + 5 = 29 to byte 5 * 18 + 3 = 93. Channels
    // beyond the last whole group would be left as they were, so out must be a multiple of 8.
    const size_t group = static_cast<size_t>(72) * static_cast<size_t>(in);
    std::unique_ptr<signed char[]> tmp(new (std::nothrow) signed char[group * static_cast<size_t>(out / 8)]);
    if (!tmp) return false;
    const size_t per = static_cast<size_t>(9) * static_cast<size_t>(in);
    for (int g = 0; g < out / 8; ++g)
        for (int t = 0; t < 8; ++t)
            for (size_t m = 0; m < per; ++m) tmp[g * group + t * per + m] = w[g * group + 8 * m + t];
    // Written back in place, so the pointer already stored in the layer stays valid and now leads
    // to the plain order.
    memcpy(w, tmp.get(), group * static_cast<size_t>(out / 8));
    return true;
}

template <class P>
int fill_fully_cnn_fix(Placer<P>& put, FixVectorModel& m, int k) {
    // Like the float fill, but each placed variable of the layers also has its quantisation value
    // read into a table indexed by layer, and the inner 3x3 layers get Winograd kernels as well.
    const P& p = put.p;
    const char* op = "gen_fully_cnn_fix_vector";
    FullyCnnVectorFixRes& r = m.res[k];
    r.nLayerNum = conv_count(p);
    if (r.nLayerNum > kCnnVectorMaxLayers) return refuse(op, "more layers than the model holds", RES_MGR_ERROR_CHECK);
    put.padded("mean", r.pMean);
    put.padded("var", r.pVar);
    if (p.parse_var_layer_count_regular("fc*weight") > 0) {
        put.plain("fc7_weight", r.pFcWeight);
        put.plain("fc7_bias", r.pFcBias);
        r.nFcDim = p.get_output_dim("fc7_bias");
    }
    p.get_quant("mean", &r.meanQ.nQ1);
    p.get_quant("var", &r.varQ.nQ1);
    for (int l = 0; l < r.nLayerNum; ++l) {
        FullyCnnVectorFixLayer& y = r.layer[l];
        const std::string i = num(l + 1);
        const std::string name = l == r.nLayerNum - 1 ? "dconv" : "conv";
        square_geometry(y);
        put.padded(name + i + "_bias", y.pBias);
        p.get_quant((name + i + "_bias").c_str(), &r.biasQ[l].nQ1);
        y.nOutChannel = rows_of(p, name + i + "_bias");
        put.padded("bn" + i + "_beta", y.pBnBeta);
        p.get_quant(("bn" + i + "_beta").c_str(), &r.betaQ[l].nQ1);
        put.padded("bn" + i + "_gamma", y.pBnGamma);
        p.get_quant(("bn" + i + "_gamma").c_str(), &r.gammaQ[l].nQ1);
        put.padded("bn" + i + "_moving_mean", y.pBnMean);
        p.get_quant(("bn" + i + "_moving_mean").c_str(), &r.bnMeanQ[l].nQ1);
        const std::string wname = name + i + "_weight";
        // The first layer has 16-bit weights and the rest 8-bit ones. The typed local makes the
        // parser check the element width; pWeight then loses the type, so its users must go by the
        // layer index.
        if (l == 0) {
            int16_t* w = nullptr;
            put.plain(wname, w);
            y.pWeight = w;
        } else {
            int8_t* w = nullptr;
            put.plain(wname, w);
            y.pWeight = w;
        }
        p.get_quant(wname.c_str(), &r.weightQ[l].nQ1);
        y.nInChannel = l == 0 ? 1 : r.layer[l - 1].nOutChannel;
        y.nWeightRow = rows_of(p, wname);
        y.nWeightCol = cols_of(p, wname);
        // The first layer, the last one and those that are not 3x3 keep their weights in file
        // order and get no Winograd kernels.
        if (y.nKernelCol != 3 || y.nKernelRow != 3 || l == 0 || l == r.nLayerNum - 1) continue;
        // An inner 3x3 layer: its weights must be whole groups of eight output channels of
        // I x 3 x 3 bytes, or the reordering and the transform would run past them.
        const int in = y.nInChannel, out = y.nOutChannel;
        // With 16 inputs and 32 outputs the weights must hold 9 * 16 * 32 = 4608 elements. The
        // products are taken in 64 bits so that large table values do not overflow an int. A
        // missing bias, which gives -1 channels, is refused here too.
        if (p.get_var_index(wname.c_str()) < 0 || y.pWeight == nullptr || in <= 0 || out <= 0 || out % 8 != 0 ||
            static_cast<int64_t>(y.nWeightRow) * y.nWeightCol != static_cast<int64_t>(9) * in * out)
            return refuse(op, "3x3 layer " + i + " is not whole groups of eight output channels", RES_MGR_ERROR_CHECK);
        signed char* w = static_cast<signed char*>(y.pWeight);
        // The order matters: the transform expects nine consecutive bytes per kernel, which holds
        // only after the groups are taken apart. The || also skips the transform when the
        // reordering had no memory.
        if (!deinterleave_groups(w, in, out) ||
            !ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(w, y.winogradKernel, in, out))
            return refuse(op, "no memory for the Winograd kernels of layer " + i, RES_MGR_ERROR_CHECK);
    }
    if (r.nLayerNum > 0) r.nDim = r.layer[r.nLayerNum - 1].nWeightRow;
    return 0;
}

// ---- kinds 4 and 5 ------------------------------------------------------------------------------
// The trailer: shortcut sources, their pooling sizes and the concatenation points. Indices must
// name records of the table and the pooling records must fit behind the weighted layers.
template <class R>
int apply_trailer(const char* op, const char* trailer, R& r) {
    // Three tables of 32 integers at bytes 0, 128 and 256. They are copied out because the trailer
    // follows data of any length and need not be aligned for int32_t. A negative source or concat
    // entry is unused.
    int32_t source[32], sizes[32], concat[32];
    memcpy(source, trailer, 128);
    memcpy(sizes, trailer + 128, 128);
    memcpy(concat, trailer + 256, 128);
    // The first pass checks everything and changes no record; the second pass can then index
    // without further tests.
    int used = 0;
    for (int i = 0; i < 32; ++i) {
        if (source[i] >= 0) ++used;
        if (source[i] >= kShuffleMaxRecords || concat[i] >= kShuffleMaxRecords)
            return refuse(op, "trailer names a layer beyond the table", RES_MGR_ERROR_CHECK);
    }
    // The pooling sizes are row and column pairs, so 32 values serve 16 shortcuts at the most.
    // This bound is what keeps sizes[2 * e + 1] inside the table.
    if (used > kShuffleMaxShortcuts) return refuse(op, "more shortcuts than the trailer holds", RES_MGR_ERROR_CHECK);
    if (r.nConvNum + used > kShuffleMaxRecords)
        return refuse(op, "pooling records beyond the layer table", RES_MGR_ERROR_CHECK);
    for (int i = 0; i < 32; ++i) {
        if (source[i] >= 0) {
            r.layer[source[i]].bShortcutSource = 1;
            // The sizes are packed by shortcut and not by table position. With 50 weighted layers
            // and sources in entries 0 and 5, entry 5 takes sizes[2] and sizes[3] and fills record
            // 51 as Pooling1.
            const int e = r.nPoolNum;
            auto& pool = r.layer[r.nConvNum + e];
            pool.nKernelRow = pool.nStrideRow = sizes[2 * e];
            pool.nKernelCol = pool.nStrideCol = sizes[2 * e + 1];
            pool.strName = "Pooling" + num(e);
            r.nPoolNum = e + 1;
        }
        if (concat[i] >= 0) r.layer[concat[i]].bConcat = 1;
    }
    return 0;
}

// The fixed-point kind's quantisation tables; the float kind has none.
template <class P>
void place_q(Placer<P>&, CnnVectorShuffleRes&) {}
// Overload resolution on the record type picks this inside fill_shuffle, so the shared code
// compiles for the float record, which needs no such members.
template <class P>
void place_q(Placer<P>& put, CnnVectorShuffleFixRes& r) {
    put.padded("QBias", r.pQBias);
    put.padded("QWeight", r.pQWeight);
    put.padded("QOut", r.pQOut);
    put.padded("Qfc", r.pQfc);
}

template <class P, class R>
int fill_shuffle(Placer<P>& put, R& r, const char* trailer, bool fix) {
    const P& p = put.p;
    const char* op = fix ? "gen_shuffle_fix_vector" : "gen_shuffle_float_vector";
    // The fully connected layers count as weighted layers too, since they take records from the
    // same table and are filled by the same loop.
    r.nConvNum = r.nLayerNum = conv_count(p) + p.parse_var_layer_count_regular("fc*weight");
    // At least three, because the last three records have fixed roles and are found as nConvNum -
    // 3 and onwards; fewer would make that index negative.
    if (r.nConvNum < 3 || r.nConvNum > kShuffleMaxRecords)
        return refuse(op, "weighted layer count outside 3 to 128", RES_MGR_ERROR_CHECK);
    put.padded("mean", r.pMean);
    put.padded("var", r.pVar);
    place_q(put, r);
    // This has to run after nConvNum is set, which places the pooling records, and before the
    // loop, which reads bConcat to work out channel counts.
    int r_trailer = apply_trailer(op, trailer, r);
    if (r_trailer != 0) return r_trailer;
    // Input channels of the layer about to be filled; the first layer reads a single channel.
    int32_t running = 1;
    for (int l = 0; l < r.nConvNum; ++l) {
        auto& y = r.layer[l];
        const std::string n = num(l);
        std::string name = "conv";
        // Layer 0 and the odd layers get a spatial kernel; the other even ones keep the defaults
        // of their record. In the fixed-point case the padding is (7 - 1) / 2 = 3 and (3 - 1) / 2
        // = 1, which keeps the map size at stride 1.
        if (l == 0 || l % 2 == 1) {
            if (fix) {
                y.nKernelRow = 7;
                y.nKernelCol = 3;
                y.nPadRow = 3;
                y.nPadCol = 1;
            } else {
                square_geometry(y);
            }
        }
        // Must follow the block above, since this index may be odd and its geometry has to win.
        // With 53 weighted layers, 50 is the dconv layer and 51 and 52 are fc layers. Names here
        // use the record index itself, counting from 0.
        if (l == r.nConvNum - 3) {
            name = "dconv";
            y.nKernelCol = y.nStrideCol = 1;
            y.nKernelRow = y.nStrideRow = 2;
            y.nPadCol = y.nPadRow = 0;
        } else if (l > r.nConvNum - 3) {
            name = "fc";
        }
        put.padded(name + n + "_bias", y.pBias);
        y.nOutChannel = rows_of(p, name + n + "_bias");
        put.padded("bn" + n + "_weight", y.pBnWeight);
        put.padded("bn" + n + "_bias", y.pBnBias);
        put.padded("bn" + n + "_moving_mean", y.pBnMean);
        put.padded("bn" + n + "_moving_var", y.pBnVar);
        const std::string wname = name + n + "_weight";
        // Only the first fixed-point layer has 16-bit weights. The pointer is stored under the
        // common type, so whoever uses layer 0 must cast it back to int16_t.
        if (fix && l == 0) {
            int16_t* w = nullptr;
            put.plain(wname, w);
            y.pWeight = reinterpret_cast<decltype(y.pWeight)>(w);
        } else {
            put.plain(wname, y.pWeight);
        }
        y.nInChannel = running;
        running = y.nOutChannel;
        y.nWeightRow = rows_of(p, wname);
        y.nWeightCol = cols_of(p, wname);
        y.strName = name + n;
        // The gamma table is optional, so its presence is tested before it is placed; nGammaFlag
        // marks the records that have one.
        if (fix && p.parse_var_layer_count_regular((name + n + "_gamma").c_str()) != 0) {
            put.padded(name + n + "_gamma", y.pGamma);
            y.nGammaFlag = 8;
        }
        // A concatenation doubles what the next layer reads: 58 outputs here give it 116 inputs.
        // The layer's own nOutChannel stays 58.
        if (y.bConcat) running *= 2;
        // The fully connected sizes are fixed and replace the counts taken from the tables. The
        // last fixed-point layer is left out: it keeps the running count as input and the rows of
        // its bias as output.
        if (l == r.nConvNum - 2) {
            y.nInChannel = 1024;
            y.nOutChannel = 512;
        } else if (!fix && l == r.nConvNum - 1) {
            y.nInChannel = 512;
            y.nOutChannel = 256;
        }
    }
    // This is 256 for the float kind and the row count of the last bias for the fixed-point one.
    r.nDim = r.layer[r.nConvNum - 1].nOutChannel;
    return 0;
}

// ---- frame --------------------------------------------------------------------------------------
template <class P>
struct Parsed {
    // Kept from the sizing pass to the build pass, because the block can only be allocated once
    // all sub-models have been parsed and summed.
    std::unique_ptr<P> parser;
    std::string keyword; /* UTF-8 */
    std::string thresh;
    const char* trailer = nullptr;
};

template <class Model, class P, class Fill>
int build(int kind, std::vector<Parsed<P> >& subs, char* block, uint64_t bytes, CnnVectorVprResBase*& out, Fill fill) {
    std::unique_ptr<Model> m(new Model(kind));
    // From here the model owns the block, so the early returns below release both through the
    // unique_ptr.
    m->pMemory = block;
    m->nMemoryBytes = bytes;
    m->nKeywordNum = static_cast<int32_t>(subs.size());
    char* at = block;
    char* const end = block + bytes;
    for (size_t k = 0; k < subs.size(); ++k) {
        P& p = *subs[k].parser;
        // Gives the parser the limits of the whole block. The sub-models lie in it one after
        // another, each starting at the cursor where the last one ended.
        p.set_block(block, end);
        Placer<P> put{p, at, std::string()};
        int r = fill(put, *m, static_cast<int>(k), subs[k].trailer);
        if (r != 0) return r;
        if (!put.failed.empty())
            return refuse(builder_name(kind), "variable " + put.failed + " has another element type or no room",
                          RES_MGR_ERROR_CHECK);
        at = put.at;
        m->fThreshold[k] = spIvw::strtoT<float>(subs[k].thresh.c_str());
        const uint64_t room = round32(subs[k].keyword.size() + 1);
        // The sizing is an estimate, so the room left is tested again before the text is copied.
        if (room > static_cast<uint64_t>(end - at))
            return refuse(builder_name(kind), "no room for the keyword text", RES_MGR_ERROR_CHECK);
        memcpy(at, subs[k].keyword.c_str(), subs[k].keyword.size() + 1);
        m->pKeyword[k] = at;
        at += room;
    }
    out = m.release();
    return 0;
}

template <class P>
int size_and_build(int kind, const std::vector<SubModel>& located, CnnVectorVprResBase*& out) {
    const bool shuffle = kind == kShuffleVectorFloat || kind == kShuffleVectorFix;
    std::vector<Parsed<P> > subs(located.size());
    uint64_t total = 0;
    for (size_t k = 0; k < located.size(); ++k) {
        Parsed<P>& s = subs[k];
        uint64_t avail = located[k].length;
        if (shuffle) {
            if (avail < kShuffleTrailerBytes)
                return refuse("load_res", "sub-model without its trailer", RES_MGR_ERROR_INVALID_LENGTH);
            // The trailer is cut off the end before parsing, so that the parser's bounds checks
            // cannot accept a variable that reaches into it.
            avail -= kShuffleTrailerBytes;
            s.trailer = located[k].body + avail;
        }
        s.parser.reset(new P());
        if (!s.parser->init(located[k].body, avail))
            return refuse("load_res", "model header beyond the sub-model", RES_MGR_ERROR_INVALID_LENGTH);
        if (!s.parser->check())
            return refuse("load_res", "variable table beyond the sub-model", RES_MGR_ERROR_INVALID_LENGTH);
        std::string keyword;
        if (!param_text(*s.parser, "keyword", keyword) || !param_text(*s.parser, "thresh", s.thresh))
            return refuse("load_res", "sub-model without its keyword or thresh text", RES_MGR_ERROR_CHECK);
        // Converted before the sizing, because the UTF-8 text may be longer than the GBK one: a
        // Chinese character goes from two bytes to three.
        s.keyword = gbk2utf8(keyword.c_str());
        const uint64_t elements = static_cast<uint64_t>(s.parser->get_none_vec_align_element_count());
        // Four bytes per element, the widest type placed, plus a tenth for alignment padding. With
        // 1000 elements and a 6-byte keyword, 4400 + 32 = 4432 bytes are added. If padding takes
        // more than the tenth, the copy is refused later and the block is not overrun.
        total = static_cast<uint64_t>(static_cast<double>(total) + static_cast<double>(4 * elements) * 1.1);
        total += round32(s.keyword.size() + 1);
        if (total > kMlpMaxBlockBytes) return refuse("load_res", "model beyond the block limit", RES_MGR_ERROR_CHECK);
    }
    if (kind == kCnnVectorFix) return 0;  // a kind of the format that has no builder
    char* block = static_cast<char*>(ivMemalign(static_cast<unsigned>(total)));
    if (block == nullptr) {
        IVW_LOG(ERROR) << "load_res"
                       << " | malloc size " << total << " Failed"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    int r;
    // All cases are compiled for either parser type; which parser goes with which kind is settled
    // by load_res. The lambdas bring the fills to the one signature that build() calls.
    switch (kind) {
    case kCnnVectorFloat:
        r = build<FloatVectorModel>(
            kind, subs, block, total, out,
            [](Placer<P>& put, FloatVectorModel& m, int k, const char*) { return fill_cnn_vector(put, m, k); });
        break;
    case kFullyCnnVectorFloat:
        r = build<FloatVectorModel>(
            kind, subs, block, total, out,
            [](Placer<P>& put, FloatVectorModel& m, int k, const char*) { return fill_fully_cnn_float(put, m, k); });
        break;
    case kFullyCnnVectorFix:
        r = build<FixVectorModel>(
            kind, subs, block, total, out,
            [](Placer<P>& put, FixVectorModel& m, int k, const char*) { return fill_fully_cnn_fix(put, m, k); });
        break;
    case kShuffleVectorFloat:
        r = build<ShuffleFloatModel>(kind, subs, block, total, out,
                                     [](Placer<P>& put, ShuffleFloatModel& m, int k, const char* trailer) {
                                         return fill_shuffle(put, m.res[k], trailer, false);
                                     });
        break;
    default:
        r = build<ShuffleFixModel>(kind, subs, block, total, out,
                                   [](Placer<P>& put, ShuffleFixModel& m, int k, const char* trailer) {
                                       return fill_shuffle(put, m.res[k], trailer, true);
                                   });
        break;
    }
    return r;  // a model that was not built gave the block back with its object
}

}  // namespace

// Walks the container, picks the kind from the first sub-model and passes the located bodies on. A
// result of 0 does not mean that a model exists: with no sub-models, an unmatched type,
// kCnnVectorFix or a failed block allocation, out stays null. Callers must test the pointer.
int ResLoader_IvwCnnVector::load_res(const char* payload, uint64_t length, CnnVectorVprResBase*& out) {
    out = nullptr;
    if (payload == nullptr || length < RES_HEADER_V3_SIZE)
        return refuse("load_res", "container header beyond the payload", RES_MGR_ERROR_INVALID_LENGTH);
    const uint64_t first = u16_at(payload + 2);
    const int n = u16_at(payload + 60);
    if (n == 0) {
        IVW_LOG(ERROR) << "load_res"
                       << " | keywordNum = " << 0 << " ERROR: ret = " << 0;
        return 0;
    }
    if (n > kVprMaxKeywords) return refuse("load_res", "more sub-models than the model holds", RES_MGR_ERROR_CHECK);
    // Having first <= length starts the invariant o <= length, on which the unsigned subtractions
    // in the loop depend.
    if (first < RES_HEADER_V3_SIZE || first > length)
        return refuse("load_res", "container header length beyond the payload", RES_MGR_ERROR_INVALID_LENGTH);
    std::vector<SubModel> subs;
    uint64_t o = first;
    for (int k = 0; k < n; ++k) {
        if (length - o < RES_HEADER_V3_SIZE)
            return refuse("load_res", "sub-model " + num(k) + " beyond the payload", RES_MGR_ERROR_INVALID_LENGTH);
        const uint64_t head = u16_at(payload + o + 2), body = u32_at(payload + o + 96);
        // The sum is 64-bit, from a 16-bit and a 32-bit field, and so cannot wrap. Passing this
        // test keeps o <= length for the next round: a head of 128 and a body of 1000 move o by
        // 1128.
        if (head < RES_HEADER_V3_SIZE || head + body > length - o)
            return refuse("load_res", "sub-model " + num(k) + " beyond the payload", RES_MGR_ERROR_INVALID_LENGTH);
        subs.push_back(SubModel{payload + o + head, body});
        o += head + body;
    }
    // The type string takes bytes 16 to 47 of the body, and the comparison below may read all 32
    // of them.
    if (subs[0].length < 48)
        return refuse("load_res", "model header beyond the sub-model", RES_MGR_ERROR_INVALID_LENGTH);
    int kind = kCnnVectorUnknown;
    for (const KindName& k : kKindNames)
        if (strncmp(subs[0].body + 16, k.type, 32) == 0) {
            kind = k.kind;
            break;
        }
    nResType_ = kind;
    if (kind == kCnnVectorUnknown) {
        IVW_LOG(ERROR) << "load_res"
                       << " | ResType is inValied"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    // Only this kind uses the V5 header layout. The parser type is fixed here for all sub-models,
    // so they must share the layout of the first.
    if (kind == kShuffleVectorFix) return size_and_build<VecParserV5>(kind, subs, out);
    return size_and_build<VecParserV3>(kind, subs, out);
}

int ResLoader_IvwCnnVector::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**,
                                     int, int offset) {
    // Bounded by the field size because the type may fill the field without a terminator.
    std::string type(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
    if (res == nullptr || length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "load_imp"
                       << "resType " << type << " is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // Holds the unpacked container until the return. The sub-models, parsers and trailers point
    // into it, so whatever the model is to keep has to be copied into its own block.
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
    const char* h = buf.get() + RES_OUTER_HEADER_SIZE;
    const uint64_t rest = n - RES_OUTER_HEADER_SIZE;
    // Header and body must fill the rest exactly; trailing bytes are refused as well as missing
    // ones.
    if (rest < RES_HEADER_V3_SIZE || u16_at(h + 2) < RES_HEADER_V3_SIZE ||
        static_cast<uint64_t>(u16_at(h + 2)) + u64_at(h + 96) != rest ||
        u64_at(h + 96) > rest) {  // the sum must not wrap either
        IVW_LOG(ERROR) << "load_imp"
                       << " | Res has desrupt."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    CnnVectorVprResBase* model = nullptr;
    int r = load_res(h + u16_at(h + 2), u64_at(h + 96), model);
    if (r != 0) return r;
    // The link takes over the model, and unload() deletes it. This may store null, when load_res
    // returned 0 without a model; on an error the link is left untouched.
    link->res_data = model;
    return 0;
}

// Frees the model and the link. If res is not a GeneralResourceLink the cast gives null, nothing
// is deleted and the object stays with the caller.
int ResLoader_IvwCnnVector::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr || link->res_data == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | pReslink should not be null";
        // A load that built no model still leaves its empty link to free.
        delete link;
        // The link is already gone when this is returned for an empty one, so the caller must not
        // free or reuse it after this code.
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // The cast must name the type that load_imp stored, which is the base pointer and not the
    // concrete model.
    delete static_cast<CnnVectorVprResBase*>(link->res_data);
    delete link;
    return 0;
}

// Turns each 3x3 kernel into 16 values and appends four blocks to out, which the caller then owns.
// The kernels are expected in plain order, output channel first, then input channel, nine bytes
// each.
bool ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(const signed char* kernel,
                                                                             std::vector<short*>& out, int inChannels,
                                                                             int outChannels) {
    if (kernel == nullptr || inChannels <= 0 || outChannels <= 0) return false;
    // G is twice the rational G of F(2,3), so that every value stays an integer (4x the result).
    static const short G[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
    const size_t I = static_cast<size_t>(inChannels), O = static_cast<size_t>(outChannels);
    std::unique_ptr<short[]> v(new (std::nothrow) short[O * I * 16]);
    if (!v) return false;
    for (size_t p = 0; p < O; ++p) {
        for (size_t q = 0; q < I; ++q) {
            const signed char* g = kernel + (p * I + q) * 9;
            // First half of the product, G * g, working down the columns of the kernel.
            short t[4][3];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 3; ++j) {
                    short s = 0;
                    // The 16-bit casts lose nothing: a row of G adds up to 3 at most in absolute
                    // value, so 8-bit input gives at most 128 * 3 = 384 here and 384 * 3 = 1152
                    // after the second half.
                    for (int k = 0; k < 3; ++k) s = static_cast<short>(s + static_cast<short>(G[i][k] * g[k * 3 + j]));
                    t[i][j] = s;
                }
            short* m = v.get() + (p * I + q) * 16;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    short s = 0;
                    for (int k = 0; k < 3; ++k) s = static_cast<short>(s + static_cast<short>(t[i][k] * G[j][k]));
                    // Stored transposed, with the column index j selecting the group of four. A
                    // kernel of all ones gives 4, 6, 2, 4 as its first four values.
                    m[4 * j + i] = s;
                }
        }
    }
    // Slots for groups of eight, then four, then single outputs. With O = 13 there are 1 + 1 + 1 =
    // 3: outputs 0 to 7 in slot 0, 8 to 11 in slot 1 and 12 in slot 2.
    const size_t slots = O / 8 + (O % 8) / 4 + O % 4;
    for (int r = 0; r < 4; ++r) {
        // Each slot has room for eight outputs of four values per input channel. The smaller
        // groups fill only the front of theirs, and the () makes the remainder zero.
        short* blk = new (std::nothrow) short[slots * I * 32]();
        // Blocks appended in earlier rounds stay in out on this failure, so its owner has to free
        // them there as well.
        if (blk == nullptr) return false;
        out.push_back(blk);
        size_t p = 0;
        for (; p + 7 < O; p += 8) {
            short* dst = blk + (p / 8) * 32 * I;
            // Block r takes values 4r to 4r + 3 of each kernel. Within a slot the input channel
            // runs slowest, then the output, then the value: q = 1, c = 2, t = 3 lands at (8 + 2)
            // * 4 + 3 = 43.
            for (size_t q = 0; q < I; ++q)
                for (size_t c = 0; c < 8; ++c)
                    for (int t = 0; t < 4; ++t) *dst++ = v[((p + c) * I + q) * 16 + 4 * r + t];
        }
        // Runs at most once, for a remainder of four or more. The fixed-point fill passes only
        // multiples of eight, so neither this loop nor the next has work there.
        for (; p + 3 < O; p += 4) {
            short* dst = blk + (p / 8 + (p % 8) / 4) * 32 * I;
            for (size_t q = 0; q < I; ++q)
                for (size_t c = 0; c < 4; ++c)
                    for (int t = 0; t < 4; ++t) *dst++ = v[((p + c) * I + q) * 16 + 4 * r + t];
        }
        for (; p < O; ++p) {
            short* dst = blk + (p / 8 + (p % 8) / 4 + p % 4) * 32 * I;
            for (size_t q = 0; q < I; ++q)
                for (int t = 0; t < 4; ++t) *dst++ = v[(p * I + q) * 16 + 4 * r + t];
        }
    }
    return true;
}

}  // namespace IVW
