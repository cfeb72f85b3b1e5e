/* The recognizer glue: feeds a speech-client session from the recorder or the caller, fetches its
 * results and ends it on the end point, an error or the owner's stop. */
#include "speech_recognizer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "rzt_speech_client.h"

// Pause between result fetches, in microseconds: 100 ms.
#define SR_RESULT_POLL_US 100000

// on_recorded reads the state and the end point status before it takes the session lock, so both
// go through acquire loads and release stores.
static int get_state(recognizer_session* sr) { return __atomic_load_n(&sr->state, __ATOMIC_ACQUIRE); }
static void set_state(recognizer_session* sr, int state) { __atomic_store_n(&sr->state, state, __ATOMIC_RELEASE); }
static int get_ep(recognizer_session* sr) { return __atomic_load_n(&sr->ep_stat, __ATOMIC_ACQUIRE); }
static void set_ep(recognizer_session* sr, int ep) { __atomic_store_n(&sr->ep_stat, ep, __ATOMIC_RELEASE); }

// Reads the number after the first space that follows the equals sign, so the parameters must be
// written with that space. In "sample_rate = 8000, result_type = plain" atoi starts at the space
// before 8000, skips it and stops at the comma.
void sr_rate_from_params(const char* params, wave_format* fmt) {
    if (params == NULL || fmt == NULL) return;
    const char* p = strstr(params, "sample_rate");
    if (p == NULL) return;
    p = strchr(p, '=');
    if (p == NULL) return;
    p = strchr(p, ' ');
    if (p == NULL || *p == '\0') return;
    fmt->samples_per_sec = (uint32_t)atoi(p);
    // block_align must already be set: 8000 samples of 2 bytes make 16000 bytes per second.
    fmt->avg_bytes_per_sec = fmt->samples_per_sec * fmt->block_align;
}

/* Session lock held. Ends the open session, if any, reporting reason to on_speech_end. */
static void end_session_locked(recognizer_session* sr, int reason, const char* hints) {
    // A null session_id means the session has been ended, so a second call does nothing. The
    // callback comes first, while the library's session is still open.
    if (sr->session_id != NULL) {
        if (sr->notif.on_speech_end != NULL) sr->notif.on_speech_end(reason);
        QISRSessionEnd(sr->session_id, hints);
        sr->session_id = NULL;
    }
}

/* Session lock held. */
static void end_on_error(recognizer_session* sr, int code) {
    // Does not wait for the recorder: this may run on the capture thread, inside the recorder's
    // own callback, and that thread cannot finish until the callback returns.
    if (sr->aud_src == SR_MIC) stop_record(sr->recorder);
    end_session_locked(sr, code, "err");
    set_state(sr, SR_STATE_IDLE);
}

/* Session lock held. One fetch of results, handed to the notifier; 0 or the fetch's error (the
 * session then ended as on an error). */
static int fetch_result(recognizer_session* sr) {
    int err = 0;
    const char* rslt = QISRGetResult(sr->session_id, &sr->rec_stat, 0, &err);
    if (err != 0) {
        printf("\nQISRGetResult failed! error code: %d\n", err);
        // From here session_id is null, so a caller that gets an error back must leave the session
        // alone.
        end_on_error(sr, err);
        return err;
    }
    // A null result without an error is no failure: nothing is passed on, and drain_results asks
    // again unless the status is complete.
    if (rslt != NULL && sr->notif.on_result != NULL) sr->notif.on_result(rslt, sr->rec_stat == RZT_REC_STATUS_COMPLETE);
    return 0;
}

/* Session lock held. Fetches until the library has handed out everything; 0 or the fetch's error
 * (the session then ended as on an error). */
static int drain_results(recognizer_session* sr) {
    // Overwrites the status left by the last write, so that at least one fetch is made.
    sr->rec_stat = RZT_REC_STATUS_INCOMPLETE;
    while (sr->rec_stat != RZT_REC_STATUS_COMPLETE) {
        const int err = fetch_result(sr);
        if (err != 0) return err;
        // The pause follows each successful fetch, the last included: three fetches take at least
        // 300 ms, with the session lock held throughout.
        usleep(SR_RESULT_POLL_US);
    }
    return 0;
}

/* Session lock held. */
static void end_on_vad(recognizer_session* sr) {
    if (sr->aud_src == SR_MIC) stop_record(sr->recorder);
    // After a failed fetch, end_on_error has already ended the session and set the state to idle.
    if (drain_results(sr) != 0) return;
    end_session_locked(sr, 0, "VAD Normal");
    set_state(sr, SR_STATE_IDLE);
}

