/* The engine instance: construction, destruction, start and stop, parameters, callbacks, result
 * slots and the module lists built from the bound resources. The audio path is w_ivw_audio.cpp. */
#include "w_ivw_def.h"

#include <string.h>

#include <vector>

#include "auto_clean.h"
#include "ivw_ini_section.h"
#include "log/logging.h"
#include "w_ivw.h"

namespace IVW {

// The position is the callback number that fire() and the audio path use, 0 for the wake-up
// through 6 for the pre-wake-up. Reordering the names would connect callers to other events.
const char* const CallBackFuncNameTable[7] = {"func_wake_up", "func_warm_up", "func_dec_state", "func_vad_begin",
                                              "func_vpr_rlt", "func_log_pcm", "func_pre_wakeup"};

// The position found here indexes rltBuf_, so the order must agree with the slot constants of
// wIvwRltType and with wIvwRltSize.
const char* const wIvwRltType::rlt_info_table[wIvwRltType::kCount] = {
    "rlt_warm_up", "rlt_wake_up", "rlt_vpr_ivec", "rlt_vpr_score", "rlt_dec_state", "rlt_log_pcm", "rlt_pre_wakeup"};

// Bytes for each slot in the order of rlt_info_table, the terminator included: a 1024-byte slot
// holds 1023 characters. Only the voiceprint vector gets 4096.
const int wIvwRltSize[wIvwRltType::kCount] = {1024, 1024, 4096, 1024, 1024, 1024, 1024};

// An exact, case-sensitive match; name must not be null. -1 means an unknown type, which
// wIvwGetResult turns into WIVW_ERROR_INVALID_PARA.
int wIvwRltType::parser_rlt_type(const char* name) {
    for (int i = 0; i < kCount; ++i) {
        if (strcmp(name, rlt_info_table[i]) == 0) return i;
    }
    return -1;
}

namespace {

// Where an instance parameter goes, by its index in ivw_param_str.
enum Route { kNone, kSettings, kFea, kVad, kDec, kVpr, kSid };

// The ranges are positions in ivw_param_str, so inserting a key there shifts every later one to
// another module unless these numbers move with it. Positions in the gaps, such as 13 or 28, and
// the -1 of an unknown key give kNone, which callers report as an invalid parameter.
Route route_of(int index) {
    if (index >= 0 && index <= 12) return kSettings;
    if ((index >= 14 && index <= 27) || (index >= 83 && index <= 86)) return kFea;
    if ((index >= 30 && index <= 35) || index == 89) return kVad;
    if ((index >= 38 && index <= 60) || index == 92 || index == 93) return kDec;
    if ((index >= 71 && index <= 77) || index == 98) return kVpr;
    if (index == 81) return kSid;
    return kNone;
}

// The index of a key among the first 100 of ivw_param_str, or -1.
int find_param(const char* name) {
    for (int i = 0; i < 100; ++i) {
        if (strcmp(name, ivw_param_str[i]) == 0) return i;
    }
    return -1;
}

// The callback number for a name, or -1. Registering and unregistering both go through it, so they
// accept the same names.
int callback_index(const char* name) {
    for (int i = 0; i < IvwInst::kCallBacks; ++i) {
        if (strcmp(name, CallBackFuncNameTable[i]) == 0) return i;
    }
    return -1;
}

// Logs and returns from the function that uses it. The do/while wrapper makes it a single
// statement, so it can follow an if without braces. The code is the caller's choice: wIvwGetResult
// also uses it for a length that is not positive.
#define IVW_NULL_PARA(name, code, code_name)                                           \
    do {                                                                               \
        IVW_LOG(ERROR) << __FUNCTION__ << " | "                                        \
                       << "para " << name << " is NULL. " << code_name << "=" << code; \
        return code;                                                                   \
    } while (0)

// Logs and returns like the macro above, for calls made in the wrong running state; the code and
// its name tell which state was expected.
#define IVW_STATE_ERR(code, code_name)                                        \
    do {                                                                      \
        IVW_LOG(ERROR) << __FUNCTION__ << " | "                               \
                       << "Engine hasn't init. " << code_name << "=" << code; \
        return code;                                                          \
    } while (0)

// strncpy leaves no terminator when the text fills the field, so the last byte is set by hand. A
// longer type name is cut.
void set_type(char* field, const char* type) {
    strncpy(field, type, IVW_SET_TYPE_SIZE - 1);
    field[IVW_SET_TYPE_SIZE - 1] = '\0';
}

}  // namespace

// Only puts the members into an empty state; the modules are made in init(), which can report an
// error. With every pointer null, the destructor can run on an instance whose init() failed.
IvwInst::IvwInst()
    : pDecInst_(nullptr),
      nScoreDim_(0),
      pFeaInst_(nullptr),
      pVadInst_(nullptr),
      pVprInst_(nullptr),
      pVadBuf_(nullptr),
      pAesInst_(nullptr),
      bStart_(0),
      pCfg_(nullptr),
      nVadBegin_(0),
      szIvectorType_(nullptr),
      pRes_parse_(nullptr),
      pFtrHtkBuf_(nullptr),
      nFtrHtkFrames_(0),
      nIvectorType_(0) {
    for (int i = 0; i < kCallBacks; ++i) {
        pFuncCallBack_[i] = nullptr;
        pUserParam_[i] = nullptr;
    }
    szSid_[0] = '\0';
    szScratch_[0] = '\0';
    for (int i = 0; i < wIvwRltType::kCount; ++i) rltBuf_[i] = RltBuf{0, nullptr, 0};
}

// Returns init()'s code. On failure the half-made instance is deleted and *out becomes null, so
// the caller has nothing to destroy.
int IvwInst::create(IvwInst** out) {
    IvwInst* inst = new IvwInst();
    int r = inst->init();
    if (r != 0) {
        delete inst;
        inst = nullptr;
    }
    *out = inst;
    return r;
}

// Builds in two stages: first the modules, which can fail and are undone together, then the
// settings, parser and result slots. It needs the engine's module functions and decoder manager in
// place, hence the check at the top.
int IvwInst::init() {
    if (pGlobalDecMgr == nullptr || wAesCreateInst_ == nullptr) {
        IVW_LOG(ERROR) << "IvwInst"
                       << " | Engine hasn't init. "
                       << "WIVW_ERROR_NOT_INIT"
                       << "=" << WIVW_ERROR_NOT_INIT;
        return WIVW_ERROR_NOT_INIT;
    }
    int r = 0;
    {
        // Undoes the modules made so far, newest first, unless every step succeeds.
        spIvw::AutoClean undo;
        // Runs once; break leaves it on the first failure. undo goes out of scope right after, so
        // the modules are already destroyed when r is tested below.
        do {
            if ((r = wAesCreateInst_(&pAesInst_)) != 0) {
                IVW_LOG(ERROR) << "IvwInst"
                               << " | wAesCreateInst ret = " << r << " ERROR: ret = " << r;
                break;
            }
            // Each module is registered directly after it was created, so a failure in the next
            // step finds just the existing ones in the registry.
            undo.reg(pAesInst_, wAesDestroyInst_);
            if ((r = wIvwVadCreateInst_(&pVadInst_)) != 0) {
                IVW_LOG(ERROR) << "IvwInst"
                               << " |wVadCreateInst ret = " << r << " ERROR: ret = " << r;
                break;
            }
            undo.reg(pVadInst_, wIvwVadDestroyInst_);
            // This buffer is not in the undo registry; the failure branch below frees it.
            pVadBuf_ = new char[kVadBufSize]();
            if ((r = wIvwFeaCreateInst_(&pFeaInst_)) != 0) {
                IVW_LOG(ERROR) << "IvwInst"
                               << " |wFeaCreateInst ret = " << r << " ERROR: ret = " << r;
                break;
            }
            undo.reg(pFeaInst_, wIvwFeaDestroyInst_);
            if ((r = wIvwVprCreateInst_(&pVprInst_)) != 0) {
                IVW_LOG(ERROR) << "IvwInst"
                               << " |wVprCreateInst ret = " << r << " ERROR: ret = " << r;
                break;
            }
            undo.reg(pVprInst_, wIvwVprDestroyInst_);
            // The last step that can fail, so the decoder itself needs no entry in the registry.
            if ((r = pGlobalDecMgr->wDecCreate(&pDecInst_)) != 0) {
                IVW_LOG(ERROR) << "IvwInst"
                               << " | wDecCreate ret = " << r << " ERROR: ret = " << r;
                break;
            }
            undo.release();
        } while (false);
    }
    if (r != 0) {
        // The undo registry destroyed the modules: no handle of them may stay behind.
        pAesInst_ = nullptr;
        // The caller deletes the instance next, and the destructor destroys every module whose
        // handle is not null. A handle left here would be destroyed twice.
        pVadInst_ = nullptr;
        pFeaInst_ = nullptr;
        pVprInst_ = nullptr;
        pDecInst_ = nullptr;
        delete[] pVadBuf_;
        pVadBuf_ = nullptr;
        return r;
    }
    bStart_ = 0;
    // The instance works on its own copy of the process-wide settings, so a parameter set on it
    // does not reach other instances. The parser gets the same copy by pointer.
    pCfg_ = new CFG_IVW(CFG_IVW::get_inst());
    pRes_parse_ = new IvwResParser(pGlobalResMgr, pCfg_);
    for (int i = 0; i < wIvwRltType::kCount; ++i) {
        // Slots are allocated once, at full size and zeroed, and live until the destructor; the
        // audio path only overwrites them.
        rltBuf_[i].nSize = wIvwRltSize[i];
        rltBuf_[i].pBuf = new char[wIvwRltSize[i]]();
        rltBuf_[i].nLength = 0;
    }
    szIvectorType_ = new char[kIvectorTypeSize]();
    // The voiceprint module reports its model type as text. The number is kept because push(),
    // start() and build_vpr_res() choose their branches by it: zero takes one path, any other
    // value the other.
    wIvwVprGetParameter_(pVprInst_, "wvpr_param_nIvectorType", szIvectorType_, kIvectorTypeSize);
    szIvectorType_[kIvectorTypeSize - 1] = '\0';
    nIvectorType_ = spIvw::strtoT<int>(szIvectorType_);
    resetCallBack();
    return 0;
}

IvwInst::~IvwInst() {
    // A running instance holds references and read locks on shared resources: give them back.
    if (bStart_) {
        // wIvwStop() returns early when a module fails and then leaves bStart_ set. The next line
        // catches that case, so the parser still gives the resources back.
        wIvwStop();
        if (bStart_ && pRes_parse_ != nullptr) pRes_parse_->stop();
        bStart_ = 0;
    }
    delete[] szIvectorType_;
    int r;
    if (pAesInst_ != nullptr && (r = wAesDestroyInst_(pAesInst_)) != 0)
        IVW_LOG(ERROR) << "~IvwInst"
                       << " |wAesDestroyInst ret = " << r << " ERROR: ret = " << r;
    if (pVadInst_ != nullptr && (r = wIvwVadDestroyInst_(pVadInst_)) != 0)
        IVW_LOG(ERROR) << "~IvwInst"
                       << " |wVadDestroyInst ret = " << r << " ERROR: ret = " << r;
    if (pVprInst_ != nullptr && (r = wIvwVprDestroyInst_(pVprInst_)) != 0)
        IVW_LOG(ERROR) << "~IvwInst"
                       << " |wVprDestroyInst ret = " << r << " ERROR: ret = " << r;
    delete[] pVadBuf_;
    if (pFeaInst_ != nullptr && (r = wIvwFeaDestroyInst_(pFeaInst_)) != 0)
        IVW_LOG(ERROR) << "~IvwInst"
                       << " | wFeaDestroyInst ret = " << r << " ERROR: ret = " << r;
    // The decoder goes back through the manager that made it; if the manager is already gone, the
    // call is skipped.
    if (pDecInst_ != nullptr && pGlobalDecMgr != nullptr && (r = pGlobalDecMgr->wDecDestroy(pDecInst_)) != 0)
        IVW_LOG(ERROR) << "~IvwInst"
                       << " | wDecDestroy ret = " << r << " ERROR: ret = " << r;
    delete pCfg_;
    delete pRes_parse_;
    for (int i = 0; i < wIvwRltType::kCount; ++i) delete[] rltBuf_[i].pBuf;
    delete[] pFtrHtkBuf_;
}

// Every entry gets a function, so results can be fired before the caller has registered anything.
// Only the wake-up's default logs its text.
void IvwInst::resetCallBack() {
    pFuncCallBack_[0] = IvwInterfaceImp::DefaultWakeUpCallBack;
    pUserParam_[0] = nullptr;
    for (int i = 1; i < kCallBacks; ++i) {
        pFuncCallBack_[i] = IvwInterfaceImp::DefaultDoNothingCallBack;
        pUserParam_[i] = nullptr;
    }
}

// Replaces whatever the slot held, read or not. A text of 1500 characters for a 1024-byte slot is
// cut to 1023 plus the terminator. text must not overlap the slot's buffer.
int IvwInst::process_rlt_str(const char* text, RltBuf& slot) {
    size_t n = strlen(text);
    // Module texts are written into a scratch buffer of the slot's size; a longer one is cut.
    if (n >= static_cast<size_t>(slot.nSize)) n = static_cast<size_t>(slot.nSize) - 1;
    memcpy(slot.pBuf, text, n);
    slot.pBuf[n] = '\0';
    slot.nLength = static_cast<int>(n);
    return 0;
}

// Runs the callback on the calling thread and hands it the slot's own buffer, not a copy. The next
// result of that type overwrites it, so a callback that needs the text later has to copy it.
void IvwInst::fire(int callback, const RltBuf& slot) {
    if (pFuncCallBack_[callback] != nullptr) pFuncCallBack_[callback](pUserParam_[callback], slot.pBuf);
}

// ---- parameters --------------------------------------------------------------------------------

int IvwInst::wIvwSetParameter(const ivChar* param, const ivChar* paramValue) {
    PerfLogRpt trace(__FUNCTION__);
    if (param == nullptr) IVW_NULL_PARA("param", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (paramValue == nullptr) IVW_NULL_PARA("paramValue", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    // What the board's loudspeaker does reaches the running decoder: the one parameter taken while
    // the instance runs, and only then.
    if (strcmp(param, WIVW_PARAM_WAIVE_WORD_TESTS) == 0) {
        // The order of the two tests decides the answer: this key is handled ahead of the running
        // check below, which would refuse it with WIVW_ERROR_ALREADY_START.
        if (!bStart_ || pDecInst_ == nullptr) IVW_STATE_ERR(WIVW_ERROR_NOT_START, "WIVW_ERROR_NOT_START");
        return pDecInst_->wDecSetParameter(param, paramValue) == 0 ? 0 : WIVW_ERROR_INVALID_PARA_VALUE;
    }
    if (bStart_) IVW_STATE_ERR(WIVW_ERROR_ALREADY_START, "WIVW_ERROR_ALREADY_START");
    const int index = find_param(param);
    // From here the key's position alone picks the receiver. An unknown key has no route and ends
    // in the default branch.
    Route route = route_of(index);
    if (route == kSettings) {
        // A setting that the configuration refuses gets no code of its own: it drops to the
        // default branch and returns WIVW_ERROR_INVALID_PARA.
        if (pCfg_->set_para_value(param, paramValue)) return 0;
        route = kNone;
    }
    int r = 0;
    switch (route) {
    case kFea:
        if ((r = wIvwFeaSetParameter_(pFeaInst_, param, paramValue)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaSetParameter err, param = " << param << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        break;
    case kVad:
        if (pVadInst_ == nullptr) return 0;
        if ((r = wIvwVadSetParameter_(pVadInst_, param, paramValue)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wVadSetParameter err, param = " << param << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        break;
    case kDec:
        pDecInst_->wDecSetParameter(param, paramValue);  // the decoder's answer is not the caller's
        break;
    case kVpr:
        if ((r = wIvwVprSetParameter_(pVprInst_, param, paramValue)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | "
                           << "wVprSetParameter err, param = " << param << ", ret = " << r << " ERROR: ret = " << r;
            return r;
        }
        break;
    case kSid:
        // The cut copy is what every module receives, so all of them and wIvwGetParameter agree on
        // the same sid even when the caller's text was too long.
        strncpy(szSid_, paramValue, kSidSize - 1);
        szSid_[kSidSize - 1] = '\0';
        pDecInst_->wDecSetParameter("wdec_param_sid", szSid_);
        if ((r = wIvwFeaSetParameter_(pFeaInst_, "wfea_param_sid", szSid_)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |wFeaSetparameter wfeaparam_sid = " << szSid_ << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        // The VAD gets the sid only while it is on, and the voiceprint only outside mode 0.
        // Turning the VAD on or changing the mode later does not send the sid again, so those
        // settings belong before it.
        if (pCfg_->wivw_param_bVadOn && (r = wIvwVadSetParameter_(pVadInst_, "wvad_param_sid", szSid_)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |wVadSetParameter wvad_param_sid = " << szSid_ << " ERROR: ret = " << r;
            return r;
        }
        if (pCfg_->wivw_param_mode != 0 && (r = wIvwVprSetParameter_(pVprInst_, "wvpr_param_sid", szSid_)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |wVprSetParameter wvad_param_sid = " << szSid_ << " ERROR: ret = " << r;
            return r;
        }
        break;
    default:
        IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << param << ", value = " << paramValue
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success , param = " << param << ", value = " << paramValue;
    return 0;
}

// Routes the key as wIvwSetParameter does, so a key is read from the module it was written to. It
// has no running check and works before, during and after a run.
int IvwInst::wIvwGetParameter(const ivChar* param, ivChar* paramValue, ivInt size) {
    PerfLogRpt trace(__FUNCTION__);
    if (param == nullptr) IVW_NULL_PARA("param", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (paramValue == nullptr) IVW_NULL_PARA("paramValue", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    const int index = find_param(param);
    Route route = route_of(index);
    if (route == kSettings) {
        // A negative size becomes 0 instead of turning into a huge unsigned number.
        if (pCfg_->get_para_value(param, paramValue, size > 0 ? static_cast<unsigned>(size) : 0u)) {
            IVW_LOG(INFO) << __FUNCTION__ << " | Success , param = " << param << ", value = " << paramValue;
            return 0;
        }
        route = kNone;
    }
    int r = 0;
    switch (route) {
    case kFea:
        if ((r = wIvwFeaGetParameter_(pFeaInst_, param, paramValue, size)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaGetParameter err, param = " << param << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        break;
    case kVad:
        if (pVadInst_ == nullptr) return 0;
        if ((r = wIvwVadGetParameter_(pVadInst_, param, paramValue, size)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wVadGetParameter err, param = " << param << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        break;
    // The decoder's return code is not looked at, just as when setting, so this route ends in
    // success.
    case kDec: pDecInst_->wDecGetParameter(param, paramValue, size); break;
    case kVpr:
        if ((r = wIvwVprGetParameter_(pVprInst_, param, paramValue, size)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wVprGetParameter err, param = " << param << ", ret = " << r
                           << " ERROR: ret = " << r;
            return r;
        }
        break;
    case kSid: {
        // The terminator counts: a sid of "abc" needs a size of 4, and a size of 3 gives
        // WIVW_ERROR_BUFFER_SMALL with nothing copied.
        const int need = static_cast<int>(strlen(szSid_)) + 1;
        if (size < need) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | err, param = " << param << ", need buff = " << need
                           << " ERROR: ret = " << WIVW_ERROR_BUFFER_SMALL;
            return WIVW_ERROR_BUFFER_SMALL;
        }
        memcpy(paramValue, szSid_, static_cast<size_t>(need));
        break;
    }
    default:
        IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << param << ", paramValue = "
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success , param = " << param << ", value = " << paramValue;
    return 0;
}

// ---- results and callbacks ---------------------------------------------------------------------

int IvwInst::wIvwGetResult(const ivChar* rltType, ivChar* pRlt, ivInt nLen, ivInt& len) {
    PerfLogRpt trace(__FUNCTION__);
    if (pRlt == nullptr) IVW_NULL_PARA("pRlt", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (rltType == nullptr) IVW_NULL_PARA("rltType", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    // A negative length holds no byte either.
    if (nLen <= 0) IVW_NULL_PARA("nLen", WIVW_ERROR_INVALID_PARA_VALUE, "WIVW_ERROR_INVALID_PARA_VALUE");
    // Cleared before the type is looked up, so the later error returns leave the caller an empty
    // string and a length of 0.
    pRlt[0] = '\0';
    len = 0;
    const int type = wIvwRltType::parser_rlt_type(rltType);
    if (type < 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << rltType
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    RltBuf& slot = rltBuf_[type];
    // Strictly greater, because the terminator needs a byte: a result of 20 bytes needs nLen of at
    // least 21. Copying by length and not as a string keeps any zero bytes inside the voiceprint
    // vector.
    if (nLen > slot.nLength) {
        memcpy(pRlt, slot.pBuf, static_cast<size_t>(slot.nLength));
        pRlt[slot.nLength] = '\0';
        len = slot.nLength;
        // A result can be fetched once: the next call succeeds with length 0 until a new one
        // arrives. In the too-small case the slot is left as it is, so the caller can retry with a
        // larger buffer.
        slot.nLength = 0;
        return 0;
    }
    IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << rltType << ", rlt_buf length = " << slot.nLength
                   << ", nLen = " << nLen << " ERROR: ret = " << WIVW_ERROR_BUFFER_SMALL;
    return WIVW_ERROR_BUFFER_SMALL;
}

// Replaces the current function and its userParam for one event. A null function is refused and
// does not unregister; wIvwUnRegisterCallBacks does that.
int IvwInst::wIvwRegisterCallBacks(const ivChar* szFuncType, PIVWCallBack pFunc, ivVoid* userParam) {
    PerfLogRpt trace(__FUNCTION__);
    if (pFunc == nullptr) IVW_NULL_PARA("pFunc", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (szFuncType == nullptr) IVW_NULL_PARA("szFuncType", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    const int index = callback_index(szFuncType);
    if (index < 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | Donot support function type:" << szFuncType
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    pFuncCallBack_[index] = pFunc;
    pUserParam_[index] = userParam;
    return 0;
}

int IvwInst::wIvwUnRegisterCallBacks(const ivChar* szFuncType) {
    PerfLogRpt trace(__FUNCTION__);
    if (szFuncType == nullptr) IVW_NULL_PARA("szFuncType", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    const int index = callback_index(szFuncType);
    if (index < 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | Donot support function type:" << szFuncType
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    // Puts the default function back, not null, so the event goes on being handled as on a new
    // instance.
    pFuncCallBack_[index] =
        index == 0 ? IvwInterfaceImp::DefaultWakeUpCallBack : IvwInterfaceImp::DefaultDoNothingCallBack;
    return 0;
}

// ---- start and stop ----------------------------------------------------------------------------

int IvwInst::wIvwStart(const IVW_RES_SET* resSet, ivInt nRes) {
    PerfLogRpt trace(__FUNCTION__);
    if (resSet == nullptr) IVW_NULL_PARA("resSet", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    // Refused here because start() sizes the voiceprint list by nRes.
    if (nRes <= 0) IVW_NULL_PARA("(nRes > 0)", WIVW_ERROR_NULL_HANDLE, "WIVW_ERROR_NULL_HANDLE");
    if (bStart_) IVW_STATE_ERR(WIVW_ERROR_ALREADY_START, "WIVW_ERROR_ALREADY_START");
    // Further resource sets are dropped without an error.
    if (nRes > kMaxStartRes) nRes = kMaxStartRes;
    // A fresh digest for this run, made before any audio can arrive, because wIvwWrite refuses
    // data until start() has succeeded.
    if (CFG_IVW::get_inst().wivw_param_bMd5On) md5_ = STDMD5::MD5();
    int r = start(resSet, nRes);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    // The dumps are prepared only after start() succeeded, so a failed start leaves the previous
    // state of both alone.
    if (pCfg_->wivw_param_bDumpMlpOut) {
        mlpDumpText_.str(std::string());
        mlpDumpText_.clear();
    }
    if (pCfg_->wivw_param_bDumpFtrHtkOut) {
        delete[] pFtrHtkBuf_;
        // Room for the whole dump is taken now, so vpr_push only has to fill it. Its size is
        // fixed: kFtrHtkFrames frames of kFtrHtkDim floats, all zero at first.
        pFtrHtkBuf_ = new float[kFtrHtkFrames * kFtrHtkDim]();
        nFtrHtkFrames_ = 0;
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | Success, Inst param: " << pCfg_->dump();
    return 0;
}

// Binds the resources, then starts the modules in the order of the data: VAD, front-end, decoder,
// voiceprint. Each step adds its stop to undo, so any early return stops what was started. Modes 0
// and 1 use the decoder, modes 1 to 3 the voiceprint, and modes 0 to 2 need an IVW_MLP resource.
int IvwInst::start(const IVW_RES_SET* resSet, int nRes) {
    spIvw::AutoClean undo;
    const int mode = pCfg_->wivw_param_mode;
    int r = pRes_parse_->start(resSet, nRes);
    IvwResParser* parser = pRes_parse_;
    // Registered before r is tested, so a start that failed halfway is stopped too and gives back
    // whatever it had bound. The module starts below follow the same pattern.
    undo.reg([parser]() { parser->stop(); });
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | pRes_parse_->start error ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if (pCfg_->wivw_param_bVadOn) {
        r = wIvwVadStart_(pVadInst_);
        undo.reg(pVadInst_, wIvwVadStop_);
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |wVadStart ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    // Has to come before wIvwFeaStart_, so that the front-end starts with this setting.
    if (mode == 2 && nIvectorType_ != 0) wIvwFeaSetParameter_(pFeaInst_, "wfea_param_isLogFb", "1");
    tagIVW_FEA_SET fea;
    // Fields not filled below stay zero, also in mode 3, where the front-end starts with a count
    // of 0 models.
    memset(&fea, 0, sizeof(fea));
    if (mode >= 0 && mode <= 2) {
        GeneralResourceLink* mlp = pRes_parse_->get_general_link("IVW_MLP", 0);
        if (mlp == nullptr) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | no IVW_MLP bound"
                           << " ERROR: ret = " << WIVW_ERROR_RES_NOT_FOUND;
            return WIVW_ERROR_RES_NOT_FOUND;
        }
        fea.pModel = mlp->res_data;
        // Kept for the decoder, which is told this width before it starts.
        nScoreDim_ = mlp->out_dim;
        set_type(fea.szType, "MLP_DNN");
        fea.nResID = mlp->get_res_set().nResID_;
        r = wIvwFeaStart_(pFeaInst_, &fea, 1);
    } else {
        r = wIvwFeaStart_(pFeaInst_, &fea, 0);
    }
    undo.reg(pFeaInst_, wIvwFeaStop_);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaStart ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if (mode == 0 || mode == 1) {
        tagDecResSet list[kDecListSize];
        memset(list, 0, sizeof(list));
        const int n = build_dec_res(list, kDecListSize);
        // Negative means a graph without its state map. The VAD, front-end and parser are stopped
        // by undo on the way out.
        if (n < 0) return WIVW_ERROR_NO_MAP;
        // The decoder refuses keywords and fillers that read past the scorer's frame only if told its width.
        pDecInst_->wDecSetScoreDim(nScoreDim_);
        r = pDecInst_->wDecStart(list, n);
        DecInst* dec = pDecInst_;
        undo.reg([dec]() { dec->wDecStop(); });
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wDecStart ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    if (mode >= 1 && mode <= 3) {
        // One entry for each requested resource set; build_vpr_res() takes this size as its limit
        // and does not write past it.
        std::vector<IVW_VPR_SET> list(static_cast<size_t>(nRes));
        const int n = build_vpr_res(list.data(), nRes);
        // An empty list means that the bound resources hold nothing the voiceprint can use, which
        // is an error in every mode that runs it.
        if (n == 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | build_vpr_res fail."
                           << " ERROR: ret = " << WIVW_ERROR_RES_NOT_FOUND;
            return WIVW_ERROR_RES_NOT_FOUND;
        }
        r = wIvwVprStart_(pVprInst_, list.data(), n);
        undo.reg(pVprInst_, wIvwVprStop_);
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wVprStart fail."
                           << " ERROR: ret = " << r;
            return r;
        }
    }
    if (pCfg_->wivw_param_bDebugOn) IVW_LOG(INFO) << __FUNCTION__ << " | " << pCfg_->dump();
    // Set only after every module has started, since wIvwWrite and wIvwStop act on this flag
    // alone. Releasing undo then keeps the modules running past the return.
    bStart_ = 1;
    undo.release();
    return 0;
}

// Brings out the last results first, then stops the modules, and lets go of the resources at the
// end. Callbacks can therefore still fire during this call. A module error returns at once with
// bStart_ still set, so the instance counts as running and the call can be repeated.
int IvwInst::wIvwStop() {
    PerfLogRpt trace(__FUNCTION__);
    if (!bStart_) IVW_STATE_ERR(WIVW_ERROR_NOT_START, "WIVW_ERROR_NOT_START");
    if (CFG_IVW::get_inst().wivw_param_bMd5On) {
        md5_.finalize();
        IVW_LOG(INFO) << __FUNCTION__ << " | audio md5: " << md5_.hexdigest();
    }
    int r;
    if (pCfg_->wivw_param_bVadOn) {
        // The same ending as IVW_WRITE_STOP in wIvwWrite, so callers who never sent that flag
        // still get the results of their last audio.
        if ((r = wIvwVadFlush_(pVadInst_)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |wVadFlust ret = " << r << " ERROR: ret = " << r;
            return r;
        }
        if ((r = wIvwReadWriteFeaVad(0)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " |vIvwReadWriteFeaVad ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    flush();
    if (pCfg_->wivw_param_bVadOn && (r = wIvwVadStop_(pVadInst_)) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wVadStop ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if ((r = wIvwFeaStop_(pFeaInst_)) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wFeaStop ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    const int mode = pCfg_->wivw_param_mode;
    if (mode == 0 || mode == 1) pDecInst_->wDecStop();
    // Mode 0 is the one mode that never started the voiceprint.
    if (mode != 0 && (r = wIvwVprStop_(pVprInst_)) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |wVprInst ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    // Only after the modules have stopped: they were started with pointers into the data of these
    // resources. The settings then go back to the process-wide values by assignment, not by a new
    // object, because the parser was built with the pointer pCfg_.
    pRes_parse_->stop();
    *pCfg_ = CFG_IVW::get_inst();
    bStart_ = 0;
    // The dumps take their name from the sid: "/audio/utt1.wav" gives "utt1_mlp.txt" and
    // "utt1_ftr_htk.bin" in the working directory. A sid without a separator or an extension gives
    // an empty name, so the files are called by the suffix alone.
    const std::string name = spIvw::pathname_to_noextname(szSid_);
    if (pCfg_->wivw_param_bDumpMlpOut) {
        dump_mlp_out(name + "_mlp.txt", mlpDumpText_);
        mlpDumpText_.str(std::string());
        mlpDumpText_.clear();
    }
    // Allocated at start by the instance's own setting, which the restore above may have turned
    // off: the buffer decides.
    if (pFtrHtkBuf_ != nullptr) {
        dump_ftrHtk_out(name + "_ftr_htk.bin", pFtrHtkBuf_, nFtrHtkFrames_);
        delete[] pFtrHtkBuf_;
        pFtrHtkBuf_ = nullptr;
        nFtrHtkFrames_ = 0;
    }
    return 0;
}

// ---- module lists ------------------------------------------------------------------------------

int IvwInst::build_dec_res(tagDecResSet* list, int capacity) {
    // This order is the priority for room, so fillers are the first to be cut. It is not the order
    // in the list.
    const char* const kinds[] = {"IVW_KEYWORD", "IVW_SPEECH", "IVW_CONTENT", "WFST", "IVW_FILLER"};
    int counts[5];
    for (int i = 0; i < 5; ++i) counts[i] = pRes_parse_->get_general_link_num(kinds[i]);
    // One graph is listed (its net and its map); further graphs have no place in the list.
    if (counts[3] > 1) counts[3] = 1;
    int budget = capacity - 1;  // the map entry's room
    // With a capacity of 8, 3 keywords, 1 speech, 1 content, 1 graph and 4 fillers, the budget
    // runs 7, 4, 3, 2, 1 and one filler remains. With the map that makes 3 + 1 + 1 + 1 + 1 + 1 = 8
    // entries.
    for (int i = 0; i < 5; ++i) {
        if (counts[i] > budget) {
            if (i == 4) {
                IVW_LOG(WARNING) << __FUNCTION__ << " | nFillerNum=" << counts[i] << " ,which should be less equl "
                                 << budget;
            } else {
                IVW_LOG(WARNING) << __FUNCTION__ << " | KeyWordResNum=" << counts[i] << " ,which should be less equl "
                                 << budget;
            }
            counts[i] = budget;
        }
        budget -= counts[i];
    }
    int n = 0;
    // Indices into kinds and counts. The graph, index 3, is left out because it takes two entries
    // and comes last.
    const int order[] = {0, 1, 4, 2};  // keyword, speech, filler, content
    for (int k : order) {
        for (int i = 0; i < counts[k]; ++i) {
            GeneralResourceLink* link = pRes_parse_->get_general_link(kinds[k], i);
            list[n].pData = link->res_data;
            set_type(list[n].szType, kinds[k]);
            list[n].nResID = link->get_res_set().nResID_;
            ++n;
        }
    }
    if (counts[3] > 0) {
        GeneralResourceLink* wfst = pRes_parse_->get_general_link("WFST", 0);
        list[n].pData = wfst->res_data;
        set_type(list[n].szType, "WFST_NET");
        ++n;
        Res* map = nullptr;
        // Takes the first sub-resource of the wanted type. Both the stored count and
        // WREC_RES_SUB_MAX bound the search, and empty places are skipped.
        for (int i = 0; i < wfst->sub_res_num && i < WREC_RES_SUB_MAX && map == nullptr; ++i) {
            if (wfst->sub_res[i] != nullptr && res_type_of(wfst->sub_res[i]->get_res_set()) == "TRIPHO2STATEID")
                map = wfst->sub_res[i];
        }
        if (map == nullptr) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | Map res must not be empty"
                           << " ERROR: ret = " << WIVW_ERROR_NO_MAP;
            return -1;
        }
        // The cast holds only while sub-resources of this type are GeneralResourceLink objects,
        // because nothing checks it at run time.
        list[n].pData = static_cast<GeneralResourceLink*>(map)->res_data;
        set_type(list[n].szType, "RES_MAP");
        ++n;
    }
    return n;
}

// Fills list for the voiceprint and returns the number of entries, 0 when nothing fits. Age and
// gender models are listed on their own; the speaker part comes as a group or not at all.
int IvwInst::build_vpr_res(IVW_VPR_SET* list, int capacity) {
    int n = 0;
    // Appends without looking at the capacity, so each caller has to make sure there is room
    // first.
    auto add = [&](GeneralResourceLink* link, const char* type) {
        list[n].pData = link->res_data;
        set_type(list[n].szType, type);
        list[n].nResID = link->get_res_set().nResID_;
        ++n;
    };
    const char* const agesex[] = {"IVW_AGE", "IVW_GENDER", "IVW_GENDER_MLP", "IVW_CNN_AGE"};
    for (const char* type : agesex) {
        const int count = pRes_parse_->get_general_link_num(type);
        for (int i = 0; i < count && n < capacity; ++i) add(pRes_parse_->get_general_link(type, i), type);
    }
    // The model type read in init() decides which speaker resource is looked for; one of the other
    // kind is ignored.
    const char* speaker = nIvectorType_ != 0 ? "IVW_VPR_MLP" : "IVW_VID";
    // Exactly one speaker model and exactly one IVW_MLP are required, with room for both. With
    // none or two of either, the whole group is left out, keywords and vectors included.
    if (pRes_parse_->get_general_link_num(speaker) == 1 && pRes_parse_->get_general_link_num("IVW_MLP") == 1 &&
        n + 2 <= capacity) {
        add(pRes_parse_->get_general_link(speaker, 0), speaker);
        add(pRes_parse_->get_general_link("IVW_MLP", 0), "IVW_MLP");
        const char* const rest[] = {"IVW_KEYWORD", "IVW_IVECTOR"};
        for (const char* type : rest) {
            // These fill the room that is left. With a capacity of 5 and two age models, the
            // speaker pair brings n to 4, so one keyword still fits and any IVW_IVECTOR is
            // dropped.
            const int count = pRes_parse_->get_general_link_num(type);
            for (int i = 0; i < count && n < capacity; ++i) add(pRes_parse_->get_general_link(type, i), type);
        }
    }
    return n;
}

}  // namespace IVW
