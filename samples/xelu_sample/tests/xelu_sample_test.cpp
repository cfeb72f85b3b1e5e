// The SDK sample's objects: what the feeder hands the agent, piece by piece, and how the recorder
// wrapper opens, boots and records from a board (or finds none).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_board.h"
#include "xelu_sample.h"
#include "xelu_tester_probe.h"

namespace fs = std::filesystem;
using board_test::BoardFrame;
using board_test::ScriptedBoard;
using Clock = std::chrono::steady_clock;

namespace {

// Upper limit for each wait, 20 seconds. The waits return as soon as their condition holds, so a
// passing test does not spend it.
constexpr int kWaitMs = 20000;

// A message copied by value, because the feeder destroys the message itself as soon as sendMessage
// returns.
struct Sent {
    int type;
    int arg1;
    int arg2;
    std::string params;
    bool hasData;
    std::string data;
    Clock::time_point at;
};

// An agent that records every message and takes each buffer over, as the real one does.
class RecordingAgent : public xelu::IXELUAgent {
public:
    void sendMessage(const xelu::IXELUMessage& m) override {
        // The time is taken on entry, before the copying and the lock, so that the gaps between
        // messages show the feeder's pace.
        Sent s{m.getMsgType(), m.getArg1(), m.getArg2(), m.getParams(), m.getData() != nullptr, "", Clock::now()};
        if (xelu::Buffer* b = m.getData()) {
            // The bytes are copied before release, after which the buffer no longer belongs to
            // this agent.
            s.data.assign(static_cast<const char*>(b->data()), b->size());
            b->release(0);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mSent.push_back(s);
        mChanged.notify_all();
    }
    void destroy() override {}

    // Waits until at least n messages have come; false means the time ran out. More than n may be
    // there by the time the caller looks.
    bool waitCount(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return mSent.size() >= n; });
    }
    // Searches the whole list at each wake-up, so a message that came before the call counts as
    // well.
    bool waitType(int type) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const Sent& s : mSent)
                if (s.type == type) return true;
            return false;
        });
    }
    // Returns a copy, so the test can go through it without the lock while the feeder may still be
    // sending.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSent;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Sent> mSent;  // guarded by mMutex
};

// Bytes that show lost or swapped blocks. i * 31 alone would repeat every 256 bytes; adding i /
// 256 shifts each block by one, so byte 0 is 0, byte 1 is 31 and byte 256 is 7937 & 0xff = 1.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 256) & 0xff);
    return s;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected bytes.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test a fresh directory tree and makes its samples/bin the working directory, so that
// relative paths such as ../audio/mic.pcm stay inside the tree. The process id in the name keeps
// parallel runs apart.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("xelu_sample_" + std::to_string(getpid()));
        fs::remove_all(root_);
        for (const char* d : {"samples/bin", "samples/audio", "samples/tmp"}) fs::create_directories(root_ / d);
        ASSERT_EQ(chdir((root_ / "samples/bin").c_str()), 0);
    }
    void TearDown() override {
        // Leaves the tree before removing it, since the working directory lies inside.
        if (chdir("/") != 0) ADD_FAILURE();
        fs::remove_all(root_);
    }
    // Replaces a file of the same name, so the rows of a table can reuse feed.pcm. The temporary
    // stream closes at the end of the statement, and the bytes are on disk before the path is
    // returned.
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(root_ / name, std::ios::binary) << bytes;
        return (root_ / name).string();
    }
    fs::path root_;
};

constexpr const char* kParams = "data_type=audio,sample_rate=16000";

}  // namespace

using FeedThread = Files;

