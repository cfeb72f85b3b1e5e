// The USB link of libmicbridge over the stand-in libusb, without the protocol service: opening
// and claiming, writes in packet-sized pieces, reads bounded by the caller, loss and recovery.
#include <gtest/gtest.h>

#include <libusb.h>
#include <string.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host_side.h"
#include "micbridge.h"
#include "scripted_board.h"
#include "usb_shim.h"

using board_test::ScriptedBoard;
using namespace host_test;

namespace {

// The top bit of a USB endpoint address gives the direction: 0x02 carries host to board, 0x81
// board to host.
constexpr unsigned char kOut = 0x02, kIn = 0x81;

// Byte i is i * 13 + seed cut to 8 bits. As 13 is odd, no value recurs within 256 bytes, so data
// resumed one byte off no longer compares equal.
std::string bytes(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 13 + seed);
    return s;
}

// Keeps the order of the shim's log. The lengths are those asked for, not those moved: an offer of
// 512 of which 100 are taken counts as 512.
std::vector<int> lengths(unsigned char endpoint) {
    std::vector<int> v;
    for (const usb_shim::Transfer& t : usb_shim::transfers())
        if (t.endpoint == endpoint) v.push_back(t.length);
    return v;
}

class MicbridgeLink : public ::testing::Test {
protected:
    // The link is opened with hid_open() and not open_link(), which would also start the protocol
    // service, whose reads would compete with the tests' own.
    void SetUp() override {
        ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
        board.plug();
        setenv("CORVANE_USB_SIM", board.path().c_str(), 1);
        ASSERT_NE(hid_open(), nullptr);
        EXPECT_EQ(mic_open_status, 0);
        ASSERT_TRUE(board.wait_connections(1));
        usb_shim::reset();
    }
    void TearDown() override { hid_close(); }

    // Members are destroyed in reverse order, so the board, whose socket path lies in this folder,
    // goes before the folder is deleted.
    TempDir dir;
    ScriptedBoard board{dir.file("usb")};
};

TEST_F(MicbridgeLink, WritesGoOutInPacketSizedPieces) {
    // 511 and 512 probe the piece limit from below and at it; after 1024, an exact multiple, a
    // trailing empty packet would show as a third entry of 0.
    struct Case {
        int len;
        std::vector<int> pieces;
    } cases[] = {{512, {512}}, {1300, {512, 512, 276}}, {511, {511}}, {1024, {512, 512}}, {1, {1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        usb_shim::reset();
        const std::string data = bytes((size_t)c.len, c.len);
        EXPECT_EQ(bulk_hid_write((const unsigned char*)data.data(), c.len), c.len);
        EXPECT_EQ(lengths(kOut), c.pieces) << "no zero-length packet follows a whole piece";
        std::string got;
        ASSERT_TRUE(board.take_raw(data.size(), &got));
        EXPECT_EQ(got, data);
    }
    // Nothing to send counts as success, while a null buffer gives -1.
    EXPECT_EQ(bulk_hid_write((const unsigned char*)"", 0), 0);
}

TEST_F(MicbridgeLink, APieceAcceptedInPartIsCompletedFromTheFirstUnacceptedByte) {
    const std::string data = bytes(700, 1);
    // After the short transfer 600 bytes remain, then 88. The offers add up to 1112: the 700 bytes
    // plus the 412 that were offered twice.
    usb_shim::accept_next_only(100);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bulk_hid_write((const unsigned char*)data.data(), 700), 700);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "write byte error, write len = 512, actual write len = 100\n");
    // 512 offered, 100 taken; the piece then shrinks to what remains and never grows again.
    EXPECT_EQ(lengths(kOut), (std::vector<int>{512, 512, 88}));
    std::string got;
    ASSERT_TRUE(board.take_raw(700, &got));
    EXPECT_EQ(got, data);
}

TEST_F(MicbridgeLink, FailedOrImpossibleWritesReportMinusOne) {
    const std::string data = bytes(40, 2);
    // LIBUSB_ERROR_TIMEOUT is -7, the number the message below ends with.
    usb_shim::fail_next_write(LIBUSB_ERROR_TIMEOUT);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bulk_hid_write((const unsigned char*)data.data(), 40), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "can not write use the bulk endpoint--res:-7\n");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bulk_hid_write(nullptr, 40), -1);
    EXPECT_EQ(send_to_usb_device(nullptr, 40), -1);
    const std::string said = ::testing::internal::GetCapturedStdout();
    // The text before and after the line number is compared separately, so moving code within
    // usb_transfer.cpp does not break the test.
    EXPECT_EQ(said.find("[WARN] send data is NULL;  Line:"), 0u) << said;
    EXPECT_NE(said.find(", Function:bulk_hid_write, File:usb_transfer.cpp\n"), std::string::npos) << said;
}

TEST_F(MicbridgeLink, ReadsNeverWriteBeyondTheCallersLength) {
    const std::string sent = bytes(1000, 3);
    ASSERT_TRUE(board.send(OPCODE_NOTIFICATION, 1, 2, sent.data(), sent.size()));
    const size_t frame = sent.size() + PROTOCOL_FRAME_OVERHEAD;

    std::string got;
    while (got.size() < frame) {
        // The 8 bytes past the 16 offered are a guard zone: a read that ignores the caller's
        // length overwrites the 0xEE there.
        unsigned char buf[16 + 8];
        memset(buf, 0xEE, sizeof buf);
        const int n = recv_from_usb_device(buf, 16);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 16);
        for (size_t i = 16; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " written";
        got.append((const char*)buf, (size_t)n);
    }
    EXPECT_EQ(got.size(), frame);
    // Here 16 is the payload's offset in the frame; it has nothing to do with the read size of 16
    // above.
    EXPECT_EQ(got.substr(16, sent.size()), sent);
    // Every transfer asked the board for a whole 1024 bytes, whatever the caller's room.
    for (int len : lengths(kIn)) EXPECT_EQ(len, 1024);
    EXPECT_EQ(recv_from_usb_device(nullptr, 16), -1);
}

