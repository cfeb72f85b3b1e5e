// Scripted double of the wake-word engine. All of its state is guarded by g_lock; callbacks run on
// the writing thread without it.
#include "ivw_double.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "double_support.h"

namespace {

// wIvwStart looks at no more than this many keys: of 20 given, the first 18 are checked and bound
// and the last two are ignored without an error.
constexpr int kMaxStartKeys = 18;
constexpr size_t kMaxWriteSizes = 64;
// Turns a scripted wake's frame number into a byte position: frame 3 is due once 3 * 1024 = 3072
// bytes have been written.
constexpr int kFrameBytes = 1024;
// Only reported in the wake-up JSON. No score is compared with it, so a wake scripted with a lower
// score fires as well.
constexpr int kThreshold = 600;
constexpr char kVersion[] = "3.1.2.0";

// Identifies a resource by id and type together: the same id under two types makes two separate
// entries in g_resources.
struct Key {
    int nId;
    std::string sType;
    bool operator<(const Key& o) const { return nId != o.nId ? nId < o.nId : sType < o.sType; }
};

// strnlen stops at the end of the field, so a type that fills szType without a terminating NUL is
// still read within bounds.
Key KeyOf(const IVW_RES_SET& k) { return Key{k.nResID, std::string(k.szType, strnlen(k.szType, sizeof(k.szType)))}; }

// nUsers counts the bindings held by running instances. While it is above zero, updating or
// deleting the resource is refused.
struct Resource {
    std::string data;
    int nUsers = 0;
};

// One scripted "fail" line: the next nSkip calls of the operation pass, then nCount calls return
// nCode.
struct Failure {
    int nCode;
    int nSkip;
    int nCount;
};

// A scripted wake-up for the instance whose sid matches. nFrame decides when it fires; nStart,
// nDuration and nCm are only copied into the JSON. bFired keeps it from firing again.
struct Wake {
    std::string sSid;
    uint64_t nFrame;
    int nStart;
    int nDuration;
    int nCm;
    std::string sKeyword;
    bool bFired;
};

class DoubleInst;

std::mutex g_lock;  // guards everything below and every instance's fields
// Successful initialisations not yet undone. Most manager methods refuse to work while it is zero.
int g_nRefs = 0;
bool g_bScriptLoaded = false;
std::map<Key, Resource> g_resources;
// Keyed by the engine function's name exactly as passed to TakeFailureLocked; a script line naming
// anything else is stored but never takes effect.
std::map<std::string, std::deque<Failure>> g_failures;
std::vector<Wake> g_wakes;
std::vector<std::string> g_calls;
std::vector<std::unique_ptr<DoubleInst>> g_instances;
int g_nOverlaps = 0;

std::string Describe(const IVW_RES_SET& k) {
    Key key = KeyOf(k);
    return std::to_string(key.nId) + " " + key.sType;
}

// A scripted failure of the operation, or 0.
int TakeFailureLocked(const char* op) {
    auto it = g_failures.find(op);
    if (it == g_failures.end()) return 0;
    // Entries are used up in script order, and a later entry starts counting only when the earlier
    // ones are spent. With code 7, skip 2, count 1 followed by code 8, skip 1, count 1, calls one
    // to six give 0, 0, 7, 0, 8, 0. Spent entries stay in the queue and are passed over.
    for (Failure& f : it->second) {
        if (f.nSkip > 0) {
            --f.nSkip;
            return 0;
        }
        if (f.nCount > 0) {
            --f.nCount;
            return f.nCode;
        }
    }
    return 0;
}

// Adds to the failures and wakes already loaded instead of replacing them. The caller holds
// g_lock.
void LoadScriptLocked(const std::string& text) {
    double_support::ForEachScriptCommand(text, "ivw double", [](const std::string& cmd, std::istringstream& in) {
        if (cmd == "fail") {
            std::string op;
            // Skip and count may be left off the line: the reads then leave these defaults, so
            // "fail wIvwStart 7" makes the next start fail once.
            Failure f{0, 0, 1};
            in >> op >> f.nCode;
            in >> f.nSkip >> f.nCount;
            g_failures[op].push_back(f);
        } else if (cmd == "wake") {
            // Zeroed first, so bFired begins false and fields missing at the end of the line stay
            // zero or empty. The keyword is a single word, as the read stops at white space.
            Wake w{};
            in >> w.sSid >> w.nFrame >> w.nStart >> w.nDuration >> w.nCm >> w.sKeyword;
            g_wakes.push_back(w);
        } else {
            // Makes ForEachScriptCommand report the line on stderr; loading goes on with the next
            // one.
            return false;
        }
        return true;
    });
}

void LoadEnvScriptLocked() {
    double_support::LoadEnvScriptOnce(g_bScriptLoaded, IVW_DOUBLE_SCRIPT_ENV, LoadScriptLocked);
}

// Builds the result text that both the callback and wIvwGetResult deliver. The one scripted score
// is written as ncm_keyword and as ncm.
std::string WakeJson(const Wake& w) {
    std::ostringstream j;
    j << "{\"rlt\":[{\"sid\":\"" << w.sSid << "\",\"istart\":" << w.nStart << ",\"iresid\":0,\"iresIndex\":0"
      << ",\"iduration\":" << w.nDuration << ",\"nfillerscore\":0,\"nkeywordscore\":0,\"ncm_keyword\":" << w.nCm
      << ",\"ncm_filler\":0,\"ncm\":" << w.nCm << ",\"ncmThresh\":" << kThreshold << ",\"keyword\":\"" << w.sKeyword
      << "\"}]}";
    return j.str();
}

// One engine instance. A sid is set while it is stopped, wIvwStart binds resources, wIvwWrite
// counts bytes and fires the wakes due for the sid, and wIvwStop gives the resources back. Each
// engine method marks the instance in use before it takes g_lock; in the other order the lock
// would serialise the calls and hide the overlaps the marks are there to find.
class DoubleInst : public IvwInstBase {
public:
    std::string m_sSid;
    PIVWCallBack m_pCallBack = nullptr;
    void* m_pUser = nullptr;
    bool m_bRunning = false;
    // The keys counted in nUsers, in the order given to wIvwStart; a key given twice stands here
    // twice and is released twice.
    std::vector<Key> m_bound;
    // Total since the instance was created. Start and stop do not reset it, so wake positions run
    // on across a restart.
    uint64_t m_nBytes = 0;
    std::string m_sResult;  // the latest wake-up waiting to be taken
    // The latest kMaxWriteSizes write sizes in a ring, so a write allocates nothing (the daemon's
    // allocation tests count every allocation of the process).
    int m_pWriteSizes[kMaxWriteSizes] = {};
    size_t m_nWrites = 0;
    int m_nResultQueries = 0;
    double_support::CallMarks m_marks;

