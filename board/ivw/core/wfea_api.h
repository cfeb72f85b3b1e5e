/* The feature front-end module as the engine core reaches it: module set-up and its global
 * parameters, and per instance start, audio, the ready score frames and front frames, flush and
 * reset. The module implements these functions; the engine core calls them only through the
 * variables of ivw_modules.h. Every function returns 0 on success unless it says otherwise.
 * Threads: the module-wide functions run under the engine manager's lock; an instance belongs to
 * the thread of its engine instance. */
#ifndef IVW_WFEA_API_H
#define IVW_WFEA_API_H

#define WFEA_ERROR_ALREADY_START                                                                          \
    20002                                   /* start or set of a started instance, stop of a stopped one, \
                                             * any call on an instance never started */
#define WFEA_ERROR_INVALID_PARA 20003       /* null name, key or samples; a key the instance does not take */
#define WFEA_ERROR_INVALID_PARA_VALUE 20004 /* null value, buffer or list; a refused value, list or type */
#define WFEA_ERROR_NULL_HANDLE 20005        /* null instance or out-pointer */
#define WFEA_ERROR_BUFFER_SMALL 20006       /* the value does not fit the caller's buffer */
#define WFEA_ERROR_SET_PARAM 20007          /* a global parameter the settings refuse to set */
#define WFEA_ERROR_GET_PARAM 20008          /* a global parameter the settings refuse to read */

/* Size of a front-frame kind name ("qh_fb24", "fb_40", "fb_64") and of a list entry's kind. */
#define IVW_SET_TYPE_SIZE 16

/* A feature instance; its layout is the module's. */
namespace IVW {
class FeaInstBase;
}
using IVW::FeaInstBase;

/* One entry of an instance's scoring-model list: the bound model's loaded structure, the kind
 * ("MLP_DNN") and the caller's resource number. */
typedef struct tagIVW_FEA_SET {
    const void* pModel;
    char szType[IVW_SET_TYPE_SIZE];
    int nResID;
} tagIVW_FEA_SET;

/* The scorer's resource entry the feature instance builds from each tagIVW_FEA_SET entry. */
typedef struct MLP_RES_SET {
    const void* pData;
    int nResID;
} MLP_RES_SET;

/* Binds the scoring module and initialises it with path, then reads [fea]; the scoring module's
 * failure code is returned unchanged. */
int wIvwFeaInitialize(const char* path);
/* Uninitialises the scoring module; always 0. */
int wIvwFeaUninitialize();
/* Global feature parameters ("wfea_param_", "wmlp_param_" keys) as text. */
int wIvwFeaSetParam(const char* name, const char* value);
int wIvwFeaGetParam(const char* name, char* value, int size);

int wIvwFeaCreateInst(FeaInstBase** out);
int wIvwFeaDestroyInst(FeaInstBase* inst);
/* Starts with count model entries (1 in modes 0-2, 0 in mode 3). */
int wIvwFeaStart(FeaInstBase* inst, const tagIVW_FEA_SET* list, int count);
int wIvwFeaStop(FeaInstBase* inst);
/* Appends 16-bit PCM and computes every frame that becomes complete. This, flush and reset answer
 * 20002 for an instance that was never started (it has no feature chain yet). */
int wIvwFeaAudioWrite(FeaInstBase* inst, const char* samples, int bytes);
/* Stores pointers to at most max ready score frames (one scaled score per model output, valid
 * until the next call) and returns their number; 0 when none is ready or inst is null. */
int wIvwFeaFeatureRead(FeaInstBase* inst, const short** frames, int max);
/* Hands out the oldest queued front frame of kind ("qh_fb24": 24 values, "fb_40": 40, "fb_64": 64,
 * each a 32-bit fixed-point number with 14 fraction bits) and returns 1; 0 when none is queued,
 * for a null instance or an unknown kind. */
int wIvwFeaReadFrontFea(FeaInstBase* inst, void** frame, const char* kind);
/* Pushes the audio still held through the front-end so that its last frames become ready. */
int wIvwFeaFlush(FeaInstBase* inst);
/* Clears the front-end state for a new utterance. */
int wIvwFeaReset(FeaInstBase* inst);
/* Instance parameters: keys beginning "wfea_param_" or "wmlp_param_", and "wfea_param_sid". */
int wIvwFeaSetParameter(FeaInstBase* inst, const char* key, const char* value);
int wIvwFeaGetParameter(FeaInstBase* inst, const char* key, char* buffer, int size);

#endif
