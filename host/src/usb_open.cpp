/* Opening and closing the board: libusb context, device scan, interface claim and endpoint
 * discovery, and the shared link state. */
#include <stdio.h>
#include <stdlib.h>

#include "board_log.h"
#include "status_lines.h"
#include "usb_link.h"

uint16_t vendor_id = 0x10D6;
uint16_t product_id = 0xB003;
hid_device* dev = nullptr;

namespace micbridge {

std::mutex link_lock;
std::condition_variable& link_changed = *new std::condition_variable();
libusb_context* usb_context = nullptr;
int handle_users = 0;
unsigned link_generation = 0;

Hold hold_handle(HandleUse* use) {
    std::lock_guard<std::mutex> lock(link_lock);
    if (dev == nullptr) return Hold::no_record;
    if (dev->usb_handle == nullptr) return Hold::board_away;
    use->record = *dev;
    use->generation = link_generation;
    ++handle_users;
    return Hold::taken;
}

void release_handle() {
    std::lock_guard<std::mutex> lock(link_lock);
    --handle_users;
    link_changed.notify_all();
}

libusb_device_handle* take_handle_away(std::unique_lock<std::mutex>& lock) {
    if (dev == nullptr) return nullptr;
    libusb_device_handle* handle = dev->usb_handle;
    dev->usb_handle = nullptr;
    link_changed.notify_all();
    link_changed.wait(lock, [] { return handle_users == 0; });
    return handle;
}

namespace {

void classify_endpoints(hid_device_* d, const struct libusb_interface_descriptor* alt) {
    for (int e = 0; e < alt->bNumEndpoints; ++e) {
        const struct libusb_endpoint_descriptor* ep = &alt->endpoint[e];
        const int type = ep->bmAttributes & 3;
        const bool in = (ep->bEndpointAddress & 0x80) != 0;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in) {
            d->intr_in_ep = ep->bEndpointAddress;
            d->intr_in_max_packet = ep->wMaxPacketSize;
        } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            d->intr_out_ep = ep->bEndpointAddress;
        } else if (type == LIBUSB_TRANSFER_TYPE_BULK && in) {
            d->bulk_in_ep = ep->bEndpointAddress;
            d->bulk_in_max_packet = ep->wMaxPacketSize;
        } else if (type == LIBUSB_TRANSFER_TYPE_BULK) {
            d->bulk_out_ep = ep->bEndpointAddress;
            d->bulk_out_max_packet = ep->wMaxPacketSize;
        }
    }
}

/* Detaches kernel drivers, claims every interface and records the endpoints.
 * 0, -1 (a driver could not be detached) or -2 (an interface is held elsewhere). */
int claim_interfaces(hid_device_* d, const struct libusb_config_descriptor* config) {
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const struct libusb_interface* itf = &config->interface[i];
        for (int a = 0; a < itf->num_altsetting; ++a) {
            const struct libusb_interface_descriptor* alt = &itf->altsetting[a];
            const int number = alt->bInterfaceNumber;
            if (libusb_kernel_driver_active(d->usb_handle, number) == 1 &&
                libusb_detach_kernel_driver(d->usb_handle, number) != 0)
                return -1;
            if (libusb_claim_interface(d->usb_handle, number) != 0) {
                say(">>>>>无法重复打开设备");
                return -2;
            }
            d->interface_num = number;
            classify_endpoints(d, alt);
        }
    }
    return 0;
}

}  // namespace

int claim_board(hid_device_* d) {
    /* Without its configuration the board's endpoints are unknown and no transfer could
     * work: the open fails rather than leave a record without endpoints. */
    struct libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(d->usb_handle), &config) != 0) return -1;
    const int status = claim_interfaces(d, config);
    libusb_free_config_descriptor(config);
    return status;
}

namespace {

/* Opens the first board in libusb's order into d. 0, -1 or -2 as mic_open_status takes it. */
int open_first_board(hid_device_* d) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(usb_context, &list);
    if (count < 0) {
        say(">>>>>找不到麦克风设备");
        return -1;
    }
    int status = -1;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        struct libusb_device_descriptor desc = {};
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != vendor_id ||
            desc.idProduct != product_id)
            continue;
        found = true;
        if (libusb_open(list[i], &d->usb_handle) != 0) {
            d->usb_handle = nullptr;
            break;
        }
        status = claim_board(d);
    }
    libusb_free_device_list(list, 1);
    if (!found) say(">>>>>找不到麦克风设备");
    return status;
}

}  // namespace
}  // namespace micbridge

using namespace micbridge;

extern "C" {

int hid_init(void) {
    std::lock_guard<std::mutex> lock(link_lock);
    if (usb_context == nullptr && libusb_init(&usb_context) != 0) {
        usb_context = nullptr;
        return -1;
    }
    return 0;
}

int hid_exit(void) {
    std::lock_guard<std::mutex> lock(link_lock);
    if (usb_context != nullptr) {
        libusb_exit(usb_context);
        usb_context = nullptr;
    }
    return 0;
}

hid_device* hid_open(void) {
    if (hid_init() != 0) return nullptr;
    {
        std::lock_guard<std::mutex> lock(link_lock);
        if (dev != nullptr) {
            /* One board record at a time: a second open must not orphan the first. */
            say(">>>>>无法重复打开设备");
            store_shared(mic_open_status, -2);
            return nullptr;
        }
    }
    hid_device_* d = (hid_device_*)calloc(1, sizeof *d);
    int status = -1;
    if (d != nullptr) {
        std::lock_guard<std::mutex> lock(link_lock);
        status = open_first_board(d);
        if (status == 0) {
            dev = d;
            ++link_generation;
            link_changed.notify_all();
        }
    }
    store_shared(mic_open_status, status);
    if (status == 0) return d;
    if (d != nullptr && d->usb_handle != nullptr) libusb_close(d->usb_handle);
    free(d);
    hid_exit();
    return nullptr;
}

void hid_close(void) {
    {
        std::lock_guard<std::mutex> lock(link_lock);
        if (dev == nullptr) return;
    }
    /* Commands only queue their frames: what was asked before the close (a last stop of the
     * streaming, say) still goes out, unless the board lets the writes hang. With the board
     * away every write fails at once, so this never waits long for a board that is gone. */
    protocol_wait_sent(&audioService, kCloseDrainMs);
    hid_device_* d;
    libusb_device_handle* handle;
    {
        std::unique_lock<std::mutex> lock(link_lock);
        if (dev == nullptr) return;
        handle = take_handle_away(lock);
        d = dev;
        dev = nullptr;
        ++link_generation;
        link_changed.notify_all();
    }
    if (handle != nullptr) {
        libusb_release_interface(handle, d->interface_num);
        libusb_close(handle);
    }
    free(d);
    say(">>>>>麦克风逆初始化成功");
}

const char* hid_error(void) { return nullptr; }

}  // extern "C"
