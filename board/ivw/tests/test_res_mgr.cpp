// The resource manager over a scripted loader: refusals and their codes, what a refused or failed
// operation leaves behind, users and locks, teardown order, and the races it must close (a key
// being deleted handed out, one key added twice at once).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ivw_test_util.h"
#include "res_mgr.h"
#include "test_res_loader_double.h"

namespace {

using ivw_test::calls;
using ivw_test::content_of;
using ivw_test::key_of;

// Gives each test a fresh manager, while the loader's counters and gates are shared by the whole
// process. TearDown destroys the manager first and only then checks the live count, because the
// resources still loaded are unloaded by that call.
class ResMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        ivw_test::register_test_loader();
        // A gate stays open once released. Without the reset, a later "hold" would pass straight
        // through and wait_arrived would return before the loader got there.
        calls().load_gate.reset();
        calls().unload_gate.reset();
        mgr = static_cast<IVW::Res_mgr*>(createResMgr(nullptr));
    }
    void TearDown() override {
        // A test that destroys the manager itself sets mgr to null, so it is not destroyed twice.
        if (mgr != nullptr) EXPECT_EQ(destroyResMgr(mgr), 0);
        EXPECT_EQ(calls().live, 0) << "every resource object made was unloaded";
    }
    // Adds the text from memory at offset 0. The length leaves out the terminating zero, so the
    // loader compares exactly the characters given.
    int addm(const WREC_RES_SET& k, const std::string& text, const WREC_RES_SET* deps = nullptr, int n = 0) {
        return mgr->Res_addM(k, text.data(), static_cast<unsigned>(text.size()), deps, n, 0);
    }
    IVW::Res_mgr* mgr = nullptr;
};

TEST_F(ResMgrTest, UnknownCategoryCodesDifferByOperation) {
    // Category names match exactly: another case, a trailing space and an empty name are all
    // unknown.
    const char* bad[] = {"IVW_NOPE", "ivw_mlp", "IVW_MLP ", ""};
    for (const char* type : bad) {
        WREC_RES_SET k = key_of(1, type);
        // Starts at a value other than 0, so the check below shows that Res_save clears it even
        // when it refuses the call.
        unsigned written = 7;
        EXPECT_EQ(mgr->Res_add(k, "/nonexistent", 0, nullptr, 0), RES_MGR_ERROR_INVALID_PARA_VALUE) << type;
        EXPECT_EQ(mgr->Res_delete(k), RES_MGR_ERROR_INVALID_PARA_VALUE) << type;
        EXPECT_EQ(addm(k, "x"), RES_MGR_ERROR_INVALID_TYPE) << type;
        EXPECT_EQ(mgr->Res_update(k, "x", 1, nullptr, 0), RES_MGR_ERROR_INVALID_TYPE) << type;
        EXPECT_EQ(mgr->Res_save(k, nullptr, 0, written), RES_MGR_ERROR_INVALID_TYPE) << type;
        EXPECT_EQ(written, 0u);
    }
    // Named categories without a loader are refused, not crashed on.
    EXPECT_EQ(addm(key_of(1, "PHONESYMS"), "x"), RES_MGR_ERROR_INVALID_PARA_VALUE);
    // The category is valid here, so the code comes from the null path.
    EXPECT_EQ(mgr->Res_add(key_of(1, "IVW_MLP"), nullptr, 0, nullptr, 0), RES_MGR_ERROR_NULL_HANDLE);
}

