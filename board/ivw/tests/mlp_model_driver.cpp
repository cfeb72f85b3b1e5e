// Loads acoustic models the way the engine does and prints what it built, for ref_mlp_models.py to
// check against the writer in tools/gen_ivw_res:
//   mlp_model_driver load <category> <file>   "ret <code>", then "<field> <value...>" lines; an
//                                               address is printed as its offset in the block, -1 for none
//   mlp_model_driver parse <N> <file> <query> [arg]
//       queries over a bare model file: nlayers, prefix, regular <pattern>; offsets; count; outdim <name>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/logging.h"
#include "res_dec_confidence.h"
#include "res_keyword.h"
#include "wdec_api.h"
#include "mlp_res_header_parser.h"
#include "resloader_ivw_cnn.h"
#include "resloader_ivw_mlp.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a wrong path shows up later
// as a load or parse of zero bytes.
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Base that off() subtracts. describe and describe_confidence must point it at the block of the
// object they print before they print an address, because a keyword net's confidence part has a
// block of its own.
const char* g_block = nullptr;

// Offsets make the output independent of where the block was allocated: a pointer 64 bytes past
// g_block prints 64. Null becomes -1 because 0 is a valid offset, the block's first byte. The
// result means something only for pointers into the current g_block.
long long off(const void* p) { return p == nullptr ? -1 : static_cast<const char*>(p) - g_block; }

void ints(const char* name, const int32_t* v, int n) {
    printf("%s", name);
    for (int i = 0; i < n; ++i) printf(" %d", v[i]);
    printf("\n");
}

// A template because the models' pointer arrays differ in element type. The callers pass the
// number of slots to print, not nlayers, so the line keeps its number of columns and null slots
// show as -1.
template <class P>
void addrs(const char* name, P* const* v, int n) {
    printf("%s", name);
    for (int i = 0; i < n; ++i) printf(" %lld", off(v[i]));
    printf("\n");
}

// The arguments follow the words of the format in order, height before width for pad, kernel and
// stride. A new field has to go into both at the same place.
void cnn_layer(int i, const IVW::CnnLayer<float, float>& l) {
    printf(
        "layer %d pool %d sum %d shuffle %d concat %d relu %d dw %d prj %d split %d pad %d %d kernel %d %d "
        "stride %d %d rc %d in %d out %d dim %d %d group %d slice %d w %lld b %lld si %lld\n",
        i, l.has_pool, l.has_sum, l.has_shuffle, l.has_concat, l.has_relu, l.depthwise, l.has_prj, l.has_split, l.pad_h,
        l.pad_w, l.kernel_h, l.kernel_w, l.stride_h, l.stride_w, l.right_context, l.in_ch, l.out_ch, l.weight_dim0,
        l.weight_dim1, l.group, l.slice_point, off(l.weights), off(l.bias), off(l.shuffle_index));
}

