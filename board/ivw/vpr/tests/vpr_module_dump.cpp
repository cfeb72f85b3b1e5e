// Writes the inputs and outputs of the attribute classifier and of the PLDA comparison for
// ref_vpr_module.py, one "tag values..." line each:
//   vpr_module_dump mlp LAYERS SPAN...   a classifier (LAYERS 1 or 2) flushed over spans of the given
//                                        lengths in a row: the model, each span's PLP frames, the
//                                        class scores after each flush
//   vpr_module_dump plda N               two embeddings of N floats and PLDA parameters: the score of
//                                        the formula and the best score of a verification pass
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "resloader_ivw_vpr.h"
#include "vpr_fixture.h"
#include "vpr_lpcc.h"
#include "vpr_mlp.h"
#include "vpr_mlp_fixture.h"
#include "wvid_inst.h"

namespace {

void row(const char* tag, const float* v, int n) {
    printf("%s", tag);
    for (int i = 0; i < n; ++i) printf(" %.9g", static_cast<double>(v[i]));
    printf("\n");
}

int dump_mlp(int layers, const std::vector<int>& spans) {
    const int D = 13, M = 5;
    vpr_test::Dnn dnn(D, M, layers == 1 ? std::vector<int>{3} : std::vector<int>{24, 3}, 3, 11);
    printf("dims %d %d %d\n", D, M, layers);
    for (int l = 0; l < layers; ++l) {
        printf("layer %d %d\n", dnn.m.weight_rows[l], dnn.m.weight_cols[l]);
        row("w", dnn.w[l].data(), static_cast<int>(dnn.w[l].size()));
        row("b", dnn.b[l].data(), static_cast<int>(dnn.b[l].size()));
    }
    row("mean", dnn.mean.data(), D);
    row("var", dnn.var.data(), D);
    row("prior", dnn.prior.data(), 3);
    IVW_VPR_SET rec = vpr_test::record(&dnn.m, "IVW_AGE");
    IVW::wVprMlpBase mlp;
    if (mlp.start(&rec, 1) != 0) return fprintf(stderr, "start failed\n"), 1;
    IVW::VprLPCC fea(24);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(20.0f, 400.0f);
    for (int T : spans) {
        fea.stop();
        float fb[24];
        for (int t = 0; t < T; ++t) {
            for (float& v : fb) v = u(rng);
            fea.push(fb);
        }
        fea.build_plp(0, T);
        printf("span %d %d\n", fea.get_plp_begin(), fea.get_plp_end());
        for (int t = fea.get_plp_begin(); t < fea.get_plp_end(); ++t) row("plp", fea.get_plp_at(t), IVW::kPlpDim);
        if (mlp.flush(&fea) != 0) return fprintf(stderr, "flush failed\n"), 1;
        row("out", mlp.get_out_fea(), mlp.get_out_dim());
    }
    return 0;
}

// A model that hands out one embedding and its keyword's PLDA record.
struct Fixed : IVW::IVectorBase {
    int start(const IVW_VPR_SET*, int) override { return 0; }
    int stop() override { return 0; }
    int push(const short*) override { return 0; }
    int flush(const IVW::VprLPCC*, const char*, int, int, int, int& k, float* out) override {
        k = 0;
        for (size_t i = 0; i < vec.size(); ++i) out[i] = vec[i];
        return 0;
    }
    int get_dim() override { return static_cast<int>(vec.size()); }
    void get_plda_res(const IVW::PldaRes** out, int) override { *out = &plda; }
    int reset() override { return 0; }
    int get_keyword_info(int, const char** name, float& t) override { return *name = "k", t = 0.0f, 0; }
    int get_age_gender_rlt(char*, int) override { return 0; }
    std::vector<float> vec;
    IVW::PldaRes plda;
};

int dump_plda(int n) {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    auto draw = [&](int count) {
        std::vector<float> v(static_cast<size_t>(count));
        for (float& x : v) x = g(rng);
        return v;
    };
    const std::vector<float> a = draw(n), b = draw(n), mu = draw(n), mean = draw(n), vv = draw(n * n), P = draw(n * n),
                             Q = draw(n * n);
    row("a", a.data(), n);
    row("b", b.data(), n);
    row("mu", mu.data(), n);
    row("pldamean", mean.data(), n);
    row("vv", vv.data(), n * n);
    row("P", P.data(), n * n);
    row("Q", Q.data(), n * n);
    IVW::PldaRes r;
    r.mu = mu.data();
    r.pldamean = mean.data();
    r.vv = vv.data();
    r.P = P.data();
    r.Q = Q.data();
    const float s = IVW::wVidInst::plda_score(a.data(), b.data(), n, r);
    printf("score %.9g\n", static_cast<double>(s));
    // The same through a verification pass: b enrolled, a the new embedding.
    CFG_VPR cfg;
    Fixed* model = new Fixed();
    model->vec = a;
    model->plda = r;
    IVW::wVidInst vid(&cfg, nullptr, model);
    cfg.wvpr_param_plda = true;
    const IVW_VPR_SET one = vpr_test::record(nullptr, "IVW_VID");
    if (vid.start(&one, 1) != 0) return 1;
    IVW::IvecResIvw enrolled;
    enrolled.nDim = n;
    enrolled.pMean = new float[static_cast<size_t>(n)];
    for (int i = 0; i < n; ++i) enrolled.pMean[i] = b[static_cast<size_t>(i)];
    const IVW_VPR_SET e = vpr_test::record(&enrolled, "IVW_IVECTOR", 3);
    vid.enroll_ivector(&e, 1);
    IVW::VprLPCC fea(24);
    if (vid.flush(&fea, "k", 1, 0, 1) != 0) return 1;
    printf("pass %.9g\n", static_cast<double>(vid.best_score()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mlp" && argc > 3) {
        std::vector<int> spans;
        for (int i = 3; i < argc; ++i) spans.push_back(atoi(argv[i]));
        return dump_mlp(atoi(argv[2]), spans);
    }
    if (mode == "plda" && argc == 3) return dump_plda(atoi(argv[2]));
    fprintf(stderr, "usage: vpr_module_dump mlp LAYERS SPAN... | plda N\n");
    return 2;
}
