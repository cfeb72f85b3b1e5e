/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * Context, device list, descriptors, open and close, interface claims. One board is listed
 * while its socket (CORVANE_USB_SIM) accepts a connection; listing it plugs the cable in.
 * CORVANE_USB_SIM_INIT_FAILS=N makes the next N calls of libusb_init fail (LIBUSB_ERROR_OTHER),
 * as a host whose USB stack is not ready answers: the variable is read at every call, and each
 * new value arms N failures afresh (0, or unsetting it, disarms). Calls and claims are counted
 * for tests (usb_sim_record.h). */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>

#include "usb_sim_internal.h"
#include "usb_sim_record.h"

namespace {

const struct libusb_endpoint_descriptor kEndpoints[2] = {
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, USB_SIM_EP_BULK_OUT, LIBUSB_TRANSFER_TYPE_BULK, USB_SIM_BULK_PACKET,
     0, 0, 0, nullptr, 0},
    {LIBUSB_DT_ENDPOINT_SIZE, LIBUSB_DT_ENDPOINT, USB_SIM_EP_BULK_IN, LIBUSB_TRANSFER_TYPE_BULK, USB_SIM_BULK_PACKET, 0,
     0, 0, nullptr, 0},
};

const struct libusb_interface_descriptor kAltSetting = {LIBUSB_DT_INTERFACE_SIZE,
                                                        LIBUSB_DT_INTERFACE,
                                                        USB_SIM_INTERFACE,
                                                        0,
                                                        2,
                                                        LIBUSB_CLASS_VENDOR_SPEC,
                                                        0,
                                                        0,
                                                        0,
                                                        kEndpoints,
                                                        nullptr,
                                                        0};

const struct libusb_interface kInterface = {&kAltSetting, 1};

const struct libusb_config_descriptor kConfig = {
    LIBUSB_DT_CONFIG_SIZE,
    LIBUSB_DT_CONFIG,
    LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE,
    1,
    1,
    0,
    0x80,
    250,
    &kInterface,
    nullptr,
    0};

/* Environment variable: how many of the next libusb_init calls fail. */
const char* const kInitFailsEnv = "CORVANE_USB_SIM_INIT_FAILS";

/* The state below is never destroyed, as a real libusb's is not: the host library's detached
 * threads (a receive thread finding the board again) may still initialise, open and close while
 * the process exits. */
std::mutex g_init_lock;                         /* guards the two below */
std::string& g_init_armed = *new std::string(); /* the value of kInitFailsEnv that armed the failures */
int g_init_fails_left = 0;

/* Whether this libusb_init call is one of the failures asked for. */
bool init_fails() {
    const char* v = getenv(kInitFailsEnv);
    const std::string value = v ? v : "";
    std::lock_guard<std::mutex> lock(g_init_lock);
    if (value != g_init_armed) {
        g_init_armed = value;
        g_init_fails_left = atoi(value.c_str());
    }
    if (g_init_fails_left <= 0) return false;
    --g_init_fails_left;
    return true;
}

}  // namespace

extern "C" void usb_sim_fail_inits(int n) {
    std::lock_guard<std::mutex> lock(g_init_lock);
    g_init_fails_left = n;
}