// The base pointer does not tell which model was built, so the chain of dynamic_casts finds the
// concrete type and its "kind" line names it. A type that matches no branch gets the block_bytes
// line alone.
void describe(IVW::IvwMemResBase* m) {
    g_block = m->block;
    printf("block_bytes %llu\n", static_cast<unsigned long long>(m->block_bytes));
    if (auto* f = dynamic_cast<IVW::DNNMemResIvw*>(m)) {
        printf("kind float\nfea_dim %d\noutdim %d\nnlayers %d\n", f->fea_dim, f->outdim, f->nlayers);
        printf("mean %lld\nvar %lld\nprior %lld\n", off(f->mean), off(f->var), off(f->prior));
        addrs("weights", f->weights, 16);
        addrs("bias", f->bias, 16);
        ints("weight_cols", f->weight_cols, 16);
        ints("weight_rows", f->weight_rows, 16);
    } else if (auto* c = dynamic_cast<IVW::DNNMemResIvwFix*>(m)) {
        printf("kind char\nfea_dim %d\noutdim %d\nnlayers %d\n", c->fea_dim, c->outdim, c->nlayers);
        printf("mean %lld\nvar %lld\nprior %lld\n", off(c->mean), off(c->var), off(c->prior));
        addrs("weights", c->weights, 8);
        addrs("bias", c->bias, 8);
        // Hands the two-dimensional table over as a flat run of 16 values, which come out row by
        // row.
        ints("weight_q", &c->weight_q[0][0], 16);
        ints("bias_q", &c->bias_q[0][0], 16);
        ints("mean_q", c->mean_q, 2);
    } else if (auto* s = dynamic_cast<IVW::DNNMemResIvwSparseFix*>(m)) {
        printf("kind sparse\nfea_dim %d\noutdim %d\nnlayers %d\nnwinsize %d\n", s->fea_dim, s->outdim, s->nlayers,
               s->nwinsize);
        printf("mean %lld\nvar %lld\nprior %lld\n", off(s->mean), off(s->var), off(s->prior));
        addrs("weights", s->weights, 16);
        addrs("bias", s->bias, 16);
        addrs("weight_index", s->weight_index, 16);
        ints("layer_out", s->layer_out, 16);
    } else if (auto* cf = dynamic_cast<IVW::CNNMemResFloat*>(m)) {
        printf("kind cnn_float\nfea_dim %d\nnconv %d\nnprj %d\nnpool %d\noutdim %d\n", cf->fea_dim, cf->nconv, cf->nprj,
               cf->npool, cf->outdim);
        printf("mean %lld\nvar %lld\nprior %lld\n", off(cf->mean), off(cf->var), off(cf->prior));
        // Convolution, projection and pooling layers share one array, so the three counts are
        // added: 5, 1 and 2 print layers 0 to 7. The second test stops the loop at kCnnMaxLayers
        // when the counts add up to more.
        for (int i = 0; i < cf->nconv + cf->nprj + cf->npool && i < IVW::kCnnMaxLayers; ++i)
            cnn_layer(i, cf->layers[i]);
    } else if (auto* cx = dynamic_cast<IVW::CNNMemResFix*>(m)) {
        printf("kind cnn_fix\nfea_dim %d\nnconv %d\nnprj %d\nnpool %d\noutdim %d\n", cx->fea_dim, cx->nconv, cx->nprj,
               cx->npool, cx->outdim);
        printf("mean %lld\nvar %lld\nprior %lld\nqbias %lld\nqweight %lld\nqbias_out %lld\n", off(cx->mean),
               off(cx->var), off(cx->prior), off(cx->qbias), off(cx->qweight), off(cx->qbias_out));
        for (int i = 0; i < cx->nconv + cx->nprj + cx->npool && i < IVW::kCnnMaxLayers; ++i)
            cnn_layer(i, reinterpret_cast<const IVW::CnnLayer<float, float>&>(cx->layers[i]));
    }
}

class KwLoader : public IVW::ResLoader_KeyWord {
public:
    KwLoader() : IVW::ResLoader_KeyWord(nullptr) {}
};

// Works like describe, for the confidence net that hangs off a keyword net. A null net is a normal
// answer and prints "confidence none".
void describe_confidence(IVW::DecConfidenceNet* c) {
    if (c == nullptr) return (void)printf("confidence none\n");
    if (auto* f = dynamic_cast<IVW::DNNMemResDecConfidence*>(c)) {
        g_block = f->block;
        printf("confidence float\nnlayers %d\n", f->nlayers);
        addrs("weights", f->weights, 8);
        addrs("bias", f->bias, 8);
        addrs("layer_mean", f->layer_mean, 8);
        addrs("afternormweights", f->afternormweights, 8);
        ints("layer_out", f->layer_out, 8);
    } else if (auto* x = dynamic_cast<IVW::DNNMemResDecConfidenceFix*>(c)) {
        g_block = x->block;
        // The threshold is rounded to three decimals, so 0.1234 prints as 0.123 and smaller
        // differences do not show.
        printf("confidence fix\nnlayers %d\nthresh %.3f\nkeyword_count %d\n", x->nlayers, x->threshold,
               x->keyword_count);
        for (int k = 0; k < x->keyword_count; ++k) printf("keyword %s\n", x->keywords[k]);
        addrs("weights", x->weights, 8);
        addrs("bias", x->bias, 8);
        printf("mean %lld\nvar %lld\n", off(x->mean), off(x->var));
        ints("weight_q", &x->weight_q[0][0], 4);
        ints("layer_out", x->layer_out, 8);
    }
}

class Loader : public IVW::ResLoader_IvwMlp {
public:
    Loader() : IVW::ResLoader_IvwMlp(nullptr) {}
    using IVW::ResLoader_IvwMlp::load_imp;
};

