// The recording layer: definitions that take precedence over the loaded libusb's and forward
// to it through RTLD_NEXT.
#include "usb_shim.h"

#include <dlfcn.h>
#include <libusb.h>

#include <condition_variable>
#include <mutex>

namespace usb_shim {
namespace {

std::mutex g_lock;  // guards everything below
std::condition_variable g_changed;
std::vector<Transfer> g_transfers;
// Zero in this and in g_fail_code means that nothing is armed.
int g_accept_only = 0;
int g_fail_code = 0;
int g_reopens = 0;

// RTLD_NEXT searches the objects loaded after this one, and so finds the definition that this
// file's function of the same name hides.
template <typename F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void reset() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_transfers.clear();
    g_accept_only = 0;
    g_fail_code = 0;
    g_reopens = 0;
}

// Returns a copy, so the caller can go through it while other threads go on transferring.
std::vector<Transfer> transfers() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_transfers;
}

void accept_next_only(int n) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_accept_only = n;
}

void fail_next_write(int code) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_fail_code = code;
}

// Counts attempts since the last reset(), failed opens included.
bool wait_reopen_attempts(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, timeout, [n] { return g_reopens >= n; });
}

}  // namespace usb_shim

using namespace usb_shim;

extern "C" int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                                unsigned char* data, int length, int* actual, unsigned int timeout) {
    static const auto next = next_definition<decltype(&libusb_bulk_transfer)>("libusb_bulk_transfer");
    int offered = length;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Keeps the length the caller asked for, before any shortening below, and records reads as
        // well as writes.
        g_transfers.push_back({endpoint, length});
        if (!(endpoint & LIBUSB_ENDPOINT_IN)) {
            if (g_fail_code != 0) {
                const int code = g_fail_code;
                // Disarmed on use: one write fails without reaching the next libusb, and the one
                // after it goes through.
                g_fail_code = 0;
                *actual = 0;
                return code;
            }
            // With a limit of 30, a 100-byte write passes on 30 bytes and the caller learns of the
            // short count through actual. A write of 30 or fewer goes through whole and leaves the
            // limit armed.
            if (g_accept_only > 0 && length > g_accept_only) {
                offered = g_accept_only;
                g_accept_only = 0;
            }
        }
    }
    // Called without g_lock, so a read blocked until its time-out does not hold up writes or the
    // test's own calls.
    return next(handle, endpoint, data, offered, actual, timeout);
}

extern "C" libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid,
                                                                             uint16_t pid) {
    static const auto next =
        next_definition<decltype(&libusb_open_device_with_vid_pid)>("libusb_open_device_with_vid_pid");
    libusb_device_handle* h = next(ctx, vid, pid);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // Counted after the real call has returned, so a waiter woken by this knows that the
        // attempt is over.
        ++g_reopens;
    }
    g_changed.notify_all();
    return h;
}
