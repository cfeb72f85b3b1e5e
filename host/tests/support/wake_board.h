// The board daemon of the wake-up tests on the simulated board: its folders, its capture FIFO fed
// with synthesised rooms at its own pace, and its log, read line by line for the tests to wait on.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_side.h"

namespace host_test {

constexpr size_t kCaptureFrameBytes = 512 * 8 * 4;  // one 32-ms capture frame

// The command's exit status; -1 when it did not exit.
int Run(const std::string& command);
std::string Quote(const std::string& s);
// The file's bytes; empty when it cannot be read.
std::string Contents(const std::string& path);

// A synthesised 8-channel capture, padded with silence to whole frames.
struct Scene {
    std::string bytes;
    int patterns = 0;  // what in it must wake the board
};

class WakeBoard {
public:
    WakeBoard();
    ~WakeBoard() { stop(); }
    WakeBoard(const WakeBoard&) = delete;
    WakeBoard& operator=(const WakeBoard&) = delete;

    const TempDir& dir() const { return dir_; }
    std::string system_file(const std::string& name) const { return dir_.file("board/system/" + name); }

    // The wake-word resources written under `res` by the resource generator: the keyword and model
    // into the system folder, the engine's settings into the daemon's working folder.
    bool install_resources(const std::string& res);

    // A room of the scene tool `tool` with `source` (its --pattern or --spoken option) playing; the
    // pattern count is left to the caller.
    template <class Spec>
    bool synthesise(const char* tool, const std::string& source, const Spec& s, Scene* out) {
        std::ostringstream cmd;
        cmd << Quote(tool) << " " << Quote(dir_.file("scene")) << " --layout pattern " << source << " --repeat "
            << s.repeat << " --angle " << s.angle << " --snr " << s.snr << " --t60 " << s.t60 << " --seed " << s.seed
            << (s.loudspeaker ? " --source loudspeaker --echo-db " + std::to_string(s.echo_db) : std::string())
            << " >/dev/null";
        return Run(cmd.str()) == 0 && load_scene(s.seed, out);
    }

    // Starts the daemon `main_path` in the board folder and waits until its cable listens.
    bool start(const char* main_path);
    // Capture frames into the FIFO; the daemon reads them at its pace.
    bool feed(const Scene& s);
    // Silence up to the end of the wake-word thread's current timing period; false when the daemon
    // does not get there.
    bool drain();
    size_t frames() const { return frames_; }
    // CPU seconds the daemon has used so far (user and system), from /proc.
    double cpu_seconds() const;

    size_t count_log(const std::string& text);
    bool wait_log(const std::string& text, size_t count, std::chrono::seconds bound);
    void stop();
    // The daemon's log, shown when a test failed.
    std::string log_tail(size_t lines);

private:
    bool load_scene(unsigned seed, Scene* out);
    void follow_log(int fd);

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

}  // namespace host_test
