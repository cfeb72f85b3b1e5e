// In-memory int8 fully-convolutional speaker resources for the model tests: random synthetic
// networks of the loader's record layout (layer 0 16-bit in panels of 4, an 8-bit 1 x 1 layer in
// panels of 8, inner 3 x 3 layers with the loader's Winograd kernels, the embedding layer and an
// optional classifier), and a keyword net. Exponents keep the activations inside the 8-bit range.
#ifndef IVW_VPR_FCNN_FIXTURE_H
#define IVW_VPR_FCNN_FIXTURE_H

#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ivector_fcnn_fix.h"
#include "res_keyword.h"

namespace fcnn_test {

struct Store {
    std::vector<std::unique_ptr<char[]>> blocks;
    template <class T>
    T* keep(const std::vector<T>& v) {
        blocks.emplace_back(new char[v.size() * sizeof(T) + 1]);
        memcpy(blocks.back().get(), v.data(), v.size() * sizeof(T));
        return reinterpret_cast<T*>(blocks.back().get());
    }
};

template <class T>
std::vector<T> rnd(size_t n, int lo, int hi, std::mt19937& g) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(g));
    return v;
}

// One network: L layers; chans[l] output channels of layer l (< L - 1), dim embedding values.
// Layer 1 is a 1 x 1 layer when one1x1, the other inner layers 3 x 3.
inline void fill_net(IVW::FullyCnnVectorFixRes& m, Store& s, int L, const std::vector<int>& chans, int dim, int classes,
                     unsigned seed, bool one1x1 = true) {
    std::mt19937 g(seed);
    m.nLayerNum = L;
    m.nDim = dim;
    m.pMean = s.keep(std::vector<int32_t>(40, 0));
    m.pVar = s.keep(std::vector<int32_t>(40, 1 << 13));
    for (int l = 0; l < L; ++l) {
        IVW::FullyCnnVectorFixLayer& y = m.layer[l];
        const int ic = l == 0 ? 1 : chans[l - 1], oc = l == L - 1 ? dim : chans[l];
        const int k = (l == 1 && one1x1) || l == L - 1 ? 1 : 3;
        y.nInChannel = ic;
        y.nOutChannel = oc;
        y.nKernelRow = y.nKernelCol = k;
        y.nPadRow = y.nPadCol = k / 2;
        const int depth = ic * k * k;
        y.nWeightRow = oc;
        y.nWeightCol = depth;
        y.pBias = s.keep(rnd<int32_t>(oc, -200, 200, g));
        std::vector<float> beta(oc), gamma(oc);
        for (int o = 0; o < oc; ++o) {
            beta[o] = static_cast<float>(g() % 41) - 20.0f;
            gamma[o] = 0.5f + static_cast<float>(g() % 100) / 100.0f;
        }
        y.pBnBeta = s.keep(beta);
        y.pBnGamma = s.keep(gamma);
        if (l == 0) {
            std::vector<short> plain = rnd<short>(oc * depth, -60, 60, g), packed(plain.size());
            for (int p = 0; p < oc / 4; ++p)
                for (int kk = 0; kk < depth; ++kk)
                    for (int c = 0; c < 4; ++c) packed[(p * depth + kk) * 4 + c] = plain[(p * 4 + c) * depth + kk];
            y.pWeight = s.keep(packed);
        } else if (l == L - 1) {
            y.pWeight = s.keep(rnd<signed char>(oc * depth, -60, 60, g));  // d1 x d0, row-major
        } else if (k == 1) {
            std::vector<signed char> plain = rnd<signed char>(oc * depth, -60, 60, g), packed(plain.size());
            for (int p = 0; p < oc / 8; ++p)
                for (int kk = 0; kk < depth; ++kk)
                    for (int c = 0; c < 8; ++c) packed[(p * depth + kk) * 8 + c] = plain[(p * 8 + c) * depth + kk];
            y.pWeight = s.keep(packed);
        } else {
            std::vector<signed char> plain = rnd<signed char>(oc * depth, -60, 60, g);
            y.pWeight = s.keep(plain);
            IVW::ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(plain.data(), y.winogradKernel,
                                                                                         ic, oc);
        }
        // Sums of a few hundred products of |60| x |127|: scaled back to the 8-bit range.
        m.biasQ[l] = {l == 0 ? 8 : 4, l == 0 ? 10 : 4};
        m.weightQ[l].nQ2 = l == 0 ? 0 : -4;
    }
    m.weightQ[1].nQ2 = 1;
    m.weightQ[L - 1].nQ2 = 4;
    m.biasQ[L - 1] = {8, 4};
    if (classes > 0) {
        const int stride = (dim + 31) / 32 * 32;
        m.pFcWeight = s.keep(rnd<int8_t>(classes * stride, -20, 20, g));
        m.pFcBias = s.keep(rnd<int32_t>(classes, -100, 100, g));
        m.nFcDim = classes;
    }
}

struct Resource {
    std::unique_ptr<IVW::FullyCnnFixModel> res{new IVW::FullyCnnFixModel(IVW::kFullyCnnVectorFix)};
    Store store;
    std::vector<std::string> names;
};

inline std::unique_ptr<Resource> make_resource(const std::vector<std::string>& keywords, int L,
                                               const std::vector<int>& chans, int dim, int classes, unsigned seed) {
    std::unique_ptr<Resource> r(new Resource());
    r->names = keywords;
    r->res->nKeywordNum = static_cast<int>(keywords.size());
    for (size_t k = 0; k < keywords.size(); ++k) {
        fill_net(r->res->res[k], r->store, L, chans, dim, classes, seed + static_cast<unsigned>(k));
        r->res->pKeyword[k] = const_cast<char*>(r->names[k].c_str());
        r->res->fThreshold[k] = 0.5f + static_cast<float>(k);
    }
    return r;
}

// A keyword net whose entries carry the given labels.
struct Keywords {
    explicit Keywords(const std::vector<std::string>& labels) : names(labels) {
        net.arc_count = net.label_count = static_cast<int>(labels.size());
        net.arcs = new IVW::KeyWord_Arc[labels.size()];
        net.labels = new char[labels.size()][IVW::kKeywordLabelSize];
        for (size_t i = 0; i < labels.size(); ++i) {
            memset(&net.arcs[i], 0, sizeof(IVW::KeyWord_Arc));
            net.arcs[i].state_count = 1;
            net.arcs[i].label_index = static_cast<int16_t>(i);
            memset(net.labels[i], 0, IVW::kKeywordLabelSize);
            strncpy(net.labels[i], labels[i].c_str(), IVW::kKeywordLabelSize - 1);
        }
    }
    IVW::KeywordNet net;
    std::vector<std::string> names;
};

inline IVW_VPR_SET entry(const char* type, void* data, int id = 0) {
    IVW_VPR_SET s;
    memset(&s, 0, sizeof s);
    s.pData = data;
    strncpy(s.szType, type, sizeof s.szType);
    s.nResID = id;
    return s;
}

}  // namespace fcnn_test

#endif
