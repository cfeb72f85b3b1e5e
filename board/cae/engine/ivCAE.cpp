// The array engine's flat function interface: checks every argument and the handle's tag, then
// hands the call to the CAEEngine behind the handle. Nothing is thrown across it.
#include "ivCAE.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ivCAEEngine.h"

namespace {

// Wraps one CAEEngine in a heap record that carries a tag and serves as the opaque handle.
// CAECreate builds and initialises it, CAEAppendAudioData stores a block, a run step processes
// that block, and CAEDel destroys the record. The two-thread form splits the step: Thread1 fills a
// caller's block and Thread2 finishes it. Arguments are checked before the tag, and the tag before
// the engine is touched. Exceptions caught from the engine become CAE_ERR_INIT.
constexpr ivInt32 kModelSlot = 0;  // the neural suppression network's model
constexpr ivInt32 kMaxSlot = 3;    // slots 1..3 name models this engine does not build
constexpr ivInt32 kNoChiefBeam = -1;
// CAEAppendAudioData limits its count by CAE_FRAME_SAMPLES while the engine sizes its buffers by
// kFrame, so a larger interface value would overrun them.
static_assert(CAE_FRAME_SAMPLES == CAEEngine::kFrame, "the interface's block is the engine's");

// A plain cast with no check. Reading the tag dereferences the handle, so callers must rule out
// null first.
CAEHandleRecord *Record(ivHandle h) { return static_cast<CAEHandleRecord *>(h); }

// A non-null handle whose tag says it is a live engine.
bool TagOk(ivHandle h) { return Record(h)->nTag == CAE_HANDLE_TAG; }

// Shared by CAEDel and the failure path of CAECreate. The engine was built by placement new inside
// calloc memory, so its destructor is called by hand and the memory goes back through free, not
// delete.
void Destroy(CAEHandleRecord *rec) {
    rec->engine.EngineUninit();
    rec->nTag = 0;
    rec->engine.~CAEEngine();
    std::free(rec);
}

}  // namespace