namespace {

/* Interfaces claimed in this process, by board socket; a second claim is refused with BUSY
 * as usbfs refuses it. */
std::mutex g_claims_lock;
std::set<std::string>& g_claims = *new std::set<std::string>(); /* guarded by g_claims_lock */

/* What a call on the board's one interface answers before it looks further: no handle, then
 * another interface, then a board that is gone; LIBUSB_SUCCESS when none applies. */
int check_interface(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != USB_SIM_INTERFACE) return LIBUSB_ERROR_NOT_FOUND;
    if (dev_handle->device->cable->gone()) return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_SUCCESS;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    usb_sim_add_count(USB_SIM_COUNT_INIT);
    if (init_fails()) {
        usb_sim_add_count(USB_SIM_COUNT_INIT_FAILED);
        return LIBUSB_ERROR_OTHER;
    }
    if (ctx == nullptr) return LIBUSB_SUCCESS; /* the default context */
    *ctx = new (std::nothrow) libusb_context();
    return *ctx ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) { delete ctx; /* null is the default context, which holds nothing */ }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    (void)ctx;
    if (list == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    libusb_device** out = (libusb_device**)calloc(2, sizeof *out);
    if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
    UsbSimCable* cable = UsbSimCable::plug(getenv(USB_SIM_ENV));
    ssize_t n = 0;
    if (cable != nullptr) {
        libusb_device* d = new (std::nothrow) libusb_device();
        if (d == nullptr) {
            delete cable;
            free(out);
            return LIBUSB_ERROR_NO_MEM;
        }
        d->cable.reset(cable);
        out[n++] = d;
    }
    *list = out;
    return n;
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    if (dev) dev->refs.fetch_add(1);
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev && dev->refs.fetch_sub(1) == 1) delete dev; /* unplugs */
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) return;
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
    free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    if (dev == nullptr || desc == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    memset(desc, 0, sizeof *desc);
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = USB_SIM_VENDOR_ID;
    desc->idProduct = USB_SIM_PRODUCT_ID;
    desc->bcdDevice = 0x0100;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config) {
    if (dev == nullptr || config == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (dev->cable->gone()) return LIBUSB_ERROR_NO_DEVICE;
    *config = new (std::nothrow) libusb_config_descriptor(kConfig);
    return *config ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_MEM;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config) { delete config; }

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    if (dev == nullptr || dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (dev->cable->gone()) return LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle* h = new (std::nothrow) libusb_device_handle();
    if (h == nullptr) return LIBUSB_ERROR_NO_MEM;
    h->device = libusb_ref_device(dev);
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                                  uint16_t product_id) {
    if (vendor_id != USB_SIM_VENDOR_ID || product_id != USB_SIM_PRODUCT_ID) return nullptr;
    libusb_device** list = nullptr;
    if (libusb_get_device_list(ctx, &list) < 0) return nullptr;
    libusb_device_handle* h = nullptr;
    if (list[0] != nullptr && libusb_open(list[0], &h) != LIBUSB_SUCCESS) h = nullptr;
    libusb_free_device_list(list, 1);
    return h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* dev_handle) {
    return dev_handle ? dev_handle->device : nullptr;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard<std::mutex> lock(g_claims_lock);
    if (interface_number != USB_SIM_INTERFACE || !dev_handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
    dev_handle->claimed = false;
    g_claims.erase(dev_handle->device->cable->path());
    return dev_handle->device->cable->gone() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_claims_lock);
        if (dev_handle->claimed) g_claims.erase(dev_handle->device->cable->path());
    }
    libusb_unref_device(dev_handle->device);
    delete dev_handle;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    const int rc = check_interface(dev_handle, interface_number);
    if (rc != LIBUSB_SUCCESS) return rc;
    return 0; /* a vendor-class interface: no kernel driver binds to it */
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (dev_handle->device->cable->gone()) return LIBUSB_ERROR_NO_DEVICE;
    (void)interface_number;
    return LIBUSB_ERROR_NOT_FOUND; /* nothing is attached */
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    const int rc = check_interface(dev_handle, interface_number);
    if (rc != LIBUSB_SUCCESS) return rc;
    std::lock_guard<std::mutex> lock(g_claims_lock);
    if (dev_handle->claimed) return LIBUSB_SUCCESS;
    if (!g_claims.insert(dev_handle->device->cable->path()).second) return LIBUSB_ERROR_BUSY;
    dev_handle->claimed = true;
    usb_sim_add_count(USB_SIM_COUNT_CLAIM);
    return LIBUSB_SUCCESS;
}

}  // extern "C"
