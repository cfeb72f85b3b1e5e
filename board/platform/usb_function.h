/* Endpoint files of the board's USB function: the FunctionFS files on the board, or the
 * virtual cable (CORVANE_USB_SIM) that stands in for them on a machine without a USB device port. */
#ifndef CORVANE_PLATFORM_USB_FUNCTION_H
#define CORVANE_PLATFORM_USB_FUNCTION_H

#include <linux/usb/functionfs.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one event record read from the control endpoint. */
#define FFS_EVENT_SIZE 12

/* Opens the endpoint file at path ("…/ep0", "…/ep1", "…/ep2") for reading and writing.
 * Returns a descriptor, or -1 with errno set. */
int ffs_open_endpoint(const char* path);

/* One read from a data endpoint: the count read, 0 at end of stream, or -1 with errno set. */
int ffs_read(int ep, void* buf, int size);

/* ffs_read that gives up after timeoutMs (-1: no limit): -1 with errno ETIMEDOUT when no byte came
 * in time. The FunctionFS file cannot bound its reads: there the read waits as ffs_read does. */
int ffs_read_timeout(int ep, void* buf, int size, int timeoutMs);

/* Describes why the latest ffs_open_endpoint of path failed, with err its errno: what could not be
 * opened (the FunctionFS file, or the virtual cable's socket and the step that failed) and err's
 * text. Writes at most cap bytes, NUL included; returns out. */
const char* ffs_open_error_text(const char* path, int err, char* out, int cap);

/* One write to any endpoint (descriptor blobs to ep0, data to ep1): the count written, or -1 with errno. */
int ffs_write(int ep, const void* buf, int size);

/* One read of whole event records from the control endpoint: a multiple of FFS_EVENT_SIZE bytes,
 * 0 when the control endpoint is gone, or -1 with errno set. Blocks until an event is there. */
int ffs_read_events(int ep0, void* buf, int size);

/* Makes a read of events on ep0 that is in progress (or the next one) return -1 with errno EINTR;
 * 0. -1 with errno ENOTSUP for the FunctionFS file, whose reader can only be cancelled. */
int ffs_interrupt_events(int ep0);

/* Bytes the endpoint's FIFO holds that no transfer claimed, or -1 with errno set. */
int ffs_fifo_status(int ep);

/* Discards what the endpoint's FIFO holds; 0, or -1 with errno set. */
int ffs_fifo_flush(int ep);

/* Closes an endpoint opened by ffs_open_endpoint; 0, or -1 with errno set. */
int ffs_close(int ep);

#ifdef __cplusplus
}
#endif

#endif
