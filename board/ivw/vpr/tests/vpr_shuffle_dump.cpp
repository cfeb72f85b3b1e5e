/* Runs the float ShuffleNet speaker model over a network and frames written by ref_vpr_shuffle.py:
 * vpr_shuffle_dump <model file> <begin> <end> [<begin> <end> ...]; one line "emb v..." per span, the
 * spans in order on one started model. Every array sits at an odd offset of one byte block, as the
 * resource loader may place them. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cfg_vpr.h"
#include "ivector_shuffle.h"
#include "res_keyword.h"
#include "shuffle_dump_reader.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    std::vector<char> block = ivw_test::BlockFor(f);
    ivw_test::ShuffleDumpReader r(f, block, 2);
    const int layers = r.i(), dim = r.i(), frames = r.i();
    IVW::ShuffleFloatModel model(IVW::kShuffleVectorFloat);
    IVW::CnnVectorShuffleRes& net = model.res[0];
    for (int l = 0; l < layers; ++l) {
        IVW::ShuffleFloatLayer& y = net.layer[l];
        const int nw = r.layer_shape(y);
        y.pWeight = r.array<float>(nw, 4);
        y.pBias = r.array<float>(y.nOutChannel, 4);
        y.pBnWeight = r.array<float>(y.nOutChannel, 4);
        y.pBnBias = r.array<float>(y.nOutChannel, 4);
        y.pBnMean = r.array<float>(y.nOutChannel, 4);
        y.pBnVar = r.array<float>(y.nOutChannel, 4);
    }
    r.window(net.layer[layers]);
    net.nConvNum = net.nLayerNum = layers;
    net.nPoolNum = 1;
    net.nDim = dim;
    net.pMean = r.array<float>(64, 4);
    net.pVar = r.array<float>(64, 4);
    char keyword[] = "kw";
    model.pKeyword[0] = keyword;
    model.fThreshold[0] = 0.5f;
    model.nKeywordNum = 1;

    CFG_VPR::get_inst().wvpr_param_nIvectorType = 4;
    IVW::VprLPCC store(64);
    std::vector<int32_t> frame(64);
    for (int t = 0; t < frames; ++t) {
        if (fread(frame.data(), 4, 64, f) != 64) return 3;
        float v[64];
        memcpy(v, frame.data(), sizeof v);
        store.push(v);
    }
    fclose(f);

    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    IVW_VPR_SET set;
    memset(&set, 0, sizeof set);
    strncpy(set.szType, "IVW_VPR_MLP", sizeof set.szType - 1);
    set.pData = &model;
    if (m.start(&set, 1) != 0) return 5;
    std::vector<float> out(static_cast<size_t>(m.get_dim()));
    for (int a = 2; a + 1 < argc; a += 2) {
        int index = -9;
        const int ret = m.flush(&store, "kw", 2, atoi(argv[a]), atoi(argv[a + 1]), index, out.data());
        if (ret != 0 || index != 0) return 6;
        printf("emb");
        for (float v : out) printf(" %.9g", v);
        printf("\n");
    }
    m.stop();
    return 0;
}
