/* The array engine's flat function interface: opaque handles, ivStatus results (CAE_SUCCESS,
 * CAE_ERR_INIT, CAE_ERR_INVALID_PARAM, CAE_ERR_INVALID_HANDLE of ivCAETypes.h). */
#ifndef IV_CAE_H
#define IV_CAE_H

#include "ivCAETypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates an engine from an ini file path or the ini text itself; the handle goes to *phCAE. */
ivStatus CAECreate(ivHandle* phCAE, ivCStr sConfig);

/* Loads a resource blob into a slot (0: the neural suppression network's model). */
ivStatus CAEAddResource(ivHandle hCAE, ivInt32 nSlot, const char* pData, ivUInt32 nSize);

/* Replaces the engine's input block with nFrames frames of interleaved float samples
 * (the microphones, then the references). */
ivStatus CAEAppendAudioData(ivHandle hCAE, ivCPointer pData, ivInt16 nFrames);

/* Runs both pipeline halves on this handle; *ppOut receives the 16-bit planar output. */
ivStatus CAERunStep(ivHandle hCAE, ivPInt16* ppOut, ivPInt16 pnSamples, ivPInt16 pnChannels);

/* First pipeline half: fills the caller's parameter block from the appended audio. */
ivStatus CAERunStep_Thread1(ivHandle hCAE, ivPointer pParam);

/* Second pipeline half: reads a parameter block filled by step 1 (possibly on another handle);
 * *ppOut receives the 16-bit planar output of *pnChannels channels of *pnSamples samples. */
ivStatus CAERunStep_Thread2(ivHandle hCAE, ivPointer pParam, ivPointer* ppOut, ivPInt16 pnSamples,
                            ivPInt16 pnChannels);

/* Releases the engine; the handle must not be used afterwards. */
ivStatus CAEDel(ivHandle hCAE);

/* Sets a parameter by identifier (CAE_PARAM_CHIEF_BEAM, CAE_PARAM_DUMP_DIR). */
ivStatus CAESetParam(ivHandle hCAE, ivUInt32 nParamId, ivCPointer pValue);

/* Reads a parameter by identifier (CAE_PARAM_VERSION) into a text buffer of nSize bytes. */
ivStatus CAEGetParam(ivHandle hCAE, ivUInt32 nParamId, char* pBuf, ivUInt32 nSize);

/* The latest direction in degrees and the dominant region (0, 1 or 2) of the direction history. */
ivStatus CAEGetAngle_Beam(ivHandle hCAE, ivInt32* pAngle, ivInt32* pRegion);

/* A fixed beam's summed power history (without its newest entries) and its newest entry;
 * either output may be null. */
ivStatus CAEGetBeamPower(ivHandle hCAE, ivInt32 nBeam, float* pSum, float* pNewest);

/* Status of output beam nBeam into the tagBeamInfor at pInfo. */
ivStatus CAEGetBeamStatus(ivHandle hCAE, ivPointer pInfo, ivInt16 nBeam);

/* Direction of a wake-up described by the TCAEInforDOA at pRequest (which may be rewritten). */
ivStatus CAEGetAngleByWakeUP(ivHandle hCAE, ivPointer pRequest, ivPInt16 pAngle);

#ifdef __cplusplus
}
#endif

#endif /* IV_CAE_H */
