// The stand-in libusb-1.0 against a bare socket listener playing the board's end of the cable.
#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "usb_sim_record.h"

namespace {

class Listener {
public:
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // bind fails when the file already exists, and stop() leaves it there, so a second
        // Listener on the same path depends on this.
        unlink(path.c_str());
        // The backlog completes connections that nobody has accepted yet: ClaimsAreExclusive opens
        // the board twice and never calls accept_one.
        if (bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd_, 4) != 0)
            ADD_FAILURE() << "listen on " << path;
    }
    ~Listener() { stop(); }
    // Blocks until a host connects. The caller owns the returned descriptor, which stays usable
    // after the Listener stops.
    int accept_one() { return accept(fd_, nullptr, nullptr); }
    // Stops listening but leaves the socket file behind, as a board that died does.
    void stop() {
        // The check lets the destructor run after an explicit stop() without closing the
        // descriptor twice.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

class UsbSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/usbsim-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/usb";
        // The variable is read again at each listing, so a test can change or unset it midway.
        setenv("CORVANE_USB_SIM", path_.c_str(), 1);
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override {
        libusb_exit(ctx_);
        // rmdir removes only an empty directory, so the socket file a Listener left behind must go
        // first.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Each call plugs in a fresh cable and, by dropping the list's reference, unplugs it before
    // returning. A live Listener therefore gets one short-lived connection per call.
    ssize_t count_devices() {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_, &list);
        libusb_free_device_list(list, 1);
        return n;
    }
    // The handle keeps its own reference to the device, so the cable stays plugged in until
    // libusb_close. Two calls give two devices on two separate connections. Null when no board
    // accepts.
    libusb_device_handle* open_board() { return libusb_open_device_with_vid_pid(ctx_, 0x10D6, 0xB003); }

    std::string dir_, path_;
    libusb_context* ctx_ = nullptr;
};

TEST_F(UsbSim, NoBoardNoDevice) {
    EXPECT_EQ(count_devices(), 0);
    {
        Listener dead(path_);
        dead.stop();
        EXPECT_EQ(count_devices(), 0) << "a socket nobody accepts on is no board";
    }
    unsetenv("CORVANE_USB_SIM");
    EXPECT_EQ(count_devices(), 0);
    EXPECT_EQ(open_board(), nullptr);
}

