/* The virtual USB cable: the board end that serves ep0/ep1/ep2 over the UNIX stream socket named
 * by CORVANE_USB_SIM, and the hooks through which tests watch it. A stand-in for this machine's
 * missing USB device port; on the board the endpoints are the FunctionFS files. */
#ifndef CORVANE_PLATFORM_USB_CABLE_SIM_H
#define CORVANE_PLATFORM_USB_CABLE_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the environment variable that selects the virtual cable and names its socket. */
#define FFS_SIM_ENV "CORVANE_USB_SIM"

/* 0 once the board end listens on the socket (its ep0 is open); -1 when timeoutMs passed first. */
int ffs_sim_wait_listening(int timeoutMs);

/* 0 once at least nEvents control events have been handed out since ep0 was opened and the
 * control reader is waiting for the next one (so it has handled the earlier ones); -1 on timeout. */
int ffs_sim_wait_ep0_idle(unsigned nEvents, int timeoutMs);

/* Copies the index-th blob written to ep0 since it was opened; its size, or -1 when there is none
 * or it does not fit in cap bytes. */
int ffs_sim_ep0_blob(int index, unsigned char* out, int cap);

/* Moves the sizes of the bulk IN writes made since the previous call into sizes (at most cap);
 * returns how many there were. Keeps the latest 64. */
int ffs_sim_take_write_sizes(int* sizes, int cap);

/* Makes the next count openings of a data endpoint fail (errno EIO). */
void ffs_sim_fail_next_opens(int count);

/* Reads, writes and FIFO requests made on descriptors the cable does not have open. */
unsigned ffs_sim_stale_io_count(void);

#ifdef __cplusplus
}
#endif

#endif
