// An attribute-classifier model in memory: a float DNN (IVW_AGE / IVW_GENDER layout) over M context
// frames of D PLP values, hidden widths as given, outdim classes; weights from a seed, or all zero.
#ifndef IVW_VPR_MLP_FIXTURE_H
#define IVW_VPR_MLP_FIXTURE_H

#include <random>
#include <vector>

#include "resloader_ivw_mlp.h"

namespace vpr_test {

struct Dnn {
    // widths: the output width of each layer (the last one at least outdim). zero: every weight and
    // bias 0 (all classes score alike).
    Dnn(int D, int M, const std::vector<int>& widths, int outdim, unsigned seed, bool zero = false) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 1.0f);
        const int L = static_cast<int>(widths.size());
        w.resize(L);
        b.resize(L);
        int in = D * M;
        for (int l = 0; l < L; ++l) {
            const int out = widths[l];
            for (int i = 0; i < out * in; ++i) w[l].push_back(zero ? 0.0f : g(rng) * 0.3f);
            for (int i = 0; i < out; ++i) b[l].push_back(zero ? 0.0f : g(rng) * 0.2f);
            m.weight_cols[l] = in;
            m.weight_rows[l] = out;
            in = out;
        }
        for (int j = 0; j < D; ++j) {
            mean.push_back(g(rng) * 0.5f);
            var.push_back(0.5f + 0.1f * static_cast<float>(j % 5));
        }
        for (int c = 0; c < outdim; ++c) prior.push_back(zero ? 0.5f : 0.2f + 0.3f * static_cast<float>(c));
        m.nlayers = L;
        m.fea_dim = D;
        m.outdim = outdim;
        bind();
    }
    void bind() {
        for (size_t l = 0; l < w.size(); ++l) {
            m.weights[l] = w[l].data();
            m.bias[l] = b[l].data();
        }
        m.mean = mean.data();
        m.var = var.data();
        m.prior = prior.data();
    }
    std::vector<std::vector<float> > w, b;
    std::vector<float> mean, var, prior;
    IVW::DNNMemResIvw m;
};

}  // namespace vpr_test

#endif