// Each file ends with exactly one stop-write after its pieces; a file that gives nothing (missing,
// empty) ends at once, even with repeat (it would spin rewinding otherwise).
TEST_F(FeedThread, PiecesOfAFileThenOneStopWrite) {
    struct Row {
        const char* name;
        int bytes;  // -1: no such file
        bool repeat;
        std::vector<int> pieces;
    };
    // The pieces follow from the 1280-byte read size: 3200 = 1280 + 1280 + 640. An exact multiple
    // such as 1280 must not produce an empty piece at the end.
    const std::vector<Row> rows = {
        {"3200 bytes", 3200, false, {1280, 1280, 640}},
        {"1280 bytes", 1280, false, {1280}},
        {"one byte", 1, false, {1}},
        {"missing file", -1, false, {}},
        {"missing file, repeat", -1, true, {}},
        {"empty file, repeat", 0, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string bytes = pattern(row.bytes > 0 ? row.bytes : 0);
        const std::string path = row.bytes >= 0 ? write("feed.pcm", bytes) : (root_ / "absent.pcm").string();
        // Declared before the feeder and so destroyed after it: the feeder's destructor joins the
        // thread that sends to this agent.
        RecordingAgent agent;
        AudioFeedThread feeder(&agent, path, row.repeat);
        ASSERT_TRUE(feeder.run());
        // The stop-write has to arrive before stopRun is called, because stopRun ends the loop
        // after the current piece and the rest of the file would not be sent.
        ASSERT_TRUE(agent.waitType(xelu::IXELUMessage::CMD_STOP_WRITE));
        feeder.stopRun();
        const std::vector<Sent> sent = agent.sent();
        // One message per piece plus the stop-write: 3200 bytes make four messages, an empty file
        // makes one.
        ASSERT_EQ(sent.size(), row.pieces.size() + 1);
        std::string fed;
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            EXPECT_EQ(sent[i].type, xelu::IXELUMessage::CMD_WRITE);
            EXPECT_EQ(sent[i].arg1, 0);
            EXPECT_EQ(sent[i].arg2, 0);
            EXPECT_EQ(sent[i].params, kParams);
            EXPECT_EQ(static_cast<int>(sent[i].data.size()), row.pieces[i]);
            fed += sent[i].data;
            // Each piece is followed by its 40 ms pause before anything else goes.
            EXPECT_GE(sent[i + 1].at - sent[i].at, std::chrono::milliseconds(40)) << "after piece " << i;
        }
        // Joined together, the pieces must give back the file, with nothing lost, doubled or
        // reordered.
        EXPECT_EQ(fed, bytes);
        EXPECT_EQ(sent.back().type, xelu::IXELUMessage::CMD_STOP_WRITE);
        EXPECT_EQ(sent.back().params, kParams);
        EXPECT_FALSE(sent.back().hasData);
    }
}

TEST_F(FeedThread, RepeatStartsTheFileOverAndNeverStopsWriting) {
    const std::string bytes = pattern(3200);
    RecordingAgent agent;
    AudioFeedThread feeder(&agent, write("feed.pcm", bytes), true);
    ASSERT_TRUE(feeder.run());
    // Seven messages are two full passes of three pieces and the first piece of a third, which
    // proves that the file was rewound twice. The rewind itself sends nothing.
    ASSERT_TRUE(agent.waitCount(7));
    feeder.stopRun();
    const std::vector<Sent> sent = agent.sent();
    const std::vector<std::size_t> cycle = {1280, 1280, 640};
    std::string fed;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].type, xelu::IXELUMessage::CMD_WRITE) << i;
        // Each pass starts again at the beginning of the file, so sizes repeat every three
        // messages: number 5 (i = 5) is the 640-byte end of the second pass.
        EXPECT_EQ(sent[i].data.size(), cycle[i % 3]) << i;
        fed += sent[i].data;
    }
    // Only the first two passes, 2 * 3200 = 6400 bytes, are compared, since stopRun may cut the
    // sequence anywhere after the seventh message.
    EXPECT_EQ(fed.substr(0, 6400), bytes + bytes);
}

TEST_F(FeedThread, RunTwiceStartsOneThreadAndStopBeforeRunDoesNothing) {
    RecordingAgent agent;
    AudioFeedThread feeder(&agent, write("feed.pcm", pattern(2560)), false);
    // With no thread created stopRun returns before it clears mRun, so the run that follows still
    // feeds the whole file.
    feeder.stopRun();
    ASSERT_TRUE(feeder.run());
    EXPECT_FALSE(feeder.run());
    ASSERT_TRUE(agent.waitType(xelu::IXELUMessage::CMD_STOP_WRITE));
    // 2560 bytes make two pieces, and the stop-write is the third message.
    feeder.stopRun();
    // One thread: the file went once.
    EXPECT_EQ(agent.sent().size(), 3u);
    // A null agent: the pieces' buffers go back, nothing else changes.
    AudioFeedThread alone(nullptr, write("feed2.pcm", pattern(1300)), false);
    ASSERT_TRUE(alone.run());
    // No wait is needed first: the thread goes through threadLoop once before it looks at mRun, so
    // at least one buffer takes the path without an agent.
    alone.stopRun();
    // stopRun clears thread_created, so a new thread may be created; the feeder's destructor joins
    // it.
    EXPECT_TRUE(alone.run());
}

using Recorder = Files;

