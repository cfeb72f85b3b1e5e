// The feature module's flat functions; see wfea_api.h.
#include <string>

#include "fea_inst.h"
#include "log/logging.h"
#include "perf_log.h"

using IVW::FeaInst;
using IVW::FeaInstNull;

// The scoring module as the engine reaches it through this module: one pointer per function,
// bound by wIvwFeaInitialize. The instances call the scoring functions directly.
#define IVW_MLP_FAMILY(X)  \
    X(wIvwMLPInitialize)   \
    X(wIvwMLPUninitialize) \
    X(wIvwMLPCreate)       \
    X(wIvwMLPDestroy)      \
    X(wIvwMLPStart)        \
    X(wIvwMLPStop)         \
    X(wIvwMLPParameterSet) \
    X(wIvwMLPParameterGet) \
    X(wIvwMLPPushTask)     \
    X(wIvwMLPReadMlpFea)   \
    X(wIvwMLPFlushTask)    \
    X(wIvwMLPReset)
// Defines one global pointer per function, named with a trailing underscore and null until
// wIvwFeaInitialize binds it. decltype keeps its type in step with the function's declaration.
#define IVW_MLP_VAR(fn) decltype(&fn) fn##_ = nullptr;
#define IVW_MLP_BIND(fn) fn##_ = &fn;
IVW_MLP_FAMILY(IVW_MLP_VAR)

namespace {

// Logs and returns the code in one step, so an entry point can refuse a null argument with a
// single return statement.
int null_handle() {
    IVW_LOG(ERROR) << "wFeaInst"
                   << " handle is NULL. "
                   << "WFEA_ERROR_NULL_HANDLE"
                   << "=" << WFEA_ERROR_NULL_HANDLE;
    return WFEA_ERROR_NULL_HANDLE;
}

// code_name and code describe the same constant; callers pass both through FEA_CODE so that the
// logged name cannot drift from the returned value.
int null_para(const char* name, const char* code_name, int code) {
    IVW_LOG(ERROR) << "para " << name << " is NULL. " << code_name << "=" << code;
    return code;
}

// Makes a caller's buffer printable in a log line without relying on a terminator: strnlen stops
// at length bytes. A zero or negative length gives an empty text and the buffer is not read.
std::string buffer_text(const char* buffer, int length) {
    return length > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) : std::string();
}

// Expands to two arguments, the constant's name as text and its value. The # operator takes the
// name before macro expansion, so the log shows the identifier and not the number.
#define FEA_CODE(c) #c, c

}  // namespace

// Binds the scoring pointers first, then starts the scoring module, then reads the settings. If
// scoring fails, its code is returned and the settings are not loaded, though the pointers stay
// bound.
int wIvwFeaInitialize(const char* path) {
    PerfLogRpt trace(__FUNCTION__);
    IVW_MLP_FAMILY(IVW_MLP_BIND)
    const int r = wIvwMLPInitialize(path);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wMLPInitialize ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    CFG_FEA::get_inst().init(path);
    IVW_LOG(INFO) << __FUNCTION__ << " | param: " << CFG_FEA::get_inst().dump();
    return 0;
}

int wIvwFeaUninitialize() {
    PerfLogRpt trace(__FUNCTION__);
    // Before any wIvwFeaInitialize the pointer is still null; the call then has nothing to shut
    // down and returns 0.
    if (wIvwMLPUninitialize_ != nullptr) wIvwMLPUninitialize_();
    return 0;
}

// The instance class is chosen from the settings at this moment, so changing the feature type
// later affects only instances created afterwards. The caller owns the result and gives it back
// through wIvwFeaDestroyInst.
int wIvwFeaCreateInst(FeaInstBase** out) {
    PerfLogRpt trace(__FUNCTION__);
    if (out == nullptr) return null_handle();
    if (CFG_FEA::get_inst().wfea_param_feaType == 7) {
        *out = new FeaInstNull();
    } else {
        *out = new FeaInst();
    }
    return 0;
}

int wIvwFeaDestroyInst(FeaInstBase* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    delete inst;
    return 0;
}

int wIvwFeaStart(FeaInstBase* inst, const tagIVW_FEA_SET* list, int count) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    // A null list is refused even when count is 0.
    if (list == nullptr) return null_para("pResSet", FEA_CODE(WFEA_ERROR_INVALID_PARA_VALUE));
    const int r = inst->start(list, count);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " |pFeaInst->start ret = " << r << " ERROR: ret = " << r;
    return r;
}