    // Marks the instance in use for one call and reports overlapping calls.
    class Use : public double_support::InUse {
    public:
        // Must be constructed before the method locks g_lock: on an overlap InUse takes that same
        // non-recursive mutex itself.
        explicit Use(DoubleInst* p) : InUse(p->m_marks, g_lock, g_nOverlaps, IVW_DOUBLE_OVERLAP_LINE) {}
    };

    int wIvwSetParameter(const char* pParam, const char* pValue) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        // Handled ahead of the checks below because its rule is the reverse: this parameter needs
        // a running instance, while the others are refused on one.
        if (pParam != nullptr && pValue != nullptr && strcmp(pParam, WIVW_PARAM_WAIVE_WORD_TESTS) == 0) {
            if (!m_bRunning) return WIVW_ERROR_NOT_START;
            g_calls.push_back("waive " + m_sSid + " " + pValue);
            return 0;
        }
        if (m_bRunning) return WIVW_ERROR_ALREADY_START;
        if (pParam == nullptr || pValue == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (strcmp(pParam, "wivw_param_sid") != 0) return WIVW_ERROR_INVALID_PARA;
        if (int f = TakeFailureLocked("wIvwSetParameter")) return f;
        m_sSid = pValue;
        return 0;
    }

    int wIvwGetParameter(const char* pParam, char* pValue, int nSize) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        if (pParam == nullptr || pValue == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (strcmp(pParam, "wivw_param_sid") != 0) return WIVW_ERROR_INVALID_PARA;
        // The extra byte is for the NUL: a sid of three characters needs nSize 4. A negative nSize
        // becomes 0 before the cast, which would otherwise turn it into a huge size that passes.
        if (m_sSid.size() + 1 > static_cast<size_t>(nSize > 0 ? nSize : 0)) return ivw_double::kErrBufferTooSmall;
        memcpy(pValue, m_sSid.c_str(), m_sSid.size() + 1);
        return 0;
    }

