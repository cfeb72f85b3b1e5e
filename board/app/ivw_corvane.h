/* The board daemon's adapter to the wake-word engine: loads the resources from the board files,
 * runs one engine instance per beam in 320-byte chunks, turns wake-up results into the numbers the
 * beam choice needs, and replaces the wake word when the host sends a new keyword text. */
#ifndef CORVANE_APP_IVW_CORVANE_H
#define CORVANE_APP_IVW_CORVANE_H

#include <pthread.h>
#include <stdint.h>

#include "ivw_type.h"

#define IVW_INSTANCE_COUNT 3
#define IVW_RES_COUNT 5
#define IVW_CHUNK_BYTES 320 /* 10 ms of 16-bit audio at 16 kHz */
#define IVW_RESULT_BUF_SIZE 1024
#define IVW_SAVE_BUF_SIZE 4096
#define IVW_KEYWORD_SIZE 64
#define IVW_DEFAULT_CONTENT "derid;nCM:600"
/* Keyword resource ids run from 600 to this; the keyword cannot change beyond it. */
#define IVW_LAST_RES_ID_LIMIT 2400

/* The one engine manager of the process and the keys of its resources:
 * resSet[0] "IVW_MLP", [1] "IVW_FILLER", [2] "IVW_KEYWORD", [3] "IVW_GRAM", [4] "IVW_CONTENT". */
typedef struct {
    IvwInterface* pMgr;
    PIvwInstBase hIvwInst; /* not used */
    IVW_RES_SET resSet[IVW_RES_COUNT];
    int socre; /* not used */
} ivw_manager_handle_t;

/* One wake-word instance and its latest wake-up. Written by the wake-up callback and read by the
 * pipeline, both on the wake-word thread. */
typedef struct {
    PIvwInstBase hIvwInst;
    int isWakeup;           /* 1 after a wake-up; the pipeline clears it */
    int isReset;            /* 1 after a wake word change restarted the instance (its audio clock starts
                               at 0 with the next write), under the pipeline's ivw_write_stop_mutex;
                               the pipeline clears it */
    uint32_t uStart;        /* keyword start, ms of the audio written to the instance */
    uint32_t uduration;     /* keyword length, ms */
    uint32_t DoaLenWakeUp;  /* keyword length in 32-ms frames for the direction request */
    uint32_t DoaLenKickOff; /* keyword end in 32-ms frames of the audio written to the instance */
    uint32_t energy_kickoff;
    int16_t nScore;      /* confidence of the wake-up */
    int ivwnKickOff;     /* not used */
    int ivwWakePoint[2]; /* not used */
    char sKeyword[IVW_KEYWORD_SIZE];
} ivw_handle_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Set by ivw_init; used on the protocol receive thread (update_ivw) once the pipeline runs. */
extern ivw_manager_handle_t* gpIvwHandle;

/* Brings the engine up and loads the acoustic, filler and keyword resources: 0, or -1 (also when the
 * engine's settings file ./ivw_g.cfg is no regular file or too large to be read). */
int ivw_init(void);
/* Creates, names (when handleNmae is set) and starts one instance on the three base resources. */
int create_ivw_handle(ivw_handle_t* handle, const char* handleNmae);
/* Writes a beam block to the instance in 320-byte chunks: the last result query's code, or -1
 * when a write is refused. Wake-ups arrive through IvwCallBackWakeup during the call. */
int ivw_write(ivw_handle_t* handle, const char* buffer, int buffer_size);
/* While the board's loudspeaker plays (waive 1) the keyword's last syllables are what the echo
 * canceller leaves least of, and its word tests would refuse most keywords said over the playback:
 * the instance's confidence alone decides then. 0, or -1 when the running instance refused. A
 * restarted instance applies the tests again. */
int ivw_waive_word_tests(ivw_handle_t* handle, int waive);
int ivw_reset(ivw_handle_t* handle);
/* Unloads the base resources and takes the engine down: 0, or -1. */
int ivw_uninit(void);
/* Replaces the wake word of the pipeline's three instances with the keyword text: 0 when the new
 * keyword is active; -1 otherwise, with the instances running on the previous keyword. A text with
 * a control character is refused before anything is stopped. Only changes that took effect count
 * towards the limit of IVW_LAST_RES_ID_LIMIT. */
int update_ivw(const char* szPath_content_new);
/* update_ivw for given instances, stopped and restarted under stopMutex. */
int update_ivw_instances(const char* szPath_content_new, ivw_handle_t* handles, int count, pthread_mutex_t* stopMutex);
/* The keyword and content ids of the next wake-word change, from the keyword id in use and the ids
 * last taken (*pKeywordId, *pContentId, updated): those in use, or those a failed change could not
 * give back because its resources stayed loaded. 0, or -1 when the ids are used up. */
int ivw_next_res_ids(int nLastResID, int* pKeywordId, int* pContentId);
/* The "func_wake_up" callback: stores the result in the ivw_handle_t at pUserParam; 0, or -1 when
 * the JSON lacks a field. */
int IvwCallBackWakeup(void* pUserParam, const char* param);

#ifdef __cplusplus
}
#endif

#endif
