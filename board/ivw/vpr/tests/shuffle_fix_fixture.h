/* A synthetic int8 ShuffleNet speaker model (kinds 5 and 6) in memory, for the benchmark: a c0-channel
 * stem, stages whose units keep their input width in each half (so every stage doubles it), 1 x 2
 * poolings (after the stem too for the 64-value member), the transposed convolution to 512 channels
 * and fully connected 1024 -> 512 -> 256, exponent tables that fit the 64-value member's constants. */
#ifndef IVW_VPR_SHUFFLE_FIX_FIXTURE_H
#define IVW_VPR_SHUFFLE_FIX_FIXTURE_H

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ivector_shuffle_fix.h"

namespace shuffle_test {

// Builds a complete network in memory from a formula and constants, so a benchmark needs no model
// file. The constructor walks the topology in order while layer() fills one record and allocates
// its arrays; the pooling records are written behind those by hand. The model in res holds raw
// pointers into the containers of this struct, so the struct has to outlive the use of res and
// stay where it is: a string as short as the name is commonly stored inside the string object.
struct ShuffleFixNet {
    ShuffleFixNet(bool fb40, int c0 = 24) : res(new IVW::ShuffleFixModel(IVW::kShuffleVectorFix)) {
        IVW::CnnVectorShuffleFixRes& n = res->res[0];
        const int kh = fb40 ? 7 : 3, ph = fb40 ? 3 : 1;
        int l = 0;
        // The stem alone takes 2 bytes per weight: with c0 = 24 and the 7-row kernel, 24 * 21 =
        // 504 weights fill 1008 bytes.
        layer(n.layer[l++], kh, 3, ph, 1, 1, 1, 1, c0, c0 * kh * 3, 2);
        int C = c0;
        const int stages[4] = {2, 4, 8, 2};
        for (int s = 0; s < 4; ++s) {
            for (int b = 0; b < 2; ++b) {
                layer(n.layer[l++], kh, 3, ph, 1, 1, 1, C, C, C * kh * 3, 1);
                layer(n.layer[l++], 1, 1, 0, 0, 1, 1, C, C, C * C, 1);
            }
            for (int b = 0; b < stages[s]; ++b) {
                layer(n.layer[l++], kh, 3, ph, 1, 1, 1, C, C, C * kh * 3, 1);
                layer(n.layer[l++], 1, 1, 0, 0, 1, 1, C, C, C * C, 1);
                // l has already moved on, so l - 1 is the 1 x 1 layer just written, the second
                // layer of the stage's first unit.
                if (b == 0) n.layer[l - 1].bShortcutSource = 1;
            }
            C *= 2;
        }
        layer(n.layer[l++], 1, 2, 0, 0, 1, 2, C, 512, 2 * 512 * C, 1);
        layer(n.layer[l++], 1, 1, 0, 0, 1, 1, 1024, 512, 1024 * 512, 1);
        layer(n.layer[l++], 1, 1, 0, 0, 1, 1, 512, 256, 512 * 256, 1);
        // l stays at 52 from here: the stem, 4 * 4 layers opening the stages, 2 * 16 in the units
        // and 3 at the end. The poolings sit at 52 and up, outside the counts and exponent tables
        // sized by l.
        const int pools = fb40 ? 4 : 5;
        for (int p = 0; p < pools; ++p) {
            IVW::VprShuffleFixLayer& y = n.layer[l + p];
            y.nKernelRow = y.nStrideRow = 1;
            y.nKernelCol = y.nStrideCol = 2;
        }
        n.nConvNum = n.nLayerNum = l;
        n.nPoolNum = pools;
        n.nDim = 256;
        const int width = fb40 ? 40 : 64;
        mean.assign(width, 100);
        scale.assign(width, fb40 ? 700 : 5000);
        n.pMean = mean.data();
        n.pVar = scale.data();
        qbias.assign(l, 16);
        qweight.assign(l, 7);
        qout.assign(l, 8);
        qfc = {9, 8};
        n.pQBias = qbias.data();
        n.pQWeight = qweight.data();
        n.pQOut = qout.data();
        n.pQfc = qfc.data();
        name = "kw0";
        res->pKeyword[0] = &name[0];
        res->nKeywordNum = 1;
    }
    void layer(IVW::VprShuffleFixLayer& y, int kh, int kw, int ph, int pw, int sh, int sw, int cin, int cout, int nw,
               int width) {
        y.nKernelRow = kh;
        y.nKernelCol = kw;
        y.nPadRow = ph;
        y.nPadCol = pw;
        y.nStrideRow = sh;
        y.nStrideCol = sw;
        y.nInChannel = cin;
        y.nOutChannel = cout;
        y.nWeightRow = cout;
        y.nWeightCol = nw / cout;
        bytes.emplace_back(static_cast<size_t>(nw) * width);
        // A byte depends on its index alone (byte 0 is -16, byte 1 is 3), so runs repeat and
        // layers of equal size get equal weights.
        for (size_t i = 0; i < bytes.back().size(); ++i)
            bytes.back()[i] = static_cast<signed char>(static_cast<int>((i * 2654435761u) >> 27) - 16);
        y.pWeight = bytes.back().data();
        ints.emplace_back(cout, 50);
        y.pBias = ints.back().data();
        floats.emplace_back(cout, 1.0f / 64);
        y.pBnWeight = floats.back().data();
        floats.emplace_back(cout, 0.01f);
        y.pBnBias = floats.back().data();
    }
    std::unique_ptr<IVW::ShuffleFixModel> res;
    // Deques, because appending for a later layer leaves the earlier vectors, and the pointers
    // into them, in place.
    std::deque<std::vector<signed char> > bytes;
    std::deque<std::vector<int> > ints;
    std::deque<std::vector<float> > floats;
    std::vector<int32_t> mean, scale, qweight;
    std::vector<int8_t> qbias, qout, qfc;
    std::string name;
};

}  // namespace shuffle_test

#endif
