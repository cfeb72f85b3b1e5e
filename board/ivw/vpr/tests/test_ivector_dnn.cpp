// The DNN i-vector model: posteriors, the Cholesky inverse on a known matrix and its failures, the
// statistics rules (state weights, fresh statistics per i-vector), keyword matching at start and
// flush, and the speaker-model contract as a table. Values against numpy are in ref_vpr.py.
#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

#include "cfg_vpr.h"
#include "ivector_dnn.h"
#include "vpr_codes.h"
#include "vpr_fixture.h"
#include "vpr_lpcc.h"

namespace {

using IVW::DNN_iVector;
using IVW::VprLPCC;
using vpr_test::Keyword;
using vpr_test::Mlp;
using vpr_test::record;
using vpr_test::VidModel;

const int kOut = 40;

std::vector<Keyword> two_keywords() {
    return {{"hello", {3, 7, 7, 11}, 0.3f, {}}, {"world", {2, 3, 20, 31, 39}, 0.4f, {}}};
}

// One started model with its resources, features and score frames of T frames.
struct Rig {
    explicit Rig(const std::vector<Keyword>& kws = two_keywords(), int R = 6, int T = 30)
        : vid(kws, R, 5), mlp(kOut), fea(24), model(&cfg), T(T) {
        vpr_test::fill_net(net, kws);
        for (int o = 0; o < kOut; ++o) mlp.prior[o] = static_cast<int16_t>(37 * o - 500);
        list = {record(&vid.res, "IVW_VID"), record(&mlp, "IVW_MLP"), record(&net, "IVW_KEYWORD")};
    }
    int start() { return model.start(list.data(), static_cast<int>(list.size())); }
    // T frames of filter banks and scores, the PLP frames of the whole span built.
    void feed(unsigned seed = 1) {
        fea.stop();
        for (int t = 0; t < T; ++t) {
            float fb[24];
            for (int j = 0; j < 24; ++j) fb[j] = 60.0f + 30.0f * sinf(0.3f * t * (seed + 1) + 0.7f * j);
            fea.push(fb);
            short scores[kOut];
            for (int o = 0; o < kOut; ++o) scores[o] = static_cast<short>(((o * 97 + t * 31 * seed) % 1024) - 512);
            model.push(scores);
        }
        fea.build_plp(0, T);
    }
    VidModel vid;
    Mlp mlp;
    IVW::KeywordNet net;
    std::vector<IVW_VPR_SET> list;
    VprLPCC fea;
    CFG_VPR cfg;
    DNN_iVector model;
    int T;
};

TEST(VprMatrix, CholeskyAndInverseOfAKnownMatrix) {
    float a[4] = {4, 2, 2, 3}, l[4] = {9, 9, 9, 9};
    ASSERT_EQ(IVW::is_decompose(a, l, 2), 0);
    EXPECT_FLOAT_EQ(l[0], 2.0f);
    EXPECT_EQ(l[1], 0.0f);
    EXPECT_FLOAT_EQ(l[2], 1.0f);
    EXPECT_FLOAT_EQ(l[3], sqrtf(2.0f));
    float b[4];
    ASSERT_EQ(IVW::invert_matrix(a, b, 2), 0);
    const float want[4] = {0.375f, -0.25f, -0.25f, 0.5f};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(b[i], want[i], 1e-6) << i;
    // A is left holding L⁻¹.
    EXPECT_NEAR(a[0], 0.5f, 1e-7);
    EXPECT_NEAR(a[2], -0.5f / sqrtf(2.0f), 1e-6);
    EXPECT_EQ(a[1], 0.0f);
}

TEST(VprMatrix, FailuresOfTheFactorAndTheTriangularInverse) {
    struct Case {
        std::vector<float> a;
        int n;
        int ret;
    } cases[] = {
        {{0, 1, 1, 2}, 2, 1},   // zero leading pivot
        {{-1, 0, 0, 1}, 2, 1},  // negative leading pivot
        {{1, 2, 2, 1}, 2, 1},   // indefinite: second pivot 1 - 4 < 0
        {{1, 1, 1, 1}, 2, 1},   // singular: second pivot 0
        {{2, 0, 0, 0, 3, 0, 0, 0, 1}, 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> a(c.a), l(c.a.size()), b(c.a.size());
        EXPECT_EQ(IVW::is_decompose(a.data(), l.data(), c.n), c.ret) << c.a[0] << " " << c.a[1];
        EXPECT_EQ(IVW::invert_matrix(a.data(), b.data(), c.n), c.ret);
    }
    float l[4] = {1e-31f, 0, 5, 2}, x[4];
    EXPECT_EQ(IVW::tri_invert(l, x, 2), 1);
    for (float v : l) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(IVW::init_matrix(nullptr, 2, 2), -1);
}

TEST(VprIvector, PosteriorsAreNormalisedExponentials) {
    std::vector<Keyword> kws = {{"k", {1, 4}, 0.5f, {}}};
    Rig rig(kws);
    rig.mlp.prior[1] = 0;
    rig.mlp.prior[4] = 1024;
    ASSERT_EQ(rig.start(), 0);
    short scores[kOut] = {};
    scores[1] = 256;  // e^1
    scores[4] = 0;    // e^(-1024/4/256) = e^-1
    ASSERT_EQ(rig.model.push(scores), 0);
    const float* p = rig.model.get_post_at(0);
    const double e = exp(1.0), ie = exp(-1.0);
    EXPECT_NEAR(p[0], e / (e + ie), 1e-6);
    EXPECT_NEAR(p[1], ie / (e + ie), 1e-6);
    // Scores so low that every exponential is 0 in single precision: stored as they are.
    scores[1] = scores[4] = -32768;
    rig.mlp.prior[1] = rig.mlp.prior[4] = 32767;
    ASSERT_EQ(rig.model.push(scores), 0);
    EXPECT_EQ(rig.model.get_post_at(1)[0], 0.0f);
    EXPECT_EQ(rig.model.get_post_at(1)[1], 0.0f);
    EXPECT_EQ(rig.model.push(nullptr), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(rig.model.get_post_end(), 2);
}

TEST(VprIvector, EachIvectorStartsFromZeroStatistics) {
    Rig rig;
    ASSERT_EQ(rig.start(), 0);
    rig.feed();
    std::vector<float> first(6), second(6), after_reset(6);
    ASSERT_EQ(rig.model.calculate_ivector(&rig.fea, 1, 1, 0, rig.T, first.data()), 0);
    ASSERT_EQ(rig.model.calculate_ivector(&rig.fea, 1, 1, 0, rig.T, second.data()), 0);
    rig.model.reset();
    ASSERT_EQ(rig.model.calculate_ivector(&rig.fea, 1, 1, 0, rig.T, after_reset.data()), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, after_reset);
    float norm = 0;
    for (float v : first) norm += v * v;
    EXPECT_GT(norm, 0.0f);
    EXPECT_EQ(rig.model.calculate_ivector(&rig.fea, 1, -1, 0, rig.T, first.data()), WVPR_ERROR_INVALID_PARA_VALUE);
    // Entry 0 has 3 states, keyword 1 has 5.
    EXPECT_EQ(rig.model.calculate_ivector(&rig.fea, 1, 0, 0, rig.T, first.data()), IVW::kVprUnmatchedRes);
}

TEST(VprIvector, StatesBelowTheWeightFloorAreLeftOutOfThePrecisionAndLinearTerm) {
    std::vector<float> base, changed;
    for (float w : {1e-6f, 1e-4f}) {
        std::vector<Keyword> kws = {{"k", {1, 4, 9}, 0.5f, {0.5f, w, 0.5f}}};
        std::vector<float> out[2];
        for (int variant = 0; variant < 2; ++variant) {
            Rig rig(kws);
            if (variant == 1) {
                // State 1's matrices changed: matters only when its weight counts.
                const int R = 6, D = 39;
                for (int i = 0; i < R * D; ++i) rig.vid.tv[0][R * D + i] += 0.3f;
                for (int i = 0; i < R; ++i) rig.vid.tvt[0][R * R + i * R + i] += 2.0f;
            }
            ASSERT_EQ(rig.start(), 0);
            rig.feed();
            out[variant].resize(6);
            int index = -2;
            ASSERT_EQ(rig.model.flush(&rig.fea, "k", 1, 0, rig.T, index, out[variant].data()), 0);
            EXPECT_EQ(index, 0);
        }
        if (w < 1e-5f) {
            EXPECT_EQ(out[0], out[1]) << "weight " << w;
        } else {
            EXPECT_NE(out[0], out[1]) << "weight " << w;
        }
    }
}

TEST(VprIvector, NotPositiveDefinitePrecisionFailsWith90012) {
    Rig rig;
    for (float& v : rig.vid.tvt[0]) v = -v - 1.0f;
    ASSERT_EQ(rig.start(), 0);
    rig.feed();
    std::vector<float> out(6, 42.0f);
    int index = 7;
    EXPECT_EQ(rig.model.flush(&rig.fea, "hello", 5, 0, rig.T, index, out.data()), IVW::kVprInvertFail);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(out, std::vector<float>(6, 42.0f));
    EXPECT_EQ(rig.model.get_post_end(), 0);
}

TEST(VprIvector, StartMatchesKeywordsAgainstTheSpeakerModel) {
    // State count of the keyword entry differs from the model's.
    {
        Rig rig;
        rig.vid.res.nWeightDim[1] = 4;
        EXPECT_EQ(rig.start(), IVW::kVprUnmatchedRes);
    }
    // A state id beyond the acoustic model's outputs would index past the scores and priors.
    {
        Rig rig({{"hello", {3, 40}, 0.3f, {}}});
        EXPECT_EQ(rig.start(), IVW::kVprUnmatchedRes);
    }
    {
        Rig rig({{"hello", {-1, 5}, 0.3f, {}}});
        EXPECT_EQ(rig.start(), IVW::kVprUnmatchedRes);
    }
    // No keyword entry carries a model's name: no state, no model.
    {
        Rig rig;
        strcpy(rig.net.labels[0], "other");
        strcpy(rig.net.labels[1], "others");
        EXPECT_EQ(rig.start(), IVW::kVprNoResource);
    }
    // Missing or empty resources.
    {
        Rig rig;
        rig.list[1].pData = nullptr;
        EXPECT_EQ(rig.start(), IVW::kVprNoResource);
        rig.list[1] = record(&rig.net, "IVW_KEYWORD");
        EXPECT_EQ(rig.start(), IVW::kVprNoResource);
        EXPECT_EQ(rig.model.start(nullptr, 3), IVW::kVprNoResource);
    }
    // A speaker model wider than the PLP frames.
    {
        Rig rig;
        rig.vid.res.nFeaDim = 40;
        EXPECT_EQ(rig.start(), IVW::kVprNoResource);
    }
    // A keyword resource without data is skipped.
    {
        Rig rig;
        rig.list.insert(rig.list.begin() + 2, record(nullptr, "IVW_KEYWORD"));
        EXPECT_EQ(rig.start(), 0);
    }
}

// The contract every speaker model keeps (kind 0 here; later kinds join the table).
TEST(VprSpeakerModelContract, StartFlushStopRestart) {
    struct Step {
        const char* what;
        const char* keyword;
        int ret;
        int index;
    } steps[] = {
        {"known keyword", "world", 0, 1},
        {"unknown keyword", "nobody", 0, -1},
        {"every keyword", "undefine", 0, 1},
        {"no keyword", nullptr, 0, 1},
        {"keyword of the model without an entry", "hello", 0, -1},
    };
    Rig rig;
    strcpy(rig.net.labels[0], "unrelated");  // "hello" gets no keyword entry
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.model.get_dim(), 6);
    std::vector<float> reference;
    for (int round = 0; round < 2; ++round) {
        for (const Step& s : steps) {
            rig.feed();
            std::vector<float> out(6, 0.0f);
            int index = 99;
            const int len = s.keyword ? static_cast<int>(strlen(s.keyword)) : 0;
            EXPECT_EQ(rig.model.flush(&rig.fea, s.keyword, len, 0, rig.T, index, out.data()), s.ret) << s.what;
            EXPECT_EQ(index, s.index) << s.what;
            EXPECT_EQ(rig.model.get_post_end(), 0) << s.what;
            if (index == 1 && reference.empty()) reference = out;
            if (index == 1) {
                EXPECT_EQ(out, reference) << s.what << " round " << round;
            }
            rig.model.reset();
        }
        const char* name = nullptr;
        float thr = 0;
        EXPECT_EQ(rig.model.get_keyword_info(1, &name, thr), 0);
        EXPECT_STREQ(name, "world");
        EXPECT_FLOAT_EQ(thr, 0.4f);
        EXPECT_EQ(rig.model.get_keyword_info(2, &name, thr), WVPR_ERROR_INVALID_PARA);
        const IVW::PldaRes* plda = nullptr;
        rig.model.get_plda_res(&plda, 1);
        EXPECT_NE(plda, nullptr);
        char buf[8] = "x";
        EXPECT_EQ(rig.model.get_age_gender_rlt(buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "x");
        // Stop, then a flush finds no model; a restart works as the first start.
        CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 3;
        EXPECT_EQ(rig.model.stop(), 0);
        EXPECT_EQ(rig.cfg.wvpr_param_nPaddingFrame, 3);
        CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 0;
        int index = 5;
        std::vector<float> out(6);
        EXPECT_EQ(rig.model.flush(&rig.fea, "world", 5, 0, rig.T, index, out.data()), WVPR_ERROR_NOT_START);
        EXPECT_EQ(index, -1);
        const short scores[kOut] = {};
        EXPECT_EQ(rig.model.push(scores), WVPR_ERROR_NOT_START);
        ASSERT_EQ(rig.start(), 0);
    }
}

}  // namespace
