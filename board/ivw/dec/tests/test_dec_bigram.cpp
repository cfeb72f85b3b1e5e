// The bigram (WFST) filler decoder: pool and pruning rows, decoder rows, its start and frames
// through the decoder instance. Its token passing is checked against ref_bigram.py.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ivw_test_util.h"
#include "wdec_inst.h"
#include "wfst_fixture.h"

namespace {

using IVW::LZERO;
using ivw_test::WfstFixture;

// Base for the bigram tests. Each test gets its own default settings in cfg_ and builds a small
// graph in memory; chain() is the common one, two emitting arcs in a row, which the tests then
// alter.
class Bigram : public ivw_test::LogTest {
protected:
    // 0 -emit(label 1, weight w)-> 1 (final), node 1 -emit-> 2 (final 2 too when asked).
    static void chain(WfstFixture& g, int weight = 0, bool second_final = false) {
        // One label serves both arcs. Its three states read scores 0, 1 and 2, so a frame needs
        // three scores and a token spends one frame in each state.
        const int lab = g.label(0, 1, 2);
        g.nodes.resize(3);
        g.nodes[0].emitting.push_back({weight, 1, lab});
        // The second arc costs 100 against the caller's weight for the first, so a total tells
        // which arcs a path has crossed.
        g.nodes[1].emitting.push_back({100, 2, lab});
        g.finals = {1};
        if (second_final) g.finals.push_back(2);
        // pack() carries the nodes, labels and finals into the net the decoder reads. A test that
        // edits them after chain() has to pack again.
        g.pack();
    }
    CFG_DEC cfg_;
};

// Score of the best token on a final node. LZERO means that no final node holds a token, which is
// how the tests tell an unfinished path from a finished one.
int result(IVW::FillerBIGramDecoder& d) { return static_cast<IVW::FillerResultInfo*>(d.get_filler_result())->nScore; }

// ---- pruning ------------------------------------------------------------------------------------

TEST(DecPrune, ThresholdRows) {
    // Scores are in units of 1/256 of the beam setting: a beam of 150 becomes 38400.
    const int beam = 150 * 256;
    auto arc_with = [](int s) {
        IVW::ActiveArc a{};
        a.nBestScore = s;
        return a;
    };
    // The threshold is the higher of two bounds: this frame's best minus the beam, and the upper
    // edge of the histogram bin where the arc count reaches the limit. Bins are 256 wide, counted
    // down from the previous frame's best. With a previous best of 0, -10 falls in bin 0, -300 in
    // bin 1, -600 and -700 in bin 2; the fourth arc arrives in bin 2, so the bound is -512.
    struct Row {
        const char* what;
        int last_best;  // previous frame's best (LZERO: first frame)
        std::vector<int> arcs;
        int beam;
        int hist;
        int want;
    } rows[] = {
        {"first frame, few arcs: best minus beam", LZERO, {-100, -200, -300}, beam, 6000, -100 - beam},
        {"few arcs: best minus beam", -100, {-50, -1000, -5000}, beam, 6000, -50 - beam},
        {"bin 0 alone full: the previous best", -100, {-100, -150, -90}, beam, 3, -100},
        {"bin 0 alone full, beam bound higher", -100, {-100, -150, -90}, 5, 3, -95},
        {"limit reached in bin 2: its upper edge", 0, {-10, -300, -600, -700, -5000}, beam, 4, -512},
        // With neither limit the walk ends 2048 bins below the previous best.
        {"huge beam and limit: 2048 bins down", 0, {-10}, 4000000, 1000000000, -2048 * 256},
    };
    for (const Row& r : rows) {
        IVW::DecPrune p;
        p.start(r.beam, 0);
        // A priming frame with a single arc makes its score the previous best. The huge limit
        // keeps the histogram out of that frame. Rows with LZERO skip it and test the first frame.
        if (r.last_best != LZERO) {
            IVW::ActiveArc prev = arc_with(r.last_best);
            p.update_prune_score_by_arc(&prev, 5);
            p.update_prune_score(r.beam, 1000000000);
        }
        // Fill the vector completely before any arc is shown to the pruner: it keeps a pointer to
        // the best arc, which a growing vector would leave dangling.
        std::vector<IVW::ActiveArc> arcs;
        for (int s : r.arcs) arcs.push_back(arc_with(s));
        for (IVW::ActiveArc& a : arcs) p.update_prune_score_by_arc(&a, 5);
        p.update_prune_score(r.beam, r.hist);
        EXPECT_EQ(p.get_prune_score(), r.want) << r.what;
    }
}

TEST(DecPrune, HistogramBinsAndPrediction) {
    IVW::DecPrune p;
    p.start(38400, 0);
    // The first frame only sets the reference: with a previous best of 0, the bin of a score s is
    // -s / 256.
    IVW::ActiveArc zero{};
    zero.nBestScore = 0;
    p.update_prune_score_by_arc(&zero, 5);
    p.update_prune_score(38400, 6000);  // previous best now 0
    IVW::ActiveArc far{}, edge{}, above{};
    far.nBestScore = -2048 * 256;       // 2048 bins below: not counted
    edge.nBestScore = -2048 * 256 + 1;  // bin 2047
    above.nBestScore = 10;              // above the previous best: bin 0
    p.update_prune_score_by_arc(&far, 5);
    p.update_prune_score_by_arc(&edge, 5);
    p.update_prune_score_by_arc(&above, 5);
    // Sum over all the bins, so that the far arc would also be noticed if it were clamped into the
    // last bin instead of left out. The edge arc is 524287 below the best, and 524287 / 256 gives
    // 2047.
    int counted = 0;
    for (int k = 0; k < IVW::DecPrune::kBins; ++k) counted += p.hist_[k];
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(p.hist_[0], 1);
    EXPECT_EQ(p.hist_[2047], 1);
    EXPECT_EQ(p.get_max_score_arc(), &above);
    // The exit threshold rises with the arcs: best - beam + delta x 256 (beam 38400 after frame 1).
    EXPECT_EQ(p.get_arc_predict_score(), 10 - 38400 + 5 * 256);
    // A prediction below LZERO starts from LZERO.
    IVW::ActiveArc dead{};
    dead.nBestScore = LZERO + 5;
    p.max_score_arc_ = &dead;
    // All three states read score 1, so the prediction adds -100 whichever state is looked at:
    // LZERO + 5 - 100 is 95 below LZERO and is raised to it.
    const short scores[2] = {0, -100};
    const int states[3] = {1, 1, 1};
    p.update_arc_predict_score(scores, states, 5);
    EXPECT_EQ(p.get_arc_predict_score(), LZERO - 38400 + 5 * 256);
    // The prediction also clears the best arc, so the next frame's search for it starts from
    // nothing.
    EXPECT_EQ(p.get_max_score_arc(), nullptr);
}

// ---- pools --------------------------------------------------------------------------------------

TEST_F(Bigram, NodePoolRefusalsAndFullLevel) {
    WfstFixture g;
    // Two nodes more than a level has slots: one to be refused by the full level, one to take the
    // slot that is recycled later.
    g.nodes.resize(IVW::SimpleActNodeMempool::kSlotsPerLevel + 2);
    // The highest level is itself valid: 1 allows levels 0 and 1, and 2 is the first one refused.
    g.max_level = 1;
    g.label(0, 0, 0);
    g.pack();
    IVW::SimpleActNodeMempool pool;
    pool.start(&g.net);
    pool.clear_map();
    fresh_log();
    // Ids run from 0 to node_num - 1, so node_num is the first one out of range.
    EXPECT_EQ(pool.getActNodePtr(g.net.node_num, 0), nullptr);
    EXPECT_TRUE(logged("getActNodePtr | the iNode must small than defined MAX_WFST_NODE_NUM ERROR: ret = 0"));
    fresh_log();
    EXPECT_EQ(pool.getActNodePtr(0, 2), nullptr);
    EXPECT_TRUE(logged("getActNodePtr | the iNode level must small than defined MAX_NODE_LEVEL ERROR: ret = 0"));
    EXPECT_EQ(pool.getActNodePtr(0, 0), nullptr);  // not active: silent
    for (int i = 0; i < IVW::SimpleActNodeMempool::kSlotsPerLevel; ++i)
        ASSERT_NE(pool.allocate(i, 0, -i), nullptr) << i;
    EXPECT_EQ(pool.allocate(IVW::SimpleActNodeMempool::kSlotsPerLevel, 0, 7), nullptr);  // level 0 full
    EXPECT_NE(pool.allocate(IVW::SimpleActNodeMempool::kSlotsPerLevel, 1, 7), nullptr);  // level 1 has room
    // Recycling both deactivates the node and returns its slot, so the full level can take exactly
    // one more node.
    pool.recycle(5, 0);
    EXPECT_EQ(pool.getActNodePtr(5, 0), nullptr);
    EXPECT_NE(pool.allocate(IVW::SimpleActNodeMempool::kSlotsPerLevel + 1, 0, 1), nullptr);
}

TEST_F(Bigram, FullLevelDropsTokensInTheDecoder) {
    // Node 0 sends tokens over non-emitting arcs to 10241 nodes of its own level: with node 0 in a
    // slot, 10239 are placed and the rest dropped; the decoder keeps running.
    const int n = IVW::SimpleActNodeMempool::kSlotsPerLevel + 2;
    WfstFixture g;
    // The map holds a single label reading score 0, so a frame of one score is wide enough.
    g.label(0, 0, 0);
    g.nodes.resize(static_cast<size_t>(n));
    for (int i = 1; i < n; ++i) g.nodes[0].nonemitting.push_back({0, i, 0});
    // The last node is the target of the last arc, so its token arrives when the level is already
    // full.
    g.finals = {n - 1};
    g.pack();
    IVW::FillerBIGramDecoder d(&cfg_);
    const void* res[2] = {&g.net, &g.state_map};
    ASSERT_EQ(0, d.start_imp(res, 2));
    const short s[1] = {-5};
    ASSERT_EQ(0, d.decoder_one_frame_imp(s, 1));
    EXPECT_EQ(d.node_pool().pLevelFreeCount[0], 0);
    // Counting starts at node 1 because node 0 holds the remaining slot: 1 + 10239 fills the
    // level's 10240.
    int placed = 0;
    for (int i = 1; i < n; ++i) placed += d.node_pool().getActNodePtr(i, 0) != nullptr;
    EXPECT_EQ(placed, IVW::SimpleActNodeMempool::kSlotsPerLevel - 1);
    EXPECT_EQ(result(d), LZERO);  // the final node was among the dropped
    // The next frame has to cope with a level that has no free slot from the beginning.
    EXPECT_EQ(0, d.decoder_one_frame_imp(s, 1));
}

// Arcs are handed out by index, and -1 stands for none both in nNext and as the answer of an empty
// pool. address() turns it into a null pointer.
TEST(ArcPool, GetFreeAndRefill) {
    std::unique_ptr<IVW::filler_active_arc_mempool> p(new IVW::filler_active_arc_mempool());
    EXPECT_EQ(p->free_count(), 65536);
    EXPECT_EQ(p->arcs[7].nBestScore, LZERO);
    EXPECT_EQ(p->arcs[7].nNext, -1);
    for (int i = 0; i < 65536; ++i) ASSERT_GE(p->get(), 0);
    EXPECT_EQ(p->get(), -1);
    EXPECT_EQ(p->address(-1), nullptr);
    // With the pool exhausted, index 3 is the only free one, so the next get() has to return it.
    p->free_index(3, &p->arcs[3]);
    EXPECT_EQ(p->get(), 3);
    // All the indices are handed out at this point; refill takes them back without each being
    // freed.
    p->refill();
    EXPECT_EQ(p->free_count(), 65536);
}

// ---- decoder rows -------------------------------------------------------------------------------

TEST_F(Bigram, LifecycleTexts) {
    WfstFixture g;
    chain(g);
    IVW::FillerBIGramDecoder d(&cfg_);
    EXPECT_EQ(d.get_dim(), 0);
    const short s[3] = {-1, -2, -3};
    // The log is emptied before each call under test, so a text left by an earlier call cannot
    // satisfy the check.
    fresh_log();
    EXPECT_EQ(30005, d.decoder_one_frame_imp(s, 3));
    EXPECT_TRUE(
        logged("FillerBIGramDecoder::decoder_one_frame_imp | FillerBIGramDecoder must been running, but now "
               "not run ERROR: ret = 30005"));
    const void* res[2] = {&g.net, &g.state_map};
    fresh_log();
    // The graph and its state map come as a pair. A refused start leaves the decoder stopped, and
    // frames are still answered with 30005.
    EXPECT_NE(0, d.start_imp(res, 1));
    EXPECT_TRUE(logged("FillerBIGramDecoder nRes count must be equal 2, wfstnet mapping"));
    EXPECT_FALSE(d.running());
    EXPECT_EQ(30005, d.decoder_one_frame_imp(s, 3));
    fresh_log();
    EXPECT_NE(0, d.start_imp(nullptr, 2));
    EXPECT_TRUE(logged("FillerBIGramDecoder pRes should should not be NULL"));
    ASSERT_EQ(0, d.start_imp(res, 2));
    fresh_log();
    // A second start without a stop is refused with 30002, but the decoder goes on with the nets
    // it has.
    EXPECT_EQ(30002, d.start_imp(res, 2));
    EXPECT_TRUE(logged("FillerBIGramDecoder::start_imp | FillerBIGramDecoder has been running"));
    EXPECT_EQ(d.get_dim(), 0);
    // The width needed comes from the state map: the highest score index, 2, plus one. get_dim()
    // stays 0 even while running.
    EXPECT_EQ(d.needed_dim(), 3);
    d.stop_imp();
    EXPECT_FALSE(d.running());
    fresh_log();
    // Neither call returns a code checked here; on a stopped decoder they show their refusal in
    // the log, and both texts are gathered from one reading of it.
    d.reset_imp();
    d.stop_imp();
    std::vector<std::string> lines = logged_lines();
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    EXPECT_NE(all.find("FillerBIGramDecoder::reset_imp | FillerBIGramDecoder must been running, but now not run"),
              std::string::npos);
    EXPECT_NE(all.find("FillerBIGramDecoder::stop_imp | FillerBIGramDecoder must been running, but now not run"),
              std::string::npos);
}

// Each case spoils a good chain in one place. Its name doubles as the text looked for in the log,
// so the two have to be changed together.
TEST_F(Bigram, GraphsThatCannotBeDecodedAreRefusedAtStart) {
    struct Case {
        const char* what;
        void (*spoil)(WfstFixture&);
    } cases[] = {
        {"arc label outside the state map", [](WfstFixture& g) { g.nodes[0].emitting[0].label = 2; }},
        {"arc target", [](WfstFixture& g) { g.nodes[1].emitting[0].target = 3; }},
        {"node level", [](WfstFixture& g) { g.nodes[2].level = 1; }},
        {"negative state index", [](WfstFixture& g) { g.map[1] = -4; }},
        {"final node id", [](WfstFixture& g) { g.finals = {5}; }},
    };
    for (const Case& c : cases) {
        WfstFixture g;
        chain(g);
        c.spoil(g);
        // Pack again after the spoiling, or the decoder would start on the intact graph from
        // chain().
        g.pack();
        IVW::FillerBIGramDecoder d(&cfg_);
        const void* res[2] = {&g.net, &g.state_map};
        fresh_log();
        EXPECT_EQ(30004, d.start_imp(res, 2)) << c.what;
        EXPECT_TRUE(logged(c.what)) << c.what;
        EXPECT_FALSE(d.running());
    }
    // Arc runs past the table.
    WfstFixture g;
    chain(g);
    // The chain has two arcs. Cutting the count on the packed net makes node 1's run of arcs end
    // beyond the table.
    g.net.arc_num = 1;
    IVW::FillerBIGramDecoder d(&cfg_);
    const void* res[2] = {&g.net, &g.state_map};
    EXPECT_EQ(30004, d.start_imp(res, 2));
}

TEST_F(Bigram, AnArcNeedsThreeFramesAndTheEndPassCrossesWithoutScores) {
    WfstFixture g;
    // Both nodes 1 and 2 are final here, so the result is the better of the two tokens.
    chain(g, 30, true);
    IVW::FillerBIGramDecoder d(&cfg_);
    const void* res[2] = {&g.net, &g.state_map};
    ASSERT_EQ(0, d.start_imp(res, 2));
    EXPECT_EQ(result(d), LZERO);
    const short s[3] = {-1, -2, -4};
    ASSERT_EQ(0, d.decoder_one_frame_imp(s, 3));
    EXPECT_EQ(result(d), LZERO);
    ASSERT_EQ(0, d.decoder_one_frame_imp(s, 3));
    EXPECT_EQ(result(d), LZERO);
    ASSERT_EQ(0, d.decoder_one_frame_imp(s, 3));
    // Frame 0 enters state 1, frame 1 state 2, frame 2 state 3 and leaves: -30 - 1 - 2 - 4.
    EXPECT_EQ(result(d), -37);
    // End of input: node 1 crosses to final node 2 without scores (weight 100); node 1 keeps its token.
    ASSERT_EQ(0, d.decoder_one_frame_imp(nullptr, 0));
    // Node 2 ends at -37 - 100 = -137, which loses to the -37 that stays on node 1.
    EXPECT_EQ(result(d), -37);
    WfstFixture h;
    chain(h, 30);
    // With node 2 as the only final node the crossing itself becomes visible: LZERO while the
    // token waits on node 1, -137 after the end pass.
    h.finals = {2};
    h.pack();
    IVW::FillerBIGramDecoder e(&cfg_);
    const void* res2[2] = {&h.net, &h.state_map};
    ASSERT_EQ(0, e.start_imp(res2, 2));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, e.decoder_one_frame_imp(s, 3));
    EXPECT_EQ(result(e), LZERO);
    ASSERT_EQ(0, e.decoder_one_frame_imp(nullptr, 0));
    EXPECT_EQ(result(e), -137);
    // No final node at all: LZERO.
    WfstFixture none;
    chain(none);
    none.finals.clear();
    none.pack();
    IVW::FillerBIGramDecoder f(&cfg_);
    const void* res3[2] = {&none.net, &none.state_map};
    ASSERT_EQ(0, f.start_imp(res3, 2));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, f.decoder_one_frame_imp(s, 3));
    EXPECT_EQ(result(f), LZERO);
    // A reset starts the search again from node 0.
    e.reset_imp();
    EXPECT_EQ(result(e), LZERO);
    EXPECT_EQ(e.active_arcs(), 0);
}

