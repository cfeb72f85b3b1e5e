// The int8 fully-convolutional speaker model (kind 3): start and its checks, keyword selection, the
// 256-frame cap, the heads and their text, and the fixes (buffers sized from every bound resource,
// keyword copies bounded, file shapes validated, no frame left after pooling).
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fcnn_fixture.h"
#include "vpr_codes.h"

namespace {

using fcnn_test::entry;
using fcnn_test::Keywords;
using fcnn_test::make_resource;

struct Features {
    explicit Features(int frames) : fea(40) {
        CFG_VPR::get_inst().wvpr_param_nIvectorType = 3;
        for (int t = 0; t < frames; ++t) {
            int32_t frame[40];
            for (int j = 0; j < 40; ++j)
                frame[j] = static_cast<int32_t>(600.0 * sin(0.37 * t + 0.91 * j) + 40 * j - 700);
            float f[40];
            memcpy(f, frame, sizeof f);
            fea.push(f);
        }
    }
    IVW::VprLPCC fea;
};

TEST(VprFcnnFix, HeadProbabilities) {
    const struct {
        std::vector<float> scores;
        std::vector<float> expect;
    } cases[] = {
        {{9.5f, 0.2f}, {22026.0f / 22028.7183f, 2.7183f / 22028.7183f}},
        {{-10.5f, 0.0f}, {0.0f, 1.0f}},  // -10.5 + 11 truncates to index 0, which weighs 0
        {{-50.0f, -1.0f, 0.5f}, {0.0f, 1.0f / 3.7183f, 2.7183f / 3.7183f}},
        {{-8.0f, -9.0f}, {0.0f, 0.0f}},  // every weight 0: no division by zero
        {{40.0f, 9.2f}, {0.5f, 0.5f}},   // clamped to index 20
    };
    for (const auto& c : cases) {
        std::vector<float> p(c.scores.size(), -1.0f);
        IVW::fcnn_head_probabilities(c.scores.data(), static_cast<int>(p.size()), p.data());
        for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(c.expect[i], p[i], 1e-6) << c.scores[0] << " " << i;
    }
}

struct Kind3 : ::testing::Test {
    Kind3() : model(&cfg) {}
    CFG_VPR cfg;
    IVW::FulllyCnnFix_iVector model;
};

TEST_F(Kind3, SpeakerEmbeddingKeywordSelectionAndCap) {
    auto vpr = make_resource({"kwA", "kwB"}, 6, {4, 8, 8, 8, 8}, 16, 0, 7);
    Keywords kw({"kwB", "other", "kwA"});
    auto gender = make_resource({"g"}, 6, {4, 8, 8, 8, 8}, 16, 2, 70);
    IVW_VPR_SET list[] = {entry("IVW_VPR_MLP", vpr->res.get()), entry("IVW_KEYWORD", &kw.net),
                          entry("IVW_GENDER_MLP", gender->res.get())};
    ASSERT_EQ(0, model.start(list, 3));
    EXPECT_EQ(16, model.get_dim());
    const char* name = nullptr;
    float th = 0;
    EXPECT_EQ(0, model.get_keyword_info(1, &name, th));
    EXPECT_STREQ("kwB", name);
    EXPECT_FLOAT_EQ(1.5f, th);

    Features f(300);
    std::vector<float> e300(16, 9.0f), e256(16, 9.0f), e100(16, 9.0f);
    int index = 5;
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 300, index, e300.data()));
    EXPECT_EQ(0, index);
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 256, index, e256.data()));
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 100, index, e100.data()));
    EXPECT_EQ(e256, e300);  // only the first 256 frames of a longer span count
    EXPECT_NE(e100, e256);
    double energy = 0;
    for (float v : e300) energy += fabs(v);
    EXPECT_GT(energy, 0.01);

    // A keyword the resource lacks: index -1, output untouched.
    std::vector<float> untouched(16, 9.0f);
    ASSERT_EQ(0, model.flush(&f.fea, "nope", 4, 0, 100, index, untouched.data()));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(std::vector<float>(16, 9.0f), untouched);

    // "undefine": every keyword present among the records in turn, the last (kwB) stays; index K - 1.
    std::vector<float> all(16), b(16);
    ASSERT_EQ(0, model.flush(&f.fea, "undefine", 8, 0, 120, index, all.data()));
    EXPECT_EQ(1, index);
    ASSERT_EQ(0, model.flush(&f.fea, "kwB", 3, 0, 120, index, b.data()));
    EXPECT_EQ(b, all);

    // The gender head ran at every flush: two probabilities summing to 1.
    const float* h = model.head_results();
    EXPECT_NEAR(1.0f, h[0] + h[1], 1e-5);
    char text[200];
    model.get_age_gender_rlt(text, sizeof text);
    float fe = -1, ma = -1;
    ASSERT_EQ(2, sscanf(text, ",{\"gender\":[{\"female\":\"%f\",\"male\":\"%f\"}]}", &fe, &ma)) << text;
    EXPECT_NEAR(h[0], fe, 1e-4);
    EXPECT_EQ(std::string(text).size(),
              std::string(",{\"gender\":[{\"female\":\"0.0000\",\"male\":\"0.0000\"}]}").size());

    // An empty span and one that leaves no frame after the 2 x 2 average pooling.
    EXPECT_EQ(IVW::kVprNoFrames, model.flush(&f.fea, "kwA", 3, 10, 10, index, e100.data()));
    EXPECT_EQ(IVW::kVprNoFrames, model.flush(&f.fea, "kwA", 3, 10, 11, index, e100.data()));
    EXPECT_EQ(0, model.stop());
    EXPECT_EQ(0, model.get_dim());
}