extern "C" {

// Writes *phCAE only on success, so after a failure the caller's variable keeps its old value. A
// null argument gives CAE_ERR_INVALID_PARAM. Other failures give CAE_ERR_INIT, and the engine's
// own code is not passed on.
ivStatus CAECreate(ivHandle *phCAE, ivCStr sConfig) {
    if (phCAE == nullptr || sConfig == nullptr) return CAE_ERR_INVALID_PARAM;
    void *mem = std::calloc(1, sizeof(CAEHandleRecord));
    if (mem == nullptr) return CAE_ERR_INIT;
    CAEHandleRecord *rec = static_cast<CAEHandleRecord *>(mem);
    try {
        // If the constructor throws there is no engine to destroy, so only the memory is released.
        // Later failures must go through Destroy.
        new (&rec->engine) CAEEngine();
    } catch (...) {
        std::free(mem);
        return CAE_ERR_INIT;
    }
    rec->nTag = CAE_HANDLE_TAG;
    int rc;
    try {
        rc = rec->engine.EngineInit(sConfig);
    } catch (...) {
        rc = CAE_ERR_INIT;
    }
    if (rc != 0) {
        // EngineInit may have stopped halfway. Destroy runs EngineUninit, which releases the
        // stages built before the stop.
        Destroy(rec);
        return CAE_ERR_INIT;
    }
    *phCAE = rec;
    return CAE_SUCCESS;
}

// Loads the network's model, once per engine. Slot 4 is an invalid parameter, while slots 1 to 3
// and negative ones pass the first check and give CAE_ERR_INIT.
ivStatus CAEAddResource(ivHandle hCAE, ivInt32 nSlot, const char *pData, ivUInt32 nSize) {
    if (nSlot > kMaxSlot || hCAE == nullptr || pData == nullptr || nSize == 0) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    if (nSlot != kModelSlot) return CAE_ERR_INIT;
    MlpAES2MicTV *net = Record(hCAE)->engine.pMlpNet;
    if (net == nullptr || net->bLoaded) return CAE_ERR_INIT;
    try {
        if (net->LoadModel(pData, nSize) != 0) return CAE_ERR_INIT;
    } catch (...) {
        return CAE_ERR_INIT;
    }
    // Set only after a successful load, so a failed one does not block another attempt.
    net->bLoaded = true;
    return CAE_SUCCESS;
}

// Takes interleaved floats, microphones then references in each frame. Each call writes from the
// start of the input buffers, so a second call before a run step replaces the first block's frames
// instead of adding to them. A count of zero or less copies nothing and still succeeds.
ivStatus CAEAppendAudioData(ivHandle hCAE, ivCPointer pData, ivInt16 nFrames) {
    if (hCAE == nullptr || pData == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    // The input buffers hold one block of CAE_FRAME_SAMPLES frames.
    if (nFrames > CAE_FRAME_SAMPLES) return CAE_ERR_INVALID_PARAM;
    if (nFrames > 0) Record(hCAE)->engine.AppendAudio(static_cast<const float *>(pData), nFrames);
    return CAE_SUCCESS;
}

ivStatus CAERunStep(ivHandle hCAE, ivPInt16 *ppOut, ivPInt16 pnSamples, ivPInt16 pnChannels) {
    if (hCAE == nullptr || ppOut == nullptr || pnSamples == nullptr || pnChannels == nullptr)
        return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    try {
        return Record(hCAE)->engine.EngineRunStep(ppOut, pnSamples, pnChannels);
    } catch (...) {
        return CAE_ERR_INIT;  // only the diagnostic dumps allocate, on first use
    }
}

// pParam is the caller's block, which this half fills and CAERunStep_Thread2 later reads. Its size
// cannot be checked here: it must hold the spectra, the echo flag and the hop records that ViewsOf
// lays out.
ivStatus CAERunStep_Thread1(ivHandle hCAE, ivPointer pParam) {
    if (hCAE == nullptr || pParam == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    try {
        return Record(hCAE)->engine.EngineRunStep_Thread1(pParam);
    } catch (...) {
        return CAE_ERR_INIT;
    }
}

ivStatus CAERunStep_Thread2(ivHandle hCAE, ivPointer pParam, ivPointer *ppOut, ivPInt16 pnSamples,
                            ivPInt16 pnChannels) {
    if (hCAE == nullptr || ppOut == nullptr || pParam == nullptr || pnSamples == nullptr || pnChannels == nullptr)
        return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    // The engine writes through a short **, the interface offers a void pointer, so the result
    // passes through a local. If the step throws, *ppOut is left as it was.
    short *out = nullptr;
    try {
        const ivStatus rc = Record(hCAE)->engine.EngineRunStep_Thread2(pParam, &out, pnSamples, pnChannels);
        *ppOut = out;
        return rc;
    } catch (...) {
        return CAE_ERR_INIT;
    }
}

// Frees the record, so the handle must not be used again, and no other call may still be running
// on it.
ivStatus CAEDel(ivHandle hCAE) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    Destroy(Record(hCAE));
    return CAE_SUCCESS;
}

// Unknown parameters are accepted and ignored, even with a null value. A beam out of range is
// ignored too: with six beams, 0 to 5 and -1 are stored, while 6 changes nothing and still returns
// CAE_SUCCESS.
ivStatus CAESetParam(ivHandle hCAE, ivUInt32 nParamId, ivCPointer pValue) {
    const bool known = nParamId == CAE_PARAM_CHIEF_BEAM || nParamId == CAE_PARAM_DUMP_DIR;
    if (hCAE == nullptr || (known && pValue == nullptr)) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    CAEEngine &e = Record(hCAE)->engine;
    if (nParamId == CAE_PARAM_CHIEF_BEAM) {
        ivInt32 beam;
        // Copied bytewise because the caller's pointer is untyped and need not be aligned for an
        // ivInt32.
        std::memcpy(&beam, pValue, sizeof beam);
        if (beam == kNoChiefBeam || (beam >= 0 && beam < e.nBeam)) e.caeConfig.nChiefBeam = beam;
    } else if (nParamId == CAE_PARAM_DUMP_DIR) {
        try {
            e.stft.sDumpDir = static_cast<const char *>(pValue);
        } catch (...) {
            return CAE_ERR_INIT;
        }
    }
    return CAE_SUCCESS;
}

// Only the version is answered. Other parameters succeed and leave pBuf untouched.
ivStatus CAEGetParam(ivHandle hCAE, ivUInt32 nParamId, char *pBuf, ivUInt32 nSize) {
    if (hCAE == nullptr || (nParamId == CAE_PARAM_VERSION && pBuf == nullptr)) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    if (nParamId != CAE_PARAM_VERSION) return CAE_SUCCESS;
    const std::string &v = Record(hCAE)->engine.sVersion;
    // The text is never cut short: the 23-character version string needs a buffer of at least 24
    // bytes.
    if (nSize < v.size() + 1) return CAE_ERR_INVALID_PARAM;
    std::memcpy(pBuf, v.c_str(), v.size() + 1);
    return CAE_SUCCESS;
}

ivStatus CAEGetAngle_Beam(ivHandle hCAE, ivInt32 *pAngle, ivInt32 *pRegion) {
    if (hCAE == nullptr || pAngle == nullptr || pRegion == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    const CAEEngine &e = Record(hCAE)->engine;
    if (e.pDoaRing == nullptr) return CAE_ERR_INVALID_HANDLE;
    e.AngleAndRegion(pAngle, pRegion);
    return CAE_SUCCESS;
}

// pSum and pNewest may each be null when the caller does not want that value.
ivStatus CAEGetBeamPower(ivHandle hCAE, ivInt32 nBeam, float *pSum, float *pNewest) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    const CAEEngine &e = Record(hCAE)->engine;
    if (e.pBeamPower == nullptr || e.nPowerHist <= 0) return CAE_ERR_INVALID_HANDLE;
    // The history holds the engine's fixed beams only.
    if (nBeam < 0 || nBeam >= e.nBeam) return CAE_ERR_INVALID_PARAM;
    e.BeamPower(nBeam, pSum, pNewest);
    return CAE_SUCCESS;
}

// pInfo must point to a tagBeamInfor. nBeam counts output beams here, not the fixed beams that
// CAEGetBeamPower takes.
ivStatus CAEGetBeamStatus(ivHandle hCAE, ivPointer pInfo, ivInt16 nBeam) {
    if (hCAE == nullptr || pInfo == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    CAEEngine &e = Record(hCAE)->engine;
    // The selection histories hold the output beams only.
    if (nBeam < 0 || nBeam >= e.nOut) return CAE_ERR_INVALID_PARAM;
    tagBeamInfor *info = static_cast<tagBeamInfor *>(pInfo);
    info->nPhysical = e.multiGsc.Search_index(nBeam);
    info->fPower = e.multiGsc.get_channel_power(nBeam);
    info->beam = nBeam;
    info->is_power_max = e.multiGsc.Is_power_max(nBeam);
    return CAE_SUCCESS;
}

// The request is read and written: window lengths outside the engine's limits are replaced in it,
// so the caller can see which ones were used.
ivStatus CAEGetAngleByWakeUP(ivHandle hCAE, ivPointer pRequest, ivPInt16 pAngle) {
    if (hCAE == nullptr || pRequest == nullptr || pAngle == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    TCAEInforDOA *req = static_cast<TCAEInforDOA *>(pRequest);
    return Record(hCAE)->engine.AngleByWakeUp(&req->Len_WakeUP, &req->Len_KickOff, req->Chief_Beam, pAngle);
}

// Window lengths in the request may be replaced, as in CAEGetAngleByWakeUP. pResult must point to
// a TCAEWakeDirection and is filled only on success.
ivStatus CAEGetWakeUpDirection(ivHandle hCAE, ivPointer pRequest, ivPointer pResult) {
    if (hCAE == nullptr || pRequest == nullptr || pResult == nullptr) return CAE_ERR_INVALID_PARAM;
    if (!TagOk(hCAE)) return CAE_ERR_INVALID_HANDLE;
    TCAEInforDOA *req = static_cast<TCAEInforDOA *>(pRequest);
    return Record(hCAE)->engine.WakeUpDirection(&req->Len_WakeUP, &req->Len_KickOff, req->Chief_Beam,
                                                static_cast<TCAEWakeDirection *>(pResult));
}

}  // extern "C"