// ---- through the decoder instance ---------------------------------------------------------------

class BigramInstance : public Bigram {
protected:
    // The filler kind has to be set before wDecCreate, as an instance gets its filler when it is
    // created. The settings are global, so they are saved first and put back in TearDown.
    void SetUp() override {
        Bigram::SetUp();
        saved_ = CFG_DEC::get_inst();
        ASSERT_EQ(0, wIvwDecInitialize(&mgr_, "./none.cfg"));
        CFG_DEC::get_inst().wdec_param_filler_decoder_type = "bigrame";
        ASSERT_EQ(0, mgr_->wDecCreate(&inst_));
        keyword_.arcs = new IVW::KeyWord_Arc[1];
        memset(keyword_.arcs, 0, sizeof(IVW::KeyWord_Arc));
        // The keyword's single state reads score 2, so it needs three scores per frame, as many as
        // the chain's map.
        keyword_.arcs[0].states[0] = 2;
        keyword_.arcs[0].state_count = 1;
        keyword_.arc_count = 1;
        keyword_.labels = new char[1][IVW::kKeywordLabelSize]();
        strcpy(keyword_.labels[0], "kw");
        keyword_.label_count = 1;
    }
    void TearDown() override {
        // The instance goes before the manager that created it.
        mgr_->wDecDestroy(inst_);
        wIvwDecUninitialize(mgr_);
        CFG_DEC::get_inst() = saved_;
        Bigram::TearDown();
    }
    tagDecResSet entry(const void* data, const char* type) {
        tagDecResSet e;
        memset(&e, 0, sizeof(e));
        // pData is not const, hence the cast. The memset leaves nResID at 0.
        e.pData = const_cast<void*>(data);
        snprintf(e.szType, sizeof(e.szType), "%s", type);
        return e;
    }
    IVW::wDecDecoder* dec() { return static_cast<IVW::wDecDecoder*>(inst_); }
    CFG_DEC saved_;
    DecInterface* mgr_ = nullptr;
    DecInst* inst_ = nullptr;
    IVW::KeywordNet keyword_;
};