// T is the header layout to read the bytes with. The queries are separate tests on the same text,
// so an unknown one prints nothing and still returns 0.
template <class T>
int parse(const std::string& bytes, int argc, char** argv) {
    IVW::MlpResHeaderParserV3<T> p;
    // Bytes that init refuses are reported as the word "short" with exit code 0, so a caller has
    // to look at the text, not the exit code.
    if (!p.init(bytes.data(), bytes.size())) return printf("short\n"), 0;
    std::string q = argv[4];
    const char* arg = argc > 5 ? argv[5] : "";
    if (q == "nlayers") printf("%d\n", p.parse_nlayers(arg));
    if (q == "prefix") printf("%d\n", p.parse_var_layer_count(arg));
    if (q == "regular") printf("%d\n", p.parse_var_layer_count_regular(arg));
    if (q == "outdim") printf("%d\n", p.get_output_dim(arg));
    if (q == "count") printf("%lld\n", static_cast<long long>(p.get_none_vec_align_element_count()));
    if (q == "check") printf("%d\n", p.check() ? 1 : 0);
    if (q == "offsets") {
        for (int k = 0; k < p.header.var_count; ++k)
            printf("%llu ", static_cast<unsigned long long>(p.get_var_offset(k)));
        printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    IVW::google::GlobalLogController::get_inst().min_log_level_ = 0;
    if (argc == 4 && strcmp(argv[1], "load") == 0) {
        std::string bytes = slurp(argv[3]);
        // One byte more than the file, so data() points at real storage even for an empty file.
        // The loader is told the file's own size: 1000 for a 1000-byte file held in 1001 bytes.
        std::vector<char> room(bytes.size() + 1);
        memcpy(room.data(), bytes.data(), bytes.size());
        WREC_RES_SET key{};
        key.nResID_ = 1;
        // The key was zeroed and the last byte is left out of the copy, so a category too long for
        // the field is cut but stays terminated.
        strncpy(key.szResType_, argv[2], sizeof(key.szResType_) - 1);
        IVW::Res* res = nullptr;
        Loader loader;
        loader.create_res(res, key, "mem");
        int r = loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
        unsigned written = 0;
        // Both calls are made whatever loadm returned. save gets a null buffer of size 0, and just
        // its return code is printed, not the count in written.
        printf("ret %d\nset_parameter %d\nsave %d\n", r, loader.set_parameter(res, "k", "v"),
               loader.save(res, nullptr, 0, written));
        auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res);
        // The static_cast is unchecked, so it is made after a successful load only; describe then
        // finds the concrete type.
        if (r == 0) describe(static_cast<IVW::IvwMemResBase*>(link->res_data));
        loader.unload(res);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "keyword") == 0) {
        // Enters the name that the key below carries into the parser's map before the loader runs;
        // no other step in this driver does so.
        IVW::DecResParserSingleton::get_inst().res_map_["IVW_KEYWORD"] = static_cast<IVW::WDEC_RES_TYPE>(2);
        std::string bytes = slurp(argv[2]);
        std::vector<char> room(bytes.begin(), bytes.end());
        // Ends the text with a zero that is not counted in the size given to loadm.
        room.push_back('\0');
        WREC_RES_SET key{};
        key.nResID_ = 1;
        strncpy(key.szResType_, "IVW_KEYWORD", sizeof(key.szResType_) - 1);
        IVW::Res* res = nullptr;
        KwLoader loader;
        loader.create_res(res, key, "mem");
        int r = loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
        printf("ret %d\n", r);
        auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res);
        auto* net = static_cast<IVW::KeywordNet*>(link->res_data);
        // The arc count is printed for any net that exists, even after a failed load, whereas the
        // confidence net also needs a return code of 0.
        if (net != nullptr) printf("arcs %d\n", net->arc_count);
        if (r == 0 && net != nullptr) describe_confidence(net->confidence);
        loader.unload(res);
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "parse") == 0) {
        std::string bytes = slurp(argv[3]);
        // Text that is not a number becomes 0 and so, like any value but 128 and 256, selects the
        // V5 header.
        int n = atoi(argv[2]);
        if (n == 128) return parse<IVW::MlpResFileHeaderV3>(bytes, argc, argv);
        if (n == 256) return parse<IVW::MlpResFileHeaderV3CNN>(bytes, argc, argv);
        return parse<IVW::MlpResFileHeaderV5>(bytes, argc, argv);
    }
    // No mode matched, for example "load" without its file; the handled modes return 0.
    return 2;
}
