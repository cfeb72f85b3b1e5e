/* The board's audio pipeline: three threads carry every captured 32-ms frame through array step 1
 * (engine instance 1), array step 2 (instance 2) and the three wake-word instances, choose the
 * beam at a wake-up, ask for its direction and hand the results to the output callbacks. */
#ifndef CORVANE_APP_ALGORITHM_H
#define CORVANE_APP_ALGORITHM_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fixed_pool.h"
#include "ivCAE.h"
#include "ivCAEPlaybackRun.h"
#include "ivw_corvane.h"
#include "ring_buffer.h"

#define ALG_CHANNELS 8             /* 6 microphones, then 2 echo references */
#define ALG_FRAME_SAMPLES 512      /* per channel, 32 ms at 16 kHz */
#define ALG_FRAME_BYTES 16384      /* one capture frame */
#define ALG_FRAME_VALUES 4096      /* samples in one capture frame */
#define ALG_CAE_PARAM_BYTES 176960 /* the step-1 to step-2 block, with room to spare */
#define ALG_OUT_CHANNELS 4         /* beams 0, 1, 2 and the main channel */
#define ALG_OUT_CHANNEL_BYTES 1024 /* 512 16-bit samples */
#define ALG_MAIN_CHANNEL 3
#define ALG_QUEUE_LIMIT 100 /* a queue holding more refuses the next frame */
/* Pool sizes: the most blocks that can be out at once. A queue takes a frame only while it holds at
 * most ALG_QUEUE_LIMIT, so it holds ALG_QUEUE_LIMIT + 1 at most; each thread beside it holds one. */
#define ALG_RECORD_POOL (ALG_QUEUE_LIMIT + 3)      /* capture thread, record queue, thread 1 */
#define ALG_STEP1_POOL (ALG_QUEUE_LIMIT + 3)       /* thread 1, queue to step 2, thread 2 */
#define ALG_MESSAGE_POOL (2 * ALG_QUEUE_LIMIT + 5) /* threads 1 and 2, both queues, wake-word thread */
#define ALG_QUEUE_LOG_EVERY 30                     /* queue fill levels logged at multiples of this */
#define ALG_TIMING_FRAMES 625                      /* 20 s of audio between timing lines */
#define ALG_RING_BYTES 64000                       /* the latest 2 s of each beam */
#define ALG_BEAM_COUNT 3
#define WAKEUP_INFO_SIZE 512
#define ALG_REPEAT_FRAMES 8     /* a wake-up fewer frames after the last is a repetition */
#define ALG_REPEAT_USTART_MS 99 /* so is one whose keyword starts this close to the last */
#define ALG_POWER_FRAMES 64     /* frames of beam powers kept to weigh a keyword gathered over several */

static_assert(ALG_CAE_PARAM_BYTES >= CAE_STEP1_BLOCK_BYTES, "the step-1 block must fit what the engine writes");
static_assert(ALG_CAE_PARAM_BYTES % sizeof(float) == 0, "the step-1 block is a whole number of floats");

typedef int32_t a_data_type;

/* A keyword heard by one beam's instance, in milliseconds of the pipeline's clock (the audio from its
 * first frame on, which runs on across wake word changes); beam -1: none. */
typedef struct {
    int beam;
    uint64_t startMs;
    uint64_t endMs;
} keyword_span_t;

/* The pipeline's output callbacks. */
typedef struct {
    int (*recognition_data_proc)(char* data, int size); /* each frame's main channel */
    int (*vad_data_proc)(char* data, int size);         /* never called */
    int (*ori_data_proc)(char* data, int size);         /* every frame handed to the pipeline, in capture
                                                           order, queued or not; it must not write it */
    int (*ivw_proc)(char* json, int size, char* unused, int unusedSize); /* wake-up notifications */
} st_algorithm_cb_funcs;

/* One captured frame, from the capture thread to algorithm thread 1 (which gives it back to its pool). */
typedef struct {
    a_data_type micBuf[ALG_FRAME_VALUES]; /* a private copy of the frame: 512 frames of 8 interleaved channels */
    int micBufLen;                        /* samples in micBuf */
} st_record_message;

/* The step-1 to step-2 block. */
typedef struct {
    float values[ALG_CAE_PARAM_BYTES / sizeof(float)];
} st_step1_block;

/* One frame from thread 1 to thread 2 (which gives the step-1 block back) to the wake-word thread
 * (which gives the message back). */