// The two entry paths answer differently for a loaded key: the file path reports that it exists,
// and the memory path returns 0 but keeps the old content and ignores the new bytes.
TEST_F(ResMgrTest, AddingALoadedKeyAgain) {
    WREC_RES_SET k = key_of(3, "IVW_KEYWORD");
    ASSERT_EQ(addm(k, "first"), 0);
    int loads = calls().load_imp;
    // The file does not exist, yet the answer is not a file error, so the key is checked before
    // the file is opened.
    EXPECT_EQ(mgr->Res_add(k, "/nonexistent", 0, nullptr, 0), RES_MGR_ERROR_ALREADY_EXIST);
    EXPECT_EQ(addm(k, "second"), 0);
    EXPECT_EQ(calls().load_imp, loads) << "no loader ran";
    EXPECT_EQ(content_of(mgr->Res_query(k)), "first");
    // Same number, other category: another resource; keys order by number first.
    EXPECT_EQ(addm(key_of(3, "IVW_FILLER"), "filler"), 0);
    EXPECT_EQ(content_of(mgr->Res_query(key_of(3, "IVW_FILLER"))), "filler");
}

// One key is refused for a missing dependency, for a missing file and by its loader, and then
// added successfully. Had a failed add left an entry or a reservation behind, the last add could
// not run its loader as a new one.
TEST_F(ResMgrTest, FailedAddsLeaveNoTrace) {
    WREC_RES_SET dep = key_of(1, "IVW_GRAM"), k = key_of(2, "IVW_CONTENT");
    int loads = calls().load_imp;
    EXPECT_EQ(addm(k, "content", &dep, 1), RES_MGR_ERROR_NOT_EXIST);
    EXPECT_EQ(calls().load_imp, loads);
    EXPECT_EQ(mgr->Res_query(k), nullptr);
    EXPECT_EQ(mgr->Res_add(k, "/nonexistent/file", 0, nullptr, 0), RES_MGR_ERROR_FILE);
    // "fail" makes TestLoader return this code from load_imp, and the manager passes it on
    // unchanged.
    EXPECT_EQ(addm(k, "fail"), RES_MGR_ERROR_CHECK);
    ASSERT_EQ(addm(dep, "gram"), 0);
    EXPECT_EQ(addm(k, "content", &dep, 1), 0) << "judged afresh once the dependency is loaded";
    EXPECT_EQ(mgr->Res_query(dep)->get_ref_count(), 0) << "the add's hold on its dependency ended";
}

TEST_F(ResMgrTest, UsersAndLocks) {
    WREC_RES_SET k = key_of(5, "IVW_CONTENT");
    ASSERT_EQ(addm(k, "v1"), 0);
    // Res_acquire counts a user and Res_query does not. That count is what makes the delete below
    // fail, and it has to be given back with dec_ref_count.
    IRes* bound = mgr->Res_acquire(k);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(mgr->Res_delete(k), RES_MGR_ERROR_REFERENCED);
    EXPECT_NE(mgr->Res_query(k), nullptr);

    // A started instance read-locks its content: updates are refused, saves go on.
    IVW::RwLock* lock = static_cast<IVW::Res*>(bound)->get_rw_lock();
    // The manager tries the resource's lock and does not wait for it. This matters here because
    // the test holds the lock on the same thread, so a blocking update would never return.
    ASSERT_EQ(lock->try_read_lock(), 0);
    EXPECT_EQ(mgr->Res_update(k, "v2", 2, nullptr, 0), RES_MGR_ERROR_WRITE_BUSY);
    char buf[8];
    unsigned written = 0;
    EXPECT_EQ(mgr->Res_save(k, buf, sizeof(buf), written), 0);
    // Save writes the bare bytes without a terminating zero, so the text has to be built from the
    // reported length.
    EXPECT_EQ(std::string(buf, written), "v1");
    lock->unlock_read();
    EXPECT_EQ(mgr->Res_update(k, "v2", 2, nullptr, 0), 0);
    EXPECT_EQ(content_of(bound), "v2");

    // A writer blocks saves.
    ASSERT_EQ(lock->try_write_lock(), 0);
    EXPECT_EQ(mgr->Res_save(k, buf, sizeof(buf), written), RES_MGR_ERROR_READ_BUSY);
    lock->unlock_write();

    // A null buffer with length 0 asks for the size only; a real buffer with length 0 is refused
    // with INVALID_LENGTH, not the BUFFER_SMALL the loader would give.
    EXPECT_EQ(mgr->Res_save(k, nullptr, 0, written), 0) << "size query reaches the loader";
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(mgr->Res_save(k, buf, 0, written), RES_MGR_ERROR_INVALID_LENGTH);
    EXPECT_EQ(mgr->Res_update(k, "x", 0, nullptr, 0), RES_MGR_ERROR_INVALID_LENGTH);
    EXPECT_EQ(mgr->Res_update(key_of(6, "IVW_CONTENT"), "x", 1, nullptr, 0), RES_MGR_ERROR_NOT_EXIST);
    EXPECT_EQ(mgr->Res_setParam(key_of(6, "IVW_CONTENT"), "a", "b"), RES_MGR_ERROR_ALREADY_EXIST);
    EXPECT_EQ(mgr->Res_getParam(k, "a", buf, sizeof(buf)), 0);

    // This gives back the single count taken by Res_acquire, after which the delete below is
    // allowed.
    EXPECT_EQ(bound->dec_ref_count(), 0);
    EXPECT_EQ(bound->dec_ref_count(), 0) << "never below 0";
    EXPECT_EQ(mgr->Res_delete(k), 0);
    EXPECT_EQ(mgr->Res_query(k), nullptr);
    EXPECT_EQ(mgr->Res_delete(k), RES_MGR_ERROR_NOT_EXIST);
}

