#include "wake_board.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "board_daemon_exec.h"

namespace host_test {

namespace {

constexpr size_t kLeadFrames = 4;      // silence ahead of a scene per seed
constexpr size_t kTimingFrames = 625;  // the wake-word thread logs its timing once per so many
constexpr int kPipeBytes = 1 << 20;
constexpr auto kStartBound = std::chrono::seconds(60);

}  // namespace

int Run(const std::string& command) {
    const int r = system(command.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

WakeBoard::WakeBoard() {
    mkdir(dir_.file("board").c_str(), 0700);
    mkdir(dir_.file("board/system").c_str(), 0700);
    mkdir(dir_.file("board/gpio").c_str(), 0700);
    mkdir(dir_.file("scene").c_str(), 0700);
}

bool WakeBoard::install_resources(const std::string& res) {
    for (const char* name : {"mlp.bin", "filler.txt", "keyword.irf", "gram.bin"})
        if (Run("cp " + Quote(res + "/" + name) + " " + Quote(system_file(name))) != 0) return false;
    return Run("cp " + Quote(res + "/ivw_g.cfg") + " " + Quote(dir_.file("board/ivw_g.cfg"))) == 0;
}

bool WakeBoard::load_scene(unsigned seed, Scene* out) {
    // Silence ahead, a little longer for each seed, so that no two scenes put their patterns at the
    // same place of the instances' audio, which starts from 0 again after a wake word change (and
    // the daemon drops a wake-up whose keyword starts within 99 ms of the last one reported).
    out->bytes.assign(seed * kLeadFrames * kCaptureFrameBytes, '\0');
    const std::string capture = Contents(dir_.file("scene/capture.raw"));
    if (capture.empty()) return false;
    out->bytes += capture;
    out->bytes.resize((out->bytes.size() + kCaptureFrameBytes - 1) / kCaptureFrameBytes * kCaptureFrameBytes, '\0');
    return true;
}

bool WakeBoard::start(const char* main_path) {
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
        exec_board_daemon(main_path, dir_.file("board"), fifo, dir_.file("board"));
    }
    close(out[1]);
    if (pid_ < 0) {
        close(out[0]);
        return false;
    }
    log_thread_ = std::thread([this, fd = out[0]] { follow_log(fd); });
    return wait_log("writing descriptors", 1, kStartBound);
}

bool WakeBoard::feed(const Scene& s) {
    if (capture_fd_ < 0) {
        // The daemon holds the FIFO open from before its capture thread starts.
        if (!wait_log("recorder_thread enter", 1, kStartBound)) return false;
        capture_fd_ = open(dir_.file("board/capture").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (capture_fd_ < 0) return false;
        fcntl(capture_fd_, F_SETFL, 0);
        fcntl(capture_fd_, F_SETPIPE_SZ, kPipeBytes);
    }
    frames_ += s.bytes.size() / kCaptureFrameBytes;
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

bool WakeBoard::drain() {
    Scene pad;
    pad.bytes.assign((kTimingFrames - frames_ % kTimingFrames) % kTimingFrames * kCaptureFrameBytes, '\0');
    if (!pad.bytes.empty() && !feed(pad)) return false;
    return wait_log("ivw thread 20000ms, consume", frames_ / kTimingFrames, std::chrono::seconds(120));
}

double WakeBoard::cpu_seconds() const {
    std::istringstream in(Contents("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

size_t WakeBoard::count_log(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const std::string& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

bool WakeBoard::wait_log(const std::string& text, size_t count, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, bound, [&] {
        size_t n = 0;
        for (const std::string& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n >= count || log_closed_;
    }) && !log_closed_;
}

void WakeBoard::stop() {
    if (capture_fd_ >= 0) close(capture_fd_);
    capture_fd_ = -1;
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (log_thread_.joinable()) log_thread_.join();
}

std::string WakeBoard::log_tail(size_t lines) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (size_t i = log_.size() > lines ? log_.size() - lines : 0; i < log_.size(); ++i) out += log_[i] + "\n";
    return out;
}

void WakeBoard::follow_log(int fd) {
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

}  // namespace host_test
