// The decoder module's settings, instance rows and refusals; the keyword lines and results are
// checked against ref_dec.py.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ivw_test_util.h"
#include "ivw_type.h"
#include "wdec_inst.h"

namespace {

const char* kDefaultDump =
    "wdec_param_normal_none:0,wdec_param_nCmThreshold:425,wdec_param_nLMPenalty:-1,wdec_param_bWarmup:0,"
    "wdec_param_bFillerDec:0,wdec_param_bRegularCM:0,wdec_param_bOpenAnalysis:0,wdec_param_nLogCM:0.8,"
    "wdec_param_nLogContinueResetFrame:50,wdec_param_nPreWakeupThresh:671,wdec_param_nPreWakeupAdvanceScale:2,"
    "wdec_param_nContinueFrame:0,wdec_param_nMinIntervalFrame:100,wdec_param_nMaxIntervalFrame:500,"
    "wdec_param_nLThreshContinueFrame:50,wdec_param_speech_door:800,wdec_param_reset_frame_num:720000,"
    "wdec_param_bDumpDecStateMeanMaxScore:0,wdec_param_decConfidenceType:0,wdec_param_BeamThreshold:150,"
    "wdec_param_HistogramThreshold:6000,wdec_param_keyword_weight:2.5,wdec_param_nPredictScoreDelta:5,"
    "wdec_param_filler_decoder_type:0grame,wdec_param_nMaxStateFrames:20,"
    "wdec_param_normal_count:0,";

// Nets built in memory: a filler of n arcs and one keyword over the given states.
struct Nets {
    IVW::FillerNet filler;
    IVW::KeywordNet keyword;
    explicit Nets(int nfill, std::vector<int> states, std::vector<int> words = {}, int checks = 0) {
        filler.arcs = new IVW::Filler_Arc[nfill]();
        filler.arc_count = nfill;
        keyword.arcs = new IVW::KeyWord_Arc[1];
        IVW::KeyWord_Arc& a = keyword.arcs[0];
        memset(&a, 0, sizeof(a));
        for (size_t i = 0; i < states.size(); ++i) a.states[i] = static_cast<int16_t>(states[i]);
        a.state_count = static_cast<int16_t>(states.size());
        for (size_t j = 0; j < words.size(); ++j) a.word_starts[j] = static_cast<int16_t>(words[j]);
        a.word_count = static_cast<int16_t>(words.size());
        for (int j = 0; j < checks; ++j) a.word_checks[j] = {static_cast<int16_t>(j), -30000};
        a.word_check_count = static_cast<int16_t>(checks);
        keyword.arc_count = 1;
        keyword.labels = new char[1][IVW::kKeywordLabelSize]();
        strcpy(keyword.labels[0], "kw");
        keyword.label_count = 1;
    }
};

tagDecResSet entry(void* data, const char* type, int id = 0) {
    tagDecResSet e;
    memset(&e, 0, sizeof(e));
    e.pData = data;
    snprintf(e.szType, sizeof(e.szType), "%s", type);
    e.nResID = id;
    return e;
}

class Dec : public ivw_test::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        saved_ = CFG_DEC::get_inst();
        ASSERT_EQ(0, wIvwDecInitialize(&mgr_, "./none.cfg"));
    }
    void TearDown() override {
        for (DecInst* d : insts_) mgr_->wDecDestroy(d);
        wIvwDecUninitialize(mgr_);
        CFG_DEC::get_inst() = saved_;
        LogTest::TearDown();
    }
    IVW::wDecDecoder* make() {
        DecInst* d = nullptr;
        EXPECT_EQ(0, mgr_->wDecCreate(&d));
        insts_.push_back(d);
        return static_cast<IVW::wDecDecoder*>(d);
    }
    CFG_DEC saved_;
    DecInterface* mgr_ = nullptr;
    std::vector<DecInst*> insts_;
};

