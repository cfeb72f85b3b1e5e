// libmicbridge with its protocol service against a scripted board that streams denoised and
// raw audio: the board is unplugged in the middle of streaming and plugged in again.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_side.h"
#include "micbridge.h"
#include "scripted_board.h"
#include "usb_sim_record.h"

using board_test::BoardFrame;
using board_test::ScriptedBoard;
using namespace host_test;

namespace {

constexpr size_t kDenoisedBytes = 1024, kRawBytes = 16384;

// A block's first 4 bytes count the blocks of its stream, the next 4 name the connection;
// the rest follows from both, so any lost, repeated or reordered byte shows.
std::string block(size_t size, uint32_t seq, uint32_t connection) {
    std::string b(size, '\0');
    memcpy(&b[0], &seq, 4);
    memcpy(&b[4], &connection, 4);
    for (size_t i = 8; i < size; ++i) b[i] = (char)(seq * 31 + connection * 7 + i);
    return b;
}

// The board's side of streaming: a thread per stream that sends blocks while the stream is on.
// A stream belongs to the connection it was started on: a block built for it never goes out
// on a later connection, and what its sending thread finds out once the stream was started
// again (a block sent, the host gone) does not touch the new stream.
class Streamer {
public:
    Streamer(ScriptedBoard& board, uint8_t msg, size_t size) : board_(board), msg_(msg), size_(size) {
        thread_ = std::thread([this] { run(); });
    }
    ~Streamer() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void start(uint32_t connection) {
        std::lock_guard<std::mutex> guard(lock_);
        on_ = true;
        seq_ = 0;
        connection_ = connection;
        ++starts_;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard<std::mutex> guard(lock_);
        on_ = false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return quit_ || on_; });
            if (quit_) return;
            const unsigned start = starts_;
            const uint32_t seq = seq_, connection = connection_;
            const std::string b = block(size_, seq, connection);
            guard.unlock();
            const bool sent = board_.send(OPCODE_NOTIFICATION, RECORD_MODULE_ID, msg_, b.data(), b.size(), connection);
            guard.lock();
            if (start != starts_) continue;  // started again meanwhile: the new stream begins afresh
            if (sent)
                seq_ = seq + 1;
            else
                on_ = false;  // the host is gone: a board stops streaming with its link
        }
    }

    ScriptedBoard& board_;
    const uint8_t msg_;
    const size_t size_;
    std::thread thread_;
    std::mutex lock_;  // guards the fields below
    std::condition_variable changed_;
    bool on_ = false, quit_ = false;
    uint32_t seq_ = 0, connection_ = 0;
    unsigned starts_ = 0;  // counts start() calls
};

// The application's business callback stores streamed blocks as the sample programs do, and
// remembers what it stored.
std::string g_denoised_file, g_raw_file;
std::mutex g_stored_lock;  // guards g_stored_denoised and g_stored_raw
std::string g_stored_denoised, g_stored_raw;
void store_audio(const business_msg_t& msg) {
    const std::string body((const char*)msg.data, msg.data ? msg.length : 0);
    std::lock_guard<std::mutex> guard(g_stored_lock);
    if (msg.modId == RECORD_MODULE_ID && msg.msgId == RECORD_DATA && msg.length == kDenoisedBytes &&
        get_denoised_sound(g_denoised_file.c_str(), msg.data) == 0)
        g_stored_denoised += body;
    if (msg.modId == RECORD_MODULE_ID && msg.msgId == ORI_RECORD_DATA && msg.length == kRawBytes &&
        get_original_sound(g_raw_file.c_str(), msg.data) == 0)
        g_stored_raw += body;
}

