// End to end with the trained wake-word model: the board daemon corvane_main, in a board folder
// holding the resources of the shipped model (tools/train_kws, written by tools/gen_ivw_res), hears
// a voice it was never trained on (espeak-ng through tools/speech_synth) say the wake word in rooms of
// tools/scene, through its capture FIFO at real time; libmicbridge (over the stand-in libusb) receives
// the wake-ups and changes the wake word to a text the model was never trained to wake on.
//
// The count of wake-ups is exact: after the scenes the capture is padded to a whole timing period of
// the daemon's wake-word thread (it logs once per 625 frames), and once that line is in the log a
// beam query is answered behind every notification the thread sent.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_daemon_exec.h"
#include "gen_cae_ini.h"
#include "host_side.h"
#include "micbridge.h"

using namespace host_test;

namespace {

constexpr size_t kFrameBytes = 512 * 8 * 4;  // one 32-ms capture frame
constexpr size_t kLeadFrames = 4;            // silence ahead of a scene per seed
constexpr size_t kTimingFrames = 625;        // the wake-word thread logs its timing once per so many
constexpr int kPipeBytes = 1 << 20;
constexpr auto kStartBound = std::chrono::seconds(60);
// Only a failure waits this long.
constexpr auto kWakeBound = std::chrono::seconds(90);

// Held-out voices of the trained model (voice, rate in words per minute, pitch) and what they say:
// the shipped wake word, a sentence without it, and a text never trained as a wake word.
struct Said {
    const char* voice;
    const char* text;
};
const Said kTexts[] = {{"cmn-latn-pinyin+edward 140 50", "你好科瓦"},
                       {"cmn-latn-pinyin+edward 140 50", "今天的天气很好我们出去走走"},
                       {"cmn-latn-pinyin+f4 150 50", "打开灯光"}};
enum { kWakeWord = 0, kSentence = 1, kNewWord = 2 };

int Run(const std::string& command) {
    const int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 16 kHz mono 16-bit samples into a WAV file, for the scene tool.
bool RawToWav(const std::string& raw, const std::string& wav) {
    const std::string pcm = Contents(raw);
    if (pcm.empty()) return false;
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::string head = "RIFF" + u32(36 + uint32_t(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                             u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(uint32_t(pcm.size()));
    std::ofstream out(wav, std::ios::binary);
    out << head << pcm;
    return static_cast<bool>(out);
}

// A synthesised 8-channel capture, padded with silence to whole frames.
struct Scene {
    std::string bytes;
    int patterns = 0;  // utterances that must wake the board
};

struct SceneSpec {
    double angle = 0.0;
    double snr = 20.0;
    double t60 = 0.0;
    int repeat = 1;
    int text = kWakeWord;
    bool wakes = true;  // each utterance must wake the board once
    unsigned seed = 1;
    bool loudspeaker = false;
    double echo_db = 0.0;
};

class Board {
public:
    Board() {
        mkdir(dir_.file("board").c_str(), 0700);
        mkdir(dir_.file("board/system").c_str(), 0700);
        mkdir(dir_.file("board/gpio").c_str(), 0700);
        mkdir(dir_.file("scene").c_str(), 0700);
    }
    ~Board() { stop(); }

    const TempDir& dir() const { return dir_; }
    std::string system_file(const std::string& name) const { return dir_.file("board/system/" + name); }

    // The trained model's resources (the shipped keyword) into the system folder, the engine's settings
    // into the daemon's working folder; the utterances spoken by a voice the model never heard.
    bool write_resources() {
        const std::string res = dir_.file("res");
        if (Run(std::string(CORVANE_PYTHON) + " " + Quote(CORVANE_GEN_IVW_RES) + " speech " + Quote(res)) != 0)
            return false;
        for (const char* name : {"mlp.bin", "filler.txt", "keyword.irf", "gram.bin"})
            if (Run("cp " + Quote(res + "/" + name) + " " + Quote(system_file(name))) != 0) return false;
        if (Run("cp " + Quote(res + "/ivw_g.cfg") + " " + Quote(dir_.file("board/ivw_g.cfg"))) != 0) return false;
        for (size_t k = 0; k < sizeof(kTexts) / sizeof(kTexts[0]); ++k) {
            const std::string base = res + "/said" + std::to_string(k);
            std::ofstream(base + ".txt") << kTexts[k].text << "\n";
            if (Run(Quote(CORVANE_SPEECH_SYNTH) + " " + kTexts[k].voice + " " + Quote(base + ".txt") + " " +
                    Quote(base)) != 0 ||
                !RawToWav(base + "_0.raw", res + "/said_" + std::to_string(k) + ".wav"))
                return false;
        }
        std::string error;
        return corvane::caeini::WriteCaeIni(system_file("cae.ini"), {}, &error);
    }

    bool scene(const SceneSpec& s, Scene* out) {
        const std::string dir = dir_.file("scene");
        std::ostringstream cmd;
        cmd << Quote(CORVANE_SCENE_TOOL) << " " << Quote(dir) << " --layout pattern --spoken "
            << Quote(dir_.file("res/said_" + std::to_string(s.text) + ".wav")) << " --repeat " << s.repeat
            << " --angle " << s.angle << " --snr " << s.snr << " --t60 " << s.t60 << " --seed " << s.seed
            << (s.loudspeaker ? " --source loudspeaker --echo-db " + std::to_string(s.echo_db) : std::string())
            << " >/dev/null";
        if (Run(cmd.str()) != 0) return false;
        // Silence ahead, a little longer for each seed: after a wake word change the instances count
        // their audio from 0 again, and the daemon drops a wake-up whose keyword starts within 99 ms
        // of the last one reported.
        out->bytes.assign(s.seed * kLeadFrames * kFrameBytes, '\0');
        const std::string capture = Contents(dir + "/capture.raw");
        if (capture.empty()) return false;
        out->bytes += capture;
        out->bytes.resize((out->bytes.size() + kFrameBytes - 1) / kFrameBytes * kFrameBytes, '\0');
        out->patterns = s.wakes ? s.repeat : 0;
        return true;
    }

    // Starts the daemon in the board folder and waits until its cable listens.
    bool start() {
        const std::string fifo = dir_.file("board/capture");
        mkfifo(fifo.c_str(), 0600);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            // Real time, as on the board: a daemon that falls behind drops frames by design, and at a
            // faster pace a busy machine made it miss wake-ups. A measurement may ask for another pace.
            const char* pace = getenv("CORVANE_WAKE_TEST_PACE");
            setenv("CORVANE_CAPTURE_PACE", pace != nullptr ? pace : "1", 1);
            exec_board_daemon(CORVANE_MAIN_PATH, dir_.file("board"), fifo, dir_.file("board"));
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        log_thread_ = std::thread([this, fd = out[0]] { follow_log(fd); });
        return wait_log("writing descriptors", 1, kStartBound);
    }

    // Capture frames into the FIFO; the daemon reads them at its pace.
    bool feed(const Scene& s) {
        if (capture_fd_ < 0) {
            // The daemon holds the FIFO open from before its capture thread starts.
            if (!wait_log("recorder_thread enter", 1, kStartBound)) return false;
            capture_fd_ = open(dir_.file("board/capture").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (capture_fd_ < 0) return false;
            fcntl(capture_fd_, F_SETFL, 0);
            fcntl(capture_fd_, F_SETPIPE_SZ, kPipeBytes);
        }
        frames_ += s.bytes.size() / kFrameBytes;
        const char* p = s.bytes.data();
        size_t left = s.bytes.size();
        while (left > 0) {
            const ssize_t n = write(capture_fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    // Silence up to the end of the wake-word thread's current timing period; false when the daemon
    // does not get there.
    bool drain() {
        Scene pad;
        pad.bytes.assign((kTimingFrames - frames_ % kTimingFrames) % kTimingFrames * kFrameBytes, '\0');
        if (!pad.bytes.empty() && !feed(pad)) return false;
        return wait_log("ivw thread 20000ms, consume", frames_ / kTimingFrames, std::chrono::seconds(120));
    }

    size_t frames() const { return frames_; }

    size_t count_log(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const std::string& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    bool wait_log(const std::string& text, size_t count, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [&] {
            size_t n = 0;
            for (const std::string& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
            return n >= count || log_closed_;
        }) && !log_closed_;
    }

    void stop() {
        if (capture_fd_ >= 0) close(capture_fd_);
        capture_fd_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (log_thread_.joinable()) log_thread_.join();
    }

    // The daemon's log, shown when a test failed.
    std::string log_tail(size_t lines) {
        std::lock_guard<std::mutex> guard(lock_);
        std::string out;
        for (size_t i = log_.size() > lines ? log_.size() - lines : 0; i < log_.size(); ++i) out += log_[i] + "\n";
        return out;
    }

private:
    void follow_log(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> guard(lock_);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                log_.push_back(pending.substr(0, end));
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> guard(lock_);
        log_closed_ = true;
        changed_.notify_all();
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int capture_fd_ = -1;
    size_t frames_ = 0;  // capture frames fed
    std::thread log_thread_;
    std::mutex lock_;  // guards log_ and log_closed_
    std::condition_variable changed_;
    std::vector<std::string> log_;
    bool log_closed_ = false;
};

struct Wake {
    int beam = -1;
    int angle = -1;
};

class MicbridgeSpeechWake : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
        ASSERT_TRUE(board_.write_resources());
        ASSERT_TRUE(board_.start()) << "the board's cable did not come up";
        ASSERT_NE(open_link(board_.dir().file("board/usb")), nullptr);
        forget_received_and_writes();  // what an earlier test's board sent
        ASSERT_EQ(get_system_status(), 0);
        HostFrame f;
        ASSERT_TRUE(answer(SYSTEM_MODULE_ID, VERSION_INFO, &f));
        set_boot(1);
    }
    void TearDown() override {
        if (HasFailure())
            fprintf(stderr, "the daemon's log ends:\n%s",
                    board_.log_tail(getenv("CORVANE_TEST_SHOW_LOG") ? 100000 : 60).c_str());
        hid_close();
        board_.stop();
    }

    // The next answer with these ids; wake-up notifications met on the way are kept.
    bool answer(uint8_t mod, uint8_t msg, HostFrame* out) {
        while (next_received(out, std::chrono::seconds(30))) {
            if (out->opcode == OPCODE_RESPONSE && out->mod == mod && out->msg == msg) return true;
            keep(*out);
        }
        return false;
    }

    void keep(const HostFrame& f) {
        if (f.opcode != OPCODE_NOTIFICATION || f.mod != WAKEUP_MODULE_ID || f.msg != WAKEUP_RES) return;
        Wake w;
        cJSON* root = cJSON_Parse(f.body.c_str());
        const cJSON* beam = cJSON_GetObjectItemCaseSensitive(root, "beam");
        const cJSON* angle = cJSON_GetObjectItemCaseSensitive(root, "angle");
        if (cJSON_IsNumber(beam)) w.beam = beam->valueint;
        if (cJSON_IsNumber(angle)) w.angle = angle->valueint;
        cJSON_Delete(root);
        wakes_.push_back(w);
    }

    // Plays the scene and waits until the wake-ups it must give have come: one per utterance that
    // must wake, else nWakes.
    ::testing::AssertionResult play(const SceneSpec& spec, int nWakes = -1) {
        Scene s;
        if (!board_.scene(spec, &s)) return ::testing::AssertionFailure() << "cannot synthesise the scene";
        for (int i = 0; i < (nWakes < 0 ? s.patterns : nWakes); ++i) expected_.push_back(spec.angle);
        if (!board_.feed(s)) return ::testing::AssertionFailure() << "the daemon does not read its capture";
        const auto bound = std::chrono::steady_clock::now() + kWakeBound;
        HostFrame f;
        while (wakes_.size() < expected_.size() && std::chrono::steady_clock::now() < bound &&
               next_received(&f, std::chrono::seconds(5)))
            keep(f);
        if (wakes_.size() < expected_.size())
            return ::testing::AssertionFailure()
                   << wakes_.size() << " wake-ups for " << expected_.size() << " utterances";
        return ::testing::AssertionSuccess();
    }

    // Every scene's audio through the wake-word thread and every notification received: one per
    // utterance that must wake, each from a valid beam.
    ::testing::AssertionResult settle() {
        if (!board_.drain()) return ::testing::AssertionFailure() << "the wake-word thread did not finish the capture";
        HostFrame f;
        if (get_major_mic_id() != 0 || !answer(RECORD_MODULE_ID, GET_BEAM, &f))
            return ::testing::AssertionFailure() << "no answer to the beam query";
        std::ostringstream got;
        for (const Wake& w : wakes_) got << " (beam " << w.beam << ", " << w.angle << " deg)";
        if (wakes_.size() != expected_.size())
            return ::testing::AssertionFailure()
                   << wakes_.size() << " wake-ups for " << expected_.size() << " utterances:" << got.str();
        for (size_t i = 0; i < wakes_.size(); ++i) {
            if (wakes_[i].beam < 0 || wakes_[i].beam > 5)
                return ::testing::AssertionFailure()
                       << "wake-up " << i << " should face " << expected_[i] << " deg:" << got.str();
        }
        return ::testing::AssertionSuccess();
    }

    // A wake word change and the board's answer code.
    int change_answer(HostFrame* f) {
        if (!answer(WAKEUP_MODULE_ID, SET_IVW, f)) return -1;
        cJSON* root = cJSON_Parse(f->body.c_str());
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "errcode");
        const int r = cJSON_IsNumber(code) ? code->valueint : -1;
        cJSON_Delete(root);
        return r;
    }

    Board board_;
    std::vector<Wake> wakes_;
    std::vector<double> expected_;
};

// Noise alone, a sentence without the wake word and the wake word from another speaker's mouth in
// a room: one wake-up per wake word said (20 dB SNR without reverberation and at 10 dB in a room of
// T60 0.4 s), none for the rest.
TEST_F(MicbridgeSpeechWake, OneWakeUpPerSpokenWakeWordAndNoneForOtherSpeech) {
    SceneSpec noise;
    noise.repeat = 0;
    ASSERT_TRUE(play(noise));
    ASSERT_TRUE(play({0, 20, 0, 2, kWakeWord, true, 2}));
    ASSERT_TRUE(play({130, 10, 0.4, 1, kWakeWord, true, 3}));
    ASSERT_TRUE(play({250, 20, 0.2, 2, kSentence, false, 4}));
    EXPECT_TRUE(settle());
}

// The host changes the wake word to a text the model was never trained to wake on: the grammar
// compiles it at run time; the new word wakes the board, the old one no longer does.
TEST_F(MicbridgeSpeechWake, AWakeWordNeverTrainedSetFromTheHost) {
    ASSERT_TRUE(play({0, 20, 0, 1, kWakeWord, true, 11}));
    HostFrame f;
    ASSERT_EQ(set_awake_word(kTexts[kNewWord].text), 0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=600, nLastResID=2500", 1, std::chrono::seconds(30)));
    EXPECT_TRUE(play({0, 20, 0, 1, kWakeWord, false, 12}));
    EXPECT_TRUE(play({60, 20, 0.2, 1, kNewWord, true, 13}));
    EXPECT_TRUE(settle());
}

}  // namespace
