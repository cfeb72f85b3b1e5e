/* The samples' ALSA recorder; see alsacapture.h. */
#include "alsacapture.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The buffer asked for holds five periods, so the capture thread can be late by several periods
   before data is overrun. */
#define REC_BUFFER_TIME_US 500000u
#define REC_PERIOD_TIME_US 100000u
#define REC_IDLE_SLEEP_MS 100
#define REC_WAIT_DEVICE_MS 100
#define REC_RESUME_RETRY_MS 200

/* Used by open_recorder when the caller passes no format. */
const wave_format default_wave_format = {1, 1, 16000, 32000, 2, 16, 20};

/* Recovery messages on or off. */
static int show_xrun = 1;

/* The state is shared between the controlling thread and the capture thread. Acquire here pairs
   with release in store_state, so whoever sees a new state also sees what was written before it. */
static int load_state(const alsa_recorder* rec) { return __atomic_load_n(&rec->state, __ATOMIC_ACQUIRE); }
static void store_state(alsa_recorder* rec, int state) { __atomic_store_n(&rec->state, state, __ATOMIC_RELEASE); }

/* nanosleep writes the remaining time back into ts, so a signal does not shorten the pause. 1500
   ms becomes 1 s and 500000000 ns. */
static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Returns -3 without a place for the result and -2 without memory. The zeroed structure matters:
   open_recorder's cleanup relies on a null handle and a null buffer. */
int create_recorder(alsa_recorder** out, record_data_cb on_data_ind, void* user_data) {
    if (!out) return -3;
    alsa_recorder* rec = calloc(1, sizeof *rec);
    if (!rec) return -2;
    rec->on_data_ind = on_data_ind;
    rec->user_data = user_data;
    store_state(rec, RECORD_STATE_CREATED);
    *out = rec;
    return 0;
}

/* Frees only the structure. Call close_recorder first, or the capture thread would go on using
   freed memory and the device would stay open. */
void destroy_recorder(alsa_recorder* rec) { free(rec); }

static int set_hwparams(alsa_recorder* rec, const wave_format* fmt) {
    snd_pcm_t* pcm = rec->wavein_hdl;
    snd_pcm_hw_params_t* params;
    /* The parameter block lives on the stack of this function, which is why the early returns have
       nothing to release. */
    snd_pcm_hw_params_alloca(&params);
    int err = snd_pcm_hw_params_any(pcm, params);
    if (err < 0) {
        printf("Broken configuration for this PCM");
        return err;
    }
    if ((err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
        printf("Access type not available");
        return err;
    }
    int bits = fmt->bits_per_sample;
    /* 8-bit samples are taken as unsigned, wider ones as signed, and all as little-endian without
       padding bits. */
    snd_pcm_format_t format = snd_pcm_build_linear_format(bits, bits, bits == 8, 0);
    if ((int)format < 0 || format == SND_PCM_FORMAT_UNKNOWN) {
        printf("Invalid format");
        return -EINVAL;
    }
    if ((err = snd_pcm_hw_params_set_format(pcm, params, format)) < 0) {
        printf("Sample format non available");
        return err;
    }
    if ((err = snd_pcm_hw_params_set_channels(pcm, params, fmt->channels)) < 0) {
        printf("Channels count non available");
        return err;
    }
    unsigned rate = fmt->samples_per_sec;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, 0)) < 0) {
        printf("Set rate failed");
        return err;
    }
    /* ALSA picks the nearest rate it supports and writes it back. A device that offers only 48000
       for a wanted 16000 is refused here, since the data would not match the format the caller
       asked for. */
    if (rate != fmt->samples_per_sec) {
        printf("Rate mismatch");
        return -EINVAL;
    }
    unsigned period_time = rec->period_time;
    if ((err = snd_pcm_hw_params_set_period_time_near(pcm, params, &period_time, 0)) < 0) {
        printf("set period time fail");
        return err;
    }
    unsigned buffer_time = rec->buffer_time;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer_time, 0)) < 0) {
        printf("set buffer time failed");
        return err;
    }
    /* The times were only wishes, so the sizes really chosen are read back in frames. At 16000 Hz,
       100 ms and 500 ms come to 1600 and 8000 frames if the device grants them. */
    snd_pcm_uframes_t period_frames = 0, buffer_frames = 0;
    if ((err = snd_pcm_hw_params_get_period_size(params, &period_frames, 0)) < 0) {
        printf("get period size fail");
        return err;
    }
    snd_pcm_hw_params_get_buffer_size(params, &buffer_frames);
    /* With a single period filling the whole buffer there would be no space for new samples while
       the full period is being read. */
    if (period_frames == buffer_frames) {
        printf("Can't use period equal to buffer size (%lu == %lu)", (unsigned long)buffer_frames,
               (unsigned long)period_frames);
        return -EINVAL;
    }
    if ((err = snd_pcm_hw_params(pcm, params)) < 0) {
        printf("Unable to install hw params:");
        return err;
    }
    /* Stored only once the device has accepted the setup; set_swparams, the buffer allocation and
       read_period depend on these values. */
    rec->period_frames = period_frames;
    rec->buffer_frames = buffer_frames;
    return 0;
}

