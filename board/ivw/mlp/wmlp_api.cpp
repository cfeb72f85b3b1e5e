// The scoring module's flat functions; see wmlp_api.h.
#include <string>

#include "decoder_float_makers.h"
#include "decoder_cnn_fix.h"
#include "log/logging.h"
#include "mlp_inst.h"
#include "perf_log.h"

using IVW::MlpInst;

namespace {

// Logs the argument's name with the code's symbol and number, then hands the code back, so a
// caller can log and fail in one return statement.
int null_handle(const char* name, const char* code_name, int code) {
    IVW_LOG(ERROR) << name << " handle is NULL. " << code_name << "=" << code;
    return code;
}

int null_para(const char* name, const char* code_name, int code) {
    IVW_LOG(ERROR) << "para " << name << " is NULL. " << code_name << "=" << code;
    return code;
}

// Fills the last two arguments of null_handle or null_para from one name:
// MLP_CODE(WMLP_ERROR_INVALID_HANDLE) becomes the text "WMLP_ERROR_INVALID_HANDLE" followed by the
// value 50004, so text and number cannot drift apart.
#define MLP_CODE(c) #c, c

}  // namespace

// Loads the configuration singleton that later calls read (wIvwMLPPushTask takes its stride from
// it) and registers the float and int8 decoders, so it belongs before the first wIvwMLPCreate.
int wIvwMLPInitialize(const char* path) {
    PerfLogRpt trace(__FUNCTION__);
    CFG_MLP::get_inst().init(path);
    IVW::register_float_decoders();
    IVW::register_int8_cnn_decoders();
    IVW_LOG(INFO) << __FUNCTION__ << " | param: " << CFG_MLP::get_inst().dump();
    return 0;
}

// Only traces the call; the configuration and the registered decoders stay in place.
int wIvwMLPUninitialize() {
    PerfLogRpt trace(__FUNCTION__);
    return 0;
}

// *out is written only once init has succeeded. On failure the instance is deleted here, init's
// code is returned and the caller's pointer keeps its old value.
int wIvwMLPCreate(MlpInst** out) {
    PerfLogRpt trace(__FUNCTION__);
    if (out == nullptr) return null_handle("phHandle", MLP_CODE(WMLP_ERROR_INVALID_HANDLE));
    MlpInst* inst = new MlpInst();
    const int r = inst->init();
    if (r != 0) {
        IVW_LOG(ERROR) << "mlpInst->init ret = " << r << " ERROR: ret = " << r;
        delete inst;
        return r;
    }
    *out = inst;
    return 0;
}

void wIvwMLPDestroy(MlpInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | Inst is NULL";
        return;
    }
    delete inst;
}

int wIvwMLPStart(MlpInst* inst, const MLP_RES_SET* list, int count) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle("mlpHandle", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    if (list == nullptr) return null_para("pResSet", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    // Only the lower bound is tested here. The limit on the number of entries is left to
    // MlpInst::start, whose result is returned unchanged.
    if (count < 1) return null_para("nResCount > 0", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    return inst->start(list, count);
}

int wIvwMLPStop(MlpInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle("mlpHandle", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    inst->stop();
    return 0;
}

void wIvwMLPReset(MlpInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | Inst is Null";
        return;
    }
    inst->reset();
}

int wIvwMLPParameterSet(MlpInst* inst, const char* key, const char* value) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle("phHandle", MLP_CODE(WMLP_ERROR_INVALID_HANDLE));
    if (key == nullptr) return null_para("para", MLP_CODE(WMLP_ERROR_INVALID_PARA));
    if (value == nullptr) return null_para("value", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    // The instance decides which keys and values it takes; its code is logged and passed on as it
    // is.
    const int r = inst->set_param(key, value);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " | pMlpInst->set_param ret = " << r << " ERROR: ret = " << r;
    return r;
}

int wIvwMLPParameterGet(MlpInst* inst, const char* key, char* buffer, int length) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle("phHandle", MLP_CODE(WMLP_ERROR_INVALID_HANDLE));
    if (key == nullptr) return null_para("para", MLP_CODE(WMLP_ERROR_INVALID_PARA));
    if (buffer == nullptr) return null_para("value", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    const int r = inst->get_parrm(key, buffer, length);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " | pMlpInst->get_parrm ret = " << r << " ERROR: ret = " << r;
    return r;
}

int wIvwMLPPushTask(MlpInst* inst, const int* frame) {
    if (inst == nullptr) return null_handle("mlpHandle", MLP_CODE(WMLP_ERROR_INVALID_HANDLE));
    if (frame == nullptr) return null_para("in", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    // The stride decides which frames the network runs on by a division.
    const int stride = CFG_MLP::get_inst().wmlp_param_nframe_stride;
    // Must come before decode, where a stride of 0 would be a division by zero. The setting is
    // read again on each push, so it is the current value that counts.
    if (stride < 1) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wmlp_param_nframe_stride = " << stride
                       << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
        return WMLP_ERROR_INVALID_PARA_VALUE;
    }
    if (!inst->started()) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | not started ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
        return WMLP_ERROR_INVALID_PARA_VALUE;
    }
    // An id is requested only after all checks have passed, so a rejected frame asks for none. The
    // task carries the caller's pointer, not a copy made here, which is why the frame has to
    // outlive this call. A return of 0 means the frame was handed over, not that its scores are
    // ready.
    IVW::MLPTASK task = {inst->next_task_id(), frame};
    inst->decode(task);
    return 0;
}

// Returns a number of frames, not a status. A null instance or out pointer therefore gives 0,
// "nothing read", since an error code such as 50004 would look like a frame count.
int wIvwMLPReadMlpFea(MlpInst* inst, const short** out, int count) {
    if (inst == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " |mlpHandle is NULL"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (out == nullptr) return 0;
    return inst->read_mlp_fea(out, count);
}

int wIvwMLPFlushTask(MlpInst* inst) {
    PerfLogRpt trace(__FUNCTION__);
    if (inst == nullptr) return null_handle("mlpHandle", MLP_CODE(WMLP_ERROR_INVALID_PARA_VALUE));
    // Flushing an instance that is not started does nothing and still counts as success.
    if (inst->started()) inst->flush();
    return 0;
}
