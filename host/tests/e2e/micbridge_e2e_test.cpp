// End to end: libmicbridge (over the stand-in libusb) driving the real board daemon
// corvane_main on a simulated board: capture from a FIFO fed with counted samples, the USB
// function over the virtual cable, GPIO in a plain folder. Open, version, 20 s of free-running
// raw and denoised streaming into files with no byte lost or reordered, wake word, LEDs and
// beam, close, and the board going away and coming back.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gen_cae_ini.h"
#include "board_daemon_exec.h"
#include "host_side.h"
#include "micbridge.h"

using namespace host_test;

namespace {

constexpr size_t kChannels = 8, kFrames = 512;
constexpr size_t kRawBytes = kChannels * kFrames * 4;  // one 32-ms capture frame
constexpr size_t kDenoisedBytes = kFrames * 2;
constexpr double kBlocksPerSecond = 16000.0 / kFrames;
constexpr int kStreamSeconds = 20;
// Bounds that only a failure reaches: the daemon's cable coming up, and both streams' blocks
// arriving on a machine whose every core is busy.
constexpr std::chrono::seconds kStartBound{60}, kStreamBound{kStreamSeconds + 240};

// Sample n of channel c holds n * 8 + c: a raw block tells exactly which samples it carries.
class CaptureFeeder {
public:
    explicit CaptureFeeder(const std::string& fifo) : fifo_(fifo) {
        mkfifo(fifo.c_str(), 0600);
        thread_ = std::thread([this] { run(); });
    }
    ~CaptureFeeder() {
        quit_ = true;
        // Plays the reader until the feeder notices: releases it from open() or a full pipe.
        const int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        char sink[65536];
        while (!done_)
            if (fd < 0 || read(fd, sink, sizeof sink) <= 0) std::this_thread::yield();
        thread_.join();
        if (fd >= 0) close(fd);
    }

private:
    // Feeds every daemon that opens the capture device, one after the other.
    void run() {
        std::vector<uint32_t> block(kChannels * kFrames);
        uint32_t n = 0;
        while (!quit_) {
            const int fd = open(fifo_.c_str(), O_WRONLY);  // until a daemon opens its capture device
            if (fd < 0) break;
            while (!quit_) {
                for (size_t f = 0; f < kFrames; ++f, ++n)
                    for (size_t c = 0; c < kChannels; ++c) block[f * kChannels + c] = n * kChannels + (uint32_t)c;
                if (write(fd, block.data(), kRawBytes) != (ssize_t)kRawBytes) break;  // that daemon has gone
            }
            close(fd);
        }
        done_ = true;
    }

    const std::string fifo_;
    std::atomic<bool> quit_{false}, done_{false};
    std::thread thread_;
};

// The board daemon as a child process on the simulated board's folders. Its log (its standard
// output) is passed on to ours and tells when the daemon's end of the cable listens: the socket
// file exists from its bind on, a moment before it takes connections.
class Daemon {
public:
    explicit Daemon(const TempDir& dir) : dir_(dir) {}
    ~Daemon() { stop(); }

    // False when the daemon did not get as far as listening on its cable.
    bool start() {
        mkdir(dir_.file("gpio").c_str(), 0700);
        mkdir(dir_.file("system").c_str(), 0700);
        // The board's system folder: the array engine's configuration with the board's values.
        std::string error;
        if (!corvane::caeini::WriteCaeIni(dir_.file("system") + "/cae.ini", {}, &error)) ADD_FAILURE() << error;
#if CORVANE_WITH_WAKEUP
        // The wake-word resources of the designed tone pattern: the keyword, model and grammar into the
        // system folder, the engine's settings into the daemon's working folder.
        const std::string res = dir_.file("ivw");
        const std::string gen = std::string(CORVANE_PYTHON) + " '" + CORVANE_GEN_IVW_RES + "' pattern '" + res +
                                "' && cp '" + res + "'/mlp.bin '" + res + "'/filler.txt '" + res + "'/keyword.irf '" +
                                res + "'/gram.bin '" + dir_.file("system") + "' && cp '" + res + "'/ivw_g.cfg '" +
                                dir_.path() + "'";
        if (system(gen.c_str()) != 0) ADD_FAILURE() << "cannot write the wake-word resources: " << gen;
#endif
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            listening_ = false;
            log_closed_ = false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            exec_board_daemon(CORVANE_MAIN_PATH, dir_.path(), dir_.file("capture"), dir_.path());
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return false;
        }
        log_ = std::thread([this, fd = out[0]] { follow_log(fd); });
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, kStartBound, [this] { return listening_ || log_closed_; });
        return listening_;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (log_.joinable()) log_.join();
    }

