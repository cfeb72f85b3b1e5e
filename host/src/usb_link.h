/* Internal: the opened board record and the link state that the USB open, transfer and
 * recovery units share, with the lock that keeps transfers off a handle being replaced. */
#ifndef CORVANE_MICBRIDGE_USB_LINK_H
#define CORVANE_MICBRIDGE_USB_LINK_H

#include <libusb.h>

#include <condition_variable>
#include <mutex>

#include "micbridge.h"
#include "shared_state.h"

struct hid_device_ {
    libusb_device_handle* usb_handle; /* null while the board is away during a recovery */
    int intr_in_ep;
    int intr_out_ep;
    int bulk_in_ep;
    int bulk_out_ep;
    int intr_in_max_packet;
    int bulk_in_max_packet;
    int bulk_out_max_packet;
    int interface_num;
};

namespace micbridge {

constexpr unsigned kReadSize = 1024; /* every bulk IN transfer */
constexpr unsigned kTransferTimeoutMs = 1000;
constexpr int kReopenIntervalMs = 1000;
/* How long a close waits for the frames queued before it to be written. */
constexpr int kCloseDrainMs = 2 * (int)kTransferTimeoutMs;
/* A read waits for the board in slices of this length, so that a close or a recovery never
 * has to wait for a read that only the board could end. */
constexpr unsigned kReadSliceMs = 200;

/* link_lock guards usb_context, dev, dev->usb_handle and the fields below; link_changed is
 * signalled whenever any of them changes. */
extern std::mutex link_lock;
extern std::condition_variable& link_changed; /* never destroyed: the receive thread may still
                                                  wait on it while the process exits */
extern libusb_context* usb_context;
extern int handle_users; /* transfers running on dev->usb_handle */
/* Counts every change of dev or of its handle (open, close, recovery): a transfer stops
   rather than go on with another board, and a recovery gives up when the board was closed. */
extern unsigned link_generation;
extern bool recovering; /* a recovery is running */

/* One transfer's hold on the handle: a copy of the record taken under the lock. */
struct HandleUse {
    hid_device_ record;
    unsigned generation;
};

enum class Hold { taken, no_record, board_away };

/* Takes the handle for one transfer; release_handle() must follow a Hold::taken. */
Hold hold_handle(HandleUse* use);
void release_handle();
/* With link_lock held: removes the handle from dev so that no new transfer starts, waits
 * until the running ones are done and returns it for closing (null when there was none). */
libusb_device_handle* take_handle_away(std::unique_lock<std::mutex>& lock);

/* Claims the board open in d->usb_handle as every open of it does: reads its active
 * configuration, detaches kernel drivers, claims its interfaces and records their endpoints
 * in d. 0, -1 (no configuration, or a driver could not be detached) or -2 (an interface is
 * held elsewhere), as mic_open_status takes them. */
int claim_board(hid_device_* d);

/* Blocks until the lost board is back (or the record was closed). The reader notices the new
   handle by its generation and restarts its stream from there. */
void recover();

}  // namespace micbridge

#endif