/* Session lock held. */
static int write_locked(recognizer_session* sr, const char* data, unsigned int len) {
    // Audio that comes after the session has ended is dropped, and the write counts as a success.
    if (sr->session_id == NULL) return 0;
    // The library updates a plain local copy, because on_recorded reads ep_stat without the lock
    // and the field must change through set_ep.
    int ep = get_ep(sr);
    int ret = QISRAudioWrite(sr->session_id, data, len, sr->audio_status, &ep, &sr->rec_stat);
    set_ep(sr, ep);
    if (ret != 0) {
        end_on_error(sr, ret);
        return ret;
    }
    sr->audio_status = RZT_AUDIO_SAMPLE_CONTINUE;
    if (sr->rec_stat == RZT_REC_STATUS_SUCCESS) {
        // Hands out results that are ready during speech. A failed fetch has ended the session, so
        // the end point check below must be skipped: end_on_vad would fetch with a null
        // session_id.
        const int err = fetch_result(sr);
        if (err != 0) return err;
    }
    if (get_ep(sr) == RZT_EP_AFTER_SPEECH) end_on_vad(sr);
    return 0;
}

int sr_write_audio_data(recognizer_session* sr, const char* data, unsigned int len) {
    if (sr == NULL) return E_SR_INVAL;
    // An empty write never reaches the library and does not use up the first-sample status.
    if (data == NULL || len == 0) return 0;
    pthread_mutex_lock(&sr->session_lock);
    int ret = write_locked(sr, data, len);
    pthread_mutex_unlock(&sr->session_lock);
    return ret;
}

/* The recorder's capture thread. */
static void on_recorded(char* data, unsigned long len, void* user_para) {
    recognizer_session* sr = (recognizer_session*)user_para;
    if (data == NULL || len == 0 || sr == NULL) return;
    // A first check without the lock lets audio that arrives after the end return at once.
    if (get_state(sr) != SR_STATE_STARTED || get_ep(sr) > 2) return;
    pthread_mutex_lock(&sr->session_lock);
    // The owner may have stopped the session between the check and the lock.
    if (get_state(sr) == SR_STATE_STARTED && get_ep(sr) <= 2) write_locked(sr, data, (unsigned int)len);
    pthread_mutex_unlock(&sr->session_lock);
}

int sr_init_ex(recognizer_session* sr, const char* session_begin_params, int aud_src, const char* device,
               const recognizer_notifier* notifier) {
    // Comes before the record is touched: with no capture device it stays as the caller left it.
    if (aud_src == SR_MIC && get_input_dev_num() == 0) return E_SR_NOACTIVEDEVICE;
    if (sr == NULL) return E_SR_INVAL;
    if (session_begin_params == NULL) session_begin_params = SR_DEFAULT_PARAMS;

    // Clears the record without releasing what it held, so a record in use must go through
    // sr_uninit first. Zero means idle with no session open.
    memset(sr, 0, sizeof(*sr));
    pthread_mutex_init(&sr->session_lock, NULL);
    sr->aud_src = aud_src;
    sr->audio_status = RZT_AUDIO_SAMPLE_FIRST;
    size_t len = strlen(session_begin_params);
    // Each sr_start_listening passes this copy to the library, so the caller's string need not
    // outlive this call.
    sr->session_begin_params = (char*)malloc(len + 1);
    if (sr->session_begin_params == NULL) {
        printf("mem alloc failed\n");
        return E_SR_NOMEM;
    }
    memcpy(sr->session_begin_params, session_begin_params, len + 1);
    if (notifier != NULL) sr->notif = *notifier;
    if (aud_src == SR_USER) return 0;

    int err = create_recorder(&sr->recorder, on_recorded, sr);
    if (sr->recorder == NULL || err != 0) {
        printf("create recorder failed: %d\n", err);
    } else {
        wave_format fmt = default_wave_format;
        // The microphone must run at the rate the library is told, so both come from the same
        // string.
        sr_rate_from_params(sr->session_begin_params, &fmt);
        err = open_recorder(sr->recorder, device, &fmt);
        if (err == 0) return 0;
        printf("recorder open failed: %d\n", err);
    }
    destroy_recorder(sr->recorder);
    // The nulled pointers let sr_uninit follow this failure without releasing anything twice.
    sr->recorder = NULL;
    free(sr->session_begin_params);
    sr->session_begin_params = NULL;
    memset(&sr->notif, 0, sizeof(sr->notif));
    return E_SR_RECORDFAIL;
}

int sr_init(recognizer_session* sr, const char* session_begin_params, int aud_src,
            const recognizer_notifier* notifier) {
    return sr_init_ex(sr, session_begin_params, aud_src, get_default_input_dev(), notifier);
}

