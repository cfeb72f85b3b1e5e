// The voiceprint module above its models: the attribute classifiers' refusals, the verification
// instance's scoring and fragments, the instance's mode decision, span, result text and parameters,
// and the flat interface. The classifier and PLDA arithmetic are checked against numpy in
// ref_vpr_module.py.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ivw_test_util.h"
#include "resloader_ivw_vpr.h"
#include "vpr_codes.h"
#include "vpr_fixture.h"
#include "vpr_inst.h"
#include "vpr_mlp.h"
#include "vpr_mlp_fixture.h"
#include "wvid_inst.h"
#include "wvpr_api.h"

namespace {

using IVW::VprInst;
using IVW::wVidInst;
using IVW::wVprMlpBase;
using vpr_test::Dnn;
using vpr_test::record;

// Saves a copy of the process-wide configuration before the test body and writes it back
// afterwards, so a test that calls the flat interface or changes a parameter cannot alter what the
// next one starts from.
class VprLog : public ivw_test::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        saved_ = CFG_VPR::get_inst();
        open_log(0);
    }
    void TearDown() override {
        // get_inst() hands out a reference, so this assignment overwrites the shared object
        // itself, before the base class closes down.
        CFG_VPR::get_inst() = saved_;
        LogTest::TearDown();
    }
    CFG_VPR saved_;
};

// ---- classifiers --------------------------------------------------------------------------------

