// Capture service. The capture thread reads whole 16384-byte frames from the device and hands
// them to the pipeline, which never blocks it.
#include "record.h"

#include "board_log.h"
#include "capture_device.h"
#include "pipeline_settings.h"
#include "uplink.h"

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

std::atomic<st_recode_handle*> handle{nullptr};

// The pipeline is known from its start on, before the capture service's handle is stored.
st_algorithm_handle* record_pipeline(void) { return g_pHandle.load(); }

void* recorder_thread(void* arg) {
    st_recode_handle* h = static_cast<st_recode_handle*>(arg);
    char* frame = static_cast<char*>(malloc(CAPTURE_FRAME_BYTES));
    BOARD_LOG_INFO("dmr recorder_thread enter");
    while (frame != nullptr && h->runing == 1) {
        int got = 0;
        while (got < CAPTURE_FRAME_BYTES) {
            int n = capture_read(h->fd, frame + got, CAPTURE_FRAME_BYTES - got);
            // A read that brings nothing is a failure like an error: the frame is incomplete.
            if (n <= 0) break;
            got += n;
        }
        if (got != CAPTURE_FRAME_BYTES) {
            BOARD_LOG_DEBUG("record len is not %d, is %d", CAPTURE_FRAME_BYTES, got);
            continue;
        }
        if (h->algHandle != nullptr) algorithm_put_record(h->algHandle, frame, CAPTURE_FRAME_BYTES);
    }
    capture_close(h->fd);
    free(frame);
    return nullptr;
}

namespace {

// The driver's rate and DMA requests; false after the failing request's log line.
bool PrepareDevice(int fd, int rate) {
    if (rate != RECORD_SAMPLE_RATE) {
        BOARD_LOG_ERROR("sample rate must 16khz.");
        return false;
    }
    int value = rate;
    if (capture_ioctl(fd, CAPTURE_IOC_GET_RATE, &value) != 0) {
        BOARD_LOG_ERROR("get vui sample rate err.");
        return false;
    }
    BOARD_LOG_INFO("get vui sample rate %d ", value);
    // The driver is set to the rate the daemon works at, whatever it reported.
    value = rate;
    if (capture_ioctl(fd, CAPTURE_IOC_SET_RATE, &value) != 0) {
        BOARD_LOG_ERROR("set vui sample rate err.");
        return false;
    }
    if (capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr) != 0) {
        BOARD_LOG_ERROR("start vui dma error.");
        return false;
    }
    return true;
}

// The attributes carry the highest round-robin priority; their policy and inheritance stay at the
// defaults, so the thread runs with its creator's scheduling.
bool StartCaptureThread(st_recode_handle* h) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t tid = 0;
    int r = pthread_create(&tid, &attr, recorder_thread, h);
    pthread_attr_destroy(&attr);
    if (r != 0 || tid == 0) {
        BOARD_LOG_ERROR("thread create err, ret = %d", r);
        return false;
    }
    return true;
}

}  // namespace

st_recode_handle* _start_record_service(const char* dev, int rate) {
    int fd = capture_open(dev);
    if (fd < 0) {
        BOARD_LOG_ERROR("open %s fail!", dev != nullptr ? dev : "(null)");
        pipeline_settings_start_ended(nullptr);
        return nullptr;
    }
    if (!PrepareDevice(fd, rate)) {
        capture_close(fd);
        pipeline_settings_start_ended(nullptr);
        return nullptr;
    }
    st_recode_handle* h = new st_recode_handle();
    h->runing = 1;
    h->fd = fd;
    h->algHandle = algorithm_start(uplink_callbacks());
    // Before the first frame, so that a raw stream the host asked for meanwhile starts with it.
    pipeline_settings_start_ended(h->algHandle);
    if (!StartCaptureThread(h)) {
        delete h;
        capture_close(fd);
        return nullptr;
    }
    return h;
}

void stop_record_service(st_recode_handle* recHandle) {
    if (recHandle != nullptr) recHandle->runing = 0;
}