TEST_F(BigramInstance, AFailedFillerStartIsAnsweredAndLeavesTheInstanceStopped) {
    WfstFixture g;
    chain(g);
    g.nodes[0].emitting[0].label = 9;  // outside the map
    g.pack();
    tagDecResSet list[3] = {entry(&keyword_, "IVW_KEYWORD"), entry(&g.net, "WFST_NET"), entry(&g.state_map, "RES_MAP")};
    EXPECT_EQ(30004, dec()->wDecStart(list, 3));
    // The frame call does nothing on an instance that did not start.
    const short s[3] = {-1, -2, -3};
    // The call still returns 0; the empty ring is the proof that no frame was taken in.
    EXPECT_EQ(0, dec()->wDecProcessFrame(s, 0));
    EXPECT_EQ(dec()->keyword()->ring_.size(), 0);
    // A map that reads past the scorer's outputs is refused too.
    WfstFixture h;
    chain(h);
    tagDecResSet ok[3] = {entry(&keyword_, "IVW_KEYWORD"), entry(&h.net, "WFST_NET"), entry(&h.state_map, "RES_MAP")};
    // Score 2 is the highest index read, by the map and by the keyword alike, so a width of 2 is
    // refused and 3 is the smallest that starts. The same instance starts after two refusals, with
    // no stop in between.
    dec()->wDecSetScoreDim(2);
    EXPECT_EQ(30004, dec()->wDecStart(ok, 3));
    dec()->wDecSetScoreDim(3);
    EXPECT_EQ(0, dec()->wDecStart(ok, 3));
}

