// corvane_demo_host SCENE_DIR OUT_DIR [CAE_INI CHIEF_BEAM]: the demo's host side. Opens the board through libmicbridge
// (the board's cable is named by CORVANE_USB_SIM), prints its version and status, records the
// denoised stream into OUT_DIR/denoised.wav and the raw stream into OUT_DIR/raw.pcm until the
// scene's capture (SCENE_DIR/capture.raw) has come back whole on the raw stream, stops the board with the exit command, closes, and measures the
// denoised stream against the scene in SCENE_DIR (mic0.wav, talker.wav, stretches.txt).
// With CAE_INI, it also runs an engine of its own on the raw stream and writes its direction
// estimates (running, and wake-up answers for CHIEF_BEAM) to OUT_DIR/directions.txt, and the lags to
// OUT_DIR/measure.txt, for the picture. Prints the board's wake-ups (beam and direction) beside what it
// measured. Exits 0 when everything worked, the board woke and kept the suppression margins, else 1.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "demo_direction.h"
#include "demo_measure.h"
#include "micbridge.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;
using Clock = std::chrono::steady_clock;

constexpr size_t kDenoisedBlockBytes = 512 * 2;  // one frame of the main channel
constexpr size_t kRawBlockBytes = 512 * 8 * 4;   // one capture frame
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr auto kSocketTimeout = std::chrono::seconds(20);
// The raw stream gives the capture back frame for frame, so its last frame marks the capture's end; the
// denoised stream runs a little behind and is taken until it has been quiet this long after that.
constexpr auto kQuietEnd = std::chrono::seconds(2);
// No audio at all this long: the board has stopped (a board slowed by a loaded machine pauses for seconds).
constexpr auto kStalled = std::chrono::seconds(60);
constexpr auto kMaxRecording = std::chrono::minutes(10);
constexpr int kPipelineAttempts = 1500;                              // raw-switch attempts while the board starts
constexpr auto kPipelineRetryPause = std::chrono::milliseconds(20);  // 30 s in all
constexpr long kMaxLagSamples = 8 * 16000;
constexpr double kSettleSeconds = 1.0;
// Margins the demo insists on (the engine's own test asks the same).
constexpr double kMinEchoReductionDb = 20.0;
constexpr double kMinNoiseReductionDb = 6.0;
constexpr double kMinTalkerDb = -10.0;

// What the protocol service's threads hand the main thread; guarded by lock.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<business_msg_t> answers;  // responses; data copied into `bodies`
    std::deque<std::string> bodies;
    long denoisedBlocks = 0;
    long rawBlocks = 0;
    long badBlocks = 0;
    Clock::time_point lastAudio = Clock::now();
    std::string lastCaptureFrame;  // the capture's last whole frame, as the raw stream carries it
    bool captureEnded = false;
    bool exitWritten = false;
    bool boardLeft = false;
    std::vector<std::pair<int, int>> wakes;  // beam, angle of each wake-up notification
    std::string denoisedPath, rawPath;
};
Inbox& g = *new Inbox();  // outlives the service's threads at exit

int OnFrame(business_msg_t msg) {
    std::lock_guard<std::mutex> guard(g.lock);
    if (msg.opcode == OPCODE_NOTIFICATION && msg.modId == RECORD_MODULE_ID &&
        (msg.msgId == RECORD_DATA || msg.msgId == ORI_RECORD_DATA)) {
        const bool denoised = msg.msgId == RECORD_DATA;
        const size_t want = denoised ? kDenoisedBlockBytes : kRawBlockBytes;
        if (msg.data == nullptr || static_cast<size_t>(msg.length) != want) {
            ++g.badBlocks;
        } else if (denoised) {
            ++g.denoisedBlocks;
            get_denoised_sound(g.denoisedPath.c_str(), msg.data);
        } else {
            ++g.rawBlocks;
            get_original_sound(g.rawPath.c_str(), msg.data);
            if (!g.lastCaptureFrame.empty() && memcmp(msg.data, g.lastCaptureFrame.data(), want) == 0)
                g.captureEnded = true;
        }
        g.lastAudio = Clock::now();
    } else if (msg.opcode == OPCODE_NOTIFICATION && msg.modId == WAKEUP_MODULE_ID && msg.msgId == WAKEUP_RES) {
        const char* text = reinterpret_cast<const char*>(msg.data);
        cJSON* root = text != nullptr ? cJSON_ParseWithLength(text, msg.length) : nullptr;
        const cJSON* beam = cJSON_GetObjectItemCaseSensitive(root, "beam");
        const cJSON* angle = cJSON_GetObjectItemCaseSensitive(root, "angle");
        g.wakes.emplace_back(cJSON_IsNumber(beam) ? beam->valueint : -1, cJSON_IsNumber(angle) ? angle->valueint : -1);
        cJSON_Delete(root);
    } else if (msg.opcode == OPCODE_RESPONSE) {
        const char* text = reinterpret_cast<const char*>(msg.data);
        g.bodies.emplace_back(text != nullptr ? text : "", text != nullptr ? strnlen(text, msg.length) : 0);
        g.answers.push_back(msg);
        g.answers.back().data = nullptr;  // the frame is freed after this call
    }
    g.changed.notify_all();
    return 0;
}

