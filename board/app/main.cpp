// corvane_main: start-up in the board's order, then the main thread sleeps for ever; the daemon
// ends only when killed or on the host's exit command. Framing errors are logged by the protocol
// service, which resynchronises and serves on.
#include "main.h"

#include "board_log.h"
#include "business_proc.h"
#include "capture_device.h"
#include "ffs-hid.h"
#include "led.h"
#include "record.h"
#include "uplink.h"

#include <stdio.h>
#include <unistd.h>

namespace {
constexpr unsigned kIdleSeconds = 2;

// Link generation of the bytes the parser holds; the receive thread's alone.
unsigned g_nParsedLink = 0;
}  // namespace

int send_data(const uint8_t* data, int size) { return send_to_usb_host(data, size); }

int recv_data_wait(uint8_t* data, int size, int timeoutMs) {
    unsigned nLink = 0;
    int n = recv_from_usb_host_wait(data, size, timeoutMs, &nLink);
    if (nLink != g_nParsedLink) {
        // A host came or went: what the parser holds belongs to a byte stream that has ended.
        clean_protocol_data(&gAudioService);
        g_nParsedLink = nLink;
    }
    return n;
}

int recv_data(uint8_t* data, int size) { return recv_data_wait(data, size, -1); }

void parse_error_cb(void* service) {
    // The parser has logged each error with its count and resynchronised: nothing more to do.
    (void)service;
}

#if defined(CORVANE_CAE_AVX2)
// This build's array engine runs AVX2 instructions: on a processor without them the daemon would die
// of an illegal instruction at its first frame. The check runs before any other initialiser.
__attribute__((constructor(101))) static void RequireAvx2() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) {
        fputs(
            "corvane_main: this build's array engine needs a processor with AVX2; "
            "build it with -DCORVANE_CAE_AVX2=OFF for this machine\n",
            stderr);
        _exit(1);
    }
}
#endif

int main() {
    // The log is the daemon's standard output: whole lines, as they happen, whatever reads it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uplink_set_service_callbacks(send_data, recv_data, recv_data_wait, business_proc_cb, parse_error_cb);

    BOARD_LOG_DEBUG("corvan_main version = %s", BOARD_VERSION);
    BOARD_LOG_INFO("usb_ffs_hid start");
    start_usb_ffs_hid();
    BOARD_LOG_INFO("USB_ffs_hid init complete");
    led_init();
    BOARD_LOG_INFO("protocol service start");
    uplink_start_service();
    BOARD_LOG_INFO("record service start");
    handle = _start_record_service(capture_device_path(), RECORD_SAMPLE_RATE);
    for (;;) sleep(kIdleSeconds);
}
