// The second-pass confidence check (early exits, a hand-computed network, the networks it refuses),
// the analysis recorder and the path helpers. The kernels are checked against numpy in
// ref_confidence.py.
#include <gtest/gtest.h>
#include <stdio.h>
#include <errno.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "dec_confidence.h"
#include "ivw_test_util.h"
#include "wdec_inst.h"

namespace {

using IVW::DNNMemResDecConfidenceFix;

// A network of one layer over N = 2 inputs that passes the maxima through as logits: identity
// weights, no bias, every exponent 0, mean 0 and scale 1.
struct IdentityNet {
    // The net stores raw pointers to the arrays below, so this object must stay where it was built
    // and outlive a decoder started with it.
    std::unique_ptr<DNNMemResDecConfidenceFix> net{new DNNMemResDecConfidenceFix()};
    int8_t w[4] = {1, 0, 0, 1};
    int32_t b[2] = {0, 0};
    int32_t mean[2] = {0, 0};
    int32_t var[2] = {1, 1};
    // Filling the threshold and the single listed keyword here lets a test vary just the verdict
    // or the keyword match. The declared lengths agree with the layer: 2 inputs by 2 outputs give
    // 4 weights and 2 biases.
    explicit IdentityNet(const char* keyword = "kw", float thresh = 0.5f) {
        net->nlayers = 1;
        net->weights[0] = w;
        net->bias[0] = b;
        net->layer_out[0] = 2;
        net->weight_len[0] = 4;
        net->bias_len[0] = 2;
        net->mean = mean;
        net->var = var;
        net->mean_len = net->var_len = 2;
        net->threshold = thresh;
        net->keyword_count = 1;
        strcpy(net->keywords[0], keyword);
    }
};

// A keyword resource of one arc with one state that reads score index 0, under the label "kw". A
// test that wants another score column rewrites states[0] before the start.
struct Keyword {
    IVW::KeywordNet net;
    Keyword() {
        net.arcs = new IVW::KeyWord_Arc[1];
        memset(net.arcs, 0, sizeof(IVW::KeyWord_Arc));
        net.arcs[0].states[0] = 0;
        net.arcs[0].state_count = 1;
        net.arc_count = 1;
        net.labels = new char[1][IVW::kKeywordLabelSize]();
        strcpy(net.labels[0], "kw");
        net.label_count = 1;
    }
};

// Drives KeyWordLinesDecoder directly, without wDecDecoder around it. The decoder receives the
// address of cfg_, so a test sets the confidence type before it calls start.
class Confidence : public ivw_test::LogTest {
protected:
    // A keyword-line decoder of score width n over the nets, with the frames given.
    std::unique_ptr<IVW::KeyWordLinesDecoder> start(std::vector<IVW::KeywordNet*> nets, int n,
                                                    const std::vector<std::vector<short>>& frames = {}) {
        // Width and sid go in before start_imp, the same order wDecStart keeps. The width decides
        // whether a confidence network is accepted, and the sid later supplies the "utt" part of
        // the dump file name.
        std::unique_ptr<IVW::KeyWordLinesDecoder> d(new IVW::KeyWordLinesDecoder(&cfg_));
        d->nScoreWidth_ = n;
        d->sid_ = "/a/b/utt.wav";
        std::vector<tagDecResSet> list;
        for (IVW::KeywordNet* k : nets) {
            tagDecResSet e;
            memset(&e, 0, sizeof(e));
            e.pData = k;
            snprintf(e.szType, sizeof(e.szType), "IVW_KEYWORD");
            e.nResID = 4;
            list.push_back(e);
        }
        // A refused confidence network does not fail the start: this expectation also holds for
        // the spoiled networks further down.
        EXPECT_EQ(0, d->start_imp(list.data(), static_cast<int>(list.size())));
        IVW::FillerResultInfo filler;
        for (const std::vector<short>& f : frames) d->decode_single_frame_imp(f.data(), 0, &filler);
        return d;
    }
    // The duration counts back from the newest frame and includes it, so a duration of 3 spans
    // four frames and 0 spans one. Resource id 4 and index 0 match the first entry that start
    // builds.
    static IVW::WakeUpResultInfo candidate(int duration, const char* keyword = "kw") {
        IVW::WakeUpResultInfo info;
        info.istart = 7;
        info.iduration = duration;
        info.iresid = 4;
        info.iresIndex = 0;
        info.keyword = keyword;
        return info;
    }
    CFG_DEC cfg_;
};

// Each row also fails the checks that come after the one it aims at, so the logged text proves the
// order: network, duration, keyword, type. The first row, for instance, has no network, a duration
// of 256, an unlisted keyword and type 1.
TEST_F(Confidence, EarlyExitsInOrder) {
    IdentityNet id;
    Keyword with, without;
    with.net.confidence = id.net.get();
    struct Case {
        const char* what;
        bool network;
        int duration;
        const char* keyword;
        int type;
        const char* text;
    } cases[] = {
        {"no network before the duration", false, 256, "zz", 1,
         "is_false_wakeup | have not dec confidenceRes ERROR: ret = 0"},
        {"duration before the keyword", true, 256, "zz", 1,
         "is_false_wakeup | duration too big, is 256 ERROR: ret = 0"},
        {"keyword before the type", true, 255, "zz", 1, "keyword not in decConfidence res ERROR: ret = 0"},
        {"type 1 always answers 0", true, 255, "kw", 1, "is_false_wakeup | dec confidence type err ERROR: ret = 0"},
        {"keywords compare case-sensitively", true, 3, "KW", 2, "keyword not in decConfidence res ERROR: ret = 0"},
    };
    for (const Case& c : cases) {
        cfg_.wdec_param_decConfidenceType = c.type;
        std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({c.network ? &with.net : &without.net}, 2);
        // Cleared after the start so that the count below covers the lines of is_false_wakeup and
        // nothing from the setup.
        fresh_log();
        EXPECT_EQ(0, d->is_false_wakeup(candidate(c.duration, c.keyword))) << c.what;
        const std::vector<std::string> lines = logged_lines();
        // Fatal, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << c.what;  // the first exit only
        EXPECT_NE(lines[0].find(c.text), std::string::npos) << c.what << ": " << lines[0];
        d->stop_imp();
    }
    // Duration 255 is accepted: the network runs (and judges this candidate false).
    cfg_.wdec_param_decConfidenceType = 2;
    // One frame is enough for a span of 256: with zeros in the unwritten slots the maxima are [5,
    // 1], d is -4 and p[1] is about 0.018, well under the 0.5 threshold, hence the answer 1.
    std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&with.net}, 2, {{5, 1}});
    fresh_log();
    EXPECT_EQ(1, d->is_false_wakeup(candidate(255)));
    EXPECT_EQ(logged_lines().size(), 0u);
}

