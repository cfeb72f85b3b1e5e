/* The board's capture service: opens the capture device, starts its DMA and the audio pipeline, and
 * reads 32-ms frames into the pipeline on a capture thread. Also the board's protocol service
 * record and the pipeline's output callbacks, which turn pipeline output into notifications. */
#ifndef CORVANE_APP_RECORD_H
#define CORVANE_APP_RECORD_H

#include <atomic>

#include "algorithm.h"
#include "protocol_proc_unit.h"

#define RECORD_SAMPLE_RATE 16000

/* The capture service. */
typedef struct {
    std::atomic<int> runing;            /* 1 while the capture thread reads */
    int fd;                             /* the open capture device */
    st_algorithm_handle* algHandle;     /* the pipeline; null when it failed to start */
} st_recode_handle;

/* The board's one protocol service; main fills its callbacks before starting it. */
extern protocol_service_t gAudioService;
/* The capture service, or null until it started (or when it could not). */
extern std::atomic<st_recode_handle*> handle;

/* Opens the device, checks and sets the rate, starts the DMA, the pipeline and the capture thread:
 * the capture service, or null. */
st_recode_handle* _start_record_service(const char* dev, int rate);
/* Asks the capture thread to end after its current frame. */
void stop_record_service(st_recode_handle* recHandle);
void* recorder_thread(void* arg);

/* The pipeline's output callbacks: raw frames (1, 6), the main channel (1, 2) while streaming is
 * on, and wake-ups (2, 1), all posted on gAudioService. Each returns 0. */
int alg_ori_data_proc(char* data, int size);
int alg_recognition_data_proc(char* data, int size);
int alg_ivw_proc(char* text, int size, char* unused, int unusedSize);
int alg_vad_data_proc(char* data, int size);

/* The running pipeline, or null while the capture service or the pipeline is not running. */
st_algorithm_handle* record_pipeline(void);

#endif
