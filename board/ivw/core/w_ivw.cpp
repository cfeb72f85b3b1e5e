/* The engine's entry points and its manager: wIvwInitialize binds the modules and brings them up
 * in order (undone newest first on failure), wIvwUninitialize takes them down at the last
 * reference; the manager routes global parameters and forwards resource operations. */
#include "w_ivw.h"

#include <string.h>

#include <vector>

#include "auto_clean.h"
#include "ivw_res_helper.h"
#include "log/glog.h"
#include "log/logging.h"
#include "w_ivw_def.h"
#include "wivw_api.h"

// For each function a family lists, defines a global pointer named after it with a trailing
// underscore and of exactly its type, null until IVW_MODULE_BIND sets it in wIvwInitialize. A call
// through such a pointer is therefore valid only once a bring-up has reached that family.
#define IVW_MODULE_DEF(fn) decltype(&fn) fn##_ = nullptr;
IVW_FEA_FAMILY(IVW_MODULE_DEF)
IVW_RES_FAMILY(IVW_MODULE_DEF)
IVW_VAD_FAMILY(IVW_MODULE_DEF)
IVW_VPR_FAMILY(IVW_MODULE_DEF)
IVW_DEC_FAMILY(IVW_MODULE_DEF)
IVW_AES_FAMILY(IVW_MODULE_DEF)
#define IVW_MODULE_BIND(fn) fn##_ = fn;

namespace IVW {
// Held for the whole of wIvwInitialize and wIvwUninitialize, so that no two threads bring the
// engine up or down at once. The manager's methods below do not take it.
fast_mutex init_mutex;
// Non-null only while all modules are up: set near the end of a bring-up and cleared before the
// first module is taken down.
IvwInterface* pGlobalIvwMgr = nullptr;
IRes_mgr* pGlobalResMgr = nullptr;
DecInterface* pGlobalDecMgr = nullptr;
}  // namespace IVW

fast_mutex IvwInterfaceImp::mutex_;
// Successful wIvwInitialize calls not yet matched by wIvwUninitialize; changed only under mutex_.
int IvwInterfaceImp::nref_count_ = 0;

namespace {

const char kProgramTag[] = "wivw";

// Releases init_mutex on every way out of the scope, the early error returns included.
class InitLock {
public:
    InitLock() { IVW::init_mutex.lock(); }
    ~InitLock() { IVW::init_mutex.unlock(); }
};

// The resource manager's key of a caller's key; the type is cut to 15 characters.
WREC_RES_SET to_key(const IVW_RES_SET& set) {
    WREC_RES_SET key;
    // Zeroing first supplies the terminator, since at most WREC_RES_TYPE_SIZE - 1 characters are
    // copied in. Types that differ only after that point give the same key for the same ID.
    memset(&key, 0, sizeof(key));
    key.nResID_ = set.nResID;
    memcpy(key.szResType_, set.szType, strnlen(set.szType, WREC_RES_TYPE_SIZE - 1));
    return key;
}

std::vector<WREC_RES_SET> to_keys(const IVW_RES_SET* sets, unsigned int count) {
    std::vector<WREC_RES_SET> keys;
    // A null array gives no keys, whatever count says.
    for (unsigned int i = 0; sets != nullptr && i < count; ++i) keys.push_back(to_key(sets[i]));
    return keys;
}

std::string type_text(const IVW_RES_SET& set) {
    // strnlen keeps the read inside szType when all its characters are used and no terminator
    // follows.
    return std::string(set.szType, strnlen(set.szType, IVW_RES_TYPE_SIZE));
}

// The index of a global parameter among entries 0-78 of ivw_param_str, or -1.
int find_global_param(const char* name) {
    // The match is exact, case included. The position found decides the route: wIvwSetParam and
    // wIvwGetParam compare it with fixed ranges, so reordering ivw_param_str changes where a name
    // is sent.
    for (int i = 0; i < 79; ++i) {
        if (strcmp(name, ivw_param_str[i]) == 0) return i;
    }
    return -1;
}

// Logs, then returns code from the function that uses it, so anything still to be cleaned up there
// must be held by a destructor. The do/while form makes it one statement, usable after an unbraced
// if.
#define IVW_MGR_NULL(name, code, code_name)                                                                 \
    do {                                                                                                    \
        IVW_LOG(ERROR) << __FUNCTION__ << " | " << name << " handle is NULL. " << code_name << "=" << code; \
        return code;                                                                                        \
    } while (0)

#define IVW_MGR_NULL_PARA(name, code, code_name)                                       \
    do {                                                                               \
        IVW_LOG(ERROR) << __FUNCTION__ << " | "                                        \
                       << "para " << name << " is NULL. " << code_name << "=" << code; \
        return code;                                                                   \
    } while (0)

// Logging set-up of the first initialisation.
void open_log(const char* path) {
    const char* file = path != nullptr ? path : "./ivw_g.cfg";
    CFG_GLOG& glog = CFG_GLOG::get_inst();
    glog.init_item(file, "log");
    // The default file is not tested for readability; a path given by the caller must be readable,
    // or logging is not initialised here.
    const bool readable = path == nullptr || spIvw::detail::path_is_readable(path);
    if (readable && !IVW::google::IsGoogleLoggingInitialized()) {
        IVW::google::InitGoogleLogging(kProgramTag);
        // A level outside 0 to 3 leaves logging initialised but sets no destination.
        if (glog.wlog_loglevel >= 0 && glog.wlog_loglevel <= 3) {
            IVW::google::LogDestination::SetLogDestination(glog.wlog_loglevel, glog.wlog_logfile.c_str());
            IVW_LOG(INFO) << "wIvwInitialize | sglog_open succeed!";
            return;
        }
    }
    // Reached in three cases: the given path is unreadable, logging was already initialised, or
    // the level is out of range.
    IVW_LOG(INFO) << "wIvwInitialize | sglog_inst has been created!!";
}

}  // namespace