    int wIvwGetResult(const char* pRltType, char* pRlt, int nLen, int& len) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        // Counted before the checks, so refused and failed queries show up in ResultQueries too.
        ++m_nResultQueries;
        if (pRlt == nullptr || pRltType == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (nLen <= 0) return ivw_double::kErrBufferSize;
        if (strcmp(pRltType, "rlt_wake_up") != 0) return WIVW_ERROR_INVALID_PARA;
        if (int f = TakeFailureLocked("wIvwGetResult")) return f;
        // Returns before the result is cleared, so the caller can ask again with a larger buffer.
        if (m_sResult.size() + 1 > static_cast<size_t>(nLen)) return ivw_double::kErrBufferTooSmall;
        memcpy(pRlt, m_sResult.c_str(), m_sResult.size() + 1);
        // The length leaves out the NUL. With no wake-up waiting the call still succeeds, giving
        // an empty string and length 0.
        len = static_cast<int>(m_sResult.size());
        // A wake-up can be taken only once.
        m_sResult.clear();
        return 0;
    }

    int wIvwRegisterCallBacks(const char* pFuncType, PIVWCallBack pFunc, void* pUserParam) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        if (pFunc == nullptr || pFuncType == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (strcmp(pFuncType, "func_wake_up") != 0) return WIVW_ERROR_INVALID_PARA;
        if (int f = TakeFailureLocked("wIvwRegisterCallBacks")) return f;
        // There is one callback per instance; registering again replaces it.
        m_pCallBack = pFunc;
        m_pUser = pUserParam;
        return 0;
    }

    int wIvwUnRegisterCallBacks(const char* pFuncType) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        if (pFuncType == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (strcmp(pFuncType, "func_wake_up") != 0) return WIVW_ERROR_INVALID_PARA;
        m_pCallBack = nullptr;  // the engine's default only logs
        return 0;
    }

    int wIvwStart(const IVW_RES_SET* pResSet, int nRes) override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        if (m_bRunning) return WIVW_ERROR_ALREADY_START;
        if (pResSet == nullptr || nRes <= 0) return WIVW_ERROR_NULL_HANDLE;
        if (int f = TakeFailureLocked("wIvwStart")) return f;
        const int n = nRes < kMaxStartKeys ? nRes : kMaxStartKeys;
        std::string call = "start " + m_sSid;
        // Checks all keys before the next loop binds the first one, so a start refused for a
        // missing resource leaves no user count raised.
        for (int i = 0; i < n; ++i) {
            if (g_resources.count(KeyOf(pResSet[i])) == 0) return ivw_double::kErrMissing;
            call += " " + std::to_string(pResSet[i].nResID);
        }
        m_bound.clear();
        for (int i = 0; i < n; ++i) {
            m_bound.push_back(KeyOf(pResSet[i]));
            ++g_resources[m_bound.back()].nUsers;
        }
        m_bRunning = true;
        g_calls.push_back(call);
        return 0;
    }

