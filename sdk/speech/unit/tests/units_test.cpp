// The speech module and the VAD and dictation units on their own (a module without a scheduler, so
// nothing is sent and nothing reported): refused writes, rates, the VAD unit's settings, and blocks of
// any length and status through the chain without a byte lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture_sink.h"
#include "chain_fixture.h"
#include "data_logger.h"
#include "diagnostics.h"
#include "iat_unit.h"
#include "params_manager.h"
#include "temp_dir.h"
#include "vad_unit.h"
#include "waiting_sink.h"
#include "xelu_speech_module.h"

namespace {

using android::StrongRef;

int countLines(CaptureSink& sink, const std::string& text) {
    int n = 0;
    for (const LoggedLine& line : sink.lines()) {
        n += line.text == text ? 1 : 0;
    }
    return n;
}

xelu::Buffer* bufferOf(const std::string& bytes) {
    xelu::Buffer* buffer = xelu::Buffer::alloc(bytes.size());
    if (!bytes.empty()) {
        std::memcpy(buffer->data(), bytes.data(), bytes.size());
    }
    return buffer;
}

TEST(SpeechModuleTest, RefusesAudioWhileNotStartedAndDropsUnknownRates) {
    CaptureSink sink;
    xelu::Logger::setLogLevel(0);
    ASSERT_TRUE(ParamsManager::setParams(R"({"vad":{"vad_enable":"0"}})"));
    StrongRef<xelu::XELUSpeechModule> module(new xelu::XELUSpeechModule(StrongRef<xelu::XELUScheduler>()));
    xelu::Buffer* audio = bufferOf(std::string(1280, '\1'));
    const char* refused = "SpeechModule not started, writeAudio failed.";
    const char* reached = "write before start.";  // the VAD unit got it (its units start on a wakeup)

    module->writeAudio(audio, xelu::JsonParams(), 0, 0, 0);
    EXPECT_EQ(countLines(sink, refused), 1);
    ASSERT_EQ(module->start(), 0);
    ASSERT_TRUE(module->getVadUnit());
    ASSERT_TRUE(module->getIatUnit());

    struct Row {
        const char* params;  // write params as JSON
        bool withAudio;
        int status;
        bool reaches;
    };
    const Row rows[] = {
        {R"({})", true, 0, true},
        {R"({"sample_rate":16000})", true, 0, true},
        {R"({"sample_rate":8000})", true, 0, true},
        {R"({"sample_rate":44100})", true, 0, false},
        {R"({"sample_rate":11025})", true, 2, false},
        {R"({"sample_rate":16000})", false, 0, false},
        {R"({"sample_rate":16000})", false, 2, true},
    };
    for (const Row& row : rows) {
        const int before = countLines(sink, reached);
        Json::Value params;
        ASSERT_TRUE(JsonUtil::parse(row.params, params));
        module->writeAudio(row.withAudio ? audio : nullptr, xelu::JsonParams(params), row.status, 0, 0);
        EXPECT_EQ(countLines(sink, reached) - before, row.reaches ? 1 : 0) << row.params << " " << row.status;
    }
    // The caller keeps its buffer: the module copied the bytes.
    EXPECT_EQ(audio->release(0), 1);

    module->stop();
    xelu::Buffer* late = bufferOf(std::string(640, '\2'));
    module->writeAudio(late, xelu::JsonParams(), 0, 0, 0);
    late->release(0);
    EXPECT_EQ(countLines(sink, refused), 2);
    module->release();
    EXPECT_FALSE(module->getVadUnit());
}

TEST(VadUnitTest, EndOfSpeechSilenceFollowsTheInteractMode) {
    StrongRef<xelu::VadUnit> unit(new xelu::VadUnit(StrongRef<xelu::XELUSpeechModule>()));
    struct Step {
        const char* config;
        const char* vadEos;
    };
    // Each step merges into what the steps before it configured.
    const Step steps[] = {
        {R"({"speech":{"interact_mode":"continuous"}})", "1000"},
        {R"({"speech":{"interact_mode":"oneshot"}})", "700"},
        {R"({"speech":{"interact_mode":"continuous"}})", "700"},  // the current value is the default
        {R"({"speech":{"interact_mode":"oneshot"},"vad":{"vad_eos":"900"}})", "900"},
        {R"({"vad":{"vad_eos":"1200"}})", "1200"},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(ParamsManager::setParams(step.config));
        unit->readParams();
        EXPECT_EQ(unit->getVadEos(), step.vadEos) << step.config;
    }
    unit->release();
}

// Blocks as writers may hand them over: any length (none, odd, longer than a detector takes), any
// status. Every byte leaves the dictation unit once, in order, in streams that begin and end.
TEST(ChainBadInputTest, AnyLengthAndStatusIsCutAndLabelledWithoutLoss) {
    TempDir dir;
    xelu::DataLogger::setSaveDataLog(true, -1);
    xelu::DataLogger::setDataLogDir(dir.path() + "/");
    xelu::DataLogger::prepareSaveDir("", "wake");
    ASSERT_TRUE(ParamsManager::setParams(R"({"vad":{"vad_enable":"0"}})"));
    BlockTap tap;
    StrongRef<xelu::VadUnit> vad(new xelu::VadUnit(StrongRef<xelu::XELUSpeechModule>()));
    StrongRef<xelu::IatUnit> iat(new xelu::IatUnit(StrongRef<xelu::XELUSpeechModule>()));
    vad->setIatUnit(iat);

    std::mt19937 random(49);
    const uint32_t lengths[] = {0, 1, 7, 640, 1279, 1280, 1281, 5000, 32769};
    std::string written;
    std::string beforeStart;
    auto writeOne = [&](uint32_t length, int status) {
        const std::string bytes = pcmBytes(length, static_cast<int>(written.size()));
        StrongRef<xelu::AudioBlock> block(
            new xelu::AudioBlock(length > 0 ? bufferOf(bytes) : nullptr, xelu::JsonParams(), status, 0, 0));
        EXPECT_EQ(vad->write(StrongRef<DataBlock>(block.get())), 0);
        written += bytes;
    };
    // Written while stopped: kept (up to 15 blocks) and fed ahead of the first block that is cut.
    writeOne(1000, 0);
    writeOne(300, 0);
    EXPECT_EQ(vad->write(StrongRef<DataBlock>()), 0);
    ASSERT_EQ(vad->start(), 0);
    ASSERT_EQ(iat->start(), 0);
    for (int i = 0; i < 200; ++i) {
        writeOne(lengths[random() % 9], static_cast<int>(random() % 4));
    }
    writeOne(0, 2);

    // Every byte, once, in order.
    auto tappedBytes = [&] {
        std::string out;
        for (const TappedBlock& b : tap.blocks()) {
            out += b.bytes;
        }
        return out;
    };
    // The last end carries no bytes: every byte can be through while it is still on its way.
    ASSERT_TRUE(tap.waitBytes(written.size()));
    ASSERT_TRUE(tap.waitLastStatus(2));
    EXPECT_EQ(tappedBytes(), written);
    // Streams: a begin first, an end last, one id each.
    std::string open;
    std::vector<std::string> ids;
    for (const TappedBlock& b : tap.blocks()) {
        if (!b.inStream) {
            // Only an end for a stream already ended: the dictation unit sends nothing of it.
            EXPECT_EQ(b.status, 2);
            continue;
        }
        if (b.status == 0) {
            EXPECT_TRUE(open.empty()) << "begin inside " << open;
            open = b.stream;
            ids.push_back(b.stream);
        } else {
            EXPECT_EQ(b.stream, open);
            EXPECT_TRUE(b.status == 1 || b.status == 2) << b.status;
            if (b.status == 2) {
                open.clear();
            }
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_GT(ids.size(), 5u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

    vad->release();
    iat->release();
    EXPECT_EQ(readFile(xelu::DataLogger::getCurrentDir() + "all.pcm"), written);
}

StrongRef<DataBlock> speechBlock(uint32_t length, int status) {
    StrongRef<xelu::AudioBlock> block(
        new xelu::AudioBlock(bufferOf(pcmBytes(length, 0)), xelu::JsonParams(), status, 0, 0));
    return StrongRef<DataBlock>(block.get());
}

// The dictation unit released by its owner while its thread still works on a block: release returns
// only once the thread has let go of it, since the owner then drops the unit and the process may end.
// The thread is held in the block until release is under way; several rounds, as the thread may also
// finish first by chance. blocksDone is plain on purpose: only release's wait orders the thread's
// writes before the reads here, which the thread checker sees.
TEST(UnitReleaseTest, ReleaseWaitsForTheBlockInHand) {
    xelu::Logger::setLogLevel(0);
    for (int round = 0; round < 8; ++round) {
        WaitingSink sink;
        StrongRef<xelu::IatUnit> iat(new xelu::IatUnit(StrongRef<xelu::XELUSpeechModule>()));
        ASSERT_EQ(iat->start(), 0);
        std::mutex mutex;
        std::condition_variable changed;
        bool busy = false;  // guarded by mutex
        bool go = false;    // guarded by mutex
        std::atomic<bool> released{false};
        bool releasedWhileBusy = false;  // the unit's thread, in the tap
        int blocksDone = 0;              // the unit's thread, in the tap
        xelu::IatUnit::setSendTapForTest([&](const DataBlock&, bool, bool) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                busy = true;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
            }
            releasedWhileBusy = releasedWhileBusy || released.load();
            ++blocksDone;
        });
        iat->write(speechBlock(1280, DataBlock::STATUS_BEGIN), true);
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return busy; });
        }
        std::thread releaser([&] {
            iat->release();
            released = true;
        });
        EXPECT_TRUE(sink.waitFor("IatUnit stopped."));  // release is under way
        {
            std::lock_guard<std::mutex> lock(mutex);
            go = true;
            changed.notify_all();
        }
        releaser.join();
        EXPECT_GE(blocksDone, 1) << "round " << round;
        EXPECT_FALSE(releasedWhileBusy) << "round " << round;
        xelu::IatUnit::setSendTapForTest(xelu::IatUnit::SendTap());
    }
}

