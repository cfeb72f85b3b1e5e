/* Starting the protocol service over the USB link. */
#include "micbridge.h"

extern "C" {

int protocol_proc_init(pfunc_send_msg send, pfunc_recv_msg recv, pfunc_business_proc_callback business,
                       pfunc_err_proc err) {
    /* Stored before the service checks its state: a second call replaces the callbacks of
     * the running service (and is refused by it with -1). */
    __atomic_store_n(&audioService.sendMsg, send, __ATOMIC_RELEASE);
    __atomic_store_n(&audioService.recvMsg, recv, __ATOMIC_RELEASE);
    __atomic_store_n(&audioService.businessProcCb, business, __ATOMIC_RELEASE);
    __atomic_store_n(&audioService.errProc, err, __ATOMIC_RELEASE);
    return start_protocol_service(&audioService);
}

void err_proc(void) {}

}  // extern "C"
