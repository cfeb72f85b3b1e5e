// The engine's entry points and manager over the module doubles: initialisation with a failure at
// each module step and what is undone, sharing and teardown, the global parameter table, the
// forwarding of resource operations, and instance construction that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ivw_engine_fixture.h"
#include "w_ivw.h"

namespace {

using ivw_engine_test::EngineTest;
using ivw_engine_test::key;

// The names traced() picks out of the full trace. "res_" covers both res_create and res_destroy,
// so the resource manager needs one entry where the modules have two.
const std::vector<std::string> kModuleSteps = {"fea_init", "fea_uninit", "res_",     "vad_init",  "vad_uninit",
                                               "vpr_init", "vpr_uninit", "dec_init", "dec_uninit"};

// The expected steps show that the module that failed is itself taken down as well, before the
// ones that came up earlier. With a failing VAD that gives vad_uninit, res_destroy, fea_uninit.
TEST_F(EngineTest, InitialisationFailsAtEachModuleStepAndUndoesNewestFirst) {
    // code is what the module's double answers and returned is what the caller of wIvwInitialize
    // gets. Feature and voiceprint codes pass through, such as 20011 and 90011; a failing resource
    // manager, VAD or decoder is reported as WIVW_ERROR_NULL_HANDLE.
    struct Row {
        const char* call;
        int code;
        int returned;
        std::vector<std::string> steps;
    };
    const std::vector<Row> rows = {
        {"wIvwFeaInitialize", 20011, 20011, {"fea_init", "fea_uninit"}},
        {"createResMgr", 1, WIVW_ERROR_NULL_HANDLE, {"fea_init", "res_create", "res_destroy", "fea_uninit"}},
        {"wIvwVadInitialize",
         40011,
         WIVW_ERROR_NULL_HANDLE,
         {"fea_init", "res_create", "vad_init", "vad_uninit", "res_destroy", "fea_uninit"}},
        {"wIvwVprInitialize",
         90011,
         90011,
         {"fea_init", "res_create", "vad_init", "vpr_init", "vpr_uninit", "vad_uninit", "res_destroy", "fea_uninit"}},
        {"wIvwDecInitialize",
         30011,
         WIVW_ERROR_NULL_HANDLE,
         {"fea_init", "res_create", "vad_init", "vpr_init", "dec_init", "dec_uninit", "vpr_uninit", "vad_uninit",
          "res_destroy", "fea_uninit"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        // Each row needs an empty trace, because the successful initialisation that ends the row
        // before it has left its own steps there.
        ivw_doubles::clear_trace();
        ivw_doubles::fail(row.call, row.code);
        // A pointer that is not null on entry, so that the null found afterwards can only come
        // from the call. It is never followed.
        IvwInterface* mgr = reinterpret_cast<IvwInterface*>(0x1);
        EXPECT_EQ(wIvwInitialize(&mgr, "missing.cfg"), row.returned);
        EXPECT_EQ(mgr, nullptr);
        EXPECT_EQ(traced(kModuleSteps), row.steps);
        EXPECT_EQ(IVW::pGlobalIvwMgr, nullptr);
        EXPECT_EQ(IVW::pGlobalResMgr, nullptr) << "no destroyed resource manager stays reachable";
        EXPECT_EQ(IVW::pGlobalDecMgr, nullptr);
        EXPECT_EQ(ivw_doubles::live_modules(), 0);
        // The next initialisation starts from scratch.
        ASSERT_EQ(wIvwInitialize(&mgr, "missing.cfg"), 0);
        // The engine has to be down again before the next row, since only a first initialisation
        // runs the module steps.
        EXPECT_EQ(wIvwUninitialize(mgr), 0);
    }
    EXPECT_EQ(wIvwInitialize(nullptr, "missing.cfg"), WIVW_ERROR_NULL_HANDLE);
}

TEST_F(EngineTest, TwoInitialisationsShareOneManagerAndTheLastTeardownRunsInOrder) {
    init();
    IvwInterface* second = nullptr;
    // A null settings path is accepted here, because the engine is already up and this call only
    // adds a reference.
    ASSERT_EQ(wIvwInitialize(&second, nullptr), 0);
    EXPECT_EQ(second, mgr_);
    ivw_doubles::clear_trace();
    EXPECT_EQ(wIvwUninitialize(nullptr), WIVW_ERROR_NULL_HANDLE);
    // The address of a local variable stands for a pointer that is not the manager. Neither this
    // refusal nor the one for null may use up a reference, or the next call would already take the
    // modules down.
    EXPECT_EQ(wIvwUninitialize(reinterpret_cast<IvwInterface*>(&second)), WIVW_ERROR_NULL_HANDLE);
    // Two references go down to one.
    EXPECT_EQ(wIvwUninitialize(second), 0);
    EXPECT_TRUE(traced(kModuleSteps).empty()) << "a remaining reference keeps every module up";
    char value[32];
    EXPECT_EQ(mgr_->wIvwGetParam("wivw_param_sampleRate", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "16000");
    EXPECT_EQ(wIvwUninitialize(mgr_), 0);
    // The resource manager goes last here, after the features. When a failed initialisation is
    // undone the two are the other way round, so the orders must not be copied from one test to
    // the other.
    EXPECT_EQ(traced(kModuleSteps),
              (std::vector<std::string>{"dec_uninit", "vpr_uninit", "vad_uninit", "fea_uninit", "res_destroy"}));
    // The pointer is stale by now, so the engine has to refuse it without reading through it.
    EXPECT_EQ(wIvwUninitialize(mgr_), WIVW_ERROR_NULL_HANDLE) << "the engine is down";
    // The fixture must not keep a manager that has been released.
    mgr_ = nullptr;
}

TEST_F(EngineTest, SettingsAndLogAtTheFirstInitialisation) {
    // A settings file that cannot be read: defaults, and no log.
    init("missing.cfg");
    EXPECT_FALSE(ivw_test::exists("log"));
    // The first engine has to go down completely, otherwise the next init() would only add a
    // reference and read no settings.
    ASSERT_EQ(wIvwUninitialize(mgr_), 0);
    // A readable one: its [ivw] values and its log.
    init(settings("wivw_param_mode=3\nwivw_param_mlpDim=40").c_str());
    EXPECT_EQ(CFG_IVW::get_inst().wivw_param_mode, 3);
    IvwInterface* again = nullptr;
    ASSERT_EQ(wIvwInitialize(&again, "missing.cfg"), 0);
    // missing.cfg would have brought the defaults back; 40 shows that the values of the first
    // initialisation still hold.
    EXPECT_EQ(CFG_IVW::get_inst().wivw_param_mlpDim, 40) << "a later reference reads nothing";
    ASSERT_EQ(wIvwUninitialize(again), 0);
    const std::vector<std::string> log = close_log();
    EXPECT_EQ(count_containing(log, "wIvwInitialize | sglog_open succeed!"), 1);
    EXPECT_EQ(count_containing(log, "wIvwInitialize | sglog_inst has been created!"), 1);
    // Both initialisations of the logged engine write this line, while the log itself was opened
    // once. The engine started from missing.cfg adds nothing, as it had no log.
    EXPECT_EQ(count_containing(log, "wIvwInitialize | Success, param: wivw_param_normal_none:0,"), 2);
    EXPECT_EQ(count_containing(log, "wIvwUninitialize | leave"), 1);
}

// Four threads make 200 pairs of initialisation and teardown. The count can fall to zero at any
// point in between, so the engine may be torn down and rebuilt many times while other threads are
// on their way in.
TEST_F(EngineTest, ConcurrentInitialisationsAndTeardownsKeepOneEngine) {
    ivw_doubles::record(false);
    // The threads only count failures, in an atomic, and the test thread checks the total after
    // the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures]() {
            for (int i = 0; i < 50; ++i) {
                IvwInterface* mgr = nullptr;
                if (wIvwInitialize(&mgr, "missing.cfg") != 0 || mgr == nullptr) ++failures;
                char value[16];
                // The thread's own reference keeps the manager alive for this call, whatever the
                // other threads release meanwhile.
                if (mgr->wIvwGetParam("wivw_param_sampleRate", value, sizeof(value)) != 0) ++failures;
                if (wIvwUninitialize(mgr) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(IVW::pGlobalIvwMgr, nullptr);
    // Every successful initialisation was matched by one teardown, so the count must be back at
    // exactly zero.
    EXPECT_EQ(IvwInterfaceImp::nref_count_, 0);
}

// The teardown order is decoder, voiceprint, VAD, features, resource manager. A failure at the
// second step therefore leaves the last three standing.
TEST_F(EngineTest, TeardownStopsAtTheFirstFailingModule) {
    init();
    // Cleared after init(), so that the trace holds the steps of the teardown alone.
    ivw_doubles::clear_trace();
    ivw_doubles::fail("wIvwVprUninitialize", 90007);
    EXPECT_EQ(wIvwUninitialize(mgr_), 90007);
    EXPECT_EQ(traced(kModuleSteps), (std::vector<std::string>{"dec_uninit", "vpr_uninit"}));
    EXPECT_EQ(IVW::pGlobalIvwMgr, nullptr) << "the manager is gone all the same";
    EXPECT_EQ(ivw_doubles::live_modules(), 2) << "VAD and features stay up";
    // The resource manager is not among the two live modules counted above, so it is checked
    // through its global pointer.
    ASSERT_NE(IVW::pGlobalResMgr, nullptr);
    // What the failed teardown left, taken down by hand.
    wIvwVadUninitialize_();
    // The order by hand is the one the engine would have followed: VAD, features, then the
    // resource manager.
    wIvwFeaUninitialize_();
    EXPECT_EQ(destroyResMgr_(IVW::pGlobalResMgr), 0);
    // Cleared so that nothing later reaches the destroyed manager through the global.
    IVW::pGlobalResMgr = nullptr;
    mgr_ = nullptr;
}

TEST_F(EngineTest, GlobalParameterTable) {
    init();
    char value[64];
    // The fill lets the next check tell an untouched buffer from one that was emptied.
    memset(value, 'x', sizeof(value));
    EXPECT_EQ(mgr_->wIvwGetParam("engine_version", value, sizeof(value)), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(value[0], 'x') << "the buffer is untouched";
    // The version can be read but not set, and the read that follows shows that the refused value
    // was not stored.
    EXPECT_EQ(mgr_->wIvwSetParam("wivw_param_version", "9.9"), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwGetParam("wivw_param_version", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "3.1.2.0");
    EXPECT_EQ(mgr_->wIvwSetParam("wivw_param_mode", "2"), 0);
    EXPECT_EQ(mgr_->wIvwGetParam("wivw_param_mode", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "2");
    // This name is in the parameter table, yet it is refused like an unknown one.
    EXPECT_EQ(mgr_->wIvwSetParam("wivw_param_normal_none", "1"), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwGetParam("wivw_param_mode", value, -5), WIVW_ERROR_INVALID_PARA) << "no room, no write";

    // Indices 13 and 28-78, and everything after the searched part, reach no module.
    std::vector<int> refused = {13};
    // With index 13 this makes 74 names: 13 and then 28 to 100.
    for (int i = 28; i <= 100; ++i) refused.push_back(i);
    ivw_doubles::clear_trace();
    for (int i : refused) {
        EXPECT_EQ(mgr_->wIvwSetParam(ivw_param_str[i], "1"), WIVW_ERROR_INVALID_PARA) << ivw_param_str[i];
        EXPECT_EQ(mgr_->wIvwGetParam(ivw_param_str[i], value, sizeof(value)), WIVW_ERROR_INVALID_PARA)
            << ivw_param_str[i];
    }
    // The trace was cleared before the loop, so an empty one proves that the refusals came from
    // the manager itself and no module was asked.
    EXPECT_TRUE(ivw_doubles::trace().empty());

    // The feature range goes to the feature module, its codes come back unchanged.
    for (int i = 14; i <= 27; ++i) {
        // Cleared for each name, so that the comparison sees exactly one forwarded call.
        ivw_doubles::clear_trace();
        EXPECT_EQ(mgr_->wIvwSetParam(ivw_param_str[i], "1"), 0);
        EXPECT_EQ(ivw_doubles::trace(),
                  std::vector<std::string>{"fea_set_param " + std::string(ivw_param_str[i]) + " 1"});
        EXPECT_EQ(mgr_->wIvwGetParam(ivw_param_str[i], value, sizeof(value)), 0);
        // The double answers with "fea:" and the name it was asked for, which shows that the name
        // arrived unchanged.
        EXPECT_EQ(std::string(value), "fea:" + std::string(ivw_param_str[i]));
    }
    ivw_doubles::fail("wIvwFeaSetParam", 20007);
    EXPECT_EQ(mgr_->wIvwSetParam("wfea_param_feaType", "x"), 20007);
    // A missing name and a missing value have different codes. The name is an invalid parameter,
    // the value or its buffer an invalid parameter value.
    EXPECT_EQ(mgr_->wIvwSetParam(nullptr, "1"), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwSetParam("wivw_param_mode", nullptr), WIVW_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(mgr_->wIvwGetParam(nullptr, value, 4), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwGetParam("wivw_param_mode", nullptr, 4), WIVW_ERROR_INVALID_PARA_VALUE);
}

TEST_F(EngineTest, ResourceOperationsAreForwarded) {
    // Any manager object behaves the same; before initialisation there is no resource manager.
    IvwInterfaceImp down;
    char value[64];
    unsigned written = 0;
    // Without a resource manager the two parameter calls answer WIVW_ERROR_NULL_HANDLE, while
    // delete, save, add and update answer WIVW_ERROR_NOT_INIT.
    EXPECT_EQ(down.wIvwResourceGetParameter(key(1, "IVW_MLP"), "p", value, sizeof(value)), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(down.wIvwResourceSetParameter(key(1, "IVW_MLP"), "p", "v"), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(down.wIvwResourceDelete(key(1, "IVW_MLP")), WIVW_ERROR_NOT_INIT);
    EXPECT_EQ(down.wIvwResourceSave(key(1, "IVW_MLP"), value, sizeof(value), written), WIVW_ERROR_NOT_INIT);
    EXPECT_EQ(down.wIvwResourceAdd(key(1, "IVW_MLP"), "x", IVW_RES_LOCATION_MEM, 1, nullptr, 0, 0),
              WIVW_ERROR_NOT_INIT);
    EXPECT_EQ(down.wIvwResourceUpdate(key(1, "IVW_CONTENT"), "x", 1, nullptr, 0), WIVW_ERROR_NOT_INIT);

    init();
    // The grammar goes in first, because the content added next depends on it and a missing
    // dependency is refused.
    ASSERT_EQ(add(400, "IVW_GRAM", "grammar"), 0);
    const IVW_RES_SET gram = key(400, "IVW_GRAM");
    ASSERT_EQ(add(500, "IVW_CONTENT", "derid;nCM:600", {gram}), 0);
    EXPECT_EQ(add(501, "IVW_CONTENT", "x", {key(401, "IVW_GRAM")}), RES_MGR_ERROR_NOT_EXIST) << "dependencies go along";
    // The text and its length are valid, so the location is what gets this refused.
    EXPECT_EQ(mgr_->wIvwResourceAdd(key(2, "IVW_MLP"), "x", IVW_RES_LOCATION_NONE, 1, nullptr, 0, 0),
              WIVW_ERROR_INVALID_PARA);
    // From a file the dependency list is not forwarded: a missing dependency does not matter.
    ivw_test::write_file("kw.txt", "keyword file");
    const IVW_RES_SET missing = key(999, "IVW_GRAM");
    // For a file the first argument is a path and the length may be 0. The same missing grammar
    // would have been refused for a resource from memory, as with 501 above.
    EXPECT_EQ(mgr_->wIvwResourceAdd(key(600, "IVW_KEYWORD"), "kw.txt", IVW_RES_LOCATION_FILE, 0, &missing, 1, 0), 0);

    // Keywords cannot be updated at all, whatever the arguments; content can.
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(600, "IVW_KEYWORD"), "new", 3, nullptr, 0), WIVW_ERROR_NOT_UPDATABLE);
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), "new", 0, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), nullptr, 3, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    // This replaces the content by five bytes, which the save below reads back.
    EXPECT_EQ(mgr_->wIvwResourceUpdate(key(500, "IVW_CONTENT"), "hello", 5, &gram, 1), 0);

    EXPECT_EQ(mgr_->wIvwResourceSave(key(500, "IVW_CONTENT"), value, 0, written), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwResourceSave(key(500, "IVW_CONTENT"), nullptr, 8, written), WIVW_ERROR_INVALID_PARA);
    ASSERT_EQ(mgr_->wIvwResourceSave(key(500, "IVW_CONTENT"), value, sizeof(value), written), 0);
    // The string is built from the written length, so the check does not count on a terminating
    // zero in the buffer.
    EXPECT_EQ(std::string(value, written), "hello");
    // Three bytes are too few for the five of "hello". The manager's own code comes back here,
    // unlike the WIVW codes for a zero size or a null buffer.
    EXPECT_EQ(mgr_->wIvwResourceSave(key(500, "IVW_CONTENT"), value, 3, written), RES_MGR_ERROR_BUFFER_SMALL);

    EXPECT_EQ(mgr_->wIvwResourceGetParameter(key(600, "IVW_KEYWORD"), "p", value, sizeof(value)), 0);
    // The answer is the text of kw.txt, so the file was read and the call reached the resource
    // with this key.
    EXPECT_STREQ(value, "keyword file");
    EXPECT_EQ(mgr_->wIvwResourceGetParameter(key(600, "IVW_KEYWORD"), nullptr, value, 4), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr_->wIvwResourceGetParameter(key(600, "IVW_KEYWORD"), "p", nullptr, 4), WIVW_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(mgr_->wIvwResourceSetParameter(key(600, "IVW_KEYWORD"), "p", "v"), 0);

    EXPECT_EQ(mgr_->wIvwResourceDelete(key(600, "IVW_KEYWORD")), 0);
    EXPECT_EQ(mgr_->wIvwResourceDelete(key(600, "IVW_KEYWORD")), RES_MGR_ERROR_NOT_EXIST);
    // The content goes before the grammar it depends on.
    EXPECT_EQ(mgr_->wIvwResourceDelete(key(500, "IVW_CONTENT")), 0);
    EXPECT_EQ(mgr_->wIvwResourceDelete(key(400, "IVW_GRAM")), 0);
}

// An instance is built in the order VAD, features, voiceprint, decoder, and what exists is
// destroyed newest first. Unlike a module that fails to initialise, the part that failed is not
// destroyed, since it was never made.
TEST_F(EngineTest, FailedInstanceConstructionReturnsTheCodeAndNoInstance) {
    init();
    struct Row {
        const char* call;
        int code;
        // The destroy calls expected for the parts made before the failing one. A failing decoder
        // undoes three, a failing VAD none.
        std::vector<std::string> undone;
    };
    const std::vector<Row> rows = {
        {"wIvwVadCreateInst", 40001, {}},
        {"wIvwFeaCreateInst", 20001, {"vad_destroy"}},
        {"wIvwVprCreateInst", 90001, {"fea_destroy", "vad_destroy"}},
        {"wDecCreate", 30001, {"vpr_destroy", "fea_destroy", "vad_destroy"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        ivw_doubles::clear_trace();
        ivw_doubles::fail(row.call, row.code);
        // Not null on entry, so that the null afterwards must have been written by the failed
        // creation.
        IvwInstBase* inst = reinterpret_cast<IvwInstBase*>(0x1);
        EXPECT_EQ(mgr_->wIvwCreate(&inst), row.code);
        EXPECT_EQ(inst, nullptr);
        EXPECT_EQ(traced({"vad_destroy", "fea_destroy", "vpr_destroy", "dec_destroy"}), row.undone);
        EXPECT_EQ(ivw_doubles::live_instances(), 0);
    }
    EXPECT_EQ(mgr_->wIvwCreate(nullptr), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(mgr_->wIvwDestroy(nullptr), WIVW_ERROR_NULL_HANDLE);
    IvwInstBase* inst = create();
    ASSERT_NE(inst, nullptr);
    // After four failed constructions a normal one still works, and it holds one instance of each
    // of the four modules.
    EXPECT_EQ(ivw_doubles::live_instances(), 4);
}

}  // namespace
