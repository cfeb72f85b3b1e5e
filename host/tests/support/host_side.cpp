// Test-side application around libmicbridge: recording callbacks and link set-up.
#include "host_side.h"

#include <ftw.h>
#include <stdio.h>
#include <dlfcn.h>
#include <libusb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "usb_sim_record.h"

namespace host_test {

namespace {

// What the service's threads report. Never destroyed: they outlive every test and run on
// while the process exits.
struct Recorder {
    std::mutex lock;  // guards received, writes and hook
    std::condition_variable changed;
    std::deque<HostFrame> received;
    std::deque<HostWrite> writes;
    FrameHook hook = nullptr;
};
Recorder& rec = *new Recorder();
std::mutex& g_lock = rec.lock;
std::condition_variable& g_changed = rec.changed;
std::deque<HostFrame>& g_received = rec.received;
std::deque<HostWrite>& g_writes = rec.writes;
FrameHook& g_hook = rec.hook;

// Runs on the service's side for each frame. The hook is copied under the lock but called without
// it, because a hook that used next_received() or set_frame_hook() would otherwise lock the same
// mutex twice.
int record_business(business_msg_t msg) {
    FrameHook hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        hook = g_hook;
    }
    // The hook finishes before the frame is queued, so a test that has taken a frame knows the
    // hook is done with it.
    if (hook) hook(msg);
    HostFrame f;
    f.opcode = msg.opcode;
    f.mod = msg.modId;
    f.msg = msg.msgId;
    if (msg.data) f.body.assign((const char*)msg.data, msg.length);
    // Sampled at delivery, so a test reading the frame later still sees the flag as it was then.
    f.reboot_seen = whether_reboot();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_received.push_back(std::move(f));
    }
    g_changed.notify_all();
    return 0;
}

// Failed sends are recorded too, with their result. The module and message ids are the two bytes
// after the header, so data must be a frame at least that long.
int record_send(const uint8_t* data, int len) {
    const int result = send_to_usb_device(data, len);
    HostWrite w;
    w.mod = data[PROTOCOL_HEADER_SIZE];
    w.msg = data[PROTOCOL_HEADER_SIZE + 1];
    w.len = len;
    w.result = result;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_writes.push_back(w);
    }
    g_changed.notify_all();
    return result;
}

// Both queues share one condition variable, hence the check of this queue in the wait and
// notify_all() at the senders. A timeout of 0 just polls; on false, out is left untouched.
template <typename T>
bool take(std::deque<T>& q, T* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(g_lock);
    if (!g_changed.wait_for(guard, timeout, [&q] { return !q.empty(); })) return false;
    *out = std::move(q.front());
    q.pop_front();
    return true;
}

}  // namespace

bool next_received(HostFrame* out, std::chrono::milliseconds timeout) { return take(g_received, out, timeout); }

bool next_write(HostWrite* out, std::chrono::milliseconds timeout) { return take(g_writes, out, timeout); }

void forget_received_and_writes() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_received.clear();
    g_writes.clear();
}

void set_frame_hook(FrameHook hook) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = hook;
}

// With the service already running this returns -1 yet still installs the callbacks, which is why
// open_link() ignores the result.
int start_recording_service() {
    return protocol_proc_init(record_send, recv_from_usb_device, record_business, err_proc);
}

hid_device* open_link(const std::string& socket_path) {
    setenv("CORVANE_USB_SIM", socket_path.c_str(), 1);
    hid_device* d = hid_open();
    if (d != nullptr) start_recording_service();
    return d;
}

// Resolving symbolic links gives stand_in_loaded() the real file name to compare; an empty string
// means the library could not be determined.
std::string loaded_libusb_path() {
    Dl_info info;
    if (dladdr((void*)&libusb_init, &info) == 0 || info.dli_fname == nullptr) return "";
    char resolved[4096];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

bool stand_in_loaded() {
    const std::string p = loaded_libusb_path();
    const std::string tail = "/sim/usb/libusb-1.0.so.0";
    // The size check comes first because the unsigned subtraction would wrap for a path shorter
    // than the tail, such as the empty one.
    return p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
}

namespace {

// The stand-in's extras, found where libusb was loaded from (the tests do not link the stand-in).
template <typename F>
F stand_in_extra(const char* name) {
    return stand_in_loaded() ? reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name)) : nullptr;
}

}  // namespace

int stand_in_count(const char* what) {
    static const auto count = stand_in_extra<decltype(&usb_sim_count)>("usb_sim_count");
    return count ? count(what) : -1;
}

bool wait_stand_in_count(const char* what, int n, std::chrono::milliseconds timeout) {
    static const auto wait = stand_in_extra<decltype(&usb_sim_wait_count)>("usb_sim_wait_count");
    return wait && wait(what, n, (int)timeout.count()) == 1;
}

bool stand_in_fail_inits(int n) {
    static const auto fail = stand_in_extra<decltype(&usb_sim_fail_inits)>("usb_sim_fail_inits");
    if (fail) fail(n);
    // Tells whether the request could be passed on, not whether an init has failed yet; n = 0
    // disarms what is left.
    return fail != nullptr;
}

TempDir::TempDir() {
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/micbridge-XXXXXX";
    const char* p = mkdtemp(pattern);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // If mkdtemp() failed, path_ is the shared /tmp, which must not be deleted. FTW_DEPTH visits
    // contents before their folder, since remove() needs it empty, and FTW_PHYS keeps the walk
    // from following links out of the tree.
    if (path_ != "/tmp")
        nftw(
            path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
            FTW_DEPTH | FTW_PHYS);
}

}  // namespace host_test