// Released from its own thread (an owner reached from the unit's work), release cannot wait for that
// thread: it returns, the unit posts nothing more, and a later release from elsewhere returns too.
TEST(UnitReleaseTest, ReleaseFromTheUnitsOwnThreadReturns) {
    xelu::Logger::setLogLevel(0);
    WaitingSink sink;
    StrongRef<xelu::IatUnit> iat(new xelu::IatUnit(StrongRef<xelu::XELUSpeechModule>()));
    ASSERT_EQ(iat->start(), 0);
    static std::atomic<int> diagnostics{0};
    const android::DiagnosticSink previous = android::setDiagnosticSink([](const char*) { diagnostics.fetch_add(1); });
    xelu::IatUnit* const unit = iat.get();
    std::atomic<int> calls{0};
    std::promise<void> returned;
    xelu::IatUnit::setSendTapForTest([&](const DataBlock&, bool, bool) {
        if (calls.fetch_add(1) == 0) {
            unit->release();
            returned.set_value();
        }
    });
    iat->write(speechBlock(1280, DataBlock::STATUS_BEGIN), true);
    std::future<void> done = returned.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(diagnostics.load(), 0);  // no complaint about a join on the thread itself
    const int posted = sink.count("write audio, length=1280.");
    iat->write(speechBlock(1280, DataBlock::STATUS_CONTINUE), true);
    EXPECT_EQ(sink.count("write audio, length=1280."), posted);
    iat->release();
    xelu::IatUnit::setSendTapForTest(xelu::IatUnit::SendTap());
    android::setDiagnosticSink(previous);
}

}  // namespace