private:
    // The daemon logs this line once it has opened its control endpoint, which is listening.
    static constexpr const char* kListening = "writing descriptors";

    void follow_log(int fd) {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            fwrite(buf, 1, (size_t)n, stdout);
            pending.append(buf, (size_t)n);
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                if (pending.find(kListening) < end) {
                    std::lock_guard<std::mutex> guard(lock_);
                    listening_ = true;
                    changed_.notify_all();
                }
                pending.erase(0, end + 1);
            }
        }
        fflush(stdout);
        close(fd);
        std::lock_guard<std::mutex> guard(lock_);
        log_closed_ = true;
        changed_.notify_all();
    }

    const TempDir& dir_;
    pid_t pid_ = -1;
    std::thread log_;
    std::mutex lock_;  // guards listening_ and log_closed_
    std::condition_variable changed_;
    bool listening_ = false, log_closed_ = false;
};

std::string g_raw_file, g_denoised_file;
void store_audio(const business_msg_t& msg) {
    if (msg.modId == RECORD_MODULE_ID && msg.msgId == ORI_RECORD_DATA) get_original_sound(g_raw_file.c_str(), msg.data);
    if (msg.modId == RECORD_MODULE_ID && msg.msgId == RECORD_DATA)
        get_denoised_sound(g_denoised_file.c_str(), msg.data);
}