static int set_swparams(alsa_recorder* rec) {
    snd_pcm_t* pcm = rec->wavein_hdl;
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_alloca(&params);
    int err = snd_pcm_sw_params_current(pcm, params);
    if (err < 0) {
        printf("get current sw para fail");
        return err;
    }
    /* A wait on the device reports it ready only when a whole period is there, which spares
       wakeups for a few frames. */
    if ((err = snd_pcm_sw_params_set_avail_min(pcm, params, rec->period_frames)) < 0) {
        printf("set avail min failed");
        return err;
    }
    /* Beyond anything the buffer can hold: capture starts only through start_record. */
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, params, rec->buffer_frames * 2)) < 0) {
        printf("set start threshold fail");
        return err;
    }
    if ((err = snd_pcm_sw_params(pcm, params)) < 0) {
        printf("unable to install sw params:");
        return err;
    }
    return 0;
}

/* Returns 0 when the stream was resumed or prepared again, otherwise a negative code. Errors other
   than an overrun or a suspend are passed back unchanged. */
static int xrun_recovery(snd_pcm_t* pcm, int err) {
    if (err == -EPIPE) {
        if (show_xrun) printf("!!!!!!overrun happend!!!!!!");
        err = snd_pcm_prepare(pcm);
        if (err < 0) {
            printf("Can't recovery from overrun,prepare failed: %s\n", snd_strerror(err));
            return err;
        }
        return 0;
    }
    if (err == -ESTRPIPE) {
        while ((err = snd_pcm_resume(pcm)) == -EAGAIN) sleep_ms(REC_RESUME_RETRY_MS);
        if (err == 0) return 0;
        /* Not every driver can resume. Preparing the stream afresh is the fallback, at the price
           of the samples still buffered. */
        err = snd_pcm_prepare(pcm);
        if (err < 0) {
            printf("Can't recovery from suspend,prepare failed: %s\n", snd_strerror(err));
            return err;
        }
        return 0;
    }
    return err;
}

/* Fills the period buffer: its frame count, -1 when the device failed beyond recovery. */
static long read_period(alsa_recorder* rec) {
    snd_pcm_t* pcm = rec->wavein_hdl;
    if (!pcm) return -EINVAL;
    size_t frame_bytes = (size_t)rec->bits_per_sample / 8;
    char* at = rec->audiobuf;
    snd_pcm_uframes_t left = rec->period_frames;
    while (left > 0) {
        snd_pcm_sframes_t got = snd_pcm_readi(pcm, at, left);
        /* A short read is not an error: with 1000 of 1600 frames delivered, the loop waits for the
           device, moves on and asks for the remaining 600. */
        if (got == -EAGAIN || (got >= 0 && (snd_pcm_uframes_t)got < left)) {
            snd_pcm_wait(pcm, REC_WAIT_DEVICE_MS);
        } else if (got < 0) {
            if (xrun_recovery(pcm, (int)got) < 0) return -1;
            /* The read is retried at the same position, so frames already collected for this
               period are kept in front of those that follow the gap. */
            continue;
        }
        if (got > 0) {
            at += (size_t)got * frame_bytes;
            left -= (snd_pcm_uframes_t)got;
        }
    }
    return (long)rec->period_frames;
}

