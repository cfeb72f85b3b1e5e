// The wake unit over the stand-in library, without an agent: the wake-audio queue's bounds, what a
// wake-up drops and hands on, the 960-byte pieces the engine gets, the session's parameter text, and
// a stop that meets a wake report made inside the library's write.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ivw_unit.h"
#include "logger.h"
#include "params_manager.h"
#include "rzt_script.h"
#include "vad_unit.h"
#include "waiting_sink.h"
#include "xelu_speech_module.h"

namespace {

using android::StrongRef;
using xelu::IvwUnit;

// A block of n bytes, every byte the block's number (mod 256), so a handed-on block shows which it is.
StrongRef<DataBlock> numbered(int number, size_t bytes) {
    xelu::Buffer* data = bytes > 0 ? xelu::Buffer::alloc(bytes) : nullptr;
    if (data != nullptr) std::memset(data->data(), number & 0xFF, bytes);
    return StrongRef<DataBlock>(new xelu::AudioBlock(data, xelu::JsonParams(), 1, 0, 0));
}

class Forwarded {
public:
    Forwarded() {
        IvwUnit::setForwardTapForTest([this](const DataBlock& block) {
            std::lock_guard<std::mutex> lock(mMutex);
            mNumbers.push_back(block.getDataLen() > 0 ? static_cast<const uint8_t*>(block.getData())[0] : -1);
        });
    }
    ~Forwarded() { IvwUnit::setForwardTapForTest(IvwUnit::ForwardTap()); }
    std::vector<int> numbers() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNumbers;
    }

private:
    std::mutex mMutex;
    std::vector<int> mNumbers;  // guarded by mMutex
};

class IvwUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        xelu::Logger::setLogLevel(0);
        configure(R"({"ivw":{"res_path":"/res/ivw.jet"}})");
        unit = new IvwUnit(StrongRef<xelu::XELUSpeechModule>());
        vad = new xelu::VadUnit(StrongRef<xelu::XELUSpeechModule>());
    }
    void TearDown() override {
        unit->release();
        vad->release();
    }
    void configure(const std::string& json) { ASSERT_TRUE(ParamsManager::setParams(json)); }
    void startLinked() {
        unit->setNextUnit(vad);
        ASSERT_EQ(unit->start(), 0);
    }
    std::vector<std::string> writes() { return rzt.calls("QIVWAudioWrite "); }

    RztScript rzt;
    WaitingSink sink;
    StrongRef<IvwUnit> unit;
    StrongRef<xelu::VadUnit> vad;
};

TEST_F(IvwUnitTest, TheQueueHoldsFiveSecondsOfTheFirstBlockSizeAndNeverMoreThan201) {
    struct Row {
        size_t firstBytes;  // the first block; the rest have `bytes`
        size_t bytes;
        uint16_t limit;
        size_t held;
    } rows[] = {{1280, 1280, 125, 125}, {640, 640, 250, 201}, {0, 1280, 125, 125}, {3200, 640, 50, 50}};
    for (const Row& row : rows) {
        StrongRef<IvwUnit> fresh(new IvwUnit(StrongRef<xelu::XELUSpeechModule>()));
        fresh->writeAudio(numbered(0, row.firstBytes));
        if (row.firstBytes == 0) {
            EXPECT_EQ(fresh->queueLimit(), 0) << "an empty first block sets no limit";
        }
        size_t most = fresh->queueSize();
        for (int i = 1; i < 400; ++i) {
            fresh->writeAudio(numbered(i, row.bytes));
            most = std::max(most, fresh->queueSize());
        }
        EXPECT_EQ(fresh->queueLimit(), row.limit) << row.firstBytes << "/" << row.bytes;
        EXPECT_EQ(most, row.held) << row.firstBytes << "/" << row.bytes;
        fresh->release();
    }
}

TEST_F(IvwUnitTest, AWakeUpDropsTheAudioUpToTheWakeWordThenThreeBlocksAndHandsOnTheRest) {
    // 40 blocks of 1280 bytes make 53 whole pieces of 960 (50880 bytes); the wake-up comes with the last.
    rzt.set("wake at=50880 result={\"bos\":500,\"eos\":1000}\n");
    Forwarded forwarded;
    startLinked();
    for (int i = 1; i <= 40; ++i) unit->writeAudio(numbered(i, 1280));
    ASSERT_TRUE(sink.waitFor("wake up audio found"));
    EXPECT_TRUE(forwarded.numbers().empty()) << "nothing before the first write after the wake-up";
    // Blocks 1..25 left (the 25th ends at exactly 32000 = eos x 32); 26..28 go at the flush.
    EXPECT_EQ(unit->queueSize(), 15u);
    unit->writeAudio(numbered(41, 1280));
    unit->writeAudio(numbered(42, 1280));
    std::vector<int> expected;
    for (int i = 29; i <= 42; ++i) expected.push_back(i);
    EXPECT_EQ(forwarded.numbers(), expected);
    EXPECT_TRUE(unit->isWoken());
    EXPECT_EQ(rzt.misuses(), 0u);
}

