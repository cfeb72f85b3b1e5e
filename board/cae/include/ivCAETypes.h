/* Records, status codes and parameter identifiers shared by the array engine's
 * flat interface and its callers. */
#ifndef IV_CAE_TYPES_H
#define IV_CAE_TYPES_H

#include "ivDefine.h"

/* Status values returned by the engine's functions. */
#define CAE_SUCCESS 0            /* success */
#define CAE_ERR_INIT 1           /* initialisation or resource failure */
#define CAE_ERR_INVALID_PARAM 2  /* null pointer or argument out of range */
#define CAE_ERR_INVALID_HANDLE 6 /* bad handle tag, or a history not allocated */

/* Tag a handle record carries while it is valid. */
#define CAE_HANDLE_TAG 0x20150128u

/* Parameter identifiers of CAESetParam / CAEGetParam. */
#define CAE_PARAM_CHIEF_BEAM 0x2000004u /* int32: -1 or a fixed beam 0..5 */
#define CAE_PARAM_VERSION 0x10000002u   /* read: the engine's version text */
#define CAE_PARAM_DUMP_DIR 0x10000008u  /* NUL-terminated dump directory */

/* Beam status filled by CAEGetBeamStatus. */
typedef struct tagBeamInfor {
    ivInt32 nPhysical;    /* fixed beam the output beam stands for */
    float fPower;         /* that beam's summed power */
    ivInt32 beam;         /* output beam asked for */
    ivInt32 is_power_max; /* fixed beam with the largest summed power */
} tagBeamInfor;

/* Wake-up direction request of CAEGetAngleByWakeUP. */
typedef struct tagCAEInforDOA {
    ivInt32 Len_WakeUP;  /* wake word length in direction-history entries */
    ivInt32 Len_KickOff; /* newest history entries left out */
    ivInt32 Chief_Beam;  /* beam whose 60-degree sector bounds the answer */
} TCAEInforDOA;

/* Wake-up direction answered by CAEGetWakeUpDirection, degrees 0..359. */
typedef struct tagCAEWakeDirection {
    ivInt32 nAngle;  /* the wake-up's direction */
    ivInt32 nPeak;   /* highest peak of the window's azimuth statistic over all directions */
    float fPeak;     /* its weight (smoothed, confidence-weighted count) */
    ivInt32 nRival;  /* highest other peak more than 30 degrees from it; nPeak when none */
    float fRival;    /* its weight; 0 when none */
    ivInt32 bSector; /* 1 when the rival's weight was at least 0.7 of the peak's and the chief beam's
                        sector decided */
} TCAEWakeDirection;

#endif /* IV_CAE_TYPES_H */
