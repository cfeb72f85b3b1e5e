// corvane_main: start-up in the board's order, then the main thread sleeps for ever; the daemon
// ends only when killed, on the host's exit command, or on a framing error.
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
}

int send_data(const uint8_t* data, int size) {
    return send_to_usb_host(data, size);
}

int recv_data(uint8_t* data, int size) {
    return recv_from_usb_host(data, size);
}

void parse_error_cb(void* service) {
    (void)service;
    BOARD_LOG_ERROR("parse error, exit");
    end_daemon(PARSE_ERROR_EXIT_STATUS);
}

int main() {
    // The log is the daemon's standard output: whole lines, as they happen, whatever reads it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uplink_set_service_callbacks(send_data, recv_data, business_proc_cb, parse_error_cb);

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
