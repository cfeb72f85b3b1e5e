// In-memory voiceprint resources for the model tests: a speaker model (IVW_VID layout) of K
// keywords over D = 39 and R, an acoustic-model stand-in with 16-bit priors (IVW_MLP), and a
// keyword net (IVW_KEYWORD) whose entries carry state ids and labels. Values are synthetic.
#ifndef IVW_VPR_FIXTURE_H
#define IVW_VPR_FIXTURE_H

#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "res_keyword.h"
#include "resloader_ivw_mlp.h"
#include "resloader_ivw_vpr.h"
#include "wvpr_api.h"

namespace vpr_test {

struct Mlp : IVW::IvwMemResBase {
    explicit Mlp(int outdim) : prior(static_cast<size_t>(outdim), 0) {}
    void* get_prior() override { return prior.data(); }
    int get_outdim() override { return static_cast<int>(prior.size()); }
    int get_fea_dim() override { return 0; }
    std::vector<int16_t> prior;
};

struct Keyword {
    std::string name;
    std::vector<short> states;  // as the keyword entry lists them (repeats allowed)
    float threshold;
    std::vector<float> weight;  // one per distinct state
};

// The speaker model: per keyword the means (S × D), TV (S blocks of R × D) and TVT (S blocks of
// R × R, each symmetric positive semi-definite so that L stays positive definite).
struct VidModel {
    VidModel(const std::vector<Keyword>& kws, int R, unsigned seed, int D = 39) : keywords(kws) {
        std::mt19937 rng(seed);
        std::normal_distribution<float> g(0.0f, 1.0f);
        res.nFeaDim = D;
        res.nModelNum = static_cast<int>(kws.size());
        res.nTRowRatio = R;
        names.resize(kws.size());
        weight.resize(kws.size());
        mean.resize(kws.size());
        tv.resize(kws.size());
        tvt.resize(kws.size());
        for (size_t k = 0; k < kws.size(); ++k) {
            std::vector<short> distinct(kws[k].states);
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            const int S = static_cast<int>(distinct.size());
            names[k] = kws[k].name;
            weight[k] = kws[k].weight.empty() ? std::vector<float>(static_cast<size_t>(S), 0.5f) : kws[k].weight;
            for (int i = 0; i < S * D; ++i) mean[k].push_back(g(rng) * 2.0f);
            for (int i = 0; i < S * R * D; ++i) tv[k].push_back(g(rng) * 0.05f);
            for (int c = 0; c < S; ++c) {
                std::vector<float> a(static_cast<size_t>(R) * R);
                for (float& v : a) v = g(rng) * 0.1f;
                for (int i = 0; i < R; ++i)
                    for (int j = 0; j < R; ++j) {
                        float s = 0;
                        for (int m = 0; m < R; ++m) s += a[i * R + m] * a[j * R + m];
                        tvt[k].push_back(s);
                    }
            }
            res.pName[k] = &names[k][0];
            res.nWeightDim[k] = S;
            res.fThreshold[k] = kws[k].threshold;
        }
        bind();
    }
    void bind() {
        for (size_t k = 0; k < keywords.size(); ++k) {
            res.pWeight[k] = weight[k].data();
            res.pMean[k] = mean[k].data();
            res.pTVar[k] = tv[k].data();
            res.pTVarTTrans[k] = tvt[k].data();
        }
    }
    std::vector<Keyword> keywords;
    std::vector<std::string> names;
    std::vector<std::vector<float> > weight, mean, tv, tvt;
    IVW::VprMemResIvw res;
};

// A keyword net with one entry per keyword (label = name).
inline void fill_net(IVW::KeywordNet& net, const std::vector<Keyword>& kws) {
    const int n = static_cast<int>(kws.size());
    net.arcs = new IVW::KeyWord_Arc[n];
    net.labels = new char[n][IVW::kKeywordLabelSize];
    net.arc_count = net.label_count = n;
    for (int i = 0; i < n; ++i) {
        memset(&net.arcs[i], 0, sizeof(IVW::KeyWord_Arc));
        for (size_t s = 0; s < kws[i].states.size(); ++s) net.arcs[i].states[s] = kws[i].states[s];
        net.arcs[i].state_count = static_cast<int16_t>(kws[i].states.size());
        net.arcs[i].label_index = static_cast<int16_t>(i);
        memset(net.labels[i], 0, IVW::kKeywordLabelSize);
        strncpy(net.labels[i], kws[i].name.c_str(), IVW::kKeywordLabelSize - 1);
    }
}

inline IVW_VPR_SET record(void* data, const char* type, int id = 1) {
    IVW_VPR_SET r;
    memset(&r, 0, sizeof(r));
    r.pData = data;
    strncpy(r.szType, type, sizeof(r.szType) - 1);
    r.nResID = id;
    return r;
}

}  // namespace vpr_test

#endif