    int wIvwStop() override {
        Use use(this);
        std::lock_guard<std::mutex> lk(g_lock);
        if (!m_bRunning) return WIVW_ERROR_NOT_START;
        // A scripted failure leaves the instance running with its resources still held.
        if (int f = TakeFailureLocked("wIvwStop")) return f;
        ReleaseLocked();
        g_calls.push_back("stop " + m_sSid);
        return 0;
    }

    // Gives back the resources a running instance holds.
    void ReleaseLocked() {
        for (const Key& k : m_bound) {
            // Looked up with find because the last wIvwUninitialize may have emptied the map while
            // this instance was running; indexing would create the entry anew.
            auto it = g_resources.find(k);
            if (it != g_resources.end()) --it->second.nUsers;
        }
        m_bound.clear();
        m_bRunning = false;
    }

    // Works in two steps: under g_lock it records the write and collects the wakes that are due,
    // then it calls back with the lock released. The in-use mark lasts through the callbacks, so a
    // callback that calls a marked method of the same instance is reported as an overlap.
    int wIvwWrite(const char* pSamples, int nBytes, int nFlag) override {
        (void)nFlag;
        Use use(this);
        // Stays empty, and so allocates nothing, on writes that fire no wake.
        std::vector<std::string> fire;
        PIVWCallBack cb = nullptr;
        void* user = nullptr;
        {
            std::lock_guard<std::mutex> lk(g_lock);
            if (!m_bRunning) return WIVW_ERROR_NOT_START;
            if (pSamples == nullptr) return WIVW_ERROR_NULL_HANDLE;
            if (int f = TakeFailureLocked("wIvwWrite")) return f;
            m_pWriteSizes[m_nWrites % kMaxWriteSizes] = nBytes;
            ++m_nWrites;
            m_nBytes += static_cast<uint64_t>(nBytes > 0 ? nBytes : 0);
            for (Wake& w : g_wakes) {
                // A wake at frame 3 is due at 3072 bytes: with writes of 1280 bytes the totals are
                // 1280, 2560 and 3840, so the third write fires it.
                if (!w.bFired && w.sSid == m_sSid && w.nFrame * kFrameBytes <= m_nBytes) {
                    w.bFired = true;
                    fire.push_back(WakeJson(w));
                    // When several wakes fall due in one write, the callback gets each in script
                    // order, but only the last is left for wIvwGetResult.
                    m_sResult = fire.back();
                }
            }
            // Copied under the lock because the calls below run without it, when another thread
            // could change the registration.
            cb = m_pCallBack;
            user = m_pUser;
        }
        if (cb != nullptr) {
            for (const std::string& json : fire) cb(user, json.c_str());
        }
        return 0;
    }
};

