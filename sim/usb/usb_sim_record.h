/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * What the stand-in adds to libusb for tests: its own count of the calls the host made, and a
 * wait for a count, so that a test asserts how often something happened without timing it.
 * A test that loads the stand-in in place of libusb (LD_LIBRARY_PATH) finds both with dlsym. */
#ifndef CORVANE_USB_SIM_RECORD_H
#define CORVANE_USB_SIM_RECORD_H

#ifdef __cplusplus
extern "C" {
#endif

/* What is counted, since the library was loaded. */
#define USB_SIM_COUNT_INIT "init"               /* libusb_init calls */
#define USB_SIM_COUNT_INIT_FAILED "init_failed" /* of those, the ones failed on purpose */
#define USB_SIM_COUNT_CLAIM "claim"             /* interfaces claimed (successful claims) */

/* The count of what; -1 when the stand-in counts no such thing. */
int usb_sim_count(const char* what);
/* Waits until the count of what reaches n: 1 when it did within timeout_ms, else 0. */
int usb_sim_wait_count(const char* what, int n, int timeout_ms);
/* Makes the next n libusb_init calls fail (0: none), as CORVANE_USB_SIM_INIT_FAILS does for a
 * process that cannot call in; safe while other threads initialise, where setenv is not. */
void usb_sim_fail_inits(int n);

#ifdef __cplusplus
}

/* Inside the stand-in: adds one to the count of what. */
void usb_sim_add_count(const char* what);
#endif

#endif
