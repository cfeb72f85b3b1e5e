// Test-side application around libmicbridge: the business callback and transport wrappers an
// application passes to protocol_proc_init, recording what the host received and wrote.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "micbridge.h"

namespace host_test {

struct HostFrame {
    uint8_t opcode = 0;
    uint8_t mod = 0;
    uint8_t msg = 0;
    std::string body;
    int reboot_seen = 0;  // whether_reboot() when the frame reached the application
};

struct HostWrite {
    uint8_t mod = 0;
    uint8_t msg = 0;
    int len = 0;     // frame size handed to the transport
    int result = 0;  // what the transport answered
};

// Frames the board sent, in the order the business callback got them.
bool next_received(HostFrame* out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Writes the send thread made, in order.
bool next_write(HostWrite* out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
void forget_received_and_writes();

// Called for every received frame before it is recorded (on the receive thread); null: none.
using FrameHook = void (*)(const business_msg_t&);
void set_frame_hook(FrameHook hook);

// protocol_proc_init with the recording callbacks; its result.
int start_recording_service();

// Points the stand-in libusb at the socket, opens the board and starts the protocol service
// with the recording callbacks. Null when hid_open failed.
hid_device* open_link(const std::string& socket_path);

// Path of the object that provides libusb_init in this process.
std::string loaded_libusb_path();
// True when that object is the stand-in built into <build>/sim/usb.
bool stand_in_loaded();

// The stand-in's own count of a kind of call (USB_SIM_COUNT_* of sim/usb/usb_sim_record.h);
// -1 when the stand-in is not the libusb loaded.
int stand_in_count(const char* what);
// Waits until that count reaches n.
bool wait_stand_in_count(const char* what, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Makes the stand-in's next n libusb_init calls fail; false without the stand-in.
bool stand_in_fail_inits(int n);

// A fresh folder under /tmp, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void set_boot(int v) { __atomic_store_n(&is_boot, v, __ATOMIC_RELEASE); }
inline int boot() { return __atomic_load_n(&is_boot, __ATOMIC_ACQUIRE); }

}  // namespace host_test
