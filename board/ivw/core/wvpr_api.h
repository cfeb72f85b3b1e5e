/* The voiceprint module as the engine core reaches it: module set-up, and per instance start with
 * its resource list, frames in, scoring, the speaker vector and the result text out. The module
 * implements these functions; the engine core calls them only through the variables of
 * ivw_modules.h. 0 on success unless said otherwise. Threads: as the feature module (wfea_api.h). */
#ifndef IVW_WVPR_API_H
#define IVW_WVPR_API_H

#include "wfea_api.h"

#define WVPR_ERROR_ALREADY_START 90002      /* start of a started instance */
#define WVPR_ERROR_NOT_START 90003          /* the instance does not run */
#define WVPR_ERROR_INVALID_PARA 90004       /* null name or buffer; an unmatched special name */
#define WVPR_ERROR_INVALID_PARA_VALUE 90005 /* null value or list; a count not above 0 */
#define WVPR_ERROR_NULL_HANDLE 90006        /* null instance or out-pointer */
#define WVPR_ERROR_NULL_BUFFER WVPR_ERROR_INVALID_PARA
#define WVPR_ERROR_INVALID_LIST WVPR_ERROR_INVALID_PARA_VALUE

/* A voiceprint instance; its layout is the module's. */
namespace IVW {
class VprInst;
}
using IVW::VprInst;

/* One entry of an instance's voiceprint list: a bound resource's loaded structure, its category
 * name and the caller's resource number. */
typedef struct IVW_VPR_SET {
    void* pData;
    char szType[IVW_SET_TYPE_SIZE];
    int nResID;
} IVW_VPR_SET;

/* Reads [vpr]; always 0. */
int wIvwVprInitialize(const char* path);
/* Always 0. */
int wIvwVprUninitialize();
int wIvwVprCreateInst(VprInst** out);
int wIvwVprDestroyInst(VprInst* inst);
/* Keys beginning "wvpr_param_" and "wvpr_param_sid"; "wvpr_param_nIvectorType" reads as the text of
 * an integer (0 the i-vector model). */
int wIvwVprSetParameter(VprInst* inst, const char* key, const char* value);
int wIvwVprGetParameter(VprInst* inst, const char* key, char* buffer, int size);
int wIvwVprStart(VprInst* inst, IVW_VPR_SET* list, int count);
int wIvwVprStop(VprInst* inst);
/* Adds one frame: a front frame (wfea_api.h) and the score frame of the same time, or null. */
int wIvwVprPush(VprInst* inst, void* frontFrame, const short* scoreFrame);
/* Copies the speaker vector (32-bit floats) and one zero byte behind it into buffer, its byte count
 * to *length; writes nothing and gives 0 without a speaker-vector model. */
int wIvwVprFeatureRead(VprInst* inst, char* buffer, int capacity, int* length);
/* Scores the speech so far, restricted to the keyword span of wakeText when it is not null. */
int wIvwVprFlush(VprInst* inst, const char* wakeText);
/* Clears the gathered speech and leaves the instance stopped; 90003 when it was not started. */
int wIvwVprReset(VprInst* inst);
/* Writes the result text (at most size - 1 characters and a NUL) and returns 1; 0 when there is
 * none, for a null instance or buffer, a size below 2, or any failure of the instance. */
int wIvwVprGetResult(VprInst* inst, char* buffer, int size);

#endif
