/* Runs an int8 ShuffleNet speaker model (kind 5 or 6) over a network and frames written by
 * ref_vpr_shuffle_fix.py: vpr_shuffle_fix_dump <model file> <begin> <end> [<begin> <end> ...]; one
 * line "emb v..." per span, the spans in order on one started model, after "cap <nBufCap_>". With
 * "spoil <case>" in place of the spans, the network is spoiled first and only "start <ret>" is
 * printed. Every array sits at an odd offset of one byte block, as the resource loader may place
 * them. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_shuffle_fix.h"
#include "shuffle_dump_reader.h"

int main(int argc, char** argv) {
    // Spans come in pairs, so a span run has an even argc: 4 for one span, 6 for two. Exit code 2
    // means a bad call or a file that did not open, 3 too few frames, 5 a failed start and 6 a
    // failed flush.
    if (argc < 4 || (argc % 2 != 0 && strcmp(argv[2], "spoil") != 0)) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) return 2;
    std::vector<char> block = ivw_test::BlockFor(f);
    ivw_test::ShuffleDumpReader r(f, block, 1);
    // Each initialiser is complete before the next one begins, so the six header values are read
    // from left to right. Their order here is the file's order and must not be changed alone.
    const int member = r.i(), layers = r.i(), dim = r.i(), frames = r.i(), npool = r.i(), padframe = r.i();
    const int width = member == 5 ? 64 : 40;
    IVW::ShuffleFixModel model(IVW::kShuffleVectorFix);
    IVW::CnnVectorShuffleFixRes& net = model.res[0];
    for (int l = 0; l < layers; ++l) {
        IVW::VprShuffleFixLayer& y = net.layer[l];
        const int nw = r.layer_shape(y);
        // The other calls pass 4 for int and float arrays and 1 for int8. The first layer passes 2
        // although its pointer is signed char too, so the two cases have to stay apart.
        y.pWeight = l == 0 ? r.array<signed char>(nw, 2) : r.array<signed char>(nw, 1);
        y.pBias = r.array<int>(y.nOutChannel, 4);
        y.pBnWeight = r.array<float>(y.nOutChannel, 4);
        y.pBnBias = r.array<float>(y.nOutChannel, 4);
    }
    // Pooling windows share the layer array and follow the last layer, so the first one is
    // net.layer[layers]; the "pool" case below relies on that.
    for (int p = 0; p < npool; ++p) r.window(net.layer[layers + p]);
    net.nConvNum = net.nLayerNum = layers;
    net.nPoolNum = npool;
    net.nDim = dim;
    net.pMean = r.array<int32_t>(width, 4);
    net.pVar = r.array<int32_t>(width, 4);
    net.pQBias = r.array<int8_t>(layers, 1);
    net.pQWeight = r.array<int32_t>(layers, 4);
    net.pQOut = r.array<int8_t>(layers, 1);
    net.pQfc = r.array<int8_t>(2, 1);
    char keyword[] = "kw";
    model.pKeyword[0] = keyword;
    model.fThreshold[0] = 0.5f;
    model.nKeywordNum = 1;

    CFG_VPR::get_inst().wvpr_param_nIvectorType = member;
    CFG_VPR::get_inst().wvpr_param_nPaddingFrame = padframe;
    IVW::VprLPCC store(width);
    std::vector<int32_t> frame(width);
    for (int t = 0; t < frames; ++t) {
        // The frames follow the network in the same file, so they can be read only after the last
        // array. They are int32 values whose bits pass through the float interface unconverted.
        if (fread(frame.data(), 4, width, f) != static_cast<size_t>(width)) return 3;
        store.push(reinterpret_cast<const float*>(frame.data()));
    }
    fclose(f);

    CFG_VPR cfg;
    // Held by the common base of both int8 models because buffer_capacity() and frames() are
    // called through it.
    std::unique_ptr<IVW::Vpr_ShuffleV2_fix_base> m;
    if (member == 5)
        m.reset(new IVW::Vpr_ShuffleV2_iVector_fix(&cfg));
    else
        m.reset(new IVW::Vpr_ShuffleV2_Fb40_iVector_fix(&cfg));
    IVW_VPR_SET set;
    memset(&set, 0, sizeof set);
    strncpy(set.szType, "IVW_VPR_MLP", sizeof set.szType - 1);
    set.pData = &model;
    // Each case changes one property of a network that was read intact, so the printed code is
    // start()'s answer to that change alone. A name that matches no case leaves the network as it
    // was. The fixed indices reach 51, which presumes a network of that depth. The exit code is 0
    // whatever start() returns.
    if (strcmp(argv[2], "spoil") == 0) {
        const std::string c = argv[3];
        if (c == "layers") net.nConvNum = 51;
        if (c == "window") net.layer[3].nKernelRow = member == 5 ? 5 : 3;
        if (c == "stride") net.layer[5].nStrideRow = 2;
        if (c == "pwchain") net.layer[2].nOutChannel /= 2;
        if (c == "shortw") net.layer[9].nWeightCol = 1;
        if (c == "bn") net.layer[12].pBnWeight = nullptr;
        if (c == "pool") net.layer[layers].nStrideCol = 1;
        if (c == "nopool") net.nPoolNum = 1;
        if (c == "deconv") net.layer[49].nKernelRow = 2;
        if (c == "fc") net.layer[50].nInChannel += 2;
        if (c == "dim") net.nDim = net.layer[51].nOutChannel + 2;
        if (c == "qout") net.pQOut = nullptr;
        if (c == "qbias") net.pQBias = nullptr;
        if (c == "stemin") net.layer[0].nInChannel = 2;
        printf("start %d\n", m->start(&set, 1));
        return 0;
    }
    const int sr = m->start(&set, 1);
    // Printed before the result is checked, so the line appears for a failed start as well.
    printf("cap %d\n", m->buffer_capacity());
    if (sr != 0) {
        printf("start %d\n", sr);
        return 5;
    }
    std::vector<float> out(static_cast<size_t>(m->get_dim()));
    // The model is not restarted between spans, so anything one flush leaves behind would show in
    // the next embedding.
    for (int a = 2; a + 1 < argc; a += 2) {
        int index = -9;
        const int ret = m->flush(&store, "kw", 2, atoi(argv[a]), atoi(argv[a + 1]), index, out.data());
        if (ret != 0 || index != 0) {
            printf("flush %d %d\n", ret, index);
            return 6;
        }
        printf("frames %d\nemb", m->frames());
        for (float v : out) printf(" %.9g", v);
        printf("\n");
    }
    m->stop();
    return 0;
}
