/* The array engine's flat function interface: opaque handles, ivStatus results (CAE_SUCCESS,
 * CAE_ERR_INIT, CAE_ERR_INVALID_PARAM, CAE_ERR_INVALID_HANDLE of ivCAETypes.h).
 * Every function checks its pointers and ranges first (CAE_ERR_INVALID_PARAM), then the handle's
 * tag (CAE_ERR_INVALID_HANDLE); a failed check changes nothing. The engine starts no threads and
 * takes no locks: calls on one handle must not overlap; different handles share nothing. */
#ifndef IV_CAE_H
#define IV_CAE_H

#include "ivCAETypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frames of one block: CAEAppendAudioData takes at most this many, the steps process this many. */
#define CAE_FRAME_SAMPLES 512

/* Bytes of the block CAERunStep_Thread1 fills and CAERunStep_Thread2 reads (a CAEThreadParam of
 * ivCAEThreadParam.h): callers allocate at least this many, 4-byte aligned. */
#define CAE_STEP1_BLOCK_BYTES 174916

/* Creates an engine from an ini file path or the ini text itself; the handle goes to *phCAE.
 * CAE_ERR_INIT (nothing written to *phCAE) when a value would overrun a buffer or break the array's
 * geometry (the key and its value are named in an [ERROR] line on stdout) or a stage cannot be
 * built. A value the engine replaces anyway (the microphone and output counts, the echo level, the
 * prediction order, the network's bin count) does not refuse the engine: out of its range it gets a
 * [WARN] line naming the key, the value read and the value used. A configuration that
 * holds no setting (a path that cannot be opened or read, an empty or binary file) is named in an
 * [ERROR] line and the engine is built from the defaults. */
ivStatus CAECreate(ivHandle* phCAE, ivCStr sConfig);

/* Loads a resource blob into a slot (0: the neural suppression network's model; copied).
 * CAE_ERR_INVALID_PARAM for a slot above 3, null data or size 0; CAE_ERR_INIT for a negative
 * slot, slots 1..3 (no such model here), a model already loaded this way, or a blob that does
 * not parse. */
ivStatus CAEAddResource(ivHandle hCAE, ivInt32 nSlot, const char* pData, ivUInt32 nSize);

/* Replaces the engine's input block with nFrames frames of interleaved float samples on the
 * 16-bit scale (6 microphones, then nRefNum references), written from frame 0. At most
 * CAE_FRAME_SAMPLES frames (else CAE_ERR_INVALID_PARAM); 0 or fewer copies nothing. */
ivStatus CAEAppendAudioData(ivHandle hCAE, ivCPointer pData, ivInt16 nFrames);

/* Runs both pipeline halves on this handle; *ppOut receives the 16-bit output, channel after
 * channel (*pnChannels channels of *pnSamples samples), valid until the next call. */
ivStatus CAERunStep(ivHandle hCAE, ivPInt16* ppOut, ivPInt16 pnSamples, ivPInt16 pnChannels);

/* First pipeline half: fills the caller's parameter block (CAE_STEP1_BLOCK_BYTES bytes or more,
 * 4-byte aligned) from the appended audio. */
ivStatus CAERunStep_Thread1(ivHandle hCAE, ivPointer pParam);

/* Second pipeline half: reads a parameter block filled by step 1 (possibly on another handle);
 * *ppOut receives the 16-bit planar output of *pnChannels channels of *pnSamples samples. */
ivStatus CAERunStep_Thread2(ivHandle hCAE, ivPointer pParam, ivPointer* ppOut, ivPInt16 pnSamples, ivPInt16 pnChannels);

/* Releases the engine; the handle must not be used afterwards. */
ivStatus CAEDel(ivHandle hCAE);

/* Sets a parameter by identifier (CAE_PARAM_CHIEF_BEAM: an int32 of -1 or 0..5, other values
 * ignored; CAE_PARAM_DUMP_DIR: a NUL-terminated text). Unknown identifiers are ignored. */
ivStatus CAESetParam(ivHandle hCAE, ivUInt32 nParamId, ivCPointer pValue);

/* Reads a parameter by identifier (CAE_PARAM_VERSION) into a text buffer of nSize bytes;
 * CAE_ERR_INVALID_PARAM when the text and its NUL do not fit. Other identifiers: nothing. */
ivStatus CAEGetParam(ivHandle hCAE, ivUInt32 nParamId, char* pBuf, ivUInt32 nSize);

/* The latest direction in degrees and the dominant region (0, 1 or 2) of the direction history. */
ivStatus CAEGetAngle_Beam(ivHandle hCAE, ivInt32* pAngle, ivInt32* pRegion);

/* A fixed beam's (0..5) summed power history (without its newest entries) and its newest
 * entry; either output may be null. CAE_ERR_INVALID_PARAM for another beam number. */
ivStatus CAEGetBeamPower(ivHandle hCAE, ivInt32 nBeam, float* pSum, float* pNewest);

/* Status of output beam nBeam (0..2) into the tagBeamInfor at pInfo; CAE_ERR_INVALID_PARAM for
 * another beam number. */
ivStatus CAEGetBeamStatus(ivHandle hCAE, ivPointer pInfo, ivInt16 nBeam);

/* Direction (0..359 degrees) of a wake-up described by the TCAEInforDOA at pRequest, whose
 * window lengths are replaced by 55 and 5 when out of range; CAE_ERR_INVALID_PARAM for a
 * Chief_Beam outside -1..5. */
ivStatus CAEGetAngleByWakeUP(ivHandle hCAE, ivPointer pRequest, ivPInt16 pAngle);

/* Direction of the wake-up described by the TCAEInforDOA at pRequest (the window of
 * CAEGetAngleByWakeUP, whose lengths are replaced the same way) searched over all directions,
 * into the TCAEWakeDirection at pResult. The request's Chief_Beam sector bounds the answer only
 * when the search is ambiguous: another peak more than 30 degrees from the highest holds at least
 * 0.7 of its weight, or the window holds no weight at all; with Chief_Beam -1 the highest peak
 * stands. CAE_ERR_INVALID_PARAM for a null pointer or a Chief_Beam outside -1..5. */
ivStatus CAEGetWakeUpDirection(ivHandle hCAE, ivPointer pRequest, ivPointer pResult);

#ifdef __cplusplus
}
#endif

#endif /* IV_CAE_H */