// A read that gives nothing came back from a broken link (a quiet board keeps the read waiting).
// Once the board has left after the exit command, nothing more will come: the receive thread is
// parked here until the process ends rather than read on. Read on, it would first try to recover the
// board it told to exit, and after hid_close read a device that no longer exists.
int Recv(uint8_t* buf, int len) {
    {
        std::unique_lock<std::mutex> guard(g.lock);
        if (g.boardLeft) {
            for (;;) g.changed.wait(guard);
        }
    }
    const int got = recv_from_usb_device(buf, len);
    if (got <= 0) {
        std::lock_guard<std::mutex> guard(g.lock);
        if (g.exitWritten) {
            g.boardLeft = true;
            g.changed.notify_all();
        }
    }
    return got;
}

int Send(const uint8_t* data, int len) {
    const int written = send_to_usb_device(data, len);
    if (len > PROTOCOL_HEADER_SIZE + 1 && data[PROTOCOL_HEADER_SIZE] == SYSTEM_MODULE_ID &&
        data[PROTOCOL_HEADER_SIZE + 1] == SYSTEM_REBOOT) {
        std::lock_guard<std::mutex> guard(g.lock);
        g.exitWritten = written >= 0;
        g.changed.notify_all();
    }
    return written;
}

// The board's answer to (module, message); its JSON body, or false after the timeout.
bool Answer(uint8_t mod, uint8_t msg, std::string* body) {
    std::unique_lock<std::mutex> guard(g.lock);
    const auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
        while (!g.answers.empty()) {
            const business_msg_t a = g.answers.front();
            std::string b = std::move(g.bodies.front());
            g.answers.pop_front();
            g.bodies.pop_front();
            if (a.modId == mod && a.msgId == msg) {
                *body = std::move(b);
                return true;
            }
        }
        if (g.changed.wait_until(guard, deadline) == std::cv_status::timeout && g.answers.empty()) return false;
    }
}

// Waits (through inotify, not by polling) until the board's cable socket exists.
bool WaitForSocket(const std::string& path) {
    const std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) return false;
    inotify_add_watch(watch, dir.empty() ? "." : dir.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = Clock::now() + kSocketTimeout;
    struct stat st;
    bool found = false;
    char events[4096];
    while (!(found = stat(path.c_str(), &st) == 0) && Clock::now() < deadline) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(watch, &set);
        struct timeval tv = {1, 0};
        if (select(watch + 1, &set, nullptr, nullptr, &tv) > 0 && read(watch, events, sizeof events) < 0) break;
    }
    close(watch);
    return found;
}

int Fail(const char* what) {
    std::fprintf(stderr, "corvane_demo_host: FAILED: %s\n", what);
    return 1;
}

bool ReadMono(const std::string& path, sc::Signal* out) {
    sc::Channels ch;
    if (!sc::ReadWav16(path, &ch) || ch.empty()) return false;
    *out = ch[0];
    return true;
}

// The capture file's last whole frame: the board reads whole frames and leaves a partial one out.
bool ReadLastFrame(const std::string& path, std::string* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = fseeko(f, 0, SEEK_END) == 0;
    const off_t size = ok ? ftello(f) : -1;
    const off_t whole = size / static_cast<off_t>(kRawBlockBytes) * static_cast<off_t>(kRawBlockBytes);
    ok = ok && whole > 0 && fseeko(f, whole - static_cast<off_t>(kRawBlockBytes), SEEK_SET) == 0;
    out->assign(kRawBlockBytes, '\0');
    ok = ok && std::fread(&(*out)[0], 1, kRawBlockBytes, f) == kRawBlockBytes;
    std::fclose(f);
    if (!ok) out->clear();
    return ok;
}

