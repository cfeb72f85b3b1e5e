/* alsacapture: the recognition samples' microphone. One recorder opens an ALSA capture device,
 * runs one capture thread and hands every captured period (100 ms) to the owner's callback.
 *
 * Contract:
 * - The owner creates, opens, starts, stops, closes and destroys a recorder from one thread; the
 *   capture thread calls the data callback, and nothing else of the owner. The buffer passed to
 *   the callback belongs to the recorder and is reused for the next period.
 * - close_recorder joins the capture thread, so the callback must not wait for the closing thread.
 * - The recorder handles one channel: a frame is bits per sample / 8 bytes.
 * - Results: 0, or -2 out of memory (creation), -3 null recorder, -4 not open, -12 no period
 *   buffer, -22 invalid format, rate mismatch or a period as long as the buffer, otherwise the
 *   negative ALSA (errno) code. A failed open leaves the recorder as it was (created, openable
 *   again); each failing opening step prints its reason on stdout without a line end. */
#ifndef CORVANE_ALSACAPTURE_H
#define CORVANE_ALSACAPTURE_H

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The audio format asked for when opening; only channels, samples per second and bits per
 * sample are read. */
typedef struct wave_format {
    uint16_t format_tag; /* 1: PCM */
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
    uint16_t extra_size;
} wave_format;

/* 16 kHz, mono, 16 bits: what open_recorder uses when given no format. */
extern const wave_format default_wave_format;

enum record_state {
    RECORD_STATE_CREATED = 0,
    RECORD_STATE_CLOSING = 1,
    RECORD_STATE_READY = 2, /* open */
    RECORD_STATE_STOPPING = 3,
    RECORD_STATE_RECORDING = 4,
};

typedef void (*record_data_cb)(char* data, unsigned long len, void* user_data);

typedef struct alsa_recorder {
    record_data_cb on_data_ind; /* may be null */
    void* user_data;
    int32_t state;         /* enum record_state; read and written with __atomic operations */
    snd_pcm_t* wavein_hdl; /* null while not open */
    pthread_t rec_thread;
    char* audiobuf; /* one period */
    int32_t bits_per_sample;
    uint32_t buffer_time; /* microseconds asked for */
    uint32_t period_time;
    unsigned long period_frames; /* as granted by the device */
    unsigned long buffer_frames;
    /* Counts stops, so that the capture thread tells a read cut short by a stop from a failing device. */
    uint32_t stop_count;
} alsa_recorder;

int create_recorder(alsa_recorder** out, record_data_cb on_data_ind, void* user_data);
void destroy_recorder(alsa_recorder* rec);
int open_recorder(alsa_recorder* rec, const char* device, const wave_format* fmt);
void close_recorder(alsa_recorder* rec);
int start_record(alsa_recorder* rec);
int stop_record(alsa_recorder* rec);
/* Nonzero unless the recorder is recording or its device still runs. */
int is_record_stopped(alsa_recorder* rec);
/* Waits, checking every millisecond, until is_record_stopped holds: 0, -3 for null, or -110
 * (ETIMEDOUT) when it still does not after timeout_ms. */
int wait_record_stopped(alsa_recorder* rec, unsigned timeout_ms);

const char* get_default_input_dev(void);
/* Capture devices that ALSA's device-name hints list; 0 when they cannot be read. */
int get_input_dev_num(void);
int list_input_device(void);

#ifdef __cplusplus
}
#endif

#endif
