// Endpoint files of the board's USB function: plain file calls on the FunctionFS files, or the
// virtual cable once CORVANE_USB_SIM has selected it.
#include "usb_function.h"

#include "usb_cable_sim.h"
#include "virtual_cable.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

using corvane_platform::VirtualCable;

namespace {

// Sends each endpoint call either to the kernel's FunctionFS files or to the virtual cable. An
// opening chooses by the environment: a non-empty socket path selects the cable, while an unset or
// empty variable means the real file. The calls on open descriptors ask the cable whether it is in
// use instead, a state that the first opening over it sets, even one that fails. Arguments are
// checked before that choice, so both routes refuse a null buffer or a negative size alike with
// EINVAL.
const char* SimSocketPath() {
    const char* s = getenv(FFS_SIM_ENV);
    return (s != nullptr && *s != '\0') ? s : nullptr;
}

bool OnCable() { return VirtualCable::Instance().InUse(); }

int BadArgument() {
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" int ffs_open_endpoint(const char* path) {
    if (path == nullptr) return BadArgument();
    if (const char* sSocket = SimSocketPath()) return VirtualCable::Instance().Open(path, sSocket);
    return open(path, O_RDWR | O_CLOEXEC);
}

extern "C" int ffs_read(int ep, void* buf, int size) {
    if (buf == nullptr || size < 0) return BadArgument();
    if (OnCable()) return VirtualCable::Instance().Read(ep, buf, size);
    return static_cast<int>(read(ep, buf, static_cast<size_t>(size)));
}

// Over the cable the limit is passed along; on a file a poll for input comes before the read.
extern "C" int ffs_read_timeout(int ep, void* buf, int size, int timeoutMs) {
    if (buf == nullptr || size < 0) return BadArgument();
    if (OnCable()) return VirtualCable::Instance().Read(ep, buf, size, timeoutMs);
    // A negative limit skips the poll, so the call is then the same as ffs_read.
    if (timeoutMs >= 0) {
        struct pollfd pfd = {ep, POLLIN, 0};
        int nReady = poll(&pfd, 1, timeoutMs);
        if (nReady < 0) return -1;
        if (nReady == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return static_cast<int>(read(ep, buf, static_cast<size_t>(size)));
}

extern "C" const char* ffs_open_error_text(const char* path, int err, char* out, int cap) {
    if (out == nullptr || cap <= 0) return out;
    // The cable adds text only for a failed opening of ep0; otherwise the plain line below is
    // used, for example "open /dev/x/ep1: No such device" for ENODEV.
    if (SimSocketPath() != nullptr && VirtualCable::Instance().OpenErrorText(path, err, out, cap)) return out;
    snprintf(out, static_cast<size_t>(cap), "open %s: %s", path != nullptr ? path : "(null)", strerror(err));
    return out;
}

extern "C" int ffs_write(int ep, const void* buf, int size) {
    if (buf == nullptr || size < 0) return BadArgument();
    if (OnCable()) return VirtualCable::Instance().Write(ep, buf, size);
    return static_cast<int>(write(ep, buf, static_cast<size_t>(size)));
}

extern "C" int ffs_read_events(int ep0, void* buf, int size) {
    if (buf == nullptr || size < 0) return BadArgument();
    if (OnCable()) return VirtualCable::Instance().ReadEvents(ep0, buf, size);
    return static_cast<int>(read(ep0, buf, static_cast<size_t>(size)));
}

extern "C" int ffs_interrupt_events(int ep0) {
    // Needs the cable's wake-up descriptor, which a FunctionFS file has no counterpart for here.
    if (OnCable()) return VirtualCable::Instance().InterruptEvents(ep0);
    errno = ENOTSUP;
    return -1;
}

extern "C" int ffs_fifo_status(int ep) {
    if (OnCable()) return VirtualCable::Instance().FifoStatus(ep);
    return ioctl(ep, FUNCTIONFS_FIFO_STATUS);
}

extern "C" int ffs_fifo_flush(int ep) {
    if (OnCable()) return VirtualCable::Instance().FifoFlush(ep);
    return ioctl(ep, FUNCTIONFS_FIFO_FLUSH);
}

extern "C" int ffs_close(int ep) {
    if (OnCable()) return VirtualCable::Instance().Close(ep);
    return close(ep);
}