static void* capture_thread(void* arg) {
    alsa_recorder* rec = arg;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    /* The mask applies to this thread alone, so SIGINT and SIGTERM are handled by another thread
       of the program and do not interrupt the capture. */
    pthread_sigmask(SIG_BLOCK, &blocked, NULL);
    for (;;) {
        int state = load_state(rec);
        if (state == RECORD_STATE_CLOSING) break;
        if (state < RECORD_STATE_RECORDING) {
            sleep_ms(REC_IDLE_SLEEP_MS);
            continue;
        }
        /* Must be read before the period. If a stop and a new start both happen during the read,
           the state is RECORDING again and only the changed count shows that the error came from
           the stop. */
        uint32_t stops = __atomic_load_n(&rec->stop_count, __ATOMIC_ACQUIRE);
        long frames = read_period(rec);
        if (frames < (long)rec->period_frames) {
            /* A stop drops the device under a read; the period is lost, the thread waits for the
             * next start. Only a device failing while recording ends the thread. */
            if (__atomic_load_n(&rec->stop_count, __ATOMIC_ACQUIRE) != stops ||
                load_state(rec) != RECORD_STATE_RECORDING)
                continue;
            break;
        }
        /* The callback runs on this thread, and the next period overwrites the same buffer, so the
           owner has to copy what it keeps and return before the device buffer fills up. */
        if (rec->on_data_ind)
            rec->on_data_ind(rec->audiobuf, rec->period_frames * (unsigned long)rec->bits_per_sample / 8,
                             rec->user_data);
    }
    return NULL;
}

int open_recorder(alsa_recorder* rec, const char* device, const wave_format* fmt) {
    if (!rec) return -3;
    /* A recorder that is already open counts as success; the device and format passed now are then
       ignored. */
    if (load_state(rec) > RECORD_STATE_CLOSING) return 0;
    if (!device) return -EINVAL;
    if (!fmt) fmt = &default_wave_format;
    rec->buffer_time = REC_BUFFER_TIME_US;
    rec->period_time = REC_PERIOD_TIME_US;
    int err = snd_pcm_open(&rec->wavein_hdl, device, SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) goto fail;
    if ((err = set_hwparams(rec, fmt)) < 0) goto fail;
    if ((err = set_swparams(rec)) < 0) goto fail;
    rec->bits_per_sample = fmt->bits_per_sample;
    rec->audiobuf = malloc(rec->period_frames * (size_t)rec->bits_per_sample / 8);
    if (!rec->audiobuf) {
        err = -ENOMEM;
        goto fail;
    }
    store_state(rec, RECORD_STATE_READY);
    err = pthread_create(&rec->rec_thread, NULL, capture_thread, rec);
    if (err != 0) {
        /* pthread_create returns a positive error number, while the other failures here are
           negative, so the sign is turned to give callers one convention. */
        err = -err;
        store_state(rec, RECORD_STATE_CREATED);
        goto fail;
    }
    return 0;
/* Works from any failing step, because the handle and buffer are null until they are acquired.
   Setting them back to null allows another open. */
fail:
    if (rec->wavein_hdl) snd_pcm_close(rec->wavein_hdl);
    rec->wavein_hdl = NULL;
    free(rec->audiobuf);
    rec->audiobuf = NULL;
    return err;
}

/* Call this from a thread other than the capture thread, and so not from the data callback,
   because it waits for that thread to end. */