TEST_F(Kind3, StartListOfTwoFillsNoKeywordRecord) {
    auto vpr = make_resource({"kwA"}, 6, {4, 8, 8, 8, 8}, 8, 0, 8);
    Keywords kw({"kwA"});
    IVW_VPR_SET list[] = {entry("IVW_VPR_MLP", vpr->res.get()), entry("IVW_KEYWORD", &kw.net)};
    ASSERT_EQ(0, model.start(list, 2));
    Features f(60);
    std::vector<float> out(8, 4.0f);
    int index = 7;
    ASSERT_EQ(0, model.flush(&f.fea, "undefine", 8, 0, 60, index, out.data()));
    EXPECT_EQ(0, index);                                                    // K - 1
    EXPECT_EQ(std::vector<float>(8, 4.0f), out);                            // nothing computed
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 60, index, out.data()));  // named keywords need no record
    EXPECT_NE(std::vector<float>(8, 4.0f), out);
}

// Eight layers: no pooling after layers 2 and 4 (widths 20, 10, 10, 5, 5, 2, 1).
TEST_F(Kind3, EightLayers) {
    auto vpr = make_resource({"kwA"}, 8, {4, 8, 8, 8, 8, 8, 8}, 8, 0, 9);
    Keywords kw({"kwA"});
    IVW_VPR_SET list[] = {entry("IVW_VPR_MLP", vpr->res.get()), entry("IVW_KEYWORD", &kw.net),
                          entry("IVW_KEYWORD", nullptr)};
    ASSERT_EQ(0, model.start(list, 3));
    Features f(40);
    std::vector<float> out(8);
    int index = 0;
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 40, index, out.data()));
    EXPECT_EQ(20, model.frames());
}

