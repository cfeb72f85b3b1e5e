/* The board's capture device: the driver named by CORVANE_CAPTURE (default "/dev/spivui").
 * A regular file or FIFO there stands in for the driver on a machine without one: it is read as
 * interleaved 8-channel 32-bit frames and the layer itself answers the driver's requests. */
#ifndef CORVANE_PLATFORM_CAPTURE_DEVICE_H
#define CORVANE_PLATFORM_CAPTURE_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define CAPTURE_ENV "CORVANE_CAPTURE"
/* "0": deliver as fast as the reader asks; unset or "1": real time; a number N > 0: N times real time. */
#define CAPTURE_PACE_ENV "CORVANE_CAPTURE_PACE"
#define CAPTURE_DEFAULT_DEVICE "/dev/spivui"

/* The driver's requests. */
#define CAPTURE_IOC_GET_RATE 0x80046300u /* int, filled with the current sample rate */
#define CAPTURE_IOC_SET_RATE 0x40046301u /* int, the new sample rate */
#define CAPTURE_IOC_START_DMA 0x6308u    /* no argument */

#define CAPTURE_DEFAULT_RATE 16000
#define CAPTURE_FRAME_BYTES 16384 /* 512 frames of 8 channels of 32 bits */
#define CAPTURE_FRAME_MS 32

/* The capture device path now in force. */
const char* capture_device_path(void);

/* Opens the device read-write: a descriptor, or -1 with errno set. */
int capture_open(const char* path);

/* One driver request: 0, or -1 with errno set (ENOTTY for a request the stand-in does not know). */
int capture_ioctl(int fd, unsigned long request, int* arg);

/* One read of up to size bytes: the count, or -1 with errno set. Blocks while no audio is there;
 * a stand-in file that has been read to its end blocks like a driver without data. A FIFO is
 * handed out in whole frames: when its writers leave mid-frame, the partial frame is dropped with
 * a log line and the next writer's bytes start a new frame. */
int capture_read(int fd, void* buf, int size);

/* Closes the device; a reader blocked on a stand-in file returns -1 (EBADF). 0, or -1 with errno. */
int capture_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
