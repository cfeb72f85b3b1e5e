// Instances made, run and taken down over and over (LeakSanitizer watches in the address build),
// and the steady write path, which must not allocate.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "ivw_engine_fixture.h"

namespace {

using ivw_engine_test::EngineTest;
using ivw_engine_test::key;

// The counter is reached through the user pointer, so the callback allocates nothing itself and
// can run inside the measured loop below.
int count_wake(void* user, const char*) {
    ++*static_cast<int*>(user);
    return 0;
}

class CycleTest : public EngineTest {
protected:
    // The base set-up comes first, then recording in the doubles is switched off, because no test
    // here reads the trace.
    void SetUp() override {
        EngineTest::SetUp();
        ivw_doubles::record(false);
    }
    // The grammar 400 must be in place before the content 500, which names it as a dependency. An
    // ASSERT in here leaves only this helper, not the test that called it.
    void add_all() {
        ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
        ASSERT_EQ(add(200, "IVW_FILLER", "filler"), 0);
        ASSERT_EQ(add(300, "IVW_KEYWORD", "keyword"), 0);
        ASSERT_EQ(add(400, "IVW_GRAM", "gram"), 0);
        ASSERT_EQ(add(500, "IVW_CONTENT", "content", {key(400, "IVW_GRAM")}), 0);
    }
    void delete_all() {
        for (const IVW_RES_SET& k : keys_) EXPECT_EQ(mgr_->wIvwResourceDelete(k), 0);
    }
    // The content stands before its grammar because delete_all walks this order. The same five
    // keys start the instances.
    const std::vector<IVW_RES_SET> keys_ = {key(500, "IVW_CONTENT"), key(100, "IVW_MLP"), key(200, "IVW_FILLER"),
                                            key(300, "IVW_KEYWORD"), key(400, "IVW_GRAM")};
};

TEST_F(CycleTest, CreateStartStopDestroyLeavesNothingBehind) {
    CFG_IVW::get_inst().wivw_param_bDumpFtrHtkOut = true;
    CFG_IVW::get_inst().wivw_param_bMd5On = true;
    init();
    add_all();
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 3, 0, "wake");
    std::vector<char> pcm(1000, 3);
    // Even cycles write with a last argument of 0 and then stop; odd cycles write with 1 and go
    // straight to the destroy, so both ways down are run twenty times.
    for (int cycle = 0; cycle < 40; ++cycle) {
        IvwInstBase* inst = nullptr;
        ASSERT_EQ(mgr_->wIvwCreate(&inst), 0);
        ASSERT_EQ(inst->wIvwStart(keys_.data(), 5), 0);
        ASSERT_EQ(inst->wIvwWrite(pcm.data(), 1000, cycle % 2), 0);
        // Every other instance is destroyed while it runs.
        if (cycle % 2 == 0) ASSERT_EQ(inst->wIvwStop(), 0);
        ASSERT_EQ(mgr_->wIvwDestroy(inst), 0);
    }
    // A failed construction and a failed start leave nothing either.
    ivw_doubles::fail("wIvwVprCreateInst", 90001);
    IvwInstBase* none = nullptr;
    EXPECT_EQ(mgr_->wIvwCreate(&none), 90001);
    IvwInstBase* inst = nullptr;
    // The armed failure was used up by the creation before it, so this one goes through.
    ASSERT_EQ(mgr_->wIvwCreate(&inst), 0);
    ivw_doubles::fail("wDecStart", 30004);
    EXPECT_EQ(inst->wIvwStart(keys_.data(), 5), 30004);
    // After a failed start the instance still exists and still has to be destroyed.
    EXPECT_EQ(mgr_->wIvwDestroy(inst), 0);
    EXPECT_EQ(ivw_doubles::live_instances(), 0);
    // A deletion is refused while an instance holds the resource, so five zeros here also show
    // that no reference was left.
    delete_all();
}

TEST_F(CycleTest, SteadyWritesAllocateNothing) {
    if (!alloc_counter_active()) GTEST_SKIP() << "allocation hooks are off in sanitizer builds";
    for (bool vad : {false, true}) {
        SCOPED_TRACE(vad ? "VAD on" : "VAD off");
        ivw_doubles::reset();
        // The switches are set before the instance is created, so that it is built with them.
        CFG_IVW::get_inst().wivw_param_bVadOn = vad;
        CFG_IVW::get_inst().wivw_param_bMd5On = true;
        init();
        add_all();
        if (vad) ivw_doubles::vad_steps({{VAD_STATE_BEGIN, 12, -1}});
        // Nineteen wake results are laid out, at frames 20, 40 and so on up to 380. The check for
        // more than 10 callbacks therefore needs the writes to get well past the middle.
        for (int frame = 20; frame < 400; frame += 20) ivw_doubles::dec_result(DEC_RLT_WAKE_UP, frame, 1, "wake %d");
        IvwInstBase* inst = nullptr;
        ASSERT_EQ(mgr_->wIvwCreate(&inst), 0);
        int wakes = 0;
        ASSERT_EQ(inst->wIvwRegisterCallBacks("func_wake_up", count_wake, &wakes), 0);
        ASSERT_EQ(inst->wIvwStart(keys_.data(), 5), 0);
        std::vector<char> pcm(1024, 5);
        // One write goes ahead of the count, so what is set up on first use does not count as
        // steady work.
        ASSERT_EQ(inst->wIvwWrite(pcm.data(), 1024, 0), 0);
        // The result buffer is on the stack, so fetching results adds no allocation of the test's
        // own.
        char result[1024];
        int len = 0;
        const long before = alloc_counter_count();
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(inst->wIvwWrite(pcm.data(), 1024, 0), 0);
            ASSERT_EQ(inst->wIvwGetResult("rlt_wake_up", result, sizeof(result), len), 0);
        }
        EXPECT_EQ(alloc_counter_count() - before, 0);
        EXPECT_GT(wakes, 10) << "the writes went all the way to the decoder";
        ASSERT_EQ(inst->wIvwStop(), 0);
        ASSERT_EQ(mgr_->wIvwDestroy(inst), 0);
        delete_all();
        ASSERT_EQ(wIvwUninitialize(mgr_), 0);
        // The manager is gone; the next pass gets a new one from init().
        mgr_ = nullptr;
    }
}

}  // namespace
