// Uplink. The callbacks run on the pipeline's threads (raw frames on the capture thread, the main
// channel on algorithm thread 2, wake-ups on the wake-word thread) while the command handler flips
// the switches on the protocol receive thread, so the switches are atomics read once per frame.
#include "uplink.h"

protocol_service_t gAudioService;
std::atomic<int> gFlagSendAudio{0};
std::atomic<int> gFlagSendOriAudio{0};

namespace {

int PostOnService(uint8_t modId, uint8_t msgId, const void* data, int size) {
    return send_notification_message(modId, msgId, data, size, &gAudioService);
}

std::atomic<uplink_post_fn> g_post{PostOnService};

}  // namespace

void uplink_set_service_callbacks(pfunc_send_msg sendMsg, pfunc_recv_msg recvMsg, pfunc_recv_msg_wait recvMsgWait,
                                  pfunc_business_proc_callback businessProcCb, pfunc_err_proc errProc) {
    gAudioService.sendMsg = sendMsg;
    gAudioService.recvMsg = recvMsg;
    gAudioService.recvMsgWait = recvMsgWait;
    gAudioService.businessProcCb = businessProcCb;
    gAudioService.errProc = errProc;
}

int uplink_start_service(void) { return start_protocol_service(&gAudioService); }

st_algorithm_cb_funcs uplink_callbacks(void) {
    st_algorithm_cb_funcs cb;
    cb.recognition_data_proc = alg_recognition_data_proc;
    cb.vad_data_proc = nullptr;
    cb.ori_data_proc = alg_ori_data_proc;
    cb.ivw_proc = alg_ivw_proc;
    return cb;
}

void uplink_set_post(uplink_post_fn post) { g_post = post != nullptr ? post : PostOnService; }

void set_ori_record_flag(st_algorithm_handle* handle, int flag) {
    if (handle != nullptr) gFlagSendOriAudio = flag;
}

int get_ori_record_flag(st_algorithm_handle* handle) { return handle != nullptr ? gFlagSendOriAudio.load() : 0; }

int alg_ori_data_proc(char* data, int size) {
    if (gFlagSendOriAudio == 1) g_post.load()(RECORD_MODULE_ID, ORI_RECORD_DATA, data, size);
    return 0;
}

int alg_recognition_data_proc(char* data, int size) {
    if (gFlagSendAudio == 1) g_post.load()(RECORD_MODULE_ID, RECORD_DATA, data, size);
    return 0;
}

int alg_ivw_proc(char* text, int size, char* unused, int unusedSize) {
    (void)unused;
    (void)unusedSize;
    ivwSendCnt += 1;
    if (text != nullptr && size > 0) g_post.load()(WAKEUP_MODULE_ID, WAKEUP_RES, text, size);
    return 0;
}

int alg_vad_data_proc(char* data, int size) {
    (void)data;
    (void)size;
    return 0;
}
