// The rebuild of enrollment-audio resources through a temporary engine instance.
#include "ivw_res_helper.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <soundtouch/SoundTouch.h>

#include "auto_clean.h"
#include "ivw_cfg.h"
#include "ivw_res_parser.h"
#include "log/logging.h"
#include "perf_log.h"

namespace IVW {

// The order here is the order of the extra vectors in the result. A change of -50 percent halves
// the tempo and so doubles the length; 50 plays one and a half times as fast and leaves about two
// thirds.
const int convertSpeedArr[2] = {-50, 50};

namespace {

// Logs and hands back the code in one step, so that a precondition check can be a single return.
int null_para(const char* name) {
    IVW_LOG(ERROR) << "para " << name << " is NULL. "
                   << "WIVW_ERROR_INVALID_PARA"
                   << "=" << WIVW_ERROR_INVALID_PARA;
    return WIVW_ERROR_INVALID_PARA;
}

std::string type_of(const IVW_RES_SET& s) { return std::string(s.szType, strnlen(s.szType, IVW_RES_TYPE_SIZE)); }

}  // namespace

// pCursor marks the next free byte of buffer_: processAudio moves it past each accepted result and
// process puts it back.
IvwResHelperMgr::IvwResHelperMgr() : pCursor(nullptr), buffer_(new char[kBufferSize]) {
    pCursor = buffer_;
    memset(szRltType, 0, sizeof(szRltType));
}

// Ends the life of the content handed out through ppOut, so a caller that keeps it must copy it
// first.
IvwResHelperMgr::~IvwResHelperMgr() { delete[] buffer_; }

// Turns the resource category into the result name that processAudio asks the instance for, and
// into the parameters that process sets before the first start. Any category but these two is
// refused before an instance is created.
int IvwResHelperMgr::extract(void* pHandle, const IVW_RES_SET& resSet, const char* data, unsigned len, char** ppOut,
                             int& resLen, const IVW_RES_SET* resDependSet, unsigned nDependRes) {
    PerfLogRpt trace("extract");
    std::map<std::string, std::string> params;
    const std::string type = type_of(resSet);
    int kind = IvwResTypePaser::parser_res_type(type.c_str());
    if (kind >= 0 && type == "IVW_IVECTOR") {
        // szRltType has 16 bytes: this name takes 13 with its NUL, the one below 14. A longer name
        // needs a larger field.
        strcpy(szRltType, "rlt_vpr_ivec");
    } else if (kind >= 0 && type == "IVW_SPEECH") {
        strcpy(szRltType, "rlt_dec_state");
        params["wdec_param_bFillerDec"] = "true";
    } else {
        IVW_LOG(ERROR) << "extract"
                       << " | res type: " << type << " is NOT support."
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    return process(pHandle, params, resSet, data, len, ppOut, resLen, resDependSet, static_cast<int>(nDependRes));
}

// Sends the audio, and with simulation on its two tempo copies, through one instance. Each result
// lands directly behind the previous one, so ppOut gets one block: three vectors of 500 bytes give
// resLen 1500. The next call on the same object overwrites the block. When a pass fails, ppOut is
// untouched but resLen may already count earlier passes, so use them only after a return of 0.
int IvwResHelperMgr::process(void* pHandle, const std::map<std::string, std::string>& params, const IVW_RES_SET& resSet,
                             const char* data, unsigned len, char** ppOut, int& resLen, const IVW_RES_SET* resDependSet,
                             int nDependRes) {
    PerfLogRpt trace("process");
    if (pHandle == nullptr) return null_para("pHandle!=NULL");
    if (data == nullptr) return null_para("data!=NULL");
    if (len == 0) return null_para("len > 0");
    IvwInterface* mgr = static_cast<IvwInterface*>(pHandle);
    spIvw::AutoClean undo;
    resLen = 0;
    IvwInstBase* inst = nullptr;
    int r = mgr->wIvwCreate(&inst);
    undo.reg(std::function<void()>([mgr, &inst] {
        if (inst != nullptr) mgr->wIvwDestroy(inst);
    }));
    // A success code without an instance becomes an error, so the calls below can rely on inst.
    if (r != 0 || inst == nullptr) {
        if (r == 0) r = WIVW_ERROR_NULL_HANDLE;
        IVW_LOG(ERROR) << "process"
                       << " | Create IVW instance fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    int combined = 0;
    // The codes are ORed: nonzero says that some call failed, but different codes blend, 10003 and
    // 10004 into 10007.
    for (const auto& p : params) combined |= inst->wIvwSetParameter(p.first.c_str(), p.second.c_str());
    if (combined != 0) {
        IVW_LOG(ERROR) << "process"
                       << " | pIvwInst->wIvwSetParameter error, ret= " << combined << " ERROR: ret = " << combined;
        return combined;
    }
    char* const start = pCursor;
    // Restores pCursor on every way out, success included: the next call has the same room again,
    // while the bytes written stay readable through ppOut.
    struct Rewind {
        IvwResHelperMgr* self;
        char* at;
        ~Rewind() { self->pCursor = at; }
    } rewind{this, start};
    int rltLen = 0;
    r = processAudio(inst, resSet, data, len, rltLen, resDependSet, nDependRes);
    if (r != 0) {
        IVW_LOG(ERROR) << "process"
                       << " | processAudio fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    resLen += rltLen;
    if (CFG_IVW::get_inst().wivw_param_bUseRegisSimulation && strncmp(szRltType, "rlt_vpr_ivec", 12) == 0) {
        for (int tempo : convertSpeedArr) {
            unsigned count = 0;
            // The buffer holds len samples (twice the audio's): the slower copy fills it.
            std::vector<short> out(len);
            convertAudio(data, len, out.data(), len, count, tempo);
            // convertAudio counts samples and processAudio takes bytes, hence count * 2. The
            // instance can be started again because the previous pass stopped it.
            r = processAudio(inst, resSet, reinterpret_cast<const char*>(out.data()), count * 2, rltLen, resDependSet,
                             nDependRes);
            if (r != 0) {
                IVW_LOG(ERROR) << "process"
                               << " | processAudio fail, ret = " << r << " ERROR: ret = " << r;
                return r;
            }
            resLen += rltLen;
        }
    }
    *ppOut = start;
    // Destroyed explicitly so that a failure reaches the caller.
    r = mgr->wIvwDestroy(inst);
    inst = nullptr;
    if (r != 0) {
        IVW_LOG(ERROR) << "process"
                       << " | Destroy IVW instance fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    undo.release();
    return 0;
}

int IvwResHelperMgr::processAudio(IvwInstBase* pIvwInst, const IVW_RES_SET& resSet, const char* data, unsigned len,
                                  int& rltLen, const IVW_RES_SET* resDependSet, int nDependRes) {
    spIvw::AutoClean undo;
    int r = pIvwInst->wIvwSetParameter("wivw_param_sid", "register_wav");
    if (r != 0) {
        IVW_LOG(ERROR) << "processAudio"
                       << " | pIvwInst->wIvwSetParameter error, ret= " << r << " ERROR: ret = " << r;
        return r;
    }
    std::vector<IVW_RES_SET> list(static_cast<size_t>(std::max(nDependRes, 0)) + 1);
    // Zeroing first and copying at most 15 characters leaves every key NUL-terminated.
    auto copy_key = [](const IVW_RES_SET& from, IVW_RES_SET& to) {
        memset(&to, 0, sizeof(to));
        to.nResID = from.nResID;
        memcpy(to.szType, from.szType, strnlen(from.szType, IVW_RES_TYPE_SIZE - 1));
    };
    copy_key(resSet, list[0]);
    for (int i = 0; i < nDependRes && resDependSet != nullptr; ++i) copy_key(resDependSet[i], list[i + 1]);
    r = pIvwInst->wIvwStart(list.data(), static_cast<int>(list.size()));
    // Registered before r is checked, so a failed start is followed by a stop too; the binder
    // keeps what a failed start bound until then.
    undo.reg(std::function<void()>([pIvwInst] { pIvwInst->wIvwStop(); }));
    if (r != 0) {
        IVW_LOG(ERROR) << "processAudio"
                       << " | wIvwStart_ error, ret= " << r << " ERROR: ret = " << r;
        return r;
    }
    // Bytes in 10 ms of 16-bit mono: 16000 * 2 / 100 = 320. The minimum of 2 keeps the loop
    // advancing at a tiny configured rate.
    const unsigned piece = static_cast<unsigned>(std::max(CFG_IVW::get_inst().wivw_param_sampleRate * 2 / 100, 2));
    int combined = 0;
    unsigned at = 0;
    for (; at < len; at += piece)
        combined |= pIvwInst->wIvwWrite(data + at, static_cast<int>(std::min(piece, len - at)), 0);
    // An empty write with the stop flag ends the audio; it is sent even if an earlier piece
    // failed.
    combined |= pIvwInst->wIvwWrite(data + len, 0, 1);
    if (combined != 0) {
        IVW_LOG(ERROR) << "processAudio"
                       << " | pIvwInst->wIvwWrite fail."
                       << " ERROR: ret = " << combined;
        return combined;
    }
    rltLen = 0;
    const int room = static_cast<int>(kBufferSize - (pCursor - buffer_));
    r = pIvwInst->wIvwGetResult(szRltType, pCursor, room, rltLen);
    // A result that fills the room exactly is refused as well, so all passes of one process call
    // together hold at most 4095 bytes.
    if (r == 0 && (rltLen < 1 || rltLen >= room)) r = WIVW_ERROR_NO_RESULT;
    if (r != 0) {
        IVW_LOG(ERROR) << "processAudio"
                       << " | pIvwInst->wIvwGetResult fail."
                       << " ERROR: ret = " << r;
        rltLen = 0;
        return r;
    }
    // Only an accepted result moves the cursor; the next pass writes behind it.
    pCursor += rltLen;
    r = pIvwInst->wIvwStop();
    if (r != 0) {
        IVW_LOG(ERROR) << "processAudio"
                       << " | pIvwInst->wIvwStop fail, ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    undo.release();
    return 0;
}

int IvwResHelperMgr::convertAudio(const char* data, unsigned len, short* pOut, unsigned outCapacity, unsigned& outCount,
                                  int tempo) {
    soundtouch::SoundTouch st;
    st.setChannels(1);
    st.setSampleRate(static_cast<unsigned>(std::max(CFG_IVW::get_inst().wivw_param_sampleRate, 1)));
    st.setTempoChange(static_cast<double>(tempo));
    // The library works on float samples here: scale to [-1, 1) and back.
    const unsigned n = len / 2;
    std::vector<soundtouch::SAMPLETYPE> in(n);
    for (unsigned i = 0; i < n; ++i) {
        short s;
        // data is a byte pointer without guaranteed alignment, so the sample is copied rather than
        // read through a short pointer. An odd last byte of the audio is ignored.
        memcpy(&s, data + 2 * i, 2);
        in[i] = static_cast<soundtouch::SAMPLETYPE>(s) / 32768.0f;
    }
    st.putSamples(in.data(), n);
    // Pushes out the samples the library still holds back; without it the end of the audio would
    // be missing.
    st.flush();
    outCount = 0;
    std::vector<soundtouch::SAMPLETYPE> chunk(4096);
    for (;;) {
        unsigned got = st.receiveSamples(chunk.data(), static_cast<unsigned>(chunk.size()));
        if (got == 0) break;
        // Samples beyond outCapacity are dropped, yet the outer loop still drains the library.
        for (unsigned i = 0; i < got && outCount < outCapacity; ++i) {
            float v = chunk[i] * 32768.0f;
            // A sample of 1.0 scales to 32768, one more than a short can hold, so it becomes
            // 32767.
            v = std::min(32767.0f, std::max(-32768.0f, v));
            pOut[outCount++] = static_cast<short>(v);
        }
    }
    return 0;
}

}  // namespace IVW
