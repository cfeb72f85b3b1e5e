/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * The records behind libusb's opaque context, device and handle types. */
#ifndef CORVANE_USB_SIM_INTERNAL_H
#define CORVANE_USB_SIM_INTERNAL_H

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <memory>

#include "usb_sim_cable.h"

/* The simulated board as the host sees it on the bus. */
#define USB_SIM_VENDOR_ID 0x10D6
#define USB_SIM_PRODUCT_ID 0xB003
#define USB_SIM_INTERFACE 0
#define USB_SIM_EP_BULK_OUT 0x02
#define USB_SIM_EP_BULK_IN 0x81
#define USB_SIM_BULK_PACKET 512

/* A context keeps nothing: every listing looks for the board afresh. */
struct libusb_context {
    int unused;
};

/* One plugged-in board. Reference counted like a real libusb device; the last reference
 * unplugs the cable. */
struct libusb_device {
    std::atomic<int> refs{1};
    std::unique_ptr<UsbSimCable> cable;
};

/* An open board. `claimed` is guarded by the claim registry's lock (usb_sim_device.cpp). */
struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool claimed = false;
};

#endif
