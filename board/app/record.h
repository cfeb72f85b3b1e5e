/* The board's capture service: opens the capture device, starts its DMA and the audio pipeline (with
 * the uplink's output callbacks), and reads 32-ms frames into the pipeline on a capture thread. */
#ifndef CORVANE_APP_RECORD_H
#define CORVANE_APP_RECORD_H

#include <atomic>

#include "algorithm.h"

#define RECORD_SAMPLE_RATE 16000

/* The capture service. */
typedef struct {
    std::atomic<int> runing;        /* 1 while the capture thread reads */
    int fd;                         /* the open capture device */
    st_algorithm_handle* algHandle; /* the pipeline; null when it failed to start */
} st_recode_handle;

/* The capture service, or null until it started (or when it could not). */
extern std::atomic<st_recode_handle*> handle;

/* Opens the device, checks and sets the rate, starts the DMA, the pipeline and the capture thread:
 * the capture service, or null. Ends the pipeline's start for the settings held for it
 * (pipeline_settings.h) before the first frame is read. */
st_recode_handle* _start_record_service(const char* dev, int rate);
/* Asks the capture thread to end after its current frame. */
void stop_record_service(st_recode_handle* recHandle);
void* recorder_thread(void* arg);

/* The running pipeline, or null while the capture service or the pipeline is not running. */
st_algorithm_handle* record_pipeline(void);

#endif
