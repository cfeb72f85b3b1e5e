/* Stand-in libusb-1.0 for tests and the demo; never installed, never linked into a product.
 * The stand-in's count of the host's calls (usb_sim_record.h). */
#include "usb_sim_record.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

const char* const kCounted[] = {USB_SIM_COUNT_INIT, USB_SIM_COUNT_INIT_FAILED, USB_SIM_COUNT_CLAIM};
constexpr int kKinds = sizeof kCounted / sizeof kCounted[0];

std::mutex g_lock;  // guards g_counts
// Never destroyed: the host library's detached threads may still count a call while the process exits.
std::condition_variable& g_changed = *new std::condition_variable();
int g_counts[kKinds];

int kind_of(const char* what) {
    for (int k = 0; what != nullptr && k < kKinds; ++k)
        if (strcmp(what, kCounted[k]) == 0) return k;
    return -1;
}

}  // namespace

void usb_sim_add_count(const char* what) {
    const int k = kind_of(what);
    if (k < 0) return;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ++g_counts[k];
    }
    g_changed.notify_all();
}

extern "C" {

int usb_sim_count(const char* what) {
    const int k = kind_of(what);
    if (k < 0) return -1;
    std::lock_guard<std::mutex> guard(g_lock);
    return g_counts[k];
}

int usb_sim_wait_count(const char* what, int n, int timeout_ms) {
    const int k = kind_of(what);
    if (k < 0) return 0;
    std::unique_lock<std::mutex> guard(g_lock);
    const bool reached =
        g_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [k, n] { return g_counts[k] >= n; });
    return reached ? 1 : 0;
}

}  // extern "C"