// The engine's direction per block of the raw stream, on the scene's clock, and the lags that
// line the streams up with the scene.
bool WriteDirections(const std::string& caeIni, int chiefBeam, const std::string& outDir, const sc::Signal& mic0,
                     long lag) {
    corvane::demo::DirectionTrack track;
    std::string error;
    if (!corvane::demo::TrackDirections(outDir + "/raw.pcm", caeIni, chiefBeam, &track, &error)) {
        std::fprintf(stderr, "corvane_demo_host: %s\n", error.c_str());
        return false;
    }
    const long rawLag = corvane::demo::FindLag(track.mic0, mic0, kMaxLagSamples, kMaxLagSamples);
    FILE* f = std::fopen((outDir + "/directions.txt").c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f,
                 "# the array engine's direction estimates, from an engine run by the host on the raw stream;\n"
                 "# seconds on the scene's clock, degrees. running: CAEGetAngle_Beam after each 32 ms block\n"
                 "# (0 until its tracker engages); wake: CAEGetAngleByWakeUP for chief beam %d\n",
                 chiefBeam);
    for (size_t i = 0; i < track.degrees.size(); ++i)
        std::fprintf(f, "running %.3f %d\n", double(track.end_sample[i] - rawLag) / sc::kSampleRate, track.degrees[i]);
    for (size_t i = 0; i < track.wake_degrees.size(); ++i)
        std::fprintf(f, "wake %.3f %d\n", double(track.wake_end_sample[i] - rawLag) / sc::kSampleRate,
                     track.wake_degrees[i]);
    const bool directionsOk = std::fclose(f) == 0;
    f = std::fopen((outDir + "/measure.txt").c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "denoised_lag_samples %ld\nraw_lag_samples %ld\nchief_beam %d\n", lag, rawLag, chiefBeam);
    return std::fclose(f) == 0 && directionsOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr,
                     "usage: corvane_demo_host SCENE_DIR OUT_DIR [CAE_INI CHIEF_BEAM] (the cable: CORVANE_USB_SIM)\n");
        return 2;
    }
    const std::string sceneDir = argv[1], outDir = argv[2];
    const char* socketPath = std::getenv("CORVANE_USB_SIM");
    if (socketPath == nullptr || *socketPath == '\0') return Fail("CORVANE_USB_SIM is not set");
    g.denoisedPath = outDir + "/denoised.pcm";
    g.rawPath = outDir + "/raw.pcm";
    std::remove(g.denoisedPath.c_str());
    std::remove(g.rawPath.c_str());
    if (!ReadLastFrame(sceneDir + "/capture.raw", &g.lastCaptureFrame))
        return Fail("the scene has no capture.raw of a whole frame or more");

    if (!WaitForSocket(socketPath)) return Fail("the board's cable did not appear");
    if (hid_open() == nullptr) return Fail("cannot open the board");
    protocol_proc_init(Send, Recv, OnFrame, err_proc);

    std::string body;
    if (get_system_status() != 0 || !Answer(SYSTEM_MODULE_ID, VERSION_INFO, &body))
        return Fail("the board does not answer its status");
    char version[32] = "";
    get_protocol_version(body.c_str(), version, sizeof version);
    std::printf("board: version %s, status %d (host library %s)\n", version,
                whether_set_succeed(body.c_str(), "status"), get_software_version());
    __atomic_store_n(&is_boot, 1, __ATOMIC_RELEASE);

    // The board starts its audio pipeline once the host is connected; until then it refuses
    // the raw-stream switch.
    bool rawOn = false;
    for (int i = 0; i < kPipelineAttempts && !rawOn; ++i) {
        if (start_to_record_original_sound() != 0 || !Answer(RECORD_MODULE_ID, ORI_RECORD_SWITCH, &body))
            return Fail("no answer to the raw-stream switch");
        rawOn = whether_set_succeed(body.c_str(), "errcode") == 0;
        // The board gives no sign when its pipeline is up; ask again a little later.
        if (!rawOn) std::this_thread::sleep_for(kPipelineRetryPause);
    }
    if (!rawOn) return Fail("the board's audio pipeline did not start");
    if (start_to_record_denoised_sound() != 0 || !Answer(RECORD_MODULE_ID, START_RECORD, &body) ||
        whether_set_succeed(body.c_str(), "errcode") != 0)
        return Fail("the board refused to stream denoised audio");
    std::printf("recording the denoised and the raw stream...\n");

    {
        // Until the capture file's end has come back; the board's capture then waits and no audio comes.
        std::unique_lock<std::mutex> guard(g.lock);
        g.lastAudio = Clock::now();
        const auto last = Clock::now() + kMaxRecording;
        for (;;) {
            const auto quiet = g.lastAudio + (g.captureEnded ? kQuietEnd : kStalled);
            const auto now = Clock::now();
            if (now >= quiet || now >= last) break;
            g.changed.wait_until(guard, std::min(quiet, last));
        }
        if (!g.captureEnded) std::printf("the capture's last frame did not come back on the raw stream\n");
    }
    if (finish_to_record_denoised_sound() != 0 || !Answer(RECORD_MODULE_ID, STOP_RECORD, &body) ||
        finish_to_record_original_sound() != 0 || !Answer(RECORD_MODULE_ID, ORI_RECORD_SWITCH, &body))
        return Fail("the board did not stop streaming");
    if (send_request_message(SYSTEM_MODULE_ID, SYSTEM_REBOOT, nullptr, 0, &audioService) != 0)
        return Fail("cannot queue the exit command");
    {
        std::unique_lock<std::mutex> guard(g.lock);
        if (!g.changed.wait_for(guard, kAnswerTimeout, [] { return g.exitWritten; }))
            return Fail("the exit command was not sent");
        // Closing unplugs the virtual cable, and the board drops what it has not read yet: the
        // exit command too, unless the board is already gone.
        if (!g.changed.wait_for(guard, kAnswerTimeout, [] { return g.boardLeft; }))
            return Fail("the board did not leave after the exit command");
    }
    hid_close();
    long denoisedBlocks, rawBlocks, badBlocks;
    std::vector<std::pair<int, int>> wakes;
    {
        std::lock_guard<std::mutex> guard(g.lock);
        denoisedBlocks = g.denoisedBlocks;
        rawBlocks = g.rawBlocks;
        badBlocks = g.badBlocks;
        wakes = g.wakes;
    }
    std::printf("received %ld denoised and %ld raw blocks of 32 ms\n", denoisedBlocks, rawBlocks);
    if (badBlocks != 0) return Fail("audio blocks of the wrong size arrived");
    if (denoisedBlocks == 0 || rawBlocks == 0) return Fail("no audio arrived");

    // The denoised stream as a WAV file, and what it did to the scene.
    sc::Signal out;
    if (FILE* f = std::fopen(g.denoisedPath.c_str(), "rb")) {
        int16_t s;
        while (std::fread(&s, sizeof s, 1, f) == 1) out.push_back(s);
        std::fclose(f);
    }
    if (!sc::WriteWav16(outDir + "/denoised.wav", sc::Channels{out})) return Fail("cannot write denoised.wav");
    std::remove(g.denoisedPath.c_str());
    sc::Signal mic0, talker;
    std::vector<sc::Stretch> stretches;
    if (!ReadMono(sceneDir + "/mic0.wav", &mic0) || !ReadMono(sceneDir + "/talker.wav", &talker) ||
        !sc::ReadStretches(sceneDir + "/stretches.txt", &stretches))
        return Fail("cannot read the scene");
    const long lag = corvane::demo::FindLag(out, talker, kMaxLagSamples, kMaxLagSamples);
    const corvane::demo::Suppression s = corvane::demo::Measure(out, mic0, stretches, lag, kSettleSeconds);
    std::printf("measured on the board's denoised stream: %s\n", corvane::demo::Describe(s).c_str());
    for (const auto& w : wakes) std::printf("the board woke: beam %d, angle %d degrees\n", w.first, w.second);
    if (argc == 5 && !WriteDirections(argv[3], std::atoi(argv[4]), outDir, mic0, lag))
        return Fail("cannot estimate the directions");
    if (!s.complete) return Fail("the denoised stream does not cover the measured stretches");
    if (wakes.empty()) return Fail("the board did not wake on the wake pattern");
    if (s.echo_db < kMinEchoReductionDb || s.noise_db < kMinNoiseReductionDb || s.talker_db < kMinTalkerDb)
        return Fail("the board did not keep its suppression margins");
    std::printf("recorded: %s/denoised.wav (16 kHz), %s/raw.pcm (8 channels of 32 bits)\n", outDir.c_str(),
                outDir.c_str());
    return 0;
}