int wIvwInitialize(IvwInterface** ppIvwMgr, const char* path) {
    // Constructed before the lock and so destroyed after it: the elapsed time includes any wait
    // for init_mutex. On the first call the enter line is issued before open_log has run.
    PerfLogRpt trace(__FUNCTION__);
    if (ppIvwMgr == nullptr) IVW_MGR_NULL("ppIvwMgr", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    *ppIvwMgr = nullptr;
    InitLock lock;
    // Declared inside the lock: a failure is undone before the lock is released.
    spIvw::AutoClean undo;
    // A later call shares the running manager: path is ignored, one reference is added, and undo
    // has nothing registered. Each such call needs its own wIvwUninitialize.
    if (IVW::pGlobalIvwMgr != nullptr) {
        IVW_LOG(INFO) << __FUNCTION__ << " | sglog_inst has been created!";
        *ppIvwMgr = IVW::pGlobalIvwMgr;
        IvwInterfaceImp::increase_refcount();
        IVW_LOG(INFO) << __FUNCTION__ << " | Success, param: " << CFG_IVW::get_inst().dump();
        return 0;
    }
    CFG_IVW::get_inst().init(path);
    open_log(path);

    // Binding comes first because undo.reg below is given the pointer's value, which on a first
    // bring-up is still null before this line.
    IVW_FEA_FAMILY(IVW_MODULE_BIND)
    int r = wIvwFeaInitialize(path);
    // Registered before r is tested, so a module whose own initialisation fails is uninitialised
    // as well. The modules that follow are handled the same way.
    undo.reg(wIvwFeaUninitialize_);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wFeaInitialize err ret = " << r << " ERROR: ret = " << r;
        return r;
    }

    IVW_RES_FAMILY(IVW_MODULE_BIND)
    IVW::pGlobalResMgr = createResMgr(path);
    // The undo also forgets the manager, so no call finds a destroyed one.
    undo.reg([]() {
        // The global is read when the undo runs, unlike the Dec undo below, which keeps its own
        // copy of the pointer.
        destroyResMgr_(IVW::pGlobalResMgr);
        IVW::pGlobalResMgr = nullptr;
    });
    if (IVW::pGlobalResMgr == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |createResMgr err "
                       << " ERROR: ret = " << WIVW_ERROR_NULL_HANDLE;
        return WIVW_ERROR_NULL_HANDLE;
    }

    IVW_VAD_FAMILY(IVW_MODULE_BIND)
    r = wIvwVadInitialize(path);
    undo.reg(wIvwVadUninitialize_);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wVadInitialize err ret = " << r
                       << " ERROR: ret = " << WIVW_ERROR_NULL_HANDLE;
        // The caller gets this fixed code and r appears only in the log, whereas the Fea and Vpr
        // steps return r itself.
        return WIVW_ERROR_NULL_HANDLE;
    }

    IVW_VPR_FAMILY(IVW_MODULE_BIND)
    r = wIvwVprInitialize(path);
    undo.reg(wIvwVprUninitialize_);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wVprInitialize err ret = " << r << " ERROR: ret = " << r;
        return r;
    }

    IVW_DEC_FAMILY(IVW_MODULE_BIND)
    r = wIvwDecInitialize(&IVW::pGlobalDecMgr, path);
    // Copied after wIvwDecInitialize has had the chance to fill in the global, so the undo passes
    // on what that call left there.
    DecInterface* factory = IVW::pGlobalDecMgr;
    undo.reg([factory]() {
        wIvwDecUninitialize_(factory);
        IVW::pGlobalDecMgr = nullptr;
    });
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wDecInitialize err "
                       << " ERROR: ret = " << WIVW_ERROR_NULL_HANDLE;
        return WIVW_ERROR_NULL_HANDLE;
    }

    // This family is only bound: no initialise call follows and nothing is registered to undo.
    IVW_AES_FAMILY(IVW_MODULE_BIND)
    IVW::pGlobalIvwMgr = new IvwInterfaceImp();
    // Takes the count from 0 to 1, since no manager existed until now.
    IvwInterfaceImp::increase_refcount();
    *ppIvwMgr = IVW::pGlobalIvwMgr;
    // From here the bring-up stands; without this call undo would take the modules down again as
    // the function returns.
    undo.release();
    IVW_LOG(INFO) << __FUNCTION__ << " | Success, param: " << CFG_IVW::get_inst().dump();
    return 0;
}