void close_recorder(alsa_recorder* rec) {
    if (!rec) return;
    int state = load_state(rec);
    if (state == RECORD_STATE_CREATED || state == RECORD_STATE_CLOSING) return;
    if (state == RECORD_STATE_RECORDING) stop_record(rec);
    store_state(rec, RECORD_STATE_CLOSING);
    /* The thread ends at its next look at the state; dropping the device wakes a read still
     * waiting on it. It is not cancelled: that could cut the owner's callback short anywhere. */
    __atomic_add_fetch(&rec->stop_count, 1, __ATOMIC_ACQ_REL);
    snd_pcm_drop(rec->wavein_hdl);
    /* Only after the join may the handle and the buffer go, since the thread uses both. A thread
       that ended by itself on a device failure leaves the state unchanged and is collected here as
       well. */
    pthread_join(rec->rec_thread, NULL);
    snd_pcm_close(rec->wavein_hdl);
    rec->wavein_hdl = NULL;
    free(rec->audiobuf);
    rec->audiobuf = NULL;
    store_state(rec, RECORD_STATE_CREATED);
}

/* Needs an open recorder, otherwise -4; starting one that already records does nothing and returns
   0. */
int start_record(alsa_recorder* rec) {
    if (!rec) return -3;
    int state = load_state(rec);
    if (state < RECORD_STATE_READY) return -4;
    if (state == RECORD_STATE_RECORDING) return 0;
    /* A stop leaves the device set up but not prepared; it cannot start again until it is. */
    if (snd_pcm_state(rec->wavein_hdl) == SND_PCM_STATE_SETUP) {
        int err = snd_pcm_prepare(rec->wavein_hdl);
        if (err < 0) return err;
    }
    int err = snd_pcm_start(rec->wavein_hdl);
    /* Set only after the device runs, so the thread never reads from a stream that has not
       started. The thread may notice up to 100 ms later, which the larger device buffer bridges. */
    if (err == 0) store_state(rec, RECORD_STATE_RECORDING);
    return err;
}

int stop_record(alsa_recorder* rec) {
    if (!rec) return -3;
    if (load_state(rec) < RECORD_STATE_RECORDING) return 0;
    store_state(rec, RECORD_STATE_STOPPING);
    /* The state and the count change before the drop, so when the drop makes a pending read fail,
       the thread already finds the sign of a deliberate stop and does not end. */
    __atomic_add_fetch(&rec->stop_count, 1, __ATOMIC_ACQ_REL);
    int err = snd_pcm_drop(rec->wavein_hdl);
    if (err == 0) store_state(rec, RECORD_STATE_READY);
    return err;
}

/* A missing recorder or one without a device counts as stopped. Otherwise the device itself is
   asked, as the state alone does not tell whether it still runs. */
int is_record_stopped(alsa_recorder* rec) {
    if (!rec) return 1;
    if (load_state(rec) == RECORD_STATE_RECORDING) return 0;
    if (!rec->wavein_hdl) return 1;
    snd_pcm_state_t s = snd_pcm_state(rec->wavein_hdl);
    return s != SND_PCM_STATE_RUNNING && s != SND_PCM_STATE_DRAINING;
}

int wait_record_stopped(alsa_recorder* rec, unsigned timeout_ms) {
    if (!rec) return -3;
    /* Counts pauses of 1 ms rather than measuring time, so the real wait can be somewhat longer
       than asked. With a timeout of 0 the state is checked once. */
    for (unsigned waited = 0;; ++waited) {
        if (is_record_stopped(rec)) return 0;
        if (waited >= timeout_ms) return -ETIMEDOUT;
        sleep_ms(1);
    }
}

const char* get_default_input_dev(void) { return "default"; }

int get_input_dev_num(void) {
    void** hints = NULL;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0) return 0;
    int count = 0;
    for (void** hint = hints; *hint; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* ioid = snd_device_name_get_hint(*hint, "IOID");
        /* ALSA leaves IOID out for a device that does both input and output, so a missing value
           counts as an input too. */
        if (name && (!ioid || strcmp(ioid, "Input") == 0)) ++count;
        /* Both strings are allocated by the library for the caller; free accepts the null of a
           missing one. */
        free(name);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
    return count;
}

int list_input_device(void) { return 0; }