TEST_F(Confidence, HandComputedNetworkAndThreshold) {
    // Span maxima [3, 1]: logits 3 and 1, d = -2 reads Tab_E[130] = 0.135335, so
    // p = [1, 0.135335] / 1.135335 and p[1] = 0.119203.
    const float p1 = IVW::Tab_E[130] / (IVW::Tab_E[150] + IVW::Tab_E[130]);
    // Ties the table to the hand calculation first, so that a changed table fails here and not as
    // a puzzling verdict below. Index 150 stands for d = 0 and a step of 1 in d moves 10 entries,
    // which puts d = -2 at 130.
    EXPECT_NEAR(p1, 0.119203f, 1e-6f);
    // The four frames give column maxima max(-9, 3, 0, -50) = 3 and max(1, -4, 0, -60) = 1. They
    // come from different frames, so a network fed with a single frame would not see [3, 1].
    const std::vector<std::vector<short>> frames = {{-9, 1}, {3, -4}, {0, 0}, {-50, -60}};
    cfg_.wdec_param_decConfidenceType = 2;
    struct Row {
        float thresh;
        int duration;
        int want;
    } rows[] = {
        {p1, 3, 1},          // p[1] equal to the threshold: a false wake-up
        {p1 - 1e-6f, 3, 0},  // just below: the wake-up stands
        {0.4f, 0, 1},        // only the newest frame: maxima [-50, -60], d = -10: p[1] = 0.000045
        {0.0f, 0, 0},        // ... which is still above 0
    };
    for (const Row& r : rows) {
        // The network and the keyword are declared before the decoder and so destroyed after it;
        // the decoder was given plain pointers to them.
        IdentityNet id("kw", r.thresh);
        Keyword k;
        k.net.confidence = id.net.get();
        std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&k.net}, 2, frames);
        // The verdict is 1 when p[1] is at or below the threshold, and 0 lets the wake-up stand.
        EXPECT_EQ(d->is_false_wakeup(candidate(r.duration)), r.want) << r.thresh << " " << r.duration;
    }
    // d <= -15 maps to Tab_E[0] = 0, so p[1] is 0 and any threshold at or above it says false.
    int32_t z[2] = {20, 0};
    // With z = [20, 0] the second difference is -20, beyond the low end of the table, so it has to
    // be clamped to entry 0 rather than indexed at 150 - 200 = -50.
    float p[2];
    IVW::vec_softmax(z, p, 2);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[0], 1.0f);
}

