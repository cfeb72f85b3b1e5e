/* The energy VAD module as the engine core reaches it: module set-up, and per instance the audio
 * in, the audio on which the detector has decided out, with its state. The module implements these
 * functions; the engine core calls them only through the variables of ivw_modules.h. 0 on success.
 * Threads: as the feature module (wfea_api.h). */
#ifndef IVW_WVAD_API_H
#define IVW_WVAD_API_H

#define WVAD_ERROR_ALREADY_INIT 40002  /* the module is initialised already */
#define WVAD_ERROR_NOT_INIT 40003      /* the module is not initialised */
#define WVAD_ERROR_ALREADY_START 40004 /* the instance runs */
#define WVAD_ERROR_NOT_START 40005     /* the instance does not run */
#define WVAD_ERROR_INVALID_PARA                                                                            \
    40006                                   /* null samples or buffer; a key the instance does not take; a \
                                             * write too far ahead of the reads */
#define WVAD_ERROR_INVALID_PARA_VALUE 40007 /* null key, value or buffer; a value that does not convert */
#define WVAD_ERROR_NULL_HANDLE 40008        /* null instance */
#define WVAD_ERROR_NULL_OUT 40009           /* null out-pointer (create), null instance (parameters) */
#define WVAD_ERROR_BUFFER_SMALL 40010       /* the buffer cannot hold the value */

/* States a read reports. */
#define VAD_STATE_NONE 0    /* nothing pending */
#define VAD_STATE_BEGIN 1   /* speech starts at nFrameID (moved back by up to 15 frames) */
#define VAD_STATE_SPEECH 2  /* speech continues */
#define VAD_STATE_END 3     /* speech ends; nFrameID is its last frame */
#define VAD_STATE_FLUSHED 4 /* the flushed audio is all out */

namespace IVW {
class VadInst;
}
using IVW::VadInst;

/* What one read reports: a 10 ms frame index (-1 when the state names none) and the state. */
typedef struct VadReadStatus {
    int nFrameID;
    int nVadState;
} VadReadStatus;

/* Reads [vad] from path; 40002 when already initialised. */
int wIvwVadInitialize(const char* path);
int wIvwVadUninitialize();
int wIvwVadCreateInst(VadInst** out);
int wIvwVadDestroyInst(VadInst* inst);
/* Keys beginning "wvad_param_" and "wvad_param_sid". */
int wIvwVadSetParameter(VadInst* inst, const char* key, const char* value);
int wIvwVadGetParameter(VadInst* inst, const char* key, char* buffer, int size);
int wIvwVadStart(VadInst* inst);
int wIvwVadStop(VadInst* inst);
/* Queues audio for the detector. The detector holds 40 frames: a write that would leave frames the
 * next reads still need (40 - wvad_param_nEndGap frames ahead of them, 10 by default) is refused. */
int wIvwVadWrite(VadInst* inst, const char* samples, int bytes);
/* Ends the audio: the following reads report the end of speech and then VAD_STATE_FLUSHED. */
int wIvwVadFlush(VadInst* inst);
/* Copies up to capacity bytes of decided audio into buffer, their number to *got, and the state. */
int wIvwVadRead(VadInst* inst, char* buffer, int capacity, int* got, VadReadStatus* status);

#endif