// Holds no state of its own: everything lives in the globals under g_lock. Its methods carry no
// in-use marks, so overlapping manager calls are serialised but not reported.
class DoubleManager : public IvwInterface {
public:
    int wIvwCreate(PIvwInstBase* ppInst) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        if (ppInst == nullptr) return WIVW_ERROR_NULL_HANDLE;
        if (int f = TakeFailureLocked("wIvwCreate")) return f;
        // g_instances owns the instance; the caller's pointer is valid until wIvwDestroy or Reset.
        g_instances.push_back(std::make_unique<DoubleInst>());
        *ppInst = g_instances.back().get();
        g_calls.push_back("create");
        return 0;
    }

    int wIvwDestroy(PIvwInstBase pInst) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (pInst == nullptr) return WIVW_ERROR_NULL_HANDLE;
        // Compares pointers without following pInst, so one already destroyed or unknown gets an
        // error. There is no check of g_nRefs: an instance can still be destroyed after the last
        // wIvwUninitialize.
        for (auto it = g_instances.begin(); it != g_instances.end(); ++it) {
            if (it->get() == pInst) {
                (*it)->ReleaseLocked();  // the engine stops a running instance first
                g_calls.push_back("destroy " + (*it)->m_sSid);
                g_instances.erase(it);
                return 0;
            }
        }
        return WIVW_ERROR_NULL_HANDLE;
    }

    int wIvwSetParam(const char* pParam, const char* pValue) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (pParam == nullptr) return WIVW_ERROR_INVALID_PARA;
        if (pValue == nullptr) return WIVW_ERROR_INVALID_PARA_VALUE;
        if (strcmp(pParam, "wivw_param_version") == 0) return WIVW_ERROR_INVALID_PARA;
        // 11 is the length of the prefix. Any other name that starts with it is accepted, but the
        // value is not stored.
        return strncmp(pParam, "wivw_param_", 11) == 0 ? 0 : WIVW_ERROR_INVALID_PARA;
    }

    // The engine knows its settings keys only: "engine_version" is refused, the buffer untouched.
    int wIvwGetParam(const char* pParam, char* pValue, int nSize) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (pParam == nullptr) return WIVW_ERROR_INVALID_PARA;
        if (pValue == nullptr) return WIVW_ERROR_INVALID_PARA_VALUE;
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        if (strcmp(pParam, "wivw_param_version") != 0) return WIVW_ERROR_INVALID_PARA;
        if (int f = TakeFailureLocked("wIvwGetParam")) return f;
        // sizeof counts the NUL, so the seven-character version needs a buffer of 8 bytes.
        if (nSize < static_cast<int>(sizeof(kVersion))) return WIVW_ERROR_INVALID_PARA;
        memcpy(pValue, kVersion, sizeof(kVersion));
        return 0;
    }

    int wIvwResourceUpdate(const IVW_RES_SET& resSet, const void* pRes, unsigned int nResSize,
                           const IVW_RES_SET* pResDependSet, unsigned int nDependRes) override {
        (void)pResDependSet;
        (void)nDependRes;
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        if (pRes == nullptr || nResSize == 0) return WIVW_ERROR_INVALID_PARA;
        // The type is checked before the lookup, so another type gets this code even when no such
        // resource exists.
        if (KeyOf(resSet).sType != "IVW_CONTENT") return WIVW_ERROR_NOT_UPDATABLE;
        auto it = g_resources.find(KeyOf(resSet));
        if (it == g_resources.end()) return ivw_double::kErrMissing;
        if (it->second.nUsers > 0) return ivw_double::kErrInUse;
        it->second.data.assign(static_cast<const char*>(pRes), nResSize);
        return 0;
    }

    int wIvwResourceSetParameter(const IVW_RES_SET& resSet, const char* pParam, const char* pValue) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NULL_HANDLE;
        if (pParam == nullptr) return WIVW_ERROR_INVALID_PARA;
        if (pValue == nullptr) return WIVW_ERROR_INVALID_PARA_VALUE;
        // Only the resource's presence is checked; the parameter is neither examined nor stored.
        return g_resources.count(KeyOf(resSet)) != 0 ? 0 : ivw_double::kErrMissing;
    }

    int wIvwResourceGetParameter(const IVW_RES_SET& resSet, const char* pParam, char* pValue, int nSize) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NULL_HANDLE;
        if (pParam == nullptr) return WIVW_ERROR_INVALID_PARA;
        if (pValue == nullptr) return WIVW_ERROR_INVALID_PARA_VALUE;
        if (g_resources.count(KeyOf(resSet)) == 0) return ivw_double::kErrMissing;
        if (nSize < 1) return ivw_double::kErrLength;
        pValue[0] = '\0';
        return 0;
    }

    // For a file, pRes is a path and nResSize is only logged; for memory, pRes points to nResSize
    // bytes, which are copied. Dependencies must have been added earlier, but the link is not
    // recorded, so they can be deleted later.
    int wIvwResourceAdd(const IVW_RES_SET& resSet, const void* pRes, IVW_RES_LOCATION eResLocation,
                        unsigned int nResSize, const IVW_RES_SET* pResDependSet, unsigned int nDependRes,
                        unsigned int nFlag) override {
        (void)nFlag;
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        if (eResLocation != IVW_RES_LOCATION_FILE && eResLocation != IVW_RES_LOCATION_MEM)
            return WIVW_ERROR_INVALID_PARA;
        std::string call = "add " + Describe(resSet) + (eResLocation == IVW_RES_LOCATION_MEM ? " mem " : " file ") +
                           std::to_string(nResSize);
        for (unsigned int i = 0; pResDependSet != nullptr && i < nDependRes; ++i) {
            call += " dep " + Describe(pResDependSet[i]);
        }
        // Logged before the failure check, so Calls also lists attempts that fail, for example
        // "add 5 IVW_CONTENT mem 12".
        g_calls.push_back(call);
        if (int f = TakeFailureLocked("wIvwResourceAdd")) return f;
        const Key key = KeyOf(resSet);
        // Adding a key again succeeds and keeps the old data; the new data and dependencies are
        // not looked at.
        if (g_resources.count(key) != 0) return 0;
        for (unsigned int i = 0; pResDependSet != nullptr && i < nDependRes; ++i) {
            if (g_resources.count(KeyOf(pResDependSet[i])) == 0) return ivw_double::kErrMissing;
        }
        Resource r;
        if (eResLocation == IVW_RES_LOCATION_FILE) {
            std::ifstream in(static_cast<const char*>(pRes), std::ios::binary);
            if (pRes == nullptr || !in) return ivw_double::kErrFileRead;
            std::stringstream bytes;
            bytes << in.rdbuf();
            r.data = bytes.str();
        } else {
            if (pRes == nullptr || nResSize == 0) return ivw_double::kErrLength;
            r.data.assign(static_cast<const char*>(pRes), nResSize);
        }
        g_resources[key] = r;
        return 0;
    }

    int wIvwResourceSave(const IVW_RES_SET& resSet, char* pRes, unsigned int maxLength,
                         unsigned int& nLength) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        if (pRes == nullptr || maxLength == 0) return WIVW_ERROR_INVALID_PARA;
        g_calls.push_back("save " + Describe(resSet));
        if (int f = TakeFailureLocked("wIvwResourceSave")) return f;
        auto it = g_resources.find(KeyOf(resSet));
        if (it == g_resources.end()) return ivw_double::kErrMissing;
        std::string out = it->second.data;
        // Keyword text is returned in its compiled form, other types as they were added. c_str()
        // cuts the text at its first NUL, so a terminator stored with it does not end up in the
        // result.
        if (KeyOf(resSet).sType == "IVW_CONTENT") out = ivw_double::CompiledKeyword(std::string(out.c_str()));
        // No NUL is added: nLength alone tells the caller where the data ends, and it is set only
        // on success.
        if (out.size() > maxLength) return ivw_double::kErrLength;
        memcpy(pRes, out.data(), out.size());
        nLength = static_cast<unsigned int>(out.size());
        return 0;
    }

    int wIvwResourceDelete(const IVW_RES_SET& resSet) override {
        std::lock_guard<std::mutex> lk(g_lock);
        if (g_nRefs == 0) return WIVW_ERROR_NOT_INIT;
        g_calls.push_back("delete " + Describe(resSet));
        if (int f = TakeFailureLocked("wIvwResourceDelete")) return f;
        auto it = g_resources.find(KeyOf(resSet));
        if (it == g_resources.end()) return ivw_double::kErrMissing;
        if (it->second.nUsers > 0) return ivw_double::kErrInUse;
        g_resources.erase(it);
        return 0;
    }
};

