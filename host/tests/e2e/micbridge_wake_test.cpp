// End to end with both real engines: the board daemon corvane_main, in a board folder holding the
// wake-word resources that tools/gen_ivw_res designs (a keyword of four tones), hears synthesised
// rooms of tools/scene through its capture FIFO at real time, and libmicbridge (over
// the stand-in libusb) receives its wake-up notifications and changes its wake word.
//
// The count of wake-ups is exact: after the scenes the capture is padded to a whole timing period
// of the daemon's wake-word thread (it logs once per 625 frames), and once that line is in the log a
// beam query is answered behind every notification the thread sent.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gen_cae_ini.h"
#include "board_daemon_exec.h"
#include "host_side.h"
#include "micbridge.h"

using namespace host_test;

namespace {

constexpr size_t kFrameBytes = 512 * 8 * 4;  // one 32-ms capture frame
constexpr size_t kLeadFrames = 4;            // silence ahead of a scene per seed
constexpr size_t kTimingFrames = 625;        // the wake-word thread logs its timing once per so many
constexpr int kPipeBytes = 1 << 20;
constexpr int kAngleTolerance = 15;
constexpr auto kStartBound = std::chrono::seconds(60);
// Only a failure waits this long: a scene of a few seconds at four times real time.
constexpr auto kWakeBound = std::chrono::seconds(90);

int Run(const std::string& command) {
    const int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A synthesised 8-channel capture, padded with silence to whole frames.
struct Scene {
    std::string bytes;
    int patterns = 0;
};

struct SceneSpec {
    double angle = 0.0;
    double snr = 20.0;
    double t60 = 0.0;
    int repeat = 1;
    bool reversed = false;
    unsigned seed = 1;
    bool loudspeaker = false;  // the loudspeaker plays the pattern, echo_db over the talker's level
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

    // The designed resources: the keyword and model into the system folder, the engine's settings into
    // the daemon's working folder; the reversed pattern beside the forward one.
    bool write_resources() {
        const std::string res = dir_.file("res");
        if (Run(std::string(CORVANE_PYTHON) + " " + Quote(CORVANE_GEN_IVW_RES) + " pattern " + Quote(res) +
                " hold=8 cm=500") != 0)
            return false;
        for (const char* name : {"mlp.bin", "filler.txt", "keyword.irf", "gram.bin"})
            if (Run("cp " + Quote(res + "/" + name) + " " + Quote(system_file(name))) != 0) return false;
        if (Run("cp " + Quote(res + "/ivw_g.cfg") + " " + Quote(dir_.file("board/ivw_g.cfg"))) != 0) return false;
        std::vector<std::string> lines;
        std::istringstream in(Contents(res + "/pattern.txt"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.insert(lines.begin(), line);
        std::ofstream out(res + "/reversed.txt");
        for (const std::string& line : lines) out << line << "\n";
        std::string error;
        return corvane::caeini::WriteCaeIni(system_file("cae.ini"), {}, &error) && static_cast<bool>(out);
    }

    bool scene(const SceneSpec& s, Scene* out) {
        const std::string dir = dir_.file("scene");
        std::ostringstream cmd;
        cmd << Quote(CORVANE_SCENE_TOOL) << " " << Quote(dir) << " --layout pattern --pattern "
            << Quote(dir_.file(s.reversed ? "res/reversed.txt" : "res/pattern.txt")) << " --repeat " << s.repeat
            << " --angle " << s.angle << " --snr " << s.snr << " --t60 " << s.t60 << " --seed " << s.seed
            << (s.loudspeaker ? " --source loudspeaker --echo-db " + std::to_string(s.echo_db) : std::string())
            << " >/dev/null";
        if (Run(cmd.str()) != 0) return false;
        // Silence ahead, a little longer for each seed, so that no two scenes put their patterns at
        // the same place of the instances' audio, which starts from 0 again after a wake word change.
        out->bytes.assign(s.seed * kLeadFrames * kFrameBytes, '\0');
        const std::string capture = Contents(dir + "/capture.raw");
        if (capture.empty()) return false;
        out->bytes += capture;
        out->bytes.resize((out->bytes.size() + kFrameBytes - 1) / kFrameBytes * kFrameBytes, '\0');
        out->patterns = s.reversed || s.loudspeaker ? 0 : s.repeat;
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

    // CPU seconds the daemon has used so far (user and system), from /proc.
    double cpu_seconds() const {
        std::istringstream in(Contents("/proc/" + std::to_string(pid_) + "/stat"));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 1; i <= 15 && in >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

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

int AngleDistance(int a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return static_cast<int>(std::lround(d > 180.0 ? 360.0 - d : d));
}

class MicbridgeWake : public ::testing::Test {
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

    // Plays the scene and waits until the wake-ups it must give have come: one per forward pattern
    // for the pattern's own keyword, else nWakes.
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
                   << wakes_.size() << " wake-ups for " << expected_.size() << " patterns";
        return ::testing::AssertionSuccess();
    }

    // Every scene's audio through the wake-word thread and every notification received: one per
    // pattern, each from a valid beam (and, with bFacing, within the tolerance of its source).
    ::testing::AssertionResult settle(bool bFacing) {
        if (!board_.drain()) return ::testing::AssertionFailure() << "the wake-word thread did not finish the capture";
        HostFrame f;
        if (get_major_mic_id() != 0 || !answer(RECORD_MODULE_ID, GET_BEAM, &f))
            return ::testing::AssertionFailure() << "no answer to the beam query";
        std::ostringstream got;
        for (const Wake& w : wakes_) got << " (beam " << w.beam << ", " << w.angle << " deg)";
        std::printf("wake-ups:%s\n", got.str().c_str());
        if (wakes_.size() != expected_.size())
            return ::testing::AssertionFailure()
                   << wakes_.size() << " wake-ups for " << expected_.size() << " patterns:" << got.str();
        for (size_t i = 0; i < wakes_.size(); ++i) {
            if (wakes_[i].beam < 0 || wakes_[i].beam > 5 ||
                (bFacing && AngleDistance(wakes_[i].angle, expected_[i]) > kAngleTolerance))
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

// Noise alone and the reversed pattern wake nothing; the pattern twice from each direction at 20 dB
// SNR and from a fourth in a reverberant room (T60 0.3 s) at 10 dB.
const std::vector<SceneSpec> kRoom = {{0, 20, 0, 0, false, 1},   {0, 20, 0, 1, true, 2},   {0, 20, 0, 2, false, 3},
                                      {130, 20, 0, 2, false, 4}, {130, 20, 0, 1, true, 5}, {250, 20, 0, 2, false, 6},
                                      {60, 10, 0.3, 2, false, 7}};

TEST_F(MicbridgeWake, OneWakeUpPerPatternAndNoneForNoiseOrTheReversedPattern) {
    for (const SceneSpec& s : kRoom) ASSERT_TRUE(play(s)) << s.angle << " deg";
    EXPECT_TRUE(settle(false));
}

// The direction is looked for around the chosen beam: a wake-up decided on a beam beside the talker
// (whose instance finished the keyword first) faces away from it.
TEST_F(MicbridgeWake, WakeUpsFaceTheirSource) {
    for (const SceneSpec& s : kRoom) ASSERT_TRUE(play(s)) << s.angle << " deg";
    EXPECT_TRUE(settle(true));
}

TEST_F(MicbridgeWake, TheWakeWordChangedFromTheHost) {
    const std::string original = Contents(board_.system_file("keyword.irf"));
    ASSERT_TRUE(play({0, 20, 0, 1, false, 11}));

    // Through the host library: the keyword that reads as the tones in reverse order.
    HostFrame f;
    ASSERT_EQ(set_awake_word("dcba"), 0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    // The answer can overtake the log line on its way through the pipe to the reader thread.
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=600, nLastResID=2500", 1, std::chrono::seconds(30)));
    EXPECT_EQ(board_.count_log("wIvwStop start nLastResID=600, nLastResID=2500"), 1u);
    const std::string first = Contents(board_.system_file("keyword.irf"));
    EXPECT_NE(first, original);
    EXPECT_FALSE(first.empty());
    // The old pattern no longer wakes; the new one does.
    EXPECT_TRUE(play({0, 20, 0, 1, false, 12}, 0));
    EXPECT_TRUE(play({130, 20, 0, 1, true, 13}, 1));
    EXPECT_TRUE(settle(false));

    // A request frame of the host's own making: the forward tones again, as Chinese text.
    const std::string body = "{\"keyword\":\"甲乙丙丁;nCM:500\"}";
    ASSERT_EQ(
        send_request_message(WAKEUP_MODULE_ID, SET_IVW, body.c_str(), static_cast<int>(body.size() + 1), &audioService),
        0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=601, nLastResID=2501", 1, std::chrono::seconds(30)));
    EXPECT_EQ(board_.count_log("wIvwStop start nLastResID=601, nLastResID=2501"), 1u);
    const std::string second = Contents(board_.system_file("keyword.irf"));
    EXPECT_NE(second, first);
    EXPECT_TRUE(play({130, 20, 0, 1, true, 14}, 0));
    EXPECT_TRUE(play({250, 20, 0, 1, false, 15}, 1));
    EXPECT_TRUE(settle(false));

    // A text the grammar cannot read: the failure answer, the file and the keyword stay.
    const std::string cat = "{\"keyword\":\"猫;nCM:500\"}";
    ASSERT_EQ(
        send_request_message(WAKEUP_MODULE_ID, SET_IVW, cat.c_str(), static_cast<int>(cat.size() + 1), &audioService),
        0);
    EXPECT_EQ(change_answer(&f), ACKFLAG_UNKNOW_ERR) << f.body;
    EXPECT_NE(f.body.find("\"fail\""), std::string::npos) << f.body;
    EXPECT_EQ(Contents(board_.system_file("keyword.irf")), second);
    EXPECT_TRUE(play({130, 20, 0, 1, true, 16}, 0));
    EXPECT_TRUE(play({0, 20, 0, 1, false, 17}, 1));
    EXPECT_TRUE(settle(false));
}

// A measurement, not a check (run it with --gtest_also_run_disabled_tests, and for the daemon's share
// of one core at real time with CORVANE_WAKE_TEST_PACE=1, pinned with taskset -c N): wake-ups caused
// by the loudspeaker alone playing the pattern 10 times at +0 and +10 dB over the talker's level, and
// the daemon's CPU time over a minute of the pattern said 40 times.
TEST_F(MicbridgeWake, DISABLED_MeasureLoudspeakerWakeUpsAndLoad) {
    for (double echo : {0.0, 10.0}) {
        const size_t before = wakes_.size();
        SceneSpec s;
        s.repeat = 10;
        s.seed = 21 + static_cast<unsigned>(echo);
        s.loudspeaker = true;
        s.echo_db = echo;
        ASSERT_TRUE(play(s, 0));
        ASSERT_TRUE(board_.drain());
        HostFrame f;
        ASSERT_TRUE(get_major_mic_id() == 0 && answer(RECORD_MODULE_ID, GET_BEAM, &f));
        printf("MEASURE loudspeaker alone, echo %+.0f dB: %zu wake-ups for 10 patterns\n", echo,
               wakes_.size() - before);
        expected_.resize(wakes_.size(), 0.0);
    }
    const double cpu0 = board_.cpu_seconds();
    const size_t frames0 = board_.frames();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t before = wakes_.size();
    SceneSpec s;
    s.repeat = 40;
    s.angle = 120;
    s.seed = 31;
    ASSERT_TRUE(play(s, 0));
    ASSERT_TRUE(board_.drain());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = board_.cpu_seconds() - cpu0;
    printf(
        "MEASURE %.1f s of capture in %.1f s: daemon CPU %.2f s (%.1f %% of one core), %zu wake-ups for 40 "
        "patterns, %zu frames dropped at a queue's bound\n",
        0.032 * double(board_.frames() - frames0), wall, cpu, 100.0 * cpu / wall, wakes_.size() - before,
        board_.count_log("message has readched its limit"));
}

}  // namespace
