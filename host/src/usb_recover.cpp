/* Finding the board again after it went away (restart after an upgrade, unplugging): the
 * reading thread blocks here until the board is back, then reports the reboot. */
#include <stdio.h>

#include <chrono>

#include "usb_link.h"

namespace micbridge {

bool recovering = false;

namespace {

/* With link_lock held: opens the board again and claims it as the first open did, so that no
 * other program can take its interface and a close can release it. The new record replaces
 * dev's only when the board is fully claimed. */
bool reopen_board() {
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(usb_context, vendor_id, product_id);
    if (handle == nullptr) return false;
    hid_device_ found = {};
    found.usb_handle = handle;
    if (claim_board(&found) != 0) {
        libusb_close(handle);
        return false;
    }
    *dev = found;
    return true;
}

}  // namespace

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
        } else if (reopen_board()) {
            ++link_generation;
            store_shared(is_reboot, 1);
            store_shared(is_boot, 1);
            break;
        }
        /* A failing libusb is given the same pause as a board not yet back: retried at once it
         * would keep a core busy for as long as it fails, and hold the link lock throughout. */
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