DoubleManager g_manager;

// Returns the first match in creation order, or null. The pointer may be used only while g_lock is
// held, since wIvwDestroy could free the instance afterwards.
DoubleInst* FindLocked(const std::string& sid) {
    for (auto& inst : g_instances) {
        if (inst->m_sSid == sid) return inst.get();
    }
    return nullptr;
}

}  // namespace

int wIvwInitialize(IvwInterface** ppIvwMgr, const char* path) {
    (void)path;
    if (ppIvwMgr == nullptr) return WIVW_ERROR_NULL_HANDLE;
    *ppIvwMgr = nullptr;
    std::lock_guard<std::mutex> lk(g_lock);
    // Loaded before the failure check so that a script can make even the first initialisation
    // fail.
    LoadEnvScriptLocked();
    if (int f = TakeFailureLocked("wIvwInitialize")) return f;
    ++g_nRefs;
    g_calls.push_back("init");
    *ppIvwMgr = &g_manager;
    return 0;
}

int wIvwUninitialize(IvwInterface* pIvwMgr) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (pIvwMgr != &g_manager || g_nRefs == 0) return WIVW_ERROR_NULL_HANDLE;
    // A failure here keeps the reference, so the manager stays usable.
    if (int f = TakeFailureLocked("wIvwUninitialize")) return f;
    g_calls.push_back("uninit");
    // The last reference drops the resources but not the instances, which remain until destroyed
    // or Reset.
    if (--g_nRefs == 0) g_resources.clear();
    return 0;
}

