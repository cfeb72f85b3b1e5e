// The wake-word engine double answers as the engine's interface says, so that the adapter's tests
// on it mean something: the result codes of the entry points, the manager and the instances.
#include "ivw_double.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Drives the double through one life cycle: initialize, add a resource, create an instance, start,
// write, query, stop, delete and uninitialize, with the refused calls tried at each stage. Key
// builds the id and type pair that names a resource in every one of these calls. The steps share
// one manager and one instance, and each relies on the state the earlier ones left, so moving a
// line can change the code that a later one expects.
IVW_RES_SET Key(int id, const char* type) {
    IVW_RES_SET k = {};
    k.nResID = id;
    snprintf(k.szType, sizeof(k.szType), "%s", type);
    return k;
}

// Gives registration a callback that is not null; the test checks results by their codes and never
// looks at what arrives here.
int Ignore(void*, const char*) { return 0; }

TEST(IvwDoubleTest, AnswersTheResultCodesOfTheInterface) {
    ivw_double::Reset();
    EXPECT_EQ(wIvwInitialize(nullptr, nullptr), WIVW_ERROR_NULL_HANDLE);
    IvwInterface* mgr = nullptr;
    ASSERT_EQ(wIvwInitialize(&mgr, nullptr), 0);
    // A second initialize hands back the same manager and counts as a further user of it, which
    // the uninitialize calls at the end rely on.
    IvwInterface* again = nullptr;
    ASSERT_EQ(wIvwInitialize(&again, nullptr), 0);
    EXPECT_EQ(again, mgr);

    const IVW_RES_SET mlp = Key(100, "IVW_MLP");
    const char bytes[] = "model";
    EXPECT_EQ(mgr->wIvwResourceAdd(mlp, bytes, IVW_RES_LOCATION_NONE, 5, nullptr, 0, 0), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr->wIvwResourceAdd(mlp, bytes, IVW_RES_LOCATION_MEM, 5, nullptr, 0, 0), 0);
    // Both texts are 5 bytes long, so only the content saved below shows that the first one was
    // kept.
    EXPECT_EQ(mgr->wIvwResourceAdd(mlp, "other", IVW_RES_LOCATION_MEM, 5, nullptr, 0, 0), 0);  // kept as it was
    char out[16];
    unsigned int len = 0;
    EXPECT_EQ(mgr->wIvwResourceSave(mlp, nullptr, 16, len), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr->wIvwResourceSave(mlp, out, 0, len), WIVW_ERROR_INVALID_PARA);
    ASSERT_EQ(mgr->wIvwResourceSave(mlp, out, sizeof(out), len), 0);
    EXPECT_EQ(std::string(out, len), "model");
    EXPECT_EQ(mgr->wIvwGetParam(nullptr, out, sizeof(out)), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(mgr->wIvwGetParam("engine_version", nullptr, 16), WIVW_ERROR_INVALID_PARA_VALUE);
    // Filling the buffer first makes a call that leaves it alone distinguishable from one that
    // clears it.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(mgr->wIvwGetParam("engine_version", out, sizeof(out)), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(out[0], 'x') << "the engine has no such parameter and leaves the buffer alone";
    EXPECT_EQ(mgr->wIvwResourceUpdate(mlp, "x", 1, nullptr, 0), WIVW_ERROR_NOT_UPDATABLE);
    EXPECT_EQ(mgr->wIvwDestroy(nullptr), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(mgr->wIvwCreate(nullptr), WIVW_ERROR_NULL_HANDLE);

    PIvwInstBase inst = nullptr;
    ASSERT_EQ(mgr->wIvwCreate(&inst), 0);
    EXPECT_EQ(inst->wIvwRegisterCallBacks("func_wake_up", nullptr, nullptr), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwRegisterCallBacks("func_unknown", Ignore, nullptr), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(inst->wIvwRegisterCallBacks("func_wake_up", Ignore, nullptr), 0);
    EXPECT_EQ(inst->wIvwSetParameter(nullptr, "x"), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_unknown", "x"), WIVW_ERROR_INVALID_PARA);
    // This name has to be set before the start, and the wake-up script further down finds the
    // instance by it.
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_sid", "s"), 0);
    EXPECT_EQ(inst->wIvwWrite("ab", 2, IVW_WRITE_CONTINUE), WIVW_ERROR_NOT_START);
    EXPECT_EQ(inst->wIvwStop(), WIVW_ERROR_NOT_START);
    EXPECT_EQ(inst->wIvwStart(nullptr, 1), WIVW_ERROR_NULL_HANDLE);
    // An empty resource list gets the same code as a null one.
    EXPECT_EQ(inst->wIvwStart(&mlp, 0), WIVW_ERROR_NULL_HANDLE);
    const IVW_RES_SET missing = Key(300, "IVW_KEYWORD");
    // Id 300 was never added, so the start fails and the instance stays stopped for the successful
    // start that follows.
    EXPECT_NE(inst->wIvwStart(&missing, 1), 0);
    ASSERT_EQ(inst->wIvwStart(&mlp, 1), 0);
    EXPECT_EQ(inst->wIvwStart(&mlp, 1), WIVW_ERROR_ALREADY_START);
    // The refused change leaves the name at "s".
    EXPECT_EQ(inst->wIvwSetParameter("wivw_param_sid", "t"), WIVW_ERROR_ALREADY_START);
    EXPECT_EQ(inst->wIvwWrite(nullptr, 2, IVW_WRITE_CONTINUE), WIVW_ERROR_NULL_HANDLE);
    EXPECT_EQ(inst->wIvwWrite("ab", 2, IVW_WRITE_CONTINUE), 0);
    int n = 0;
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", nullptr, 16, n), WIVW_ERROR_NULL_HANDLE);
    // A buffer of size 0 has its own code, different from the one for a result that is too long
    // for its buffer.
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", out, 0, n), ivw_double::kErrBufferSize);
    EXPECT_EQ(inst->wIvwGetResult("rlt_other", out, 16, n), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", out, 16, n), 0);
    // No wake-up is not an error: the query succeeds and reports length 0.
    EXPECT_EQ(n, 0);
    EXPECT_NE(mgr->wIvwResourceDelete(mlp), 0);  // in use by the running instance
    // Stopping releases the resource, so the same delete that was just refused now succeeds.
    EXPECT_EQ(inst->wIvwStop(), 0);
    EXPECT_EQ(mgr->wIvwResourceDelete(mlp), 0);
    EXPECT_NE(mgr->wIvwResourceDelete(mlp), 0);  // gone

    // A wake-up that does not fit the caller's buffer.
    ivw_double::LoadScript("wake s 1 1 1 900 derid\n");
    // The resource was deleted above and has to be loaded again before the instance can start on
    // it.
    ASSERT_EQ(mgr->wIvwResourceAdd(mlp, bytes, IVW_RES_LOCATION_MEM, 5, nullptr, 0, 0), 0);
    ASSERT_EQ(inst->wIvwStart(&mlp, 1), 0);
    std::string audio(1024, '\0');
    ASSERT_EQ(inst->wIvwWrite(audio.data(), 1024, IVW_WRITE_CONTINUE), 0);
    // The result is longer than the 16 bytes of out, so it is refused with an error instead of
    // being reported as a success.
    EXPECT_EQ(inst->wIvwGetResult("rlt_wake_up", out, sizeof(out), n), ivw_double::kErrBufferTooSmall);

    EXPECT_NE(wIvwUninitialize(nullptr), 0);
    // Two initializations need two uninitialize calls; the third, below, fails. In between, the
    // manager pointer can still be called but answers that it is not initialized.
    EXPECT_EQ(wIvwUninitialize(mgr), 0);
    EXPECT_EQ(wIvwUninitialize(mgr), 0);
    EXPECT_EQ(mgr->wIvwResourceAdd(mlp, bytes, IVW_RES_LOCATION_MEM, 5, nullptr, 0, 0), WIVW_ERROR_NOT_INIT);
    EXPECT_NE(wIvwUninitialize(mgr), 0);
    ivw_double::Reset();
}

}  // namespace
