// Loads speaker models, voiceprint models and enrolled vectors the way the engine does and prints
// what it built, for ref_speaker_models.py to check against the writer in tools/gen_ivw_res:
//   speaker_model_driver [-k kernel] [-p pad] [-w wav] vector <category> <file>
//   speaker_model_driver pair <category> <file> <file>   both loaded, then released in load order
//   speaker_model_driver winograd <I> <O> <kernel file: O*I*9 int8>
//   speaker_model_driver vid <file>
//   speaker_model_driver [-w wav] ivec <file|-> [update <file> | save <out|-> <length> | show]...
// Addresses print as offsets in the model block (-1 for none); "ret" lines give the codes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "log/logging.h"
#include "resloader_ivw_cnn_vector.h"
#include "resloader_ivw_vpr.h"

namespace {

// Each command turns files into bytes with slurp, has load build a resource through one of the
// loaders, and walks the result with a print function before unloading it. Leading options go into
// CFG_RES before any loader is made. The offsets printed by off are relative to the shared
// g_block, so frame or print_vid must set it before off is used on a model. A path of "-" stands
// for empty input, and a file that cannot be opened reads as empty too. An unmatched command line
// exits with 2, and a failed kernel transform with 3.
std::string slurp(const char* path) {
    if (strcmp(path, "-") == 0) return std::string();
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Start of the model block being printed. It is global state that frame and print_vid overwrite
// for each model, so offsets mean something only for the model set last.
const char* g_block = nullptr;
// Null gets -1 because 0 is a real offset, that of the first byte of the block. A pointer 64 bytes
// into the block prints as 64, which makes the output independent of where the block was
// allocated.
long long off(const void* p) { return p == nullptr ? -1 : static_cast<const char*>(p) - g_block; }

// A template because the layer types differ but share these field names. It writes no newline, so
// that callers can add their own fields to the same output line.
template <class L>
void geometry(const L& y) {
    printf(" kernel %d %d pad %d %d in %d out %d wrow %d wcol %d", y.nKernelRow, y.nKernelCol, y.nPadRow, y.nPadCol,
           y.nInChannel, y.nOutChannel, y.nWeightRow, y.nWeightCol);
}

// Nine significant digits are enough to recover a 32-bit float exactly, so the checker can compare
// values without rounding slack.
void floats(const char* name, const float* v, long n) {
    printf("%s", name);
    for (long i = 0; i < n; ++i) printf(" %.9g", v[i]);
    printf("\n");
}

template <class M>
void frame(const M& m) {
    // Must come before the keyword loop below and before the callers print their layers, since all
    // of them go through off.
    g_block = m.pMemory;
    printf("kind %d\nkeywords %d\nblock_bytes %llu\n", m.nResType, m.nKeywordNum,
           static_cast<unsigned long long>(m.nMemoryBytes));
    for (int k = 0; k < m.nKeywordNum; ++k)
        printf("keyword %d %s %.6g %lld\n", k, m.pKeyword[k], m.fThreshold[k], off(m.pKeyword[k]));
}

void describe(const IVW::CnnVectorVprResBase* base) {
    using namespace IVW;
    // The concrete kind is found from the run-time type, not from nResType. Each branch then
    // prints the fields of its own template instantiation.
    if (auto* m = dynamic_cast<const CnnVectorVprRes<CnnVectorRes<float> >*>(base)) {
        frame(*m);
        // Runs over all kVprMaxKeywords slots rather than the keywords in use, so the state of
        // unused slots is part of the output as well.
        for (int k = 0; k < kVprMaxKeywords; ++k) {
            const CnnVectorRes<float>& r = m->res[k];
            printf(
                "sub %d layers %d dim %d fcrow %d fccol %d fcw %lld fcb %lld mean %lld var %lld factor %lld "
                "plda %lld %lld %lld %lld %lld %lld\n",
                k, r.nLayerNum, r.nDim, r.nFcRow, r.nFcCol, off(r.pFcWeight), off(r.pFcBias), off(r.pMean), off(r.pVar),
                off(r.pFactor), off(r.pMat0), off(r.pMu), off(r.pP), off(r.pPldaMean), off(r.pQ), off(r.pVv));
            for (int l = 0; l < r.nLayerNum; ++l) {
                const CnnVectorLayer& y = r.layer[l];
                printf("layer %d %d", k, l);
                geometry(y);
                printf(" w %lld b %lld beta %lld gamma %lld bnmean %lld bnvar %lld\n", off(y.pWeight), off(y.pBias),
                       off(y.pBnBeta), off(y.pBnGamma), off(y.pBnMean), off(y.pBnVar));
            }
            // Prints only three values as a sample, so a non-null bias must hold at least three
            // floats. Slots past the keyword count are left out.
            if (r.pFcBias != nullptr && k < m->nKeywordNum)
                floats(("fcbias " + std::to_string(k)).c_str(), r.pFcBias, 3);
        }
    } else if (auto* x = dynamic_cast<const CnnVectorVprRes<FullyCnnVectorFixRes>*>(base)) {
        frame(*x);
        for (int k = 0; k < x->nKeywordNum; ++k) {
            const FullyCnnVectorFixRes& r = x->res[k];
            printf("sub %d layers %d dim %d fcdim %d fcw %lld fcb %lld mean %lld var %lld meanq %d %d varq %d %d\n", k,
                   r.nLayerNum, r.nDim, r.nFcDim, off(r.pFcWeight), off(r.pFcBias), off(r.pMean), off(r.pVar),
                   r.meanQ.nQ1, r.meanQ.nQ2, r.varQ.nQ1, r.varQ.nQ2);
            for (int l = 0; l < r.nLayerNum; ++l) {
                const FullyCnnVectorFixLayer& y = r.layer[l];
                printf("layer %d %d", k, l);
                geometry(y);
                printf(" w %lld b %lld q %d %d %d %d %d %d %d %d %d %d blocks %zu\n", off(y.pWeight), off(y.pBias),
                       r.weightQ[l].nQ1, r.weightQ[l].nQ2, r.biasQ[l].nQ1, r.biasQ[l].nQ2, r.gammaQ[l].nQ1,
                       r.gammaQ[l].nQ2, r.betaQ[l].nQ1, r.betaQ[l].nQ2, r.bnMeanQ[l].nQ1, r.bnMeanQ[l].nQ2,
                       y.winogradKernel.size());
                // Layer 0 is left out of the weight dump. The others are read as 8-bit integers,
                // one per row and column position.
                if (l > 0 && y.pWeight != nullptr && y.nWeightRow > 0) {
                    printf("weights %d %d", k, l);
                    const signed char* w = static_cast<const signed char*>(y.pWeight);
                    // Widening one factor to long first makes the product a long computation
                    // instead of an int one.
                    for (long i = 0; i < static_cast<long>(y.nWeightRow) * y.nWeightCol; ++i) printf(" %d", w[i]);
                    printf("\n");
                }
                // Output channels are grouped by eight, then by four, and the rest stand alone.
                // With 15 channels that is 1 + 1 + 3 = 5 slots.
                const long slots = y.nOutChannel / 8 + (y.nOutChannel % 8) / 4 + y.nOutChannel % 4;
                for (size_t b = 0; b < y.winogradKernel.size(); ++b) {
                    printf("block %d %d %zu", k, l, b);
                    // A block is read as 32 values per slot and input channel, so 15 outputs and 2
                    // inputs give 5 * 2 * 32 = 320 values.
                    for (long i = 0; i < slots * y.nInChannel * 32; ++i) printf(" %d", y.winogradKernel[b][i]);
                    printf("\n");
                }
            }
        }
    } else {
        // A generic lambda, so one body serves both shuffle kinds. The fix flag tells it at run
        // time which one it was given.
        auto shuffle = [](const auto& m, bool fix) {
            frame(m);
            for (int k = 0; k < m.nKeywordNum; ++k) {
                const auto& r = m.res[k];
                printf("sub %d conv %d pool %d dim %d layers %d mean %lld var %lld", k, r.nConvNum, r.nPoolNum, r.nDim,
                       r.nLayerNum, off(r.pMean), off(r.pVar));
                if (fix) {
                    // The body is compiled for both kinds, and the cast lets these field names
                    // compile in either. The flag is true only when r already is a
                    // CnnVectorShuffleFixRes, so the cast then changes nothing.
                    const auto& f = reinterpret_cast<const IVW::CnnVectorShuffleFixRes&>(r);
                    printf(" q %lld %lld %lld %lld", off(f.pQBias), off(f.pQWeight), off(f.pQOut), off(f.pQfc));
                }
                printf("\n");
                // Convolution and pooling layers sit in one array, so the bound is the sum of both
                // counts and not nLayerNum.
                for (int l = 0; l < r.nConvNum + r.nPoolNum; ++l) {
                    const auto& y = r.layer[l];
                    printf("layer %d %d %s src %d concat %d stride %d %d gamma %d", k, l, y.strName.c_str(),
                           y.bShortcutSource, y.bConcat, y.nStrideRow, y.nStrideCol, y.nGammaFlag);
                    geometry(y);
                    printf(" w %lld b %lld bn %lld %lld %lld %lld g %lld\n", off(y.pWeight), off(y.pBias),
                           off(y.pBnWeight), off(y.pBnBias), off(y.pBnMean), off(y.pBnVar), off(y.pGamma));
                }
            }
        };
        // At most one of these two casts succeeds. A model of any other type prints nothing here.
        if (auto* f = dynamic_cast<const CnnVectorVprRes<CnnVectorShuffleRes>*>(base)) shuffle(*f, false);
        if (auto* f = dynamic_cast<const CnnVectorVprRes<CnnVectorShuffleFixRes>*>(base)) shuffle(*f, true);
    }
}

// Passes null to the loader's constructor so that it can be default-constructed, and gives
// load_imp public access through the using-declaration.
template <class L>
struct Open : L {
    Open() : L(nullptr) {}
    using L::load_imp;
};

// The braces zero the whole key and strncpy stops one byte short of the array, so the type text
// stays terminated. A longer type name is cut off.
WREC_RES_SET key_of(const char* type) {
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, type, sizeof(key.szResType_) - 1);
    return key;
}

template <class L>
int load(L& loader, IVW::Res*& res, const char* type, const std::string& bytes) {
    // This copy is destroyed when load returns, so nothing printed later may point into it.
    std::vector<char> room(bytes.begin(), bytes.end());
    // The extra zero is not counted in the size given to loadm. It also keeps the buffer non-empty
    // for empty input, which then arrives as a valid pointer with length 0.
    room.push_back('\0');
    WREC_RES_SET key = key_of(type);
    // The resource has to exist before loadm can fill it. The caller gets it through the reference
    // even when loadm fails, and is the one who must unload it.
    loader.create_res(res, key, "mem");
    return loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
}

void print_vid(const IVW::VprMemResIvw* m) {
    g_block = m->pMemory;
    printf("models %d\nfea %d\nratio %d\n", m->nModelNum, m->nFeaDim, m->nTRowRatio);
    for (int j = 0; j < m->nModelNum; ++j) {
        printf("model %d name %s thr %.6g wdim %d w %lld mean %lld var %lld t %lld tv %lld tvt %lld plda", j,
               m->pName[j], m->fThreshold[j], m->nWeightDim[j], off(m->pWeight[j]), off(m->pMean[j]), off(m->pVar[j]),
               off(m->pT[j]), off(m->pTVar[j]), off(m->pTVarTTrans[j]));
        const IVW::VprPlda& d = m->plda[j];
        printf(" %lld %lld %lld %lld %lld %lld\n", off(d.pMat0), off(d.pPldaMean), off(d.pMu), off(d.pP), off(d.pQ),
               off(d.pVv));
        floats(("meanv " + std::to_string(j)).c_str(), m->pMean[j], m->nFeaDim);
    }
}

void print_ivec(const IVW::IvecResIvw* m) {
    printf("ivec count %d total %d dim %d wav %d\n", m->nCount, m->nTotal, m->nDim, m->nConvertWavNum);
    // Visits every slot instead of stopping at nCount, so the output shows which slots are filled
    // and not just how many. Vectors print by value, so g_block is not needed here.
    for (int s = 0; s < IVW::kIvecSlots; ++s)
        if (m->pVector[s] != nullptr) floats(("slot " + std::to_string(s)).c_str(), m->pVector[s], m->nDim);
    if (m->pMean != nullptr) floats("mean", m->pMean, m->nDim);
}

}  // namespace