int wIvwFeaStop(FeaInstBase* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    const int r = inst->stop();
    if (r != 0)
        IVW_LOG(ERROR) << __FUNCTION__ << " |Stop Error ,not start"
                       << " ERROR: ret = " << r;
    return r;
}

int wIvwFeaFlush(FeaInstBase* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    return inst->flush();
}

int wIvwFeaReset(FeaInstBase* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    return inst->reset();
}

// This call and the two reads below run without the PerfLogRpt object that the other entry points
// create.
int wIvwFeaAudioWrite(FeaInstBase* inst, const char* samples, int bytes) {
    if (inst == nullptr) return null_handle();
    if (samples == nullptr) return null_para("samples", FEA_CODE(WFEA_ERROR_INVALID_PARA));
    return inst->audioWrite(samples, bytes);
}

// Returns a count, not a status: a null instance is logged and gives 0, because an error code here
// would be taken for a number of frames. A null output pointer gives 0 without a log line.
int wIvwFeaFeatureRead(FeaInstBase* inst, const short** frames, int max) {
    if (inst == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |inst is NULL"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (frames == nullptr) return 0;
    return inst->readMlpFea(frames, max);
}

int wIvwFeaReadFrontFea(FeaInstBase* inst, void** frame, const char* kind) {
    if (inst == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |inst is NULL"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (frame == nullptr || kind == nullptr) return 0;
    return inst->readUrvoFb(frame, kind);
}

int wIvwFeaSetParameter(FeaInstBase* inst, const char* key, const char* value) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    if (key == nullptr) return null_para("param", FEA_CODE(WFEA_ERROR_INVALID_PARA));
    if (value == nullptr) return null_para("value", FEA_CODE(WFEA_ERROR_INVALID_PARA_VALUE));
    const int r = inst->setParam(key, value);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << key << ", value = " << value;
    return r;
}

int wIvwFeaGetParameter(FeaInstBase* inst, const char* key, char* buffer, int size) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    if (key == nullptr) return null_para("param", FEA_CODE(WFEA_ERROR_INVALID_PARA));
    if (buffer == nullptr) return null_para("value", FEA_CODE(WFEA_ERROR_INVALID_PARA_VALUE));
    const int r = inst->getParm(key, buffer, size);
    if (r != 0)
        IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << key
                       << ", value = " << buffer_text(buffer, size);
    return r;
}

// Works on the process-wide settings, not on an instance; wIvwFeaCreateInst reads its feature type
// from the same object.
int wIvwFeaSetParam(const char* name, const char* value) {
    PerfLogRpt trace(__FUNCTION__);
    if (name == nullptr) return null_para("param", FEA_CODE(WFEA_ERROR_INVALID_PARA));
    if (value == nullptr) return null_para("value", FEA_CODE(WFEA_ERROR_INVALID_PARA_VALUE));
    // set_para_value reports success as true, the reverse of the 0 that the instance calls return,
    // hence the direct test.
    if (CFG_FEA::get_inst().set_para_value(name, value)) return 0;
    IVW_LOG(ERROR) << "invalid para , param = " << name << ", value = " << value
                   << " ERROR: ret = " << WFEA_ERROR_SET_PARAM;
    return WFEA_ERROR_SET_PARAM;
}

int wIvwFeaGetParam(const char* name, char* value, int size) {
    PerfLogRpt trace(__FUNCTION__);
    if (name == nullptr) return null_para("param", FEA_CODE(WFEA_ERROR_INVALID_PARA));
    if (value == nullptr) return null_para("value", FEA_CODE(WFEA_ERROR_INVALID_PARA_VALUE));
    // A negative size is turned into 0 before the cast; otherwise -1 would become the largest
    // unsigned value and pass for a huge buffer.
    if (CFG_FEA::get_inst().get_para_value(name, value, size < 0 ? 0u : static_cast<unsigned>(size))) return 0;
    IVW_LOG(ERROR) << " | invalid para , param = " << name << ", value = " << buffer_text(value, size)
                   << " ERROR: ret = " << WFEA_ERROR_GET_PARAM;
    return WFEA_ERROR_GET_PARAM;
}
