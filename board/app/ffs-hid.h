/* The board's USB function link: writes the function's descriptors, follows the host's enable and
 * disable events on ep0, and moves bytes over the bulk pipes for the protocol service. */
#ifndef CORVANE_APP_FFS_HID_H
#define CORVANE_APP_FFS_HID_H

#include <stdint.h>

#include "board_clock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFS_DESCRIPTORS_SIZE 62
#define FFS_STRINGS_SIZE 30
#define FFS_BULK_PACKET_SIZE 512

/* Writes the descriptors, starts the ep0 event thread and returns once the host has enabled the
 * function: 0 when both bulk endpoints opened, -1 when they did not or the thread cannot start.
 * Ends the process with status 1 when ep0 refuses a descriptor blob. */
int start_usb_ffs_hid(void);
/* Ends the ep0 event thread and closes the bulk endpoints; readers waiting for a host return. 0. */
int stop_usb_ffs_hid(void);

/* Writes size bytes to the bulk IN endpoint in packets of at most 512 bytes: the count written,
 * 0 while the function is disabled, -1 for a bad argument. */
int send_to_usb_host(const uint8_t* data, int size);
/* One read of up to size bytes from the bulk OUT endpoint, waiting at most timeoutMs (-1: no limit).
 * With no host, or when the endpoint did not open at the latest ENABLE, it waits for the next
 * ENABLE. Returns the count read; 0 when the time passed first, the host left during the read or
 * the link stops (and at once after stop_usb_ffs_hid); -1 for a bad argument or when a read failed
 * otherwise (after the next ENABLE or DISABLE). *pLink (when set) receives the link's generation the
 * call ended in: it changes at every ENABLE and DISABLE, so bytes of an earlier generation belong
 * to a byte stream that has ended. */
int recv_from_usb_host_wait(uint8_t* data, int size, int timeoutMs, unsigned* pLink);
/* recv_from_usb_host_wait without a time limit. */
int recv_from_usb_host(uint8_t* data, int size);
void recv_from_usb_host_error(void);

/* Marks the function disabled and closes both bulk endpoints; 0. */
int disabled_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