typedef struct {
    float* fParamter_cur;   /* the step-1 block's values, ALG_CAE_PARAM_BYTES; null after step 2 */
    st_step1_block* pStep1; /* the block they belong to */
    int16_t caeOut[ALG_OUT_CHANNELS * ALG_FRAME_SAMPLES]; /* step-2 output, planar */
    int bEchoRan; /* step 1 ran the echo canceller: the loudspeaker played (within the engine's hold) */
} st_alg_message;

typedef enum { IVW_ENABLE = 1 } en_algorithm_param;

/* Bits of `stop`: the thread has ended. */
#define ALG_STOP_THREAD_1 1
#define ALG_STOP_THREAD_2 2
#define ALG_STOP_IVW_THREAD 4
#define ALG_STOP_ALL 7

/* The pipeline state. Each queue and pool guards itself; the engine instances are guarded by their mutexes;
 * the wake-word instances by ivw_write_stop_mutex; flags shared between threads are atomic. Fields
 * without a note belong to the wake-word thread once the pipeline runs. */
struct st_algorithm_handle {
    std::atomic<int> runing{0};
    std::atomic<int> stop{0};                   /* ALG_STOP_* bits; written under stopLock */
    std::mutex stopLock;                        /* guards the ends of the threads */
    std::condition_variable stopped;            /* a thread has ended */
    FrameQueue<st_record_message> record_queue; /* capture to thread 1 */
    FrameQueue<st_alg_message> cae_queue;       /* thread 1 to thread 2 */
    FrameQueue<st_alg_message> ivw_queue;       /* thread 2 to the wake-word thread */
    FixedPool<st_record_message> recordPool;    /* ALG_RECORD_POOL, made at start */
    FixedPool<st_step1_block> step1Pool;        /* ALG_STEP1_POOL */
    FixedPool<st_alg_message> messagePool;      /* ALG_MESSAGE_POOL */
    ivw_handle_t ivw_handle[ALG_BEAM_COUNT] = {};
    pthread_mutex_t ivw_write_stop_mutex; /* held while a frame is written to the instances or they stop or start */
    ivHandle hCAEObj_1 = nullptr;         /* runs step 1 */
    ivHandle hCAEObj_2 = nullptr;         /* runs step 2 and answers beam status and direction */
    pthread_mutex_t hCAEObj_1_mutex;      /* held around every call on hCAEObj_1 */
    pthread_mutex_t hCAEObj_2_mutex;      /* held around every call on hCAEObj_2 */
    st_algorithm_cb_funcs algorithmCbFuncs = {};
    std::atomic<int> IsIvwEnable{0};
    void* hCAEObj_1Buf = nullptr; /* never allocated */
    void* hCAEObj_2Buf = nullptr; /* never allocated */
    ring_buffer_t ivwRingBuffer[ALG_BEAM_COUNT] = {};
    unsigned char* ivwAudioBuf[ALG_BEAM_COUNT] = {};
    int wakeUpWaitCount = 0;
    std::atomic<int> currentBeam{-1};
    uint32_t wakeUpCurrentFrame = 0;
    /* Per instance, frames seen (wakeUpCurrentFrame) before its audio clock last started: its keyword
     * starts and ends are counted from there. */
    uint32_t ivwClockBase[ALG_BEAM_COUNT] = {};
    /* Per instance, whether its keyword's word tests are waived (ivw_waive_word_tests), and the
     * loudspeaker's playing that decides it (word_tests_waived); wake-word thread only. */
    int ivwWordTestsWaived[ALG_BEAM_COUNT] = {};
    CAEPlaybackRun echoRun;
    uint32_t wakeUpLastFrame = 0xFFFFFFFFu;
    int wakeUpLastUstart = -1;
    int wakeUpCurrentUstart = 0;
    keyword_span_t wakeUpSpan[ALG_BEAM_COUNT] = {}; /* each beam's latest wake-up */
    keyword_span_t reportedKeyword = {-1, 0, 0};    /* the keyword of the last notification */
    /* The audio that keyword covers, as every wake-up taken for it heard it (is_same_stretch): an
     * instance can wake on the keyword's first sounds alone, and its next keyword then starts where
     * that ends, while the other beams' show the keyword going on over it. beam: the reported one's. */
    keyword_span_t reportedStretch = {-1, 0, 0};
    float gain[257] = {};
};

/* The running pipeline, or null. */
extern std::atomic<st_algorithm_handle*> g_pHandle;
/* Wake-up notifications sent (counted by the capture service's callback). */
extern std::atomic<int> ivwCnt;
extern std::atomic<int> ivwSendCnt;

