/* A synthetic float ShuffleNet speaker model (kind 4) in memory, for the tests and the benchmark. */
#ifndef IVW_VPR_SHUFFLE_FIXTURE_H
#define IVW_VPR_SHUFFLE_FIXTURE_H

#include <math.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ivector_shuffle.h"

namespace shuffle_test {

// A valid 52-layer network: a c0-channel stem (stride 2), stages whose units split into halves of
// half[s] channels, one 1 x 2 pooling in stage 3, the 1 x 2 transposed convolution to c0 channels,
// fully connected 2 c0 -> hidden -> dim. The default is the tests' small network.
struct ShuffleNet {
    explicit ShuffleNet(int dim = 10, int sub = 1, int c0_ = 8, std::vector<int> half_ = {4, 4, 4, 4}, int hidden_ = 12)
        : res(new IVW::ShuffleFloatModel(IVW::kShuffleVectorFloat)), c0(c0_), half(half_), hidden(hidden_) {
        for (int s = 0; s < sub; ++s) build(res->res[s], dim, s);
        res->nKeywordNum = sub;
        for (int s = 0; s < sub; ++s) {
            names.push_back("kw" + std::to_string(s));
        }
        for (int s = 0; s < sub; ++s) res->pKeyword[s] = const_cast<char*>(names[s].c_str());
    }
    float* keep(size_t n, float base) {
        store.emplace_back(n);
        for (size_t i = 0; i < n; ++i) store.back()[i] = base * static_cast<float>(sin(0.7 * i + base));
        if (base == 0.5f && n > 0) {
            // Weights of a layer scaled to its fan-in so that wide networks stay in range.
            const float s = 3.0f / sqrtf(static_cast<float>(n) / 8.0f + 1.0f);
            for (size_t i = 0; i < n; ++i) store.back()[i] *= s;
        }
        return store.back().data();
    }
    void set(IVW::ShuffleFloatLayer& y, int kh, int kw, int pad, int sh, int sw, int cin, int cout, int nw) {
        y.nKernelRow = kh;
        y.nKernelCol = kw;
        y.nPadRow = y.nPadCol = pad;
        y.nStrideRow = sh;
        y.nStrideCol = sw;
        y.nInChannel = cin;
        y.nOutChannel = cout;
        y.nWeightRow = cout;
        y.nWeightCol = nw / cout;
        y.pWeight = keep(nw, 0.5f);
        y.pBias = keep(cout, 0.1f);
        y.pBnWeight = keep(cout, 1.0f);
        y.pBnBias = keep(cout, 0.1f);
        y.pBnMean = keep(cout, 0.1f);
        y.pBnVar = keep(cout, 0.0f);
        for (int c = 0; c < cout; ++c) y.pBnVar[c] = 1.0f;
    }
    void build(IVW::CnnVectorShuffleRes& n, int dim, int seed) {
        int l = 0;
        set(n.layer[l++], 3, 3, 1, 2, 2, 1, c0, 9 * c0);
        const int stages[4] = {2, 4, 8, 2};
        int C = c0;
        for (int s = 0; s < 4; ++s) {
            const int B = half[s];
            for (int b = 0; b < 2; ++b) {
                set(n.layer[l++], 3, 3, 1, 2, 2, C, C, 9 * C);
                set(n.layer[l++], 1, 1, 0, 1, 1, C, B, C * B);
            }
            for (int b = 0; b < stages[s]; ++b) {
                set(n.layer[l++], 3, 3, 1, 1, 1, B, B, 9 * B);
                set(n.layer[l++], 1, 1, 0, 1, 1, B, B, B * B);
                if (s == 2 && b == 0) n.layer[l - 1].bShortcutSource = 1;
            }
            C = 2 * B;
        }
        set(n.layer[l++], 1, 2, 0, 1, 2, C, c0, 2 * C * c0);
        set(n.layer[l++], 1, 1, 0, 1, 1, 2 * c0, hidden, 2 * c0 * hidden);
        set(n.layer[l++], 1, 1, 0, 1, 1, hidden, dim, hidden * dim);
        IVW::ShuffleFloatLayer& p = n.layer[l];
        p.nKernelRow = p.nStrideRow = 1;
        p.nKernelCol = p.nStrideCol = 2;
        n.nConvNum = n.nLayerNum = l;
        n.nPoolNum = 1;
        n.nDim = dim;
        n.pMean = keep(64, 0.1f * (seed + 1));
        n.pVar = keep(64, 0.0f);
        for (int j = 0; j < 64; ++j) n.pVar[j] = 1.0f;
    }
    std::unique_ptr<IVW::ShuffleFloatModel> res;
    int c0;
    std::vector<int> half;
    int hidden;
    std::deque<std::vector<float> > store;
    std::vector<std::string> names;
};

}  // namespace shuffle_test

#endif