// The keyword decoder's ring gets one entry per frame: the score index of the best arc's best
// state and that state's score in this frame alone, not the running total. In frame 1 the best
// total is -8, but the entry holds -1.
TEST_F(BigramInstance, TheFillerRingHoldsTheBestArcOfEachFrame) {
    WfstFixture g;
    chain(g);
    tagDecResSet list[3] = {entry(&keyword_, "IVW_KEYWORD"), entry(&g.net, "WFST_NET"), entry(&g.state_map, "RES_MAP")};
    ASSERT_EQ(0, dec()->wDecStart(list, 3));
    // Until a frame is decoded there is no best arc: index -1 with score 0.
    EXPECT_EQ(dec()->filler()->nBestArcIndex, -1);
    EXPECT_EQ(dec()->filler()->nBestArcScore, 0);
    const short frames[3][3] = {{-7, -1, -2}, {-1, -6, -2}, {-3, -1, -9}};
    // A width of 0 does not count as too narrow: the frames are decoded and the ring fills.
    for (const auto& f : frames) ASSERT_EQ(0, dec()->wDecProcessFrame(f, 0));
    const FixSizeVec<IVW::tagFillerScore>& ring = dec()->keyword()->ring_;
    ASSERT_EQ(ring.size(), 3);
    // Frame 0: the new arc's state 1 (score index 0). Frame 1: states 1 (-7-1) and 2 (-7-6): state 1.
    // Frame 2: state 1 -8-3 = -11, state 2 -8-1 = -9, state 3 -13-9: state 2 (index 1).
    EXPECT_EQ(ring[ring.front_pos()].nArcIndex, 0);
    EXPECT_EQ(ring[ring.front_pos()].nArcScore, -7);
    EXPECT_EQ(ring[ring.front_pos() + 1].nArcIndex, 0);
    EXPECT_EQ(ring[ring.front_pos() + 1].nArcScore, -1);
    EXPECT_EQ(ring[ring.front_pos() + 2].nArcIndex, 1);
    EXPECT_EQ(ring[ring.front_pos() + 2].nArcScore, -1);
    // Flush before the stop; a stop without it still returns 0 but logs that the flush is lacking.
    dec()->wDecFlush();
    EXPECT_EQ(0, dec()->wDecStop());
}

}  // namespace