// An age-only start had no resource to size the buffers from; heads larger than the speaker network
// overran buffers sized from the speaker only. Both now run (ASan would see an overrun).
TEST_F(Kind3, HeadsOnlyAndLargerHeads) {
    auto age = make_resource({"a"}, 6, {8, 16, 16, 16, 16}, 32, 3, 11);
    IVW_VPR_SET only_age[] = {entry("IVW_CNN_AGE", age->res.get())};
    ASSERT_EQ(0, model.start(only_age, 1));
    Features f(256);
    int index = 3;
    ASSERT_EQ(0, model.flush(&f.fea, nullptr, 0, 0, 256, index, nullptr));
    EXPECT_EQ(3, index);
    const float* h = model.head_results();
    EXPECT_NEAR(1.0f, h[3] + h[4] + h[5], 1e-5);
    char text[200];
    model.get_age_gender_rlt(text, sizeof text);
    float c = -1, m = -1, o = -1;
    ASSERT_EQ(3, sscanf(text, ",{\"age\":[{\"child\":\"%f\",\"middle\":\"%f\",\"old\":\"%f\"}]}", &c, &m, &o)) << text;
    EXPECT_NEAR(h[5], o, 1e-4);
    char small[20];
    memset(small, 'x', sizeof small);
    model.get_age_gender_rlt(small, sizeof small);
    EXPECT_EQ(18u, strlen(small));  // size minus the terminator minus 1

    auto vpr = make_resource({"kwA"}, 6, {4, 8, 8, 8, 8}, 8, 0, 12);
    auto gender = make_resource({"g"}, 6, {8, 16, 16, 16, 16}, 32, 2, 13);
    Keywords kw({"kwA"});
    IVW_VPR_SET list[] = {entry("IVW_VPR_MLP", vpr->res.get()), entry("IVW_KEYWORD", &kw.net),
                          entry("IVW_GENDER_MLP", gender->res.get()), entry("IVW_CNN_AGE", age->res.get())};
    ASSERT_EQ(0, model.start(list, 4));
    std::vector<float> out(8);
    ASSERT_EQ(0, model.flush(&f.fea, "kwA", 3, 0, 256, index, out.data()));
    model.get_age_gender_rlt(text, sizeof text);
    EXPECT_EQ(0, strncmp(text, ",{\"gender\"", 10)) << text;
    EXPECT_NE(nullptr, strstr(text, "}]},{\"age\":[{\"child\":\"")) << text;
}

// More matching keyword entries than the model has keywords: copies stop at its K records.
TEST_F(Kind3, KeywordCopiesBounded) {
    auto vpr = make_resource({"kwA"}, 6, {4, 8, 8, 8, 8}, 8, 0, 14);
    Keywords kw({"kwA", "kwA", "kwA", "kwA"});
    Keywords kw2({"kwA", "kwA"});
    IVW_VPR_SET list[] = {entry("IVW_VPR_MLP", vpr->res.get()), entry("IVW_KEYWORD", &kw.net),
                          entry("IVW_KEYWORD", &kw2.net), entry("IVW_KEYWORD", &kw.net)};
    ASSERT_EQ(0, model.start(list, 4));
    Features f(50);
    std::vector<float> out(8, 0.0f);
    int index = -5;
    ASSERT_EQ(0, model.flush(&f.fea, "undefine", 8, 0, 50, index, out.data()));
    EXPECT_EQ(0, index);
    EXPECT_NE(std::vector<float>(8, 0.0f), out);
}

TEST_F(Kind3, StartRefusals) {
    auto good = make_resource({"kwA"}, 6, {4, 8, 8, 8, 8}, 8, 2, 15);
    auto broken = make_resource({"kwA", "kwB"}, 6, {4, 8, 8, 8, 8}, 8, 0, 16);
    broken->res->res[1].layer[3].nInChannel = 4;  // the channel chain of the second network breaks
    auto noclass = make_resource({"g"}, 6, {4, 8, 8, 8, 8}, 8, 0, 17);
    auto toomany = make_resource({"g"}, 6, {4, 8, 8, 8, 8}, 8, 4, 18);  // four classes, three result slots
    IVW::FullyCnnFixModel other_kind(IVW::kFullyCnnVectorFloat);
    const struct {
        const char* what;
        std::vector<IVW_VPR_SET> list;
    } cases[] = {
        {"nothing", {entry("IVW_KEYWORD", nullptr)}},
        {"null speaker", {entry("IVW_VPR_MLP", nullptr)}},
        {"null gender", {entry("IVW_VPR_MLP", good->res.get()), entry("IVW_GENDER_MLP", nullptr)}},
        {"null age", {entry("IVW_CNN_AGE", nullptr)}},
        {"broken network", {entry("IVW_VPR_MLP", broken->res.get())}},
        {"head without classifier", {entry("IVW_GENDER_MLP", noclass->res.get())}},
        {"head with more classes than slots", {entry("IVW_CNN_AGE", toomany->res.get())}},
        {"model of another kind", {entry("IVW_VPR_MLP", &other_kind)}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IVW::kVprNoResource, model.start(c.list.data(), static_cast<int>(c.list.size()))) << c.what;
    IVW_VPR_SET ok[] = {entry("IVW_GENDER_MLP", good->res.get())};
    EXPECT_EQ(0, model.start(ok, 1));
}

}  // namespace