int wIvwUninitialize(IvwInterface* pIvwMgr) {
    // The enter and leave lines are written by hand: a PerfLogRpt would issue its leave line after
    // the logging shutdown at the end.
    IVW_LOG(INFO) << __FUNCTION__ << " | enter";
    InitLock lock;
    // Only the current manager is accepted. After the last release the global is null, so a
    // surplus call ends here.
    if (IVW::pGlobalIvwMgr == nullptr || pIvwMgr != IVW::pGlobalIvwMgr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | pIvwMgr = " << static_cast<const void*>(pIvwMgr) << " is not valid "
                       << " ERROR: ret = " << WIVW_ERROR_NULL_HANDLE;
        return WIVW_ERROR_NULL_HANDLE;
    }
    // After two initialisations, the first call takes the count from 2 to 1 and returns 0 with
    // everything still running; the second reaches 0 and goes on to the take-down.
    if (IvwInterfaceImp::decrease_refcount() > 0) return 0;
    delete IVW::pGlobalIvwMgr;
    // Cleared before the modules go down, so a later wIvwInitialize does a full bring-up instead
    // of handing out the deleted manager.
    IVW::pGlobalIvwMgr = nullptr;
    int r;
    // From here on, a non-zero result from a module ends the call with that code, and the steps
    // after it do not run.
    if ((r = wIvwDecUninitialize_(IVW::pGlobalDecMgr)) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wDecUninitialize ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    IVW::pGlobalDecMgr = nullptr;
    if ((r = wIvwVprUninitialize_()) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wVprUninitialize ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if ((r = wIvwVadUninitialize_()) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wVadUnitialize ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if ((r = wIvwFeaUninitialize_()) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaUninitialize ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    // The resource manager goes down last, after Fea, whereas the undo in wIvwInitialize destroys
    // it before Fea. Its pointer is cleared before r is tested, so it is forgotten on failure too.
    r = destroyResMgr_(IVW::pGlobalResMgr);
    IVW::pGlobalResMgr = nullptr;
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | destroyResMgr_ ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | leave";
    // Comes last because the steps above still log. The next wIvwInitialize then finds logging
    // uninitialised and can open it again.
    if (IVW::google::IsGoogleLoggingInitialized()) IVW::google::ShutdownGoogleLogging();
    return 0;
}

// ---- manager -----------------------------------------------------------------------------------

int IvwInterfaceImp::increase_refcount() {
    mutex_.lock();
    // n keeps the value this very step produced; reading nref_count_ after the unlock could pick
    // up another thread's change.
    const int n = ++nref_count_;
    mutex_.unlock();
    return n;
}

// Returns the number of references left, which wIvwUninitialize uses to decide whether to take the
// engine down.
int IvwInterfaceImp::decrease_refcount() {
    mutex_.lock();
    const int n = --nref_count_;
    mutex_.unlock();
    return n;
}

int IvwInterfaceImp::DefaultWakeUpCallBack(void* userParam, const char* text) {
    // A null text is logged as empty, because a null char pointer must not be streamed as a
    // string.
    IVW_LOG(INFO) << "DefaultWakeUpCallBack:ivw_param=" << (text != nullptr ? text : "") << " userparam=" << userParam;
    return 0;
}

int IvwInterfaceImp::DefaultDoNothingCallBack(void*, const char*) { return 0; }

int IvwInterfaceImp::wIvwCreate(PIvwInstBase* ppInst) {
    PerfLogRpt trace(__FUNCTION__);
    if (ppInst == nullptr) IVW_MGR_NULL("wIvwInst", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    *ppInst = nullptr;
    IVW::IvwInst* inst = nullptr;
    // On failure *ppInst stays null. On success the caller owns the instance and ends it with
    // wIvwDestroy.
    const int r = IVW::IvwInst::create(&inst);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | IvwInst create fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    *ppInst = inst;
    return 0;
}

int IvwInterfaceImp::wIvwDestroy(PIvwInstBase pInst) {
    PerfLogRpt trace(__FUNCTION__);
    if (pInst == nullptr) IVW_MGR_NULL("wIvwInst", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    // The pointer is not looked up first, so it must come from wIvwCreate and be passed only once.
    delete pInst;
    return 0;
}

int IvwInterfaceImp::wIvwSetParam(const char* pParam, const char* pValue) {
    PerfLogRpt trace(__FUNCTION__);
    if (pParam == nullptr) IVW_MGR_NULL_PARA("pParam", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (pValue == nullptr) IVW_MGR_NULL_PARA("pValue", WIVW_ERROR_INVALID_PARA_VALUE, "WIVW_ERROR_INVALID_PARA_VALUE");
    // Entries 0 to 11 go to the shared configuration and 14 to 27 to the Fea module. Anything
    // else, including the -1 of an unknown name, is refused with WIVW_ERROR_INVALID_PARA.
    const int index = find_global_param(pParam);
    if (index >= 0 && index <= 11) {
        return CFG_IVW::get_inst().set_para_value(pParam, pValue) ? 0 : WIVW_ERROR_INVALID_PARA;
    }
    if (index >= 14 && index <= 27) {
        const int r = wIvwFeaSetParam_(pParam, pValue);
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaSetParam set: " << pParam << " to " << pValue << " fail."
                           << " ERROR: ret = " << r;
            return r;
        }
        IVW_LOG(INFO) << "wIvwSetParam"
                      << " | SetParam " << pParam << " Success";
        return 0;
    }
    return WIVW_ERROR_INVALID_PARA;
}

int IvwInterfaceImp::wIvwGetParam(const char* pParam, char* pValue, int nSize) {
    PerfLogRpt trace(__FUNCTION__);
    if (pParam == nullptr) IVW_MGR_NULL_PARA("pParam", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (pValue == nullptr) IVW_MGR_NULL_PARA("pValue", WIVW_ERROR_INVALID_PARA_VALUE, "WIVW_ERROR_INVALID_PARA_VALUE");
    const int index = find_global_param(pParam);
    // The range reaches one entry further than in wIvwSetParam: entry 12 can be read but not set.
    if (index >= 0 && index <= 12) {
        // A negative size becomes 0, where a plain cast would turn -1 into 4294967295.
        // wIvwFeaGetParam_ below receives nSize as given.
        const unsigned size = nSize > 0 ? static_cast<unsigned>(nSize) : 0u;
        return CFG_IVW::get_inst().get_para_value(pParam, pValue, size) ? 0 : WIVW_ERROR_INVALID_PARA;
    }
    if (index >= 14 && index <= 27) {
        const int r = wIvwFeaGetParam_(pParam, pValue, nSize);
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaGetParam get: " << pParam << " to " << pValue << " fail."
                           << " ERROR: ret = " << r;
            return r;
        }
        IVW_LOG(INFO) << "wIvwGetParam"
                      << "| GetParam " << pParam << " Success";
        return 0;
    }
    return WIVW_ERROR_INVALID_PARA;
}

// Turns the caller's keys into the manager's and picks the call by location, Res_add for a file
// and Res_addM for memory. The unnamed last parameter has no effect.
int IvwInterfaceImp::wIvwResourceAdd(const IVW_RES_SET& resSet, const void* pRes, IVW_RES_LOCATION eResLocation,
                                     unsigned int nResSize, const IVW_RES_SET* resDependSet, unsigned int nDependRes,
                                     unsigned int) {
    PerfLogRpt trace(__FUNCTION__);
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NOT_INIT, "WIVW_ERROR_NOT_INIT");
    const WREC_RES_SET key = to_key(resSet);
    const std::vector<WREC_RES_SET> deps = to_keys(resDependSet, nDependRes);
    int r;
    if (eResLocation == IVW_RES_LOCATION_FILE) {
        // resDependSet has no effect in this case; only the memory case passes the dependencies
        // on.
        r = IVW::pGlobalResMgr->Res_add(key, static_cast<const char*>(pRes), nResSize, nullptr, 0);
    } else if (eResLocation == IVW_RES_LOCATION_MEM) {
        // The manager receives a pointer into deps, so the vector must live until this call
        // returns; an empty list is passed as null.
        r = IVW::pGlobalResMgr->Res_addM(key, static_cast<const char*>(pRes), nResSize,
                                         deps.empty() ? nullptr : deps.data(), static_cast<int>(deps.size()), 0);
    } else {
        IVW_LOG(ERROR) << __FUNCTION__ << " | eResLocation Type= " << static_cast<int>(eResLocation) << " don't support"
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                       << ", ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID;
    return 0;
}

// IVW_SPEECH and IVW_IVECTOR are first turned into content by the helper, IVW_CONTENT goes to
// Res_update as given, and other types are refused.
int IvwInterfaceImp::wIvwResourceUpdate(const IVW_RES_SET& resSet, const void* pRes, unsigned int nResSize,
                                        const IVW_RES_SET* resDependSet, unsigned int nDependRes) {
    PerfLogRpt trace(__FUNCTION__);
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NOT_INIT, "WIVW_ERROR_NOT_INIT");
    // The helper is handed this manager for its extraction, so it is required in addition to the
    // resource manager.
    if (IVW::pGlobalIvwMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalIvwMgr", WIVW_ERROR_NOT_INIT, "WIVW_ERROR_NOT_INIT");
    if (pRes == nullptr) IVW_MGR_NULL_PARA("pRes", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (nResSize == 0) IVW_MGR_NULL_PARA("nResSize>0", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    const std::string type = type_text(resSet);
    // The content lives in the rebuild's work buffer until Res_update has taken it.
    IVW::IvwResHelperMgr helper;
    // These values serve IVW_CONTENT unchanged. The rebuild below replaces both, so that pointer
    // and length always describe the same bytes.
    const char* content = static_cast<const char*>(pRes);
    unsigned contentLen = nResSize;
    if (type == "IVW_SPEECH" || type == "IVW_IVECTOR") {
        char* out = nullptr;
        int outLen = 0;
        const int e = helper.extract(IVW::pGlobalIvwMgr, resSet, static_cast<const char*>(pRes), nResSize, &out, outLen,
                                     resDependSet, nDependRes);
        if (e != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | resUpdateHelper extract res fail, ret = " << e
                           << " ERROR: ret = " << e;
            return e;
        }
        content = out;
        contentLen = static_cast<unsigned>(outLen);
    } else if (type != "IVW_CONTENT") {
        IVW_LOG(ERROR) << __FUNCTION__ << " | ResUpdate is NOT support, szType=" << type
                       << " ERROR: ret = " << WIVW_ERROR_NOT_UPDATABLE;
        return WIVW_ERROR_NOT_UPDATABLE;
    }
    const WREC_RES_SET key = to_key(resSet);
    const std::vector<WREC_RES_SET> deps = to_keys(resDependSet, nDependRes);
    const int r = IVW::pGlobalResMgr->Res_update(key, content, contentLen, deps.empty() ? nullptr : deps.data(),
                                                 static_cast<int>(deps.size()));
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | pIvwInst->Res_update fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    return 0;
}

int IvwInterfaceImp::wIvwResourceSave(const IVW_RES_SET& resSet, char* pRes, unsigned int maxLength,
                                      unsigned int& nLength) {
    PerfLogRpt trace(__FUNCTION__);
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NOT_INIT, "WIVW_ERROR_NOT_INIT");
    if (pRes == nullptr) IVW_MGR_NULL_PARA("pRes", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (maxLength == 0) IVW_MGR_NULL_PARA("maxLength>0", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    // nLength is left to Res_save. The early returns above do not touch it, so it means something
    // only after a result of 0.
    const int r = IVW::pGlobalResMgr->Res_save(to_key(resSet), pRes, maxLength, nLength);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | pGlobalResMgr->Res_save fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    return 0;
}

int IvwInterfaceImp::wIvwResourceDelete(const IVW_RES_SET& resSet) {
    PerfLogRpt trace(__FUNCTION__);
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NOT_INIT, "WIVW_ERROR_NOT_INIT");
    // Whether the key can be deleted is decided by Res_delete alone; its code reaches the caller
    // unchanged.
    const int r = IVW::pGlobalResMgr->Res_delete(to_key(resSet));
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                       << ", ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID;
    return 0;
}

int IvwInterfaceImp::wIvwResourceSetParameter(const IVW_RES_SET& resSet, const char* param, const char* value) {
    PerfLogRpt trace(__FUNCTION__);
    // A missing manager gives WIVW_ERROR_NULL_HANDLE here and in wIvwResourceGetParameter, while
    // the add, update, save and delete calls return WIVW_ERROR_NOT_INIT.
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (param == nullptr) IVW_MGR_NULL_PARA("param", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (value == nullptr) IVW_MGR_NULL_PARA("value", WIVW_ERROR_INVALID_PARA_VALUE, "WIVW_ERROR_INVALID_PARA_VALUE");
    const int r = IVW::pGlobalResMgr->Res_setParam(to_key(resSet), param, value);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                       << ", param = " << param << ", ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                  << " param = " << param << " value = " << value;
    return 0;
}

int IvwInterfaceImp::wIvwResourceGetParameter(const IVW_RES_SET& resSet, const char* param, char* value, int size) {
    PerfLogRpt trace(__FUNCTION__);
    if (IVW::pGlobalResMgr == nullptr)
        IVW_MGR_NULL_PARA("IVW::pGlobalResMgr", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (param == nullptr) IVW_MGR_NULL_PARA("param", WIVW_ERROR_INVALID_PARA, "WIVW_ERROR_INVALID_PARA");
    if (value == nullptr) IVW_MGR_NULL_PARA("value", WIVW_ERROR_INVALID_PARA_VALUE, "WIVW_ERROR_INVALID_PARA_VALUE");
    // size is handed on exactly as the caller gave it, negative values included.
    const int r = IVW::pGlobalResMgr->Res_getParam(to_key(resSet), param, value, size);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                       << ", param = " << param << ", ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    // value is logged as a C string, so Res_getParam must leave it terminated whenever it returns
    // 0.
    IVW_LOG(INFO) << __FUNCTION__ << " | Success ResType = " << type_text(resSet) << ", ResID = " << resSet.nResID
                  << " param = " << param << " value = " << value;
    return 0;
}
