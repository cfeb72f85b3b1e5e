/* The board's uplink, the one owner of what goes to the host: the protocol service, the two
 * streaming switches (the denoised main channel and the raw capture) and the pipeline's output
 * callbacks, which post raw frames, the main channel and wake-ups on the service. */
#ifndef CORVANE_APP_UPLINK_H
#define CORVANE_APP_UPLINK_H

#include <stdint.h>

#include <atomic>

#include "algorithm.h"
#include "protocol_proc_unit.h"

/* The board's one protocol service; filled by uplink_set_service_callbacks, started by
 * uplink_start_service. The command handler answers on it. */
extern protocol_service_t gAudioService;
/* 1 while the main-channel audio stream is on. */
extern std::atomic<int> gFlagSendAudio;
/* 1 while the raw capture stream is on. */
extern std::atomic<int> gFlagSendOriAudio;

/* Fills the service's transport and command callbacks (recvMsgWait: the timed receive, or null);
 * before uplink_start_service. */
void uplink_set_service_callbacks(pfunc_send_msg sendMsg, pfunc_recv_msg recvMsg, pfunc_recv_msg_wait recvMsgWait,
                                  pfunc_business_proc_callback businessProcCb, pfunc_err_proc errProc);
/* Starts the protocol service: start_protocol_service's result. */
int uplink_start_service(void);

/* The pipeline's output callbacks, as algorithm_start takes them. */
st_algorithm_cb_funcs uplink_callbacks(void);

/* The raw stream switch, as the command handler sets it for a running pipeline: no effect, and
 * 0 read, without one. */
void set_ori_record_flag(st_algorithm_handle* handle, int flag);
int get_ori_record_flag(st_algorithm_handle* handle);

/* The pipeline's output callbacks: raw frames (1, 6) while raw streaming is on, the main channel
 * (1, 2) while streaming is on, and wake-ups (2, 1), all posted as notifications. Each returns 0. */
int alg_ori_data_proc(char* data, int size);
int alg_recognition_data_proc(char* data, int size);
int alg_ivw_proc(char* text, int size, char* unused, int unusedSize);
int alg_vad_data_proc(char* data, int size);

/* Where the callbacks post: send_notification_message on gAudioService, or the function a test
 * installs (null puts the service back). */
typedef int (*uplink_post_fn)(uint8_t modId, uint8_t msgId, const void* data, int size);
void uplink_set_post(uplink_post_fn post);

#endif
