// Engine instances over the module doubles: resource binding and the module lists, start and stop,
// parameters, callbacks and result slots, and destroying a running instance.
#include <gtest/gtest.h>

#include "ivw_engine_fixture.h"

namespace {

using ivw_engine_test::EngineTest;
using ivw_engine_test::key;
using ivw_engine_test::remember;
using ivw_engine_test::Seen;

// The resource manager has a key type of its own, so direct queries need this form while the
// engine's calls take key().
WREC_RES_SET wkey(int id, const char* type) { return ivw_test::key_of(id, type); }

// Gives -1 for a resource the manager does not have, so that a missing one cannot pass for one
// with no references.
int refs(int id, const char* type) {
    IRes* res = IVW::pGlobalResMgr->Res_query(wkey(id, type));
    return res != nullptr ? res->get_ref_count() : -1;
}

// The cast is not checked. It holds for entries whose data is a std::string, as in the lists the
// doubles record.
std::string content(void* data) { return data != nullptr ? *static_cast<std::string*>(data) : "(null)"; }

// Turns each entry into one line of kind, id and content, such as "IVW_FILLER 200 filler", so that
// a whole list is compared in one go, order included.
std::vector<std::string> kinds_of(const std::vector<ivw_doubles::ListEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.kind + " " + std::to_string(e.id) + " " + content(e.data));
    return out;
}

class InstTest : public EngineTest {
protected:
    // Mode 0 resources: model 100, filler 200, keyword 300, grammar 400, content 500 (on 400).
    void add_mode0() {
        ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
        ASSERT_EQ(add(200, "IVW_FILLER", "filler"), 0);
        ASSERT_EQ(add(300, "IVW_KEYWORD", "keyword"), 0);
        ASSERT_EQ(add(400, "IVW_GRAM", "gram"), 0);
        // Must follow the grammar, because the content is added with 400 as its dependency.
        ASSERT_EQ(add(500, "IVW_CONTENT", "content", {key(400, "IVW_GRAM")}), 0);
    }
    // Results are ignored, as a test may have deleted some of these itself. The content comes
    // first because it depends on the grammar.
    void delete_all() {
        const IVW_RES_SET order[] = {key(500, "IVW_CONTENT"), key(100, "IVW_MLP"), key(200, "IVW_FILLER"),
                                     key(300, "IVW_KEYWORD"), key(400, "IVW_GRAM")};
        for (const IVW_RES_SET& k : order) mgr_->wIvwResourceDelete(k);
    }
    // All five resources in one start. The tests compare the module lists with this order, which
    // differs from the one the decoder gets.
    const std::vector<IVW_RES_SET> mode0_ = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD"),
                                             key(400, "IVW_GRAM"), key(500, "IVW_CONTENT")};
};