namespace ivw_double {

// Lets a test work out what wIvwResourceSave yields: "ab" becomes "IRF1", a newline, "ab" and a
// newline, 8 bytes.
std::string CompiledKeyword(const std::string& text) { return "IRF1\n" + text + "\n"; }

void LoadScript(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_lock);
    // Set so that a later wIvwInitialize does not add the environment's script to this one.
    g_bScriptLoaded = true;
    LoadScriptLocked(text);
}

void Reset() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_nRefs = 0;
    // The next wIvwInitialize reads the environment's script again.
    g_bScriptLoaded = false;
    g_resources.clear();
    g_failures.clear();
    g_wakes.clear();
    g_calls.clear();
    // Frees the instances, so pointers from wIvwCreate must not be used after a Reset.
    g_instances.clear();
    g_nOverlaps = 0;
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_calls;
}

std::vector<int> WriteSizes(const std::string& sid) {
    std::lock_guard<std::mutex> lk(g_lock);
    DoubleInst* inst = FindLocked(sid);
    std::vector<int> sizes;
    if (inst == nullptr) return sizes;
    // Walks the ring from the oldest kept write to the newest. After 70 writes i runs from 6 to
    // 69, reading slots 6 to 63 and then 0 to 5.
    for (size_t i = inst->m_nWrites > kMaxWriteSizes ? inst->m_nWrites - kMaxWriteSizes : 0; i < inst->m_nWrites; ++i) {
        sizes.push_back(inst->m_pWriteSizes[i % kMaxWriteSizes]);
    }
    return sizes;
}

int ResultQueries(const std::string& sid) {
    std::lock_guard<std::mutex> lk(g_lock);
    DoubleInst* inst = FindLocked(sid);
    // An unknown sid gives 0 as well, the same as an instance that was never queried.
    return inst != nullptr ? inst->m_nResultQueries : 0;
}

// Gives the ids in the order passed to wIvwStart, or an empty list when the instance is stopped or
// unknown.
std::vector<int> RunningIds(const std::string& sid) {
    std::lock_guard<std::mutex> lk(g_lock);
    std::vector<int> ids;
    DoubleInst* inst = FindLocked(sid);
    if (inst != nullptr && inst->m_bRunning) {
        for (const Key& k : inst->m_bound) ids.push_back(k.nId);
    }
    return ids;
}

bool HasResource(int id, const std::string& type) {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_resources.count(Key{id, type}) != 0;
}

int Overlaps() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_nOverlaps;
}

}  // namespace ivw_double
