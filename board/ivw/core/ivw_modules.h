/* The engine core's view of its modules: one function-pointer variable per module function (named
 * after it with a trailing underscore), bound once by wIvwInitialize and never cleared, and the
 * process-wide objects the manager made. Engine code reaches a module only through these.
 * IVW::init_mutex guards the pointers below while wIvwInitialize and wIvwUninitialize change them;
 * the other operations read them without a lock and must not run concurrently with those two. */
#ifndef IVW_MODULES_H
#define IVW_MODULES_H

#include "aesenc.h"
#include "ivw_type.h"
#include "perf_log.h"
#include "wdec_api.h"
#include "wfea_api.h"
#include "wres_api.h"
#include "wvad_api.h"
#include "wvpr_api.h"

#define IVW_MODULE_VAR(fn) extern decltype(&fn) fn##_;

#define IVW_FEA_FAMILY(X)  \
    X(wIvwFeaInitialize)   \
    X(wIvwFeaUninitialize) \
    X(wIvwFeaCreateInst)   \
    X(wIvwFeaDestroyInst)  \
    X(wIvwFeaSetParameter) \
    X(wIvwFeaGetParameter) \
    X(wIvwFeaStart)        \
    X(wIvwFeaStop)         \
    X(wIvwFeaAudioWrite)   \
    X(wIvwFeaFeatureRead)  \
    X(wIvwFeaReadFrontFea) \
    X(wIvwFeaFlush)        \
    X(wIvwFeaReset)        \
    X(wIvwFeaSetParam)     \
    X(wIvwFeaGetParam)
#define IVW_RES_FAMILY(X) X(createResMgr) X(destroyResMgr)
#define IVW_VAD_FAMILY(X)  \
    X(wIvwVadInitialize)   \
    X(wIvwVadUninitialize) \
    X(wIvwVadCreateInst)   \
    X(wIvwVadDestroyInst)  \
    X(wIvwVadSetParameter) \
    X(wIvwVadGetParameter) \
    X(wIvwVadStart)        \
    X(wIvwVadStop)         \
    X(wIvwVadWrite)        \
    X(wIvwVadFlush)        \
    X(wIvwVadRead)
#define IVW_VPR_FAMILY(X)  \
    X(wIvwVprInitialize)   \
    X(wIvwVprUninitialize) \
    X(wIvwVprCreateInst)   \
    X(wIvwVprDestroyInst)  \
    X(wIvwVprSetParameter) \
    X(wIvwVprGetParameter) \
    X(wIvwVprStart)        \
    X(wIvwVprStop)         \
    X(wIvwVprPush)         \
    X(wIvwVprFeatureRead)  \
    X(wIvwVprFlush)        \
    X(wIvwVprReset)        \
    X(wIvwVprGetResult)
#define IVW_DEC_FAMILY(X) X(wIvwDecInitialize) X(wIvwDecUninitialize)
#define IVW_AES_FAMILY(X) X(wAesCreateInst) X(wAesDestroyInst)

IVW_FEA_FAMILY(IVW_MODULE_VAR)
IVW_RES_FAMILY(IVW_MODULE_VAR)
IVW_VAD_FAMILY(IVW_MODULE_VAR)
IVW_VPR_FAMILY(IVW_MODULE_VAR)
IVW_DEC_FAMILY(IVW_MODULE_VAR)
IVW_AES_FAMILY(IVW_MODULE_VAR)

namespace IVW {

/* Serialises wIvwInitialize and wIvwUninitialize (recursive). */
extern fast_mutex init_mutex;
/* The manager, or null while the engine is down. */
extern IvwInterface* pGlobalIvwMgr;
/* The resource manager. */
extern IRes_mgr* pGlobalResMgr;
/* The decoder factory. */
extern DecInterface* pGlobalDecMgr;

}  // namespace IVW

#endif
