/* Finding the board again after it went away (restart after an upgrade, unplugging): the
 * reading thread blocks here until the board is back, then reports the reboot. */
#include <stdio.h>

#include <chrono>

#include "usb_link.h"

namespace micbridge {

bool recovering = false;

void recover() {
    unsigned generation;
    libusb_device_handle* old;
    {
        std::unique_lock<std::mutex> lock(link_lock);
        if (dev == nullptr || recovering) return;
        recovering = true;
        old = take_handle_away(lock);
        generation = ++link_generation;
    }
    if (old != nullptr) libusb_close(old);

    std::unique_lock<std::mutex> lock(link_lock);
    for (;;) {
        if (link_generation != generation) /* closed (or closed and reopened) meanwhile */
            break;
        if (usb_context != nullptr) {
            libusb_exit(usb_context);
            usb_context = nullptr;
        }
        if (libusb_init(&usb_context) != 0) {
            usb_context = nullptr;
            printf("libusb_init error!!!\n");
            continue;
        }
        libusb_device_handle* handle = libusb_open_device_with_vid_pid(usb_context, vendor_id, product_id);
        if (handle != nullptr) {
            dev->usb_handle = handle;
            ++link_generation;
            store_shared(is_reboot, 1);
            store_shared(is_boot, 1);
            break;
        }
        link_changed.wait_for(lock, std::chrono::milliseconds(kReopenIntervalMs),
                              [generation] { return link_generation != generation; });
    }
    recovering = false;
    link_changed.notify_all();
}

}  // namespace micbridge

extern "C" {

void recover_usb_connection(void) { micbridge::recover(); }

int whether_reboot(void) { return micbridge::load_shared(is_reboot) ? 1 : 0; }

}  // extern "C"