// The next answer (module, message) the board sent; audio notifications are skipped.
bool answer(uint8_t mod, uint8_t msg, HostFrame* out) {
    while (next_received(out, std::chrono::seconds(10)))
        if (out->mod == mod && out->msg == msg && out->opcode == OPCODE_RESPONSE) return true;
    return false;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MicbridgeEndToEnd, HostDrivesTheBoardDaemon) {
    ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
    signal(SIGPIPE, SIG_IGN);  // the capture FIFO loses its reader when the daemon goes
    TempDir dir;
    g_raw_file = dir.file("raw.pcm");
    g_denoised_file = dir.file("denoised.pcm");
    set_frame_hook(store_audio);
    CaptureFeeder feeder(dir.file("capture"));
    Daemon daemon(dir);
    ASSERT_TRUE(daemon.start()) << "the board's cable did not come up";

    ASSERT_NE(open_link(dir.file("usb")), nullptr);
    ASSERT_EQ(get_system_status(), 0);
    HostFrame f;
    ASSERT_TRUE(answer(SYSTEM_MODULE_ID, VERSION_INFO, &f));
    char version[32];
    ASSERT_EQ(whether_set_succeed(f.body.c_str(), "status"), 0);
    ASSERT_EQ(get_protocol_version(f.body.c_str(), version, sizeof version), 0);
    EXPECT_STREQ(version, "1.1.3");
    set_boot(1);

    // 20 s of free-running capture, both streams on. The board answers the raw-stream switch with
    // a failure until its audio pipeline is up, which it starts only after the host connected.
    // Each stream is counted on its own: the denoised one starts later and comes through the
    // pipeline's threads, so on a busy machine it lags the raw one by any number of blocks. The
    // first blocks can come ahead of the switches' answers: they are kept while waiting for them.
    std::vector<std::string> raw, denoised;
    auto keep = [&](const HostFrame& a) {
        if (a.mod == RECORD_MODULE_ID && a.msg == ORI_RECORD_DATA)
            raw.push_back(a.body);
        else if (a.mod == RECORD_MODULE_ID && a.msg == RECORD_DATA)
            denoised.push_back(a.body);
    };
    auto answer_keeping_audio = [&](uint8_t mod, uint8_t msg, HostFrame* out) {
        while (next_received(out, std::chrono::seconds(10))) {
            if (out->mod == mod && out->msg == msg && out->opcode == OPCODE_RESPONSE) return true;
            keep(*out);
        }
        return false;
    };
    bool raw_on = false;
    for (int attempt = 0; attempt < 10000 && !raw_on; ++attempt) {
        ASSERT_EQ(start_to_record_original_sound(), 0);
        ASSERT_TRUE(answer_keeping_audio(RECORD_MODULE_ID, ORI_RECORD_SWITCH, &f));
        raw_on = whether_set_succeed(f.body.c_str(), "errcode") == 0;
    }
    ASSERT_TRUE(raw_on) << "the board's audio pipeline did not start";
    ASSERT_EQ(start_to_record_denoised_sound(), 0);
    const size_t want = (size_t)(kStreamSeconds * kBlocksPerSecond);
    const auto bound = std::chrono::steady_clock::now() + kStreamBound;
    while ((raw.size() < want || denoised.size() < want) && std::chrono::steady_clock::now() < bound &&
           next_received(&f, std::chrono::seconds(10)))
        keep(f);
    ASSERT_EQ(finish_to_record_original_sound(), 0);
    ASSERT_EQ(finish_to_record_denoised_sound(), 0);
    ASSERT_GE(raw.size(), want);
    ASSERT_GE(denoised.size(), want);

    // Raw: consecutive samples from wherever streaming began, nothing lost or reordered.
    uint32_t first = 0;
    for (size_t b = 0; b < raw.size(); ++b) {
        ASSERT_EQ(raw[b].size(), kRawBytes);
        const uint32_t* s = (const uint32_t*)raw[b].data();
        if (b == 0) first = s[0];
        for (size_t i = 0; i < kChannels * kFrames; ++i)
            ASSERT_EQ(s[i], first + (uint32_t)(b * kChannels * kFrames + i)) << "block " << b << " sample " << i;
    }
    // Denoised: each block whole.
    std::string all_raw, all_denoised;
    for (const std::string& b : raw) all_raw += b;
    for (const std::string& b : denoised) {
        EXPECT_EQ(b.size(), kDenoisedBytes);
        all_denoised += b;
    }
    EXPECT_EQ(contents(g_raw_file).compare(0, all_raw.size(), all_raw), 0);
    EXPECT_EQ(contents(g_denoised_file).compare(0, all_denoised.size(), all_denoised), 0);

    // Wake word (one the resources' grammar reads), LEDs and beam.
    ASSERT_EQ(set_awake_word("dcba"), 0);
    ASSERT_TRUE(answer(WAKEUP_MODULE_ID, SET_IVW, &f));
#if CORVANE_WITH_WAKEUP
    EXPECT_EQ(whether_set_awake_word(f.body.c_str(), "errcode"), 0) << f.body;
#else
    // A daemon built without the wake-word engine cannot change the wake word.
    EXPECT_EQ(whether_set_succeed(f.body.c_str(), "errcode"), ACKFLAG_UNKNOW_ERR) << f.body;
#endif
    ASSERT_EQ(set_target_led_on(4), 0);
    ASSERT_TRUE(answer(RECORD_MODULE_ID, SET_LED, &f));
    EXPECT_EQ(whether_set_succeed(f.body.c_str(), "errcode"), 0);
    ASSERT_EQ(set_major_mic_id(2), 0);
    ASSERT_TRUE(answer(RECORD_MODULE_ID, SET_BEAM_WITHOUT_LED, &f));
    ASSERT_EQ(get_major_mic_id(), 0);
    ASSERT_TRUE(answer(RECORD_MODULE_ID, GET_BEAM, &f));
    EXPECT_EQ(whether_set_succeed(f.body.c_str(), "beam"), 2);

    // Unplug and replug: the board goes away and comes back; the library reports the reboot.
    set_boot(0);
    daemon.stop();
    ASSERT_TRUE(daemon.start()) << "the board's cable did not come back";
    // A request may be dropped while the board is away: ask until answered, for a minute at most.
    bool answered = false;
    for (int attempt = 0; attempt < 6 && !answered; ++attempt) {
        ASSERT_EQ(get_system_status(), 0);
        answered = answer(SYSTEM_MODULE_ID, VERSION_INFO, &f);
    }
    ASSERT_TRUE(answered) << "the board did not come back";
    EXPECT_EQ(f.reboot_seen, 1);
    EXPECT_EQ(boot(), 1);

    hid_close();
    set_frame_hook(nullptr);
}

}  // namespace
