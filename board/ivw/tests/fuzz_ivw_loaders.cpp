// libFuzzer targets over the category loaders: built with FUZZ_WFST, the bytes are a decoding-graph
// container file loaded through the resource manager (its state maps included); without, they are
// a stored keyword text loaded as "IVW_KEYWORD", saved back and loaded as "IVW_SPEECH" and updated.
// With FUZZ_MLP, the bytes are an acoustic-model resource loaded as "IVW_MLP" and "IVW_AGE", and a
// bare model file given to the header parser (table check, queries, copies into a bounded block).
// With FUZZ_SPEAKER, the first byte picks the loader: a speaker model ("IVW_VPR_MLP"), a voiceprint
// model ("IVW_VID"), or enrolled vectors ("IVW_IVECTOR", then updated with the rest and saved).
// With FUZZ_GRAM, the bytes are a grammar resource ("IVW_GRAM"); keyword texts are compiled against
// what loads. With FUZZ_CONTENT, the first byte sets the label and reading modes and the rest is a
// keyword content text compiled against the toy grammar in ./gram.bin, updated with itself, saved
// and loaded back as "IVW_KEYWORD".
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mlp_res_header_parser.h"
#include "ivw_cfg.h"
#include "res_format.h"
#include "res_keyword.h"
#include "res_mgr.h"
#include "wdec_api.h"