/* Builds the pipeline and starts its threads: the state, or null after a failure. */
st_algorithm_handle* algorithm_start(st_algorithm_cb_funcs cbFuncs);
/* Hands len bytes (whole capture frames) to the pipeline: the last frame's result, or -1. */
int algorithm_put_record(st_algorithm_handle* handle, const char* buf, int len);
/* Queues one capture frame, first handing it to the raw output callback: 0 when queued, -1 when
 * dropped. Never blocks, never allocates. */
int send_audio_to_algorithm(st_algorithm_handle* handle, const char* frame);
/* Stores the beam and hands it to both engine instances as their chief beam. */
void set_current_beam(st_algorithm_handle* handle, int beam);
int get_current_beam(st_algorithm_handle* handle);
int algorithm_set_param(st_algorithm_handle* handle, en_algorithm_param ctrlId, int value);
/* Ends the three threads, then releases the state. */
int algorithm_stop(st_algorithm_handle* handle);
/* Releases the state of a pipeline whose threads have ended (or never started). */
void algorithm_resource_release(st_algorithm_handle* handle);
/* Writes {"beam", "angle"} into buf (WAKEUP_INFO_SIZE bytes): 0, or -1. */
int creat_wakeup_info(char* buf, int beam, int angle);
/* Capture samples to floats on the 16-bit scale: the top 24 bits scaled by 2^-8. */
void turn_to_float(float* out, int frames, const a_data_type* in);
void turn_to_float_ref(float* out, int frames, const a_data_type* in); /* the per-sample loop, bit for bit the same */
/* Interleaves 4 planar channels of sizemic samples into frames of 4. */
void turn_to_Crisscross(int16_t* out, int sizemic, const int16_t* in);

/* The beam a wake-up reports, from the beams' scores and powers at their wake-ups (entries of beams
 * that did not wake are 0): 0 .. ALG_BEAM_COUNT - 1, or -1 when no score is above 0. */
int choose_wakeup_beam(const int maxScore[ALG_BEAM_COUNT], const float maxPower[ALG_BEAM_COUNT]);
/* 1 when the wake-ups gathered for one keyword (maxScore, entries of beams that have not woken are 0),
 * framesSinceFirst frames after its first wake-up, are complete enough to choose the beam: the beam
 * loudest in this frame (beamPower) has woken, or every beam has, or no beam reports power, or the
 * repetition span (ALG_REPEAT_FRAMES) ends with this frame. */
int wakeup_gathered(const int maxScore[ALG_BEAM_COUNT], const float beamPower[ALG_BEAM_COUNT],
                    uint32_t framesSinceFirst);
/* The frame whose beam powers weigh a gathered keyword: the latest of the woken beams' keyword ends
 * (endFrame, pipeline frames; entries of beams that have not woken in maxScore are 0 and ignored),
 * when it lies among the ALG_POWER_FRAMES frames up to curFrame; else 0 (none). */
uint32_t keyword_power_frame(const int maxScore[ALG_BEAM_COUNT], const uint32_t endFrame[ALG_BEAM_COUNT],
                             uint32_t curFrame);
/* 1 when a wake-up at curFrame starting at curUstart (ms) repeats the last one decided. */
int is_repeated_wakeup(uint32_t curFrame, uint32_t lastFrame, int curUstart, int lastUstart);
/* The keyword of a wake-up of beam's instance: its start and length (uStart, uduration: ms of the audio
 * written to the instance) on the pipeline's clock, the instance's clock having started clockBase
 * frames into the pipeline's. */
keyword_span_t wakeup_keyword_span(int beam, uint32_t uStart, uint32_t uduration, uint32_t clockBase);
/* 1 when the wake-up cur is the keyword already reported: another beam's instance heard a keyword
 * overlapping it. Keywords that only touch are two; the same beam is left to is_repeated_wakeup and
 * is_same_stretch. */
int is_reported_keyword(keyword_span_t cur, keyword_span_t reported);
/* 1 when two keywords (of any beams) are heard over for the most part the same audio: they overlap
 * by more than half the shorter one. A keyword said again after another overlaps it at most by
 * what an instance hears of the first one's echo and of its own late end, far less than half a
 * keyword. A span of beam -1 (nothing reported yet) or of no length is never the same. */
int is_same_stretch(keyword_span_t a, keyword_span_t b);

/* Steps run by one frame (echoRan: step 1 ran the echo canceller on it): 1 when the keyword's word
 * tests are waived for the frame. Said over a running playback, a keyword's last syllables are what
 * the canceller and the output gate leave least of, and the tests refuse most such keywords; for the
 * first 1.5 s of a playback after a quiet second they stay, as the canceller still holds the last
 * echo path and leaves much of the loudspeaker's own words in the beams. */
int word_tests_waived(CAEPlaybackRun* run, int echoRan);

#endif
