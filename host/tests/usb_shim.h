// A recording layer between libmicbridge and the (stand-in) libusb, defined in the test
// executable so that the library's calls reach it first: it logs the bulk transfers, can
// accept a piece only in part or fail it, and reports reopen attempts during a recovery.
#pragma once

#include <chrono>
#include <vector>

namespace usb_shim {

struct Transfer {
    unsigned char endpoint;
    int length;  // bytes offered (OUT) or asked for (IN)
};

void reset();
std::vector<Transfer> transfers();  // since the last reset
// The next bulk OUT transfer longer than n moves only n bytes and reports success.
void accept_next_only(int n);
// The next bulk OUT transfer fails with code without moving anything.
void fail_next_write(int code);
// Waits until libusb_open_device_with_vid_pid has been called at least n times since reset.
bool wait_reopen_attempts(int n, std::chrono::milliseconds timeout);

}  // namespace usb_shim
