// Closing the link right after commands: what was queued before the close still reaches the
// board, and a close with the board gone does not wait for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "host_side.h"
#include "micbridge.h"
#include "scripted_board.h"

using board_test::BoardFrame;
using board_test::ScriptedBoard;
using namespace host_test;

namespace {

// Enough frames that the send thread cannot have written them all by the time the close runs.
constexpr int kStatusRequests = 100;

class MicbridgeClose : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
        forget_received_and_writes();
        board.plug();
        ASSERT_NE(open_link(board.path()), nullptr);
        ASSERT_TRUE(board.wait_connections(1));
        set_boot(1);
    }
    void TearDown() override {
        hid_close();
        board.unplug();
        set_boot(0);
    }

    // A burst of status requests, then the stop of the denoised stream as a recorder's last word.
    static void queue_burst_and_stop() {
        for (int i = 0; i < kStatusRequests; ++i) ASSERT_EQ(get_system_status(), 0);
        ASSERT_EQ(finish_to_record_denoised_sound(), 0);
    }

    TempDir dir;
    ScriptedBoard board{dir.file("usb")};
};

TEST_F(MicbridgeClose, FramesQueuedBeforeTheCloseReachTheBoardInOrder) {
    queue_burst_and_stop();
    hid_close();
    EXPECT_EQ(dev, nullptr);

    for (int i = 0; i < kStatusRequests; ++i) {
        BoardFrame f;
        ASSERT_TRUE(board.next_frame(&f)) << "status request " << i << " lost at the close";
        EXPECT_EQ(f.opcode, OPCODE_REQUEST);
        EXPECT_EQ(f.mod, SYSTEM_MODULE_ID);
        EXPECT_EQ(f.msg, VERSION_INFO);
    }
    BoardFrame stop;
    ASSERT_TRUE(board.next_frame(&stop)) << "the stop queued before the close never reached the board";
    EXPECT_EQ(stop.opcode, OPCODE_REQUEST);
    EXPECT_EQ(stop.mod, RECORD_MODULE_ID);
    EXPECT_EQ(stop.msg, STOP_RECORD);
    EXPECT_EQ(stop.connection, 1u);

    // Every write was whole, none failed for a link already closed.
    for (int i = 0; i <= kStatusRequests; ++i) {
        HostWrite w;
        ASSERT_TRUE(next_write(&w));
        EXPECT_EQ(w.result, w.len) << "write " << i;
    }
}

TEST_F(MicbridgeClose, CloseWithTheBoardGoneDropsWhatIsQueuedAndReturns) {
    board.unplug();
    queue_burst_and_stop();
    // Run apart, so that a close stuck on the vanished board fails here instead of hanging.
    std::future<void> closed = std::async(std::launch::async, [] { hid_close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "close hangs";
    EXPECT_EQ(dev, nullptr);

    // The frames were dropped as unsent (the board is away), not left for a later board.
    for (int i = 0; i <= kStatusRequests; ++i) {
        HostWrite w;
        ASSERT_TRUE(next_write(&w)) << "write " << i;
        EXPECT_EQ(w.result, -1) << "write " << i;
    }
}

}  // namespace