class MicbridgeReplug : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
        g_denoised_file = dir.file("denoised.pcm");
        g_raw_file = dir.file("raw.pcm");
        {
            std::lock_guard<std::mutex> guard(g_stored_lock);
            g_stored_denoised.clear();
            g_stored_raw.clear();
        }
        set_frame_hook(store_audio);
        forget_received_and_writes();
        board.set_script([this](const BoardFrame& f, ScriptedBoard& b) { answer(f, b); });
        board.plug();
        ASSERT_NE(open_link(board.path()), nullptr);
    }
    void TearDown() override {
        hid_close();
        board.unplug();
        set_frame_hook(nullptr);
    }

    // The board's command handler, as far as these tests need it.
    void answer(const BoardFrame& f, ScriptedBoard& b) {
        if (f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO) {
            b.send_text(OPCODE_RESPONSE, f.mod, f.msg, R"({"status":0,"type":"3605R","version":"1.1.3"})");
        } else if (f.mod == RECORD_MODULE_ID && f.msg == START_RECORD) {
            b.answer_ok(f);
            denoised.start((uint32_t)f.connection);
        } else if (f.mod == RECORD_MODULE_ID && f.msg == STOP_RECORD) {
            denoised.stop();
            b.answer_ok(f);
        } else if (f.mod == RECORD_MODULE_ID && f.msg == ORI_RECORD_SWITCH) {
            if (f.body.find("1") != std::string::npos)
                raw.start((uint32_t)f.connection);
            else
                raw.stop();
            b.answer_ok(f);
        }
    }

    // Waits for the status answer and returns whether_reboot() as the application saw it then.
    int status_answer_reboot_flag() {
        HostFrame f;
        while (next_received(&f)) {
            if (f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO) {
                char version[16];
                EXPECT_EQ(whether_set_succeed(f.body.c_str(), "status"), 0);
                EXPECT_EQ(get_protocol_version(f.body.c_str(), version, sizeof version), 0);
                EXPECT_STREQ(version, "1.1.3");
                return f.reboot_seen;
            }
        }
        ADD_FAILURE() << "no status answer";
        return -1;
    }

    // Collects the streamed blocks the host received until it holds the wanted numbers of
    // blocks sent on the board's given connection.
    void receive_blocks(uint32_t connection, size_t denoised_wanted, size_t raw_wanted) {
        size_t d = 0, r = 0;
        HostFrame f;
        while ((d < denoised_wanted || r < raw_wanted) && next_received(&f)) {
            if (f.mod != RECORD_MODULE_ID || (f.msg != RECORD_DATA && f.msg != ORI_RECORD_DATA)) continue;
            uint32_t conn = 0;
            if (f.body.size() >= 8) memcpy(&conn, f.body.data() + 4, 4);
            (f.msg == RECORD_DATA ? denoised_blocks : raw_blocks).push_back(f.body);
            if (conn == connection) ++(f.msg == RECORD_DATA ? d : r);
        }
        ASSERT_GE(d, denoised_wanted);
        ASSERT_GE(r, raw_wanted);
    }

    TempDir dir;
    ScriptedBoard board{dir.file("usb")};
    Streamer denoised{board, RECORD_DATA, kDenoisedBytes};
    Streamer raw{board, ORI_RECORD_DATA, kRawBytes};
    std::vector<std::string> denoised_blocks, raw_blocks;
};

