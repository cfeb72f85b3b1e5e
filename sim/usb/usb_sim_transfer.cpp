/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * Synchronous transfers: bulk OUT 0x02 and bulk IN 0x81 go over the virtual cable; the board
 * has no interrupt endpoints and answers no class control request (it stalls them). */
#include "usb_sim_internal.h"

extern "C" {

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* actual_length, unsigned int timeout) {
    int ignored = 0;
    int* done = actual_length ? actual_length : &ignored;
    *done = 0;
    if (dev_handle == nullptr || length < 0 || (data == nullptr && length > 0)) return LIBUSB_ERROR_INVALID_PARAM;
    UsbSimCable& cable = *dev_handle->device->cable;
    /* usbfs claims an unclaimed interface on first use, so no claim is needed here. */
    switch (endpoint) {
    case USB_SIM_EP_BULK_OUT: return cable.send(data, length, done, timeout);
    case USB_SIM_EP_BULK_IN: return cable.recv(data, length, done, timeout);
    default: return cable.gone() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
    }
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle* dev_handle, unsigned char endpoint, unsigned char* data,
                                          int length, int* actual_length, unsigned int timeout) {
    (void)endpoint;
    (void)data;
    (void)length;
    (void)timeout;
    if (actual_length) *actual_length = 0;
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    return dev_handle->device->cable->gone() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int timeout) {
    (void)request_type;
    (void)bRequest;
    (void)wValue;
    (void)wIndex;
    (void)data;
    (void)wLength;
    (void)timeout;
    if (dev_handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    return dev_handle->device->cable->gone() ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_PIPE;
}

}  // extern "C"
