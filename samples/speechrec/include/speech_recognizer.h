/* speechrec: one recognition session at a time between an audio source (the ALSA recorder, or the
 * caller's bytes) and the speech-client library librzt.so, which does the recognising.
 *
 * Contract:
 * - The caller owns the session record; sr_init_ex fills it, sr_uninit releases what it holds.
 * - With the microphone source the recorder's capture thread writes audio, fetches results and may
 *   end the session (end point or error) while the owner starts and stops listening: both take
 *   the record's session lock around every call on the library's session, so each session is
 *   ended exactly once. The notifier's callbacks run on whichever thread feeds or ends the
 *   session, with that lock held: they must not call back into the glue.
 * - Results: 0, or -1 no capture device, -2 out of memory, -3 null record, -4 recorder not
 *   created, opened, started or stopped, -5 already listening; the library's codes unchanged.
 *   Every failure prints its reason on stdout and leaves the record idle. */
#ifndef CORVANE_SPEECH_RECOGNIZER_H
#define CORVANE_SPEECH_RECOGNIZER_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include "alsacapture.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SR_DEFAULT_PARAMS                                                                             \
    "sub = iat, domain = iat, language = zh_cn, accent = mandarin, sample_rate = 16000, result_type " \
    "= plain, result_encoding = UTF-8"

enum sr_audio_source { SR_MIC = 0, SR_USER = 1 };
enum sr_state { SR_STATE_IDLE = 0, SR_STATE_STARTED = 1 };

enum {
    E_SR_NOACTIVEDEVICE = -1,
    E_SR_NOMEM = -2,
    E_SR_INVAL = -3,
    E_SR_RECORDFAIL = -4,
    E_SR_ALREADY = -5,
};

/* How long sr_stop_listening waits for the recorder to stop before it gives up with -4. */
#define SR_STOP_WAIT_MS 2000

typedef struct recognizer_notifier {
    void (*on_result)(const char* result, bool is_last);
    void (*on_speech_begin)(void);
    void (*on_speech_end)(int reason); /* 0: end point; otherwise the error code */
} recognizer_notifier;

typedef struct recognizer_session {
    int32_t aud_src; /* enum sr_audio_source */
    recognizer_notifier notif;
    const char* session_id; /* the library's; null while no session is open */
    int32_t ep_stat;        /* __atomic: read by the capture thread's callback */
    int32_t rec_stat;
    int32_t audio_status;
    alsa_recorder* recorder;    /* microphone source only */
    int32_t state;              /* enum sr_state; __atomic */
    char* session_begin_params; /* own copy */
    /* Guards session_id and every library call on it, so that the capture thread and the owner
     * never act on one session at once nor end it twice. */
    pthread_mutex_t session_lock;
} recognizer_session;

int sr_init_ex(recognizer_session* sr, const char* session_begin_params, int aud_src, const char* device,
               const recognizer_notifier* notifier);
int sr_init(recognizer_session* sr, const char* session_begin_params, int aud_src, const recognizer_notifier* notifier);
int sr_start_listening(recognizer_session* sr);
int sr_stop_listening(recognizer_session* sr);
int sr_write_audio_data(recognizer_session* sr, const char* data, unsigned int len);
void sr_uninit(recognizer_session* sr);

/* Sets fmt's rate (and bytes per second) from the "sample_rate = N" of the parameters, as the
 * glue does for the recorder; leaves fmt unchanged when the parameters name no readable rate. */
void sr_rate_from_params(const char* params, wave_format* fmt);

#ifdef __cplusplus
}
#endif

#endif