TEST_F(Dec, SettingsDefaultsFileAndKeys) {
    EXPECT_EQ(CFG_DEC().dump(), kDefaultDump);
    ivw_test::write_file("ivw_g.cfg",
                         "[dec]\nwdec_param_filler_decoder_type=\"bigrame\"\n"
                         "wdec_param_nCmThreshold=600\n");
    CFG_DEC::get_inst().init("ivw_g.cfg");
    EXPECT_EQ(CFG_DEC::get_inst().wdec_param_filler_decoder_type, "bigrame");
    EXPECT_EQ(CFG_DEC::get_inst().wdec_param_nCmThreshold, 600);
    EXPECT_EQ(CFG_DEC::get_inst().wdec_param_nLMPenalty, -1);
    EXPECT_EQ(make()->filler()->kind(), IVW::FILLER_BIGRAM);
    CFG_DEC::get_inst().wdec_param_filler_decoder_type = "other";
    EXPECT_EQ(make()->filler()->kind(), IVW::FILLER_ZEROGRAM);
    char buf[8];
    CFG_DEC c;
    EXPECT_FALSE(c.get_para_value("wdec_param_nCmThreshold", buf, 3));
    EXPECT_TRUE(c.get_para_value("wdec_param_nCmThreshold", buf, 4));
    EXPECT_STREQ(buf, "425");
    EXPECT_FALSE(c.get_para_value("wdec_param_normal_none", buf, 8));
    EXPECT_FALSE(c.set_para_value("wdec_param_normal_count", "1"));
    EXPECT_TRUE(c.set_para_value("wdec_param_bWarmup", "1"));
    EXPECT_TRUE(c.wdec_param_bWarmup);
}

TEST_F(Dec, ZeroGramFillerPicksTheFirstBestArc) {
    CFG_DEC cfg;
    cfg.wdec_param_bFillerDec = true;
    IVW::FillerNoneGramDecoder f(&cfg);
    EXPECT_EQ(f.get_dim(), 0);
    Nets nets(3, {0});
    const void* res[1] = {&nets.filler};
    ASSERT_EQ(0, f.start_imp(res, 1));
    const short rows[][3] = {{9, 5, 7}, {5, 7, 7}, {1, 2, 9}, {1, 9, 2}};
    const int best[] = {0, 1, 2, 1};
    for (int i = 0; i < 4; ++i) {
        f.decoder_one_frame_imp(rows[i], 3);
        EXPECT_EQ(f.nBestArcIndex, best[i]);
        f.nFrameDecoded += 1;
    }
    char buf[256];
    ASSERT_EQ(0, f.get_filler_result()->builder_str_rlt_imp(buf, sizeof(buf), 800));
    EXPECT_EQ(std::string(buf).substr(0, 11), "1 2 1 ,800,");
    EXPECT_EQ(30006, f.get_filler_result()->builder_str_rlt_imp(buf, 5, 800));
}

TEST_F(Dec, StartRefusals) {
    Nets nets(3, {3, 4, 5});
    struct Case {
        std::vector<tagDecResSet> list;
        int code;
        const char* log;
    } cases[] = {
        {{entry(&nets.keyword, "IVW_KEYWORD")}, 30003, "Keyword & filler res num = 1"},
        {{entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.keyword, "IVW_SPEECH")}, 30004, "err no wfst res"},
        {{entry(&nets.keyword, "IVW_MAP"), entry(&nets.filler, "IVW_FILLER")}, 30004, "err res type  IVW_MAP"},
        {{entry(&nets.keyword, "WFST"), entry(&nets.filler, "IVW_FILLER")}, 30004, "err res type  WFST"},
        // The zero-gram filler needs the filler net, not a graph.
        {{entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "WFST_NET"), entry(&nets.filler, "RES_MAP")},
         30004,
         "does not fit"},
    };
    for (const Case& c : cases) {
        open_log(0);
        IVW::wDecDecoder* d = make();
        std::vector<tagDecResSet> list = c.list;
        EXPECT_EQ(c.code, d->wDecStart(list.data(), static_cast<int>(list.size()))) << c.log;
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
    // Keyword and filler in either order start.
    tagDecResSet ok[2] = {entry(&nets.filler, "IVW_FILLER"), entry(&nets.keyword, "IVW_KEYWORD")};
    EXPECT_EQ(0, make()->wDecStart(ok, 2));
    // A state past the score frame is refused at start once the frame width is known.
    IVW::wDecDecoder* d = make();
    d->wDecSetScoreDim(5);
    EXPECT_EQ(30004, d->wDecStart(ok, 2));
    d->wDecSetScoreDim(6);
    EXPECT_EQ(0, d->wDecStart(ok, 2));
    d->wDecStop();
    // The filler reads more scores than the frame has.
    Nets wide(8, {1});
    tagDecResSet w[2] = {entry(&wide.filler, "IVW_FILLER"), entry(&wide.keyword, "IVW_KEYWORD")};
    d->wDecSetScoreDim(6);
    EXPECT_EQ(30004, d->wDecStart(w, 2));
    // Labels outside the table.
    nets.keyword.arcs[0].label_index = 1;
    EXPECT_EQ(30004, make()->wDecStart(ok, 2));
    // With the bigram choice the filler net does not fit.
    CFG_DEC::get_inst().wdec_param_filler_decoder_type = "bigrame";
    nets.keyword.arcs[0].label_index = 0;
    EXPECT_EQ(30004, make()->wDecStart(ok, 2));
}