// Every row breaks one property of a network that is otherwise accepted. Refusal happens at the
// start and is logged there; the later check then finds no network and answers 0, so a bad
// resource cannot suppress a wake-up.
TEST_F(Confidence, OnlySoundInt8NetworksAreGathered) {
    cfg_.wdec_param_decConfidenceType = 2;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing and change just
        // the net they are handed.
        void (*spoil)(IdentityNet&);
        int width;
        const char* text;
    } cases[] = {
        {"outputs above N", [](IdentityNet& n) { n.net->layer_out[0] = 3; }, 2, "layer outputs outside"},
        {"more than 8 layers", [](IdentityNet& n) { n.net->nlayers = 9; }, 2, "layer count"},
        {"one output", [](IdentityNet& n) { n.net->layer_out[0] = 1; }, 2, "fewer than two outputs"},
        {"negative last shift", [](IdentityNet& n) { n.net->weight_q[0][0] = 1; }, 2, "negative output shift"},
        {"weights shorter than the layer", [](IdentityNet& n) { n.net->weight_len[0] = 3; }, 2, "shorter"},
        {"no score width (bigram filler)", [](IdentityNet&) {}, 0, "no score width"},
    };
    for (const Case& c : cases) {
        IdentityNet id;
        c.spoil(id);
        Keyword k;
        k.net.confidence = id.net.get();
        fresh_log();
        std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&k.net}, c.width, {{3, 1}});
        EXPECT_EQ(d->conf_nets().size(), 0u) << c.what;
        EXPECT_TRUE(logged(c.text)) << c.what;
        // The refusal text of the start is dropped, so the next match must come from the check
        // itself.
        fresh_log();
        EXPECT_EQ(0, d->is_false_wakeup(candidate(0))) << c.what;
        EXPECT_TRUE(logged("have not dec confidenceRes")) << c.what;
    }
    // The float form is never read through the int8 layout.
    IVW::DNNMemResDecConfidence fl;
    // The confidence pointer accepts either form, so the start has to tell them apart by type. The
    // layer count of 1 is valid, which rules it out as the reason for the refusal.
    fl.nlayers = 1;
    Keyword k;
    k.net.confidence = &fl;
    std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&k.net}, 2, {{3, 1}});
    EXPECT_EQ(d->conf_nets().size(), 0u);
    EXPECT_EQ(0, d->is_false_wakeup(candidate(0)));
}