// Binding a key takes a reference on its resource, and for the content a read lock too. The test
// follows both from start to stop, and checks which module is given which resource.
TEST_F(InstTest, BindsTheKnownKeysAndListsThemForTheModules) {
    init(settings("").c_str());
    add_mode0();
    IvwInstBase* inst = create();
    ASSERT_EQ(inst->wIvwStart(mode0_.data(), static_cast<int>(mode0_.size())), 0);
    ASSERT_EQ(ivw_doubles::dec_starts().size(), 1u);
    // The decoder's list has an order of its own: keyword, filler, content, although the filler
    // stands before the keyword in the keys. The model is missing from it because it goes to the
    // features.
    EXPECT_EQ(
        kinds_of(ivw_doubles::dec_starts()[0]),
        (std::vector<std::string>{"IVW_KEYWORD 300 keyword", "IVW_FILLER 200 filler", "IVW_CONTENT 500 content"}));
    EXPECT_EQ(kinds_of(ivw_doubles::fea_starts()), std::vector<std::string>{"MLP_DNN 100 mlp"});
    EXPECT_TRUE(ivw_doubles::vpr_starts().empty()) << "mode 0 starts no voiceprint";
    EXPECT_EQ(refs(100, "IVW_MLP"), 1);
    EXPECT_EQ(refs(500, "IVW_CONTENT"), 1);
    EXPECT_EQ(refs(400, "IVW_GRAM"), 0) << "the grammar key is not bound";
    // The reference refuses a deletion and the read lock refuses an update. These are two separate
    // holds, and the stop has to give back both.
    EXPECT_EQ(mgr_->wIvwResourceDelete(key(300, "IVW_KEYWORD")), RES_MGR_ERROR_REFERENCED);
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), "x", 1, nullptr, 0), RES_MGR_ERROR_WRITE_BUSY);
    ASSERT_EQ(inst->wIvwStop(), 0);
    EXPECT_EQ(refs(100, "IVW_MLP"), 0);
    EXPECT_EQ(refs(500, "IVW_CONTENT"), 0);
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), "x", 1, nullptr, 0), 0) << "read lock released";
    delete_all();
    const std::vector<std::string> log = close_log();
    // The first count takes in every key type and the second only the grammar. Both being 1 means
    // that no other key was skipped.
    EXPECT_EQ(count_containing(log, "Parse RES fail, ResType: "), 1);
    EXPECT_EQ(count_containing(log, "Parse RES fail, ResType: IVW_GRAM, ResId: 400"), 1);
}

