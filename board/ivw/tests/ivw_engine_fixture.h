// Shared by the engine's tests: the engine brought up over the module doubles and the real
// resource manager (whose loaders are the scripted test loader, which also records a graph's
// dependencies as its sub-resources), in a fresh temporary folder, with helpers for keys,
// resources, callbacks and the engine log.
#ifndef IVW_ENGINE_FIXTURE_H
#define IVW_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "ivw_module_doubles.h"
#include "ivw_cfg.h"
#include "ivw_modules.h"
#include "ivw_test_util.h"
#include "log/glog.h"
#include "test_res_loader_double.h"
#include "wivw_api.h"

namespace ivw_engine_test {

// The test loader, plus: a resource loaded with dependencies keeps them as its sub-resources.
class EngineLoader : public ivw_test::TestLoader {
public:
    explicit EngineLoader(IVW::Res_mgr* m) : ivw_test::TestLoader(m) {}

protected:
    int load_imp(IVW::Res*& res, const char* d, unsigned length, const WREC_RES_SET& key, const IVW::Res** deps,
                 int count, int offset) override {
        int r = ivw_test::TestLoader::load_imp(res, d, length, key, deps, count, offset);
        IVW::GeneralResourceLink* link = static_cast<IVW::GeneralResourceLink*>(res);
        for (int i = 0; r == 0 && i < count && i < WREC_RES_SUB_MAX; ++i) {
            link->sub_res[i] = const_cast<IVW::Res*>(deps[i]);
            link->sub_res_num = i + 1;
        }
        return r;
    }
};

inline void register_engine_loader() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int n = 0; n < RES_INFO_TABLE_SIZE; ++n)
        if (n != 16 && n != 17)
            IVW::Factroy_ResLoader::get_inst().Replace_Creater(n, new IVW::ConcreateResLoaderCreate<EngineLoader>);
}

inline IVW_RES_SET key(int id, const char* type) {
    IVW_RES_SET k;
    memset(&k, 0, sizeof(k));
    k.nResID = id;
    strncpy(k.szType, type, sizeof(k.szType) - 1);
    return k;
}

// What a callback saw, in order: "<callback name>:<text>".
struct Seen {
    std::vector<std::string> lines;
};

template <int N>
int remember(void* user, const char* text) {
    static const char* const names[] = {"func_wake_up", "func_warm_up", "func_dec_state", "func_vad_begin",
                                        "func_vpr_rlt", "func_log_pcm", "func_pre_wakeup"};
    static_cast<Seen*>(user)->lines.push_back(std::string(names[N]) + ":" + text);
    return 0;
}

class EngineTest : public ivw_test::TempDirTest {
protected:
    void SetUp() override {
        ivw_test::TempDirTest::SetUp();
        register_engine_loader();
        ivw_doubles::reset();
        ivw_doubles::record(true);
        CFG_IVW::get_inst() = CFG_IVW();
        CFG_GLOG::get_inst() = CFG_GLOG();
    }
    void TearDown() override {
        for (IvwInstBase* inst : insts_) {
            if (mgr_ != nullptr) mgr_->wIvwDestroy(inst);
        }
        insts_.clear();
        while (mgr_ != nullptr && IVW::pGlobalIvwMgr == mgr_) {
            if (wIvwUninitialize(mgr_) != 0) break;
        }
        EXPECT_EQ(IVW::pGlobalIvwMgr, nullptr) << "the engine went down";
        EXPECT_EQ(ivw_doubles::live_instances(), 0) << "every module instance was destroyed";
        EXPECT_EQ(ivw_doubles::live_modules(), 0) << "every module was uninitialised";
        EXPECT_EQ(ivw_test::calls().live, 0) << "every resource was unloaded";
        ivw_doubles::reset();
        ivw_test::TempDirTest::TearDown();
    }

    // Writes a settings file: [ivw] lines, and a log at INFO into ./log/ivw.log.
    std::string settings(const std::string& ivw_lines) {
        ivw_test::write_file("ivw_g.cfg", "[ivw]\n" + ivw_lines +
                                              "\n[log]\nwlog_loglevel=0\nwlog_logfile=./log/ivw.log\n"
                                              "wlog_logbufsecs=0\n");
        return "ivw_g.cfg";
    }
    void init(const char* path = "missing.cfg") {
        ASSERT_EQ(wIvwInitialize(&mgr_, path), 0);
        ASSERT_NE(mgr_, nullptr);
    }
    // Adds a resource whose content is text (from memory), with dependencies.
    int add(int id, const char* type, const std::string& text, const std::vector<IVW_RES_SET>& deps = {}) {
        return mgr_->wIvwResourceAdd(key(id, type), text.data(), IVW_RES_LOCATION_MEM,
                                     static_cast<unsigned>(text.size()), deps.empty() ? nullptr : deps.data(),
                                     static_cast<unsigned>(deps.size()), 0);
    }
    IvwInstBase* create() {
        IvwInstBase* inst = nullptr;
        EXPECT_EQ(mgr_->wIvwCreate(&inst), 0);
        if (inst != nullptr) insts_.push_back(inst);
        return inst;
    }
    void destroy(IvwInstBase* inst) {
        for (size_t i = 0; i < insts_.size(); ++i) {
            if (insts_[i] == inst) insts_.erase(insts_.begin() + static_cast<long>(i));
        }
        EXPECT_EQ(mgr_->wIvwDestroy(inst), 0);
    }
    // The trace lines that begin with one of the prefixes.
    static std::vector<std::string> traced(const std::vector<std::string>& prefixes) {
        std::vector<std::string> out;
        for (const std::string& line : ivw_doubles::trace()) {
            for (const std::string& p : prefixes) {
                if (line.compare(0, p.size(), p) == 0) {
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }
    // Takes the engine down and returns the log's lines (the log is flushed when it closes).
    std::vector<std::string> close_log() {
        for (IvwInstBase* inst : insts_) mgr_->wIvwDestroy(inst);
        insts_.clear();
        while (mgr_ != nullptr && IVW::pGlobalIvwMgr == mgr_) {
            if (wIvwUninitialize(mgr_) != 0) break;
        }
        return ivw_test::lines_of(ivw_test::read_file("./log/ivw.log"));
    }
    static int count_containing(const std::vector<std::string>& lines, const std::string& text) {
        int n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }

    IvwInterface* mgr_ = nullptr;
    std::vector<IvwInstBase*> insts_;
};

}  // namespace ivw_engine_test

#endif