TEST_F(IvwUnitTest, ASecondWakeUpHandsOnWhatFollowsTheNewWakeWordAgain) {
    Forwarded forwarded;
    startLinked();
    for (int i = 1; i <= 10; ++i) unit->writeAudio(numbered(i, 1280));
    unit->onWakeup(R"({"bos":0,"eos":160})");  // 5120 bytes: blocks 1..4
    ASSERT_TRUE(sink.waitFor("wake up audio found"));
    unit->writeAudio(numbered(11, 1280));  // 5..7 dropped, 8..10 and 11 handed on
    for (int i = 12; i <= 20; ++i) unit->writeAudio(numbered(i, 1280));
    // The flush emptied the queue; blocks 11..20 follow on at 12800..25600, the new wake word ends in 16.
    unit->onWakeup(R"({"bos":400,"eos":620})");  // 19840 bytes
    ASSERT_TRUE(sink.waitFor("wake up audio found", 2));
    unit->writeAudio(numbered(21, 1280));  // 17..19 dropped, 20 and 21 handed on
    std::vector<int> expected{8, 9, 10};
    for (int i = 11; i <= 20; ++i) expected.push_back(i);
    expected.insert(expected.end(), {20, 21});
    EXPECT_EQ(forwarded.numbers(), expected);
    // setWoken (a wake-up from outside the unit) hands on from the next write without a flush.
    unit->resetWakeup();
    for (int i = 22; i <= 25; ++i) unit->writeAudio(numbered(i, 1280));
    unit->setWoken(true);
    unit->writeAudio(numbered(26, 1280));
    expected.push_back(26);
    EXPECT_EQ(forwarded.numbers(), expected);
}

TEST_F(IvwUnitTest, WakeResultsThatNameNoWakeWordLeaveTheQueue) {
    struct Row {
        std::string result;
        std::string line;
        size_t left;  // of 10 blocks of 1280 bytes
    } rows[] = {
        {R"({"bos":100,"eos":200})", "wake up audio found", 5},                     // 6400 bytes: blocks 1..5
        {R"({"bos":0,"eos":70000000})", "can not find wakeup audio in queue.", 0},  // 2.24e9 bytes, past 32 bits
        {"not json", "invalid wakeup result!", 10},
        {R"({"bos":100})", "invalid wakeup result!", 10},
        {R"({"eos":200})", "invalid wakeup result!", 10},
        {R"({"bos":100,"eos":"200"})", "invalid wakeup result!", 10},
        {R"([100,200])", "invalid wakeup result!", 10},
    };
    startLinked();
    int n = 0;
    for (const Row& row : rows) {
        unit->resetWakeup();
        for (int i = 1; i <= 10; ++i) unit->writeAudio(numbered(i, 1280));
        const int before = sink.count(row.line);
        unit->onWakeup(row.result);
        ASSERT_TRUE(sink.waitFor(row.line, before + 1)) << row.result;
        EXPECT_EQ(unit->queueSize(), row.left) << row.result;
        ++n;
    }
    EXPECT_EQ(rzt.misuses(), 0u);
}

TEST_F(IvwUnitTest, TheEngineGetsWholePiecesOf960Bytes) {
    // The scripted wake-up at 1920 bytes tells the test that every piece so far has been written.
    rzt.set("wake at=1920 result={\"bos\":0,\"eos\":60}\n");
    startLinked();
    for (int i = 0; i < 10; ++i) unit->writeAudio(numbered(i, 100));  // 1000 bytes: one piece, 40 wait
    for (int i = 0; i < 9; ++i) unit->writeAudio(numbered(i, 100));   // 1900
    unit->writeAudio(numbered(9, 20));                                // 1920: the second piece
    ASSERT_TRUE(sink.waitFor("ivw wakeup, info={\"bos\":0,\"eos\":60}."));
    const std::vector<std::string> seen = writes();
    ASSERT_EQ(seen.size(), 2u);
    for (const std::string& line : seen) EXPECT_EQ(line.substr(line.size() - 6), " 960 2") << line;
}

