// The voiceprint module's flat interface: every handle and argument checked here, the work done by
// IVW::VprInst. No locks: an instance is used by one thread at a time.
#include "wvpr_api.h"

#include "cfg_vpr.h"
#include "log/logging.h"
#include "perf_log.h"
#include "vpr_codes.h"
#include "vpr_inst.h"
#include "vpr_log.h"

namespace {

// Shared by the entry points that answer with an error code: it logs and returns that code, so a
// caller can leave in one statement before it touches the instance. wIvwVprGetResult logs its own
// line instead, since its return value has the opposite meaning.
int null_handle() {
    IVW_LOG(ERROR) << "wVprInst"
                   << " handle is NULL. "
                   << "WVPR_ERROR_NULL_HANDLE"
                   << "=" << WVPR_ERROR_NULL_HANDLE;
    return WVPR_ERROR_NULL_HANDLE;
}

// Gives the instance's code back unchanged, so 90003 from the instance is also 90003 for the
// caller. fn and what are joined without a separator, which is why each what starts with its own "
// | ".
int passed_up(const char* fn, const char* what, int code) {
    IVW_LOG(ERROR) << fn << what << " ERROR: ret = " << code;
    return code;
}

}  // namespace

// The settings go into the one CFG_VPR object of the process, not into an instance. They are
// dumped after init, so the log shows the values as init left them.
int wIvwVprInitialize(const char* path) {
    PerfLogRpt trace("wIvwVprInitialize");
    CFG_VPR& cfg = CFG_VPR::get_inst();
    cfg.init(path);
    IVW_LOG(INFO) << "wIvwVprInitialize"
                  << " | param: " << cfg.dump();
    return 0;
}

// Releases nothing: instances still alive have to go through wIvwVprDestroyInst.
int wIvwVprUninitialize() {
    PerfLogRpt trace("wIvwVprUninitialize");
    return 0;
}

int wIvwVprCreateInst(VprInst** out) {
    PerfLogRpt trace("wIvwVprCreateInst");
    // The handle refused here is the place to store the new instance. The test comes before the
    // allocation, so a refused call creates nothing. On success the caller owns the instance until
    // wIvwVprDestroyInst.
    if (out == nullptr) return null_handle();
    *out = new IVW::VprInst();
    return 0;
}

int wIvwVprDestroyInst(VprInst* inst) {
    PerfLogRpt trace("wIvwVprDestroyInst");
    if (inst == nullptr) return null_handle();
    delete inst;
    return 0;
}

int wIvwVprStart(VprInst* inst, IVW_VPR_SET* list, int count) {
    PerfLogRpt trace("wIvwVprStart");
    if (inst == nullptr) return null_handle();
    if (list == nullptr)
        return IVW::vpr_refuse("pResSet", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    // Tested after the list, so a null list with a count of 0 is reported as pResSet.
    if (count <= 0) return IVW::vpr_refuse("nRes>0", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    const int r = inst->start(list, count);
    if (r != 0) return passed_up("wIvwVprStart", " | IVW::VprInst start fail.", r);
    return 0;
}

int wIvwVprStop(VprInst* inst) {
    PerfLogRpt trace("wIvwVprStop");
    if (inst == nullptr) return null_handle();
    // The instance logs its own refusal; the caller still has to learn of it.
    return inst->stop();
}

int wIvwVprReset(VprInst* inst) {
    PerfLogRpt trace("wIvwVprReset");
    if (inst == nullptr) return null_handle();
    return inst->reset();
}

int wIvwVprPush(VprInst* inst, void* frontFrame, const short* scoreFrame) {
    PerfLogRpt trace("wIvwVprPush");
    if (inst == nullptr) return null_handle();
    // Both frame pointers go on as given, null included; frontFrame has to point to floats.
    const int r = inst->push(static_cast<const float*>(frontFrame), scoreFrame);
    if (r != 0) return passed_up("wIvwVprPush", " | IVW::VprInst push fail.", r);
    return 0;
}

int wIvwVprFlush(VprInst* inst, const char* wakeText) {
    PerfLogRpt trace("wIvwVprFlush");
    if (inst == nullptr) return null_handle();
    const int r = inst->flush(wakeText);
    if (r != 0) return passed_up("wIvwVprFlush", " | IVW::VprInst flush fail.", r);
    return 0;
}

int wIvwVprFeatureRead(VprInst* inst, char* buffer, int capacity, int* length) {
    PerfLogRpt trace("wIvwVprFeatureRead");
    if (inst == nullptr) return null_handle();
    // Starts from the caller's value, so a read that ends without setting written leaves *length
    // as it was. A null length only drops the count.
    int written = length != nullptr ? *length : 0;
    const int r = inst->read_ivector(buffer, capacity, written);
    if (length != nullptr) *length = written;
    return r;
}

int wIvwVprSetParameter(VprInst* inst, const char* key, const char* value) {
    PerfLogRpt trace("wIvwVprSetParameter");
    if (inst == nullptr) return null_handle();
    // A null key and a null value get different codes, so the caller can tell which one was
    // refused.
    if (key == nullptr) return IVW::vpr_refuse("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (value == nullptr)
        return IVW::vpr_refuse("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    const int r = inst->set_param(key, value);
    if (r != 0) return passed_up("wIvwVprSetParameter", " | IVW::VprInst set_param fail.", r);
    return 0;
}

int wIvwVprGetParameter(VprInst* inst, const char* key, char* buffer, int size) {
    PerfLogRpt trace("wIvwVprGetParameter");
    if (inst == nullptr) return null_handle();
    if (key == nullptr) return IVW::vpr_refuse("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (buffer == nullptr)
        return IVW::vpr_refuse("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    const int r = inst->get_param(key, buffer, size);
    if (r != 0) return passed_up("wIvwVprGetParameter", " | IVW::VprInst get_param fail.", r);
    return 0;
}

// Here 1 means success and 0 failure, the reverse of the other entry points, so a null handle must
// also give 0: a nonzero error code would read as a result.
int wIvwVprGetResult(VprInst* inst, char* buffer, int size) {
    PerfLogRpt trace("wIvwVprGetResult");
    if (inst == nullptr) {
        IVW_LOG(ERROR) << "wVprInst"
                       << " handle is NULL. "
                       << "false"
                       << "=" << 0;
        return 0;
    }
    if (buffer == nullptr) return IVW::vpr_refuse("pRlt", "false", 0);
    if (size == 0) return IVW::vpr_refuse("nLen", "false", 0);
    const int r = inst->get_result(buffer, size);
    // The instance's code survives only in the log: 90003 from get_result becomes 0 for the
    // caller, and 0 becomes 1.
    if (r != 0) {
        IVW_LOG(ERROR) << "wIvwVprGetResult"
                       << "IVW::VprInst get_result fail, ret=" << r << " ERROR: ret = " << 0;
        return 0;
    }
    return 1;
}