// Teardown walks the keys in number order and is not undone when it stops: 1 is already gone, 2 is
// held, and 3 was not reached. The manager stays usable, so the caller can release the user and
// destroy it again.
TEST_F(ResMgrTest, TeardownStopsAtTheFirstReferencedKey) {
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(addm(key_of(id, "IVW_MLP"), "m"), 0);
    IRes* held = mgr->Res_acquire(key_of(2, "IVW_MLP"));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(destroyResMgr(mgr), RES_MGR_ERROR_REFERENCED);
    EXPECT_EQ(mgr->Res_query(key_of(1, "IVW_MLP")), nullptr);
    EXPECT_NE(mgr->Res_query(key_of(2, "IVW_MLP")), nullptr);
    EXPECT_NE(mgr->Res_query(key_of(3, "IVW_MLP")), nullptr);
    held->dec_ref_count();
    EXPECT_EQ(destroyResMgr(mgr), 0);
    mgr = nullptr;
}

TEST_F(ResMgrTest, UrlIsCutAt1023) {
    ivw_test::TestLoader loader(mgr);
    // The lengths lie below, at, just above and far above the limit. The buffer keeps 1023
    // characters and a terminating zero, so 1024 characters lose one.
    for (size_t len : {size_t(10), size_t(1023), size_t(1024), size_t(4000)}) {
        std::string url(len, 'u');
        IVW::Res* res = nullptr;
        loader.create_res(res, key_of(1, "IVW_MLP"), url.c_str());
        EXPECT_EQ(std::string(res->get_url()), url.substr(0, 1023)) << len;
        // The digest text is empty until a load fills it.
        EXPECT_EQ(std::string(res->get_md5()), "");
        loader.unload(res);
    }
}

// While its loader unloads it, a key is no longer handed out: an instance starting then cannot
// bind an object about to be freed.
TEST_F(ResMgrTest, KeyBeingDeletedIsNotHandedOut) {
    WREC_RES_SET k = key_of(9, "IVW_SPEECH");
    // This content makes TestLoader wait inside unload, which freezes the delete halfway without
    // any sleep or timing.
    ASSERT_EQ(addm(k, "hold-unload"), 0);
    int result = -1;
    std::thread deleter([&] { result = mgr->Res_delete(k); });
    // From here the deleter is known to be inside the loader. The calls below run before the gate
    // opens, so each must return without waiting for the unload; a manager lock held across it
    // would hang the test.
    calls().unload_gate.wait_arrived();
    EXPECT_EQ(mgr->Res_query(k), nullptr);
    EXPECT_EQ(mgr->Res_acquire(k), nullptr);
    EXPECT_EQ(mgr->Res_delete(k), RES_MGR_ERROR_NOT_EXIST);
    unsigned written;
    EXPECT_EQ(mgr->Res_save(k, nullptr, 0, written), RES_MGR_ERROR_NOT_EXIST);
    // A loaded key would answer 0 here, which would tell the caller that a resource about to
    // vanish is available.
    EXPECT_EQ(addm(k, "again"), RES_MGR_ERROR_ALREADY_EXIST) << "not reported loaded, not loaded twice";
    // The gate has to open before the join, or both threads would wait for each other. The result
    // is read only after the join, which makes the plain int safe to share.
    calls().unload_gate.release();
    deleter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mgr->Res_query(k), nullptr);
}