TEST_F(Dec, ParametersAndLifecycle) {
    Nets nets(3, {3, 4, 5});
    tagDecResSet ok[2] = {entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "IVW_FILLER")};
    IVW::wDecDecoder* d = make();
    char buf[256];
    EXPECT_EQ(30003, d->wDecSetParameter(nullptr, "1"));
    EXPECT_EQ(30003, d->wDecSetParameter("wdec_param_nope", "1"));
    EXPECT_EQ(0, d->wDecSetParameter("wdec_param_sid", "utt"));
    ASSERT_EQ(0, d->wDecStart(ok, 2));
    EXPECT_EQ(30002, d->wDecSetParameter("wdec_param_nCmThreshold", "500"));
    ASSERT_EQ(0, d->wDecGetParameter("wdec_param_nCmThreshold", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "425");
    ASSERT_EQ(0, d->wDecGetParameter("wdec_param_sid", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "utt");
    EXPECT_EQ(30006, d->wDecGetParameter("wdec_param_keyword_score", buf, 4));
    ASSERT_EQ(0, d->wDecGetParameter("wdec_param_keyword_score", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "{\"rlt\":[{\"iresid\":0,\"iresIndex\":0,\"ncm\":-357913941,\"keyword\":\"kw\"}]}");
    EXPECT_EQ(30005, d->wDecGetParameter("wdec_param_sid", nullptr, 4));
    EXPECT_EQ(0, d->wDecGetCallBackResult(0, static_cast<DecRltType>(5), buf, sizeof(buf)));
    EXPECT_EQ(30007, d->wDecGetResult(nullptr, 4));
    EXPECT_EQ(30007, d->wDecGetResult(buf, sizeof(buf)));
    open_log(0);
    EXPECT_EQ(0, d->wDecStop());
    EXPECT_TRUE(logged("wDecDecoder::wDecStop | not Flush"));
    ASSERT_EQ(0, d->wDecGetParameter("wdec_param_sid", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "undefine");
}

TEST_F(Dec, ResetEveryThirdFrameKeepsFrameNumbers) {
    CFG_DEC::get_inst().wdec_param_reset_frame_num = 3;
    Nets nets(3, {3, 4, 5});
    tagDecResSet ok[2] = {entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "IVW_FILLER")};
    IVW::wDecDecoder* d = make();
    ASSERT_EQ(0, d->wDecStart(ok, 2));
    const short frame[6] = {100, 0, 0, 0, 0, 0};
    for (int i = 1; i <= 7; ++i) {
        d->wDecProcessFrame(frame, 6);
        // The filler's running entry score restarts at every reset.
        const IVW::FillerResultInfo* r = static_cast<IVW::FillerResultInfo*>(d->filler()->get_filler_result());
        EXPECT_EQ(r->nScore, i % 3 == 0 ? 0 : 100 * (i % 3)) << i;
        EXPECT_EQ(d->keyword()->nFrameDecoded_, i);
    }
    // A frame narrower than the keyword reads is not decoded.
    EXPECT_NE(0, d->wDecProcessFrame(frame, 4));
    EXPECT_EQ(d->keyword()->nFrameDecoded_, 7);
}

TEST_F(Dec, StartAfterARefusedStopDropsTheOldKeywords) {
    // A pending warm-up refuses the stop; the next start must not keep keywords of the old nets.
    Nets* nets = new Nets(3, {1, 2});
    tagDecResSet ok[2] = {entry(&nets->keyword, "IVW_KEYWORD"), entry(&nets->filler, "IVW_FILLER")};
    IVW::wDecDecoder* d = make();
    ASSERT_EQ(0, d->wDecStart(ok, 2));
    const short frame[3] = {-100, 500, 500};
    char buf[256];
    for (int i = 0; i < 3; ++i) {
        d->wDecProcessFrame(frame, 3);
        d->wDecGetCallBackResult(0, DEC_RLT_WARM_UP, buf, sizeof(buf));
    }
    d->wDecStop();
    auto* lines = static_cast<IVW::KeyWordLinesDecoder*>(d->keyword());
    EXPECT_EQ(lines->arcs().size(), 1u);  // refused: kept
    delete nets;
    Nets other(3, {1, 2, 1});
    tagDecResSet next[2] = {entry(&other.keyword, "IVW_KEYWORD"), entry(&other.filler, "IVW_FILLER")};
    ASSERT_EQ(0, d->wDecStart(next, 2));
    ASSERT_EQ(lines->arcs().size(), 1u);
    EXPECT_EQ(lines->arcs()[0]->state_count(), 3);
    d->wDecProcessFrame(frame, 3);
}

// One keyword over states 3-5 lit in turn at 600 against a filler at 0: a pre-wake-up, a log-pcm
// span, a warm-up (at the flush) and a wake-up. Every type is polled each frame in the engine's
// order, the type under test into a buffer of len bytes, the others into a roomy one; its reports
// come back in order. A poll that reports nothing must not leave part of a text behind.
struct Report {
    int frame;
    std::string text;
    bool operator==(const Report& o) const { return frame == o.frame && text == o.text; }
};
void PrintTo(const Report& r, std::ostream* os) { *os << r.frame << ": " << r.text; }

std::vector<Report> reports_of(IVW::wDecDecoder* d, DecRltType type, int len) {
    // A wake-up resets the decoder and with it a pending warm-up: the warm-up is seen without one.
    const char* threshold = type == DEC_RLT_WARM_UP ? "30000" : "425";
    Nets nets(3, {3, 4, 5});
    tagDecResSet ok[2] = {entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "IVW_FILLER")};
    EXPECT_EQ(0, d->wDecSetParameter("wdec_param_nLMPenalty", "0"));
    EXPECT_EQ(0, d->wDecSetParameter("wdec_param_nPreWakeupThresh", "0"));
    EXPECT_EQ(0, d->wDecSetParameter("wdec_param_nCmThreshold", threshold));
    EXPECT_EQ(0, d->wDecSetParameter("wdec_param_sid", "a-session-id"));
    EXPECT_EQ(0, d->wDecStart(ok, 2));
    std::vector<Report> out;
    std::vector<char> buf(4096);
    auto poll = [&](int frame) {
        for (DecRltType t : {DEC_RLT_PRE_WAKEUP, DEC_RLT_LOG_PCM, DEC_RLT_WARM_UP, DEC_RLT_WAKE_UP}) {
            snprintf(buf.data(), buf.size(), "stale");
            const int r = d->wDecGetCallBackResult(0, t, buf.data(), t == type ? len : 2048);
            if (t != type) continue;
            if (r != 0) {
                out.push_back({frame, buf.data()});
            } else {
                EXPECT_TRUE(strcmp(buf.data(), "stale") == 0 || buf[0] == '\0') << frame << ": " << buf.data();
            }
        }
    };
    std::vector<int> lit;
    for (int i = 0; i < 10; ++i) lit.push_back(0);
    for (int st : {3, 4, 5})
        for (int i = 0; i < 4; ++i) lit.push_back(st);
    for (int i = 0; i < 20; ++i) lit.push_back(0);
    for (size_t f = 0; f < lit.size(); ++f) {
        short frame[6] = {0, -5000, -5000, -5000, -5000, -5000};
        if (lit[f] != 0) frame[lit[f]] = 600;
        d->wDecProcessFrame(frame, 6);
        poll(static_cast<int>(f));
    }
    d->wDecFlush();
    poll(static_cast<int>(lit.size()));
    d->wDecStop();
    return out;
}

TEST_F(Dec, ResultTextsThatDoNotFitAreNotReported) {
    struct Row {
        const char* what;
        DecRltType type;
        int room;  // bytes the buffer needs beyond the text: the warm-up fills len, the others len - 1
    } rows[] = {{"pre-wake-up", DEC_RLT_PRE_WAKEUP, 2},
                {"log pcm", DEC_RLT_LOG_PCM, 2},
                {"warm-up", DEC_RLT_WARM_UP, 1},
                {"wake-up", DEC_RLT_WAKE_UP, 2}};
    for (const Row& r : rows) {
        const std::vector<Report> whole = reports_of(make(), r.type, 2048);
        ASSERT_FALSE(whole.empty()) << r.what;
        const int n = static_cast<int>(whole[0].text.size());
        for (int len : {n + r.room, n + r.room - 1, n / 2}) {
            fresh_log();
            const std::vector<Report> got = reports_of(make(), r.type, len);
            // The state moves on alike whether a text is reported or dropped, so the reports are
            // those of the roomy run that fit.
            std::vector<Report> want;
            for (const Report& w : whole)
                if (static_cast<int>(w.text.size()) + r.room <= len) want.push_back(w);
            EXPECT_EQ(got, want) << r.what << " into " << len << " bytes";
            EXPECT_EQ(logged("does not fit"), want.size() < whole.size()) << r.what << " into " << len << " bytes";
        }
    }
}

TEST_F(Dec, WordBoundaryAtTheEndFailsItsTest) {
    CFG_DEC cfg;
    Nets nets(1, {1, 2}, {0, 2}, 2);
    IVW::KeyWord_ActiveArc a(&nets.keyword.arcs[0], &cfg);
    a.start(0, 0, "kw", 1);
    IVW::FillerResultInfo f;
    const short frame[3] = {0, 300, 300};
    for (int i = 0; i < 4; ++i) a.propagate_token_viterbi(frame, &f, i);
    EXPECT_TRUE(a.is_word_pass(0));
    EXPECT_FALSE(a.is_word_pass(1));
}

// Three words of two states (3-4, 5-6, 7-8), each state lit 4 frames at 600 over a filler at 0,
// those of the weak word at -100: the keyword's confidence is 366 either way, above 300.
// checks: the keyword's per-word tests {word, threshold}; waive: the waiver's value, set once started.
int wakes_with_weak_word(IVW::wDecDecoder* d, int weak, const std::vector<std::pair<int, int>>& checks,
                         const char* waive = nullptr) {
    Nets nets(3, {3, 4, 5, 6, 7, 8}, {0, 2, 4});
    IVW::KeyWord_Arc& a = nets.keyword.arcs[0];
    for (size_t j = 0; j < checks.size(); ++j)
        a.word_checks[j] = {static_cast<int16_t>(checks[j].first), static_cast<int16_t>(checks[j].second)};
    a.word_check_count = static_cast<int16_t>(checks.size());
    tagDecResSet ok[2] = {entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "IVW_FILLER")};
    EXPECT_EQ(0, d->wDecStart(ok, 2));
    if (waive != nullptr) EXPECT_EQ(0, d->wDecSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, waive));
    int wakes = 0;
    char buf[1024];
    auto frame_with = [&](int state, short v) {
        short frame[9] = {0, -5000, -5000, -5000, -5000, -5000, -5000, -5000, -5000};
        if (state > 0) frame[state] = v;
        d->wDecProcessFrame(frame, 9);
        wakes += d->wDecGetCallBackResult(0, DEC_RLT_WAKE_UP, buf, sizeof(buf));
    };
    for (int i = 0; i < 10; ++i) frame_with(0, 0);
    for (int st = 3; st <= 8; ++st)
        for (int i = 0; i < 4; ++i) frame_with(st, (st - 3) / 2 == weak ? -100 : 600);
    for (int i = 0; i < 10; ++i) frame_with(0, 0);
    d->wDecFlush();
    wakes += d->wDecGetCallBackResult(0, DEC_RLT_WAKE_UP, buf, sizeof(buf));
    d->wDecStop();
    return wakes;
}

