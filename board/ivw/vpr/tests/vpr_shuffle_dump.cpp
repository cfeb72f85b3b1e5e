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

namespace {

struct Reader {
    FILE* f;
    int i() {
        int32_t v = 0;
        if (fread(&v, 4, 1, f) != 1) exit(3);
        return v;
    }
    void floats(std::vector<char>& block, size_t& off, size_t n, float*& out) {
        off = (off + 3) / 4 * 4 + 2;  // deliberately misaligned
        if (off + n * 4 > block.size()) exit(4);
        if (n > 0 && fread(&block[off], 4, n, f) != n) exit(3);
        out = reinterpret_cast<float*>(&block[off]);
        off += n * 4;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc % 2 != 0) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    Reader r{f};
    const int layers = r.i(), dim = r.i(), frames = r.i();
    std::vector<char> block(64u << 20);
    size_t off = 0;
    IVW::ShuffleFloatModel model(IVW::kShuffleVectorFloat);
    IVW::CnnVectorShuffleRes& net = model.res[0];
    for (int l = 0; l < layers; ++l) {
        IVW::ShuffleFloatLayer& y = net.layer[l];
        y.nKernelRow = r.i();
        y.nKernelCol = r.i();
        y.nPadRow = r.i();
        y.nPadCol = r.i();
        y.nStrideRow = r.i();
        y.nStrideCol = r.i();
        y.nInChannel = r.i();
        y.nOutChannel = r.i();
        y.bShortcutSource = static_cast<uint8_t>(r.i());
        const int nw = r.i();
        y.nWeightRow = y.nOutChannel;
        y.nWeightCol = nw / y.nOutChannel;
        r.floats(block, off, nw, y.pWeight);
        r.floats(block, off, y.nOutChannel, y.pBias);
        r.floats(block, off, y.nOutChannel, y.pBnWeight);
        r.floats(block, off, y.nOutChannel, y.pBnBias);
        r.floats(block, off, y.nOutChannel, y.pBnMean);
        r.floats(block, off, y.nOutChannel, y.pBnVar);
    }
    IVW::ShuffleFloatLayer& p = net.layer[layers];
    p.nKernelRow = r.i();
    p.nKernelCol = r.i();
    p.nPadRow = r.i();
    p.nPadCol = r.i();
    p.nStrideRow = r.i();
    p.nStrideCol = r.i();
    net.nConvNum = net.nLayerNum = layers;
    net.nPoolNum = 1;
    net.nDim = dim;
    r.floats(block, off, 64, net.pMean);
    r.floats(block, off, 64, net.pVar);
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
