/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * The virtual cable: socket connection, timed writes and reads, and the loss of the board. */
#include "usb_sim_cable.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <libusb-1.0/libusb.h>

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

UsbSimCable* UsbSimCable::plug(const char* path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return nullptr;
    strcpy(addr.sun_path, path);

    /* Non-blocking so that a board that does not accept cannot stall the listing. */
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) != 0) {
        close(fd);
        return nullptr;
    }
    return new UsbSimCable(fd, path);
}

UsbSimCable::~UsbSimCable() { close(fd_); }

/* 1 ready, 0 deadline passed, -1 cable dropped. */
int UsbSimCable::wait_ready(short events, long long deadline_ms) {
    for (;;) {
        int wait = -1;
        if (deadline_ms >= 0) {
            long long left = deadline_ms - now_ms();
            if (left <= 0) return 0;
            wait = (int)left;
        }
        struct pollfd pfd = {fd_, events, 0};
        int n = poll(&pfd, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) continue; /* the loop re-checks the deadline */
        if (pfd.revents & (events | POLLHUP | POLLERR))
            return 1; /* the following read or write tells data from a drop */
        return -1;
    }
}

int UsbSimCable::send(const unsigned char* data, int len, int* done, unsigned timeout_ms) {
    *done = 0;
    if (gone_.load()) return LIBUSB_ERROR_NO_DEVICE;
    long long deadline = timeout_ms ? now_ms() + timeout_ms : -1;
    while (*done < len) {
        int ready = wait_ready(POLLOUT, deadline);
        if (ready == 0) return LIBUSB_ERROR_TIMEOUT;
        if (ready > 0) {
            ssize_t n = ::send(fd_, data + *done, (size_t)(len - *done), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                *done += (int)n;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        }
        gone_.store(true);
        return LIBUSB_ERROR_IO;
    }
    return LIBUSB_SUCCESS;
}

int UsbSimCable::recv(unsigned char* buf, int len, int* done, unsigned timeout_ms) {
    *done = 0;
    if (gone_.load()) return LIBUSB_ERROR_NO_DEVICE;
    if (len == 0) return LIBUSB_SUCCESS;
    long long deadline = timeout_ms ? now_ms() + timeout_ms : -1;
    for (;;) {
        int ready = wait_ready(POLLIN, deadline);
        if (ready == 0) return LIBUSB_ERROR_TIMEOUT;
        if (ready > 0) {
            /* A bulk IN transfer ends at the first short packet: hand back what is there. */
            ssize_t n = ::recv(fd_, buf, (size_t)len, MSG_DONTWAIT);
            if (n > 0) {
                *done = (int)n;
                return LIBUSB_SUCCESS;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        }
        gone_.store(true);
        return LIBUSB_ERROR_IO;
    }
}