TEST_F(Dec, PerWordTestsRefuseAWordWithoutEvidence) {
    struct Row {
        std::vector<std::pair<int, int>> checks;
        int weak;  // the word lit at -100, -1 for none
        int wakes;
    } rows[] = {
        // A word's test counts the last state's mean in with the word's own states: word 1 at -100
        // with the last state at 600 means (-100 - 100 + 600) / 2 = 200.
        {{}, 2, 1},
        {{{2, 0}}, 2, 0},
        {{{2, -100}}, 2, 0},
        {{{2, -101}}, 2, 1},
        {{{1, 199}}, 1, 1},
        {{{1, 200}}, 1, 0},
        {{{2, 0}, {1, 200}}, 1, 0},
        {{{0, 599}, {1, 599}, {2, 599}}, -1, 1},
        {{{2, 600}}, -1, 0},
    };
    CFG_DEC::get_inst().wdec_param_nLMPenalty = 0;
    CFG_DEC::get_inst().wdec_param_nCmThreshold = 300;
    for (const Row& r : rows) {
        std::string said;
        for (const auto& c : r.checks) said += std::to_string(c.first) + " " + std::to_string(c.second) + ";";
        EXPECT_EQ(wakes_with_weak_word(make(), r.weak, r.checks), r.wakes) << said << " weak word " << r.weak;
    }
}

