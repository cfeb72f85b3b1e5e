/* Loads a speaker ShuffleNet resource file written by tools/gen_ivw_res the way the engine does and
 * runs the speaker model of the given kind on it: vpr_shuffle_file <file> <kind 4, 5 or 6> <frames>.
 * Prints "load", "start", "dim" and, after a flush over all frames, "flush <ret> <index> <finite>"
 * and the embedding as "emb v...". */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_shuffle.h"
#include "ivector_shuffle_fix.h"
#include "log/logging.h"
#include "resloader_ivw_cnn_vector.h"

namespace {

struct Loader : IVW::ResLoader_IvwCnnVector {
    Loader() : IVW::ResLoader_IvwCnnVector(nullptr) {}
};

}  // namespace

// Exit code 2 stands for a wrong argument count or a kind other than 4, 5 or 6, and 3 for a
// resource that did not load. A failed start or flush still ends with 0 and shows only in the
// printed lines.
int main(int argc, char** argv) {
    if (argc != 4) return 2;
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    const int kind = atoi(argv[2]), frames = atoi(argv[3]);
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size is taken before the terminator is added, so loadm() is told the file's own length
    // while the buffer has one more byte behind it.
    const size_t size = bytes.size();
    bytes.push_back('\0');
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "IVW_VPR_MLP", sizeof(key.szResType_) - 1);
    Loader loader;
    IVW::Res* res = nullptr;
    loader.create_res(res, key, "mem");
    const int lr = loader.loadm(res, bytes.data(), static_cast<unsigned>(size), key, nullptr, 0, 0);
    printf("load %d\n", lr);
    IVW::GeneralResourceLink* link = static_cast<IVW::GeneralResourceLink*>(res);
    if (lr != 0 || link == nullptr || link->res_data == nullptr) return 3;

    CFG_VPR::get_inst().wvpr_param_nIvectorType = kind;
    // The store's width has to fit the model kind: 64 values a frame for 4 and 5, 40 for 6.
    const int width = kind == 4 || kind == 5 ? 64 : 40;
    IVW::VprLPCC store(width);
    std::vector<int32_t> fr(width);
    for (int t = 0; t < frames; ++t) {
        // A fixed formula gives the same frames on each run; the cast drops the fraction. Frame 0,
        // value 1 is 4000 * sin(0.7) = 2576.87, stored as 2576, or as 10304 for kind 4.
        for (int j = 0; j < width; ++j) fr[j] = static_cast<int32_t>(4000.0 * sin(0.31 * t + 0.7 * j));
        if (kind == 4)
            for (int j = 0; j < width; ++j) fr[j] *= 4;
        // push() takes a float pointer, so the int32 bit patterns are handed over as they are,
        // without conversion.
        store.push(reinterpret_cast<const float*>(fr.data()));
    }
    CFG_VPR cfg;
    std::unique_ptr<IVW::IVectorBase> m;
    if (kind == 4) m.reset(new IVW::Vpr_ShuffleV2_iVector(&cfg));
    if (kind == 5) m.reset(new IVW::Vpr_ShuffleV2_iVector_fix(&cfg));
    if (kind == 6) m.reset(new IVW::Vpr_ShuffleV2_Fb40_iVector_fix(&cfg));
    if (!m) return 2;
    IVW_VPR_SET set;
    memset(&set, 0, sizeof set);
    strncpy(set.szType, "IVW_VPR_MLP", sizeof set.szType - 1);
    set.pData = link->res_data;
    const int sr = m->start(&set, 1);
    printf("start %d\ndim %d\n", sr, m->get_dim());
    if (sr == 0) {
        std::vector<float> out(static_cast<size_t>(m->get_dim()) + 1, 0.0f);
        // A value no valid index has, so the printed line shows whether flush() set it.
        int index = -9;
        const int fl = m->flush(&store, "kw", 2, 0, frames, index, out.data());
        int finite = 0;
        for (int i = 0; i < m->get_dim(); ++i) finite += isfinite(out[i]) ? 1 : 0;
        printf("flush %d %d %d\nemb", fl, index, finite);
        for (int i = 0; i < m->get_dim(); ++i) printf(" %.9g", out[i]);
        printf("\n");
        m->stop();
    }
    // The model was started on data that belongs to res, so it is destroyed before the loader
    // unloads that resource.
    m.reset();
    loader.unload(res);
    return 0;
}
