// The recorder on sim/alsa's stand-in capture device: periods of the fixture's bytes in order,
// opening failures that leave it openable again, the state rules, and a stop that neither hangs
// nor loses the capture thread.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "alsacapture.h"
#include "sim_alsa_rc.h"

namespace fs = std::filesystem;
using corvane::simalsa::Device;

namespace {

constexpr auto kEventWait = std::chrono::seconds(20);  // only a broken recorder takes this long

// Keeps the first `keep` periods and counts all of them.
struct Periods {
    explicit Periods(size_t keep_) : keep(keep_) {}
    static void on_data(char* data, unsigned long len, void* user) {
        auto* self = static_cast<Periods*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->kept.size() < self->keep) self->kept.emplace_back(data, data + len);
        self->lengths.push_back(len);
        self->changed.notify_all();
    }
    // Waits until `count` periods in all have arrived.
    bool wait_for(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kEventWait, [&] { return lengths.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return lengths.size();
    }
    size_t keep;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<char>> kept;
    std::vector<unsigned long> lengths;
};

class Recorder : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("alsacapture_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        audio_ = (dir_ / "fixture.pcm").string();
        std::ofstream out(audio_, std::ios::binary);
        // 4.5 periods of a pattern that shows any reordering or loss of bytes.
        for (size_t i = 0; i < 4 * 3200 + 1600; ++i) fixture_.push_back(static_cast<char>((i * 131 + i / 256) & 0xff));
        out.write(fixture_.data(), static_cast<std::streamsize>(fixture_.size()));
    }
    void TearDown() override {
        if (rec_) {
            close_recorder(rec_);
            destroy_recorder(rec_);
        }
        fs::remove_all(dir_);
    }
    // Selects these devices for what the process opens next (a new file each time, so that ALSA
    // rereads its configuration).
    void use(const std::vector<Device>& devices) {
        static int n = 0;
        std::string rc = (dir_ / ("asoundrc." + std::to_string(++n))).string();
        ASSERT_TRUE(corvane::simalsa::write_asoundrc(rc, devices));
        setenv("ALSA_CONFIG_PATH", rc.c_str(), 1);
    }
    Device fast(const std::string& name) { return Device{name, audio_, {16000}, 1, false}; }
    // The capture thread may call back until the recorder is closed (TearDown): the collector
    // outlives it.
    Periods& collector(size_t keep) { return collectors_.emplace_back(keep); }

    fs::path dir_;
    std::string audio_;
    std::vector<char> fixture_;
    std::list<Periods> collectors_;
    alsa_recorder* rec_ = nullptr;
};

int state_of(alsa_recorder* rec) { return __atomic_load_n(&rec->state, __ATOMIC_ACQUIRE); }

TEST_F(Recorder, SixteenKilohertzMonoGivesPeriodsOfTheFixtureInOrder) {
    use({fast("default")});
    Periods& periods = collector(4);
    ASSERT_EQ(create_recorder(&rec_, &Periods::on_data, &periods), 0);
    ASSERT_EQ(open_recorder(rec_, get_default_input_dev(), nullptr), 0);
    EXPECT_EQ(state_of(rec_), RECORD_STATE_READY);
    EXPECT_EQ(rec_->period_frames, 1600u);
    EXPECT_EQ(rec_->buffer_frames, 8000u);
    ASSERT_EQ(start_record(rec_), 0);
    ASSERT_TRUE(periods.wait_for(4));
    ASSERT_EQ(stop_record(rec_), 0);

    std::lock_guard<std::mutex> lock(periods.mutex);
    for (unsigned long len : periods.lengths) EXPECT_EQ(len, 3200u);
    std::vector<char> got;
    for (const auto& p : periods.kept) got.insert(got.end(), p.begin(), p.end());
    ASSERT_EQ(got.size(), 4u * 3200u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), fixture_.begin()));
}

// Each failure prints its reason, returns its code and leaves the recorder created and openable.
TEST_F(Recorder, FailedOpensLeaveItOpenableAgain) {
    Device only44k{"only44k", audio_, {44100}};
    Device one_period = fast("one_period");
    one_period.periods = 1;
    use({fast("default"), only44k, one_period, Device{"no_file", (dir_ / "absent.pcm").string()}});
    wave_format twelve_bits = default_wave_format;
    twelve_bits.bits_per_sample = 12;
    wave_format stereo = default_wave_format;
    stereo.channels = 2;
    struct Case {
        const char* device;
        const wave_format* fmt;
        int code;
        const char* printed;
    } cases[] = {
        {"only44k", nullptr, -22, "Rate mismatch"},
        {"default", &twelve_bits, -22, "Invalid format"},
        {"default", &stereo, -22, "Channels count non available"},
        {"one_period", nullptr, -22, "Can't use period equal to buffer size (1600 == 1600)"},
        {"no_file", nullptr, -ENOENT, ""},
        {"no_such_device", nullptr, -ENOENT, ""},
    };
    ASSERT_EQ(create_recorder(&rec_, nullptr, nullptr), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " / " + c.printed);
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_recorder(rec_, c.device, c.fmt), c.code);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(state_of(rec_), RECORD_STATE_CREATED);
        EXPECT_EQ(rec_->wavein_hdl, nullptr);
        EXPECT_EQ(start_record(rec_), -4);
        ASSERT_EQ(open_recorder(rec_, "default", nullptr), 0);
        EXPECT_EQ(state_of(rec_), RECORD_STATE_READY);
        close_recorder(rec_);
        EXPECT_EQ(state_of(rec_), RECORD_STATE_CREATED);
    }
}