// Two adds of one key at once: the second is refused instead of loading a copy that leaks.
TEST_F(ResMgrTest, OneKeyIsNotLoadedTwiceAtOnce) {
    WREC_RES_SET k = key_of(4, "IVW_FILLER");
    int first = -1;
    std::thread adder([&] { first = addm(k, "hold"); });
    calls().load_gate.wait_arrived();
    // load_imp counts before it waits at the gate, so this value already includes the held load
    // and any further one would show.
    int loads = calls().load_imp;
    // A memory add returns 0 for a key that is loaded, but this one is still loading and could yet
    // fail, so it must not be reported as present.
    EXPECT_EQ(addm(k, "other"), RES_MGR_ERROR_ALREADY_EXIST);
    EXPECT_EQ(mgr->Res_add(k, "/nonexistent", 0, nullptr, 0), RES_MGR_ERROR_ALREADY_EXIST);
    EXPECT_EQ(calls().load_imp, loads);
    calls().load_gate.release();
    adder.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(content_of(mgr->Res_query(k)), "hold");
}

// Run under ThreadSanitizer (build-tsan): add, bind, update, save and delete one key from several
// threads; every answer must be one the operation may give in some interleaving.
TEST_F(ResMgrTest, ConcurrentOperationsOnOneKey) {
    WREC_RES_SET k = key_of(7, "IVW_CONTENT");
    std::vector<std::thread> threads;
    std::atomic<int> unexpected{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                int r = addm(k, "text");
                // Both answers are possible: 0 if this thread loaded the key or found it loaded,
                // ALREADY_EXIST if another thread was loading or deleting it at that moment.
                if (r != 0 && r != RES_MGR_ERROR_ALREADY_EXIST) ++unexpected;
                if (IRes* res = mgr->Res_acquire(k)) {
                    // A resource handed out must already have its complete 32-digit digest, so a
                    // half-loaded object would show here. This needs the digest switch on: the
                    // other form, "NULLIVW_CONTENT7", has only 16 characters.
                    if (std::string(res->get_md5()).size() != 32) ++unexpected;
                    // A count left behind would make later deletes and the final teardown report
                    // REFERENCED.
                    res->dec_ref_count();
                }
                r = mgr->Res_update(k, "next", 4, nullptr, 0);
                if (r != 0 && r != RES_MGR_ERROR_NOT_EXIST && r != RES_MGR_ERROR_WRITE_BUSY) ++unexpected;
                unsigned written;
                r = mgr->Res_save(k, nullptr, 0, written);
                if (r != 0 && r != RES_MGR_ERROR_NOT_EXIST && r != RES_MGR_ERROR_READ_BUSY) ++unexpected;
                // The thread number shifts the rounds in which each thread deletes: thread 0 in
                // rounds 0, 3, 6 and thread 1 in rounds 2, 5, 8. Each thread makes 100 deletes,
                // mixed with the other threads' adds and updates.
                if ((i + t) % 3 == 0) {
                    r = mgr->Res_delete(k);
                    if (r != 0 && r != RES_MGR_ERROR_NOT_EXIST && r != RES_MGR_ERROR_REFERENCED) ++unexpected;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(unexpected, 0);
}

}  // namespace