TEST_F(Recorder, NoBoardSaysSoAndNeitherWaitsNorStartsTheService) {
    // Points the simulated USB at a path that this test never creates, so that hid_open finds no
    // board.
    setenv("CORVANE_USB_SIM", (root_ / "no-board").c_str(), 1);
    testing::internal::CaptureStdout();
    {
        // The inner block destroys the recorder while stdout is still captured, so the
        // destructor's messages can be checked too.
        MicRecorder recorder("../audio/mic.pcm");
        EXPECT_EQ(MicRecorder::handle, nullptr);
        EXPECT_FALSE(recorder.setRecordAngle(90));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(">>>>>无法打开麦克风设备，设备被占用\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(">>>>>成功打开麦克风设备"), std::string::npos) << out;
    EXPECT_EQ(out.find(">>>>>开机成功！"), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>>销毁XELU代理!\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find(">>>>>停止所有录音\n\n"), std::string::npos) << out;
}

TEST_F(Recorder, BootsThroughAStartingBoardThenStartsAndStopsDenoisedRecording) {
    // Four blocks of 1024 bytes, each sent as one RECORD_DATA notification below.
    const std::string streamed = pattern(4 * 1024);
    ScriptedBoard board((root_ / "usb").string());
    int asked = 0;
    board.set_script([&](const BoardFrame& f, ScriptedBoard& b) {
        if (f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO) {
            // Still starting at the first question.
            b.send_text(OPCODE_RESPONSE, SYSTEM_MODULE_ID, VERSION_INFO,
                        ++asked == 1 ? R"({"status":1,"version":"1.1.3"})" : R"({"status":0,"version":"1.1.3"})");
        }
        if (f.mod == RECORD_MODULE_ID && f.msg == START_RECORD) {
            // The request is answered first, then the audio follows.
            b.answer_ok(f);
            for (std::size_t at = 0; at < streamed.size(); at += 1024)
                b.send(OPCODE_NOTIFICATION, RECORD_MODULE_ID, RECORD_DATA, streamed.data() + at, 1024);
        }
        if (f.mod == RECORD_MODULE_ID && f.msg == STOP_RECORD) b.answer_ok(f);
    });
    // The board must be plugged in before the recorder is built, because the constructor opens it
    // straight away.
    board.plug();
    setenv("CORVANE_USB_SIM", board.path().c_str(), 1);
    testing::internal::CaptureStdout();
    {
        MicRecorder recorder("../audio/mic.pcm");
        ASSERT_NE(MicRecorder::handle, nullptr);
        EXPECT_TRUE(MicRecorder::if_success_boot);
        EXPECT_TRUE(recorder.setRecordAngle(90));
        BoardFrame f;
        ASSERT_TRUE(board.next_frame(&f));
        EXPECT_EQ(f.mod, SYSTEM_MODULE_ID);
        EXPECT_TRUE(recorder.startRecord());
        ASSERT_TRUE(board.next_frame(&f));
        // Two frames are read and the second one is checked: another frame comes between the first
        // status question and START_RECORD.
        ASSERT_TRUE(board.next_frame(&f));
        EXPECT_EQ(f.mod, RECORD_MODULE_ID);
        EXPECT_EQ(f.msg, START_RECORD);
        // All 4096 bytes must have arrived before the stop, or the file compared below could be
        // short.
        ASSERT_TRUE(xeluTesterWaitBoardBytes(static_cast<long long>(streamed.size()), kWaitMs));
        recorder.stopRecord();
        ASSERT_TRUE(board.next_frame(&f));
        EXPECT_EQ(f.msg, STOP_RECORD);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* line : {">>>>>成功打开麦克风设备\n", ">>>>>开机成功！\n", ">>>>>开始录降噪音频\n\n",
                             ">>>>>停止录降噪音频\n\n", ">>>>>销毁XELU代理!\n\n", ">>>>>停止所有录音\n\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    // The board callback kept the denoised blocks in order.
    EXPECT_EQ(contents(root_ / "samples/audio/xelu_mic_deno.pcm"), streamed);
    // The destructor's stop went out before the board was closed.
    BoardFrame last;
    // stopRecord's request was read above, so this one is the second stop, sent by the destructor.
    ASSERT_TRUE(board.next_frame(&last)) << "the recorder's last stop never reached the board";
    EXPECT_EQ(last.mod, RECORD_MODULE_ID);
    EXPECT_EQ(last.msg, STOP_RECORD);
    EXPECT_EQ(out.find("usb disconnect cann't send data"), std::string::npos) << out;
}