TEST_F(UsbSim, TheBoardAsTheBusDescribesIt) {
    Listener board(path_);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx_, &list), 1);
    const int conn = board.accept_one();  // listing plugged the cable in
    ASSERT_GE(conn, 0);
    struct libusb_device_descriptor d;
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    EXPECT_EQ(d.idVendor, 0x10D6);
    EXPECT_EQ(d.idProduct, 0xB003);
    struct libusb_config_descriptor* c = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &c), 0);
    ASSERT_EQ(c->bNumInterfaces, 1);
    ASSERT_EQ(c->interface[0].num_altsetting, 1);
    const struct libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceClass, LIBUSB_CLASS_VENDOR_SPEC);
    ASSERT_EQ(alt.bNumEndpoints, 2);
    EXPECT_EQ(alt.endpoint[0].bEndpointAddress, 0x02);
    EXPECT_EQ(alt.endpoint[1].bEndpointAddress, 0x81);
    for (int e = 0; e < 2; ++e) {
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(alt.endpoint[e].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[e].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(c);
    libusb_free_device_list(list, 1);  // never opened: unplugged again
    char byte;
    // Freeing the list took the device's count from 1 to 0, which closed the host's socket, so
    // read returns end of file. A reference still held would leave this read blocked.
    EXPECT_EQ(read(conn, &byte, 1), 0) << "the board sees the host leave";
    close(conn);
}

TEST_F(UsbSim, ClaimsAreExclusive) {
    Listener board(path_);
    const int claims = usb_sim_count(USB_SIM_COUNT_CLAIM);
    libusb_device_handle* a = open_board();
    ASSERT_NE(a, nullptr);
    // A second connection to the same board. Claims are keyed by socket path, not by device, so
    // the two handles still compete.
    libusb_device_handle* b = open_board();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    EXPECT_EQ(libusb_claim_interface(b, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_claim_interface(a, 1), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_release_interface(a, 0), 0);
    EXPECT_EQ(libusb_release_interface(a, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(b, 0), 0);
    libusb_close(b);  // closing releases
    EXPECT_EQ(libusb_claim_interface(a, 0), 0);
    libusb_close(a);
    // Granted were a, then b, then a again. The BUSY and NOT_FOUND answers return before the
    // counter is touched.
    EXPECT_EQ(usb_sim_count(USB_SIM_COUNT_CLAIM) - claims, 3) << "only the claims granted count";
}

// Each new value of the variable arms that many failing inits; 0 or no variable, none.
TEST_F(UsbSim, InitFailsAsOftenAsTheVariableAsks) {
    // The row order matters, because failures are armed only when the value differs from the one
    // seen last. The second "1" fails again because "0" came between. With "2", three calls give
    // fail, fail, success. "bad" parses as 0 and arms nothing.
    const struct {
        const char* value;  // null: unset
        int calls;
        int failures;  // of the calls, the first ones fail
    } cases[] = {{"2", 3, 2}, {"1", 2, 1}, {"0", 1, 0}, {"1", 1, 1}, {nullptr, 2, 0}, {"bad", 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            setenv("CORVANE_USB_SIM_INIT_FAILS", c.value, 1);
        else
            unsetenv("CORVANE_USB_SIM_INIT_FAILS");
        const int calls = usb_sim_count(USB_SIM_COUNT_INIT), failed = usb_sim_count(USB_SIM_COUNT_INIT_FAILED);
        for (int i = 0; i < c.calls; ++i) {
            libusb_context* ctx = nullptr;
            const int rc = libusb_init(&ctx);
            if (i < c.failures) {
                EXPECT_EQ(rc, LIBUSB_ERROR_OTHER) << "call " << i;
            } else {
                EXPECT_EQ(rc, 0) << "call " << i;
                libusb_exit(ctx);
            }
        }
        EXPECT_EQ(usb_sim_count(USB_SIM_COUNT_INIT) - calls, c.calls);
        EXPECT_EQ(usb_sim_count(USB_SIM_COUNT_INIT_FAILED) - failed, c.failures);
        EXPECT_EQ(usb_sim_wait_count(USB_SIM_COUNT_INIT, calls + c.calls, 0), 1);
    }
    unsetenv("CORVANE_USB_SIM_INIT_FAILS");
    EXPECT_EQ(usb_sim_count("nothing"), -1);
}

TEST_F(UsbSim, BulkTransfersCarryBothStreams) {
    Listener board(path_);
    libusb_device_handle* h = open_board();
    ASSERT_NE(h, nullptr);
    const int conn = board.accept_one();

    std::string out(1300, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = (char)(i * 3);
    int done = -1;
    ASSERT_EQ(libusb_bulk_transfer(h, 0x02, (unsigned char*)&out[0], (int)out.size(), &done, 1000), 0);
    EXPECT_EQ(done, 1300);
    std::string got(1300, '\0');
    size_t have = 0;
    // A stream socket may hand over the 1300 bytes in several pieces, so read until all have
    // arrived.
    while (have < got.size()) {
        ssize_t n = read(conn, &got[have], got.size() - have);
        ASSERT_GT(n, 0);
        have += (size_t)n;
    }
    EXPECT_EQ(got, out);

    std::string in(3000, '\0');
    for (size_t i = 0; i < in.size(); ++i) in[i] = (char)(i * 7 + 1);
    ASSERT_EQ(write(conn, in.data(), in.size()), (ssize_t)in.size());
    std::string back;
    // Each transfer returns what is waiting, up to the buffer size, so 3000 bytes take at least
    // three: for instance 1024, 1024 and 952.
    while (back.size() < in.size()) {
        unsigned char buf[1024];
        ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 1000), 0);
        ASSERT_GT(done, 0);
        ASSERT_LE(done, 1024);
        back.append((const char*)buf, (size_t)done);
    }
    EXPECT_EQ(back, in);

    unsigned char buf[16];
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 20), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 3, 0x0200, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_PIPE);
    // 0x83 is not among the endpoints the board describes, which are 0x02 and 0x81.
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x83, buf, sizeof buf, &done, 1000), LIBUSB_ERROR_IO);
    libusb_close(h);
    close(conn);
}

TEST_F(UsbSim, ABoardThatGoesAwayFailsLikeAnUnpluggedDeviceAndComesBack) {
    libusb_device_handle* h;
    {
        Listener board(path_);
        h = open_board();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(libusb_claim_interface(h, 0), 0);
        const int conn = board.accept_one();
        ASSERT_EQ(write(conn, "tail", 4), 4);
        close(conn);
    }
    unsigned char buf[64];
    int done = 0;
    // Bytes the board sent before it went are still delivered.
    ASSERT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 1000), 0);
    EXPECT_EQ(std::string((const char*)buf, (size_t)done), "tail");
    // Timeout 0 means no deadline, yet this returns at once: the hang-up wakes poll, the read
    // finds end of file, and the cable is marked gone. The calls below meet that mark first.
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 0), LIBUSB_ERROR_IO) << "the transfer in flight";
    EXPECT_EQ(libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &done, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, buf, sizeof buf, &done, 1000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 3, 0x0200, 0, buf, sizeof buf, 1000), LIBUSB_ERROR_NO_DEVICE);
    // Reports the lost device but still drops the claim, which frees the path for the new handle's
    // claim below.
    EXPECT_EQ(libusb_release_interface(h, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(h);
    EXPECT_EQ(count_devices(), 0);

    Listener again(path_);
    h = open_board();
    ASSERT_NE(h, nullptr) << "listed again once the socket accepts again";
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    libusb_close(h);
}

TEST_F(UsbSim, WritesToAHostThatStopsReadingTimeOutWithWhatWentThrough) {
    Listener board(path_);
    libusb_device_handle* h = open_board();
    ASSERT_NE(h, nullptr);
    const int conn = board.accept_one();  // never reads
    // 8 MiB is far more than the socket buffers take, so the transfer moves a first part and then
    // waits for room until its 50 ms deadline, which covers the whole transfer and not each piece.
    std::string big(8 << 20, 'x');
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, 0x02, (unsigned char*)&big[0], (int)big.size(), &done, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GT(done, 0);
    EXPECT_LT(done, (int)big.size());
    libusb_close(h);
    close(conn);
}

}  // namespace