TEST_F(IvwUnitTest, TheSessionTextCarriesThePrefixedResourcePathThresholdAndType) {
    struct Row {
        std::string config, text;
    } rows[] = {
        {R"({"ivw":{"res_path":"","ivw_threshold":"0:-20","sst":"wakeup"}})",
         "ivw_res_path=,ivw_threshold=0:-20,sst=wakeup"},
        {R"({"ivw":{"res_path":"/r/w.jet"}})", "ivw_res_path=fo|/r/w.jet,ivw_threshold=0:-20,sst=wakeup"},
        {R"({"ivw":{"res_path":"/r/fo|w.jet"}})", "ivw_res_path=/r/fo|w.jet,ivw_threshold=0:-20,sst=wakeup"},
        {R"({"ivw":{"res_path":"fo|/r/w.jet","ivw_threshold":"0:1450","sst":"oneshot"}})",
         "ivw_res_path=fo|/r/w.jet,ivw_threshold=0:1450,sst=oneshot"},
    };
    for (const Row& row : rows) {
        configure(row.config);
        StrongRef<IvwUnit> fresh(new IvwUnit(StrongRef<xelu::XELUSpeechModule>()));
        ASSERT_EQ(fresh->start(), 0);
        EXPECT_EQ(fresh->sessionParams(), row.text);
        const std::vector<std::string> begins = rzt.calls("QIVWSessionBegin ");
        ASSERT_FALSE(begins.empty());
        EXPECT_EQ(begins.back().substr(0, begins.back().find(" -> ")),
                  "QIVWSessionBegin grammar=(null) params=" + row.text);
        EXPECT_FALSE(fresh->updateParams());
        fresh->release();
    }
    configure(R"({"ivw":{"res_path":"/r/w.jet"}})");
    StrongRef<IvwUnit> fresh(new IvwUnit(StrongRef<xelu::XELUSpeechModule>()));
    ASSERT_EQ(fresh->start(), 0);
    configure(R"({"ivw":{"res_path":"fo|/r/w.jet","sst":"other"}})");
    EXPECT_FALSE(fresh->updateParams()) << "the same path once prefixed";
    configure(R"({"ivw":{"res_path":"/r/x.jet"}})");
    EXPECT_TRUE(fresh->updateParams());
    fresh->release();
}

TEST_F(IvwUnitTest, SessionErrorsAreStartResults) {
    struct Row {
        std::string script;
        int32_t result;
    } rows[] = {{"ivw begin=10119\n", 10119}, {"ivw register=10106\n", -1}};
    for (const Row& row : rows) {
        rzt.set(row.script);
        StrongRef<IvwUnit> fresh(new IvwUnit(StrongRef<xelu::XELUSpeechModule>()));
        EXPECT_EQ(fresh->start(), row.result) << row.script;
        // No thread, so nothing reaches the library.
        const size_t before = writes().size();
        fresh->writeAudio(numbered(1, 1920));
        EXPECT_EQ(writes().size(), before);
        fresh->release();
    }
}

// ---- A stop while the library reports a wake-up from inside its write ----

std::mutex gGateMutex;
std::condition_variable gGateChanged;
bool gInside = false;   // guarded by gGateMutex
bool gRelease = false;  // guarded by gGateMutex

void holdInsideWrite() {
    std::unique_lock<std::mutex> lock(gGateMutex);
    gInside = true;
    gGateChanged.notify_all();
    gGateChanged.wait(lock, [] { return gRelease; });
}

TEST_F(IvwUnitTest, StopReturnsWhileAWakeReportComesFromInsideTheWrite) {
    void* library = dlopen("librzt.so", RTLD_NOW);
    ASSERT_NE(library, nullptr);
    auto setGate = reinterpret_cast<void (*)(void (*)(void))>(dlsym(library, "rztsim_set_inline_gate"));
    ASSERT_NE(setGate, nullptr);
    setGate(holdInsideWrite);
    for (int round = 0; round < 10; ++round) {
        rzt.set("ivw inline\nwake at=960 result={\"bos\":0,\"eos\":30}\n# " + std::to_string(round) + "\n");
        {
            std::lock_guard<std::mutex> lock(gGateMutex);
            gInside = gRelease = false;
        }
        startLinked();
        unit->writeAudio(numbered(1, 960));
        {
            std::unique_lock<std::mutex> lock(gGateMutex);
            ASSERT_TRUE(gGateChanged.wait_for(lock, std::chrono::seconds(20), [] { return gInside; }));
        }
        // The stop takes the unit's state lock at once; the library then goes on to the report.
        std::promise<void> stopping;
        std::future<void> stopped = std::async(std::launch::async, [&] {
            stopping.set_value();
            unit->stop();
        });
        stopping.get_future().wait();
        {
            std::lock_guard<std::mutex> lock(gGateMutex);
            gRelease = true;
            gGateChanged.notify_all();
        }
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stop never returned";
        EXPECT_FALSE(unit->isWoken());
    }
    setGate(nullptr);
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace
