/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * The virtual cable to the simulated board: one connected UNIX stream socket that carries the
 * bulk OUT byte stream (host to board) and the bulk IN byte stream (board to host). */
#ifndef CORVANE_USB_SIM_CABLE_H
#define CORVANE_USB_SIM_CABLE_H

#include <atomic>
#include <string>

/* Environment variable naming the socket on which the simulated board listens. */
#define USB_SIM_ENV "CORVANE_USB_SIM"

class UsbSimCable {
public:
    /* Plugs in: connects to the board's socket without blocking. Null when no board listens. */
    static UsbSimCable* plug(const char* path);
    /* Unplugs: closing the socket is what the board sees as DISABLE. */
    ~UsbSimCable();
    UsbSimCable(const UsbSimCable&) = delete;
    UsbSimCable& operator=(const UsbSimCable&) = delete;

    /* Both return a libusb code and set *done to the bytes moved. timeout_ms 0 waits for ever.
     * The transfer that finds the cable dropped fails with LIBUSB_ERROR_IO, as an in-flight
     * transfer does when a real device goes; every later one fails with LIBUSB_ERROR_NO_DEVICE. */
    int send(const unsigned char* data, int len, int* done, unsigned timeout_ms);
    int recv(unsigned char* buf, int len, int* done, unsigned timeout_ms);

    bool gone() const { return gone_.load(); }
    const std::string& path() const { return path_; }

private:
    UsbSimCable(int fd, const char* path) : fd_(fd), path_(path) {}
    int wait_ready(short events, long long deadline_ms);

    const int fd_; /* non-blocking; a reader and a writer may use it at the same time */
    const std::string path_;
    std::atomic<bool> gone_{false};
};

#endif