// Every block equals the one the board built, in the board's order, streams of one connection
// without a gap; a new connection starts its streams afresh.
void expect_intact(const std::vector<std::string>& blocks, size_t size, const char* what) {
    SCOPED_TRACE(what);
    uint32_t expect_seq = 0, connection = 0;
    for (const std::string& b : blocks) {
        ASSERT_EQ(b.size(), size);
        uint32_t seq, conn;
        memcpy(&seq, b.data(), 4);
        memcpy(&conn, b.data() + 4, 4);
        if (conn != connection) {
            ASSERT_GT(conn, connection) << "a block of an older connection after a newer one";
            connection = conn;
            expect_seq = 0;
        }
        ASSERT_EQ(seq, expect_seq) << "connection " << conn;
        ASSERT_EQ(b, block(size, seq, conn));
        ++expect_seq;
    }
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(MicbridgeReplug, StreamingBoardUnpluggedAndPluggedInAgain) {
    set_boot(0);
    ASSERT_EQ(get_system_status(), 0);
    EXPECT_EQ(status_answer_reboot_flag(), 0);
    set_boot(1);  // the application's part once the status shows the board running
    ASSERT_EQ(start_to_record_denoised_sound(), 0);
    ASSERT_EQ(start_to_record_original_sound(), 0);
    receive_blocks(1, 200, 20);

    // The application clears is_boot; the board goes away in the middle of both streams.
    set_boot(0);
    board.unplug();
    // A frame queued while the board is away is dropped by the send thread with the failure.
    whether_upgrade_succeed("{}");
    HostWrite w;
    do ASSERT_TRUE(next_write(&w));
    while (w.mod != 4);
    EXPECT_EQ(w.result, -1);

    board.plug();
    ASSERT_TRUE(board.wait_connections(2));
    ASSERT_EQ(get_system_status(), 0);
    EXPECT_EQ(status_answer_reboot_flag(), 1) << "the application sees the reboot with the first answer";
    EXPECT_EQ(whether_reboot(), 1);
    EXPECT_EQ(boot(), 1) << "set by the recovery although the application had cleared it";
    BoardFrame first;
    ASSERT_TRUE(board.next_frame(&first));
    while (first.connection == 1) ASSERT_TRUE(board.next_frame(&first));
    EXPECT_EQ(first.mod, SYSTEM_MODULE_ID) << "the dropped frame never reached the new board";

    // Streaming resumes on the new link.
    ASSERT_EQ(start_to_record_denoised_sound(), 0);
    ASSERT_EQ(start_to_record_original_sound(), 0);
    receive_blocks(2, 100, 10);
    ASSERT_EQ(finish_to_record_denoised_sound(), 0);
    ASSERT_EQ(finish_to_record_original_sound(), 0);

    expect_intact(denoised_blocks, kDenoisedBytes, "denoised");
    expect_intact(raw_blocks, kRawBytes, "raw");
    // The files hold every block the application stored (blocks that arrived while it had
    // cleared is_boot were refused), in order; blocks still arriving may follow.
    std::string stored_denoised, stored_raw;
    {
        std::lock_guard<std::mutex> guard(g_stored_lock);
        stored_denoised = g_stored_denoised;
        stored_raw = g_stored_raw;
    }
    EXPECT_GE(stored_denoised.size(), 300 * kDenoisedBytes);
    EXPECT_TRUE(contents(g_denoised_file).compare(0, stored_denoised.size(), stored_denoised) == 0);
    EXPECT_TRUE(contents(g_raw_file).compare(0, stored_raw.size(), stored_raw) == 0);
}

// Makes the next n libusb_init calls of the stand-in fail for the life of the guard. Not through
// the environment: the library's receive thread may be initialising while the test sets it.
class FailingInits {
public:
    explicit FailingInits(int n) { armed_ = stand_in_fail_inits(n); }
    ~FailingInits() { stand_in_fail_inits(0); }
    bool armed() const { return armed_; }

private:
    bool armed_ = false;
};

TEST_F(MicbridgeReplug, BoardFoundAgainAfterFailingInitsIsClaimedAndWorks) {
    ASSERT_EQ(get_system_status(), 0);
    EXPECT_EQ(status_answer_reboot_flag(), 0);
    const int failed = stand_in_count(USB_SIM_COUNT_INIT_FAILED), claims = stand_in_count(USB_SIM_COUNT_CLAIM);
    ASSERT_GE(claims, 1) << "the first open claims the board";

    constexpr int kFailures = 2;
    FailingInits failing(kFailures);
    ASSERT_TRUE(failing.armed()) << "the stand-in libusb is loaded";
    ::testing::internal::CaptureStdout();
    board.unplug();
    board.plug();
    const bool claimed = wait_stand_in_count(USB_SIM_COUNT_CLAIM, claims + 1);
    const std::string said = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(claimed) << "the board found again is claimed as the first open claims it";
    EXPECT_EQ(stand_in_count(USB_SIM_COUNT_INIT_FAILED) - failed, kFailures) << "every failure was retried";
    size_t reported = 0;
    for (size_t at = said.find("libusb_init error!!!\n"); at != std::string::npos;
         at = said.find("libusb_init error!!!\n", at + 1))
        ++reported;
    EXPECT_EQ(reported, (size_t)kFailures) << said;

    ASSERT_EQ(get_system_status(), 0);
    EXPECT_EQ(status_answer_reboot_flag(), 1);
    BoardFrame f;
    do ASSERT_TRUE(board.next_frame(&f));
    while (f.connection == 1);
    EXPECT_EQ(f.mod, SYSTEM_MODULE_ID);
    EXPECT_EQ(f.msg, VERSION_INFO);
}

TEST_F(MicbridgeReplug, RecoveryRetriesAFailingInitAtTheReopenPace) {
    const int failed = stand_in_count(USB_SIM_COUNT_INIT_FAILED);
    ASSERT_GE(failed, 0);
    // Far more failures than a paced recovery can reach before the close below, and far fewer
    // than a recovery retrying at once runs through in a moment.
    constexpr int kFailures = 1000;
    FailingInits failing(kFailures);
    ASSERT_TRUE(failing.armed()) << "the stand-in libusb is loaded";
    board.unplug();
    ASSERT_TRUE(wait_stand_in_count(USB_SIM_COUNT_INIT_FAILED, failed + 1));
    // A paced recovery makes one attempt a second; the bound leaves it half a minute of delay
    // before the close ends the recovery.
    hid_close();
    EXPECT_LE(stand_in_count(USB_SIM_COUNT_INIT_FAILED) - failed, 30);
}

std::mutex g_other_lock;  // guards g_other_frames
std::condition_variable g_other_changed;
int g_other_frames = 0;
int count_frames(business_msg_t) {
    {
        std::lock_guard<std::mutex> guard(g_other_lock);
        ++g_other_frames;
    }
    g_other_changed.notify_all();
    return 0;
}

TEST_F(MicbridgeReplug, SecondProtocolInitReplacesTheCallbacksOfTheRunningService) {
    EXPECT_EQ(protocol_proc_init(send_to_usb_device, recv_from_usb_device, count_frames, err_proc), -1);
    ASSERT_EQ(get_system_status(), 0);
    {
        std::unique_lock<std::mutex> guard(g_other_lock);
        ASSERT_TRUE(g_other_changed.wait_for(guard, std::chrono::seconds(5), [] { return g_other_frames > 0; }));
    }
    HostFrame h;
    EXPECT_FALSE(next_received(&h, std::chrono::milliseconds(0))) << "the answer went to the new callback only";

    EXPECT_EQ(start_recording_service(), -1);
    ASSERT_EQ(get_system_status(), 0);
    EXPECT_NE(status_answer_reboot_flag(), -1) << "the recording callback is back";
}

}  // namespace