int main(int argc, char** argv) {
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    IVW::google::GlobalLogController::get_inst().min_log_level_ = 0;
    int a = 1;
    CFG_RES& cfg = CFG_RES::get_inst();
    // Options come in pairs of flag and number, and an unknown flag is skipped along with its
    // value. For "-k 5 vector c f" argc is 6 and a ends at 3, so argc - a is 3: the command word
    // and its two operands.
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        int v = atoi(argv[a + 1]);
        if (strcmp(argv[a], "-k") == 0) cfg.wres_param_kernel_size = v;
        if (strcmp(argv[a], "-p") == 0) cfg.wres_param_pad_size = v;
        if (strcmp(argv[a], "-w") == 0) cfg.wres_param_convert_wav_num = v;
    }
    if (argc - a == 3 && strcmp(argv[a], "vector") == 0) {
        Open<IVW::ResLoader_IvwCnnVector> loader;
        IVW::Res* res = nullptr;
        int r = load(loader, res, argv[a + 1], slurp(argv[a + 2]));
        unsigned written = 7;
        char value[8];
        printf("ret %d\ntype %d\nparams %d %d %d %d\n", r, IVW::ResLoader_IvwCnnVector::nResType_.load(),
               loader.set_parameter(res, "k", "v"), loader.get_parameter(res, "k", value, 8),
               loader.update(res, "x", 1, nullptr, 0), loader.save(res, nullptr, 0, written));
        auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res);
        // A load can return 0 and still leave no model, which is reported separately because
        // describe needs an object to inspect.
        if (r == 0 && link->res_data == nullptr) printf("model none\n");
        if (r == 0 && link->res_data != nullptr) describe(static_cast<IVW::CnnVectorVprResBase*>(link->res_data));
        loader.unload(res);
        return 0;
    }
    if (argc - a == 4 && strcmp(argv[a], "pair") == 0) {
        // Two models of different kinds side by side; each is released the way it was built.
        Open<IVW::ResLoader_IvwCnnVector> loader;
        IVW::Res* res[2] = {nullptr, nullptr};
        // Both models are alive before either is released, so each must keep its own kind while
        // the other exists.
        for (int i = 0; i < 2; ++i) {
            int r = load(loader, res[i], argv[a + 1], slurp(argv[a + 2 + i]));
            auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res[i]);
            printf("ret %d kind %d\n", r,
                   link->res_data == nullptr ? -1 : static_cast<IVW::CnnVectorVprResBase*>(link->res_data)->nResType);
        }
        // This value is a static of the loader class, not of a model, so after two loads there is
        // one value to set against the two kinds printed above.
        printf("type %d\n", IVW::ResLoader_IvwCnnVector::nResType_.load());
        printf("unload %d %d\n", loader.unload(res[0]), loader.unload(res[1]));
        return 0;
    }
    if (argc - a == 4 && strcmp(argv[a], "winograd") == 0) {
        int in = atoi(argv[a + 1]), out = atoi(argv[a + 2]);
        std::string k = slurp(argv[a + 3]);
        std::vector<short*> blocks;
        // The transform receives channel counts but no byte count, so the file must really hold
        // out * in * 9 bytes.
        if (!IVW::ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(
                reinterpret_cast<const signed char*>(k.data()), blocks, in, out))
            return 3;
        const long slots = out / 8 + (out % 8) / 4 + out % 4;
        for (short* b : blocks) {
            for (long i = 0; i < slots * in * 32; ++i) printf("%d ", b[i]);
            printf("\n");
            // The blocks are handed over to the caller, which frees each one as an array.
            delete[] b;
        }
        return 0;
    }
    if (argc - a == 2 && strcmp(argv[a], "vid") == 0) {
        Open<IVW::ResLoader_IvwVpr> loader;
        IVW::Res* res = nullptr;
        int r = load(loader, res, "IVW_VID", slurp(argv[a + 1]));
        unsigned written = 0;
        printf("ret %d\nparams %d %d\n", r, loader.set_parameter(res, "k", "v"), loader.save(res, nullptr, 0, written));
        auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res);
        if (r == 0) print_vid(static_cast<IVW::VprMemResIvw*>(link->res_data));
        loader.unload(res);
        return 0;
    }
    if (argc - a >= 2 && strcmp(argv[a], "ivec") == 0) {
        Open<IVW::ResLoader_IvwIvec> loader;
        IVW::Res* res = nullptr;
        int r = load(loader, res, "IVW_IVECTOR", slurp(argv[a + 1]));
        printf("ret %d\n", r);
        if (r != 0) {
            loader.unload(res);
            return 0;
        }
        auto* link = dynamic_cast<IVW::GeneralResourceLink*>(res);
        // Operations run in order on the same resource, so a "show" sees the effect of earlier
        // updates. Operands are consumed by advancing i, and an operation with too few operands is
        // ignored.
        for (int i = a + 2; i < argc; ++i) {
            std::string op = argv[i];
            if (op == "update" && i + 1 < argc) {
                std::string v = slurp(argv[++i]);
                printf("update %d\n", loader.update(res, v.data(), static_cast<unsigned>(v.size()), nullptr, 0));
            } else if (op == "save" && i + 2 < argc) {
                const char* path = argv[++i];
                long len = atol(argv[++i]);
                // At least one byte is allocated so that data() is not null for a length of 0.
                // Only the path "-" is meant to reach save with a null buffer.
                std::vector<char> buf(len > 0 ? static_cast<size_t>(len) : 1);
                unsigned written = 0;
                int s = loader.save(res, strcmp(path, "-") == 0 ? nullptr : buf.data(), static_cast<unsigned>(len),
                                    written);
                printf("save %d %u\n", s, written);
                // The file is written only after a successful save, and with the number of bytes
                // save reported rather than the length asked for.
                if (s == 0 && strcmp(path, "-") != 0) std::ofstream(path, std::ios::binary).write(buf.data(), written);
            } else if (op == "show") {
                print_ivec(static_cast<IVW::IvecResIvw*>(link->res_data));
            }
        }
        loader.unload(res);
        return 0;
    }
    return 2;
}