// While the loudspeaker plays the daemon waives the keyword's word tests on the running decoder:
// its confidence alone decides, and a stop ends the waiver.
TEST_F(Dec, WaivedWordTestsLeaveTheConfidenceToDecide) {
    CFG_DEC::get_inst().wdec_param_nLMPenalty = 0;
    CFG_DEC::get_inst().wdec_param_nCmThreshold = 300;
    const std::vector<std::pair<int, int>> refusing = {{2, 0}};
    IVW::wDecDecoder* d = make();
    EXPECT_EQ(wakes_with_weak_word(d, 2, refusing, "1"), 1);
    EXPECT_EQ(wakes_with_weak_word(d, 2, refusing), 0);  // stopped in between: applied again
    EXPECT_EQ(wakes_with_weak_word(d, 2, refusing, "0"), 0);
    // Only the confidence is waived: a keyword under its threshold still does not wake.
    CFG_DEC::get_inst().wdec_param_nCmThreshold = 400;
    EXPECT_EQ(wakes_with_weak_word(make(), 2, refusing, "1"), 0);
    EXPECT_EQ(d->wDecSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, "yes"), WDEC_ERROR_RES_NUM);
}

TEST_F(Dec, FillerOnlyModeGivesTheAlignment) {
    CFG_DEC::get_inst().wdec_param_bFillerDec = true;
    Nets nets(5, {1});
    tagDecResSet ok[2] = {entry(&nets.keyword, "IVW_KEYWORD"), entry(&nets.filler, "IVW_FILLER")};
    IVW::wDecDecoder* d = make();
    ASSERT_EQ(0, d->wDecStart(ok, 2));
    const int best[] = {0, 4, 4, 2, 4};
    char buf[256];
    for (int b : best) {
        short frame[5] = {0, 0, 0, 0, 0};
        frame[b] = 10;
        d->wDecProcessFrame(frame, 5);
        for (int t = 0; t < 5; ++t) EXPECT_EQ(0, d->wDecGetCallBackResult(0, static_cast<DecRltType>(t), buf, 256));
    }
    d->wDecFlush();
    ASSERT_EQ(0, d->wDecGetResult(buf, sizeof(buf)));
    EXPECT_EQ(std::string(buf).substr(0, 11), "4 2 4 ,800,");
}

}  // namespace
