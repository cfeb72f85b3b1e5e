// The recognizer glue against the stand-in speech-client library (scripted answers, call journal)
// and sim/alsa's stand-in capture device: the rate taken from the parameters, the state rules, the
// end point seen while recording, and one end per session when the owner stops during it.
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

#include "sim_alsa_rc.h"
#include "speech_recognizer.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kEventWait = std::chrono::seconds(20);  // only a broken glue takes this long

// What the notifier saw; the callbacks run on the capture thread or the caller's.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> results;
    std::vector<bool> last;
    std::vector<int> ends;
    int begins = 0;
    bool hold_result = false;  // the next result waits until released
    bool result_held = false, released = false;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        results.clear();
        last.clear();
        ends.clear();
        begins = 0;
        hold_result = result_held = released = false;
    }
    bool wait_ends(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kEventWait, [&] { return ends.size() >= n; });
    }
};
Seen seen;

void on_result(const char* text, bool is_last) {
    std::unique_lock<std::mutex> lock(seen.mutex);
    seen.results.push_back(text);
    seen.last.push_back(is_last);
    if (seen.hold_result) {
        seen.hold_result = false;
        seen.result_held = true;
        seen.changed.notify_all();
        seen.changed.wait_for(lock, kEventWait, [] { return seen.released; });
    }
    seen.changed.notify_all();
}
void on_begin() {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ++seen.begins;
}
void on_end(int reason) {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.ends.push_back(reason);
    seen.changed.notify_all();
}
const recognizer_notifier kNotifier = {on_result, on_begin, on_end};

class Glue : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("speechrec_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        journal_ = (dir_ / "journal.txt").string();
        setenv("CORVANE_RZT_JOURNAL", journal_.c_str(), 1);
        seen.reset();
    }
    void TearDown() override {
        if (inited_) sr_uninit(&sr_);
        fs::remove_all(dir_);
    }
    void script(const std::string& text) {
        std::string path = (dir_ / "script.txt").string();
        std::ofstream(path) << "# " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n" << text;
        setenv("CORVANE_RZT_SCRIPT", path.c_str(), 1);
    }
    // Journal lines that start with prefix.
    std::vector<std::string> journal(const std::string& prefix = "") {
        std::ifstream in(journal_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        return lines;
    }
    // A capture device serving `bytes` bytes of speech-like samples at the given rates, in real time.
    void device(const std::string& name, std::vector<unsigned> rates, size_t bytes) {
        std::string audio = (dir_ / (name + ".pcm")).string();
        std::ofstream out(audio, std::ios::binary);
        for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7));
        out.close();
        static int n = 0;
        std::string rc = (dir_ / ("asoundrc." + std::to_string(++n))).string();
        ASSERT_TRUE(corvane::simalsa::write_asoundrc(rc, {{name, audio, rates}}));
        setenv("ALSA_CONFIG_PATH", rc.c_str(), 1);
    }
    recognizer_session sr_{};
    bool inited_ = false;
    fs::path dir_;
    std::string journal_;
};

TEST(SampleRate, ReadFromTheParametersAsTheRecorderGetsIt) {
    struct Row {
        const char* params;
        uint32_t rate, bytes_per_sec;
    } rows[] = {
        {SR_DEFAULT_PARAMS, 16000, 32000},
        {"sub = iat, sample_rate = 8000, result_type = plain", 8000, 16000},
        {"sub = iat, sample_rate=8000, result_type = plain", 0, 0},  // no space after "=": the next parameter
        {"sub = iat, sample_rate=8000", 16000, 32000},               // and at the end nothing changes
        {"sub = iat", 16000, 32000},
    };
    for (const Row& row : rows) {
        wave_format fmt = default_wave_format;
        sr_rate_from_params(row.params, &fmt);
        EXPECT_EQ(fmt.samples_per_sec, row.rate) << row.params;
        EXPECT_EQ(fmt.avg_bytes_per_sec, row.bytes_per_sec) << row.params;
    }
}

// "sample_rate = 8000" opens the microphone at 8000 Hz: an 8000-only device opens and hands out
// 100-ms periods of 1600 bytes; the default parameters ask that device for 16000 Hz and fail.
TEST_F(Glue, TheMicrophoneRunsAtTheParametersRate) {
    device("default", {8000}, 16000);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sr_init(&sr_, nullptr, SR_MIC, &kNotifier), E_SR_RECORDFAIL);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Rate mismatch"), std::string::npos) << out;
    EXPECT_NE(out.find("recorder open failed: -22"), std::string::npos) << out;
    EXPECT_EQ(sr_.recorder, nullptr);

    script("session eos=3200 result=<rawtext>forward</rawtext>\n");
    ASSERT_EQ(sr_init(&sr_, "sub = iat, sample_rate = 8000, result_type = plain", SR_MIC, &kNotifier), 0);
    inited_ = true;
    ASSERT_EQ(sr_start_listening(&sr_), 0);
    // The end point after two periods: the capture thread drains the result, ends, goes idle.
    ASSERT_TRUE(seen.wait_ends(1));
    EXPECT_EQ(seen.ends, std::vector<int>{0});
    EXPECT_EQ(seen.results, std::vector<std::string>{"<rawtext>forward</rawtext>"});
    EXPECT_EQ(seen.last, std::vector<bool>{true});
    EXPECT_EQ(seen.begins, 1);
    // Once the capture thread has ended the session, a stop finds nothing to do; it takes the
    // session lock, so the end is complete when it returns.
    EXPECT_EQ(sr_stop_listening(&sr_), 0);
    EXPECT_EQ(sr_.session_id, nullptr);
    EXPECT_EQ(sr_.state, SR_STATE_IDLE);
    std::vector<std::string> writes = journal("QISRAudioWrite");
    ASSERT_EQ(writes.size(), 2u);  // no last write either
    EXPECT_NE(writes[0].find(" 1600 1"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find(" 1600 2"), std::string::npos) << writes[1];
    std::vector<std::string> ended = journal("QISRSessionEnd");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("hints=VAD Normal "), std::string::npos) << ended[0];
    EXPECT_TRUE(journal("misuse").empty());
}