TEST_F(InstTest, BindingFailuresReleaseWhatWasBound) {
    init(settings("").c_str());
    add_mode0();
    // The map has to be there before graph 800, which depends on it. Graph 801 is added without
    // one on purpose: adding it works, and only the start refuses it.
    ASSERT_EQ(add(700, "TRIPHO2STATEID", "map"), 0);
    ASSERT_EQ(add(800, "WFST", "graph", {key(700, "TRIPHO2STATEID")}), 0);
    ASSERT_EQ(add(801, "WFST", "graph without map"), 0);
    // One instance goes through all the rows and then the good start, so anything a failed start
    // left behind would show up later.
    IvwInstBase* inst = create();
    struct Row {
        const char* what;
        std::vector<IVW_RES_SET> keys;
        int code;
    };
    const std::vector<Row> rows = {
        {"no filler", {key(100, "IVW_MLP"), key(300, "IVW_KEYWORD")}, WIVW_ERROR_INVALID_PARA},
        {"no model", {key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD")}, WIVW_ERROR_INVALID_PARA},
        {"never added",
         {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(301, "IVW_KEYWORD")},
         WIVW_ERROR_RES_NOT_FOUND},
        {"graph without its map", {key(100, "IVW_MLP"), key(801, "WFST"), key(300, "IVW_KEYWORD")}, WIVW_ERROR_NO_MAP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The failures come at different points. A missing filler or model is found by counting
        // what was bound, a key that was never added by looking it up, and a missing map when the
        // graph is checked.
        EXPECT_EQ(inst->wIvwStart(row.keys.data(), static_cast<int>(row.keys.size())), row.code);
        // The references are checked after each row, because the model may already have been bound
        // when the start gave up.
        EXPECT_EQ(refs(100, "IVW_MLP"), 0);
        EXPECT_EQ(refs(200, "IVW_FILLER"), 0);
        EXPECT_EQ(refs(801, "WFST"), 0);
        EXPECT_EQ(inst->wIvwStop(), WIVW_ERROR_NOT_START) << "a failed start leaves the instance stopped";
    }
    // A graph with its map stands in for the filler.
    const std::vector<IVW_RES_SET> wfst = {key(100, "IVW_MLP"), key(800, "WFST"), key(300, "IVW_KEYWORD")};
    ASSERT_EQ(inst->wIvwStart(wfst.data(), 3), 0);
    // One graph key becomes two entries, the graph and its map, and both carry id 0 instead of 800
    // and 700.
    EXPECT_EQ(kinds_of(ivw_doubles::dec_starts().back()),
              (std::vector<std::string>{"IVW_KEYWORD 300 keyword", "WFST_NET 0 graph", "RES_MAP 0 map"}));
    ASSERT_EQ(inst->wIvwStop(), 0);
    // The graph is deleted before the map it depends on.
    mgr_->wIvwResourceDelete(key(800, "WFST"));
    mgr_->wIvwResourceDelete(key(801, "WFST"));
    mgr_->wIvwResourceDelete(key(700, "TRIPHO2STATEID"));
    delete_all();
    const std::vector<std::string> log = close_log();
    // Each row leaves one line with its own reason, so the two rows that return the same code can
    // still be told apart in the log.
    EXPECT_EQ(count_containing(log, "Mode: 0, nFillerRes= 0 ERROR: ret = 10006"), 1);
    EXPECT_EQ(count_containing(log, "Mode: 0, nHMMRes= 0 ERROR: ret = 10006"), 1);
    EXPECT_EQ(count_containing(log, "szResType_ = IVW_KEYWORD can't found. ERROR: ret = 10005"), 1);
    EXPECT_EQ(count_containing(log, "Map res must not be empty ERROR: ret = 10001"), 1);
}

TEST_F(InstTest, ReadLocksAreSharedAndABusyOneRefusesTheStart) {
    init();
    add_mode0();
    // The lock is reached through the concrete resource class, hence the cast from the interface.
    IVW::Res* content = static_cast<IVW::Res*>(IVW::pGlobalResMgr->Res_query(wkey(500, "IVW_CONTENT")));
    ASSERT_EQ(content->get_rw_lock()->try_write_lock(), 0) << "an update in progress";
    IvwInstBase* a = create();
    IvwInstBase* b = create();
    EXPECT_EQ(a->wIvwStart(mode0_.data(), 5), WIVW_ERROR_RES_BUSY);
    // The model comes first in the keys and the busy content last, so a reference already taken on
    // the model has to be given back when the start is refused.
    EXPECT_EQ(refs(100, "IVW_MLP"), 0);
    // Without this unlock the next two starts would be refused as well.
    content->get_rw_lock()->unlock_write();
    ASSERT_EQ(a->wIvwStart(mode0_.data(), 5), 0);
    ASSERT_EQ(b->wIvwStart(mode0_.data(), 5), 0);
    // One reference for each running instance. The second start went through while the first held
    // its read lock.
    EXPECT_EQ(refs(500, "IVW_CONTENT"), 2);
    EXPECT_EQ(a->wIvwStop(), 0);
    EXPECT_EQ(b->wIvwStop(), 0);
    delete_all();
}

// The decoder's list has room for 15 entries and keywords take their places first. With 16 of them
// the last is dropped and the filler finds no place, yet the start still succeeds.
TEST_F(InstTest, SixteenKeywordsListFifteenWithAWarning) {
    init(settings("").c_str());
    std::vector<IVW_RES_SET> keys = {key(100, "IVW_MLP"), key(200, "IVW_FILLER")};
    ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
    ASSERT_EQ(add(200, "IVW_FILLER", "filler"), 0);
    // The ids run from 300 to 315. With the model and the filler that makes 18 keys, the most a
    // start looks at.
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(add(300 + i, "IVW_KEYWORD", "kw" + std::to_string(i)), 0);
        keys.push_back(key(300 + i, "IVW_KEYWORD"));
    }
    IvwInstBase* inst = create();
    ASSERT_EQ(inst->wIvwStart(keys.data(), static_cast<int>(keys.size())), 0);
    const std::vector<ivw_doubles::ListEntry> list = ivw_doubles::dec_starts().back();
    ASSERT_EQ(list.size(), 15u);
    // The keywords keep their order, so it is 315 that is missing.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(list[static_cast<size_t>(i)].id, 300 + i);
    ASSERT_EQ(inst->wIvwStop(), 0);
    for (const IVW_RES_SET& k : keys) mgr_->wIvwResourceDelete(k);
    const std::vector<std::string> log = close_log();
    EXPECT_EQ(count_containing(log, "[WARNING]"), 2) << "keywords cut, then no room for the filler";
    EXPECT_EQ(count_containing(log, "build_dec_res | KeyWordResNum=16 ,which should be less equl 15"), 1);
}

TEST_F(InstTest, StartUsesTheFirstEighteenKeysAndRefusesMisuse) {
    init();
    add_mode0();
    // Three useful keys, then grammar keys up to 18, then two that do not exist, which makes 20 in
    // all.
    std::vector<IVW_RES_SET> keys = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD")};
    while (keys.size() < 18) keys.push_back(key(400, "IVW_GRAM"));  // skipped, not refused
    keys.push_back(key(901, "IVW_KEYWORD"));                        // never added: beyond the 18
    keys.push_back(key(902, "IVW_KEYWORD"));
    IvwInstBase* inst = create();
    // An empty list and a missing one get the same code.
    EXPECT_EQ(inst->wIvwStart(keys.data(), 0), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwStart(nullptr, 3), WIVW_ERROR_NULL_HANDLE);
    // The return of 0 is the proof that keys 19 and 20 were not looked at, since a keyword that
    // was never added makes a start fail.
    ASSERT_EQ(inst->wIvwStart(keys.data(), 20), 0);
    EXPECT_EQ(inst->wIvwStart(keys.data(), 20), WIVW_ERROR_ALREADY_START);
    // Settings are closed while the instance runs, even for a known name and a proper value.
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_mode", "1"), WIVW_ERROR_ALREADY_START);
    EXPECT_EQ(inst->wIvwStop(), 0);
    EXPECT_EQ(inst->wIvwStop(), WIVW_ERROR_NOT_START);
    char buf[8];
    // Buffer and length are usable, so only the stopped state can be the reason for the refusal.
    EXPECT_EQ(inst->wIvwWrite(buf, sizeof(buf), 0), WIVW_ERROR_NOT_START);
    delete_all();
}

TEST_F(InstTest, ResultSlotsHandEachResultOutOnce) {
    init();
    add_mode0();
    // The %d is filled from the third argument of dec_result, here 4, which is why the expected
    // text has istart 4.
    const std::string wake = "{\"rlt\":[{\"istart\":%d,\"keyword\":\"derid\"}]}";
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 1, 4, wake);
    IvwInstBase* inst = create();
    char out[2048];
    // A length of 99 and an 'x' in the buffer, so that the loop can see both being overwritten
    // even when there is no result.
    int len = 99;
    for (const char* name : {"rlt_warm_up", "rlt_wake_up", "rlt_vpr_ivec", "rlt_vpr_score", "rlt_dec_state",
                             "rlt_log_pcm", "rlt_pre_wakeup"}) {
        out[0] = 'x';
        // An empty slot is not an error, not even before the first start: the call returns 0 with
        // length 0 and an empty string.
        EXPECT_EQ(inst->wIvwGetResult(name, out, sizeof(out), len), 0) << name;
        EXPECT_EQ(len, 0);
        EXPECT_EQ(out[0], '\0');
    }
    EXPECT_EQ(inst->wIvwGetResult("rlt_nothing", out, sizeof(out), len), WIVW_ERROR_INVALID_PARA);
    // A size of zero and a null buffer are told apart by their codes.
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", out, 0, len), WIVW_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", nullptr, 8, len), WIVW_ERROR_NULL_HANDLE);

    ASSERT_EQ(inst->wIvwStart(mode0_.data(), 5), 0);
    std::vector<char> pcm(320, 0);
    // 320 bytes are enough to reach the result laid out at frame 1.
    ASSERT_EQ(inst->wIvwWrite(pcm.data(), 320, 0), 0);
    const std::string text = "{\"rlt\":[{\"istart\":4,\"keyword\":\"derid\"}]}";
    const int n = static_cast<int>(text.size());
    // The text has 40 characters, so a buffer of 40 is one short for the terminating zero and 41
    // is enough. The refusal must not empty the slot, or the retry would find nothing.
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", out, n, len), WIVW_ERROR_BUFFER_SMALL);
    ASSERT_EQ(inst->wIvwGetResult("rlt_wake_up", out, n + 1, len), 0) << "the text was kept";
    EXPECT_EQ(std::string(out), text);
    // The length does not count the terminating zero.
    EXPECT_EQ(len, n);
    ASSERT_EQ(inst->wIvwGetResult("rlt_wake_up", out, n + 1, len), 0);
    EXPECT_EQ(len, 0) << "handed out once";
    EXPECT_EQ(inst->wIvwStop(), 0);
    delete_all();
}