int sr_start_listening(recognizer_session* sr) {
    if (sr == NULL) return E_SR_INVAL;
    if (get_state(sr) >= SR_STATE_STARTED) {
        printf("already STARTED.\n");
        return E_SR_ALREADY;
    }
    pthread_mutex_lock(&sr->session_lock);
    int err = 0;
    const char* id = QISRSessionBegin(NULL, sr->session_begin_params, &err);
    if (id == NULL || err != 0) {
        printf("\nQISRSessionBegin failed! error code:%d\n", err);
        pthread_mutex_unlock(&sr->session_lock);
        // A null id without an error code must still come back as a failure, here -3.
        return err != 0 ? err : E_SR_INVAL;
    }
    sr->session_id = id;
    // on_recorded looks at ep_stat before the new session's first write, so the previous session's
    // value must not remain.
    set_ep(sr, 0);
    sr->rec_stat = 0;
    sr->audio_status = RZT_AUDIO_SAMPLE_FIRST;
    if (sr->aud_src == SR_MIC) {
        int ret = start_record(sr->recorder);
        if (ret != 0) {
            printf("start record failed: %d\n", ret);
            // Ended directly, without on_speech_end, because on_speech_begin has not been called
            // for this session.
            QISRSessionEnd(sr->session_id, "start record fail");
            sr->session_id = NULL;
            pthread_mutex_unlock(&sr->session_lock);
            return E_SR_RECORDFAIL;
        }
    }
    // Set once the recorder runs, so that a failed start leaves the state idle. The lock is held
    // past on_speech_begin, so no audio is written and no result handed out before it.
    set_state(sr, SR_STATE_STARTED);
    if (sr->notif.on_speech_begin != NULL) sr->notif.on_speech_begin();
    pthread_mutex_unlock(&sr->session_lock);
    return 0;
}

int sr_stop_listening(recognizer_session* sr) {
    if (sr == NULL) return E_SR_INVAL;
    if (get_state(sr) < SR_STATE_STARTED) return 0;
    if (sr->aud_src == SR_MIC) {
        // Not under the session lock: a capture callback that is under way finishes first.
        if (stop_record(sr->recorder) != 0) {
            printf("Stop failed! \n");
            return E_SR_RECORDFAIL;
        }
        if (wait_record_stopped(sr->recorder, SR_STOP_WAIT_MS) != 0) {
            printf("Stop failed! \n");
            pthread_mutex_lock(&sr->session_lock);
            end_on_error(sr, E_SR_RECORDFAIL);
            pthread_mutex_unlock(&sr->session_lock);
            return E_SR_RECORDFAIL;
        }
    }
    pthread_mutex_lock(&sr->session_lock);
    // The capture thread may have ended the session meanwhile (end point or error).
    if (get_state(sr) < SR_STATE_STARTED || sr->session_id == NULL) {
        set_state(sr, SR_STATE_IDLE);
        pthread_mutex_unlock(&sr->session_lock);
        return 0;
    }
    // Idle before the last write: a late on_recorded that gets the lock afterwards adds no audio
    // behind the last sample.
    set_state(sr, SR_STATE_IDLE);
    int ep = get_ep(sr);
    // No data with RZT_AUDIO_SAMPLE_LAST marks the end of the audio, so that the drain below can
    // reach the final result.
    int ret = QISRAudioWrite(sr->session_id, NULL, 0, RZT_AUDIO_SAMPLE_LAST, &ep, &sr->rec_stat);
    set_ep(sr, ep);
    if (ret != 0) {
        printf("write LAST_SAMPLE failed: %d\n", ret);
        QISRSessionEnd(sr->session_id, "write err");
        sr->session_id = NULL;
        pthread_mutex_unlock(&sr->session_lock);
        return ret;
    }
    ret = drain_results(sr);
    // A failed drain has already ended the session, and its id is null. A normal stop makes no
    // on_speech_end call: the owner has the return value.
    if (ret == 0) {
        QISRSessionEnd(sr->session_id, "normal");
        sr->session_id = NULL;
    }
    pthread_mutex_unlock(&sr->session_lock);
    return ret;
}

void sr_uninit(recognizer_session* sr) {
    if (sr == NULL) return;
    if (sr->recorder != NULL) {
        if (!is_record_stopped(sr->recorder)) stop_record(sr->recorder);
        close_recorder(sr->recorder);
        destroy_recorder(sr->recorder);
        sr->recorder = NULL;
    }
    free(sr->session_begin_params);
    sr->session_begin_params = NULL;
}