TEST_F(Recorder, StateRules) {
    use({fast("default")});
    Periods& periods = collector(0);
    EXPECT_EQ(create_recorder(nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(open_recorder(nullptr, "default", nullptr), -3);
    EXPECT_EQ(start_record(nullptr), -3);
    EXPECT_EQ(stop_record(nullptr), -3);
    close_recorder(nullptr);
    destroy_recorder(nullptr);

    ASSERT_EQ(create_recorder(&rec_, &Periods::on_data, &periods), 0);
    EXPECT_EQ(start_record(rec_), -4);  // not open
    EXPECT_EQ(stop_record(rec_), 0);
    ASSERT_EQ(open_recorder(rec_, "default", nullptr), 0);
    snd_pcm_t* pcm = rec_->wavein_hdl;
    EXPECT_EQ(open_recorder(rec_, "no_such_device", nullptr), 0);  // already open: nothing changes
    EXPECT_EQ(rec_->wavein_hdl, pcm);
    EXPECT_EQ(stop_record(rec_), 0);  // open, not recording
    EXPECT_TRUE(is_record_stopped(rec_));
    ASSERT_EQ(start_record(rec_), 0);
    EXPECT_EQ(start_record(rec_), 0);  // already recording
    EXPECT_FALSE(is_record_stopped(rec_));
    ASSERT_TRUE(periods.wait_for(1));
    close_recorder(rec_);  // stops first
    EXPECT_EQ(state_of(rec_), RECORD_STATE_CREATED);
    EXPECT_EQ(rec_->wavein_hdl, nullptr);
}

// The wait for a stop ends: at once after a stop, with an error when the recorder still records.
TEST_F(Recorder, WaitForTheStopIsBounded) {
    use({Device{"default", audio_}});  // real time
    ASSERT_EQ(create_recorder(&rec_, nullptr, nullptr), 0);
    ASSERT_EQ(open_recorder(rec_, "default", nullptr), 0);
    ASSERT_EQ(start_record(rec_), 0);
    EXPECT_EQ(wait_record_stopped(rec_, 30), -ETIMEDOUT);
    ASSERT_EQ(stop_record(rec_), 0);
    EXPECT_EQ(wait_record_stopped(rec_, 0), 0);
    EXPECT_EQ(wait_record_stopped(nullptr, 0), -3);
}

// A stop drops the device under the capture thread's read; the next start must capture again.
TEST_F(Recorder, CapturesAgainAfterAStop) {
    use({Device{"default", audio_}});  // real time: the thread is waiting in a read when stopped
    Periods& periods = collector(0);
    ASSERT_EQ(create_recorder(&rec_, &Periods::on_data, &periods), 0);
    ASSERT_EQ(open_recorder(rec_, "default", nullptr), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        size_t before = periods.count();
        ASSERT_EQ(start_record(rec_), 0);
        ASSERT_TRUE(periods.wait_for(before + 2));
        ASSERT_EQ(stop_record(rec_), 0);
        EXPECT_EQ(state_of(rec_), RECORD_STATE_READY);
        EXPECT_TRUE(is_record_stopped(rec_));
    }
}

// An overrun is reported and the device prepared again; capture goes on.
TEST_F(Recorder, CapturesOnAfterAnOverrun) {
    Device overrunning = fast("default");
    overrunning.overrun_after = 2 * 1600;
    use({overrunning});
    Periods& periods = collector(0);
    ASSERT_EQ(create_recorder(&rec_, &Periods::on_data, &periods), 0);
    ASSERT_EQ(open_recorder(rec_, "default", nullptr), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(start_record(rec_), 0);
    bool went_on = periods.wait_for(5);
    close_recorder(rec_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "!!!!!!overrun happend!!!!!!");
    EXPECT_TRUE(went_on) << periods.count() << " periods";
}

TEST_F(Recorder, CountsTheCaptureDevicesItIsGiven) {
    use({fast("default"), fast("second")});
    EXPECT_EQ(get_input_dev_num(), 2);
    use({});
    EXPECT_EQ(get_input_dev_num(), 0);
}

}  // namespace