TEST_F(InstTest, ParametersAndTheirRoutes) {
    init();
    add_mode0();
    IvwInstBase* inst = create();
    char value[2048];
    // Settings keys live in the instance until the next stop.
    ASSERT_EQ(inst->wIvwSetParameter("wivw_param_mlpDim", "7"), 0);
    // The value was set before the start. It is read again while running and after the stop, which
    // shows where it ends.
    ASSERT_EQ(inst->wIvwGetParameter("wivw_param_mlpDim", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "7");
    ASSERT_EQ(inst->wIvwStart(mode0_.data(), 5), 0);
    // Starting does not bring the engine-wide value back; the stop does.
    ASSERT_EQ(inst->wIvwGetParameter("wivw_param_mlpDim", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "7");
    ASSERT_EQ(inst->wIvwStop(), 0);
    ASSERT_EQ(inst->wIvwGetParameter("wivw_param_mlpDim", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "1004") << "the engine-wide value is back";

    // The sid is cut to 1023 characters and handed to the modules.
    const std::string sid(2000, 's');
    ivw_doubles::clear_trace();
    ASSERT_EQ(inst->wIvwSetParameter("wivw_param_sid", sid.c_str()), 0);
    // One call on the instance turns into one for each module, under that module's own name for
    // the parameter, the decoder first.
    EXPECT_EQ(traced({"dec_set", "fea_set", "vad_set", "vpr_set"}),
              (std::vector<std::string>{"dec_set wdec_param_sid " + sid.substr(0, 1023),
                                        "fea_set wfea_param_sid " + sid.substr(0, 1023)}))
        << "mode 0 with the VAD off reaches the decoder and the features only";
    // The 1023 characters that were kept need 1024 bytes with the terminating zero, so this size
    // is one short.
    EXPECT_EQ(inst->wIvwGetParameter("wivw_param_sid", value, 1023), WIVW_ERROR_BUFFER_SMALL);
    ASSERT_EQ(inst->wIvwGetParameter("wivw_param_sid", value, 1024), 0);
    EXPECT_EQ(std::string(value), sid.substr(0, 1023));

    // Module keys: the decoder's answer is not passed on, the others' are.
    ivw_doubles::fail("wDecSetParameter", 30009);
    // The decoder refused with 30009 and the caller still gets 0, so a 0 for a decoder key does
    // not tell whether the decoder took it.
    EXPECT_EQ(inst->wIvwSetParameter("wdec_param_nCmThreshold", "x"), 0);
    ivw_doubles::fail("wIvwFeaSetParameter", 20009);
    // Each failure is armed just before the call that is to meet it and is used up there, so the
    // modules do not disturb one another.
    EXPECT_EQ(inst->wIvwSetParameter("wfea_param_isPitch", "x"), 20009);
    ivw_doubles::fail("wIvwVadSetParameter", 40007);
    EXPECT_EQ(inst->wIvwSetParameter("wvad_param_nEndGap", "x"), 40007);
    ivw_doubles::fail("wIvwVprSetParameter", 90009);
    EXPECT_EQ(inst->wIvwSetParameter("wvpr_param_cmn", "x"), 90009);
    ASSERT_EQ(inst->wIvwGetParameter("wvpr_param_cmn", value, sizeof(value)), 0);
    // The double answers with its prefix and the name it was asked for, so the read went to the
    // voiceprint module.
    EXPECT_STREQ(value, "vpr:wvpr_param_cmn");
    // These names have no route in either direction. Some carry a module's prefix, so the prefix
    // alone does not decide where a name goes.
    for (const char* unrouted : {"wres_param_is_calc_md5", "wfea_param_normal_none", "wivw_param_normal_count",
                                 "wivw_param_special_count", "wivw_param_normal_none", "nothing"}) {
        EXPECT_EQ(inst->wIvwSetParameter(unrouted, "1"), WIVW_ERROR_INVALID_PARA) << unrouted;
        EXPECT_EQ(inst->wIvwGetParameter(unrouted, value, sizeof(value)), WIVW_ERROR_INVALID_PARA) << unrouted;
    }
    EXPECT_EQ(inst->wIvwSetParameter(nullptr, "1"), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_mode", nullptr), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwGetParameter("wivw_param_mode", nullptr, 4), WIVW_ERROR_NULL_HANDLE);

    // The loudspeaker's waiver of the word tests: only a running instance takes it, and its
    // decoder's refusal is the caller's.
    EXPECT_EQ(inst->wIvwSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, "1"), WIVW_ERROR_NOT_START);
    // The same call has just been refused on the stopped instance, so the start is the only
    // difference.
    ASSERT_EQ(inst->wIvwStart(mode0_.data(), 5), 0);
    ivw_doubles::clear_trace();
    EXPECT_EQ(inst->wIvwSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, "1"), 0);
    // The decoder knows the parameter under its own name, and the value is passed on unchanged.
    EXPECT_EQ(traced({"dec_set"}), (std::vector<std::string>{"dec_set wdec_param_waive_word_tests 1"}));
    ivw_doubles::fail("wDecSetParameter", 30003);
    // The decoder's 30003 reaches the caller as WIVW_ERROR_INVALID_PARA_VALUE. For ordinary
    // decoder keys, as above, a refusal is dropped.
    EXPECT_EQ(inst->wIvwSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, "2"), WIVW_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_mode", "1"), WIVW_ERROR_ALREADY_START) << "the others still are not";
    ASSERT_EQ(inst->wIvwStop(), 0);
    delete_all();
}

TEST_F(InstTest, CallbackRegistration) {
    init();
    add_mode0();
    IvwInstBase* inst = create();
    // Collects one line for each callback, with the callback's name and text. It has to outlive
    // the running instance, which holds its address.
    Seen seen;
    // Missing pointers are refused with one code and unknown names with another, for registering
    // and unregistering alike.
    EXPECT_EQ(inst->wIvwRegisterCallBacks("func_wake_up", nullptr, &seen), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwRegisterCallBacks(nullptr, remember<0>, &seen), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwRegisterCallBacks("func_nothing", remember<0>, &seen), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(inst->wIvwUnRegisterCallBacks("func_nothing"), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(inst->wIvwUnRegisterCallBacks(nullptr), WIVW_ERROR_NULL_HANDLE);
    ASSERT_EQ(inst->wIvwRegisterCallBacks("func_wake_up", remember<0>, &seen), 0);
    ASSERT_EQ(inst->wIvwRegisterCallBacks("func_dec_state", remember<2>, &seen), 0);
    // Registered and taken back before the start, so a state line in seen would mean that the
    // removal had no effect.
    ASSERT_EQ(inst->wIvwUnRegisterCallBacks("func_dec_state"), 0);
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 1, 0, "wake");
    ASSERT_EQ(inst->wIvwStart(mode0_.data(), 5), 0);
    std::vector<char> pcm(320, 0);
    // The last argument is 1 here, and the decoder state read back below is "end".
    ASSERT_EQ(inst->wIvwWrite(pcm.data(), 320, 1), 0);
    EXPECT_EQ(seen.lines, std::vector<std::string>{"func_wake_up:wake"}) << "the state went to the default";
    char out[1024];
    int len = 0;
    // Results go to the callback and to the slot independently, so a caller without a callback can
    // still fetch them.
    ASSERT_EQ(inst->wIvwGetResult("rlt_dec_state", out, sizeof(out), len), 0);
    EXPECT_STREQ(out, "{\"dec_state\":\"end\"}") << "the slot is filled all the same";
    EXPECT_EQ(inst->wIvwStop(), 0);
    delete_all();
}

TEST_F(InstTest, DestroyingARunningInstanceStopsItFirst) {
    init();
    add_mode0();
    IvwInstBase* inst = create();
    ASSERT_EQ(inst->wIvwStart(mode0_.data(), 5), 0);
    // Cleared after the start, so that the stops found below come from the destroy alone.
    ivw_doubles::clear_trace();
    destroy(inst);
    // The features are stopped before the decoder.
    EXPECT_EQ(traced({"dec_stop", "fea_stop"}), (std::vector<std::string>{"fea_stop", "dec_stop"}));
    EXPECT_EQ(refs(100, "IVW_MLP"), 0);
    EXPECT_EQ(refs(500, "IVW_CONTENT"), 0);
    // An update needs the write lock, so it would be refused if the destroyed instance still held
    // its read lock.
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), "x", 1, nullptr, 0), 0) << "no read lock left";
    delete_all();
    EXPECT_FALSE(IVW::pGlobalResMgr->Res_query(wkey(500, "IVW_CONTENT"))) << "deleted: nothing held it";
}

