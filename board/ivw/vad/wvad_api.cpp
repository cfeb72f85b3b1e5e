// The energy VAD's flat functions; see wvad_api.h.
#include "log/logging.h"
#include "perf_log.h"
#include "vad_inst.h"

namespace IVW {
// Process-wide gate that Write and Read test; create, destroy, start, stop, flush and the
// parameter calls run without it.
int g_bInit = 0;
}

using IVW::g_bInit;

namespace {

int null_handle() {
    IVW_LOG(ERROR) << "wVadInst"
                   << " handle is NULL. "
                   << "WVAD_ERROR_INVALID_HANDLE"
                   << "=" << WVAD_ERROR_NULL_OUT;
    return WVAD_ERROR_NULL_OUT;
}

// fn is the caller's __FUNCTION__, passed in because the same macro used here would put this
// helper's name in the log.
int null_inst(const char* fn, const char* text) {
    IVW_LOG(ERROR) << fn << text << " ERROR: ret = " << WVAD_ERROR_NULL_HANDLE;
    return WVAD_ERROR_NULL_HANDLE;
}

int null_para(const char* name, const char* code_name, int code) {
    IVW_LOG(ERROR) << "para " << name << " is NULL. " << code_name << "=" << code;
    return code;
}

int not_init() {
    IVW_LOG(ERROR) << "Engine hasn't init. "
                   << "WVAD_ERROR_NOT_INIT"
                   << "=" << WVAD_ERROR_NOT_INIT;
    return WVAD_ERROR_NOT_INIT;
}

// Expands one constant into two arguments, its spelling and its value, which fill code_name and
// code of null_para, so the logged name always matches the number returned.
#define VAD_CODE(c) #c, c

}  // namespace

// A second call is refused before the settings are touched, so the file is read again only after
// wIvwVadUninitialize. A gap outside the allowed range does not fail the call: the earlier value
// is put back and 0 is returned.
int wIvwVadInitialize(const char* path) {
    PerfLogRpt trace(__FUNCTION__);
    if (g_bInit) {
        IVW_LOG(ERROR) << "WVADAPI wVadInitialize | g_bInit != Null"
                       << " ERROR: ret = " << WVAD_ERROR_ALREADY_INIT;
        return WVAD_ERROR_ALREADY_INIT;
    }
    CFG_VAD& cfg = CFG_VAD::get_inst();
    // Saved before init() because reading the file can overwrite the field.
    const int gap = cfg.wvad_param_nEndGap;
    cfg.init(path);
    // The end test looks back the gap in a 40-frame history.
    if (cfg.wvad_param_nEndGap < VAD_MIN_END_GAP || cfg.wvad_param_nEndGap > VAD_MAX_END_GAP) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wvad_param_nEndGap = " << cfg.wvad_param_nEndGap << " not in "
                       << VAD_MIN_END_GAP << "-" << VAD_MAX_END_GAP << ", kept " << gap;
        cfg.wvad_param_nEndGap = gap;
    }
    g_bInit = 1;
    IVW_LOG(INFO) << __FUNCTION__ << " | param: " << cfg.dump();
    return 0;
}

// Clears the flag and nothing else: instances stay allocated and still have to be destroyed by
// their owner.
int wIvwVadUninitialize() {
    PerfLogRpt trace(__FUNCTION__);
    g_bInit = 0;
    return 0;
}

// The caller owns the new instance and gives it back through wIvwVadDestroyInst.
int wIvwVadCreateInst(VadInst** out) {
    PerfLogRpt trace(__FUNCTION__);
    if (out == nullptr) return null_handle();
    *out = new IVW::VadInst();
    return 0;
}

int wIvwVadDestroyInst(VadInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_inst(__FUNCTION__, " |wVadInst is NULL");
    delete inst;
    return 0;
}

// start() is reached only from the stopped state, so a repeated call leaves a running detection as
// it was.
int wIvwVadStart(VadInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_inst(__FUNCTION__, " |wVadInst is NULL");
    if (inst->is_start()) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |start Error ,already start"
                       << " ERROR: ret = " << WVAD_ERROR_ALREADY_START;
        return WVAD_ERROR_ALREADY_START;
    }
    inst->start();
    return 0;
}

int wIvwVadStop(VadInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_inst(__FUNCTION__, " |wVadInst is NULL");
    if (!inst->is_start()) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |start Error ,already start"
                       << " ERROR: ret = " << WVAD_ERROR_NOT_START;
        return WVAD_ERROR_NOT_START;
    }
    inst->stop();
    return 0;
}

// The code of push_wav is handed back as it is; after 40006 the caller has to read before writing
// the same bytes again. The samples test precedes the init test, so a null pointer gives
// WVAD_ERROR_INVALID_PARA even before initialisation.
int wIvwVadWrite(VadInst* inst, const char* samples, int bytes) {
    if (samples == nullptr) return null_para("samples", VAD_CODE(WVAD_ERROR_INVALID_PARA));
    if (!g_bInit) return not_init();
    if (inst == nullptr) return null_inst(__FUNCTION__, " | wVadInst = Null");
    return inst->push_wav(samples, bytes);
}

int wIvwVadRead(VadInst* inst, char* buffer, int capacity, int* got, VadReadStatus* status) {
    PerfLogRpt trace(__FUNCTION__);
    if (!g_bInit) return not_init();
    if (inst == nullptr) return null_inst(__FUNCTION__, " | wVadInst = Null");
    if (buffer == nullptr || got == nullptr || status == nullptr)
        return null_para("samples", VAD_CODE(WVAD_ERROR_INVALID_PARA));
    // The two outputs are dereferenced here to bind reference parameters, so the null tests must
    // come first. A return of 0 only means the call was well formed; the outcome is in got and
    // status.
    inst->read_wav(buffer, capacity, *got, *status);
    return 0;
}

int wIvwVadFlush(VadInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_inst(__FUNCTION__, " |wVadInst is NULL");
    inst->flush();
    return 0;
}

// A null key and a null value return the same code; the log line tells them apart.
int wIvwVadSetParameter(VadInst* inst, const char* key, const char* value) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    if (key == nullptr) return null_para("param", VAD_CODE(WVAD_ERROR_INVALID_PARA_VALUE));
    if (value == nullptr) return null_para("value", VAD_CODE(WVAD_ERROR_INVALID_PARA_VALUE));
    return inst->set_param(key, value);
}

int wIvwVadGetParameter(VadInst* inst, const char* key, char* buffer, int size) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle();
    if (key == nullptr) return null_para("param", VAD_CODE(WVAD_ERROR_INVALID_PARA_VALUE));
    if (buffer == nullptr) return null_para("value", VAD_CODE(WVAD_ERROR_INVALID_PARA_VALUE));
    return inst->get_param(key, buffer, size);
}