TEST_F(Confidence, TheFirstNetworkRunsEvenWhenOnlyTheSecondListsTheKeyword) {
    cfg_.wdec_param_decConfidenceType = 2;
    // For the frame [3, 1] p[1] is about 0.119: at or below 1.0 gives 1, above 0.0 gives 0. The
    // two networks therefore disagree, and the answer shows which one ran.
    IdentityNet first("other", 1.0f), second("kw", 0.0f);  // first: always false; second: never
    Keyword a, b;
    a.net.confidence = first.net.get();
    b.net.confidence = second.net.get();
    std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&a.net, &b.net}, 2, {{3, 1}});
    // Both must have been gathered, otherwise a refused second network could explain the result.
    ASSERT_EQ(d->conf_nets().size(), 2u);
    // The keyword is looked up across the gathered networks, but the evaluation uses the first,
    // whose own list has "other" and not "kw".
    EXPECT_EQ(1, d->is_false_wakeup(candidate(0)));
}

TEST_F(Confidence, InputDumpAndItsName) {
    cfg_.wdec_param_decConfidenceType = 2;
    cfg_.wdec_param_bDumpDecStateMeanMaxScore = true;
    IdentityNet id;
    Keyword k;
    k.net.confidence = id.net.get();
    std::unique_ptr<IVW::KeyWordLinesDecoder> d = start({&k.net}, 2, {{-9, 1}, {3, -4}, {0, 0}});
    // The verdict is ignored; the call is made for the file it writes. Duration 2 covers all three
    // frames, with maxima 3 and 1.
    d->is_false_wakeup(candidate(2));
    const std::string name = "posterior_probability/utt_start7_duration2_resId4_resIndex0_max_fea_state.txt";
    EXPECT_EQ(ivw_test::read_file(name.c_str()), "3 1");
    // A second dump of the same name is appended; the read moved the history back to the span's
    // start, so the next frames overwrite it.
    IVW::FillerResultInfo filler;
    const short f[2] = {-2, -3};
    d->decode_single_frame_imp(f, 0, &filler);
    // The span is now [-2, -3] plus two zero slots, so the maxima are 0 and 0. Had the history not
    // moved back, the span would still hold the frame [3, -4] and the second dump would read "3
    // 0".
    d->is_false_wakeup(candidate(2));
    // Read back: the new frame, then two slots never written (zeros).
    EXPECT_EQ(ivw_test::read_file(name.c_str()), "3 10 0");  // no separator between two dumps
}

// ---- analysis recorder --------------------------------------------------------------------------