namespace {

WREC_RES_SET key(int id, const char* type) {
    WREC_RES_SET k;
    memset(&k, 0, sizeof(k));
    k.nResID_ = id;
    snprintf(k.szResType_, sizeof(k.szResType_), "%s", type);
    return k;
}

IRes_mgr* manager() {
    static IRes_mgr* mgr = [] {
        const char* kinds[] = {"IVW_MAP", "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH", "IVW_CONTENT"};
        for (int i = 0; i < 5; ++i)
            IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
        return createResMgr(nullptr);
    }();
    return mgr;
}

template <class T>
void parse_model(const uint8_t* data, size_t size) {
    IVW::MlpResHeaderParserV3<T> p;
    if (!p.init(reinterpret_cast<const char*>(data), size) || !p.check()) return;
    p.parse_nlayers("bias*");
    p.parse_var_layer_count("conv");
    p.parse_var_layer_count_regular("conv*weight");
    p.get_param("nwinsize");
    std::vector<char> block(static_cast<size_t>(p.get_none_vec_align_element_count()) * 4 + 1);
    p.set_block(block.data(), block.data() + block.size());
    char* at = block.data();
    for (int k = 0; k < p.header.var_count; ++k) {
        std::string name(p.header.var_name[k], strnlen(p.header.var_name[k], 64));
        float* f = nullptr;
        int8_t* c = nullptr;
        at = p.register_value_typed(name.c_str(), f, at);
        at = p.register_value_typed_noalign(name.c_str(), c, at);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IRes_mgr* mgr = manager();
#if defined(FUZZ_SPEAKER)
    if (size == 0) return 0;
    std::vector<char> bytes(data + 1, data + size);
    const unsigned n = static_cast<unsigned>(size - 1);
    const char* kinds[] = {"IVW_VPR_MLP", "IVW_VID", "IVW_IVECTOR"};
    const char* kind = kinds[data[0] % 3];
    if (mgr->Res_addM(key(1, kind), bytes.data(), n, nullptr, 0, 0) == 0) {
        if (data[0] % 3 == 2) {
            mgr->Res_update(key(1, kind), bytes.data(), n, nullptr, 0);
            unsigned need = 0;
            mgr->Res_save(key(1, kind), nullptr, 0, need);
            std::vector<char> saved(need + 1);
            unsigned w = 0;
            if (need > 0 && mgr->Res_save(key(1, kind), saved.data(), need, w) == 0 &&
                mgr->Res_addM(key(2, kind), saved.data(), w, nullptr, 0, 0) == 0)
                mgr->Res_delete(key(2, kind));
        }
        mgr->Res_delete(key(1, kind));
    }
#elif defined(FUZZ_GRAM)
    std::vector<char> bytes(data, data + size);
    if (mgr->Res_addM(key(1, "IVW_GRAM"), bytes.data(), static_cast<unsigned>(size), nullptr, 0, 0) == 0) {
        const WREC_RES_SET gram = key(1, "IVW_GRAM");
        const char* texts[] = {"derid;nCM:600", "\xe4\xb8\x81\xe4\xb8\x99\xe4\xb9\x99\xe7\x94\xb2",
                               "\xe5\xa4\xa9\xe5\x9c\xb0\xe4\xba\xba 25"};
        for (const char* t : texts)
            if (mgr->Res_addM(key(2, "IVW_CONTENT"), t, static_cast<unsigned>(strlen(t)), &gram, 1, 0) == 0)
                mgr->Res_delete(key(2, "IVW_CONTENT"));
        mgr->Res_delete(gram);
    }
#elif defined(FUZZ_CONTENT)
    static const bool loaded = [mgr] {
        FILE* f = fopen("gram.bin", "rb");
        std::vector<char> g(1 << 20);
        size_t n = f != nullptr ? fread(g.data(), 1, g.size(), f) : 0;
        if (f != nullptr) fclose(f);
        return n > 0 && mgr->Res_addM(key(1, "IVW_GRAM"), g.data(), static_cast<unsigned>(n), nullptr, 0, 0) == 0;
    }();
    if (!loaded) abort();
    if (size == 0) return 0;
    CFG_RES::get_inst().wres_param_normal_alphabetic = (data[0] & 1) != 0;
    CFG_RES::get_inst().wres_param_input_chinese = (data[0] & 2) == 0;
    std::vector<char> text(data + 1, data + size);
    const unsigned n = static_cast<unsigned>(size - 1);
    const WREC_RES_SET gram = key(1, "IVW_GRAM");
    if (mgr->Res_addM(key(2, "IVW_CONTENT"), text.data(), n, &gram, 1, 0) == 0) {
        mgr->Res_update(key(2, "IVW_CONTENT"), text.data(), n, &gram, 1);
        unsigned need = 0;
        mgr->Res_save(key(2, "IVW_CONTENT"), nullptr, 0, need);
        std::vector<char> saved(need + 1);
        unsigned w = 0;
        if (mgr->Res_save(key(2, "IVW_CONTENT"), saved.data(), need, w) == 0 &&
            mgr->Res_addM(key(3, "IVW_KEYWORD"), saved.data(), w, nullptr, 0, 0) == 0)
            mgr->Res_delete(key(3, "IVW_KEYWORD"));
        mgr->Res_delete(key(2, "IVW_CONTENT"));
    }
#elif defined(FUZZ_MLP)
    std::vector<char> bytes(data, data + size);
    const char* kinds[] = {"IVW_MLP", "IVW_AGE"};
    for (const char* kind : kinds)
        if (mgr->Res_addM(key(1, kind), bytes.data(), static_cast<unsigned>(size), nullptr, 0, 0) == 0)
            mgr->Res_delete(key(1, kind));
    parse_model<IVW::MlpResFileHeaderV3>(data, size);
    parse_model<IVW::MlpResFileHeaderV3CNN>(data, size);
#elif defined(FUZZ_WFST)
    static const std::string path = "fuzz_wfst_" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    if (mgr->Res_add(key(1, "WFST"), path.c_str(), static_cast<unsigned>(size), nullptr, 0) == 0)
        mgr->Res_delete(key(1, "WFST"));
#else
    // The exact bytes in their own buffer, so that ASan sees any read past them.
    std::vector<char> bytes(data, data + size);
    if (mgr->Res_addM(key(1, "IVW_KEYWORD"), bytes.data(), static_cast<unsigned>(size), nullptr, 0, 0) == 0) {
        unsigned n = 0;
        mgr->Res_save(key(1, "IVW_KEYWORD"), nullptr, 0, n);
        std::vector<char> saved(n + 1);
        unsigned w = 0;
        if (mgr->Res_save(key(1, "IVW_KEYWORD"), saved.data(), n, w) == 0 &&
            mgr->Res_addM(key(1, "IVW_SPEECH"), saved.data(), w, nullptr, 0, 0) == 0)
            mgr->Res_delete(key(1, "IVW_SPEECH"));
        char out[256];
        mgr->Res_getParam(key(1, "IVW_KEYWORD"), "wres_keyword_ncm", out, sizeof(out));
        mgr->Res_delete(key(1, "IVW_KEYWORD"));
    }
#endif
    return 0;
}