// No capture device at all, or a device name that does not exist: refused, nothing left open.
TEST_F(Glue, AMissingDeviceIsRefused) {
    std::string rc = (dir_ / "asoundrc.none").string();
    ASSERT_TRUE(corvane::simalsa::write_asoundrc(rc, {}));
    setenv("ALSA_CONFIG_PATH", rc.c_str(), 1);
    EXPECT_EQ(sr_init(&sr_, nullptr, SR_MIC, &kNotifier), E_SR_NOACTIVEDEVICE);

    device("default", {16000}, 3200);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sr_init_ex(&sr_, nullptr, SR_MIC, "nosuch", &kNotifier), E_SR_RECORDFAIL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("recorder open failed: "), std::string::npos);
    EXPECT_EQ(sr_.recorder, nullptr);
    EXPECT_EQ(sr_.session_begin_params, nullptr);
    EXPECT_EQ(sr_init(nullptr, nullptr, SR_USER, &kNotifier), E_SR_INVAL);
}

// The owner stops while the capture thread is ending the session on its end point: the session
// ends once, by one of them, and the library never sees two calls on it at once.
TEST_F(Glue, TheOwnersStopAndTheEndPointEndTheSessionOnce) {
    device("default", {16000}, 64000);
    script("session eos=3200 result=<rawtext>back</rawtext>\n");
    ASSERT_EQ(sr_init(&sr_, nullptr, SR_MIC, &kNotifier), 0);
    inited_ = true;
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.hold_result = true;
    }
    ASSERT_EQ(sr_start_listening(&sr_), 0);
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, kEventWait, [] { return seen.result_held; }));
        seen.released = true;  // the capture thread goes on ending while the owner stops
        seen.changed.notify_all();
    }
    EXPECT_EQ(sr_stop_listening(&sr_), 0);
    ASSERT_TRUE(seen.wait_ends(1));
    EXPECT_EQ(seen.ends, std::vector<int>{0});
    EXPECT_EQ(journal("QISRSessionEnd").size(), 1u);
    EXPECT_TRUE(journal("misuse").empty());
    EXPECT_TRUE(journal("refused").empty());
    EXPECT_EQ(sr_.state, SR_STATE_IDLE);
}

// Caller-supplied audio: a second start, an empty write, a stop on an idle record, and how a
// session ends by stop, by end point and by a failing fetch.
TEST_F(Glue, CallerAudioSessionsEndAsTheLibraryAnswers) {
    ASSERT_EQ(sr_init(&sr_, nullptr, SR_USER, &kNotifier), 0);
    inited_ = true;
    EXPECT_EQ(sr_stop_listening(&sr_), 0);
    EXPECT_TRUE(journal().empty());  // idle: nothing reached the library

    script(
        "session result=<rawtext>one</rawtext>\nsession eos=6400 result=<rawtext>two</rawtext>\n"
        "session error=10118\n");
    struct Row {
        const char* name;
        int stop_result;
        std::vector<int> ends;
        std::vector<std::string> results;
        const char* hints;
    } rows[] = {
        {"stopped", 0, {}, {"<rawtext>one</rawtext>"}, "normal"},
        {"end point", 0, {0}, {"<rawtext>two</rawtext>"}, "VAD Normal"},
        {"fetch fails", 10118, {10118}, {}, "err"},
    };
    const std::vector<char> audio(6400, 3);
    for (const Row& row : rows) {
        seen.reset();
        ASSERT_EQ(sr_start_listening(&sr_), 0) << row.name;
        testing::internal::CaptureStdout();
        EXPECT_EQ(sr_start_listening(&sr_), E_SR_ALREADY) << row.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "already STARTED.\n");
        EXPECT_EQ(sr_write_audio_data(&sr_, audio.data(), 0), 0);
        EXPECT_EQ(sr_write_audio_data(&sr_, audio.data(), audio.size()), 0) << row.name;
        EXPECT_EQ(sr_stop_listening(&sr_), row.stop_result) << row.name;
        EXPECT_EQ(seen.ends, row.ends) << row.name;
        EXPECT_EQ(seen.results, row.results) << row.name;
        EXPECT_EQ(sr_.state, SR_STATE_IDLE) << row.name;
        std::vector<std::string> ended = journal("QISRSessionEnd");
        ASSERT_FALSE(ended.empty());
        EXPECT_NE(ended.back().find(std::string("hints=") + row.hints + " "), std::string::npos) << ended.back();
    }
    EXPECT_EQ(journal("QISRSessionEnd").size(), 3u);
    EXPECT_EQ(journal("QISRAudioWrite").size(), 5u);  // the end point's session got no last write
    EXPECT_TRUE(journal("misuse").empty());
}

}  // namespace