TEST_F(Confidence, ThreeWakeUpsCountThreeAndLeaveNoFile) {
    // wIvwDecInitialize reloads the process-wide settings, so they are copied here and put back at
    // the end to leave other tests unaffected.
    CFG_DEC saved = CFG_DEC::get_inst();
    DecInterface* mgr = nullptr;
    // The initialiser ignores the result of reading the file, so this succeeds whether or not the
    // path exists.
    ASSERT_EQ(0, wIvwDecInitialize(&mgr, "./none.cfg"));
    DecInst* inst = nullptr;
    ASSERT_EQ(0, mgr->wDecCreate(&inst));
    IVW::wDecDecoder* d = static_cast<IVW::wDecDecoder*>(inst);
    // Must precede wDecStart, since a started instance refuses ordinary parameters.
    ASSERT_EQ(0, d->wDecSetParameter("wdec_param_bOpenAnalysis", "1"));
    IVW::FillerNet filler;
    filler.arcs = new IVW::Filler_Arc[3]();
    filler.arc_count = 3;
    Keyword k;
    // Index 3 is the one column that the frame below sets to 100 while the rest are -1000, so the
    // keyword arc gets the high score.
    k.net.arcs[0].states[0] = 3;
    tagDecResSet list[2];
    memset(list, 0, sizeof(list));
    list[0].pData = &k.net;
    snprintf(list[0].szType, sizeof(list[0].szType), "IVW_KEYWORD");
    list[1].pData = &filler;
    snprintf(list[1].szType, sizeof(list[1].szType), "IVW_FILLER");
    ASSERT_EQ(0, d->wDecStart(list, 2));
    // keyword() returns the base class, and in filler-only mode it would be the no-op decoder,
    // which has no analysis recorder.
    IVW::KeyWordLinesDecoder* lines = dynamic_cast<IVW::KeyWordLinesDecoder*>(d->keyword());
    ASSERT_NE(lines->analysis(), nullptr);
    const short frame[4] = {-1000, -1000, -1000, 100};
    int wakes = 0;
    char buf[1024];
    // The limit of 40 frames ends the loop if the keyword stops waking; the assertion after it
    // then reports the shortfall. The returned 1 or 0 is simply added up.
    for (int i = 0; i < 40 && wakes < 3; ++i) {
        ASSERT_EQ(0, d->wDecProcessFrame(frame, 0));
        wakes += d->wDecGetCallBackResult(0, DEC_RLT_WAKE_UP, buf, sizeof(buf));
    }
    ASSERT_EQ(wakes, 3);
    EXPECT_EQ(lines->analysis()->write_count(), 3);
    EXPECT_EQ(lines->analysis()->arcRings_.size(), 1u);
    // Pointer equality: the recorder refers to the arc's own score store and does not keep a copy.
    EXPECT_EQ(lines->analysis()->arcRings_[0], lines->arcs()[0]->score_store());
    // The newest score frame is in the ring's last written slot.
    const short* last = lines->analysis()->pScoreRing_->cursor() - IVW::DecoderAnalysis::kScoreSlot;
    EXPECT_EQ(last[3], 100);
    // Flushing first avoids the "not Flush" error that wDecStop would log.
    d->wDecFlush();
    d->wDecStop();
    mgr->wDecDestroy(inst);
    wIvwDecUninitialize(mgr);
    CFG_DEC::get_inst() = saved;
    // Recording stays in memory here: three wake-ups must leave neither the dump directory nor
    // other files beside the log.
    EXPECT_FALSE(ivw_test::exists("posterior_probability"));
    DIR* dir = opendir(".");
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        EXPECT_TRUE(n == "log" || n == "." || n == "..") << n;
    }
    closedir(dir);
}

// ---- path helpers -------------------------------------------------------------------------------

TEST_F(Confidence, PathHelpers) {
    // Prefixes come shortest first, so a parent can be created before its child. A leading slash
    // adds no empty entry and a trailing one adds no duplicate.
    struct Row {
        const char* path;
        std::vector<std::string> want;
    } rows[] = {
        {"./posterior_probability", {".", "./posterior_probability"}},
        {"/a/b", {"/a", "/a/b"}},
        {"a/b/", {"a", "a/b"}},
    };
    for (const Row& r : rows) {
        std::vector<std::string> out;
        EXPECT_EQ(0, spIvw::path_to_dir_tree(r.path, out));
        EXPECT_EQ(out, r.want) << r.path;
    }
    std::vector<std::string> out;
    EXPECT_EQ(-1, spIvw::path_to_dir_tree("", out));
    EXPECT_EQ(-1, spIvw::path_to_dir_tree(nullptr, out));
    mkdir("there", 0755);
    // The second argument makes an existing directory an error, and the third allows missing
    // parents to be created. With both false an existing directory is accepted, but "a/b/c"
    // without its parents is refused.
    EXPECT_EQ(0, spIvw::create_directory("there", false, false));
    EXPECT_EQ(-1, spIvw::create_directory("there", true, false));
    EXPECT_EQ(-1, spIvw::create_directory("a/b/c", false, false));
    struct stat st;
    EXPECT_NE(0, stat("a", &st));  // nothing created
    EXPECT_EQ(0, spIvw::create_directory("a/b/c", false, true));
    EXPECT_EQ(0, stat("a/b/c", &st));
    ivw_test::write_file("file", "x");
    // "file" is a regular file, so making it as a parent directory fails, and the positive errno
    // value is returned instead of -1.
    EXPECT_EQ(EEXIST, spIvw::create_directory("file/sub", false, true));  // mkdir of the prefix
    EXPECT_EQ(spIvw::itostr(-42), "-42");
    EXPECT_EQ(spIvw::itostr(7, "%03d"), "007");
}

}  // namespace
