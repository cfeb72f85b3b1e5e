// A scripted loader for the resource manager's tests: it keeps a copy of the bytes it is given,
// answers by their content ("fail" fails the load with 60007, "hold" waits inside the load and
// "hold-unload" inside the unload until the test releases it), and counts its calls.
#ifndef IVW_TEST_RES_LOADER_DOUBLE_H
#define IVW_TEST_RES_LOADER_DOUBLE_H

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "res_mgr.h"

namespace ivw_test {

// One stop inside a loader call: the loader announces it has arrived and waits for release.
class Gate {
public:
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(m_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
    }
    void wait_arrived() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return arrived_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> lock(m_);
        arrived_ = released_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool released_ = false;
};

struct LoaderCalls {
    std::atomic<int> load_imp{0};
    std::atomic<int> unload{0};
    std::atomic<int> live{0};  // resource objects made and not yet unloaded
    Gate load_gate;
    Gate unload_gate;
};
inline LoaderCalls& calls() {
    static LoaderCalls c;
    return c;
}

inline std::string content_of(IRes* res) {
    return *static_cast<std::string*>(static_cast<IVW::GeneralResourceLink*>(res)->res_data);
}

class TestLoader : public IVW::ResLoader {
public:
    explicit TestLoader(IVW::Res_mgr* m) : IVW::ResLoader(m) {}

    void create_res(IVW::Res*& res, const WREC_RES_SET& key, const char* url) override {
        IVW::ResLoader::create_res(res, key, url);
        ++calls().live;
    }
    int set_parameter(IVW::Res*, const char*, const char*) override { return 0; }
    int get_parameter(const IVW::Res* res, const char*, char* buffer, int length) override {
        const std::string& s = data(res);
        if (length < static_cast<int>(s.size()) + 1) return RES_MGR_ERROR_BUFFER_SMALL;
        memcpy(buffer, s.c_str(), s.size() + 1);
        return 0;
    }
    int unload(IVW::Res* res) override {
        if (res == nullptr) return 0;
        IVW::GeneralResourceLink* link = static_cast<IVW::GeneralResourceLink*>(res);
        std::string* s = static_cast<std::string*>(link->res_data);
        if (s != nullptr && *s == "hold-unload") calls().unload_gate.arrive_and_wait();
        delete s;
        delete link;
        ++calls().unload;
        --calls().live;
        return 0;
    }
    int update(IVW::Res* res, const char* d, unsigned length, IVW::Res**, int) override {
        std::string next(d, length);
        if (next == "fail") return RES_MGR_ERROR_INVALID_LENGTH;
        data(res) = next;
        return 0;
    }
    int save(IVW::Res* res, char* buffer, unsigned length, unsigned& written) override {
        const std::string& s = data(res);
        written = static_cast<unsigned>(s.size());
        if (buffer == nullptr) return 0;
        if (length < s.size()) return RES_MGR_ERROR_BUFFER_SMALL;
        memcpy(buffer, s.data(), s.size());
        return 0;
    }

protected:
    int load_imp(IVW::Res*& res, const char* d, unsigned length, const WREC_RES_SET&, const IVW::Res**, int,
                 int offset) override {
        ++calls().load_imp;
        std::string bytes(d + offset, length);
        if (bytes == "fail") return RES_MGR_ERROR_CHECK;
        if (bytes == "hold") calls().load_gate.arrive_and_wait();
        static_cast<IVW::GeneralResourceLink*>(res)->res_data = new std::string(bytes);
        return 0;
    }

private:
    static std::string& data(const IVW::Res* res) {
        return *static_cast<std::string*>(static_cast<const IVW::GeneralResourceLink*>(res)->res_data);
    }
};

// Every category that has a loader in the engine gets the test loader (before any test runs).
inline void register_test_loader() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int n = 0; n < RES_INFO_TABLE_SIZE; ++n)
        if (n != 16 && n != 17)
            IVW::Factroy_ResLoader::get_inst().Replace_Creater(n, new IVW::ConcreateResLoaderCreate<TestLoader>);
}

inline WREC_RES_SET key_of(int id, const char* type) {
    WREC_RES_SET k;
    memset(&k, 0, sizeof(k));
    k.nResID_ = id;
    strncpy(k.szResType_, type, sizeof(k.szResType_) - 1);
    return k;
}

}  // namespace ivw_test

#endif