TEST_F(InstTest, VoiceprintModesStartTheVoiceprintWithItsList) {
    // The mode is set before the engine and the instance are made, because a running instance
    // refuses to change it.
    CFG_IVW::get_inst().wivw_param_mode = 1;
    init();
    add_mode0();
    ASSERT_EQ(add(600, "IVW_VID", "vid"), 0);
    ASSERT_EQ(add(601, "IVW_VID", "vid2"), 0);
    ASSERT_EQ(add(700, "IVW_IVECTOR", "ivec"), 0);
    ASSERT_EQ(add(800, "IVW_AGE", "age"), 0);
    IvwInstBase* inst = create();
    // Two IVW_VID keys and no age key. The keys themselves all exist, so the failure comes from
    // building the voiceprint's list and not from looking one up.
    const std::vector<IVW_RES_SET> two_vids = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD"),
                                               key(600, "IVW_VID"), key(601, "IVW_VID"),    key(700, "IVW_IVECTOR")};
    EXPECT_EQ(inst->wIvwStart(two_vids.data(), 6), WIVW_ERROR_RES_NOT_FOUND) << "nothing to list for the voiceprint";
    // The resources were bound before the list failed, and the last key's reference is given back
    // as well.
    EXPECT_EQ(refs(700, "IVW_IVECTOR"), 0);
    // The age key is put first and the second IVW_VID is left out; with this set the same instance
    // starts.
    const std::vector<IVW_RES_SET> keys = {key(800, "IVW_AGE"),     key(100, "IVW_MLP"), key(200, "IVW_FILLER"),
                                           key(300, "IVW_KEYWORD"), key(600, "IVW_VID"), key(700, "IVW_IVECTOR")};
    ASSERT_EQ(inst->wIvwStart(keys.data(), 6), 0);
    // The list has its own order: age, IVW_VID, model, keyword, then i-vector, although the
    // keyword stands before IVW_VID in the keys. The filler is left out of it, and the model
    // appears under its own type, not as MLP_DNN as in the features' list.
    EXPECT_EQ(kinds_of(ivw_doubles::vpr_starts().back()),
              (std::vector<std::string>{"IVW_AGE 800 age", "IVW_VID 600 vid", "IVW_MLP 100 mlp",
                                        "IVW_KEYWORD 300 keyword", "IVW_IVECTOR 700 ivec"}));
    EXPECT_EQ(inst->wIvwStop(), 0);
    // delete_all knows only the mode 0 resources, so the four added for this test are deleted
    // here.
    for (const IVW_RES_SET& k :
         {key(600, "IVW_VID"), key(601, "IVW_VID"), key(700, "IVW_IVECTOR"), key(800, "IVW_AGE")})
        mgr_->wIvwResourceDelete(k);
    delete_all();
}

}  // namespace