TEST_F(MicbridgeLink, OneBoardRecordAtATime) {
    ::testing::internal::CaptureStdout();
    // The fixture already holds the record, so this open is refused with -2; a board that is not
    // found gives -1.
    EXPECT_EQ(hid_open(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>>>>无法重复打开设备\n");
    EXPECT_EQ(mic_open_status, -2);
    // The open record is untouched and still carries frames.
    EXPECT_NE(dev, nullptr);
    EXPECT_EQ(bulk_hid_write((const unsigned char*)"abc", 3), 3);
    std::string got;
    EXPECT_TRUE(board.take_raw(3, &got));
}

TEST_F(MicbridgeLink, InterfaceHeldElsewhereAndNoBoard) {
    // The fixture's own claim has to go first, or the claim through the second handle below could
    // not succeed.
    hid_close();
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* other = libusb_open_device_with_vid_pid(ctx, 0x10D6, 0xB003);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hid_open(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>>>>无法重复打开设备\n");
    EXPECT_EQ(mic_open_status, -2);
    EXPECT_EQ(dev, nullptr);
    libusb_release_interface(other, 0);
    libusb_close(other);
    libusb_exit(ctx);

    setenv("CORVANE_USB_SIM", dir.file("nothing-listens-here").c_str(), 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hid_open(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>>>>找不到麦克风设备\n");
    EXPECT_EQ(mic_open_status, -1);

    // Neither refused open may leave anything behind that blocks a later one, so the same process
    // must now get the board.
    setenv("CORVANE_USB_SIM", board.path().c_str(), 1);
    EXPECT_NE(hid_open(), nullptr);
    EXPECT_EQ(mic_open_status, 0);
}

TEST_F(MicbridgeLink, CloseTwiceAndReadWithoutRecord) {
    ::testing::internal::CaptureStdout();
    // The captured text holds the message once, so the second close is silent as well as harmless
    // to the null record.
    hid_close();
    hid_close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>>>>麦克风逆初始化成功\n");
    EXPECT_EQ(dev, nullptr);

    // The read path does not touch a missing record; it waits for one (here: briefly).
    ::testing::internal::CaptureStdout();
    unsigned char buf[64];
    auto pending = std::async(std::launch::async, [&buf] { return recv_from_usb_device(buf, sizeof buf); });
    EXPECT_EQ(pending.get(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "dev is NULL\n");
    EXPECT_EQ(bulk_hid_write((const unsigned char*)"x", 1), -1);
}

TEST_F(MicbridgeLink, ControlReadOfABoardWithoutInterruptEndpointsReportsItsFailure) {
    unsigned char buf[8] = {1};
    ::testing::internal::CaptureStdout();
    // With no interrupt endpoint the read falls back to a control request, and the board's stall
    // comes back as -1.
    EXPECT_EQ(interrupt_hid_read(buf, sizeof buf), -1) << "the board stalls the request";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "No interrupt input endpoint. Use the Control Endpoint to read\n");
    EXPECT_EQ(interrupt_hid_write(buf, sizeof buf), -1);
    EXPECT_EQ(hid_error(), nullptr);
}

TEST_F(MicbridgeLink, ALostBoardIsFoundAgainAndReportedAsRebooted) {
    // Cleared here so that the boot() of 1 checked at the end can only have been set by the
    // recovery.
    set_boot(0);
    EXPECT_EQ(whether_reboot(), 0);
    board.unplug();
    // The reader notices the loss and blocks in the recovery until the board is back.
    auto reader = std::async(std::launch::async, [] {
        unsigned char buf[4096];
        int n;
        // The flag is looked at only after a read returned 0. Data, errors and a 0 from before the
        // recovery keep the loop going, so it ends once the reboot has been reported.
        while ((n = recv_from_usb_device(buf, sizeof buf)) != 0 || !whether_reboot()) {
        }
        return n;
    });
    // One reopen attempt proves that the reader has noticed the loss, so the write below meets a
    // link known to be down.
    ASSERT_TRUE(usb_shim::wait_reopen_attempts(1, std::chrono::seconds(5)));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bulk_hid_write((const unsigned char*)"lost", 4), -1);
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(said.find("[ERROR] usb disconnect cann't send data;  Line:"), 0u) << said;

    board.plug();
    // Waiting for the reader also ends its reads, leaving the link to this thread for the rest of
    // the test.
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(whether_reboot(), 1);
    EXPECT_EQ(boot(), 1);
    EXPECT_TRUE(board.wait_connections(2));
    // The reopened board carries frames again.
    EXPECT_EQ(bulk_hid_write((const unsigned char*)"back", 4), 4);
    // Getting exactly "back" also shows that the refused "lost" was not kept and sent to the
    // reopened board.
    std::string got;
    ASSERT_TRUE(board.take_raw(4, &got));
    EXPECT_EQ(got, "back");
}

}  // namespace