TEST(VprMlp, RefusalsOfStateAndArguments) {
    // The arguments are the frame width, the number of context frames, the layer widths, the class
    // count and a last number, in the order the table below uses them.
    Dnn dnn(13, 3, {16, 2}, 2, 1);
    IVW_VPR_SET rec = record(&dnn.m, "IVW_GENDER");
    wVprMlpBase mlp;
    IVW::VprLPCC fea(24);
    // A classifier that was not started refuses flush and reset by state, even though the features
    // passed here are valid.
    EXPECT_EQ(mlp.flush(&fea), WVPR_ERROR_NOT_START);
    EXPECT_EQ(mlp.reset(), WVPR_ERROR_NOT_START);
    EXPECT_EQ(mlp.start(nullptr, 1), WVPR_ERROR_NULL_HANDLE);
    // A classifier takes exactly one record: counts of 2 and 0 are both refused, and neither
    // refusal leaves it started, since the start with 1 below succeeds.
    EXPECT_EQ(mlp.start(&rec, 2), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(mlp.start(&rec, 0), WVPR_ERROR_INVALID_PARA_VALUE);
    ASSERT_EQ(mlp.start(&rec, 1), 0);
    EXPECT_EQ(mlp.start(&rec, 1), WVPR_ERROR_ALREADY_START);
    EXPECT_EQ(mlp.flush(nullptr), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(mlp.get_out_dim(), 2);
    // Reset undoes the start: the class count falls from 2 to 0 and the output pointer becomes
    // null.
    EXPECT_EQ(mlp.reset(), 0);
    EXPECT_EQ(mlp.get_out_dim(), 0);
    EXPECT_EQ(mlp.get_out_fea(), nullptr);
}

// Start has to reject a network whose dimensions disagree before arithmetic runs on it. The codes
// tell two cases apart: kVprNoResource for a network that cannot be used, kVprUnmatchedRes for one
// whose class count does not suit.
TEST(VprMlp, ModelsWhoseShapesDoNotHoldAreRefusedAtStart) {
    struct Row {
        const char* what;
        int D, M;
        // The last width is the size of the output layer. In the row with widths 8 and 2 and three
        // classes, a reader of class 2 would run past the two outputs, which is why that row
        // expects a refusal.
        std::vector<int> widths;
        int outdim;
        int code;
    } rows[] = {
        {"sound", 13, 5, {32, 3}, 3, 0},
        {"even context", 13, 4, {32, 3}, 3, IVW::kVprNoResource},
        {"frames wider than a PLP frame", 40, 1, {8, 2}, 2, IVW::kVprNoResource},
        {"four classes", 13, 3, {8, 4}, 4, IVW::kVprUnmatchedRes},
        {"more classes than the last layer", 13, 3, {8, 2}, 3, IVW::kVprUnmatchedRes},
    };
    // Model and classifier are built anew for each row, so a refused start cannot influence the
    // row after it.
    for (const Row& r : rows) {
        Dnn dnn(r.D, r.M, r.widths, r.outdim, 3);
        IVW_VPR_SET rec = record(&dnn.m, "IVW_AGE");
        wVprMlpBase mlp;
        EXPECT_EQ(mlp.start(&rec, 1), r.code) << r.what;
    }
    Dnn chain(13, 3, {8, 2}, 2, 3);
    chain.m.weight_cols[1] = 9;  // reads 9 values of an 8-wide layer
    Dnn none(13, 3, {8, 2}, 2, 3);
    // Each of the three networks starts out sound and gets a single defect: a broken chain of
    // widths, no layers, or a missing bias in the second layer.
    none.m.nlayers = 0;
    Dnn nobias(13, 3, {8, 2}, 2, 3);
    nobias.m.bias[1] = nullptr;
    IVW::DNNMemResIvwFix fixed;
    // Base pointers let one list hold the three damaged networks and the default-built
    // DNNMemResIvwFix, which is refused with the same code.
    for (IVW::IvwMemResBase* m : std::vector<IVW::IvwMemResBase*>{&chain.m, &none.m, &nobias.m, &fixed}) {
        IVW_VPR_SET rec = record(m, "IVW_AGE");
        wVprMlpBase mlp;
        EXPECT_EQ(mlp.start(&rec, 1), IVW::kVprNoResource);
    }
    // A record with null data counts as a missing resource, whereas a null pointer to the record
    // itself gives WVPR_ERROR_NULL_HANDLE, as the refusals above show.
    IVW_VPR_SET empty = record(nullptr, "IVW_AGE");
    wVprMlpBase mlp;
    EXPECT_EQ(mlp.start(&empty, 1), IVW::kVprNoResource);
}

// ---- verification instance ------------------------------------------------------------------------

// A speaker model that hands out a given embedding for a given keyword.
struct StubModel : IVW::IVectorBase {
    // The records are ignored, so the verification instance can be started with a record whose
    // data is null.
    int start(const IVW_VPR_SET*, int) override { return start_ret; }
    int stop() override { return 0; }
    int push(const short*) override { return 0; }
    // Copies the first dim values of next, so next must hold at least dim floats; a case that
    // raises dim has to refill next as well.
    int flush(const IVW::VprLPCC*, const char*, int, int, int, int& k, float* out) override {
        k = index;
        for (int i = 0; i < dim; ++i) out[i] = next[i];
        return 0;
    }
    int get_dim() override { return dim; }
    // Leaves *out untouched when with_plda is false, so the caller must set its pointer to null
    // before asking.
    void get_plda_res(const IVW::PldaRes** out, int) override {
        if (with_plda) *out = &plda;
    }
    int reset() override { return ++resets, 0; }
    // The threshold of 0.6 is what the expected fragments print as suggest_threshold 0.6000.
    int get_keyword_info(int, const char** name, float& threshold) override {
        *name = "k1";
        threshold = 0.6f;
        return 0;
    }
    int get_age_gender_rlt(char*, int) override { return 0; }
    int dim = 2;
    std::vector<float> next = {1.0f, 0.0f};
    int index = 0;
    int start_ret = 0;
    int resets = 0;
    bool with_plda = false;
    // Left as built by default, without its arrays, so handing it out exercises the case of a PLDA
    // record that cannot be used.
    IVW::PldaRes plda;
};

// Builds an enrolled vector from v. With R above 0, v holds R registrations one after the other; R
// = 0 means a single plain vector.
std::unique_ptr<IVW::IvecResIvw> enrolled(const std::vector<float>& v, int R = 0) {
    std::unique_ptr<IVW::IvecResIvw> r(new IVW::IvecResIvw());
    // nDim counts all floats of the resource, not those of one registration: {0, 1, 1, 0} with R =
    // 2 gives nDim 4, two floats for each registration.
    r->nDim = static_cast<int>(v.size());
    r->nConvertWavNum = R;
    r->pMean = new float[v.size()];
    for (size_t i = 0; i < v.size(); ++i) r->pMean[i] = v[i];
    return r;
}

// A started verification instance over a StubModel. The cases steer the model through stub, which
// is the same object the instance uses; the fixture itself does not delete it.
struct Vid {
    Vid() : stub(new StubModel()), vid(&cfg, nullptr, stub) {
        const IVW_VPR_SET one = record(nullptr, "IVW_VID");
        EXPECT_EQ(vid.start(&one, 1), 0);
    }
    // Gives resource i the id ids[i], which later appears as ivectorId, so ids must be at least as
    // long as res. The records hold raw pointers: the caller has to keep res alive for as long as
    // the instance may score against it.
    void enrol(const std::vector<std::unique_ptr<IVW::IvecResIvw> >& res, const std::vector<int>& ids) {
        std::vector<IVW_VPR_SET> list;
        for (size_t i = 0; i < res.size(); ++i) list.push_back(record(res[i].get(), "IVW_IVECTOR", ids[i]));
        EXPECT_EQ(vid.enroll_ivector(list.data(), static_cast<int>(list.size())), 0);
    }
    std::string fragment() {
        char buf[512];
        // The buffer is read only after is_wakeup answered 1, because in the other case it may
        // never have been written.
        return vid.is_wakeup(buf, sizeof(buf)) == 1 ? std::string(buf) : std::string("none");
    }
    // cfg and stub are declared before vid because the constructor of vid takes both; members are
    // initialised in the order of declaration.
    CFG_VPR cfg;
    StubModel* stub;
    wVidInst vid;
    IVW::VprLPCC fea{24};
};

TEST(VprVid, FragmentsOfTheBestMatch) {
    Vid v;
    const float c = 0.81234f;
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    // This vector has length 1 and the stub's embedding is (1, 0), so their cosine is c itself:
    // 0.81234, printed with four decimals as 0.8123.
    res.push_back(enrolled({c, sqrtf(1.0f - c * c)}));
    v.enrol(res, {7});
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    // The leading comma lets the fragment follow the head of the result text, which ends after the
    // sid object. Without a registration count the two WavId fields are left out.
    EXPECT_EQ(v.fragment(),
              ",{\"vid\":[{\"keyword\":\"k1\",\"ivectorId\":\"7\",\"score\":\"0.8123\","
              "\"suggest_threshold\":\"0.6000\"}]}");
    EXPECT_EQ(v.fragment(), "none") << "reported once: the fields were cleared";

    // Two registrations of 2 floats: the second is the embedding itself.
    res.clear();
    // With two floats per registration, {0, 1} scores 0 and {1, 0} scores 1 against the embedding,
    // so the best registration is index 1, counted from 0.
    res.push_back(enrolled({0.0f, 1.0f, 1.0f, 0.0f}, 2));
    // The resource of the first enrolment is already destroyed here, so this enrolment has to
    // replace the earlier list, not add to it.
    v.enrol(res, {9});
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    EXPECT_EQ(v.fragment(),
              ",{\"vid\":[{\"keyword\":\"k1\",\"ivectorId\":\"9\",\"score\":\"1.0000\","
              "\"suggest_threshold\":\"0.6000\",\"regWavId\":\"1\",\"convertWavId\":\"1\"}]}");
}

// Shows two rules of the pass over the list: a later vector must score strictly higher to replace
// the best one, and entries past the tenth are dropped without an error.
TEST(VprVid, EqualScoresKeepTheFirstAndTwelveEnrolmentsKeepTen) {
    Vid v;
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    std::vector<int> ids;
    for (int i = 0; i < 12; ++i) {
        // Ids 3 and 4 hold the embedding itself; later ones would win but are beyond the ten.
        res.push_back(
            enrolled(i == 3 || i == 4 || i >= 10 ? std::vector<float>{2.0f, 0.0f} : std::vector<float>{0.0f, 1.0f}));
        ids.push_back(i);
    }
    v.enrol(res, ids);
    EXPECT_EQ(v.vid.enrolled(), 10);
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    // best_ivec is a position in the enrolled list, not an id. The two agree here because the ids
    // run from 0 in list order.
    EXPECT_EQ(v.vid.best_ivec(), 3);
    EXPECT_NE(v.fragment().find("\"ivectorId\":\"3\""), std::string::npos);
}

// Without enrolled vectors there is no score to report, but the flush still succeeds and keeps the
// embedding, which is how a caller obtains one to enrol.
TEST(VprVid, NoEnrolmentWritesNothingAndHandsOutTheNewEmbedding) {
    Vid v;
    v.stub->next = {0.5f, -2.0f};
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    EXPECT_EQ(v.fragment(), "none");
    // Two floats take 8 bytes and the closing NUL one more, so 9 is the smallest buffer that fits.
    char buf[9];
    memset(buf, 'x', sizeof(buf));
    int n = 0;
    ASSERT_EQ(v.vid.read_ivector(buf, sizeof(buf), n), 0);
    // The length handed out covers the floats and leaves out the NUL.
    EXPECT_EQ(n, 8);
    float got[2];
    // The bytes are copied into a float array because a char buffer need not be aligned for
    // floats. The comparisons can be exact, as no arithmetic touches the values.
    memcpy(got, buf, sizeof(got));
    EXPECT_EQ(got[0], 0.5f);
    EXPECT_EQ(got[1], -2.0f);
    EXPECT_EQ(buf[8], '\0');
}

TEST(VprVid, ReadIvectorChecksTheBufferAgainstTheEmbedding) {
    // 256 floats: 1024 bytes and a NUL; a 1024-byte buffer is refused (the engine passes 4095).
    Vid v;
    v.stub->dim = 256;
    v.stub->next.assign(256, 0.25f);
    // The fixture started the instance with a dimension of 2, so it is stopped and started again
    // before it works with 256.
    ASSERT_EQ(v.vid.stop(), 0);
    const IVW_VPR_SET one = record(nullptr, "IVW_VID");
    ASSERT_EQ(v.vid.start(&one, 1), 0) << "sized after a start of one entry";
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    // The fill of x shows what was written: nothing by the refused read, and nothing beyond byte
    // 1024 by the accepted one.
    std::vector<char> buf(1100, 'x');
    int n = -1;
    // 256 floats of 4 bytes are 1024 bytes, and the NUL makes it 1025. The refused call leaves the
    // length at -1 too.
    EXPECT_EQ(v.vid.read_ivector(buf.data(), 1024, n), IVW::kVprBufferTooSmall);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_EQ(v.vid.read_ivector(buf.data(), 1025, n), 0);
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(buf[1024], '\0');
    EXPECT_EQ(buf[1025], 'x');
}

TEST(VprVid, RefusalsOfState) {
    CFG_VPR cfg;
    wVidInst vid(&cfg, nullptr, new StubModel());
    IVW::VprLPCC fea(24);
    char buf[16];
    int n = 0;
    EXPECT_EQ(vid.flush(&fea, "k1", 2, 0, 1), WVPR_ERROR_NOT_START);
    EXPECT_EQ(vid.read_ivector(buf, sizeof(buf), n), WVPR_ERROR_NOT_START);
    // The state is judged before the arguments: a null list gives WVPR_ERROR_NOT_START here and
    // WVPR_ERROR_INVALID_PARA once the instance runs.
    EXPECT_EQ(vid.enroll_ivector(nullptr, 0), WVPR_ERROR_NOT_START);
    // is_wakeup answers yes or no instead of an error code, so a missing start, a null buffer and
    // a size of 0 all read as 0.
    EXPECT_EQ(vid.is_wakeup(buf, sizeof(buf)), 0);
    EXPECT_EQ(vid.stop(), WVPR_ERROR_NOT_START);
    EXPECT_EQ(vid.start(nullptr, 1), WVPR_ERROR_NULL_HANDLE);
    const IVW_VPR_SET one = record(nullptr, "IVW_VID");
    ASSERT_EQ(vid.start(&one, 1), 0);
    EXPECT_EQ(vid.start(&one, 1), WVPR_ERROR_ALREADY_START);
    EXPECT_EQ(vid.enroll_ivector(nullptr, 1), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(vid.read_ivector(nullptr, 16, n), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(vid.is_wakeup(nullptr, 16), 0);
    EXPECT_EQ(vid.is_wakeup(buf, 0), 0);
    // A kind without a model here cannot start.
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 5;
    // No model is handed over, so the instance depends on the kind in the shared configuration,
    // which therefore has to be set before this line.
    wVidInst none(&cfg, nullptr);
    EXPECT_EQ(none.start(&one, 1), IVW::kVprNoResource);
    // The failed start still counts as started: flush reports the missing resource, not
    // WVPR_ERROR_NOT_START, and stop succeeds.
    EXPECT_EQ(none.flush(&fea, "k1", 2, 0, 1), IVW::kVprNoResource);
    EXPECT_EQ(none.stop(), 0);
    // This case runs without the VprLog fixture that would restore the configuration, so it puts
    // the kind back by hand for the cases after it.
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
}

// A suite name of its own is needed because googletest does not allow TEST and TEST_F cases to
// share one suite.
class VprVidLog : public VprLog {};

TEST_F(VprVidLog, RegistrationCountThatDoesNotFitEndsThePass) {
    Vid v;
    v.stub->dim = 128;
    v.stub->next.assign(128, 1.0f);
    ASSERT_EQ(v.vid.stop(), 0);
    const IVW_VPR_SET one = record(nullptr, "IVW_VID");
    ASSERT_EQ(v.vid.start(&one, 1), 0);
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    // Three registrations of 128 floats need 384, but the resource holds 380. That ends the whole
    // pass, so the sound vector with id 2 is not reached.
    res.push_back(enrolled(std::vector<float>(380, 1.0f), 3));
    res.push_back(enrolled(std::vector<float>(128, 1.0f)));
    v.enrol(res, {1, 2});
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    EXPECT_EQ(v.fragment(), "none") << "the resource after the bad one is not compared";
    EXPECT_TRUE(logged("cal_similary | registerWavNum*nVecDim != nIvecDim, regisWav = 3 nVecDim = 128 nIvecDim = 380"));
}

TEST_F(VprVidLog, VectorOfAnotherLengthIsSkipped) {
    Vid v;
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    // Without a registration count a wrong length skips just this vector: 3 floats against the
    // model's 2, and the pass goes on to the next one.
    res.push_back(enrolled({1.0f, 0.0f, 0.0f}));
    res.push_back(enrolled({0.0f, 1.0f}));
    v.enrol(res, {1, 2});
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    // Position 1 is the entry with id 2. The log line below names the skipped vector by its id 1,
    // which sits at position 0.
    EXPECT_EQ(v.vid.best_ivec(), 1);
    // The vector is at right angles to the embedding, so its score is 0, and that is still enough
    // to be reported as the best match.
    EXPECT_NE(v.fragment().find("\"ivectorId\":\"2\",\"score\":\"0.0000\""), std::string::npos);
    EXPECT_TRUE(logged("cal_similary | i-vector 1 holds 3 floats, the model's are 2: skipped"));
}

TEST_F(VprVidLog, PldaWithoutParametersFallsBackToCosine) {
    Vid v;
    // Set after the fixture has started the instance; the flush still sees it, as the logged
    // fallback shows.
    v.cfg.wvpr_param_plda = true;
    std::vector<std::unique_ptr<IVW::IvecResIvw> > res;
    res.push_back(enrolled({1.0f, 1.0f}));
    v.enrol(res, {4});
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    // The cosine of (1, 1) and (1, 0) is 1 / sqrt(2), about 0.7071: the length of the enrolled
    // vector is divided out.
    EXPECT_FLOAT_EQ(v.vid.best_score(), 1.0f / sqrtf(2.0f));
    // A record whose arrays are missing counts as none.
    v.stub->with_plda = true;
    // Reading the fragment checks the first pass and clears what it reported, so the score after
    // the next flush belongs to the second pass.
    ASSERT_EQ(v.fragment().find("0.7071") != std::string::npos, true);
    ASSERT_EQ(v.vid.flush(&v.fea, "k1", 2, 0, 10), 0);
    EXPECT_FLOAT_EQ(v.vid.best_score(), 1.0f / sqrtf(2.0f));
    EXPECT_TRUE(logged("make_rlt | no PLDA parameters for keyword 0: cosine score used"));
}

// ---- instance ---------------------------------------------------------------------------------

// The resources of a kind-0 verification (one keyword "kw" of 3 states) and two classifiers.
struct Res {
    Res() : vid({{"kw", {1, 2, 3}, 0.5f, {}}}, 4, 7), mlp(8), age(13, 3, {16, 3}, 3, 1), gender(13, 3, {16, 2}, 2, 2) {
        vpr_test::fill_net(net, vid.keywords);
    }
    // Types not named here, such as IVW_IVECTOR or IVW_CNN_AGE, get a record with null data. The
    // records point into this Res, so it must outlive the instance started with them.
    IVW_VPR_SET rec(const char* type) {
        const std::string t = type;
        if (t == "IVW_MLP") return record(&mlp, type);
        if (t == "IVW_VID") return record(&vid.res, type);
        if (t == "IVW_KEYWORD") return record(&net, type);
        if (t == "IVW_AGE") return record(&age.m, type);
        if (t == "IVW_GENDER") return record(&gender.m, type);
        return record(nullptr, type);
    }
    std::vector<IVW_VPR_SET> list(const std::vector<const char*>& types) {
        std::vector<IVW_VPR_SET> out;
        for (const char* t : types) out.push_back(rec(t));
        return out;
    }
    vpr_test::VidModel vid;
    vpr_test::Mlp mlp;
    IVW::KeywordNet net;
    Dnn age, gender;
};

// The mode follows from which types the list holds. Verification needs one IVW_MLP, an IVW_VID and
// a keyword net; a second IVW_MLP or a missing net turns it off. Lists with none of the
// speaker-model types end in mode 2, where the classifiers alone are counted.
TEST(VprInstance, ModeDecisionOverResourceLists) {
    struct Row {
        std::vector<const char*> types;
        int ret;  // -1: the start's result is the speaker model's (not looked at)
        // verify and mode are separate answers: adding IVW_GENDER_MLP and IVW_CNN_AGE to a
        // complete verification set keeps verify at 1 but moves the mode from 0 to 1.
        int verify, mode, classifiers;
    } rows[] = {
        {{"IVW_AGE", "IVW_GENDER"}, 0, 0, 2, 2},
        {{"IVW_MLP", "IVW_VID", "IVW_KEYWORD", "IVW_KEYWORD"}, 0, 1, 0, 0},
        {{"IVW_IVECTOR", "IVW_MLP", "IVW_VID", "IVW_KEYWORD"}, 0, 1, 0, 0},
        {{"IVW_MLP", "IVW_VID", "IVW_GENDER_MLP", "IVW_CNN_AGE", "IVW_KEYWORD"}, 0, 1, 1, 0},
        {{"IVW_VPR_MLP"}, -1, 0, 1, 0},
        {{"IVW_MLP", "IVW_VID"}, -1, 0, 1, 0},
        {{"IVW_MLP", "IVW_MLP", "IVW_VID", "IVW_KEYWORD"}, -1, 0, 1, 0},
        {{"IVW_MLP", "IVW_KEYWORD", "IVW_AGE"}, 0, 0, 2, 1},
        {{"SOMETHING", "ELSE"}, IVW::kVprNoResource, 0, 2, 0},
    };
    for (const Row& r : rows) {
        std::string what;
        for (const char* t : r.types) what += std::string(t) + " ";
        Res res;
        VprInst inst;
        std::vector<IVW_VPR_SET> list = res.list(r.types);
        const int got = inst.start(list.data(), static_cast<int>(list.size()));
        // Rows marked -1 skip this check alone; the state checks below still apply to them.
        if (r.ret >= 0) {
            EXPECT_EQ(got, r.ret) << what;
        }
        // The instance counts as started even in the row whose start returns kVprNoResource, so
        // the first stop succeeds in each row and the second is refused.
        EXPECT_TRUE(inst.is_started()) << what;
        EXPECT_EQ(inst.is_verifying() ? 1 : 0, r.verify) << what;
        EXPECT_EQ(inst.vid_mode(), r.mode) << what;
        EXPECT_EQ(inst.classifier_count(), r.classifiers) << what;
        EXPECT_EQ(inst.stop(), 0) << what;
        EXPECT_EQ(inst.stop(), WVPR_ERROR_NOT_START) << what;
    }
}

TEST(VprInstance, StartRefusals) {
    Res res;
    VprInst inst;
    std::vector<IVW_VPR_SET> list = res.list({"IVW_AGE"});
    EXPECT_EQ(inst.start(nullptr, 1), WVPR_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst.start(list.data(), 0), WVPR_ERROR_INVALID_PARA_VALUE);
    ASSERT_EQ(inst.start(list.data(), 1), 0);
    EXPECT_EQ(inst.start(list.data(), 1), WVPR_ERROR_ALREADY_START);
    // The refused second start adds no classifier to the one already running.
    EXPECT_EQ(inst.classifier_count(), 1);
    EXPECT_EQ(inst.stop(), 0);
    // A classifier that cannot start fails the start, which still needs its stop.
    res.age.m.nlayers = 0;
    // The list need not be rebuilt: its record points at res.age.m, so the start sees the layer
    // count that was just set to 0.
    EXPECT_EQ(inst.start(list.data(), 1), IVW::kVprNoResource);
    EXPECT_TRUE(inst.is_started());
    EXPECT_EQ(inst.stop(), 0);
}

// The span of a decoder's wake-up text over pushed frames.
struct Span {
    // One classifier is enough to start the instance and let the front-end count the pushed
    // frames.
    explicit Span(int frames) {
        std::vector<IVW_VPR_SET> list = res.list({"IVW_AGE"});
        EXPECT_EQ(inst.start(list.data(), 1), 0);
        float fb[24];
        for (int t = 0; t < frames; ++t) {
            // The values stay between 50 and 89 and differ from band to band and frame to frame:
            // band 2 of frame 1 gets 50 + 13 = 63.
            for (int j = 0; j < 24; ++j) fb[j] = 50.0f + static_cast<float>((t * 7 + j * 3) % 40);
            EXPECT_EQ(inst.push(fb, nullptr), 0);
        }
    }
    // Only the duration and the keyword vary; the other fields are fixed filler in the layout of a
    // decoder result.
    static std::string text(const char* keyword, int duration) {
        char buf[512];
        snprintf(buf, sizeof(buf),
                 "{\"rlt\":[{\"sid\":\"s\",\"istart\":12,\"iresid\":1,\"iresIndex\":0,\"iduration\":%d,"
                 "\"nfillerscore\":1,\"nkeywordscore\":2,\"ncm_keyword\":3,\"ncm_filler\":4,\"ncm\":5,\"ncmThresh\":6,"
                 "\"keyword\":\"%s\"}]}",
                 duration, keyword);
        return buf;
    }
    // res comes before inst so that the instance is destroyed first, while the models it points to
    // still exist.
    Res res;
    VprInst inst;
};

// The span ends at the last pushed frame and begins duration frames earlier, but not before frame
// 0: 100 - 30 = 70, and 100 - 150 becomes 0. It also reaches back at most 512 frames: 600 - 550
// would be 50, but the begin is 600 - 512 = 88.
TEST(VprInstance, SpanOfTheWakeUpText) {
    struct Row {
        int frames, duration, begin, end;
    } rows[] = {{100, 30, 70, 100}, {100, 100, 0, 100}, {100, 150, 0, 100}, {600, 550, 88, 600}};
    for (const Row& r : rows) {
        Span s(r.frames);
        IVW::wakeupInfoType span = {0, 0, "undefine"};
        ASSERT_EQ(s.inst.parser_wakeup_info(Span::text("tones", r.duration).c_str(), span), 0);
        EXPECT_EQ(span.keyword, "tones");
        EXPECT_EQ(span.iBegin, r.begin) << r.frames << " " << r.duration;
        EXPECT_EQ(span.iEnd, r.end) << r.frames << " " << r.duration;
    }
    Span s(40);
    IVW::wakeupInfoType span = {0, 0, "undefine"};
    // A null text is accepted: the span covers all 40 frames and the keyword keeps the value the
    // caller put in.
    ASSERT_EQ(s.inst.parser_wakeup_info(nullptr, span), 0);
    EXPECT_EQ(span.keyword, "undefine");
    EXPECT_EQ(span.iBegin, 0);
    EXPECT_EQ(span.iEnd, 40);
    // A two-byte character whose second byte is a delimiter stays in its token.
    const std::string wide = "\xb0,\xc4:";
    ASSERT_EQ(s.inst.parser_wakeup_info(Span::text(wide.c_str(), 5).c_str(), span), 0);
    EXPECT_EQ(span.keyword, wide);
    EXPECT_EQ(span.iBegin, 35);
    // A duration of 0, a text holding nothing but a duration, and a bare field name without a
    // value are all refused with the same code, by the parser and by flush.
    for (const std::string& bad :
         {Span::text("tones", 0), std::string("{\"rlt\":[{\"iduration\":30}]}"), std::string("iduration")}) {
        EXPECT_EQ(s.inst.parser_wakeup_info(bad.c_str(), span), IVW::kVprInvalidDecResult) << bad;
        EXPECT_EQ(s.inst.flush(bad.c_str()), IVW::kVprInvalidDecResult) << bad;
    }
    EXPECT_EQ(s.inst.front_end()->get_fb_end(), 40) << "a refused flush keeps the frames";
    ASSERT_EQ(s.inst.flush(Span::text("tones", 10).c_str()), 0);
    EXPECT_EQ(s.inst.front_end()->get_fb_end(), 0) << "a flush empties the front-end";
}

// Spells a NaN the way this platform's printf does, since the text and its sign differ between
// platforms. The volatile operand makes the division happen at run time, as a compiler's own
// folding may give the other sign.
std::string nan_text() {
    volatile float zero = 0.0f;
    char buf[32];
    snprintf(buf, sizeof(buf), "%.4f", static_cast<double>(zero / zero));
    return buf;
}

TEST(VprInstance, ResultTextOfTheClassifiers) {
    Res res;
    VprInst inst;
    // The gender model is listed first, yet the expected text has the age section first: the order
    // of sections does not depend on the order of the resources.
    std::vector<IVW_VPR_SET> list = res.list({"IVW_GENDER", "IVW_AGE"});
    ASSERT_EQ(inst.start(list.data(), 2), 0);
    char buf[1024];
    ASSERT_EQ(inst.get_result(buf, sizeof(buf)), 0);
    const std::string n = nan_text();
    EXPECT_EQ(std::string(buf), "{\"rlt\":[{\"sid\":\"undefined\"},{\"age\":[{\"middle\":\"" + n + "\",\"child\":\"" +
                                    n + "\",\"old\":\"" + n + "\",\"age_type\":\"-1\"}]},{\"gender\":[{\"female\":\"" +
                                    n + "\",\"male\":\"" + n + "\",\"gender_type\":\"-1\"}]}]}")
        << "before any flush: 0/0 and no type";
    // A capacity of 1 has room for the NUL alone, so the buffer becomes an empty string along with
    // the error.
    EXPECT_EQ(inst.get_result(buf, 1), IVW::kVprBufferTooSmall);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(inst.get_result(buf, 0), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(inst.get_result(nullptr, 10), WVPR_ERROR_INVALID_PARA);
    // Room for the head but not the sections: the head stays.
    EXPECT_EQ(inst.get_result(buf, 40), IVW::kVprBufferTooSmall);
    EXPECT_STREQ(buf, "{\"rlt\":[{\"sid\":\"undefined\"}");
    EXPECT_EQ(inst.stop(), 0);
    EXPECT_EQ(inst.get_result(buf, sizeof(buf)), WVPR_ERROR_NOT_START);
}

TEST(VprInstance, EqualClassScoresReportTheLowestIndex) {
    Res res;
    // The final true makes all classes of a network score alike, so the shares are 1/3 for age and
    // 1/2 for gender, and the reported type shows how a tie is decided.
    Dnn flat(13, 3, {4, 3}, 3, 1, true);
    Dnn flat2(13, 3, {4, 2}, 2, 1, true);
    std::vector<IVW_VPR_SET> list = {record(&flat.m, "IVW_AGE"), record(&flat2.m, "IVW_GENDER")};
    VprInst inst;
    ASSERT_EQ(inst.start(list.data(), 2), 0);
    // The sid is set on a running instance and still appears in the next result.
    ASSERT_EQ(inst.set_param("wvpr_param_sid", "me"), 0);
    float fb[24];
    for (int t = 0; t < 12; ++t) {
        for (int j = 0; j < 24; ++j) fb[j] = 60.0f + static_cast<float>((t * 5 + j) % 30);
        ASSERT_EQ(inst.push(fb, nullptr), 0);
    }
    // Without a wake-up text the classifiers work on all the pushed frames.
    ASSERT_EQ(inst.flush(nullptr), 0);
    char buf[1024];
    ASSERT_EQ(inst.get_result(buf, sizeof(buf)), 0);
    EXPECT_STREQ(
        buf,
        "{\"rlt\":[{\"sid\":\"me\"},{\"age\":[{\"middle\":\"0.3333\",\"child\":\"0.3333\",\"old\":\"0.3333\","
        "\"age_type\":\"0\"}]},{\"gender\":[{\"female\":\"0.5000\",\"male\":\"0.5000\",\"gender_type\":\"0\"}]}]}");
}

// The instance is not started here: parameters can be read and set before a start.
TEST(VprInstance, Parameters) {
    VprInst inst;
    char buf[1100];
    ASSERT_EQ(inst.get_param("wvpr_param_nIvectorType", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "0");
    // Two limits apply to the capacity. 6 is refused as a value outright; 7 to 9 are accepted as
    // sizes but cannot hold the 9 characters of the default sid and its NUL.
    EXPECT_EQ(inst.get_param("wvpr_param_sid", buf, 6), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(inst.get_param("wvpr_param_sid", buf, 7), IVW::kVprBufferTooSmall) << "\"undefined\" needs 10";
    EXPECT_EQ(inst.get_param("wvpr_param_sid", buf, 9), IVW::kVprBufferTooSmall);
    ASSERT_EQ(inst.get_param("wvpr_param_sid", buf, 10), 0);
    EXPECT_STREQ(buf, "undefined");
    EXPECT_EQ(inst.get_param("wvpr_param_normal_none", buf, sizeof(buf)), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(inst.get_param("wvpr_param_special_none", buf, sizeof(buf)), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(inst.get_param(nullptr, buf, sizeof(buf)), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(inst.get_param("wvpr_param_sid", nullptr, 10), WVPR_ERROR_INVALID_PARA_VALUE);
    // Setting an unknown name with the normal prefix is silently accepted, although reading it is
    // refused. An unknown name with the special prefix is refused both ways.
    EXPECT_EQ(inst.set_param("wvpr_param_normal_none", "1"), 0);
    EXPECT_EQ(inst.set_param("wvpr_param_special_none", "1"), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(inst.set_param("wvpr_param_nCalThread", "x"), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(inst.set_param("wvpr_param_sid", nullptr), WVPR_ERROR_INVALID_PARA_VALUE);
    const std::string longer(2000, 's');
    ASSERT_EQ(inst.set_param("wvpr_param_sid", longer.c_str()), 0);
    // A longer sid is cut to 1023 characters, which with the NUL makes 1024 bytes, and the call
    // still returns 0.
    EXPECT_EQ(std::string(inst.sid()), longer.substr(0, 1023));
    ASSERT_EQ(inst.get_param("wvpr_param_sid", buf, sizeof(buf)), 0);
    EXPECT_EQ(strlen(buf), 1023u);
}

class VprInstanceLog : public VprLog {};

TEST_F(VprInstanceLog, ElevenEnrolledVectorsKeepTen) {
    Res res;
    std::vector<const char*> types = {"IVW_MLP", "IVW_VID", "IVW_KEYWORD"};
    // One more than the ten the instance keeps. The start still succeeds, so the log line is the
    // caller's sign that a vector was dropped.
    for (int i = 0; i < 11; ++i) types.push_back("IVW_IVECTOR");
    std::vector<IVW_VPR_SET> list = res.list(types);
    VprInst inst;
    ASSERT_EQ(inst.start(list.data(), static_cast<int>(list.size())), 0);
    EXPECT_EQ(inst.stop(), 0);
    EXPECT_TRUE(logged("Number of IVW_IVECTOR is out bound(10)."));
}

TEST_F(VprInstanceLog, StartWithoutAnyUsableResource) {
    Res res;
    std::vector<IVW_VPR_SET> list = res.list({"NOTHING"});
    VprInst inst;
    EXPECT_EQ(inst.start(list.data(), 1), IVW::kVprNoResource);
    EXPECT_EQ(inst.stop(), 0);
    const std::vector<std::string> lines = logged_lines();
    bool warned = false, failed = false;
    for (const std::string& l : lines) {
        // The unknown type is just a warning; the start fails because nothing usable is left once
        // it has been passed over.
        warned |= l.find("Useless RES in pResSet: NOTHING") != std::string::npos;
        failed |= l.find("VID instance start fail. ERROR: ret = 90008") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(failed);
}

// ---- module interface -----------------------------------------------------------------------

class VprApi : public VprLog {};

TEST_F(VprApi, HandlesCountsAndYesNoResult) {
    VprInst* inst = nullptr;
    // A configuration file that cannot be found does not fail the initialisation; it leaves a log
    // line, checked at the end.
    ASSERT_EQ(wIvwVprInitialize("absent.cfg"), 0);
    EXPECT_EQ(wIvwVprCreateInst(nullptr), WVPR_ERROR_NULL_HANDLE);
    ASSERT_EQ(wIvwVprCreateInst(&inst), 0);
    Res res;
    std::vector<IVW_VPR_SET> list = res.list({"IVW_AGE"});
    EXPECT_EQ(wIvwVprStop(inst), WVPR_ERROR_NOT_START) << "the instance's refusal is passed on";
    ASSERT_EQ(wIvwVprStart(inst, list.data(), 1), 0);
    // A count of 0 or less is refused before the instance sees it (it would answer 90002).
    EXPECT_EQ(wIvwVprStart(inst, list.data(), 0), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(wIvwVprStart(inst, list.data(), -3), WVPR_ERROR_INVALID_PARA_VALUE);
    // The flat interface answers a null list with the parameter code, where the instance itself
    // would say WVPR_ERROR_NULL_HANDLE.
    EXPECT_EQ(wIvwVprStart(inst, nullptr, 1), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(wIvwVprStart(inst, list.data(), 1), WVPR_ERROR_ALREADY_START);
    char buf[1024];
    // GetResult returns 1 for success and 0 for failure, the reverse of the other calls here,
    // whose 0 means success.
    EXPECT_EQ(wIvwVprGetResult(inst, buf, sizeof(buf)), 1);
    EXPECT_EQ(wIvwVprGetResult(inst, buf, 1), 0);
    EXPECT_EQ(wIvwVprGetResult(inst, buf, 0), 0);
    EXPECT_EQ(wIvwVprGetResult(inst, nullptr, 10), 0);
    EXPECT_EQ(wIvwVprGetResult(nullptr, buf, sizeof(buf)), 0);
    int n = 5;
    EXPECT_EQ(wIvwVprFeatureRead(inst, nullptr, 10, &n), WVPR_ERROR_INVALID_PARA) << "the instance's refusal";
    EXPECT_EQ(wIvwVprSetParameter(inst, nullptr, "1"), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(wIvwVprSetParameter(inst, "wvpr_param_sid", nullptr), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(wIvwVprGetParameter(inst, nullptr, buf, 10), WVPR_ERROR_INVALID_PARA);
    EXPECT_EQ(wIvwVprGetParameter(inst, "wvpr_param_sid", nullptr, 10), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(wIvwVprGetParameter(inst, "wvpr_param_sid", buf, 6), WVPR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(wIvwVprPush(inst, nullptr, nullptr), WVPR_ERROR_NULL_HANDLE);
    // A duration of 0 is refused through the flat interface too, and the instance stays started,
    // as the successful reset shows.
    EXPECT_EQ(wIvwVprFlush(inst, "{\"iduration\":0}"), IVW::kVprInvalidDecResult);
    EXPECT_EQ(wIvwVprReset(inst), 0);
    EXPECT_EQ(wIvwVprGetResult(inst, buf, sizeof(buf)), 0) << "not started after the reset";
    EXPECT_EQ(wIvwVprStop(inst), WVPR_ERROR_NOT_START) << "a reset leaves the instance stopped";
    // The list is filled completely, from left to right, before the loop compares its first value,
    // so all nine calls have run by then.
    for (int r : {wIvwVprDestroyInst(nullptr), wIvwVprStart(nullptr, list.data(), 1), wIvwVprStop(nullptr),
                  wIvwVprReset(nullptr), wIvwVprPush(nullptr, buf, nullptr), wIvwVprFlush(nullptr, nullptr),
                  wIvwVprFeatureRead(nullptr, buf, 10, &n), wIvwVprSetParameter(nullptr, "a", "b"),
                  wIvwVprGetParameter(nullptr, "a", buf, 10)})
        EXPECT_EQ(r, WVPR_ERROR_NULL_HANDLE);
    EXPECT_EQ(wIvwVprDestroyInst(inst), 0);
    EXPECT_EQ(wIvwVprUninitialize(), 0);
    const std::vector<std::string> lines = logged_lines();
    int null_lines = 0;
    bool missing = false, result_null = false, start_fail = false;
    for (const std::string& l : lines) {
        null_lines += l.find("wVprInst handle is NULL. WVPR_ERROR_NULL_HANDLE=90006") != std::string::npos;
        missing |= l.find("init | Couldn't find cfg_file absent.cfg") != std::string::npos;
        result_null |= l.find("wVprInst handle is NULL. false=0") != std::string::npos;
        start_fail |= l.find("wIvwVprStart | IVW::VprInst start fail. ERROR: ret = 90002") != std::string::npos;
    }
    // Nine calls in the loop pass a null instance, and one earlier call adds the tenth line.
    // GetResult on a null instance logs a different text, ending in false=0, so it is counted
    // apart; another null-handle refusal above would change this number.
    EXPECT_EQ(null_lines, 10);
    EXPECT_TRUE(missing);
    EXPECT_TRUE(result_null);
    EXPECT_TRUE(start_fail);
}

// Stop, reset and feature read answer what the instance answered: a caller that is refused learns it.
TEST_F(VprApi, StopResetAndFeatureReadReturnTheInstanceCode) {
    // kNew has no start behind it, kClassifiers and kVerifying are running with different
    // resources, and kAfterReset was started and then reset, which must look the same to a caller
    // as never started.
    enum State { kNew, kClassifiers, kVerifying, kAfterReset };
    enum Call { kStop, kReset, kRead };
    struct Row {
        const char* what;
        State state;
        Call call;
        int capacity;  // feature read: -1 for a null buffer
        int code;
    } rows[] = {
        {"stop, never started", kNew, kStop, 0, WVPR_ERROR_NOT_START},
        {"reset, never started", kNew, kReset, 0, WVPR_ERROR_NOT_START},
        {"read, never started", kNew, kRead, 64, WVPR_ERROR_NOT_START},
        {"stop after a reset", kAfterReset, kStop, 0, WVPR_ERROR_NOT_START},
        {"reset after a reset", kAfterReset, kReset, 0, WVPR_ERROR_NOT_START},
        {"read after a reset", kAfterReset, kRead, 64, WVPR_ERROR_NOT_START},
        {"read into no buffer", kClassifiers, kRead, -1, WVPR_ERROR_INVALID_PARA},
        {"read into no buffer, verifying", kVerifying, kRead, -1, WVPR_ERROR_INVALID_PARA},
        {"read into a buffer without room for the vector", kVerifying, kRead, 0, IVW::kVprBufferTooSmall},
        {"stop, started", kClassifiers, kStop, 0, 0},
        {"reset, started", kVerifying, kReset, 0, 0},
        {"read, classifiers only", kClassifiers, kRead, 64, 0},
        {"read, verifying", kVerifying, kRead, 4096, 0},
    };
    for (const Row& r : rows) {
        Res res;
        VprInst* inst = nullptr;
        ASSERT_EQ(wIvwVprCreateInst(&inst), 0);
        std::vector<IVW_VPR_SET> list = res.list(r.state == kVerifying ? std::vector<const char*>{"IVW_MLP", "IVW_VID",
                                                                                                  "IVW_KEYWORD"}
                                                                        : std::vector<const char*>{"IVW_AGE"});
        if (r.state != kNew) {
            ASSERT_EQ(wIvwVprStart(inst, list.data(), static_cast<int>(list.size())), 0) << r.what;
        }
        if (r.state == kAfterReset) {
            ASSERT_EQ(wIvwVprReset(inst), 0) << r.what;
        }
        std::vector<char> buf(4096, 'x');
        // Values that no expected result uses: n shows whether the read wrote a length, and got
        // shows whether a call was made.
        int n = -7;
        int got = -1;
        switch (r.call) {
            case kStop: got = wIvwVprStop(inst); break;
            case kReset: got = wIvwVprReset(inst); break;
            case kRead: got = wIvwVprFeatureRead(inst, r.capacity < 0 ? nullptr : buf.data(), r.capacity, &n); break;
        }
        EXPECT_EQ(got, r.code) << r.what;
        if (r.call == kRead && r.code != 0) {
            EXPECT_EQ(n, -7) << r.what << ": a refused read writes no length";
        }
        // Destroying succeeds in each state, including the rows that leave the instance running
        // without a stop.
        EXPECT_EQ(wIvwVprDestroyInst(inst), 0);
    }
}

}  // namespace
